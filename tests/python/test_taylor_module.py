"""zyn_tools._taylor.biot_savart_taylor as a module: its argument checks, its
output layout and agreement with zyn_c_backend where both are exact, the
GIL, Ctrl-C and running out of memory (in fresh interpreters, so that a
lowered address space limit does not reach the test process). Thread count
independence is in test_parallel.py."""

import json
import re
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import zyn_c_backend
from child_process import run_child
from cpu_clock import per_wall_second
from field_batch import (
    MU_0_4PI,
    WORKED_COEFFS,
    WORKED_EXPONENTS,
    WORKED_SHAPES,
    affine,
    build_batch,
    constant_vector,
    loop_batch,
    off_axis_points,
    output_series,
)
from random_cases import case_seeds
from random_inputs import random_batch, random_vectors
from zyn_tools._taylor import biot_savart_taylor as taylor

c_backend = zyn_c_backend.biot_savart_c_from_flat_numpy

def series_dicts(result):
    return [dict(series) for series in output_series(result)]


def assert_same_output(got, want):
    for key in ("shapes", "exponents", "coeffs"):
        assert got[key].dtype == want[key].dtype, key
        assert got[key].shape == want[key].shape, key
        assert np.array_equal(got[key], want[key]), key


# ------------------------------------------------------------ arguments


@pytest.mark.parametrize("order", [-1, -2**31, -2**70, np.int64(-1)], ids=repr)
def test_negative_order_raises_value_error(order):
    with pytest.raises(ValueError, match="order"):
        taylor(WORKED_EXPONENTS, WORKED_COEFFS, WORKED_SHAPES, order)


@pytest.mark.parametrize("order", [2.0, "3", True, None, np.float64(2.0), np.True_], ids=repr)
def test_non_integer_order_raises_type_error(order):
    with pytest.raises(TypeError, match="order"):
        taylor(WORKED_EXPONENTS, WORKED_COEFFS, WORKED_SHAPES, order)


# Orders past 32 bits, or whose basis would need more than 2^31 coefficients
# per series (C(65537, 2) > 2^31 in two variables; 2^31 in one).
@pytest.mark.parametrize("order, dimension", [(2**31, 1), (2**70, 1), (65535, 2), (2**31 - 1, 1)], ids=repr)
def test_order_too_large_raises_value_error(order, dimension):
    shapes = [0, 0, 1, dimension, 1, 0, 0]
    with pytest.raises(ValueError, match="order"):
        taylor([0] * dimension, [1.0], shapes, order)


def test_numpy_integer_order_is_accepted():
    batch = (WORKED_EXPONENTS, WORKED_COEFFS, WORKED_SHAPES)
    want = taylor(*batch, 3)
    assert len(want["coeffs"]) > 0
    for order in (np.int64(3), np.int32(3), np.uint8(3)):
        assert_same_output(taylor(*batch, order), want)


@pytest.mark.parametrize("where", ["first", "dl_vectors", "last"])
def test_negative_input_exponent_is_named(where):
    exponents, coeffs, shapes = np.array(WORKED_EXPONENTS, np.int32), WORKED_COEFFS, WORKED_SHAPES
    dl_start = 2 * sum(shapes[4:7])  # the first dl term's exponents follow the source's terms
    index = {"first": 0, "dl_vectors": dl_start + 1, "last": len(exponents) - 1}[where]
    exponents[index] = -1
    with pytest.raises(ValueError, match=re.escape(f"all_exponents[{index}]")):
        taylor(exponents, coeffs, shapes, 1)


CONSTANT_INPUTS_AT_HUGE_ORDER = """
import json, resource
import numpy as np
from field_batch import loop_batch
from zyn_tools._taylor import biot_savart_taylor as taylor

def address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

batch = loop_batch(16, [(0.1, 0.2, 0.5)], 0)
want = taylor(*batch, 0)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + 300 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    got = taylor(*batch, 10**9)
    outcome = all(np.array_equal(got[k], want[k]) for k in want)
except MemoryError as error:
    outcome = f"MemoryError: {error}"
print(json.dumps(outcome))
"""


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="needs /proc to set the memory limit")
def test_constant_inputs_take_any_order_in_little_memory(tmp_path):
    # Without variables every order has one coefficient per series.
    assert json.loads(run_child(CONSTANT_INPUTS_AT_HUGE_ORDER, tmp_path)) is True


