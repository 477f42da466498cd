"""One power series in several variables with complex coefficients."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from numbers import Number
from typing import Any, TypeGuard

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _checks, monomials
from .monomials import DenseRows, KeyRows, TermRows

Scalar = int | float | complex | np.number[Any]
"""A number that scales a series or a field."""

DerivativeOrders = Mapping[int, int] | ArrayLike
"""How often to differentiate by each variable: one entry per variable, as in
(1, 0, 1), or {variable: times}, as in {0: 1, 2: 1}."""


@dataclass(frozen=True, eq=False, init=False)
class Series:
    """A sparse power series: term t is coeffs[t] * prod_v x_v ** exponents[t, v].

    The constructor puts the terms into the back end's canonical order and adds
    up repeated exponent vectors, so that a series can go to the back end as it
    is. Terms with coefficient 0 are kept. The arrays are read-only.

    `exact_degree` is the highest total degree whose coefficients are known
    exactly (None: all of them). A computed field knows it: a truncated one up
    to its order, an untruncated one below the degree where its fixed-length
    inverse square root stops being exact. `coefficient`, `evaluate` and the
    derivatives use only those degrees unless asked for all stored terms.
    """

    rows: TermRows
    """The terms' exponents: dense rows, or monomial keys (`monomials`)."""
    coeffs: NDArray[np.complex128]
    """Coefficients, shape (n_terms,)."""
    exact_degree: int | None
    """Highest total degree known exactly, None when every degree is."""

    def __init__(self, exponents: ArrayLike | TermRows, coeffs: ArrayLike,
                 exact_degree: int | None = None) -> None:
        rows = exponents if isinstance(exponents, (DenseRows, KeyRows)) else DenseRows(
            _checks.exponent_rows(exponents))
        values = _checks.coefficients(coeffs)
        if len(rows) != values.shape[0]:
            raise ValueError(
                f"exponents has {len(rows)} rows but coeffs has {values.shape[0]} entries"
            )
        rows, values = monomials.canonical_series_terms(rows, values)
        rows.storage.setflags(write=False)
        values.setflags(write=False)
        object.__setattr__(self, "rows", rows)
        object.__setattr__(self, "coeffs", values)
        object.__setattr__(self, "exact_degree", _checks.exact_degree(exact_degree))

    @property
    def exponents(self) -> NDArray[np.int32]:
        """Exponent rows, shape (n_terms, dimension), in the back end's order
        (built from the keys of a keyed series, `dimension` numbers a term)."""
        return self.rows.dense()

    # zero, constant and variable keep their term by its key (monomials.sparse_rows):
    # no row of `dimension` zeros in a huge dimension.

    @classmethod
    def zero(cls, dimension: int) -> Series:
        """The empty series of `dimension` variables."""
        return cls(monomials.sparse_rows(np.zeros((0, 0), np.int64), _checks.dimension(dimension)),
                   np.zeros(0, np.complex128))

    @classmethod
    def constant(cls, value: complex, dimension: int) -> Series:
        """The series that is the number `value` (empty when `value` is 0)."""
        if value == 0:
            return cls.zero(dimension)
        return cls(monomials.sparse_rows(np.zeros((1, 0), np.int64), _checks.dimension(dimension)), [value])

    @classmethod
    def variable(cls, index: int, dimension: int, scale: complex = 1.0) -> Series:
        """The series scale * x_index."""
        dimension = _checks.dimension(dimension)
        key = np.array([[_checks.variable_index(index, dimension)]], np.int64)
        return cls(monomials.sparse_rows(key, dimension), [scale])

    @classmethod
    def from_dict(cls, terms: Mapping[tuple[int, ...], complex], dimension: int) -> Series:
        """Builds a series from {exponent tuple: coefficient}."""
        dimension = _checks.dimension(dimension)
        rows = [tuple(exponent) for exponent in terms]
        for row in rows:
            if len(row) != dimension:
                raise ValueError(f"exponent {row} has {len(row)} entries, expected {dimension}")
        exponents = np.array(rows, dtype=np.int64).reshape(len(rows), dimension)
        return cls(exponents, list(terms.values()))

    @property
    def dimension(self) -> int:
        return self.rows.dimension

    @property
    def n_terms(self) -> int:
        return int(self.coeffs.shape[0])

    @property
    def degrees(self) -> NDArray[np.int64]:
        """Total degree of every term."""
        return self.rows.degrees()

    def up_to_degree(self, degree: int | None) -> Series:
        """The terms of total degree <= `degree` (all of them for None); the
        degrees cut off are no longer known."""
        if degree is None:
            return self
        keep = self.degrees <= degree
        exact = degree if self.exact_degree is None else min(degree, self.exact_degree)
        return Series(self.rows.take(keep), self.coeffs[keep], exact)

    def exact_terms(self) -> Series:
        """The terms of the degrees known exactly."""
        return self.up_to_degree(self.exact_degree)

    def coefficient(self, exponent: Sequence[int], all_terms: bool = False) -> complex:
        """The coefficient of the term with this exponent vector (0 when absent).

        Raises ValueError for a degree above `exact_degree` unless `all_terms`.
        """
        if len(exponent) != self.dimension:
            raise ValueError(f"exponent {tuple(exponent)} has {len(exponent)} entries, "
                             f"expected {self.dimension}")
        if not all_terms:
            self.require_exact(int(np.sum(exponent, dtype=np.int64)), "a coefficient")
        match = np.flatnonzero(self.rows.matches(np.asarray(exponent)))
        return complex(self.coeffs[match[0]]) if match.size else 0j

    def as_dict(self) -> dict[tuple[int, ...], complex]:
        """Every stored term as {exponent tuple: coefficient}, in canonical order."""
        return {
            tuple(int(e) for e in row): complex(c)
            for row, c in zip(self.exponents, self.coeffs, strict=True)
        }

    def evaluate(self, values: ArrayLike, all_terms: bool = False) -> Any:
        """The series' value at x_v = values[v], from the exact degrees only
        unless `all_terms`.

        `values` has one entry per variable; entries may be arrays of one common
        shape, and the result then has that shape.
        """
        series = self if all_terms else self.exact_terms()
        points = np.asarray(values, dtype=np.complex128)
        if points.ndim == 0 or points.shape[0] != self.dimension:
            raise ValueError(
                f"evaluate needs one value per variable ({self.dimension}), "
                f"got shape {points.shape}"
            )
        terms = series.rows.monomial_values(points)
        coeffs = series.coeffs.reshape(series.coeffs.shape + (1,) * (points.ndim - 1))
        return np.sum(coeffs * terms, axis=0)

    def differentiate(self, orders: DerivativeOrders) -> Series:
        """The series of the partial derivative: `orders` gives how often to
        differentiate by each variable, as one entry per variable or as
        {variable: times}. Its exact degree drops by the derivative's order."""
        alpha = self.derivative_orders(orders)
        total = int(alpha.sum())
        self.require_exact(total, "a derivative")
        exponents = self.exponents
        keep = np.all(exponents >= alpha, axis=1)
        exponents = exponents[keep]
        factors = np.ones(exponents.shape[0])
        for variable, times in enumerate(alpha):
            for step in range(int(times)):
                factors *= exponents[:, variable] - step
        exact = None if self.exact_degree is None else self.exact_degree - total
        return Series(exponents - alpha, self.coeffs[keep] * factors, exact)

    def derivative(self, orders: DerivativeOrders,
                   at: ArrayLike | None = None) -> complex:
        """A partial derivative, factorials applied: at the expansion point
        (every variable 0; exact) or at `at`, from the exact degrees.

        `orders` as for `differentiate`: (1, 0, 1) or {0: 1, 2: 1} is
        d^2 / (dx0 dx2).
        """
        derived = self.differentiate(orders)
        if at is None:
            return derived.coefficient((0,) * self.dimension)
        return complex(derived.evaluate(at))

    def gradient(self, at: ArrayLike | None = None) -> NDArray[np.complex128]:
        """The first derivatives by every variable, shape (dimension,)."""
        if at is not None:
            unit = np.eye(self.dimension, dtype=np.int64)
            return np.array([self.derivative(row, at) for row in unit], np.complex128)
        variables, coeffs = self.low_degree_terms(1)
        table = first_derivative_table(np.zeros(len(coeffs), np.int64), variables, coeffs, 1, self.dimension)
        return table.reshape(self.dimension)

    def hessian(self, at: ArrayLike | None = None) -> NDArray[np.complex128]:
        """The second derivatives, shape (dimension, dimension)."""
        if at is not None:
            unit = np.eye(self.dimension, dtype=np.int64)
            return np.array([[self.derivative(row + column, at) for column in unit]
                             for row in unit], np.complex128)
        variables, coeffs = self.low_degree_terms(2)
        table = second_derivative_table(np.zeros(len(coeffs), np.int64), variables, coeffs, 1, self.dimension)
        return table.reshape(self.dimension, self.dimension)

    def low_degree_terms(self, degree: int) -> tuple[NDArray[np.int32], NDArray[np.complex128]]:
        """The variables with repetition (terms, degree) and coefficients of
        the terms of total degree `degree`, which must be exact."""
        if self.dimension:
            self.require_exact(degree, "a derivative")
        chosen = self.degrees == degree
        return self.rows.take(chosen).keys(degree), self.coeffs[chosen]

    def derivative_orders(self, orders: DerivativeOrders) -> NDArray[np.int64]:
        alpha = np.zeros(self.dimension, np.int64)
        if isinstance(orders, Mapping):
            for variable, times in orders.items():
                alpha[_checks.variable_index(variable, self.dimension)] += times
        else:
            given = np.asarray(orders)
            if given.shape != (self.dimension,) or not np.issubdtype(given.dtype, np.integer):
                raise ValueError(f"derivative orders {orders!r} need {self.dimension} integers")
            alpha[:] = given
        if np.any(alpha < 0):
            raise ValueError(f"derivative orders must not be negative, got {tuple(alpha)}")
        return alpha

    def require_exact(self, degree: int, what: str) -> None:
        if self.exact_degree is not None and degree > self.exact_degree:
            raise ValueError(
                f"{what} of degree {degree} is not known: this series is exact up to degree "
                f"{self.exact_degree} (evaluate to a higher order, or pass all_terms=True "
                "for the stored terms)"
            )

    # Arithmetic. The exact degree of a result is the lowest of the operands'.

    # NumPy scalars then leave `number * series` to Series.__rmul__.
    __array_ufunc__ = None

    def __add__(self, other: Series | Scalar) -> Series:
        if is_scalar(other):
            other = Series.constant(complex(other), self.dimension)
        if not isinstance(other, Series):
            return NotImplemented
        self.require_same_dimension(other)
        return Series(monomials.concatenate((self.rows, other.rows), self.dimension),
                      np.concatenate((self.coeffs, other.coeffs)),
                      lowest_exact_degree(self.exact_degree, other.exact_degree))

    __radd__ = __add__

    def __neg__(self) -> Series:
        return Series(self.rows, -self.coeffs, self.exact_degree)

    def __pos__(self) -> Series:
        return self

    def __sub__(self, other: Series | Scalar) -> Series:
        if not (isinstance(other, Series) or is_scalar(other)):
            return NotImplemented
        return self + (-other)

    def __rsub__(self, other: Scalar) -> Series:
        if not is_scalar(other):
            return NotImplemented
        return (-self) + other

    def __mul__(self, other: Series | Scalar) -> Series:
        """By a number, or by a series: the product is cut at the lower exact
        degree, above which it is not known (the full product when both are
        exact)."""
        if isinstance(other, Series):
            return self.times_series(other)
        if not is_scalar(other):
            return NotImplemented
        return Series(self.rows, scaled_coefficients(self.coeffs, other, np.multiply), self.exact_degree)

    __rmul__ = __mul__

    def __truediv__(self, other: Scalar) -> Series:
        if not is_scalar(other):
            return NotImplemented
        if other == 0:
            raise ZeroDivisionError("division of a series by zero")
        return Series(self.rows, scaled_coefficients(self.coeffs, other, np.divide), self.exact_degree)

    def times_series(self, other: Series) -> Series:
        self.require_same_dimension(other)
        exact = lowest_exact_degree(self.exact_degree, other.exact_degree)
        left, right = self.up_to_degree(exact), other.up_to_degree(exact)
        first, second = _pairs_within_degree(left.degrees, right.degrees, exact)
        products = monomials.products(left.rows.take(first), right.rows.take(second))
        return Series(products, left.coeffs[first] * right.coeffs[second], exact)

    def quotient(self, divisor: Series, degree: int | None = None) -> Series:
        """self / divisor as a power series, exact to the lower of the two
        exact degrees, or cut at `degree` when that is lower. A quotient has
        terms of every degree, so two series exact in every degree need
        `degree`. The divisor's constant term must not be 0.

        Degree by degree, q_k = (s_k - sum_{i=1..k} d_i q_{k-i}) / d_0 for
        the terms s_k, d_i of degree k, i: only products within the cut are
        formed, so many variables cost little."""
        self.require_same_dimension(divisor)
        cut = lowest_exact_degree(self.exact_degree, divisor.exact_degree, degree)
        if cut is None:
            raise ValueError("a quotient of series has terms of every degree: give the degree "
                             "to cut it at")
        constant = divisor.coefficient((0,) * self.dimension, all_terms=True)
        if constant == 0:
            raise ZeroDivisionError("division by a series whose constant term is 0")
        dividend, divisor_parts = _terms_by_degree(self, cut), _terms_by_degree(divisor, cut)
        parts: list[tuple[NDArray[np.int32], NDArray[np.complex128]]] = []
        for k in range(cut + 1):
            products = [_key_product(divisor_parts[i], parts[k - i], cut) for i in range(1, k + 1)]
            keys = np.concatenate([dividend[k][0]] + [key for key, _ in products])
            coeffs = np.concatenate([dividend[k][1]] + [-coeff for _, coeff in products]) / constant
            keys, coeffs, _ = monomials.canonical_terms(keys, coeffs, np.zeros(len(coeffs), np.intp))
            parts.append((keys, coeffs))
        keys = np.concatenate([key for key, _ in parts])
        return Series(monomials.compact_rows(KeyRows(keys, self.dimension)),
                      np.concatenate([coeff for _, coeff in parts]), cut)

    def reciprocal(self, degree: int | None = None) -> Series:
        """1 / self, as `quotient`."""
        return Series.constant(1.0, self.dimension).quotient(self, degree)

    def require_same_dimension(self, other: Series) -> None:
        if other.dimension != self.dimension:
            raise ValueError(f"cannot combine series of dimensions {self.dimension} "
                             f"and {other.dimension}")

    def __eq__(self, other: object) -> bool:
        """Equal terms, bit for bit."""
        if not isinstance(other, Series):
            return NotImplemented
        mine, theirs = self.exponents, other.exponents
        return (
            mine.shape == theirs.shape
            and mine.tobytes() == theirs.tobytes()
            and self.coeffs.tobytes() == other.coeffs.tobytes()
        )

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        exact = "" if self.exact_degree is None else f", exact_degree={self.exact_degree}"
        return f"Series(dimension={self.dimension}{exact}, terms={self.as_dict()})"


