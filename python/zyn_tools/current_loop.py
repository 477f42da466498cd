"""The built-in example: a circular current loop and its field on the axis."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _taylor
from .problem import FieldProblem


@dataclass(frozen=True)
class CurrentLoop:
    """A loop of radius `radius` [m] in the plane z = 0, centred on the z axis,
    carrying `current` [A] counter-clockwise seen from +z."""

    radius: float = 1.0
    current: float = 1.0

    def __post_init__(self) -> None:
        if not self.radius > 0:
            raise ValueError(f"loop radius must be positive, got {self.radius}")

    def elements(self, n_elements: int) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """The loop cut into `n_elements` straight pieces: each piece's midpoint
        and its current element (current times the chord vector)."""
        if n_elements < 3:
            raise ValueError(f"a loop needs at least 3 elements, got {n_elements}")
        angles = 2 * np.pi * np.arange(n_elements + 1) / n_elements
        corners = self.radius * np.stack(
            [np.cos(angles), np.sin(angles), np.zeros_like(angles)], axis=1
        )
        midpoints = (corners[:-1] + corners[1:]) / 2
        return midpoints, self.current * np.diff(corners, axis=0)

    def axis_problem(self, n_elements: int, z0: ArrayLike) -> FieldProblem:
        """Field points (0, 0, z0) on the axis, each expanded in its axial
        displacement: z = z0 + x_0."""
        z0 = np.asarray(z0, dtype=np.float64).reshape(-1)
        field_points = np.stack([np.zeros_like(z0), np.zeros_like(z0), z0], axis=1)
        midpoints, dl = self.elements(n_elements)
        return FieldProblem.from_arrays(midpoints, dl, field_points, expansion={"z": 0})

    def axis_field(self, z: ArrayLike) -> NDArray[np.float64]:
        """The exact on-axis field B_z(z) = mu0 I R^2 / (2 (R^2 + z^2)^(3/2))."""
        z = np.asarray(z, dtype=np.float64)
        return self.scale / (self.radius**2 + z**2) ** 1.5

    def axis_taylor(self, z0: float, n_coefficients: int) -> NDArray[np.float64]:
        """The exact coefficients B_z^(k)(z0) / k! for k = 0 .. n_coefficients - 1.

        With a = R^2 + z0^2, R^2 + (z0 + x)^2 = a (1 - 2 t s + s^2) where
        s = x / sqrt(a) and t = -z0 / sqrt(a), and (1 - 2 t s + s^2)^(-3/2) is the
        generating function of the Gegenbauer polynomials C_k^(3/2)(t).
        """
        a = self.radius**2 + z0**2
        t = -z0 / np.sqrt(a)
        gegenbauer = _gegenbauer_values(n_coefficients, 1.5, t)
        powers = a ** (-1.5 - np.arange(n_coefficients) / 2)
        return self.scale * gegenbauer * powers

    @property
    def scale(self) -> float:
        """mu0 I R^2 / 2, the numerator of the on-axis field."""
        return 4 * np.pi * _taylor.MU_0_4PI * self.current * self.radius**2 / 2


def _gegenbauer_values(n: int, alpha: float, t: float) -> NDArray[np.float64]:
    """C_k^(alpha)(t) for k = 0 .. n - 1 by the three-term recurrence."""
    values = np.zeros(n)
    for k in range(n):
        if k == 0:
            values[k] = 1.0
        elif k == 1:
            values[k] = 2 * alpha * t
        else:
            values[k] = (2 * t * (k + alpha - 1) * values[k - 1]
                         - (k + 2 * alpha - 2) * values[k - 2]) / k
    return values
