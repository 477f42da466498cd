"""A whole cos-theta dipole's tolerance study in one call, against the same
study block by block and against central differences of magpylib.

The magnet, variables and rule are those of the worked example
docs/examples/cos_theta_study.py: `cos_theta.TWO_LAYER_DIPOLE`, 1 m long, 24
blocks (3 per quadrant and layer), each a rigid body of its own (dx, dy, dz,
rx, ry, rz: variables 6k .. 6k + 5) and one relative current per layer (144,
145): 146 variables. Its integrated harmonics B_n, A_n (n <= 15) at R = 17
mm over the magnet and its ends, with their gradients and Hessians (order
2), from circles at the nodes of a composite Gauss-Kronrod rule with panels
over the ends.

- one call: evaluate_field of all blocks, integrated_multipoles, gradients
  and Hessians of B_n and A_n (and of b_n, a_n, timed apart);
- block by block: each block in its own 7 variables (its motions, its
  layer's current), its integrated harmonics' gradients and Hessians put
  into the 146-variable arrays; once with each block's field dropped
  after its harmonics, once with every field kept to the end, as the one
  call keeps the whole magnet's;
- magpylib: the 73 fields of central differences of block 0 (its 6
  motions) at every point, timed; the whole magnet's 24 blocks take 24
  times as long (the current variables are linear and need none). Its
  gradient and Hessian of B_n, A_n are compared with ours, and the nominal
  b_n, a_n from an independent DFT of its B_r with ours.

Every case runs in a process of its own, which reports its seconds and its
peak resident memory above the interpreter with the inputs built.

    bash tools/benchmark_cos_theta.sh [--quick]
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import subprocess
import sys
import tempfile
import time
from collections.abc import Sequence
from functools import partial
from pathlib import Path

import numpy as np
from numpy.typing import NDArray
from segments_vs_magpylib import MU_0, peak_rss_mib, status_mib
from tolerance import DEFAULT_STEP, RIGID, central_differences, moved

from zyn_tools import FieldProblem, evaluate_field
from zyn_tools.cos_theta import TWO_LAYER_DIPOLE, cos_theta_dipole_blocks
from zyn_tools.geometry import Segments
from zyn_tools.harmonics import cylinder_points, integrated_multipoles
from zyn_tools.quadrature import composite_rule

# The worked example's magnet, variables and rule.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "docs" / "examples"))
study = importlib.import_module("cos_theta_study")

FloatArray = NDArray[np.float64]

SETTINGS = study.FULL
N_MAX = study.N_MAX


def magnet() -> list[Segments]:
    return cos_theta_dipole_blocks(TWO_LAYER_DIPOLE, study.LENGTH, arc_step=SETTINGS["arc_step"])


def points() -> FloatArray:
    return cylinder_points(study.REFERENCE_RADIUS, SETTINGS["n_angles"], *study.Z_RANGE,
                           SETTINGS["n_gauss"], panels=study.PANELS)


def harmonics(result):
    return integrated_multipoles(result, study.REFERENCE_RADIUS, *study.Z_RANGE, n_max=N_MAX,
                                 panels=study.PANELS)


def derivative_arrays(poles) -> dict[str, FloatArray]:
    return {f"{kind}_{what}": getattr(poles, what)(kind).real
            for kind in ("B", "A") for what in ("values", "gradients", "hessians")}


# The cases, each run in a child process.

def one_call(blocks: Sequence[Segments], field_points: FloatArray) -> dict[str, FloatArray]:
    problem = FieldProblem.from_coils(study.moving_blocks(blocks), field_points)
    poles = harmonics(evaluate_field(problem, order=2))
    arrays = derivative_arrays(poles)
    start = time.perf_counter()
    for kind in ("b", "a"):
        arrays[f"{kind}_gradients"] = poles.gradients(kind).real
        arrays[f"{kind}_hessians"] = poles.hessians(kind).real
    arrays["normalised_seconds"] = np.array(time.perf_counter() - start)
    arrays["b_values"], arrays["a_values"] = poles.values("b").real, poles.values("a").real
    return arrays


def block_by_block(blocks: Sequence[Segments], field_points: FloatArray, keep_fields: bool = False
                   ) -> dict[str, FloatArray]:
    """Each block in variables 0 .. 5 and its current 6; the arrays put
    together in the whole magnet's variables. With `keep_fields` every
    block's field is kept to the end, as the one call keeps the magnet's."""
    layers = len(TWO_LAYER_DIPOLE)
    n_variables = RIGID * len(blocks) + layers
    total = {f"{kind}_values": np.zeros(N_MAX) for kind in "BA"}
    total |= {f"{kind}_gradients": np.zeros((N_MAX, n_variables)) for kind in "BA"}
    total |= {f"{kind}_hessians": np.zeros((N_MAX, n_variables, n_variables)) for kind in "BA"}
    fields = []
    for k, block in enumerate(blocks):
        moving = block.moving(displacement=(0, 1, 2), rotation=(3, 4, 5), current=RIGID)
        field = evaluate_field(FieldProblem.from_coils([moving], field_points), order=2)
        part = derivative_arrays(harmonics(field))
        fields += [field] if keep_fields else []
        own = np.r_[RIGID * k:RIGID * (k + 1), RIGID * len(blocks) + k * layers // len(blocks)]
        for kind in "BA":
            total[f"{kind}_values"] += part[f"{kind}_values"]
            total[f"{kind}_gradients"][:, own] += part[f"{kind}_gradients"]
            total[f"{kind}_hessians"][np.ix_(range(N_MAX), own, own)] += part[f"{kind}_hessians"]
    return total


def magpylib_field(block: Segments, field_points: FloatArray):
    """magpylib's field of the block's polylines moved about its centroid
    (its H times our mu_0, as its B uses a measured mu_0)."""
    import magpylib

    breaks = np.flatnonzero(np.any(block.starts[1:] != block.ends[:-1], axis=1)) + 1
    chains = np.split(np.arange(block.n_segments), breaks)
    pivot = block.centroid()
    flat = field_points.reshape(-1, 3)

    def field(motion: FloatArray) -> FloatArray:
        lines = [magpylib.current.Polyline(
            current=float(block.currents[chain[0]]),
            vertices=moved(np.vstack([block.starts[chain], block.ends[chain[-1:]]]), pivot, motion))
            for chain in chains]
        return MU_0 * np.asarray(magpylib.getH(lines, flat, sumup=True)).reshape(field_points.shape)

    return field


def radial_harmonics(field: FloatArray) -> tuple[FloatArray, FloatArray]:
    """Integrated B_n, A_n (n = 1 .. N_MAX) of fields at the cylinder
    points, shape (..., nodes, angles, 3): the DFT of B_r, written out."""
    n_angles = SETTINGS["n_angles"]
    angles = 2 * np.pi * np.arange(n_angles) / n_angles
    radial = field[..., 0] * np.cos(angles) + field[..., 1] * np.sin(angles)
    n = np.arange(1, N_MAX + 1)[:, np.newaxis]
    normal = 2 / n_angles * radial @ np.sin(n * angles).T
    skew = 2 / n_angles * radial @ np.cos(n * angles).T
    weights = composite_rule(*study.Z_RANGE, SETTINGS["n_gauss"], study.PANELS).weights
    return np.tensordot(weights, normal, axes=(0, -2)), np.tensordot(weights, skew, axes=(0, -2))


def magpylib_block_differences(blocks: Sequence[Segments], field_points: FloatArray
                               ) -> dict[str, FloatArray]:
    """Central differences of block 0's integrated harmonics: 73 fields."""
    field = magpylib_field(blocks[0], field_points)
    differences = central_differences(lambda motion: np.stack(radial_harmonics(field(motion))), 2,
                                      DEFAULT_STEP)
    return {f"{kind}_{name}": differences[name][index] for index, kind in enumerate("BA")
            for name in ("gradients", "hessians")}


