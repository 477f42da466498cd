"""The cost guard of untruncated calls: the term bound against real results,
refusals before the call, the opt-in, and memory handed back after a MemoryError."""

import json
import math
import time
from pathlib import Path

import numpy as np
import pytest

import zyn_c_backend
from child_process import run_child
from zyn_tools import (
    FieldProblem,
    ResultTooLarge,
    Series,
    circular_loop,
    cost,
    evaluate_chunked,
    evaluate_field,
    evaluation,
)
from zyn_tools.cost import _estimate_truncated, _field_terms_per_point, estimate_untruncated


def linear_problem(n_variables, n_points=3, n_sources=2):
    """Elements on the unit circle, field points near its centre: at
    distance about 1 no coefficient falls below the back end's 1e-16 cut.
    Irregular places, so that no symmetry cancels a coefficient."""
    angles = 0.4 + 2.5 * np.arange(n_sources)
    sources = np.column_stack((np.cos(angles), np.sin(angles), np.zeros(n_sources)))
    dl = np.column_stack((-np.sin(angles), np.cos(angles), np.zeros(n_sources)))
    points = 0.2 * np.sin(np.arange(n_points)[:, None] * [1.1, 2.3, 3.7] + [0.3, 0.9, 1.6])
    expansion = dict(zip("xyz", range(n_variables)))
    return FieldProblem.from_arrays(sources, dl, points, expansion=expansion)


def quadratic_field_point_problem():
    """x = 0.3 + x0 + x0^2: coordinates of degree 2."""
    x = Series.from_dict({(0,): 0.3, (1,): 1.0, (2,): 1.0}, 1)
    return FieldProblem.from_vectors([[1.0, 0.0, 0.0]], [[0.0, 1.0, 0.0]],
                                     [(x, Series.constant(0.2, 1), Series.constant(2.0, 1))])


def own_variable_per_element_problem():
    """Element j displaced by x_j along z: every pair has one variable of four."""
    sources = [(Series.constant(np.cos(t), 4), Series.constant(np.sin(t), 4), Series.variable(j, 4))
               for j, t in enumerate(np.linspace(0, 2 * np.pi, 4, endpoint=False))]
    return FieldProblem.from_vectors(sources, [[0.0, 1.0, 0.0]] * 4, [[0.1, 0.0, 0.5]], 4)


def dl_with_a_variable_problem():
    dl = (Series.constant(0.0, 1), Series.from_dict({(0,): 1.0, (1,): 0.5}, 1),
          Series.constant(0.0, 1))
    return FieldProblem.from_vectors([[1.0, 0.0, 0.0]], [dl], [[0.0, 0.0, 0.5]])


# (problem, tight): for coordinates linear in the variables the bound is the
# count itself, C(91 + k, k); elsewhere it need only bound it.
CASES = {
    "1 variable": (linear_problem(1), True),
    "2 variables": (linear_problem(2), True),
    "degree 2": (quadratic_field_point_problem(), False),
    "own variable per element": (own_variable_per_element_problem(), False),
    "dl with a variable": (dl_with_a_variable_problem(), True),
}


@pytest.mark.parametrize(("problem", "tight"), CASES.values(), ids=CASES.keys())
def test_term_bound_holds_for_every_field_point(problem, tight):
    bounds, _ = _field_terms_per_point(problem)
    counts = evaluate_field(problem, allow_large=True).field.counts.reshape(-1, 3)
    assert (counts.max(axis=1) <= bounds).all(), (counts, bounds)
    if tight:
        assert (bounds <= 1.02 * counts.max(axis=1)).all(), (counts, bounds)


def test_bound_follows_the_readme_count():
    assert _field_terms_per_point(linear_problem(3, n_points=1, n_sources=1))[0][0] == math.comb(94, 3)
    # Four elements of one variable each: four times C(92, 1), not C(95, 4).
    bounds, largest_pair = _field_terms_per_point(own_variable_per_element_problem())
    assert largest_pair == math.comb(91 + 1, 1)
    assert bounds[0] == 4 * math.comb(92, 1)


