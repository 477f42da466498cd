"""Replays a fixed set of hostile calls, each in a child process with a time
and an address-space limit, and checks that each is refused at once (one
line naming what is wrong), computed at a cost near its result's, or
stopped by Ctrl-C within a few seconds, leaving no file behind.

Prints one line per problem (PASS or FAIL, its time, peak memory and, for
Ctrl-C, the latency from the signal to the child's KeyboardInterrupt),
then "N passed, M failed"; exits 1 when any failed.

    python tools/hostile.py            # every attack
    python tools/hostile.py -k ctrl-c  # those whose name holds the word

The caps are generous, and in the child's CPU time (all its threads), which
a machine loaded by other work does not stretch: a refusal within 5 s of
work per core, Ctrl-C answered within 3 s of work per core (the figures
printed, wall-clock and CPU, are what to watch).
"""

from __future__ import annotations

import argparse
import json
import re
import resource
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from cpu_clock import cpu_seconds, per_wall_second  # type: ignore[import-not-found]  # noqa: E402

REFUSAL_SECONDS = 5.0
INTERRUPT_SECONDS = 3.0
# Sent this long after the child says it starts the long operation.
INTERRUPT_AFTER = 0.5
CHILD_TIMEOUT = 120.0
GIB = 2**30

PREAMBLE = """
import json, os, signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)  # a background shell may ignore it
import numpy as np
import zyn_tools
from zyn_tools import *
from zyn_tools import cost, evaluation, harmonics
folder = sys.argv[1]

def high_water():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))

def go():
    print("GO", flush=True)

def leftovers():
    return sorted(name for name in os.listdir(folder) if name.startswith("."))

start, start_cpu, outcome = time.perf_counter(), time.process_time(), {}
try:
"""
POSTSCRIPT = """
    outcome["status"] = "ok"
except KeyboardInterrupt:
    outcome["status"] = "interrupted"
except BaseException as error:
    outcome.update(status="raised", type=type(error).__name__, message=str(error))
cpu = time.process_time()
outcome.update(seconds=time.perf_counter() - start, cpu_spent=cpu - start_cpu, cpu=cpu, peak=high_water(),
               leftovers=leftovers())
print(json.dumps(outcome), flush=True)
"""


@dataclass(frozen=True)
class Attack:
    name: str
    code: str
    expect: str
    """"ok", "interrupted", or the name of the exception that refuses it."""
    message: str = ""
    """A regular expression the refusal's one-line message must match."""
    memory: int = 4 * GIB
    """The child's address-space limit (RLIMIT_AS)."""
    peak: int = 1 * GIB
    """The child's largest resident size (VmHWM), the interpreter's included."""
    seconds: float | None = None
    """For an attack that works: the most time it may take."""


def _coil_problems() -> str:
    return """
    loop = circular_loop(0.05, 1.0, 16)
"""


