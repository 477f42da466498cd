"""Tolerance study of a saddle dipole (saddle_dipole.py): the moving-coil path
(Segments.moving, FieldProblem.from_coils, evaluate_field, gradients() and
hessians()) against central differences of field values.

Every variable set is rigid bodies of 6 variables each: a displacement
(dx, dy, dz), then small rotation angles about the body's centroid. Each
run goes from the coils (Segments) to the gradients (points, 3, n) and, at
order 2, the Hessians (points, 3, n, n) of B, in a process of its own that
reports the median seconds and its peak memory above the interpreter.

A. The 4 blocks move (24 variables), order 2, 32 points on a 17 mm circle:
   the new path against central differences of magpylib's Polyline and of
   our order 0, each block's 73 fields (only the moved block re-evaluated).
B. Each of the 18 turns moves (108 variables) in one call, against 18 calls
   of 6 variables.
C. The whole magnet with 0.2 degree arcs (about 19,000 segments), 1,000
   points in the bore, 6 variables, order 1 and 2, against central
   differences of our order 0.
Accuracy: the new path against magpylib's central differences at the best
of a range of steps, and against the general path (Segments.expanded,
FieldProblem.from_segments, evaluate_field). Differences are the largest
one over the largest entry, displacements taken per 30 mm and angles in rad.

    python tolerance.py [--quick]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from functools import partial
from itertools import combinations
from pathlib import Path
from typing import Any

import magpylib
import numpy as np
import saddle_dipole
from numpy.typing import NDArray
from segments_vs_magpylib import MU_0, peak_rss_mib, points_in_cylinder, status_mib
from timing import median_seconds

from zyn_tools import FieldProblem, FieldResult, Segments, SeriesGroup, evaluate_field
from zyn_tools.geometry import rotation_matrix

FloatArray = NDArray[np.float64]
Arrays = dict[str, FloatArray]
"""gradients, and hessians at order 2."""
FieldOfMotion = Callable[[FloatArray], FloatArray]
"""The field (points, 3) of one body moved by its 6 rigid-motion values."""

RIGID = 6
LENGTH_SCALE = saddle_dipole.RADIUS
STEP_SCALES = np.array([LENGTH_SCALE] * 3 + [1.0] * 3)
"""A step h is h * 30 mm for a displacement and h rad for an angle."""
DEFAULT_STEP = 1e-4
SCAN_STEPS = (1e-2, 3e-3, 1e-3, 3e-4, 1e-4, 3e-5, 1e-5, 3e-6, 1e-6, 3e-7)
REPEATS = 5
QUICK_REPEATS = 3
FINE_ARC_STEP_DEGREES = 0.2
N_BORE_POINTS = 1000
BORE_RADIUS = 0.020  # m, 10 mm inside the winding
BORE_LENGTH = 0.100  # m
GENERAL_PATH_TOLERANCE = 1e-12


def rigid_variables(first: int) -> dict[str, tuple[int, int, int]]:
    return {"displacement": (first, first + 1, first + 2),
            "rotation": (first + 3, first + 4, first + 5)}


def derivative_arrays(gradients: FloatArray, hessians: FloatArray | None) -> Arrays:
    return {"gradients": gradients} if hessians is None else {"gradients": gradients, "hessians": hessians}


# The new path, and the general one it must equal.

def new_path(coils: Sequence[Segments], points: FloatArray, order: int) -> Arrays:
    moving = [coil.moving(**rigid_variables(RIGID * k)) for k, coil in enumerate(coils)]
    problem = FieldProblem.from_coils(moving, points, dimension=RIGID * len(coils))
    return derivatives(evaluate_field(problem, order=order))


def general_path(coils: Sequence[Segments], points: FloatArray) -> Arrays:
    """Order 2 through series of every segment end."""
    n_variables = RIGID * len(coils)
    parts = [coil.expanded(n_variables, **rigid_variables(RIGID * k), order=2) for k, coil in enumerate(coils)]
    starts, ends, currents = (SeriesGroup.concatenate(groups) for groups in zip(*parts))
    problem = FieldProblem.from_segments(starts, ends, currents, points, dimension=n_variables)
    return derivatives(evaluate_field(problem, order=2))


def derivatives(result: FieldResult) -> Arrays:
    return derivative_arrays(result.gradients().real, result.hessians().real if result.order == 2 else None)


def separate_calls(coils: Sequence[Segments], points: FloatArray) -> Arrays:
    return assembled([new_path([coil], points, order=2) for coil in coils])


def assembled(parts: Sequence[Arrays]) -> Arrays:
    """The derivatives of bodies moved by variables of their own, body k
    holding variables 6k .. 6k + 5."""
    n_variables = RIGID * len(parts)
    leading = parts[0]["gradients"].shape[:-1]
    gradients = np.zeros(leading + (n_variables,))
    hessians = np.zeros(leading + (n_variables, n_variables)) if "hessians" in parts[0] else None
    for k, part in enumerate(parts):
        own = slice(RIGID * k, RIGID * (k + 1))
        gradients[..., own] = part["gradients"]
        if hessians is not None:
            hessians[..., own, own] = part["hessians"]
    return derivative_arrays(gradients, hessians)


# Central differences of field values.

def moved(points: FloatArray, pivot: FloatArray, motion: FloatArray) -> FloatArray:
    """The points turned by exp([w]x) about `pivot`, then displaced: motion = (d, w)."""
    angle = float(np.linalg.norm(motion[3:]))
    turn = rotation_matrix(motion[3:], angle) if angle else np.eye(3)
    return np.asarray(pivot + (points - pivot) @ turn.T + motion[:3], np.float64)


def our_field(coil: Segments, points: FloatArray) -> FieldOfMotion:
    pivot = coil.centroid()

    def field(motion: FloatArray) -> FloatArray:
        problem = FieldProblem.from_segments(moved(coil.starts, pivot, motion), moved(coil.ends, pivot, motion),
                                             coil.currents, points)
        return evaluate_field(problem, order=0).constant_terms().real

    return field


def magpylib_field(turns: Sequence[Segments], pivot: FloatArray, points: FloatArray) -> FieldOfMotion:
    """magpylib's field of closed turns moved together about `pivot`; its H
    times our mu_0, as its B uses a measured mu_0."""
    loops = [(np.concatenate([turn.starts, turn.starts[:1]]), float(turn.currents[0])) for turn in turns]

    def field(motion: FloatArray) -> FloatArray:
        lines = [magpylib.current.Polyline(current=current, vertices=moved(vertices, pivot, motion))
                 for vertices, current in loops]
        return np.asarray(MU_0 * magpylib.getH(lines, points, sumup=True), np.float64)

    return field


def central_differences(field: FieldOfMotion, order: int, step: float) -> Arrays:
    """The gradient from 2 * 6 fields; at order 2 also the Hessian, from
    1 + 2 * 6 + 4 * C(6, 2) = 73 fields in all."""
    steps = step * STEP_SCALES

    def at(*moves: tuple[int, int]) -> FloatArray:
        motion = np.zeros(RIGID)
        for variable, sign in moves:
            motion[variable] += sign * steps[variable]
        return field(motion)

    plus = [at((v, 1)) for v in range(RIGID)]
    minus = [at((v, -1)) for v in range(RIGID)]
    gradients = np.stack([(plus[v] - minus[v]) / (2 * steps[v]) for v in range(RIGID)], axis=-1)
    if order == 1:
        return derivative_arrays(gradients, None)
    centre = at()
    hessians = np.zeros(gradients.shape + (RIGID,))
    for v in range(RIGID):
        hessians[..., v, v] = (plus[v] - 2 * centre + minus[v]) / steps[v] ** 2
    for v, w in combinations(range(RIGID), 2):
        mixed = (at((v, 1), (w, 1)) - at((v, 1), (w, -1)) - at((v, -1), (w, 1)) + at((v, -1), (w, -1))
                 ) / (4 * steps[v] * steps[w])
        hessians[..., v, w] = hessians[..., w, v] = mixed
    return derivative_arrays(gradients, hessians)


def block_differences(fields: Sequence[FieldOfMotion], order: int, step: float) -> Arrays:
    return assembled([central_differences(field, order, step) for field in fields])


def our_differences(coils: Sequence[Segments], points: FloatArray, order: int) -> Arrays:
    return block_differences([our_field(coil, points) for coil in coils], order, DEFAULT_STEP)


def magpylib_fields(block_turns: Sequence[Sequence[Segments]], points: FloatArray) -> list[FieldOfMotion]:
    """Each block's turns as magpylib sees them, moved about the block's centroid."""
    return [magpylib_field(turns, saddle_dipole.joined(turns).centroid(), points) for turns in block_turns]


def magpylib_differences(block_turns: Sequence[Sequence[Segments]], points: FloatArray) -> Arrays:
    return block_differences(magpylib_fields(block_turns, points), 2, DEFAULT_STEP)


def step_scan(block_turns: Sequence[Sequence[Segments]], points: FloatArray) -> Arrays:
    """magpylib's central differences at every step of SCAN_STEPS, stacked."""
    fields = magpylib_fields(block_turns, points)
    scans = [block_differences(fields, 2, step) for step in SCAN_STEPS]
    return {name: np.stack([scan[name] for scan in scans]) for name in ("gradients", "hessians")}