def six_variable_problem():
    """The untruncated call that runs for hours: field point and source both move."""
    x = [Series.variable(k, 6) for k in range(6)]
    field_point = (x[0] + 0.1, x[1] + 0.2, x[2] + 0.5)
    source = (x[3] + 1.0, x[4], x[5])
    return FieldProblem.from_vectors([source], [[0.0, 1.0, 0.0]], [field_point])


def test_six_variables_are_refused_at_once_with_advice():
    # CPU time: what the refusal costs, however busy the machine is.
    started = time.process_time()
    with pytest.raises(ResultTooLarge, match=r"order=N.*allow_large=True") as refusal:
        evaluate_field(six_variable_problem())
    assert time.process_time() - started < 1.0
    assert isinstance(refusal.value, MemoryError)
    assert estimate_untruncated(six_variable_problem()).bytes > 10**11
    # The truncated engine's series have C(N + k, k) coefficients: order 2 fits.
    assert evaluate_field(six_variable_problem(), order=2)[0][2].n_terms > 1


@pytest.fixture
def little_memory(monkeypatch):
    """A system with 1 MiB available; the back end must not be called."""
    monkeypatch.setattr(cost, "available_memory", lambda: 2**20)


@pytest.mark.parametrize("run", [
    lambda problem, **options: evaluate_field(problem, **options),
    lambda problem, **options: evaluate_chunked(problem, chunk_size=2, progress=False, **options),
], ids=["single", "chunked"])
def test_guard_refuses_what_does_not_fit_and_allow_large_runs_it(little_memory, run):
    problem = linear_problem(2, n_points=8)  # about 2 MiB of result
    with pytest.raises(ResultTooLarge, match="is available"):
        run(problem)
    assert run(problem, allow_large=True).same_bits(evaluate_field(problem, allow_large=True))
    assert run(problem, order=3).order == 3


def test_small_problems_pass_the_guard(little_memory):
    assert evaluate_field(linear_problem(1, n_points=2, n_sources=1)).n_field_points == 2


def test_memory_goes_back_to_the_system_after_a_memory_error(monkeypatch):
    trimmed = []

    def out_of_memory(*arguments):
        raise MemoryError("std::bad_alloc")

    monkeypatch.setattr(zyn_c_backend, "biot_savart_c_from_flat_numpy", out_of_memory)
    monkeypatch.setattr(evaluation, "return_memory_to_system", lambda: trimmed.append(True))
    with pytest.raises(MemoryError, match="bad_alloc"):
        evaluate_field(linear_problem(1))
    assert trimmed == [True]


def test_returning_memory_lowers_the_resident_size():
    """A glibc heap freed in small blocks stays resident until malloc_trim."""
    ctypes = pytest.importorskip("ctypes")
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "malloc_trim"):
        pytest.skip("not glibc")
    libc.malloc.restype = ctypes.c_void_p
    libc.free.argtypes = [ctypes.c_void_p]
    blocks = [libc.malloc(1000) for _ in range(200_000)]  # 200 MB below the mmap threshold
    libc.free.restype = None
    last = blocks.pop()
    for block in blocks:
        libc.free(block)
    before = resident_bytes()
    cost.return_memory_to_system()
    after = resident_bytes()
    libc.free(last)
    assert before - after > 100 * 2**20, (before, after)


def resident_bytes():
    with open("/proc/self/status", encoding="ascii") as status:
        line = next(line for line in status if line.startswith("VmRSS:"))
    return int(line.split()[1]) * 1024


# ---- Truncated calls

XYZ = {"x": 0, "y": 1, "z": 2}
LOOP = circular_loop(radius=1.0, current=1.0, n_segments=64)


