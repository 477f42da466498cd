"""Workloads shared by the driver and the peers: plain NumPy, so the same file
runs on CPython 3.8 (pyaudi) and 3.12 (zyn_tools, daceypy)."""

from __future__ import annotations

import argparse
import itertools
import statistics
import sys
import time
from dataclasses import dataclass
from typing import Callable, Dict, List, Tuple, TypeVar

import numpy as np

MU_0_4PI = 1e-7
N_ELEMENTS = 256
Result = TypeVar("Result")

OFF_AXIS_POINTS = np.array([
    (0.2, 0.0, 0.3), (0.0, 0.4, 0.5), (0.3, 0.3, -0.4), (-0.5, 0.1, 0.8),
    (0.1, -0.3, 0.6), (0.45, 0.2, -0.2), (-0.25, -0.35, 0.35), (0.6, -0.1, 0.1),
])


def loop_elements(n_elements: int = N_ELEMENTS) -> Tuple[np.ndarray, np.ndarray]:
    """Midpoints and current elements (current 1) of a unit loop in z = 0,
    cut at the angles 2 pi k / n."""
    angles = 2 * np.pi * np.arange(n_elements + 1) / n_elements
    corners = np.stack([np.cos(angles), np.sin(angles), np.zeros_like(angles)], axis=1)
    return (corners[:-1] + corners[1:]) / 2, np.diff(corners, axis=0)


@dataclass(frozen=True)
class Workload:
    """Field points, and which variable each coordinate is expanded in.

    `field_variables[c]` is the variable added to coordinate c of every field
    point; `shift_variables[c]` the one added to coordinate c of every source
    point (a rigid displacement of the loop)."""

    name: str
    field_points: np.ndarray
    field_variables: Dict[int, int]
    shift_variables: Dict[int, int]
    orders: Tuple[int, ...]

    @property
    def n_variables(self) -> int:
        return len(self.field_variables) + len(self.shift_variables)

    def variable_names(self) -> str:
        names = ["xyz"[c] for c in self.field_variables]
        names += ["d" + "xyz"[c] for c in self.shift_variables]
        return ",".join(names) if names else "-"


def axis_points(z: np.ndarray) -> np.ndarray:
    return np.stack([np.zeros_like(z), np.zeros_like(z), z], axis=1)


def grid_points(n: int = 40, half_width: float = 1.5, y: float = 0.05) -> np.ndarray:
    """An n x n grid in the plane y = const (off the wire, which lies in z = 0)."""
    xs = np.linspace(-half_width, half_width, n)
    x, z = np.meshgrid(xs, xs, indexing="ij")
    return np.stack([x.ravel(), np.full(n * n, y), z.ravel()], axis=1)


EXPANDED = (
    Workload("T1", axis_points(np.linspace(-2, 2, 41)), {2: 0}, {}, (3, 8)),
    Workload("T2", OFF_AXIS_POINTS[:8], {0: 0, 1: 1}, {}, (4, 10)),
    Workload("T3", OFF_AXIS_POINTS[:4], {0: 0, 1: 1, 2: 2}, {}, (2, 4, 8)),
    Workload("T4", OFF_AXIS_POINTS[:4], {0: 0, 1: 1, 2: 2}, {0: 3, 1: 4, 2: 5}, (1, 2, 3)),
)
DIRECT = Workload("T0", grid_points(), {}, {}, (0,))
ALL = EXPANDED + (DIRECT,)


def workload(name: str) -> Workload:
    return next(w for w in ALL if w.name == name)


def monomials(n_variables: int, order: int) -> List[Tuple[int, ...]]:
    """Every exponent vector of total degree <= order, degree ascending."""
    if n_variables == 0:
        return [()]
    result = []
    for degree in range(order + 1):
        for cut in itertools.combinations(range(degree + n_variables - 1), n_variables - 1):
            # Stars and bars: the gaps between the bars are the exponents.
            bounds = (-1,) + cut + (degree + n_variables - 1,)
            result.append(tuple(b - a - 1 for a, b in zip(bounds, bounds[1:])))
    return result


def dense_coefficients(n_points: int, exponents: List[Tuple[int, ...]],
                       coefficient: Callable[[int, int, Tuple[int, ...]], complex]) -> np.ndarray:
    """Array (points, 3, monomials) of coefficient(point, axis, exponent)."""
    out = np.zeros((n_points, 3, len(exponents)), np.complex128)
    for point in range(n_points):
        for axis in range(3):
            out[point, axis] = [coefficient(point, axis, e) for e in exponents]
    return out