# ----------------------------------------------------------------- output


def degree(exponents):
    return sum(int(e) for e in exponents)


@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.parametrize("order", [0, 1, 2, 4])
def test_output_holds_graded_nonzero_terms_up_to_the_order_randomized(order, seed):
    # Input terms of degree up to 3 reach above orders 1 and 2.
    result = taylor(*random_batch(np.random.default_rng(seed), 3, 4, 2, input_degree=3), order)
    all_degrees = []
    for series in output_series(result):
        degrees = [degree(e) for e, _ in series]
        assert degrees == sorted(degrees)
        assert len({e for e, _ in series}) == len(series)
        assert all(c != 0 for _, c in series)
        all_degrees += degrees
    assert max(all_degrees) == order


@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.parametrize("n_sources, n_points, dimension", [(2, 3, 2), (0, 2, 2), (2, 0, 3), (2, 2, 0)])
def test_output_layout_matches_the_c_backend_randomized(n_sources, n_points, dimension, seed):
    batch = random_batch(np.random.default_rng(seed), n_sources, n_points, dimension)
    got, want = taylor(*batch, 3), c_backend(*batch)
    assert set(got) == {"exponents", "coeffs", "shapes"}
    for key in got:
        assert got[key].dtype == want[key].dtype, key
        assert got[key].ndim == want[key].ndim, key
    assert got["exponents"].shape[1:] == want["exponents"].shape[1:] == (dimension,)
    assert got["shapes"].shape == want["shapes"].shape == (1 + 3 * n_points,)
    assert got["shapes"][0] == n_points
    assert got["shapes"][1:].sum() == len(got["coeffs"]) == len(got["exponents"])
    if n_sources == 0 or n_points == 0:
        assert_same_output(got, want)


