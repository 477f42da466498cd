"""The cost guard's memory estimate and the progress bar's time estimate
against measured peaks and times, for every path: elements, segments
(order 0 and series), coils (jets, the series kernel, compositions of fixed
and moving coils, many coils at many points), the problems of the
harmonics, and the untruncated module.

Each case runs in a process of its own: the peak is its resident high-water
mark (VmHWM) above the mark after the problem is built, the time that of
evaluate_field(problem, order) without a bar. Prints one row per case and
the ratios estimate / measured; cost.py and sources.py state the
figures of their calibration from this table.

    python benchmarks/cost_calibration.py            # every case
    python benchmarks/cost_calibration.py CASE ...   # some
"""

from __future__ import annotations

import json
import subprocess
import sys
import time
from collections.abc import Callable
from typing import Any

import numpy as np

from zyn_tools import FieldProblem, Series, evaluate_field
from zyn_tools.cos_theta import TWO_LAYER_DIPOLE, cos_theta_dipole_blocks
from zyn_tools.cost import _estimate_truncated, estimate_untruncated
from zyn_tools.evaluation import _estimated_nanoseconds
from zyn_tools.geometry import circular_loop, helix
from zyn_tools.harmonics import circle_points

XYZ = {"x": 0, "y": 1, "z": 2}
LOOP = circular_loop(1.0, 1.0, 64)


def elements(n_points: int, expansion: dict[str, int], dimension: int | None = None,
             n_elements: int = 256) -> FieldProblem:
    loop = circular_loop(1.0, 1.0, n_elements)
    points = np.column_stack([np.linspace(0.1, 0.5, n_points), np.zeros(n_points), np.full(n_points, 0.3)])
    return FieldProblem.from_arrays(loop.starts, loop.ends - loop.starts, points, expansion=expansion,
                                    dimension=dimension)


def displaced_segments(n_points: int) -> FieldProblem:
    starts, ends, currents = circular_loop(0.05, 100.0, 64).expanded(6, displacement=(3, 4, 5))
    return FieldProblem.from_segments(starts, ends, currents, np.full((n_points, 3), 0.01), expansion=XYZ)


def helix_segments(n_points: int, expansion: dict[str, int] | None = None) -> FieldProblem:
    coil = helix(1.0, 0.1, 10, 1.0, 100)
    return FieldProblem.from_segments(coil.starts, coil.ends, coil.currents,
                                      np.full((n_points, 3), 0.01), expansion=expansion)


def moving_loops(n_coils: int, segments: int, n_points: int, expansion: dict[str, int] | None = None,
                 motion: bool = True) -> FieldProblem:
    offset = 3 if expansion else 0
    coils = [circular_loop(1.0, 1.0, segments, center=(0.0, 0.0, 0.1 * i)) for i in range(n_coils)]
    moved = [coil.moving(displacement=(offset + 6 * i, offset + 6 * i + 1, offset + 6 * i + 2),
                         rotation=(offset + 6 * i + 3, offset + 6 * i + 4, offset + 6 * i + 5))
             if motion else coil.moving() for i, coil in enumerate(coils)]
    points = np.column_stack([np.linspace(-0.3, 0.3, n_points), np.zeros(n_points), np.full(n_points, 0.4)])
    return FieldProblem.from_coils(moved, points, expansion=expansion)


def fixed_coils(n_coils: int, n_points: int, expansion: dict[str, int] | None = None) -> FieldProblem:
    coils = [circular_loop(0.05, 1.0, 4, center=(0.0, 0.0, 0.01 * i)) for i in range(n_coils)]
    return FieldProblem.from_coils(coils, np.random.default_rng(1).random((n_points, 3)), expansion=expansion)


def grid_coil(order_points: int) -> FieldProblem:
    side = np.linspace(-0.5, 0.5, order_points)
    grid = np.stack(np.meshgrid(side, side, np.linspace(0.1, 0.5, 25)), -1).reshape(-1, 3)
    return FieldProblem.from_coils([LOOP], grid, expansion=XYZ)


def dipole_blocks(n_points: int) -> FieldProblem:
    blocks = cos_theta_dipole_blocks(TWO_LAYER_DIPOLE, 1.0)
    moved = [block.moving(displacement=(6 * k, 6 * k + 1, None), rotation=(None, None, 6 * k + 2))
             for k, block in enumerate(blocks)]
    return FieldProblem.from_coils(moved, circle_points(0.017, n_points))