def first_derivative_table(series: NDArray[np.int64], variables: NDArray[np.int32],
                           coeffs: NDArray[np.complex128], n_series: int, dimension: int
                           ) -> NDArray[np.complex128]:
    """dS / dx_v, shape (n_series, dimension), from the degree-1 terms of
    many series: term t of series series[t] is coeffs[t] x_variables[t, 0]."""
    return _scattered(series * dimension + variables[:, 0], coeffs,
                      n_series * dimension).reshape(n_series, dimension)


def second_derivative_table(series: NDArray[np.int64], variables: NDArray[np.int32],
                            coeffs: NDArray[np.complex128], n_series: int, dimension: int
                            ) -> NDArray[np.complex128]:
    """d^2 S / (dx_v dx_w), shape (n_series, dimension, dimension), from the
    degree-2 terms of many series (variables[t] is the term's pair): the
    coefficient of x_v x_w, twice that of x_v^2, symmetric."""
    first, last = variables[:, 0].astype(np.int64), variables[:, 1].astype(np.int64)
    square = first == last
    values = coeffs * np.where(square, 2.0, 1.0)
    mixed = ~square
    base = series * dimension
    index = np.concatenate(((base + first) * dimension + last,
                            (base[mixed] + last[mixed]) * dimension + first[mixed]))
    size = n_series * dimension * dimension
    return _scattered(index, np.concatenate((values, values[mixed])), size).reshape(
        n_series, dimension, dimension)


