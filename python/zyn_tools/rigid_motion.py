"""A rigid motion of points as series: the coordinates of points turned
about a pivot by small rotation angles and displaced, each angle and
displacement a variable, R(w) = exp([w]x) cut after a chosen degree."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from .flat import VectorSeriesGroup
from .monomials import canonical_permutation
from .moving import VariableTriple
from .series import Series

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
        rows, coeffs = _matrix_coefficients(_rotation_increment(angles, order, dimension),
                                            dimension)
        return cls(rows, coeffs, pivot, shifts, dimension, order)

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


def _rotation_increment(angles: VariableTriple, order: int, dimension: int) -> list[list[Series]]:
    """R(w) - I = sum_{1 <= n <= order} [w]x^n / n! for w the angle variables."""
    zero = Series.zero(dimension)
    w = [zero if index is None else Series.variable(index, dimension) for index in angles]
    generator = [[zero, -w[2], w[1]],
                 [w[2], zero, -w[0]],
                 [-w[1], w[0], zero]]
    term = generator
    total = generator if order >= 1 else [[zero] * 3 for _ in range(3)]
    for n in range(2, order + 1):
        term = [[entry / n for entry in row] for row in _matrix_product(term, generator, order)]
        total = [[a + b for a, b in zip(row_a, row_b, strict=True)]
                 for row_a, row_b in zip(total, term, strict=True)]
    return total


def _matrix_product(a: list[list[Series]], b: list[list[Series]],
                    order: int) -> list[list[Series]]:
    """The 3x3 product of series matrices, degrees above `order` dropped."""
    return [[sum(((a[i][k] * b[k][j]).up_to_degree(order) for k in range(3)),
                 Series.zero(a[0][0].dimension))
             for j in range(3)] for i in range(3)]


def _matrix_coefficients(matrix: list[list[Series]], dimension: int
                         ) -> tuple[NDArray[np.int32], NDArray[np.complex128]]:
    """The monomials of all entries, shape (m, dimension), and every entry's
    coefficients on them, shape (3, 3, m)."""
    entries = [entry for row in matrix for entry in row]
    all_rows = np.concatenate([np.zeros((0, dimension), np.int32)]
                              + [entry.exponents for entry in entries])
    rows, inverse = np.unique(all_rows, axis=0, return_inverse=True)
    inverse = inverse.reshape(-1)
    coeffs = np.zeros((9, len(rows)), np.complex128)
    start = 0
    for index, entry in enumerate(entries):
        np.add.at(coeffs[index], inverse[start:start + entry.n_terms], entry.coeffs)
        start += entry.n_terms
    return rows.astype(np.int32), coeffs.reshape(3, 3, len(rows))