# The runs, each in a process of its own.

Inputs = tuple[Sequence[Any], FloatArray]
"""The coils (or each block's turns) and the field points."""


def blocks() -> Inputs:
    return saddle_dipole.blocks(), saddle_dipole.field_points()


def block_turns() -> Inputs:
    return saddle_dipole.block_turns(), saddle_dipole.field_points()


def turns() -> Inputs:
    return saddle_dipole.turns(), saddle_dipole.field_points()


def fine_magnet() -> Inputs:
    return ([saddle_dipole.magnet(FINE_ARC_STEP_DEGREES)],
            points_in_cylinder(N_BORE_POINTS, BORE_RADIUS, BORE_LENGTH))


@dataclass(frozen=True)
class Run:
    label: str
    inputs: Callable[[], Inputs]
    """Built before the clock starts."""
    method: Callable[[Sequence[Any], FloatArray], Arrays]
    reference: str | None = None
    """The run whose derivatives this one's are compared with."""


RUNS = {
    "A new": Run("new path: moving blocks, from_coils", blocks, partial(new_path, order=2)),
    "A magpylib": Run("central differences, magpylib Polyline (292 fields)", block_turns, magpylib_differences,
                      "A new"),
    "A ours": Run("central differences, our order 0 (292 fields)", blocks, partial(our_differences, order=2),
                  "A new"),
    "A general": Run("general path: expanded + from_segments", blocks, general_path, "A new"),
    "A steps": Run("magpylib central differences at every step", block_turns, step_scan),
    "B one": Run("new path: one call, 108 variables", turns, partial(new_path, order=2)),
    "B separate": Run("new path: 18 calls of 6 variables", turns, separate_calls, "B one"),
    "C new 1": Run("new path, order 1", fine_magnet, partial(new_path, order=1)),
    "C ours 1": Run("central differences, our order 0 (12 fields)", fine_magnet, partial(our_differences, order=1),
                    "C new 1"),
    "C new 2": Run("new path, order 2", fine_magnet, partial(new_path, order=2)),
    "C ours 2": Run("central differences, our order 0 (73 fields)", fine_magnet, partial(our_differences, order=2),
                    "C new 2"),
}
TIMED_ONCE = ("A steps",)


