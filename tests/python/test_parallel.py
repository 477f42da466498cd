"""Output bits independent of the thread count, for all three engines, and
failures on worker threads. The thread count is set in this process (it
applies to the calling thread's next calls); the out-of-memory case runs in a
fresh interpreter, so that its lowered address space limit does not reach
the test process."""

import json
import os
import subprocess
import sys
from functools import partial
from pathlib import Path

import numpy as np
import pytest

import malloc_stats
import zyn_c_backend
import zyn_tools
from child_process import child_env, run_child
from field_batch import random_affine_batch
from random_cases import case_seeds
from random_inputs import random_batch
from zyn_tools import FieldProblem, _taylor, evaluate_field, openmp
from zyn_tools._taylor import biot_savart_taylor


def untruncated_calls(rng):
    """Many field points share out whole points, a single one its pairs."""
    return {name: partial(zyn_c_backend.biot_savart_c_from_flat_numpy, *random_affine_batch(rng, n_sources, n_points))
            for name, n_sources, n_points in (("many_points", 3, 7), ("one_point", 9, 1))}


def truncated_calls(rng):
    """20 field points are handed out whole; 1 or 2 points with 100 or more
    sources have their sources split into segments."""
    calls = {}
    for shape_name, n_sources, n_points in (("many_points", 3, 20), ("two_points", 100, 2), ("one_point", 3000, 1)):
        for complex_values in (True, False):
            for order in (0,) if shape_name == "one_point" else (0, 3):
                batch = random_batch(rng, n_sources, n_points, 2, complex_values)
                name = f"{shape_name}_{'complex' if complex_values else 'real'}_order_{order}"
                calls[name] = partial(biot_savart_taylor, *batch, order)
    return calls


def field_arrays(problem, order):
    return evaluate_field(problem, order=order).flat_arrays()


def segment_calls(rng):
    calls = {}
    for imaginary in (0.0, 0.1):
        for n_segments, order in ((3000, 0), (300, 2)):
            vertices = rng.uniform(-1, 1, size=(n_segments + 1, 3))
            currents = rng.uniform(-2, 2, n_segments) + imaginary * 1j
            problem = FieldProblem.from_segments(vertices[:-1], vertices[1:], currents, rng.uniform(2, 3, size=(3, 3)),
                                                 expansion={"x": 0, "y": 1, "z": 2})
            calls[f"{n_segments}_segments_imaginary_{imaginary}"] = partial(field_arrays, problem, order)
    return calls


ENGINES = {"untruncated": untruncated_calls, "truncated": truncated_calls, "segments": segment_calls}


@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.parametrize("engine", ENGINES)
def test_output_bits_do_not_depend_on_the_thread_count_randomized(use_threads, engine, seed):
    calls = ENGINES[engine](np.random.default_rng(seed))
    outputs = {}
    for threads in (1, 2, 3, 8):
        use_threads(threads)
        assert openmp.max_threads() == threads
        outputs[threads] = {name: call() for name, call in calls.items()}
    for name, arrays in outputs[1].items():
        for key, array in arrays.items():
            assert array.size > 0, f"{name} {key}"
            for threads in (2, 3, 8):
                got = outputs[threads][name][key]
                assert got.dtype == array.dtype and got.tobytes() == array.tobytes(), f"{name} {key}, {threads} threads"


@pytest.mark.parametrize("set_threads", [openmp.set_threads, _taylor.set_num_threads], ids=["openmp", "_taylor"])
@pytest.mark.parametrize("count", [0, -3])
def test_a_thread_count_below_one_is_refused_and_changes_nothing(use_threads, set_threads, count):
    use_threads(3)
    with pytest.raises(ValueError, match="thread"):
        set_threads(count)
    assert openmp.max_threads() == 3


@pytest.mark.parametrize("count", [2.0, "2", True, None])
def test_a_thread_count_of_another_type_is_a_type_error_and_changes_nothing(use_threads, count):
    use_threads(3)
    with pytest.raises(TypeError, match="the OpenMP thread count must be an integer"):
        openmp.set_threads(count)
    assert openmp.max_threads() == 3


def test_a_numpy_integer_is_a_thread_count(use_threads):
    use_threads(3)
    openmp.set_threads(np.int64(2))
    assert openmp.max_threads() == 2


OUT_OF_MEMORY = """
import json, resource
import zyn_c_backend
from field_batch import affine, build_batch, constant_vector
from malloc_stats import bytes_in_use

biot_savart = zyn_c_backend.biot_savart_c_from_flat_numpy

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

# Four field points, so every thread of the team has work.
d = 1
small = build_batch(
    [constant_vector((0, 0, 0), d)], [constant_vector((0, 0, 1), d)],
    [constant_vector((1 + k, 0, 0), d) for k in range(4)], d)
# Every coordinate depends on all 40 variables: the third power inside the
# inverse square root alone needs more than a gigabyte of terms.
d = 40
crowded = build_batch(
    [constant_vector((0, 0, 0), d)], [constant_vector((0, 0, 0.1), d)],
    [[affine(1.0 + 0.1 * k + 0.2 * c, {v: 0.01 for v in range(d)}, d) for c in range(3)] for k in range(2)], d)

before = biot_savart(*small)
expected = {key: array.tolist() for key, array in before.items()}
del before
in_use = bytes_in_use()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + 150 * 2**20, hard))
try:
    biot_savart(*crowded)
    error = None
except MemoryError as raised:
    error = f"{type(raised).__name__}: {raised}"
retained = bytes_in_use() - in_use
after = {key: array.tolist() for key, array in biot_savart(*small).items()}
print(json.dumps({"error": error, "retained": retained, "next_call_equal": after == expected}))
"""


@pytest.mark.skipif(
    malloc_stats.bytes_in_use() is None or not Path("/proc/self/status").exists(),
    reason="needs glibc's mallinfo2 and /proc to measure memory",
)
def test_out_of_memory_on_worker_threads_raises_memory_error_and_cleans_up(tmp_path):
    report = json.loads(run_child(OUT_OF_MEMORY, tmp_path))
    assert report["error"] == "MemoryError: std::bad_alloc"
    assert report["retained"] < 2**20  # every series and buffer of the failed call released
    assert report["next_call_equal"]


@pytest.mark.parametrize(("policy", "spin_count"), [(None, "0"), ("active", "30000000000"), ("passive", "0")])
def test_importing_the_package_first_makes_waiting_threads_sleep_unless_the_user_chose(policy, spin_count):
    """The OpenMP runtime reports the spin count it took when it loaded."""
    env = {key: value for key, value in child_env().items() if key != "OMP_WAIT_POLICY"}
    # This process's packages, wherever they come from.
    packages = {str(Path(module.__file__).resolve().parent) for module in (zyn_c_backend,)}
    packages.add(str(Path(zyn_tools.__file__).resolve().parents[1]))
    env["PYTHONPATH"] = os.pathsep.join([*sorted(packages), env["PYTHONPATH"]])
    env["OMP_DISPLAY_ENV"] = "verbose"
    if policy is not None:
        env["OMP_WAIT_POLICY"] = policy
    child = subprocess.run([sys.executable, "-c", "import zyn_tools, zyn_c_backend"], env=env,
                           capture_output=True, text=True, timeout=60, check=True)
    assert f"GOMP_SPINCOUNT = '{spin_count}'" in child.stderr
