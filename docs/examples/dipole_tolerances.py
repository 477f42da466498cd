"""A saddle dipole's field harmonics and their sensitivity to each coil
block's position: the tolerance study of a magnet, exact to second order.

Four blocks of saddle turns (5 and 4 turns per pole on a 30 mm radius, 5 kA
per turn) each move as a rigid body: a displacement (dx, dy, dz) and small
rotations (rx, ry, rz) about the block's centroid, 24 variables in all. The
field on the 17 mm reference circle comes to order 2 in one call; its
harmonics b_n and a_n (1e-4 of the dipole B_1) come as series in the 24
variables, so their first and second derivatives are exact.

    python dipole_tolerances.py [OUTPUT_FOLDER]

prints the harmonics and the largest sensitivities, and writes
dipole_harmonics.csv (every value and derivative) and
dipole_sensitivities.png (d b_n / d variable and d a_n / d variable).
"""

import sys
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from zyn_tools import FieldProblem, evaluate_field  # noqa: E402
from zyn_tools.coils import saddle_block  # noqa: E402
from zyn_tools.harmonics import circle_points, multipoles  # noqa: E402

RADIUS, LENGTH, CURRENT = 0.030, 0.080, 5000.0  # m, m, A per turn
REFERENCE_RADIUS, N_POINTS, N_MAX = 0.017, 32, 9
# Half angles of the turns of each block, and the poles: (azimuth, current sign).
BLOCKS = (np.radians([55.0, 60.0, 65.0, 70.0, 75.0]), np.radians([30.0, 36.0, 42.0, 48.0]))
POLES = ((np.pi / 2, 1.0), (3 * np.pi / 2, -1.0))
MOTIONS = ("dx", "dy", "dz", "rx", "ry", "rz")


def dipole_blocks():
    return [saddle_block(RADIUS, LENGTH, half_angles, sign * CURRENT, pole_angle=pole)
            for pole, sign in POLES for half_angles in BLOCKS]


def main(output: Path) -> None:
    start = time.perf_counter()
    blocks = dipole_blocks()
    moving = [block.moving(displacement=(6 * k, 6 * k + 1, 6 * k + 2),
                           rotation=(6 * k + 3, 6 * k + 4, 6 * k + 5))
              for k, block in enumerate(blocks)]
    names = [f"block{k}_{motion}" for k in range(len(blocks)) for motion in MOTIONS]
    problem = FieldProblem.from_coils(moving, circle_points(REFERENCE_RADIUS, N_POINTS))
    result = evaluate_field(problem, order=2, variables=names)
    harmonics = multipoles(result, REFERENCE_RADIUS, n_max=N_MAX)
    harmonics.write_csv(output / "dipole_harmonics.csv")

    print(f"{sum(b.n_segments for b in blocks)} segments, {len(names)} variables, "
          f"B1 = {harmonics.normal(1).coefficient((0,) * len(names)).real:.6f} T "
          f"at R = {REFERENCE_RADIUS * 1e3:g} mm")
    print("   n        b_n        a_n   largest |db_n/dx| [units/mm]  largest |da_n/dx| [units/mm]")
    # Per mm and per mrad: both motions are 1e-3 of their unit.
    rows = {kind: np.array([getattr(harmonics, kind)(n).gradient().real * 1e-3
                            for n in range(1, N_MAX + 1)]) for kind in ("b", "a")}
    for n in range(1, N_MAX + 1):
        values = [getattr(harmonics, kind)(n).coefficient((0,) * len(names)).real for kind in "ba"]
        largest = [names[int(np.argmax(np.abs(rows[kind][n - 1])))] for kind in "ba"]
        print(f"{n:4d} {values[0]:10.3f} {values[1]:10.3f}   "
              f"{np.abs(rows['b'][n - 1]).max():8.3f} ({largest[0]:>10s})   "
              f"{np.abs(rows['a'][n - 1]).max():8.3f} ({largest[1]:>10s})")
    plot_sensitivities(rows, names, output / "dipole_sensitivities.png")
    print(f"wrote {output / 'dipole_harmonics.csv'} and {output / 'dipole_sensitivities.png'} "
          f"in {time.perf_counter() - start:.2f} s")


def plot_sensitivities(rows, names, path: Path) -> None:
    """Heat maps of d b_n / d variable and d a_n / d variable for n >= 2."""
    figure, axes = plt.subplots(2, 1, figsize=(11, 6), sharex=True)
    for axis, kind in zip(axes, "ba"):
        values = rows[kind][1:]
        limit = np.abs(values).max()
        image = axis.imshow(values, cmap="RdBu_r", vmin=-limit, vmax=limit, aspect="auto",
                            extent=(-0.5, len(names) - 0.5, N_MAX + 0.5, 1.5))
        axis.set_ylabel(f"{kind}_n, n")
        figure.colorbar(image, ax=axis, label="units per mm or mrad")
    axes[-1].set_xticks(range(len(names)), names, rotation=90, fontsize=7)
    axes[0].set_title("Sensitivity of the harmonics at 17 mm to each block's motion")
    figure.tight_layout()
    figure.savefig(path, dpi=120)
    plt.close(figure)


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path.cwd())
