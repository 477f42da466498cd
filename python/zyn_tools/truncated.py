"""Dense truncated Taylor series in NumPy: a series in k variables to order N
is the array of its C(N + k, k) coefficients over the monomials of degree
<= N in the engine's graded order (lower degrees first; within a degree, a
larger exponent of an earlier variable first: `_taylor.monomial_exponents`),
and arrays of series carry them on their last axis. Used where a few small
series are combined for many points at once."""

from __future__ import annotations

from functools import cache, cached_property
from math import comb

import numpy as np
from numpy.typing import NDArray

from . import _taylor, monomials

FloatArray = NDArray[np.float64]

PRODUCTS_AT_ONCE = 1 << 20
"""Products a multiplication forms at once: 8 MiB of them, and as much for
each operand's gathered entries."""
# Pairs of monomials in the product table: a few hundred MiB at most.
MAX_PRODUCT_TABLE = 1 << 23


class TruncatedBasis:
    """The monomials of degree <= order in n_variables variables, and the
    product of series over them."""

    def __init__(self, n_variables: int, order: int) -> None:
        self.n_variables = n_variables
        self.order = order if n_variables else 0
        self.exponents = _taylor.monomial_exponents(n_variables, self.order)
        self.size = len(self.exponents)
        self.degrees = self.exponents.sum(axis=1)

    @cached_property
    def _products(self) -> tuple[NDArray[np.int64], NDArray[np.int64], NDArray[np.intp]]:
        """The product table, built on the first product (a basis that only
        names monomials needs none): the left and right factor of every
        pair, sorted by their product, and where each product's run starts."""
        n_products = product_table_size(self.n_variables, self.order)
        if n_products > MAX_PRODUCT_TABLE:
            raise ValueError(f"order {self.order} in {self.n_variables} variables needs a table of "
                             f"{n_products:,} products, more than {MAX_PRODUCT_TABLE:,}: "
                             "use a lower order, or fewer variables per coil")
        # Graded order makes "degree <= d" a prefix: monomial i multiplies the
        # first C(order - deg i + k, k) monomials.
        partners = np.array([basis_size(self.n_variables, self.order - degree)
                             for degree in range(self.order + 1)])[self.degrees]
        left = np.repeat(np.arange(self.size), partners)
        right = np.arange(len(left)) - np.repeat(np.cumsum(partners) - partners, partners)
        targets = self.indices(self.exponents[left] + self.exponents[right])
        by_target = np.argsort(targets, kind="stable")
        # Every monomial is its own product with 1, so each target has a run.
        return left[by_target], right[by_target], np.searchsorted(targets[by_target], np.arange(self.size))

    @cached_property
    def variable_keys(self) -> NDArray[np.int32]:
        """Each monomial as its variables with repetition, ascending, padded
        with n_variables to `order` entries: x0^2 x3 is 0, 0, 3."""
        return monomials.dense_to_keys(self.exponents, self.order)

    def indices(self, exponents: NDArray[np.integer]) -> NDArray[np.int64]:
        """The places of exponent rows (n, n_variables) of degree <= order."""
        rows = np.asarray(exponents)
        if rows.shape[1:] != (self.n_variables,):
            raise ValueError(f"exponent rows of shape {rows.shape} are not monomials of "
                             f"{self.n_variables} variables")
        indices: NDArray[np.int64] = _taylor.monomial_indices(rows, self.order)
        return indices

    def index(self, exponents: tuple[int, ...]) -> int:
        return int(self.indices(np.array(exponents, np.int64).reshape(1, self.n_variables))[0])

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
        """a * b, truncated, broadcast over the leading axes; the products of
        a few series at a time, so that memory stays bounded."""
        shape = np.broadcast_shapes(a.shape[:-1], b.shape[:-1])
        a_rows = np.broadcast_to(a, shape + (self.size,)).reshape(-1, self.size)
        b_rows = np.broadcast_to(b, shape + (self.size,)).reshape(-1, self.size)
        result = np.empty((len(a_rows), self.size))
        left, right, runs = self._products
        step = max(1, PRODUCTS_AT_ONCE // max(1, len(left)))
        for first in range(0, len(a_rows), step):
            rows = slice(first, first + step)
            products = a_rows[rows, left] * b_rows[rows, right]
            result[rows] = np.add.reduceat(products, runs, axis=-1)
        return result.reshape(shape + (self.size,))

    def matrix_product(self, a: FloatArray, b: FloatArray) -> FloatArray:
        """The product of matrices of series, shapes (..., n, m, size) and (..., m, p, size)."""
        terms = self.multiply(a[..., :, :, np.newaxis, :], b[..., np.newaxis, :, :, :])
        result: FloatArray = terms.sum(axis=-3)
        return result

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


def product_table_size(n_variables: int, order: int) -> int:
    """The pairs of monomials whose product has degree <= order: the
    monomials of degree <= order in twice the variables."""
    return basis_size(2 * n_variables, order if n_variables else 0)