def _scattered(index: NDArray[np.int64], values: NDArray[np.complex128],
               size: int) -> NDArray[np.complex128]:
    """A complex array of `size` entries, entry index[t] the sum of values[t]."""
    result = np.zeros(size, np.complex128)
    if index.size:
        result.real = np.bincount(index, values.real, size)
        result.imag = np.bincount(index, values.imag, size)
    return result


def is_scalar(value: object) -> TypeGuard[Scalar]:
    """A plain or NumPy number (not a bool), by which a series or field scales."""
    return isinstance(value, Number) and not isinstance(value, (bool, np.bool_))


def scaled_coefficients(coeffs: NDArray[np.complex128], factor: Scalar,
            operation: np.ufunc) -> NDArray[np.complex128]:
    """coeffs times or divided by `factor`. A real factor scales the real and
    imaginary parts on their own, as a complex product would not: that keeps
    2 * field equal, bit for bit, to the field of doubled currents."""
    value = complex(factor)
    if not np.isfinite(value):
        raise ValueError(f"a series scales only by a finite number, got {factor}")
    if value.imag != 0:
        result: NDArray[np.complex128] = operation(coeffs, value)
        return result
    parts = operation(coeffs.view(np.float64), value.real)
    return np.ascontiguousarray(parts).view(np.complex128)


