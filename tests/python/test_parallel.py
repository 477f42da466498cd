"""Thread count independence and failures on worker threads. Each case runs in
a fresh interpreter: the OpenMP team size is fixed at the first parallel
region, and a lowered address space limit must not reach the test process."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import malloc_stats
from field_batch import affine, build_batch
from random_cases import case_seeds

HERE = Path(__file__).resolve().parent


def run_child(code, cwd, threads=None):
    env = {**os.environ, "PYTHONPATH": str(HERE)}
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    child = subprocess.run(
        [sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True, text=True, timeout=300
    )
    assert child.returncode == 0, child.stderr
    return child.stdout


def random_batch(rng, n_sources, n_field_points, dimension=2):
    """Affine series with complex coefficients in every coordinate."""

    def vector(offset):
        return [
            affine(
                complex(offset + rng.uniform(-1, 1), 0.01 * rng.uniform(-1, 1)),
                {v: complex(0.1 * rng.uniform(-1, 1), 0.01 * rng.uniform(-1, 1)) for v in range(dimension)},
                dimension,
            )
            for _ in range(3)
        ]

    sources = [vector(0.0) for _ in range(n_sources)]
    dl_vectors = [vector(0.0) for _ in range(n_sources)]
    field_points = [vector(3.0) for _ in range(n_field_points)]
    return build_batch(sources, dl_vectors, field_points, dimension)


EVALUATE_SAVED_BATCHES = """
import numpy as np, zyn_c_backend
saved = np.load("batches.npz")
results = {}
for name in ("many_points", "one_point"):
    result = zyn_c_backend.biot_savart_c_from_flat_numpy(
        saved[name + "_exponents"], saved[name + "_coeffs"], saved[name + "_shapes"])
    for key, array in result.items():
        results[name + "_" + key] = array
np.savez("result.npz", **results)
"""


@pytest.mark.parametrize("seed", case_seeds(1))
def test_output_is_bit_identical_for_1_2_and_8_threads_randomized(tmp_path, seed):
    rng = np.random.default_rng(seed)
    batches = {}
    for name, n_sources, n_field_points in (("many_points", 3, 7), ("one_point", 9, 1)):
        exponents, coeffs, shapes = random_batch(rng, n_sources, n_field_points)
        batches.update({f"{name}_exponents": exponents, f"{name}_coeffs": coeffs, f"{name}_shapes": shapes})
    np.savez(tmp_path / "batches.npz", **batches)

    outputs = {}
    for threads in (1, 2, 8):
        run_child(EVALUATE_SAVED_BATCHES, tmp_path, threads)
        with np.load(tmp_path / "result.npz") as result:
            outputs[threads] = {key: result[key] for key in result.files}
    assert outputs[1]["many_points_shapes"][0] == 7 and outputs[1]["many_points_coeffs"].size > 0
    for threads in (2, 8):
        for key, array in outputs[1].items():
            assert outputs[threads][key].dtype == array.dtype
            assert outputs[threads][key].tobytes() == array.tobytes(), f"{key}, {threads} threads"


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