# With inputs linear in the variables the C backend's binomial series is exact
# below degree 16. It drops intermediate terms of magnitude up to 1e-16, so a
# large dl keeps the field far above that, and coefficients are compared
# relative to the largest of their field point.
@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.parametrize("complex_values", [True, False], ids=["complex", "real"])
@pytest.mark.parametrize("dimension, order", [(1, 15), (2, 7)])
def test_low_degrees_equal_the_untruncated_c_backend_randomized(dimension, order, complex_values, seed):
    rng = np.random.default_rng(seed)
    batch = random_batch(rng, 3, 2, dimension, complex_values, term_size=0.5, dl_scale=1e7, extra_dl_vectors=1)
    got, untruncated = series_dicts(taylor(*batch, order)), series_dicts(c_backend(*batch))
    for point in range(len(got) // 3):
        series = range(3 * point, 3 * point + 3)
        want = [{e: c for e, c in untruncated[s].items() if degree(e) <= order} for s in series]
        scale = max(abs(c) for w in want for c in w.values())
        for s, w in zip(series, want):
            for e in set(got[s]) | set(w):
                assert abs(got[s].get(e, 0) - w.get(e, 0)) <= 1e-12 * scale, f"series {s}, exponents {e}"


def direct_sum(sources, dl_vectors, field_points):
    """1e-7 * sum_j dl_j x r / (r.r)^(3/2) with r = field point - source_j,
    r.r bilinear, its square root principal; shape (points, 3)."""
    r = field_points[:, None, :] - sources[None, :, :]
    r_squared = np.sum(r * r, axis=2)
    contributions = np.cross(dl_vectors[None, :, :], r) / (r_squared * np.sqrt(r_squared))[..., None]
    return MU_0_4PI * contributions.sum(axis=1), MU_0_4PI * np.abs(contributions).max(axis=1)


def constant_terms(vectors, dimension):
    zero = (0,) * dimension
    return np.array([[dict(series).get(zero, 0) for series in vector] for vector in vectors])


@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.parametrize("complex_values", [True, False], ids=["complex", "real"])
def test_order_zero_equals_a_direct_sum_of_the_constant_terms_randomized(complex_values, seed):
    dimension, n_points = 2, 5
    vectors = random_vectors(np.random.default_rng(seed), 70, n_points, dimension, complex_values, input_degree=2)
    want, scale = direct_sum(*(constant_terms(group, dimension) for group in vectors))

    result = taylor(*build_batch(*vectors, dimension), 0)
    assert not result["exponents"].any()
    got = np.array([[s.get((0,) * dimension, 0) for s in series_dicts(result)[3 * p:3 * p + 3]]
                    for p in range(n_points)])
    assert np.all(np.abs(got - want) <= 1e-13 * len(vectors[0]) * scale)


# On a real source; on a complex one whose r.r is 1 + i^2 = 0 though r is
# not. The other source is complex exactly when the first is, so that both
# batches take the same (real or complex) arithmetic.
@pytest.mark.parametrize("source, other_source", [((1.0, 2.0, 3.0), (0.3, -0.2, 0.1)),
                                                  ((0.0, 2.0 - 1j, 3.0), (0.3, -0.2 + 0.1j, 0.1))],
                         ids=["real", "complex_null_vector"])
@pytest.mark.parametrize("order", [0, 3])
def test_a_field_point_on_a_source_gets_nothing_from_it(order, source, other_source):
    dimension = 2
    element = constant_vector((0.0, 0.5, 1.0), dimension)
    point = [affine(value, {0: 0.5, 1: 0.25}, dimension) for value in (1.0, 2.0, 3.0)]
    other = constant_vector(other_source, dimension)
    both = build_batch([constant_vector(source, dimension), other], [element, element], [point], dimension)
    want = taylor(*build_batch([other], [element], [point], dimension), order)
    assert len(want["coeffs"]) > 0
    assert_same_output(taylor(*both, order), want)


# --------------------------------------------- GIL, Ctrl-C, out of memory


# Pairs at order 20; or no field point at all, where building the basis of
# 37 million monomials is the whole call.
@pytest.mark.slow
@pytest.mark.parametrize("n_sources, n_points, order", [(2000, 12, 20), (1, 0, 600)], ids=["pairs", "basis"])
def test_other_python_threads_run_during_a_call(n_sources, n_points, order):
    batch = loop_batch(n_sources, off_axis_points(n_points), 3)
    call = {}

    def evaluate():
        call["start"] = time.perf_counter()
        call["result"] = taylor(*batch, order)
        call["end"] = time.perf_counter()

    # The longest pause of this loop with no call running: what the machine's
    # other work costs it, the allowance of the check below.
    calibration = []
    for _ in range(300):
        calibration.append(time.perf_counter())
        time.sleep(0.001)
    idle_pause = float(max(np.diff(calibration)))
    worker = threading.Thread(target=evaluate)
    ticks = []
    worker.start()
    while worker.is_alive():
        ticks.append(time.perf_counter())
        time.sleep(0.001)
    worker.join()
    assert call["result"]["shapes"][0] == n_points
    duration = call["end"] - call["start"]
    assert duration > 0.1, "the problem is too small to show the GIL being held"
    # The middle half of the call: a held GIL lets no tick through there.
    middle = [t for t in ticks if call["start"] + duration / 4 < t < call["end"] - duration / 4]
    assert len(middle) >= 20, f"{len(middle)} ticks in {duration / 2:.2f} s"
    # Nor anywhere else in the call for long: a pause well beyond the loop's
    # own on a busy machine, and a third of the call.
    during = [call["start"]] + [t for t in ticks if call["start"] < t < call["end"]] + [call["end"]]
    allowed = max(0.25, 4 * idle_pause, duration / 3)
    assert max(np.diff(during)) < allowed, f"no tick for {max(np.diff(during)):.2f} s (allowed {allowed:.2f} s)"


INTERRUPT_LONG_CALLS = """
import json, resource, signal, time
import numpy as np
from field_batch import loop_batch, off_axis_points
from zyn_tools._taylor import biot_savart_taylor as taylor
from zyn_tools import FieldProblem
from zyn_tools._taylor import biot_savart_segments_taylor
from zyn_tools.geometry import circular_loop

def address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

# The alarm raises KeyboardInterrupt as Ctrl-C does, delivered on time even
# while the call holds the GIL, where a Python thread sending SIGINT would
# wait for it. It rings after half a second of the process's CPU time, and
# the latency is CPU time too: the work done after it, which a machine
# loaded by other work does not stretch. A call that went on regardless
# would need tens of GiB: it gets a MemoryError instead.
signal.signal(signal.SIGPROF, signal.default_int_handler)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + 4 * 2**30, resource.getrlimit(resource.RLIMIT_AS)[1]))
xyz = {"x": 0, "y": 1, "z": 2}
one_pair = FieldProblem.from_segments([[0, 0, 0]], [[1, 0, 0]], [1.0], [[0.5, 0.3, 0.1]], expansion=xyz)
starts, ends, currents = circular_loop(0.05, 100.0, 1000).expanded(6, displacement=(3, 4, 5))
moved_loop = FieldProblem.from_segments(starts, ends, currents, [[0.0, 0.0, 0.02]], expansion=xyz)
small = loop_batch(8, off_axis_points(2), 3)
expected = taylor(*small, 4)

# Each takes seconds or more uninterrupted: many pairs of series, plain
# numbers, one pair of order 90 (half a minute), a basis of 57 million
# monomials, and pairs of segments in 6 variables.
calls = {"series": (taylor, loop_batch(2000, off_axis_points(64), 3), 20),
         "order_0": (taylor, loop_batch(100000, off_axis_points(8000), 0), 0),
         "one_segment_pair": (biot_savart_segments_taylor, one_pair.segment_batch(), 90),
         "basis": (taylor, loop_batch(1, off_axis_points(1), 3), 700),
         "segments_in_6_variables": (biot_savart_segments_taylor, moved_loop.segment_batch(), 9)}
report = {}
for name, (function, batch, order) in calls.items():
    sent = time.process_time() + 0.5
    signal.setitimer(signal.ITIMER_PROF, 0.5)
    try:
        function(*batch, order)
        outcome = "returned"
    except (KeyboardInterrupt, MemoryError) as stop:
        outcome = type(stop).__name__
    stopped = time.process_time()
    signal.setitimer(signal.ITIMER_PROF, 0)
    again = taylor(*small, 4)
    report[name] = {"outcome": outcome, "latency": stopped - sent,
                    "next_call_equal": all(np.array_equal(again[k], expected[k]) for k in expected)}
print(json.dumps(report))
"""


@pytest.mark.slow
@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="needs /proc to set the memory limit")
def test_ctrl_c_stops_a_long_call_within_a_second(tmp_path):
    report = json.loads(run_child(INTERRUPT_LONG_CALLS, tmp_path))
    assert len(report) == 5
    for name, case in report.items():
        assert case["outcome"] == "KeyboardInterrupt", name
        # A second of work on each core: a second on a quiet machine.
        assert case["latency"] < per_wall_second(), (name, case)
        assert case["next_call_equal"], name


