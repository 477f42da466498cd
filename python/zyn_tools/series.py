"""One power series in several variables with complex coefficients."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

INT32_MAX = np.iinfo(np.int32).max


def as_exponent_rows(exponents: ArrayLike, name: str = "exponents") -> NDArray[np.int32]:
    """Checks exponent rows (terms, dimension) and returns them as C-contiguous int32."""
    array = np.asarray(exponents)
    if array.size and not np.issubdtype(array.dtype, np.integer):
        raise TypeError(f"{name} must hold integers, got dtype {array.dtype}")
    if array.ndim != 2:
        raise ValueError(f"{name} must have two axes (terms, dimension), got shape {array.shape}")
    if array.size and array.min() < 0:
        raise ValueError(f"{name} must not be negative, found {array.min()}")
    if array.size and array.max() > INT32_MAX:
        raise ValueError(f"{name} must fit in 32 bits, found {array.max()}")
    return np.ascontiguousarray(array, dtype=np.int32)


def as_finite_complex(values: ArrayLike, name: str) -> NDArray[np.complex128]:
    """Checks that `values` are finite numbers and returns them as complex128."""
    try:
        array = np.asarray(values)
    except ValueError as error:  # ragged nesting
        raise ValueError(f"{name} is not a regular array: {error}") from error
    if array.size and not (
        np.issubdtype(array.dtype, np.number) or np.issubdtype(array.dtype, np.bool_)
    ):
        raise TypeError(f"{name} must hold numbers, got dtype {array.dtype}")
    result = np.array(array, dtype=np.complex128, order="C")
    if not np.all(np.isfinite(result)):
        raise ValueError(f"{name} must be finite, found NaN or infinity")
    return result


def as_coefficients(coeffs: ArrayLike, name: str = "coeffs") -> NDArray[np.complex128]:
    """Checks a one-axis array of finite numbers and returns it as complex128."""
    result = as_finite_complex(coeffs, name)
    if result.ndim != 1:
        raise ValueError(f"{name} must have one axis, got shape {result.shape}")
    return result


def canonical_permutation(exponents: NDArray[np.int32]) -> NDArray[np.intp]:
    """Order of the rows under the back end's term order.

    The back end compares exponent vectors as raw little-endian bytes, which
    agrees with numeric order only for exponents up to 255, so sorting by the
    bytes themselves is what keeps larger exponents where it expects them.
    """
    raw = np.ascontiguousarray(exponents, dtype="<i4").view(np.uint8)
    raw = raw.reshape(exponents.shape[0], 4 * exponents.shape[1])
    # lexsort's last key decides first.
    return np.lexsort(raw.T[::-1]) if raw.shape[1] else np.arange(exponents.shape[0])


def canonicalize(
    exponents: NDArray[np.int32], coeffs: NDArray[np.complex128]
) -> tuple[NDArray[np.int32], NDArray[np.complex128]]:
    """Sorts the terms and adds up repeated exponent vectors."""
    order = canonical_permutation(exponents)
    # Indexing copies, so the caller's arrays are never shared.
    exponents, coeffs = exponents[order], coeffs[order]
    if len(coeffs) > 1:
        starts_new = np.any(exponents[1:] != exponents[:-1], axis=1)
        first_of_run = np.flatnonzero(np.concatenate(([True], starts_new)))
        exponents = exponents[first_of_run]
        coeffs = np.add.reduceat(coeffs, first_of_run)
    return np.ascontiguousarray(exponents), np.ascontiguousarray(coeffs)


@dataclass(frozen=True, eq=False, init=False)
class Series:
    """A sparse power series: term t is coeffs[t] * prod_v x_v ** exponents[t, v].

    The constructor puts the terms into the back end's canonical order and adds
    up repeated exponent vectors, so that a series can go to the back end as it
    is. Terms with coefficient 0 are kept. The arrays are read-only.
    """

    exponents: NDArray[np.int32]
    """Exponent rows, shape (n_terms, dimension)."""
    coeffs: NDArray[np.complex128]
    """Coefficients, shape (n_terms,)."""

    def __init__(self, exponents: ArrayLike, coeffs: ArrayLike) -> None:
        rows = as_exponent_rows(exponents)
        values = as_coefficients(coeffs)
        if rows.shape[0] != values.shape[0]:
            raise ValueError(
                f"exponents has {rows.shape[0]} rows but coeffs has {values.shape[0]} entries"
            )
        rows, values = canonicalize(rows, values)
        rows.setflags(write=False)
        values.setflags(write=False)
        object.__setattr__(self, "exponents", rows)
        object.__setattr__(self, "coeffs", values)

    @classmethod
    def zero(cls, dimension: int) -> Series:
        """The empty series of `dimension` variables."""
        return cls(np.zeros((0, check_dimension(dimension)), np.int32), np.zeros(0, np.complex128))

    @classmethod
    def constant(cls, value: complex, dimension: int) -> Series:
        """The series that is the number `value` (empty when `value` is 0)."""
        if value == 0:
            return cls.zero(dimension)
        return cls(np.zeros((1, check_dimension(dimension)), np.int32), [value])

    @classmethod
    def variable(cls, index: int, dimension: int, scale: complex = 1.0) -> Series:
        """The series scale * x_index."""
        exponent = np.zeros((1, check_dimension(dimension)), np.int32)
        exponent[0, check_variable(index, dimension)] = 1
        return cls(exponent, [scale])

    @classmethod
    def from_dict(cls, terms: Mapping[tuple[int, ...], complex], dimension: int) -> Series:
        """Builds a series from {exponent tuple: coefficient}."""
        dimension = check_dimension(dimension)
        rows = [tuple(exponent) for exponent in terms]
        for row in rows:
            if len(row) != dimension:
                raise ValueError(f"exponent {row} has {len(row)} entries, expected {dimension}")
        exponents = np.array(rows, dtype=np.int64).reshape(len(rows), dimension)
        return cls(exponents, list(terms.values()))

    @property
    def dimension(self) -> int:
        return int(self.exponents.shape[1])

    @property
    def n_terms(self) -> int:
        return int(self.coeffs.shape[0])

    def coefficient(self, exponent: Sequence[int]) -> complex:
        """The coefficient of the term with this exponent vector (0 when absent)."""
        if len(exponent) != self.dimension:
            raise ValueError(f"exponent {tuple(exponent)} has {len(exponent)} entries, "
                             f"expected {self.dimension}")
        match = np.flatnonzero(np.all(self.exponents == np.asarray(exponent), axis=1))
        return complex(self.coeffs[match[0]]) if match.size else 0j

    def as_dict(self) -> dict[tuple[int, ...], complex]:
        """The terms as {exponent tuple: coefficient}, in canonical order."""
        return {
            tuple(int(e) for e in row): complex(c)
            for row, c in zip(self.exponents, self.coeffs, strict=True)
        }

    def evaluate(self, values: ArrayLike) -> Any:
        """The series' value at x_v = values[v].

        `values` has one entry per variable; entries may be arrays of one common
        shape, and the result then has that shape.
        """
        points = np.asarray(values, dtype=np.complex128)
        if points.ndim == 0 or points.shape[0] != self.dimension:
            raise ValueError(
                f"evaluate needs one value per variable ({self.dimension}), "
                f"got shape {points.shape}"
            )
        extra_axes = (1,) * (points.ndim - 1)
        exponents = self.exponents.reshape(self.exponents.shape + extra_axes)
        monomials = np.prod(points[np.newaxis] ** exponents, axis=1)
        coeffs = self.coeffs.reshape(self.coeffs.shape + extra_axes)
        return np.sum(coeffs * monomials, axis=0)

    def __eq__(self, other: object) -> bool:
        """Equal terms, bit for bit."""
        if not isinstance(other, Series):
            return NotImplemented
        return (
            self.exponents.shape == other.exponents.shape
            and self.exponents.tobytes() == other.exponents.tobytes()
            and self.coeffs.tobytes() == other.coeffs.tobytes()
        )

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"Series(dimension={self.dimension}, terms={self.as_dict()})"


def check_dimension(dimension: int) -> int:
    if isinstance(dimension, bool) or not isinstance(dimension, (int, np.integer)):
        raise TypeError(f"dimension must be an integer, got {type(dimension).__name__}")
    if dimension < 0:
        raise ValueError(f"dimension must not be negative, got {dimension}")
    return int(dimension)


def check_variable(index: int, dimension: int) -> int:
    if isinstance(index, bool) or not isinstance(index, (int, np.integer)):
        raise TypeError(f"variable index must be an integer, got {type(index).__name__}")
    if not 0 <= index < dimension:
        raise ValueError(f"variable index {index} does not exist in dimension {dimension} "
                         f"(variables 0 to {dimension - 1})")
    return int(index)