def magpylib_nominal(blocks: Sequence[Segments], field_points: FloatArray) -> dict[str, FloatArray]:
    field = sum(magpylib_field(block, field_points)(np.zeros(RIGID)) for block in blocks)
    normal, skew = radial_harmonics(field)
    return {"b_values": 1e4 * normal / normal[0], "a_values": 1e4 * skew / normal[0]}


CASES = {"one call": one_call, "block by block": block_by_block,
         "blocks, fields kept": partial(block_by_block, keep_fields=True),
         "magpylib block 0": magpylib_block_differences, "magpylib nominal": magpylib_nominal}


def child(case: str, output: str) -> None:
    blocks, field_points = magnet(), points()
    baseline = status_mib("VmRSS")
    start = time.perf_counter()
    arrays = CASES[case](blocks, field_points)
    seconds = time.perf_counter() - start
    np.savez(output, **arrays)
    print(json.dumps({"seconds": seconds, "peak_mib": peak_rss_mib() - baseline}))


def run(case: str, folder: Path) -> tuple[dict[str, float], dict[str, FloatArray]]:
    output = folder / f"{case.replace(' ', '_')}.npz"
    completed = subprocess.run([sys.executable, __file__, "--child", case, str(output)],
                               check=True, capture_output=True, text=True)
    with np.load(output) as data:
        return json.loads(completed.stdout.splitlines()[-1]), dict(data)