OUT_OF_MEMORY = """
import json, resource
import numpy as np
from field_batch import loop_batch, off_axis_points
from zyn_tools._taylor import biot_savart_taylor as taylor

def address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

# Four field points, so that every thread of the team has worked once.
small = loop_batch(8, off_axis_points(4), 2)
expected = taylor(*small, 4)
too_big = {
    # 36 million monomials: the basis alone needs 0.6 GB.
    "basis": (loop_batch(1, off_axis_points(1), 3), 600),
    # 1.1 million monomials: the fields of 16 points need 0.4 GB.
    "field_storage": (loop_batch(1, off_axis_points(16), 2), 1500),
    # 2 million monomials: basis and field fit, each thread's scratch (0.1 GB) does not.
    "thread_scratch": (loop_batch(1, off_axis_points(1), 2), 2000),
}
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + 150 * 2**20, hard))
report = {}
for name, (batch, order) in too_big.items():
    try:
        taylor(*batch, order)
        error = None
    except MemoryError as raised:
        error = type(raised).__name__
    again = taylor(*small, 4)
    report[name] = {"error": error, "next_call_equal": all(np.array_equal(again[k], expected[k]) for k in expected)}
print(json.dumps(report))
"""


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="needs /proc to set the memory limit")
def test_out_of_memory_raises_memory_error_and_the_next_call_works(tmp_path):
    report = json.loads(run_child(OUT_OF_MEMORY, tmp_path))
    for name, case in report.items():
        assert case == {"error": "MemoryError", "next_call_equal": True}, name
