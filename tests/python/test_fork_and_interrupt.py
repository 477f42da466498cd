"""A process forked after a call computes in the child as in the parent, and
Ctrl-C stops a long call of the untruncated module, which holds the GIL.
Each case runs in a fresh interpreter with a team of two threads, so that
the parent really has an OpenMP team when it forks."""

import contextlib
import json
import signal
import subprocess
import sys
import time

import pytest

import malloc_stats
from child_process import child_env, run_child
from cpu_clock import cpu_seconds
from random_cases import case_seeds


@contextlib.contextmanager
def start_child(code, cwd, *args):
    """A child that talks over pipes; ended if the test fails midway."""
    with subprocess.Popen(
        [sys.executable, "-c", code, *args],
        cwd=cwd, env=child_env(threads=2), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    ) as child:
        try:
            yield child
        finally:
            if child.poll() is None:
                child.kill()


def finish(child):
    assert child.wait(timeout=60) == 0, child.stderr.read()


def run_json_child(code, cwd, *args):
    return json.loads(run_child(code, cwd, *args, threads=2))


# Every entry point and both schedules of the untruncated module: many field
# points share out whole points, a single one its (point, source) pairs.
FORK_AFTER_CALLS = """
import json, multiprocessing, sys
import numpy as np
import zyn_c_backend
from zyn_tools import _taylor
from field_batch import loop_batch, off_axis_points, random_affine_batch

rng = np.random.default_rng(int(sys.argv[1]))
many_points, one_point = random_affine_batch(rng, 3, 9), random_affine_batch(rng, 9, 1)
loop = loop_batch(40, off_axis_points(3), 3)
# From (1, 0, 0) to (0, 1, 0), current 1; field at (0, 0, 0.5); no variables.
segments = (np.zeros(0, np.int32), np.array([1, 1, 1, 0.5], complex),
            np.array([1, 1, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 1], np.int32))

def outputs(_=None):
    results = [zyn_c_backend.biot_savart_c_from_flat_numpy(*many_points),
               zyn_c_backend.biot_savart_c_from_flat_numpy(*one_point),
               _taylor.biot_savart_taylor(*loop, 4),
               _taylor.biot_savart_taylor(*loop, 0),
               _taylor.biot_savart_segments_taylor(*segments, 2)]
    return [[result[key].tobytes() for key in ("exponents", "coeffs", "shapes")] for result in results]

fork = multiprocessing.get_context("fork")

def pool_in_a_child(queue):
    with fork.Pool(1) as pool:
        queue.put(pool.apply_async(outputs).get(timeout=60))

parent = outputs()
with fork.Pool(2) as pool:
    children = pool.map_async(outputs, range(4)).get(timeout=60)
queue = fork.Queue()
child = fork.Process(target=pool_in_a_child, args=(queue,))
child.start()
grandchild = queue.get(timeout=120)
child.join(timeout=60)
print(json.dumps({"children_equal": [child == parent for child in children],
                  "grandchild_equal": grandchild == parent,
                  "parent_has_terms": all(len(result[1]) > 0 for result in parent)}))
"""


@pytest.mark.parametrize("seed", case_seeds(1))
def test_fork_children_compute_bit_identical_results_randomized(tmp_path, seed):
    report = run_json_child(FORK_AFTER_CALLS, tmp_path, str(seed))
    assert report == {"children_equal": [True] * 4, "grandchild_equal": True, "parent_has_terms": True}


# The child announces each call on stdout; the test sends SIGINT from outside
# (a thread of the child could not: the call holds the GIL) and the child
# reports when KeyboardInterrupt arrived, in its own CPU time, which the test
# reads when it sends: the latency is the work done after the signal, which
# a loaded machine does not stretch.
INTERRUPTED_CALLS = """
import json, sys
import numpy as np
import zyn_c_backend
from cpu_clock import cpu_seconds
from malloc_stats import bytes_in_use
from field_batch import loop_batch, off_axis_points

biot_savart = zyn_c_backend.biot_savart_c_from_flat_numpy
# Each takes several seconds uninterrupted: 100 points of 64 sources, then
# one point of 4000 sources, every pair a series in two variables.
long_calls = {"points": loop_batch(64, off_axis_points(100), 2), "pairs": loop_batch(4000, off_axis_points(1), 2)}
small = loop_batch(8, off_axis_points(2), 2)
expected = [array.tobytes() for array in biot_savart(*small).values()]

def interrupted_call(batch):
    print("calling", flush=True)
    try:
        biot_savart(*batch)
        return {"outcome": "returned"}
    except KeyboardInterrupt:
        return {"outcome": "KeyboardInterrupt", "at": cpu_seconds()}

for round in range(int(sys.argv[1])):
    for name, batch in long_calls.items():
        report = interrupted_call(batch)
        report["next_call_equal"] = [a.tobytes() for a in biot_savart(*small).values()] == expected
        report["bytes_in_use"] = bytes_in_use()
        print(json.dumps({"name": name, **report}), flush=True)
"""

ROUNDS = 3


@pytest.mark.slow
@pytest.mark.skipif(malloc_stats.bytes_in_use() is None, reason="needs glibc's mallinfo2 to measure memory")
def test_ctrl_c_stops_the_untruncated_module_within_a_second(tmp_path, interruptible_children):
    reports = []
    with start_child(INTERRUPTED_CALLS, tmp_path, str(ROUNDS)) as child:
        for _ in range(2 * ROUNDS):
            assert child.stdout.readline().strip() == "calling"
            time.sleep(0.5)
            sent = cpu_seconds(child.pid)
            child.send_signal(signal.SIGINT)
            report = json.loads(child.stdout.readline())
            report["latency"] = report.get("at", float("inf")) - sent
            reports.append(report)
        finish(child)
    for report in reports:
        assert report["outcome"] == "KeyboardInterrupt", report
        # A second of the two threads' work: a second on a quiet machine.
        assert report["latency"] < 2.0, report
        assert report["next_call_equal"], report
    # Memory after the first round (warm) against after the last: every
    # interrupted call released its partial sums (tens of MiB if kept).
    first_round, last_round = reports[1]["bytes_in_use"], reports[-1]["bytes_in_use"]
    assert last_round - first_round < 2**20, reports


# A handler that returns normally runs during the call (the module polls on
# the calling thread, it would otherwise run after the call) and the call
# then completes with the right result.
HANDLER_RETURNS = """
import json, signal, time
import zyn_c_backend
from field_batch import loop_batch, off_axis_points

biot_savart = zyn_c_backend.biot_savart_c_from_flat_numpy
handled = []
signal.signal(signal.SIGUSR1, lambda number, frame: handled.append(time.monotonic()))
batch = loop_batch(64, off_axis_points(16), 2)  # about a second or more
expected = [array.tobytes() for array in biot_savart(*batch).values()]
print("calling", flush=True)
result = biot_savart(*batch)
returned = time.monotonic()
print(json.dumps({"handled": len(handled), "before_return": returned - handled[0] if handled else None,
                  "equal": [array.tobytes() for array in result.values()] == expected}), flush=True)
"""


@pytest.mark.slow
def test_a_handler_that_returns_lets_the_call_finish(tmp_path):
    with start_child(HANDLER_RETURNS, tmp_path) as child:
        assert child.stdout.readline().strip() == "calling"
        time.sleep(0.2)
        child.send_signal(signal.SIGUSR1)
        report = json.loads(child.stdout.readline())
        finish(child)
    assert report["handled"] == 1 and report["equal"]
    assert report["before_return"] > 0.1, report
