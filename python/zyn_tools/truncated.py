"""Dense truncated Taylor series in NumPy: a series in k variables to order N
is the array of its C(N + k, k) coefficients over the monomials of degree
<= N in graded order (lower degrees first; within a degree, a larger exponent
of an earlier variable first), and arrays of series carry them on their last
axis. Used where a few small series are combined for many points at once."""

from __future__ import annotations

from functools import cache, cached_property
from math import comb

import numpy as np
from numpy.typing import NDArray

FloatArray = NDArray[np.float64]


def _graded_exponents(n_variables: int, order: int) -> NDArray[np.int32]:
    """Every exponent vector of degree <= order, in graded order."""
    rows: list[tuple[int, ...]] = []

    def extend(prefix: tuple[int, ...], remaining: int) -> None:
        if len(prefix) == n_variables - 1:
            rows.append(prefix + (remaining,))
            return
        for exponent in range(remaining, -1, -1):
            extend(prefix + (exponent,), remaining - exponent)

    for degree in range(order + 1):
        if n_variables == 0:
            rows.append(())
            break
        extend((), degree)
    return np.array(rows, np.int32).reshape(len(rows), n_variables)


class TruncatedBasis:
    """The monomials of degree <= order in n_variables variables, and the
    product of series over them."""

    def __init__(self, n_variables: int, order: int) -> None:
        self.n_variables = n_variables
        self.order = order if n_variables else 0
        self.exponents = _graded_exponents(n_variables, self.order)
        self.size = len(self.exponents)
        self.degrees = self.exponents.sum(axis=1)
        self._index = {tuple(row): index for index, row in enumerate(self.exponents.tolist())}
        left, right = np.nonzero(self.degrees[:, None] + self.degrees[None, :] <= self.order)
        targets = np.array([self._index[tuple(row)] for row in
                            (self.exponents[left] + self.exponents[right]).tolist()], np.intp)
        by_target = np.argsort(targets, kind="stable")
        self._left, self._right = left[by_target], right[by_target]
        # Every monomial is its own product with 1, so each target has a run.
        self._runs = np.searchsorted(targets[by_target], np.arange(self.size))

    @cached_property
    def variable_keys(self) -> NDArray[np.int64]:
        """Each monomial as its variables with repetition, ascending, padded
        with n_variables to `order` entries: x0^2 x3 is 0, 0, 3."""
        keys = np.full((self.size, self.order), self.n_variables, np.int64)
        rows = np.repeat(np.arange(self.size), self.degrees)
        slots = np.arange(len(rows)) - np.repeat(np.cumsum(self.degrees) - self.degrees, self.degrees)
        variables = np.tile(np.arange(self.n_variables), self.size)
        keys[rows, slots] = np.repeat(variables, self.exponents.reshape(-1))
        return keys

    def index(self, exponents: tuple[int, ...]) -> int:
        return self._index[exponents]

    def variable(self, variable: int) -> FloatArray:
        """The series x_variable (zero at order 0, which cuts it off)."""
        unit = np.zeros(self.size)
        if self.order == 0:
            return unit
        unit[self.index(tuple(int(v == variable) for v in range(self.n_variables)))] = 1.0
        return unit

    def constant(self, values: FloatArray) -> FloatArray:
        """Series with these constant terms, shape values.shape + (size,)."""
        result = np.zeros(np.shape(values) + (self.size,))
        result[..., 0] = values
        return result

    def multiply(self, a: FloatArray, b: FloatArray) -> FloatArray:
        """a * b, truncated, broadcast over the leading axes."""
        products = a[..., self._left] * b[..., self._right]
        result: FloatArray = np.add.reduceat(products, self._runs, axis=-1)
        return result

    def matrix_product(self, a: FloatArray, b: FloatArray) -> FloatArray:
        """The product of matrices of series, shapes (..., n, m, size) and (..., m, p, size)."""
        terms = self.multiply(a[..., :, :, np.newaxis, :], b[..., np.newaxis, :, :, :])
        result: FloatArray = terms.sum(axis=-3)
        return result

    def exponential(self, generator: FloatArray) -> FloatArray:
        """exp(G) of a 3x3 matrix of series without constant terms,
        sum_{n <= order} G^n / n!, exact to the order."""
        total = self.constant(np.eye(3))
        term = total
        for n in range(1, self.order + 1):
            term = self.matrix_product(term, generator) / n
            total = total + term
        return total

    def monomials_of(self, vector: FloatArray, inner: TruncatedBasis) -> FloatArray:
        """s^alpha for every monomial alpha of `inner` (in its variables s),
        where `vector` holds the series s, shape (..., inner.n_variables,
        size) without constant terms; result (..., inner.size, size)."""
        powers = [self.constant(np.ones(vector.shape[:-2]))]
        for alpha in inner.exponents[1:].tolist():
            first = next(v for v, exponent in enumerate(alpha) if exponent)
            lower = list(alpha)
            lower[first] -= 1
            powers.append(self.multiply(powers[inner.index(tuple(lower))], vector[..., first, :]))
        return np.stack(powers, axis=-2)


@cache
def truncated_basis(n_variables: int, order: int) -> TruncatedBasis:
    """The basis of this size, built once."""
    return TruncatedBasis(n_variables, order)


def basis_size(n_variables: int, order: int) -> int:
    return comb(order + n_variables, n_variables)
