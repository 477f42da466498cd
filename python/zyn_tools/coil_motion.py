"""Coils that move as rigid bodies: the variables of a tolerance study that
move a coil (CoilMotion) and a coil with its motion (MovingCoil, made by
Segments.moving). Their field is composed in `zyn_tools.composition`."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

if TYPE_CHECKING:
    from .geometry import Segments

FloatArray = NDArray[np.float64]
VariableTriple = tuple[int | None, int | None, int | None]
"""One variable index (or None) per coordinate x, y, z."""


@dataclass(frozen=True, eq=False)
class CoilMotion:
    """The variables that move one coil: a displacement per axis, small
    rotation angles w about the x, y and z axes (turning about `pivot`,
    before the displacement) and a relative current change, I (1 + x_current)."""

    displacement: VariableTriple = (None, None, None)
    rotation: VariableTriple = (None, None, None)
    pivot: FloatArray = dataclasses.field(default_factory=lambda: np.zeros(3))
    current: int | None = None

    def variables(self) -> tuple[int, ...]:
        """The variables used, ascending."""
        used = (*self.displacement, *self.rotation, self.current)
        return tuple(sorted(index for index in used if index is not None))

    def variable_units(self) -> dict[int, str]:
        """{variable: unit}: "m" for a displacement, "rad" for a rotation
        angle, "1" for the relative current change."""
        units = {index: "m" for index in self.displacement if index is not None}
        units.update({index: "rad" for index in self.rotation if index is not None})
        if self.current is not None:
            units[self.current] = "1"
        return units


@dataclass(frozen=True, eq=False)
class MovingCoil:
    """A coil with the variables that move it (Segments.moving)."""

    coil: Segments
    motion: CoilMotion

    def variables(self) -> tuple[int, ...]:
        return self.motion.variables()