def largest_gap(ours: FloatArray, theirs: FloatArray) -> float:
    return float(np.abs(ours - theirs).max() / np.abs(theirs).max())


def block_zero(arrays: dict[str, FloatArray], key: str) -> FloatArray:
    """The derivatives by block 0's six motions."""
    own = slice(0, RIGID)
    return arrays[key][:, own, own] if key.endswith("hessians") else arrays[key][:, own]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", nargs=2, metavar=("CASE", "OUTPUT"), help=argparse.SUPPRESS)
    parser.add_argument("--quick", action="store_true", help="skip magpylib's nominal field (slow)")
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    blocks, field_points = magnet(), points()
    print(f"{len(blocks)} blocks, {sum(b.n_segments for b in blocks):,} segments, "
          f"{RIGID * len(blocks) + len(TWO_LAYER_DIPOLE)} variables, {field_points.shape[0]} z nodes x "
          f"{field_points.shape[1]} angles, order 2, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS')}")
    figures, arrays = {}, {}
    with tempfile.TemporaryDirectory() as folder:
        for case in CASES:
            if args.quick and case == "magpylib nominal":
                continue
            figures[case], arrays[case] = run(case, Path(folder))
            print(f"{case:18s} {figures[case]['seconds']:9.2f} s {figures[case]['peak_mib']:9.1f} MiB",
                  flush=True)
    one = figures["one call"]
    for case in ("block by block", "blocks, fields kept"):
        print(f"one call / {case}: time {one['seconds'] / figures[case]['seconds']:.2f}, peak memory "
              f"{one['peak_mib'] / figures[case]['peak_mib']:.2f}")
    print(f"of the one call, the derivatives of b_n and a_n: "
          f"{float(arrays['one call']['normalised_seconds']):.2f} s")
    whole = len(blocks) * figures["magpylib block 0"]["seconds"]
    print(f"magpylib central differences of all 24 blocks (24 x block 0's 73 fields): {whole:.0f} s, "
          f"{whole / one['seconds']:.0f} x the one call")
    for key in ("B_gradients", "B_hessians", "A_gradients", "A_hessians"):
        print(f"{key:12s} one call against block by block "
              f"{largest_gap(arrays['one call'][key], arrays['block by block'][key]):.1e}, against "
              f"magpylib's central differences (block 0) "
              f"{largest_gap(block_zero(arrays['one call'], key), arrays['magpylib block 0'][key]):.1e}")
    if "magpylib nominal" in arrays:
        for kind in "ba":
            gap = np.abs(arrays["one call"][f"{kind}_values"] - arrays["magpylib nominal"][f"{kind}_values"])
            print(f"{kind}_n against an independent DFT of magpylib's B_r: {gap.max():.1e} units")


if __name__ == "__main__":
    main()
