"""Argument checks: each returns the value in the form the package computes
with, or raises TypeError (a wrong kind of value) or ValueError (a wrong
value) naming the argument."""

from __future__ import annotations

import math
from collections import Counter
from collections.abc import Sequence
from numbers import Integral, Real
from typing import Any, TypeGuard

import numpy as np
from numpy.typing import ArrayLike, NDArray

FloatArray = NDArray[np.float64]

INT32_MAX = int(np.iinfo(np.int32).max)
"""The largest entry of the flat layout's 32-bit integers."""

FLAT_SHAPE = (-1,)
"""The default field shape: (n_field_points,), as NumPy's reshape(-1)."""

MAX_COIL_SEGMENTS = 10**7
"""The most segments a coil builder makes. Fixed rather than taken from the
memory available, so that a problem file is accepted or refused alike on
every machine: 10^7 segments are 560 MB of segment arrays (seven numbers
each) before the copies a builder makes, and take about 0.1 s per field
point at order 0."""


def is_integer(value: object) -> TypeGuard[int | np.integer[Any]]:
    """A Python or NumPy integer; True and False are not."""
    return isinstance(value, Integral) and not isinstance(value, (bool, np.bool_))


def integer(value: int, name: str, minimum: int | None = None) -> int:
    if not is_integer(value):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    return _at_least(int(value), name, minimum)


def optional_integer(value: int | None, name: str, minimum: int | None = None) -> int | None:
    if value is None:
        return None
    if not is_integer(value):
        raise TypeError(f"{name} must be an integer or None, got {type(value).__name__}")
    return _at_least(int(value), name, minimum)


def _at_least(value: int, name: str, minimum: int | None) -> int:
    if minimum is not None and value < minimum:
        bound = "must not be negative" if minimum == 0 else f"must be at least {minimum}"
        raise ValueError(f"{name} {bound}, got {value}")
    return value


def dimension(value: int) -> int:
    return integer(value, "dimension", minimum=0)


def exact_degree(value: int | None) -> int | None:
    """The highest total degree known exactly, None for all."""
    return optional_integer(value, "exact_degree")


def order(value: int | None) -> int | None:
    """A truncation order, None for untruncated."""
    return optional_integer(value, "order", minimum=0)


def variable_names(names: Sequence[str], dimension: int) -> tuple[str, ...]:
    """Names of the variables, one per variable and all different; none
    (the default names x0, x1, ...) is the empty tuple."""
    if isinstance(names, str) or not all(isinstance(name, str) and name for name in names):
        raise TypeError(f"variables must be a sequence of non-empty strings, got {names!r}")
    result = tuple(names)
    if result and len(result) != dimension:
        raise ValueError(f"{len(result)} variable names for dimension {dimension}")
    if len(set(result)) != len(result):
        repeated = sorted(name for name, count in Counter(result).items() if count > 1)
        raise ValueError(f"variable names must differ, got {repeated} more than once")
    return result


def variable_index(index: int, dimension: int) -> int:
    if not is_integer(index):
        raise TypeError(f"variable index must be an integer, got {type(index).__name__}")
    if not 0 <= index < dimension:
        raise ValueError(f"variable index {index} does not exist in dimension {dimension} "
                         f"(variables 0 to {dimension - 1})")
    return int(index)


def field_shape(shape: Sequence[int], n_points: int) -> tuple[int, ...]:
    """A leading shape for `n_points` field points, as a tuple of ints;
    FLAT_SHAPE is (n_points,)."""
    if tuple(shape) == FLAT_SHAPE:
        return (n_points,)
    if isinstance(shape, (str, bytes)) or not all(is_integer(size) for size in shape):
        raise TypeError(f"field_shape must be a tuple of integers, got {shape!r}")
    if any(size < 0 for size in shape):
        raise ValueError(f"field_shape must not have a negative size, got {shape!r}")
    result = tuple(int(size) for size in shape)
    if math.prod(result) != n_points:
        raise ValueError(f"field_shape {result} does not hold {n_points} field points")
    return result


def _regular_array(values: ArrayLike, name: str) -> NDArray[Any]:
    try:
        return np.asarray(values)
    except ValueError as error:  # ragged nesting
        raise ValueError(f"{name} is not a regular array: {error}") from error


def _finite[Array: (FloatArray, NDArray[np.complex128])](array: Array, name: str) -> Array:
    if not np.isfinite(array).all():
        raise ValueError(f"{name} must be finite, found NaN or infinity")
    return array


# The kinds of np.number (timedelta64 among the integers) and booleans.
_NUMBER_KINDS = frozenset("biufcm")