ATTACKS = [
    # Huge dimensions: no structure of `dimension` entries is built for little work.
    Attack("dimension 2**31-1, nothing to compute", """
    problem = FieldProblem.from_arrays(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 3)), dimension=2**31 - 1)
    evaluate_field(problem, order=0)
""", "ResultTooLarge", r"GiB for the names of the variables", peak=64 * 2**20),
    Attack("dimension 10**9, one element at order 2", """
    problem = FieldProblem.from_arrays([[1.0, 0, 0]], [[0, 1.0, 0]], [[0.2, 0.1, 0.3]], expansion={"x": 5},
                                       dimension=10**9)
    evaluate_field(problem, order=2)
""", "ResultTooLarge", r"names of the variables", peak=64 * 2**20),
    Attack("dimension 10**6, one element at order 0", """
    problem = FieldProblem.from_arrays([[1.0, 0, 0]], [[0, 1.0, 0]], [[0.2, 0.1, 0.3]], dimension=10**6)
    result = evaluate_field(problem, order=0)
    assert result.dimension == 10**6 and result.field.coeffs.size == 2
""", "ok", peak=160 * 2**20),  # the million names: about 64 MiB
    Attack("untruncated dimension 2**31-1", """
    evaluate_field(FieldProblem.from_arrays(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 3)), dimension=2**31 - 1))
""", "ResultTooLarge", r"names of the variables", peak=64 * 2**20),
    # Cost refusals, and the guard under an address-space limit.
    Attack("order 2000 in three variables", """
    problem = FieldProblem.from_arrays([[1.0, 0, 0]], [[0, 1.0, 0]], [[0.2, 0.1, 0.3]],
                                       expansion={"x": 0, "y": 1, "z": 2})
    evaluate_field(problem, order=2000)
""", "ResultTooLarge", r"order 2000 in 3 variables would need about .* lower the order"),
    Attack("untruncated in six variables", """
    x = [Series.variable(k, 6) for k in range(6)]
    problem = FieldProblem.from_vectors([(x[3] + 1.0, x[4], x[5])], [[0.0, 1.0, 0.0]], [(x[0] + 0.1, x[1], x[2] + 0.5)])
    evaluate_field(problem)
""", "ResultTooLarge", r"use order=N"),
    Attack("2 GiB call under a 1.5 GiB address space", """
    points = 0.2 * np.sin(np.arange(12_000).reshape(-1, 3))
    problem = FieldProblem.from_arrays([[1.0, 0, 0]], [[0, 1.0, 0]], points, expansion={"x": 0, "y": 1, "z": 2})
    evaluate_field(problem, order=30)
""", "ResultTooLarge", r"would need about .* is available", memory=3 * GIB // 2),
    Attack("5000 cheap coils under a 1.5 GiB address space", """
    coils = [circular_loop(0.05, 1.0, 4, center=(0, 0, 0.01 * i)).moving() for i in range(5000)]
    assert evaluate_field(FieldProblem.from_coils(coils, np.full((20, 3), 0.3)), order=0).n_field_points == 20
""", "ok", memory=3 * GIB // 2, peak=256 * 2**20),
    # Coils' orders: refused before any table, naming whose variables.
    Attack("fixed coil in x, y, z at order 40", _coil_problems() + """
    evaluate_field(FieldProblem.from_coils([loop], [[0.01, 0.0, 0.02]], expansion={"x": 0, "y": 1, "z": 2}), order=40)
""", "ValueError", r"order 40 in 3 variables per coil \(0, 1, 2 of the field-point expansion\)",
           peak=64 * 2**20),
    Attack("moving coil of six variables at order 50", _coil_problems() + """
    moving = loop.moving(displacement=(0, 1, 2), rotation=(3, 4, 5))
    evaluate_field(FieldProblem.from_coils([moving], [[0.01, 0.0, 0.02]]), order=50)
""", "ValueError", r"order 50 in 6 variables per coil \(0, 1, 2, 3, 4, 5 of the coil's motion\)",
           peak=64 * 2**20),
    # Bad arrays and absurd builder sizes.
    Attack("NaN in the field points", """
    FieldProblem.from_arrays([[1.0, 0, 0]], [[0, 1.0, 0]], [[0.2, float("nan"), 0.3]])
""", "ValueError", r"field_points must be finite"),
    Attack("ragged field points", """
    FieldProblem.from_arrays([[1.0, 0, 0]], [[0, 1.0, 0]], [[0.2, 0.1, 0.3], [0.1]])
""", "ValueError", r"field_points is not a regular array"),
    Attack("strings as source points", """
    FieldProblem.from_arrays([["a", "b", "c"]], [[0, 1.0, 0]], [[0.2, 0.1, 0.3]])
""", "TypeError", r"source_points must hold numbers"),
    Attack("a helix of 10**12 segments", """
    helix(0.05, 0.01, 10**6, 1.0, 10**6)
""", "ValueError", r"segments; a coil may have at most", peak=64 * 2**20),
    Attack("a racetrack of 2e9 segments", """
    from zyn_tools.coils import racetrack
    racetrack(1.0, 0.1, 1.0, 10**7, turns=100)
""", "ValueError", r"turns x segments_per_end would make 2e\+09 segments", peak=64 * 2**20),
    # Files that are no regular files, and lying result files.
    Attack("a FIFO as problem file", """
    from zyn_tools.cli import main
    fifo = os.path.join(folder, "problem.json")
    os.mkfifo(fifo)
    assert main([fifo]) == 2  # refused at once, without blocking
""", "ok", seconds=REFUSAL_SECONDS),
    Attack("an .npz whose header claims 10**12 coefficients", """
    import io, zipfile
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, {"descr": "<c16", "fortran_order": False, "shape": (10**12,)})
    path = os.path.join(folder, "lie.npz")
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("coeffs.npy", header.getvalue())
        archive.writestr("shapes.npy", header.getvalue())
    FieldResult.load_npz(path)
""", "ResultFileError", r"lie\.npz", peak=64 * 2**20),
    # Ctrl-C: every long operation answers it.
    Attack("ctrl-c: truncated engine, order 100 at 200 points", """
    problem = FieldProblem.from_arrays([[1.0, 0, 0]] * 64, [[0, 1.0, 0]] * 64, np.full((200, 3), 0.2),
                                       expansion={"x": 0, "y": 1, "z": 2})
    go()
    evaluate_field(problem, order=100, allow_large=True, progress=False)
""", "interrupted"),
    Attack("ctrl-c: untruncated pairs in three variables", """
    problem = FieldProblem.from_arrays([[1.0, 0, 0]] * 64, [[0, 1.0, 0]] * 64, np.full((4, 3), 0.2),
                                       expansion={"x": 0, "y": 1, "z": 2})
    go()
    evaluate_field(problem, allow_large=True, progress=False)
""", "interrupted", peak=2 * GIB),
    Attack("ctrl-c: composition of a moving coil at order 4", """
    coil = circular_loop(0.05, 1.0, 500).moving(displacement=(0, 1, 2), rotation=(3, 4, 5))
    problem = FieldProblem.from_coils([coil], 0.01 * np.sin(np.arange(12_000)).reshape(-1, 3))
    assert problem.sources[0].paths(4) == ("composed",)  # about 10 s of it
    go()
    evaluate_field(problem, order=4, progress=False)
""", "interrupted"),
    Attack("ctrl-c: harmonics of 12 variables at 12,001 points", """
    from zyn_tools.flat import SeriesGroup
    from zyn_tools.monomials import KeyRows
    from zyn_tools.truncated import truncated_basis
    keys = truncated_basis(12, 3).variable_keys.astype(np.int32)
    n_series = 3 * 12_001
    field = SeriesGroup.from_engine(np.full(n_series, len(keys), np.int32), KeyRows(np.tile(keys, (n_series, 1)), 12),
                                    np.random.default_rng(0).standard_normal(n_series * len(keys)) + 0j)
    result = FieldResult(field, 3, 3, field_points=harmonics.circle_points(0.017, 12_001))
    go()
    harmonics.multipoles(result, 0.017)
""", "interrupted", memory=8 * GIB, peak=3 * GIB),
    Attack("ctrl-c: writing a CSV of 3,000,000 rows", """
    from zyn_tools.atomic_files import write_csv_columns
    columns = [np.arange(3_000_000), np.linspace(0.0, 1.0, 3_000_000)]
    go()
    for _ in range(20):
        write_csv_columns(os.path.join(folder, "table.csv"), ["n", "value"], columns)
""", "interrupted"),
    Attack("ctrl-c: writing a 600 MB .npz", """
    from zyn_tools.flat import SeriesGroup
    from zyn_tools.monomials import KeyRows
    n = 30_000_000
    field = SeriesGroup.from_engine(np.ones(3, np.int32) * (n // 3), KeyRows(np.zeros((n - n % 3, 1), np.int32), 4),
                                    np.ones(n - n % 3, np.complex128))
    result = FieldResult(field, 2, 2)
    go()
    for _ in range(20):
        result.save_npz(os.path.join(folder, "big.npz"))
""", "interrupted", memory=8 * GIB, peak=3 * GIB),
]


def run(attack: Attack) -> tuple[bool, str]:
    """Runs one attack in a child; (passed, the line to print)."""
    with tempfile.TemporaryDirectory() as folder:
        code = PREAMBLE + textwrap.indent(textwrap.dedent(attack.code).strip("\n"), "    ") + POSTSCRIPT
        started = time.perf_counter()
        child = subprocess.Popen([sys.executable, "-c", code, folder], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, preexec_fn=lambda: _limit(attack.memory))
        try:
            sent_at_cpu = _interrupt(child) if attack.expect == "interrupted" else None
            stdout, stderr = child.communicate(timeout=CHILD_TIMEOUT)
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            return False, f"no answer in {CHILD_TIMEOUT:.0f} s"
        lines = [line for line in stdout.splitlines() if line.startswith("{")]
        if not lines:
            return False, f"the child died (status {child.returncode}): {stderr.strip()[-300:]}"
        outcome = json.loads(lines[-1])
        outcome["latency"] = None if sent_at_cpu is None else outcome["cpu"] - sent_at_cpu
        outcome["wall"] = time.perf_counter() - started
        return _judge(attack, outcome)


def _limit(memory: int) -> None:
    resource.setrlimit(resource.RLIMIT_AS, (memory, memory))


def _interrupt(child: subprocess.Popen[str]) -> float | None:
    """Waits for GO, sends SIGINT a moment later; the child's CPU time then."""
    assert child.stdout is not None
    if child.stdout.readline().strip() != "GO":
        return None
    time.sleep(INTERRUPT_AFTER)
    sent_at_cpu: float = cpu_seconds(child.pid)
    child.send_signal(signal.SIGINT)
    child.wait(timeout=CHILD_TIMEOUT)
    return sent_at_cpu


def _judge(attack: Attack, outcome: dict[str, object]) -> tuple[bool, str]:
    peak = float(outcome["peak"])  # type: ignore[arg-type]
    # A second of work per core: a second on a quiet machine.
    seconds = float(outcome["cpu_spent"]) / per_wall_second()  # type: ignore[arg-type]
    figures = f"{float(outcome['seconds']):.2f} s (CPU {float(outcome['cpu_spent']):.2f} s), "  # type: ignore[arg-type]
    figures += f"peak {peak / 2**20:.0f} MiB"
    latency = None if outcome["latency"] is None else float(outcome["latency"])  # type: ignore[arg-type]
    if latency is not None:
        figures += f", Ctrl-C answered after {latency:.2f} s of CPU"
        latency /= per_wall_second()
    problems = []
    status = outcome["status"]
    if attack.expect == "ok" and status != "ok":
        problems.append(f"expected to work, got {outcome.get('type')}: {outcome.get('message')}")
    elif attack.expect == "ok" and attack.seconds is not None and seconds > attack.seconds:
        problems.append(f"took {seconds:.1f} s of work per core, more than {attack.seconds} s")
    elif attack.expect == "interrupted":
        if status != "interrupted":
            problems.append(f"expected KeyboardInterrupt, got {status} {outcome.get('type', '')}")
        elif latency is None or latency > INTERRUPT_SECONDS:
            problems.append(f"Ctrl-C took more than {INTERRUPT_SECONDS} s of work per core")
    elif attack.expect not in ("ok", "interrupted"):
        message = str(outcome.get("message", ""))
        if status != "raised" or outcome.get("type") != attack.expect:
            problems.append(f"expected {attack.expect}, got {status} {outcome.get('type', '')}: {message[:200]}")
        elif "\n" in message or not re.search(attack.message, message):
            problems.append(f"message not one line matching {attack.message!r}: {message[:200]}")
        elif seconds > REFUSAL_SECONDS:
            problems.append(f"refused after {seconds:.1f} s of work per core, more than {REFUSAL_SECONDS} s")
    if peak > attack.peak:
        problems.append(f"peak {peak / 2**20:.0f} MiB above {attack.peak / 2**20:.0f} MiB")
    if outcome["leftovers"]:
        problems.append(f"left {outcome['leftovers']} behind")
    if problems:
        return False, f"{figures}: {'; '.join(problems)}"
    return True, figures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-k", metavar="WORD", help="only the attacks whose name holds WORD")
    arguments = parser.parse_args()
    chosen = [attack for attack in ATTACKS if not arguments.k or arguments.k in attack.name]
    passed = failed = 0
    for attack in chosen:
        ok, line = run(attack)
        print(f"{'PASS' if ok else 'FAIL'} {attack.name}: {line}", flush=True)
        passed, failed = passed + ok, failed + (not ok)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
