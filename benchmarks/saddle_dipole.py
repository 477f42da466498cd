"""A short saddle dipole of straight segments, the magnet of the tolerance benchmark.

Two poles on a 30 mm cylinder along z, the upper one about +y and the lower
one about -y with the opposite current, so the field in the bore is a
dipole B_y (about -1.0 T at the centre). Each pole has two blocks of saddle turns: block 1 of 5 turns
near the midplane and block 2 of 4 turns nearer the pole. A turn of half
angle phi about the pole's azimuth theta0 has straight legs along z at
theta0 - phi (current towards +z) and theta0 + phi (towards -z), joined at
z = +-L/2 by arcs on the cylinder cut into steps of at most ARC_STEP_DEGREES.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
from numpy.typing import NDArray

from zyn_tools import Segments, coils

RADIUS = 0.030  # m
STRAIGHT_LENGTH = 0.080  # m
CURRENT = 5000.0  # A per turn
ARC_STEP_DEGREES = 2.0
# Azimuths of the legs from the midplane: block 1 15..35 degrees, block 2
# 42..60 degrees, a coarse cos-theta layout.
HALF_ANGLES_DEGREES = ((55.0, 60.0, 65.0, 70.0, 75.0), (30.0, 36.0, 42.0, 48.0))
POLES = ((90.0, 1.0), (270.0, -1.0))
"""(azimuth of the pole in degrees, sign of its current)."""

FIELD_RADIUS = 0.017  # m
N_FIELD_POINTS = 32


def saddle_turn(pole_degrees: float, half_angle_degrees: float, current: float,
                arc_step_degrees: float = ARC_STEP_DEGREES) -> Segments:
    """One closed turn: up the leg at pole - half angle, across the arc at
    z = +L/2, down the leg at pole + half angle, back along the arc at -L/2."""
    return coils.saddle_turn(RADIUS, STRAIGHT_LENGTH, np.radians(half_angle_degrees), current,
                             np.radians(pole_degrees), np.radians(arc_step_degrees))


def block_turns(arc_step_degrees: float = ARC_STEP_DEGREES) -> list[list[Segments]]:
    """The turns of the 4 blocks: upper pole blocks 1 and 2, then lower pole blocks 1 and 2."""
    return [[saddle_turn(pole, half_angle, sign * CURRENT, arc_step_degrees) for half_angle in block]
            for pole, sign in POLES for block in HALF_ANGLES_DEGREES]


def turns(arc_step_degrees: float = ARC_STEP_DEGREES) -> list[Segments]:
    """The 18 turns, block after block."""
    return [turn for block in block_turns(arc_step_degrees) for turn in block]


def blocks(arc_step_degrees: float = ARC_STEP_DEGREES) -> list[Segments]:
    """The 4 blocks, each its turns joined."""
    return [joined(block) for block in block_turns(arc_step_degrees)]


def magnet(arc_step_degrees: float = ARC_STEP_DEGREES) -> Segments:
    """All 4 blocks as one coil."""
    return joined(blocks(arc_step_degrees))


def joined(coils: Sequence[Segments]) -> Segments:
    """The coils as one, segments in the coils' order."""
    return sum(coils[1:], coils[0])


def field_points() -> NDArray[np.float64]:
    """32 points on the 17 mm circle in the plane z = 0, the first on +x."""
    angles = 2 * np.pi * np.arange(N_FIELD_POINTS) / N_FIELD_POINTS
    return FIELD_RADIUS * np.stack([np.cos(angles), np.sin(angles), np.zeros(N_FIELD_POINTS)], axis=1)