def lowest_exact_degree(*degrees: int | None) -> int | None:
    """The exact degree of a combination of series (None: all degrees)."""
    known = [degree for degree in degrees if degree is not None]
    return min(known) if known else None


# Products of keyed terms (monomials.product_keys) keep w columns, however
# many variables there are.

def _pairs_within_degree(left: NDArray[np.int64], right: NDArray[np.int64], top: int | None
                         ) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
    """The index pairs (i, j) of terms of degrees left[i] and right[j] that
    add up to at most `top` (every pair for None), in the order of i, then
    j: only the products a cut keeps are ever formed, and they are added up
    in the same order as all pairs would be."""
    if top is None:
        return np.repeat(np.arange(len(left)), len(right)), np.tile(np.arange(len(right)), len(left))
    by_degree = np.argsort(right, kind="stable")
    counts = np.searchsorted(right[by_degree], top - left, side="right")
    first = np.repeat(np.arange(len(left)), counts)
    second = by_degree[np.arange(len(first)) - np.repeat(np.cumsum(counts) - counts, counts)]
    in_order = np.lexsort((second, first))
    return first[in_order], second[in_order]


def _terms_by_degree(series: Series, top: int
                     ) -> list[tuple[NDArray[np.int32], NDArray[np.complex128]]]:
    """The keys (width `top`) and coefficients of the terms of each degree 0 .. top."""
    degrees = series.degrees
    keys = series.rows.keys(top)
    return [(keys[degrees == k], series.coeffs[degrees == k]) for k in range(top + 1)]


def _key_product(first: tuple[NDArray[np.int32], NDArray[np.complex128]],
                 second: tuple[NDArray[np.int32], NDArray[np.complex128]], width: int
                 ) -> tuple[NDArray[np.int32], NDArray[np.complex128]]:
    """Every product of a term of `first` and one of `second`, whose degrees
    add up to at most `width` (uncombined)."""
    (keys_a, coeffs_a), (keys_b, coeffs_b) = first, second
    joined = monomials.product_keys(np.repeat(keys_a, len(keys_b), axis=0), np.tile(keys_b, (len(keys_a), 1)))
    return joined[:, :width], np.outer(coeffs_a, coeffs_b).reshape(-1)