@dataclass(frozen=True)
class Target:
    slower: str
    faster: str
    bound: float
    at_least: bool = True
    """ratio = seconds of `slower` / seconds of `faster`, at least (or at most) `bound`."""


TARGETS = {
    "A": [Target("A magpylib", "A new", 30.0), Target("A ours", "A new", 5.0)],
    "B": [Target("B one", "B separate", 1.5, at_least=False)],
    "C": [Target("C ours 1", "C new 1", 3.0), Target("C ours 2", "C new 2", 5.0)],
}
CASE_TITLES = {
    "A": "A. 4 blocks x 6 variables = 24, order 2, {points} points, {segments} segments",
    "B": "B. 18 turns x 6 variables = 108, order 2, {points} points, {segments} segments",
    "C": "C. the whole magnet, 6 variables, {fine} segments, {bore} points in the bore",
}


def child(key: str, out: str, repeats: int) -> None:
    baseline = status_mib("VmRSS")
    run = RUNS[key]
    coils, points = run.inputs()
    seconds, arrays = median_seconds(lambda: run.method(coils, points), repeats)
    np.savez(out, seconds=seconds, extra_mib=peak_rss_mib() - baseline, **arrays)


def run_in_child(key: str, folder: str, repeats: int) -> dict[str, Any]:
    out = str(Path(folder) / f"{key.replace(' ', '_')}.npz")
    print(f"running {key} ...", file=sys.stderr, flush=True)
    command = [sys.executable, __file__, "--child", key, "--out", out, "--repeats", str(repeats)]
    if subprocess.run(command).returncode:
        sys.exit(f"the run '{key}' failed: {' '.join(command)}")
    with np.load(out) as data:
        return dict(data)


