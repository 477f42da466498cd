"""Straight segments: our truncated engine against magpylib's Polyline.

(a) 10,000 field points inside a 1,000-segment helix, order 0: median of 3
    times of evaluate_field and of magpylib's getB, and their largest relative
    difference.
(b) A tolerance study at order 3: a 64-segment loop (radius 1, current 1),
    4 field points, variables x, y, z of the field point and a rigid shift
    (dx, dy, dz) of the loop; time and peak memory above the interpreter,
    measured in a process of its own.

Prints figures only. magpylib comes from the test extra (pip install '.[test]').
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys

import magpylib
import numpy as np
from numpy.typing import NDArray
from timing import median_seconds

from zyn_tools import FieldProblem, Series, evaluate_field

MU_0 = 4e-7 * np.pi  # ours; magpylib's B uses a measured mu_0, 1.3e-10 off
REPEATS = 3

TOLERANCE_POINTS = np.array([(0.2, 0, 0.3), (0, 0.4, 0.5), (0.3, 0.3, -0.4), (-0.5, 0.1, 0.8)])
TOLERANCE_VARIABLES = 6  # x, y, z of the field point, then dx, dy, dz of the loop
TOLERANCE_ORDER = 3


def helix(n_segments: int, turns: float, radius: float, height: float) -> NDArray[np.float64]:
    angles = np.linspace(0, 2 * np.pi * turns, n_segments + 1)
    return np.stack([radius * np.cos(angles), radius * np.sin(angles),
                     np.linspace(-height / 2, height / 2, n_segments + 1)], axis=1)


def points_in_cylinder(n: int, radius: float, height: float, seed: int = 1) -> NDArray[np.float64]:
    rng = np.random.default_rng(seed)
    r = radius * np.sqrt(rng.uniform(0, 1, n))
    phi = rng.uniform(0, 2 * np.pi, n)
    return np.stack([r * np.cos(phi), r * np.sin(phi), rng.uniform(-height / 2, height / 2, n)], axis=1)


def many_points_benchmark() -> None:
    vertices = helix(1000, turns=10, radius=1.0, height=2.0)
    points = points_in_cylinder(10_000, radius=0.8, height=2.4)
    currents = np.full(len(vertices) - 1, 2.5)

    def ours() -> NDArray[np.complex128]:
        problem = FieldProblem.from_segments(vertices[:-1], vertices[1:], currents, points)
        return evaluate_field(problem, order=0).constant_terms()

    coil = magpylib.current.Polyline(current=2.5, vertices=vertices)
    our_seconds, our_field = median_seconds(ours, REPEATS)
    their_seconds, their_b = median_seconds(lambda: coil.getB(points), REPEATS)
    their_h = coil.getH(points)
    scale = np.linalg.norm(their_h, axis=1) * MU_0
    against_h = np.max(np.linalg.norm(our_field.real - MU_0 * their_h, axis=1) / scale)
    against_b = np.max(np.linalg.norm(our_field.real - their_b, axis=1) / scale)
    print("(a) 10,000 field points x 1,000 segments (helix), order 0, median of 3")
    print(f"    ours (problem + evaluate_field): {our_seconds:8.3f} s")
    print(f"    magpylib Polyline getB:          {their_seconds:8.3f} s   ({their_seconds / our_seconds:.1f}x ours)")
    print(f"    largest relative difference: {against_h:.2e} against mu_0 H, "
          f"{against_b:.2e} against B (magpylib's mu_0)")


def loop_vertices(n_segments: int, radius: float = 1.0) -> NDArray[np.float64]:
    angles = 2 * np.pi * np.arange(n_segments + 1) / n_segments
    vertices = radius * np.stack([np.cos(angles), np.sin(angles), np.zeros_like(angles)], axis=1)
    vertices[-1] = vertices[0]
    return vertices


def shifted(points: NDArray[np.float64], first_variable: int) -> list[list[Series]]:
    """Each coordinate c of each point plus x_(first_variable + c)."""
    n = TOLERANCE_VARIABLES
    return [[Series.from_dict({(0,) * n: value, tuple(int(v == first_variable + c) for v in range(n)): 1.0}, n)
             for c, value in enumerate(point)] for point in points]


def tolerance_problem() -> FieldProblem:
    vertices = loop_vertices(64)
    return FieldProblem.from_segments(shifted(vertices[:-1], 3), shifted(vertices[1:], 3),
                                      np.ones(64), shifted(TOLERANCE_POINTS, 0),
                                      dimension=TOLERANCE_VARIABLES)


def status_mib(field: str) -> float:
    with open("/proc/self/status") as status:
        line = next(line for line in status if line.startswith(field + ":"))
    return int(line.split()[1]) / 1024


def peak_rss_mib() -> float:
    """This process's own peak RSS. Not ru_maxrss: exec keeps the peak of the
    parent's pages that the child held before it, here the many-point run's."""
    return status_mib("VmHWM")


def tolerance_child() -> None:
    """Runs in its own process: prints seconds, extra peak MiB, term count and
    two checks of the result."""
    baseline = status_mib("VmRSS")
    problem = tolerance_problem()
    seconds, result = median_seconds(lambda: evaluate_field(problem, order=TOLERANCE_ORDER), REPEATS)
    extra_mib = peak_rss_mib() - baseline
    # The field depends on point - shift only: d/dx_c = -d/d(dx_c).
    gradients = np.array([result.gradient(i) for i in range(len(result))])
    translation = np.abs(gradients[..., :3] + gradients[..., 3:]).max() / np.abs(gradients).max()
    offset = np.random.default_rng(2).uniform(-1e-2, 1e-2, TOLERANCE_VARIABLES)
    series_value = np.array([[s.evaluate(offset) for s in point] for point in result]).real
    loop = magpylib.current.Polyline(current=1.0, vertices=loop_vertices(64) + offset[3:])
    direct = MU_0 * loop.getH(TOLERANCE_POINTS + offset[:3])
    series_error = np.max(np.linalg.norm(series_value - direct, axis=1) / np.linalg.norm(direct, axis=1))
    print(seconds, extra_mib, result.field.coeffs.size, translation, series_error)


def tolerance_benchmark() -> None:
    child = subprocess.run([sys.executable, __file__, "--tolerance-child"], capture_output=True, text=True,
                           check=True)
    seconds, extra_mib, n_terms, translation, series_error = child.stdout.split()
    print(f"(b) tolerance study: 64-segment loop, 4 points, 6 variables, order {TOLERANCE_ORDER}, median of 3")
    print(f"    evaluate_field (problem built once): {float(seconds) * 1e3:.2f} ms, peak memory above the interpreter "
          f"{float(extra_mib):.1f} MiB, {n_terms} output terms")
    print(f"    checks: |dB/dx + dB/d(dx)| / max|dB| = {float(translation):.1e}; "
          f"series at a 1 cm offset vs magpylib: {float(series_error):.1e} relative")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tolerance-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.tolerance_child:
        tolerance_child()
        return
    print(f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, magpylib {magpylib.__version__}")
    many_points_benchmark()
    tolerance_benchmark()


if __name__ == "__main__":
    main()
