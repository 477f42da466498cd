"""Rotations by an angle vector w: the cross-product matrix [w]x, with
[w]x u = w x u, and the turn R(w) = exp([w]x) by |w| about w / |w|, in
numbers (Rodrigues' formula) or as truncated series in angle variables
(sum_{n <= order} [w]x^n / n!, exact to the order)."""

from __future__ import annotations

from functools import cache

import numpy as np
from numpy.typing import NDArray

from .coil_motion import VariableTriple
from .truncated import TruncatedBasis, truncated_basis

FloatArray = NDArray[np.float64]


def cross_product_matrix(w: FloatArray) -> FloatArray:
    """[w]x for w of shape (3, ...): numbers, or series on the trailing axes;
    shape (3, 3, ...)."""
    zero = np.zeros_like(w[0])
    return np.stack([np.stack([zero, -w[2], w[1]]),
                     np.stack([w[2], zero, -w[0]]),
                     np.stack([-w[1], w[0], zero])])


def rodrigues(unit_axis: FloatArray, angle: float) -> FloatArray:
    """exp(angle [axis]x) = I + sin(angle) K + (1 - cos(angle)) K^2, K = [axis]x."""
    generator = cross_product_matrix(unit_axis)
    return np.asarray(np.eye(3) + np.sin(angle) * generator
                      + (1 - np.cos(angle)) * generator @ generator, np.float64)


def series_exponential(basis: TruncatedBasis, generator: FloatArray) -> FloatArray:
    """exp(G) of a 3x3 matrix of series without constant terms over `basis`,
    sum_{n <= order} G^n / n!, exact to the order."""
    total = basis.constant(np.eye(3))
    term = total
    for n in range(1, basis.order + 1):
        term = basis.matrix_product(term, generator) / n
        total = total + term
    return total


@cache
def rotation_series(n_variables: int, order: int, angles: VariableTriple) -> tuple[FloatArray, FloatArray]:
    """R(w) = exp([w]x) and R(w)^T = exp(-[w]x) as 3x3 matrices of series
    over truncated_basis(n_variables, order), w the series of the variables
    `angles` of the angles about x, y and z (indices in that basis, None:
    no turn about that axis); shape (3, 3, size) each. They are formed over
    the angles' own monomials, whose products are fewer, then placed."""
    basis = truncated_basis(n_variables, order)
    used = sorted({index for index in angles if index is not None})
    own = truncated_basis(len(used), order)
    local_x, local_y, local_z = (None if index is None else used.index(index) for index in angles)
    zero = np.zeros(own.size)
    generator = cross_product_matrix(
        np.stack([zero if index is None else own.variable(index) for index in (local_x, local_y, local_z)]))
    rows = np.zeros((own.size, n_variables), np.int64)
    rows[:, used] = own.exponents
    places = basis.indices(rows)
    placed = []
    for exponential in (series_exponential(own, generator), series_exponential(own, -generator)):
        matrix = np.zeros((3, 3, basis.size))
        matrix[..., places] = exponential
        placed.append(matrix)
    return placed[0], placed[1]
