"""A cos-theta dipole in an iron yoke: its harmonics and their sensitivity to
each block's position, with the yoke and without.

The magnet: the first layer of the two-layer dipole recipe
(`cos_theta.TWO_LAYER_DIPOLE`: 9, 6 and 3 turns per quadrant on 28 mm, 11 kA
per turn), 12 blocks, 0.5 m long; each block displaced across the axis by
(dx, dy) and turned about its centroid (rz), 36 variables. The yoke: a
circular iron cylinder of 60 mm inner radius, mu_r = 1000, by image
currents (`zyn_tools.iron`), which move with their blocks. The field at
z = 0 on the 17 mm reference circle comes to order 1 in one call per case;
the harmonics b_n (units of 1e-4 of B_1) and their gradients follow.

    python yoke_dipole.py [OUTPUT_FOLDER]

prints B_1 and b_n with and without the yoke, the image method's B_1 gain
for a thin shell on the layer's mid radius, 1 + k a^2 / R_y^2, and the
largest |d b_n / d variable| of each case, and writes
yoke_dipole_harmonics.csv and air_dipole_harmonics.csv (every value and
derivative).
"""

import sys
import time
from pathlib import Path

import numpy as np

from zyn_tools import FieldProblem, evaluate_field
from zyn_tools.cos_theta import TWO_LAYER_DIPOLE, cos_theta_dipole_blocks
from zyn_tools.harmonics import circle_points, multipoles
from zyn_tools.iron import CircularYoke

LENGTH = 0.5  # m
YOKE = CircularYoke(inner_radius=0.060, relative_permeability=1000.0)
REFERENCE_RADIUS, N_POINTS, N_MAX = 0.017, 32, 9
MOTIONS = ("dx", "dy", "rz")


def main(output: Path) -> None:
    start = time.perf_counter()
    layer = TWO_LAYER_DIPOLE[0]
    blocks = cos_theta_dipole_blocks([layer], LENGTH)
    moving = [block.moving(displacement=(3 * k, 3 * k + 1, None), rotation=(None, None, 3 * k + 2))
              for k, block in enumerate(blocks)]
    names = [f"block{k}_{motion}" for k in range(len(blocks)) for motion in MOTIONS]
    points = circle_points(REFERENCE_RADIUS, N_POINTS)
    cases = {}
    for case, iron in (("air", None), ("yoke", YOKE)):
        result = evaluate_field(FieldProblem.from_coils(moving, points, iron=iron), order=1, variables=names)
        cases[case] = multipoles(result, REFERENCE_RADIUS, n_max=N_MAX)
        cases[case].write_csv(output / f"{case}_dipole_harmonics.csv")

    zero = (0,) * len(names)
    main_fields = {case: poles.normal(1).coefficient(zero).real for case, poles in cases.items()}
    mid_radius = layer.radius + layer.cable_width / 2
    shell_gain = 1 + YOKE.image_factor * mid_radius**2 / YOKE.inner_radius**2
    print(f"{len(blocks)} blocks, {sum(block.n_segments for block in blocks)} segments, {len(names)} "
          f"variables; yoke R = {YOKE.inner_radius * 1e3:g} mm, mu_r = {YOKE.relative_permeability:g}")
    print(f"B1 = {main_fields['air']:.5f} T in air, {main_fields['yoke']:.5f} T in the yoke: "
          f"x {main_fields['yoke'] / main_fields['air']:.4f} (a thin shell at {mid_radius * 1e3:g} mm: "
          f"x {shell_gain:.4f})")
    print("   n    b_n air   b_n yoke   largest |db_n/dx| air, yoke [units/mm or mrad]")
    for n in range(2, N_MAX + 1):
        values = [poles.b(n).coefficient(zero).real for poles in cases.values()]
        # Per mm and per mrad: both motions are 1e-3 of their unit.
        slopes = [np.abs(poles.b(n).gradient().real).max() * 1e-3 for poles in cases.values()]
        print(f"{n:4d} {values[0]:10.3f} {values[1]:10.3f}   {slopes[0]:8.3f} {slopes[1]:8.3f}")
    print(f"wrote {output / 'air_dipole_harmonics.csv'} and {output / 'yoke_dipole_harmonics.csv'} "
          f"in {time.perf_counter() - start:.2f} s")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path.cwd())