def _number_array(values: ArrayLike, name: str) -> NDArray[Any]:
    """A regular array of numbers (booleans count), as it is."""
    array = _regular_array(values, name)
    # By kind, not issubdtype: a small problem passes here a dozen times.
    if array.size and array.dtype.kind not in _NUMBER_KINDS:
        raise TypeError(f"{name} must hold numbers, got dtype {array.dtype}")
    return array


def finite_complex(values: ArrayLike, name: str) -> NDArray[np.complex128]:
    """Finite numbers as a complex128 copy."""
    return _finite(np.array(_number_array(values, name), dtype=np.complex128, order="C"), name)


def finite_numbers(values: ArrayLike, name: str) -> FloatArray | NDArray[np.complex128]:
    """Finite numbers as float64, or complex128 where they have an imaginary
    part: a copy only where they are converted, since every caller makes its
    own arrays of them."""
    array = _number_array(values, name)
    complex_values = array.dtype.kind == "c"
    if complex_values and array.imag.any():
        return _finite(np.asarray(array, dtype=np.complex128, order="C"), name)
    real = array.real if complex_values else array
    return _finite(np.asarray(real, dtype=np.float64, order="C"), name)


def real_array(values: ArrayLike, name: str) -> FloatArray:
    """Finite real numbers as a float64 copy."""
    array = _regular_array(values, name)
    if array.size and not (np.issubdtype(array.dtype, np.integer)
                           or np.issubdtype(array.dtype, np.floating)):
        raise TypeError(f"{name} must hold real numbers, got dtype {array.dtype}")
    return _finite(np.array(array, dtype=np.float64), name)


def real_number(value: float, name: str) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    try:
        number = float(value)
    except OverflowError:  # an integer beyond the range of floats
        raise ValueError(f"{name} must be finite, got an integer beyond the range of "
                         "floating-point numbers") from None
    if not np.isfinite(number):
        raise ValueError(f"{name} must be finite, got {value}")
    return number


def positive(value: float, name: str) -> float:
    number = real_number(value, name)
    if not number > 0:
        raise ValueError(f"{name} must be positive, got {value}")
    return number


def non_negative(value: float, name: str) -> float:
    number = real_number(value, name)
    if number < 0:
        raise ValueError(f"{name} must not be negative, got {value}")
    return number


def segment_budget(count: float, name: str) -> None:
    """Refuses, before anything is allocated, a coil of `count` segments
    (an integer of any size, or a float, infinite among them) beyond
    MAX_COIL_SEGMENTS; `name` says which arguments make them."""
    if not count <= MAX_COIL_SEGMENTS:
        try:
            amount = f"{float(count):.3g}" if math.isfinite(count) else "more than 1e+308"
        except OverflowError:  # an integer beyond the range of floats
            amount = "more than 1e+308"
        raise ValueError(f"{name} would make {amount} segments; a coil may have at most "
                         f"{MAX_COIL_SEGMENTS:.0e}")


def vector3(values: ArrayLike, name: str) -> FloatArray:
    result = real_array(values, name)
    if result.shape != (3,):
        raise ValueError(f"{name} must be three numbers (x, y, z), got shape {result.shape}")
    return result


def unit_vector(values: ArrayLike, name: str) -> FloatArray:
    vector = vector3(values, name)
    norm = float(np.linalg.norm(vector))
    if norm == 0:
        raise ValueError(f"{name} must not be the zero vector")
    return vector / norm


def point_rows(array: NDArray[Any], name: str) -> NDArray[Any]:
    """Checks that `array` is (n, 3) points; an empty one becomes (0, 3)."""
    if array.size == 0:
        return array.reshape(0, 3)
    if array.ndim != 2 or array.shape[1] != 3:
        raise ValueError(f"{name} must have shape (n, 3), got {array.shape}")
    return array


def real_points(values: ArrayLike, name: str) -> FloatArray:
    """An (n, 3) array of finite real numbers."""
    return point_rows(real_array(values, name), name)


def number_points(values: ArrayLike, name: str) -> FloatArray | NDArray[np.complex128]:
    """An (n, 3) array of finite numbers, as finite_numbers gives them."""
    return point_rows(finite_numbers(values, name), name)


def exponent_rows(exponents: ArrayLike, name: str = "exponents") -> NDArray[np.int32]:
    """Exponent rows (terms, dimension) as C-contiguous int32."""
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


def coefficients(coeffs: ArrayLike, name: str = "coeffs") -> NDArray[np.complex128]:
    """A one-axis array of finite numbers as complex128."""
    result = finite_complex(coeffs, name)
    if result.ndim != 1:
        raise ValueError(f"{name} must have one axis, got shape {result.shape}")
    return result
