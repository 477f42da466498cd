"""What zyn-field --harmonics spends on its printout of a tolerance study with
146 variables: a saddle dipole of 22 blocks (11 per pole), 20 moved by a
displacement, three rotation angles and a current change, 2 by a
displacement alone; the field at order 2 on 32 points of a 17 mm circle.

Prints the seconds of: the field; the sensitivities read as arrays, as the
command does (sensitivity_matrix of b_n and a_n, the four largest per
harmonic); the same read series by series (b(n).gradient(), a(n).gradient(),
as the command did before); the long CSV of every value and derivative.

    python harmonics_printout.py
"""

from __future__ import annotations

import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

from zyn_tools import FieldProblem, evaluate_field
from zyn_tools.coils import saddle_block
from zyn_tools.harmonics import Multipoles, circle_points, multipoles
from zyn_tools.sensitivity import sensitivity_matrix

RADIUS, LENGTH, CURRENT = 0.03, 0.08, 5000.0  # m, m, A per turn
REFERENCE_RADIUS, N_POINTS, ORDER = 0.017, 32, 2
BLOCKS_PER_POLE, FULLY_MOVED = 11, 20


def moving_blocks() -> list[Any]:
    blocks, first = [], 0
    for pole, sign in ((np.pi / 2, 1.0), (3 * np.pi / 2, -1.0)):
        for block in range(BLOCKS_PER_POLE):
            half_angles = [0.25 + 0.1 * block + 0.02 * turn for turn in range(3)]
            coil = saddle_block(RADIUS, LENGTH, half_angles, sign * CURRENT, pole_angle=pole)
            displacement = (first, first + 1, first + 2)
            if len(blocks) < FULLY_MOVED:
                blocks.append(coil.moving(displacement, (first + 3, first + 4, first + 5),
                                          current=first + 6))
                first += 7
            else:
                blocks.append(coil.moving(displacement))
                first += 3
    return blocks


def seconds(work: Callable[[], object]) -> float:
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def arrays(harmonics: Multipoles, units: tuple[str, ...]) -> None:
    for kind in ("b", "a"):
        sensitivity_matrix(harmonics, kind, units, "mm").largest(4)


def series_by_series(harmonics: Multipoles) -> None:
    for n in range(1, harmonics.n_max + 1):
        harmonics.b(n).gradient()
        harmonics.a(n).gradient()


def main() -> None:
    problem = FieldProblem.from_coils(moving_blocks(), circle_points(REFERENCE_RADIUS, N_POINTS))
    start = time.perf_counter()
    result = evaluate_field(problem, order=ORDER)
    field = time.perf_counter() - start
    harmonics = multipoles(result, REFERENCE_RADIUS)
    units = problem.variable_units()
    print(f"{problem.dimension} variables, order {ORDER}, {N_POINTS} points, "
          f"n_max {harmonics.n_max}")
    print(f"field                                   {field:7.3f} s")
    print(f"sensitivities as arrays (the printout)  {seconds(lambda: arrays(harmonics, units)):7.3f} s")
    print(f"the same series by series (before)      {seconds(lambda: series_by_series(harmonics)):7.3f} s")
    with tempfile.TemporaryDirectory() as folder:
        csv = Path(folder) / "harmonics.csv"
        print(f"long CSV of every value and derivative  {seconds(lambda: harmonics.write_csv(csv)):7.3f} s")


if __name__ == "__main__":
    main()