def one_pair(k: int) -> FieldProblem:
    x = [Series.variable(v, k) for v in range(k)]
    coordinates = [0.1 + x[0], 0.2 + (x[1] if k > 1 else 0.0), 0.5 + (x[2] if k > 2 else 0.0)]
    return FieldProblem.from_vectors([[1.0, 0.0, 0.0]], [[0.0, 1.0, 0.0]], [tuple(coordinates)])


CASES: dict[str, tuple[Callable[[], FieldProblem], int | None]] = {
    "elements 1600 points order 0": (lambda: elements(1600, {}), 0),
    "elements 4 points xyz order 8": (lambda: elements(4, XYZ), 8),
    "elements 8 points xy order 10": (lambda: elements(8, {"x": 0, "y": 1}), 10),
    "elements 1 point xyz order 40": (lambda: elements(1, XYZ, n_elements=64), 40),
    "elements 1 point xyz order 100": (lambda: elements(1, XYZ, n_elements=64), 100),
    "elements 4 points in 6 of 10 variables order 4": (lambda: elements(4, XYZ, dimension=10), 4),
    "segments 10,000 points order 0": (lambda: helix_segments(10_000), 0),
    "segments 4 points 6 variables order 3": (lambda: displaced_segments(4), 3),
    "segments 4 points xyz order 12": (lambda: helix_segments(4, XYZ), 12),
    "coil 40,000 points xyz order 3": (lambda: grid_coil(40), 3),
    "coil 2 points xyz order 6": (lambda: FieldProblem.from_coils([LOOP], np.full((2, 3), 0.1), expansion=XYZ), 6),
    "coil 1 point xyz order 20": (lambda: FieldProblem.from_coils([LOOP], [[0.1, 0.2, 0.3]], expansion=XYZ), 20),
    "coil 1 point 6 variables order 8": (lambda: moving_loops(1, 64, 1), 8),
    "coil 4 points xyz + 6 variables order 6": (lambda: moving_loops(1, 64, 4, XYZ), 6),
    "4 coils 6 variables 32 points order 2": (lambda: moving_loops(4, 490, 32), 2),
    "18 coils 6 variables 32 points order 2": (lambda: moving_loops(18, 109, 32), 2),
    "1 coil 19,276 segments 1000 points order 2": (lambda: moving_loops(1, 19_276, 1000), 2),
    "5000 fixed coils 2000 points order 0": (lambda: fixed_coils(5000, 2000), 0),
    "5000 unmoved coils 1 point order 0": (lambda: moving_loops(5000, 4, 1, motion=False), 0),
    "5000 unmoved coils 400 points order 0": (lambda: moving_loops(5000, 4, 400, motion=False), 0),
    "5000 moving coils 100 points order 1": (lambda: moving_loops(5000, 4, 100), 1),
    "dipole 24 blocks 32 points order 2": (lambda: dipole_blocks(32), 2),
    "dipole 24 blocks 1001 points order 2": (lambda: dipole_blocks(1001), 2),
    "untruncated 1 pair 2 variables": (lambda: one_pair(2), None),
    "untruncated 1 pair 3 variables": (lambda: one_pair(3), None),
}


def peak_resident() -> int:
    # This process's own peak: ru_maxrss would keep a larger parent's from before exec.
    with open("/proc/self/status", encoding="ascii") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))


def measure(name: str) -> dict[str, Any]:
    """In the child: the case's peak, time and both estimates."""
    build, order = CASES[name]
    problem = build()
    estimate = (estimate_untruncated(problem).bytes if order is None
                else _estimate_truncated(problem, order).bytes)
    seconds = _estimated_nanoseconds(problem, order) / 1e9
    before = peak_resident()
    started = time.perf_counter()
    evaluate_field(problem, order, allow_large=True, progress=False)
    return {"case": name, "seconds": time.perf_counter() - started, "estimated_seconds": seconds,
            "peak": peak_resident() - before, "estimate": estimate}


def main(names: list[str]) -> None:
    print(f"{'case':50} {'peak MiB':>9} {'est. MiB':>9} {'ratio':>6} {'time s':>8} {'est. s':>8} {'ratio':>6}")
    for name in names or CASES:
        child = subprocess.run([sys.executable, __file__, "--child", name], capture_output=True, text=True,
                               check=True)
        row = json.loads(child.stdout)
        print(f"{name:50} {row['peak'] / 2**20:9.1f} {row['estimate'] / 2**20:9.1f} "
              f"{row['estimate'] / max(row['peak'], 1):6.2f} {row['seconds']:8.3f} "
              f"{row['estimated_seconds']:8.3f} {row['estimated_seconds'] / row['seconds']:6.2f}", flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        print(json.dumps(measure(sys.argv[2])))
    else:
        main(sys.argv[1:])