# The printed table.

def scaled(array: FloatArray) -> FloatArray:
    """Derivatives per step scale: d/dx times 30 mm for a displacement."""
    scales = np.tile(STEP_SCALES, array.shape[-1] // RIGID)
    return array * (scales if array.ndim == 3 else np.outer(scales, scales))


def relative_difference(ours: FloatArray, reference: FloatArray) -> float:
    return float(np.abs(scaled(ours) - scaled(reference)).max() / np.abs(scaled(reference)).max())


def difference_text(ours: dict[str, Any], reference: dict[str, Any]) -> str:
    names = [name for name in ("gradients", "hessians") if name in ours]
    return " / ".join(f"{relative_difference(ours[name], reference[name]):.1e}" for name in names)


def target_text(target: Target, results: dict[str, dict[str, Any]]) -> str:
    ratio = float(results[target.slower]["seconds"] / results[target.faster]["seconds"])
    met = ratio >= target.bound if target.at_least else ratio <= target.bound
    sign = ">=" if target.at_least else "<="
    return (f"     {target.slower} / {target.faster}: {ratio:6.2f}x   target {sign} {target.bound:g}x: "
            f"{'met' if met else 'MISSED'}")


def print_case(case: str, results: dict[str, dict[str, Any]], title: str) -> None:
    print(title)
    print(f"     {'run':<11} {'method':<53} {'seconds':>9} {'peak MiB':>9}  vs its reference (grad / Hessian)")
    for key, run in RUNS.items():
        if key.startswith(case) and key not in TIMED_ONCE:
            result = results[key]
            check = "" if run.reference is None else difference_text(result, results[run.reference])
            print(f"     {key:<11} {run.label:<53} {float(result['seconds']):9.4g} "
                  f"{float(result['extra_mib']):9.1f}  {check}")
    for target in TARGETS[case]:
        print(target_text(target, results))


def best_step(scan: FloatArray, reference: FloatArray) -> tuple[float, float]:
    differences = [relative_difference(at_step, reference) for at_step in scan]
    best = int(np.argmin(differences))
    return differences[best], SCAN_STEPS[best]


def print_accuracy(results: dict[str, dict[str, Any]]) -> None:
    new, scan, general = results["A new"], results["A steps"], results["A general"]
    print("Accuracy of the new path in case A (largest difference over largest entry)")
    gradient, gradient_step = best_step(scan["gradients"], new["gradients"])
    hessian, hessian_step = best_step(scan["hessians"], new["hessians"])
    print(f"     vs magpylib central differences, best of steps {SCAN_STEPS[0]:g} .. {SCAN_STEPS[-1]:g}: "
          f"gradient {gradient:.1e} (step {gradient_step:g}), Hessian {hessian:.1e} (step {hessian_step:g})")
    worst = max(relative_difference(new[name], general[name]) for name in ("gradients", "hessians"))
    met = "met" if worst <= GENERAL_PATH_TOLERANCE else "MISSED"
    print(f"     vs the general path: gradient / Hessian {difference_text(new, general)}, "
          f"target <= {GENERAL_PATH_TOLERANCE:g}: {met}")


def case_titles() -> dict[str, str]:
    sizes = {"points": saddle_dipole.N_FIELD_POINTS,
             "segments": f"{sum(coil.n_segments for coil in saddle_dipole.blocks()):,}",
             "fine": f"{saddle_dipole.magnet(FINE_ARC_STEP_DEGREES).n_segments:,}",
             "bore": f"{N_BORE_POINTS:,}"}
    return {case: title.format(**sizes) for case, title in CASE_TITLES.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help=f"{QUICK_REPEATS} repeats instead of {REPEATS}")
    parser.add_argument("--child", choices=RUNS, help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    parser.add_argument("--repeats", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.out, args.repeats)
        return
    repeats = QUICK_REPEATS if args.quick else REPEATS
    with tempfile.TemporaryDirectory() as folder:
        results = {key: run_in_child(key, folder, 1 if key in TIMED_ONCE else repeats) for key in RUNS}
    print(f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, magpylib {magpylib.__version__}, "
          f"median of {repeats}; ratios are seconds over seconds, all measured in this run")
    for case, title in case_titles().items():
        print_case(case, results, title)
    print_accuracy(results)


if __name__ == "__main__":
    main()