def moving_coils(n_coils, n_points):
    """Coils moved by three displacements and three angles each, at a line
    of points expanded in x, y, z: 3 + 6 n_coils variables."""
    coils = [LOOP.translated((0, 0, 0.1 * j)).moving(displacement=(3 + 6 * j, 4 + 6 * j, 5 + 6 * j),
                                                     rotation=(6 + 6 * j, 7 + 6 * j, 8 + 6 * j))
             for j in range(n_coils)]
    points = np.column_stack((np.linspace(-0.3, 0.3, n_points), np.zeros(n_points), np.full(n_points, 0.4)))
    return FieldProblem.from_coils(coils, points, expansion=XYZ)


def one_point_elements(dimension):
    return FieldProblem.from_arrays([[1.0, 0, 0]], [[0, 1.0, 0]], [[0.2, 0.1, 0.3]], expansion=XYZ,
                                    dimension=dimension)


def one_point_segments(dimension):
    """A segment whose start moves along x by every variable beyond the
    field point's three, so that the engine needs them all."""
    shift = sum((Series.variable(k, dimension) for k in range(3, dimension)), Series.zero(dimension))
    start = (shift, Series.zero(dimension), Series.zero(dimension))
    return FieldProblem.from_segments([start], [[1.0, 0, 0]], [1.0], [[0.5, 0.3, 0.1]], expansion=XYZ,
                                      dimension=dimension)


# Far beyond any machine's memory: the basis alone (2000 in 3 variables),
# each thread's series (24 in 10 variables), or the result (12 moving coils
# in 75 variables at 200,000 points).
TOO_LARGE = {
    "elements order 2000": (lambda: one_point_elements(3), 2000),
    "segments order 24 in 10 variables": (lambda: one_point_segments(10), 24),
    "moving coils at 200,000 points": (lambda: moving_coils(12, 200_000), 4),
}


@pytest.mark.parametrize("make, order", TOO_LARGE.values(), ids=TOO_LARGE.keys())
def test_truncated_calls_beyond_memory_are_refused_at_once_with_advice(make, order):
    problem = make()
    started = time.process_time()
    with pytest.raises(ResultTooLarge, match=r"order \d+ in \d+ variables would need about .* lower the order"):
        evaluate_field(problem, order=order)
    assert time.process_time() - started < 1.0


@pytest.fixture
def available(monkeypatch):
    """Sets the memory the system has available, in bytes."""
    def set_available(size):
        monkeypatch.setattr(cost, "available_memory", lambda: size)
    return set_available


@pytest.mark.parametrize("run", [
    lambda problem, **options: evaluate_field(problem, **options),
    lambda problem, **options: evaluate_chunked(problem, chunk_size=2, progress=False, **options),
], ids=["single", "chunked"])
@pytest.mark.parametrize("make", [lambda: linear_problem(3, n_points=4), lambda: moving_coils(2, 4)],
                         ids=["elements", "moving coils"])
def test_allow_large_runs_a_refused_truncated_call(available, run, make):
    problem = make()
    available(2**14)  # below either problem's estimate at order 4
    with pytest.raises(ResultTooLarge, match="is available"):
        run(problem, order=4)
    assert run(problem, order=4, allow_large=True).same_bits(evaluate_field(problem, order=4, allow_large=True))


