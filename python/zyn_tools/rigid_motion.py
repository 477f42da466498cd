"""A rigid motion of points as series: the coordinates of points turned
about a pivot by small rotation angles and displaced, each angle and
displacement a variable, R(w) = exp([w]x) cut after a chosen degree."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from .coil_motion import VariableTriple
from .flat import VectorSeriesGroup
from .monomials import canonical_permutation
from .rotation import rotation_series
from .truncated import truncated_basis

FloatArray = NDArray[np.float64]


@dataclass(frozen=True)
class RigidMotion:
    """p -> p + sum_m coeffs[:, :, m] x^rows[m] (p - pivot) + shift: a
    polynomial matrix without constant term times the offset from the pivot,
    plus one variable per displaced axis."""

    rows: NDArray[np.int32]
    """Monomials of the matrix, shape (m, dimension)."""
    coeffs: NDArray[np.complex128]
    """Shape (3, 3, m)."""
    pivot: FloatArray
    shifts: VariableTriple
    dimension: int
    exact_degree: int | None

    @classmethod
    def translation(cls, shifts: VariableTriple, dimension: int) -> RigidMotion:
        return cls(np.zeros((0, dimension), np.int32), np.zeros((3, 3, 0), np.complex128),
                   np.zeros(3), shifts, dimension, None)

    @classmethod
    def turn(cls, angles: VariableTriple, order: int, pivot: FloatArray,
             shifts: VariableTriple, dimension: int) -> RigidMotion:
        """R(w) - I over the monomials of degree 1 .. order of the angle
        variables, as rows of `dimension` exponents."""
        used = [index for index in angles if index is not None]
        local_x, local_y, local_z = (None if index is None else used.index(index) for index in angles)
        rotation, _ = rotation_series(len(used), order, (local_x, local_y, local_z))
        rows = np.zeros((rotation.shape[-1] - 1, dimension), np.int32)
        rows[:, used] = truncated_basis(len(used), order).exponents[1:]
        return cls(rows, rotation[..., 1:].astype(np.complex128), pivot, shifts, dimension, order)

    def vectors(self, points: FloatArray) -> VectorSeriesGroup:
        """Every point as three coordinate series, in one flat group.

        All coordinates share the monomials 1, those of the matrix and the
        shift variables, so one (points, 3, monomials) array of coefficients,
        its zeros left out, is the whole group.
        """
        shifted = [(c, variable) for c, variable in enumerate(self.shifts) if variable is not None]
        shift_rows = np.zeros((len(shifted), self.dimension), np.int32)
        shift_rows[np.arange(len(shifted)), [variable for _, variable in shifted]] = 1
        rows = np.concatenate([np.zeros((1, self.dimension), np.int32), self.rows, shift_rows])
        n_matrix = len(self.rows)
        values = np.zeros((len(points), 3, len(rows)), np.complex128)
        # The constant term is the point itself: R(0) = I, so no rounding
        # through the pivot.
        values[:, :, 0] = points
        values[:, :, 1:1 + n_matrix] = np.einsum("ckm,pk->pcm", self.coeffs, points - self.pivot)
        for slot, (c, _) in enumerate(shifted):
            values[:, c, 1 + n_matrix + slot] = 1.0
        order = canonical_permutation(rows)
        rows, values = rows[order], values[:, :, order]
        keep = values != 0
        exponents = np.broadcast_to(rows, values.shape + (self.dimension,))[keep]
        return VectorSeriesGroup(keep.sum(axis=2, dtype=np.int32).reshape(-1), exponents,
                                 values[keep], self.exact_degree)