def direct_field(source_points: np.ndarray, dl_vectors: np.ndarray,
                 field_points: np.ndarray) -> np.ndarray:
    """B at every field point as a NumPy user writes it: broadcasting over
    (field points, elements, 3)."""
    r = field_points[:, None, :] - source_points[None, :, :]
    inverse_cube = (r * r).sum(axis=2) ** -1.5
    return MU_0_4PI * (np.cross(dl_vectors[None, :, :], r) * inverse_cube[:, :, None]).sum(axis=1)


def expanded_vector(values, variables: Dict[int, int], variable: Callable[[int], object]):
    """A vector whose coordinate c is values[c], plus variable(k) when
    `variables` maps c to k."""
    return tuple(values[c] + variable(variables[c]) if c in variables else values[c]
                 for c in range(3))


def series_field(field_point, source_points, dl_vectors):
    """B at one field point, with whatever arithmetic type the coordinates
    have: the peers' series or plain floats."""
    fx, fy, fz = field_point
    bx = by = bz = 0.0
    for (sx, sy, sz), (lx, ly, lz) in zip(source_points, dl_vectors):
        rx, ry, rz = fx - sx, fy - sy, fz - sz
        inverse_cube = (rx * rx + ry * ry + rz * rz) ** -1.5
        bx = bx + (ly * rz - lz * ry) * inverse_cube
        by = by + (lz * rx - lx * rz) * inverse_cube
        bz = bz + (lx * ry - ly * rx) * inverse_cube
    return MU_0_4PI * bx, MU_0_4PI * by, MU_0_4PI * bz


def workload_field(work: Workload, variable: Callable[[int], object]) -> list:
    """(B_x, B_y, B_z) at every field point of `work`, variable(k) being the
    peer's k-th series variable."""
    sources, dl_vectors = loop_elements()
    shifted = [expanded_vector(s, work.shift_variables, variable) for s in sources.tolist()]
    return [series_field(expanded_vector(p, work.field_variables, variable),
                         shifted, dl_vectors.tolist())
            for p in work.field_points.tolist()]


def repeat_count(first_seconds: float, minimum: int, maximum: int, budget: float) -> int:
    """How many timed runs fit `budget` seconds, within [minimum, maximum]."""
    if first_seconds <= 0:
        return maximum
    return max(minimum, min(maximum, int(budget / first_seconds)))


def median_seconds(run: Callable[[], Result], minimum: int, maximum: int,
                   budget: float) -> Tuple[float, Result]:
    """Median wall time of repeated runs (the first one counts too) and the
    last run's result. Only one result is alive at a time, so that peak
    memory is that of one run."""
    start = time.perf_counter()
    result = run()
    times = [time.perf_counter() - start]
    for _ in range(repeat_count(times[0], minimum, maximum, budget) - 1):
        del result
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def repeat_limits(quick: bool) -> Tuple[int, int, float]:
    """(minimum repeats, maximum repeats, seconds budget per case)."""
    return (3, 3, 0.0) if quick else (5, 20, 3.0)


def case_key(work: Workload, order: int) -> str:
    return f"{work.name}_{order}"


def run_peer(name: str, argv: List[str],
             variable_factory: Callable[[Workload, int], Callable[[int], object]],
             coefficient: Callable[[object, Tuple[int, ...]], float]) -> None:
    """Command line of a peer: times every expanded workload and writes the
    median seconds and the dense coefficients to an .npz file.

    variable_factory(work, order) prepares the peer for that case (untimed)
    and returns the k -> k-th variable function used inside the timed run."""
    parser = argparse.ArgumentParser(description=f"{name} side of the Taylor benchmark")
    parser.add_argument("--out", required=True, help=".npz file to write")
    parser.add_argument("--quick", action="store_true", help="three repeats per case")
    parser.add_argument("--cases", default="", help="comma-separated keys such as T1_3 (default all)")
    args = parser.parse_args(argv)
    wanted = set(filter(None, args.cases.split(",")))
    limits = repeat_limits(args.quick)
    results = {}
    for work in EXPANDED:
        for order in work.orders:
            key = case_key(work, order)
            if wanted and key not in wanted:
                continue
            variable = variable_factory(work, order)
            seconds, field = median_seconds(lambda: workload_field(work, variable), *limits)
            exponents = monomials(work.n_variables, order)
            results[key + "_seconds"] = np.array(seconds)
            results[key + "_coeffs"] = dense_coefficients(
                len(field), exponents, lambda p, c, e: coefficient(field[p][c], e))
            print(f"{name} {key}: {seconds:.4g} s", file=sys.stderr, flush=True)
    np.savez(args.out, **results)