def test_a_chunked_run_needs_one_chunks_working_memory(available):
    """Each chunk holds its own sums; only the result grows with the points.
    Both are over the three variables used, not all six."""
    problem = FieldProblem.from_arrays([[1.0, 0, 0], [0, 1.0, 0]], [[0, 1.0, 0], [-1.0, 0, 0]],
                                       0.2 * np.sin(np.arange(192).reshape(64, 3)), expansion=XYZ, dimension=6)
    whole = _estimate_truncated(problem, 20).bytes
    chunk = cost._estimate_truncated_run(problem, 20, 16).bytes
    assert chunk < whole
    assert _estimate_truncated(problem, 20).coefficients == math.comb(20 + 3, 3)
    available((whole + chunk) // 2)
    with pytest.raises(ResultTooLarge):
        evaluate_field(problem, order=20)
    assert evaluate_chunked(problem, chunk_size=16, progress=False, order=20).n_field_points == 64


# Ordinary calls estimate far below any machine's memory: the README's
# tolerance study, and 36 moving coils in 108 variables, each coil's
# field computed in its own 6 and the point's 3.
ORDINARY = {
    "readme tolerance study": (lambda: FieldProblem.from_segments(
        *circular_loop(0.05, 100.0, 64).expanded(6, displacement=(3, 4, 5)), [[0.0, 0.0, 0.02]] * 4,
        expansion=XYZ), 3),
    "108 variables of moving coils": (lambda: FieldProblem.from_coils(
        [LOOP.translated((0, 0, 0.05 * j)).moving(displacement=(3 * j, 3 * j + 1, 3 * j + 2)) for j in range(36)],
        np.zeros((100, 3)) + [0.1, 0.2, 0.3], expansion={"x": 108, "y": 109, "z": 110}), 2),
}


@pytest.mark.parametrize("make, order", ORDINARY.values(), ids=ORDINARY.keys())
def test_ordinary_truncated_calls_estimate_little(make, order):
    problem = make()
    assert _estimate_truncated(problem, order).bytes < 2**30
    assert evaluate_field(problem, order=order).n_field_points == problem.n_field_points


def fixed_coils(n_coils, n_points):
    coils = [circular_loop(0.05, 1.0, 4, center=(0.0, 0.0, 0.01 * i)) for i in range(n_coils)]
    return FieldProblem.from_coils(coils, np.full((n_points, 3), 0.3))


def unmoved_coils(n_coils, n_points):
    """Coils of Segments.moving() without variables: each composed on its own."""
    coils = [circular_loop(0.05, 1.0, 4, center=(0.0, 0.0, 0.01 * i)).moving() for i in range(n_coils)]
    return FieldProblem.from_coils(coils, np.full((n_points, 3), 0.3))


# Cheap calls: peaks of a few MiB (benchmarks/cost_calibration.py), once
# estimated at 120 MiB to GiB, which a small machine would have refused.
CHEAP = {
    "5000 fixed coils at 200 points, order 0": (lambda: fixed_coils(5000, 200), 0),
    "5000 unmoved coils at one point, order 0": (lambda: unmoved_coils(5000, 1), 0),
    "4 moving coils at 32 points, order 2": (lambda: moving_coils(4, 32), 2),
    "a coil at 2 points in x, y, z, order 6": (lambda: FieldProblem.from_coils([LOOP], np.full((2, 3), 0.1),
                                                                                expansion=XYZ), 6),
}


@pytest.mark.parametrize(("make", "order"), CHEAP.values(), ids=CHEAP.keys())
def test_cheap_calls_estimate_little_and_run_where_memory_is_short(available, make, order):
    problem = make()
    assert _estimate_truncated(problem, order).bytes < 16 * 2**20
    available(32 * 2**20)
    assert evaluate_field(problem, order=order).n_field_points == problem.n_field_points


ADDRESS_SPACE = """
import resource
import numpy as np
from zyn_tools import FieldProblem, ResultTooLarge, cost, evaluate_field

def mapped():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

room = 256 * 2**20
resource.setrlimit(resource.RLIMIT_AS, (mapped() + room, resource.getrlimit(resource.RLIMIT_AS)[1]))
available = cost.available_memory()
assert available <= room, available
points = 0.2 * np.sin(np.arange(12_000).reshape(-1, 3))
problem = FieldProblem.from_arrays([[1.0, 0, 0]], [[0, 1.0, 0]], points, expansion={"x": 0, "y": 1, "z": 2})
try:
    evaluate_field(problem, order=30)  # about 2 GiB
except ResultTooLarge as refusal:
    print(refusal.summary)
"""


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads the mapped size from /proc")
@pytest.mark.skipif(not Path("/proc/meminfo").exists(), reason="reads /proc/meminfo")
def test_available_memory_is_the_systems_memavailable():
    with open("/proc/meminfo") as meminfo:
        line = next(line for line in meminfo if line.startswith("MemAvailable:"))
    expected = int(line.split()[1]) * 1024
    # Other processes change it between the two reads, by far less than this.
    assert cost._system_available() == pytest.approx(expected, rel=0.1)


def test_a_reading_of_the_available_memory_serves_a_hundredth_of_a_second(monkeypatch):
    """A loop of small calls reads /proc/meminfo once in a while, not at each call."""
    clock = [1000.0]
    readings = iter([5 * 2**30, 3 * 2**30])
    monkeypatch.setattr(cost.time, "monotonic", lambda: clock[0])
    monkeypatch.setattr(cost, "_read_system_available", lambda: next(readings))
    monkeypatch.setattr(cost, "_system_reading", (-float("inf"), None))
    assert cost._system_available() == 5 * 2**30
    clock[0] += 0.009
    assert cost._system_available() == 5 * 2**30
    clock[0] += 0.002
    assert cost._system_available() == 3 * 2**30


def test_the_guard_honours_the_address_space_limit(tmp_path):
    """Under RLIMIT_AS the call is refused by the guard, not failed by an allocation."""
    summary = run_child(ADDRESS_SPACE, tmp_path)
    assert "would need about" in summary and "is available" in summary, summary


PEAK_MEMORY = """
import json, sys
import numpy as np
from zyn_tools import FieldProblem, circular_loop, evaluate_field
from zyn_tools.cost import _estimate_truncated
xyz = {"x": 0, "y": 1, "z": 2}
grid = np.stack(np.meshgrid(*[np.linspace(-0.5, 0.5, 40)] * 2, np.linspace(0.1, 0.5, 25)), -1).reshape(-1, 3)
loop = circular_loop(1.0, 1.0, 64)
problems = {
    "64 elements at order 100": (FieldProblem.from_arrays((loop.starts + loop.ends) / 2, loop.ends - loop.starts,
                                                          [[0.2, 0.1, 0.3]], expansion=xyz), 100),
    "a coil at 40,000 points": (FieldProblem.from_coils([circular_loop(1.0, 1.0, 64)], grid, expansion=xyz), 3),
    "5000 unmoved coils at 400 points": (FieldProblem.from_coils(
        [circular_loop(0.05, 1.0, 4, center=(0, 0, 0.01 * i)).moving() for i in range(5000)],
        np.full((400, 3), 0.3)), 0),
    "a coil in 6 variables at order 8": (FieldProblem.from_coils(
        [loop.moving(displacement=(0, 1, 2), rotation=(3, 4, 5))], [[0.1, 0.2, 0.3]]), 8),
}

def peak_resident():
    # This process's own peak: ru_maxrss would keep a larger parent's from before exec.
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))

problem, order = problems[sys.argv[1]]
# A first call maps the engines' code and starts their threads: paid once a
# process, not memory that the problem's call needs.
small = circular_loop(1.0, 1.0, 4)
evaluate_field(FieldProblem.from_coils([small.moving(displacement=(0, 1, 2), rotation=(3, 4, 5))],
                                       [[0.1, 0.2, 0.3]]), order=1)
evaluate_field(FieldProblem.from_arrays(small.starts, small.ends - small.starts, [[0.2, 0.1, 0.3]],
                                        expansion=xyz), order=4)
before = peak_resident()
# With its terms: a field read off its jets makes them only when they are read.
evaluate_field(problem, order=order, allow_large=True).field.coeffs
peak = peak_resident() - before
print(json.dumps({"peak": peak, "estimate": _estimate_truncated(problem, order).bytes}))
"""


@pytest.mark.slow
@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="needs /proc to measure the peak")
@pytest.mark.parametrize("case", ["64 elements at order 100", "a coil at 40,000 points",
                                  "5000 unmoved coils at 400 points", "a coil in 6 variables at order 8"])
def test_the_estimate_bounds_the_measured_peak(tmp_path, case):
    """Peaks of 50 to 500 MiB: below the estimate, and not far below."""
    report = json.loads(run_child(PEAK_MEMORY, tmp_path, case))
    assert report["estimate"] / 3 < report["peak"] < report["estimate"], report
