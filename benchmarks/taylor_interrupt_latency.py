"""How soon the truncated engine answers Ctrl-C in its costliest places: one
segment pair of order 90 in 3 variables (half a minute uninterrupted),
bases of order 1300 in 3 variables and of order 20 in 10 (seconds to build),
and 1,000 segments at order 9 in 6 variables.

Each case is interrupted at five times spread over its run by SIGALRM
raising KeyboardInterrupt, which the kernel delivers on time even while a
call holds the interpreter lock; the latency is the time from the alarm to
the exception, freeing included. The address space is limited so that a
call that went on regardless fails with MemoryError rather than swapping.

Prints the largest latency of each case, in seconds. Usage:
python benchmarks/taylor_interrupt_latency.py [trials]
"""

from __future__ import annotations

import resource
import signal
import sys
import time
from collections.abc import Callable
from typing import Any

from zyn_tools import FieldProblem
from zyn_tools._taylor import biot_savart_segments_taylor, biot_savart_taylor
from zyn_tools.geometry import circular_loop

XYZ = {"x": 0, "y": 1, "z": 2}
ADDRESS_SPACE = 8 * 2**30


def one_element(dimension: int) -> tuple[Any, ...]:
    problem = FieldProblem.from_arrays([[1.0, 0, 0]], [[0, 1.0, 0]], [[0.2, 0.1, 0.3]], expansion=XYZ,
                                       dimension=dimension)
    return tuple(problem.input_batch())


def one_segment() -> tuple[Any, ...]:
    problem = FieldProblem.from_segments([[0, 0, 0]], [[1, 0, 0]], [1.0], [[0.5, 0.3, 0.1]], expansion=XYZ)
    return tuple(problem.segment_batch())


def moved_loop() -> tuple[Any, ...]:
    starts, ends, currents = circular_loop(0.05, 100.0, 1000).expanded(6, displacement=(3, 4, 5))
    problem = FieldProblem.from_segments(starts, ends, currents, [[0.0, 0.0, 0.02]], expansion=XYZ)
    return tuple(problem.segment_batch())


# name: (function, batch, order, seconds between the alarms of its trials)
CASES: dict[str, tuple[Callable[..., Any], Callable[[], tuple[Any, ...]], int, float]] = {
    "one segment pair, order 90, 3 variables": (biot_savart_segments_taylor, one_segment, 90, 0.5),
    "basis of order 1300 in 3 variables": (biot_savart_taylor, lambda: one_element(3), 1300, 1.5),
    "order 20 in 10 variables": (biot_savart_taylor, lambda: one_element(10), 20, 0.35),
    "1,000 segments, order 9, 6 variables": (biot_savart_segments_taylor, moved_loop, 9, 0.3),
}


def latency(function: Callable[..., Any], batch: tuple[Any, ...], order: int, delay: float) -> float | None:
    """Seconds from the alarm to KeyboardInterrupt; None if the call ended first."""
    signal.setitimer(signal.ITIMER_REAL, delay)
    rings = time.monotonic() + delay
    try:
        function(*batch, order)
        return None
    except KeyboardInterrupt:
        return time.monotonic() - rings
    except MemoryError:
        return None
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)


def main() -> None:
    trials = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, resource.getrlimit(resource.RLIMIT_AS)[1]))
    for name, (function, make_batch, order, step) in CASES.items():
        batch = make_batch()
        latencies = [latency(function, batch, order, 0.3 + step * trial) for trial in range(trials)]
        answered = [value for value in latencies if value is not None]
        largest = f"{max(answered):.3f} s" if answered else "-"
        print(f"{name:42s} largest of {len(answered)} interruptions: {largest}  "
              f"(each: {', '.join(f'{value:.3f}' for value in answered)})", flush=True)


if __name__ == "__main__":
    main()
