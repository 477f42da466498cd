"""What the iron yoke costs: a cos-theta tolerance study with a circular
yoke (FieldProblem.from_coils(..., iron=...)) against the same study
without iron, and the time model's estimates beside the measured times.

The magnet: the first layer of `cos_theta.TWO_LAYER_DIPOLE`, 12 blocks,
0.2 m long, in a yoke of 60 mm inner radius (mu_r = 1000); the field at 64
points of the 17 mm reference circle. Two studies, each to orders 1 and 2:

- "rigid": each block moved along the axis and turned about it (dz, rz)
  and the layer's current: the images move as their blocks, and take the
  blocks' own path, so the yoke doubles the sources;
- "general": each block displaced across the axis and turned about its
  centroid (dx, dy, rz): the images' end points are series in the block's
  variables, computed by the segments' engine (the general path).

    python yoke_cost.py [--quick]
"""

from __future__ import annotations

import argparse
import time
from collections.abc import Callable

from zyn_tools import FieldProblem, evaluate_field, evaluation
from zyn_tools.cos_theta import TWO_LAYER_DIPOLE, cos_theta_dipole_blocks
from zyn_tools.geometry import Segments
from zyn_tools.harmonics import circle_points
from zyn_tools.iron import CircularYoke
from zyn_tools.moving import MovingCoil

YOKE = CircularYoke(0.060, 1000.0)
REFERENCE_RADIUS, N_POINTS = 0.017, 64


def rigid_motions(blocks: list[Segments]) -> list[MovingCoil]:
    return [block.moving(displacement=(None, None, 2 * k), rotation=(None, None, 2 * k + 1),
                         pivot=(0.0, 0.0, 0.0), current=2 * len(blocks))
            for k, block in enumerate(blocks)]


def general_motions(blocks: list[Segments]) -> list[MovingCoil]:
    return [block.moving(displacement=(3 * k, 3 * k + 1, None), rotation=(None, None, 3 * k + 2))
            for k, block in enumerate(blocks)]


def seconds(problem: FieldProblem, order: int, repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        evaluate_field(problem, order=order, progress=False)
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="order 1 only, one repeat")
    args = parser.parse_args()
    blocks = cos_theta_dipole_blocks(TWO_LAYER_DIPOLE[:1], 0.2)
    points = circle_points(REFERENCE_RADIUS, N_POINTS)
    print(f"{len(blocks)} blocks, {sum(block.n_segments for block in blocks)} segments, "
          f"{len(points)} field points, yoke R = {YOKE.inner_radius * 1e3:g} mm, mu_r = "
          f"{YOKE.relative_permeability:g}")
    print(f"{'study':>8} {'order':>5} {'air [s]':>9} {'iron [s]':>9} {'ratio':>6} {'estimated ratio':>16}")
    studies: dict[str, Callable[[list[Segments]], list[MovingCoil]]] = {
        "rigid": rigid_motions, "general": general_motions}
    for name, motions in studies.items():
        moving = motions(blocks)
        air, iron = (FieldProblem.from_coils(moving, points, iron=yoke) for yoke in (None, YOKE))
        for order in (1,) if args.quick else (1, 2):
            times = [seconds(problem, order, 1 if args.quick else 3) for problem in (air, iron)]
            estimated = [evaluation._estimated_nanoseconds(problem, order) for problem in (air, iron)]
            print(f"{name:>8} {order:5d} {times[0]:9.3f} {times[1]:9.3f} {times[1] / times[0]:6.2f} "
                  f"{estimated[1] / estimated[0]:16.2f}")


if __name__ == "__main__":
    main()
