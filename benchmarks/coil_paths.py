"""A coil's two paths side by side: its expansion composed with its motion,
and its segments moved as series through the segments' engine. For each
case, the time of each path forced, the model's estimate of each
(CoilSources.path_nanoseconds) and the path it chooses, interleaved
repeats, their minimum; sources.py states the calibration of the series
path from this table.

    python benchmarks/coil_paths.py              # the calibration cases
    python benchmarks/coil_paths.py --issue      # the two cases of the path choice, at 32 and 1 points
"""

from __future__ import annotations

import sys
import time
from collections.abc import Callable

import numpy as np

from zyn_tools import FieldProblem, evaluate_field
from zyn_tools.composition import COMPOSED, SERIES, CoilSources
from zyn_tools.geometry import circular_loop
from zyn_tools.rotation import rotation_series
from zyn_tools.truncated import truncated_basis

LOOP = circular_loop(1.0, 1.0, 64)
XYZ = {"x": 0, "y": 1, "z": 2}
MOTIONS: dict[str, Callable[[np.ndarray], FieldProblem]] = {
    "fixed, x y z": lambda points: FieldProblem.from_coils([LOOP], points, expansion=XYZ),
    "displaced": lambda points: FieldProblem.from_coils([LOOP.moving(displacement=(0, 1, 2))], points),
    "turned": lambda points: FieldProblem.from_coils([LOOP.moving(rotation=(0, 1, 2))], points),
    "displaced and turned": lambda points: FieldProblem.from_coils(
        [LOOP.moving(displacement=(0, 1, 2), rotation=(3, 4, 5))], points),
}
CALIBRATION = [("displaced and turned", order, 16) for order in (4, 5, 6, 7)] + [
    ("turned", 10, 16), ("turned", 12, 16), ("fixed, x y z", 8, 16), ("fixed, x y z", 10, 16), ("displaced", 10, 16)]
ISSUE = [("displaced and turned", 6, 32), ("displaced and turned", 8, 32), ("fixed, x y z", 20, 1)]


def points(n_points: int) -> np.ndarray:
    return np.column_stack([np.linspace(-0.3, 0.3, n_points), np.zeros(n_points), np.full(n_points, 0.4)])


def seconds(problem: FieldProblem, order: int, path: str | None) -> float:
    """evaluate_field on `path` (None: the chosen one), as in a fresh
    process: no basis, product table or rotation kept from another run."""
    truncated_basis.cache_clear()
    rotation_series.cache_clear()
    chosen = CoilSources.paths
    if path is not None:
        CoilSources.paths = lambda self, order: (path,) * self.n_coils  # type: ignore[method-assign]
    try:
        started = time.perf_counter()
        evaluate_field(problem, order, allow_large=True, progress=False)
        return time.perf_counter() - started
    finally:
        CoilSources.paths = chosen  # type: ignore[method-assign]


def main(cases: list[tuple[str, int, int]], repeats: int) -> None:
    print(f"{'case':32} {'composed s':>10} {'model':>8} {'series s':>10} {'model':>8} {'chosen':>8} "
          f"{'composed / chosen':>17}")
    for motion, order, n_points in cases:
        problem = MOTIONS[motion](points(n_points))
        model = problem.sources[0].path_nanoseconds(0, order)
        times: dict[str, list[float]] = {COMPOSED: [], SERIES: []}
        for _ in range(repeats):
            for path in times:
                times[path].append(seconds(problem, order, path))
        composed, series = min(times[COMPOSED]), min(times[SERIES])
        (chosen,) = problem.sources[0].paths(order)
        print(f"{motion + f', order {order}, {n_points} pt':32} {composed:10.3f} "
              f"{model[COMPOSED] * n_points / 1e9:8.3f} {series:10.3f} {model[SERIES] * n_points / 1e9:8.3f} "
              f"{chosen:>8} {composed / min(times[chosen]):17.2f}", flush=True)


if __name__ == "__main__":
    issue = "--issue" in sys.argv
    main(ISSUE if issue else CALIBRATION, 2)
