"""Calling the back end: one call, or field points in chunks of one call each.

With `order=None` the untruncated series module computes the field; with an
integer order the truncated engine computes its exact Taylor coefficients up
to that total degree.
"""

from __future__ import annotations

import math
import multiprocessing
import os
import sys
import threading
import zipfile
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, replace
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray
from tqdm import tqdm

import zyn_c_backend

from . import _taylor
from .cost import _estimate_untruncated, check_cost, return_memory_to_system
from .flat import SeriesGroup, unpack_output_batch
from .moving import CoilSources
from .problem import (
    _FLAT,
    AXES,
    Axis,
    FieldProblem,
    _axis_index,
    _check_field_shape,
    _constant_coefficients,
)
from .series import (
    Scalar,
    Series,
    _as_finite_complex,
    _check_exact_degree,
    _is_scalar,
    _lowest_exact_degree,
    _scaled,
)

DEFAULT_CHUNK_SIZE = 64


PointIndex = int | tuple[int, ...]
"""A field point: its flat position, or its index into the result's field_shape."""

_UNITS = {"field": "T", "length": "m"}
"""The units of every field and length that zyn_tools reads and writes."""



class _NpzArray(NamedTuple):
    """What an array of the result in an .npz file must be."""

    axes: int | None
    """None: any number."""
    kinds: str
    """The dtype kinds it may have."""
    description: str


# The arrays of an .npz file that hold the result itself rather than extra arrays.
_RESULT_ARRAYS = {
    "exponents": _NpzArray(2, "iu", "a table of integers"),
    "coeffs": _NpzArray(1, "iufc", "a list of numbers"),
    "shapes": _NpzArray(1, "iu", "a list of integers"),
    "order": _NpzArray(0, "iu", "an integer"),
    "exact_degree": _NpzArray(0, "iu", "an integer"),
    "field_shape": _NpzArray(1, "iu", "a list of integers"),
    "field_points": _NpzArray(None, "iufc", "numbers"),
    "variables": _NpzArray(1, "U", "a list of names"),
    "field_unit": _NpzArray(0, "U", "a name"),
    "length_unit": _NpzArray(0, "U", "a name"),
}
_REQUIRED_ARRAYS = ("exponents", "coeffs", "shapes")
# Deflate expands data at most about 1032 times.
_DEFLATE_EXPANSION = 1032


class ResultFileError(ValueError):
    """A file that cannot be read or does not hold a field result (load_npz)."""


class FieldOverflowError(ValueError):
    """A coefficient of the field beyond double precision: the engine gave an
    infinity or NaN."""


def _default_variables(dimension: int) -> tuple[str, ...]:
    return tuple(f"x{index}" for index in range(dimension))


@dataclass(frozen=True, eq=False)
class FieldResult:
    """The field at every field point: three series (x, y, z) per point, in T.

    `order` is the truncation order it was computed to (None: untruncated);
    `exact_degree` the highest total degree whose coefficients are exact
    (None: all), which the series of `component` carry. `field_shape` is how
    the field points are arranged (default (-1,): a flat list), `field_points`
    their constant coordinates in m, shape field_shape + (3,), when known, and
    `variables` the names of the series' variables (default x0, x1, ...).
    """

    field: SeriesGroup
    order: int | None = None
    exact_degree: int | None = None
    field_shape: tuple[int, ...] = _FLAT
    field_points: NDArray[np.complex128] | None = None
    variables: tuple[str, ...] = ()

    def __post_init__(self) -> None:
        if self.field.n_series % 3:
            raise ValueError(f"a field result needs three series per point, "
                             f"got {self.field.n_series}")
        object.__setattr__(self, "order", _check_order(self.order))
        object.__setattr__(self, "exact_degree", _check_exact_degree(self.exact_degree))
        shape = ((self.n_field_points,) if tuple(self.field_shape) == _FLAT
                 else _check_field_shape(self.field_shape, self.n_field_points))
        object.__setattr__(self, "field_shape", shape)
        if self.field_points is not None:
            object.__setattr__(self, "field_points", self.checked_points(self.field_points))
        object.__setattr__(self, "variables", self.checked_variables(self.variables))

    def checked_points(self, points: ArrayLike) -> NDArray[np.complex128]:
        values = _as_finite_complex(points, "field_points")
        if values.size != 3 * self.n_field_points:
            raise ValueError(f"field_points has {values.size // 3} points for "
                             f"{self.n_field_points} field points")
        values = values.reshape(self.field_shape + (3,))
        values.setflags(write=False)
        return values

    def checked_variables(self, names: Sequence[str]) -> tuple[str, ...]:
        if isinstance(names, str) or not all(isinstance(name, str) and name for name in names):
            raise TypeError(f"variables must be a sequence of non-empty strings, got {names!r}")
        result = tuple(names) or _default_variables(self.dimension)
        if len(result) != self.dimension:
            raise ValueError(f"{len(result)} variable names for dimension {self.dimension}")
        if len(set(result)) != len(result):
            raise ValueError(f"variable names must differ, got {result}")
        return result

    @property
    def n_field_points(self) -> int:
        return self.field.n_series // 3

    @property
    def dimension(self) -> int:
        return self.field.dimension

    @property
    def units(self) -> dict[str, str]:
        """{"field": "T", "length": "m"}."""
        return dict(_UNITS)

    def with_variables(self, names: Sequence[str]) -> FieldResult:
        """The same result with its variables named, e.g. ("dx", "dz")."""
        return replace(self, variables=self.checked_variables(names))

    def reshaped(self, shape: Sequence[int]) -> FieldResult:
        """The same field points arranged as `shape` (C order)."""
        points = None if self.field_points is None else self.field_points.reshape(-1, 3)
        return replace(self, field_shape=tuple(shape), field_points=points)

    def flat_index(self, point: PointIndex) -> int:
        """The flat position of a field point given by position or by grid index."""
        if isinstance(point, tuple):
            try:
                return int(np.ravel_multi_index(point, self.field_shape))
            except ValueError as error:
                raise IndexError(f"field point {point} is not in the field shape "
                                 f"{self.field_shape}") from error
        if not 0 <= point < self.n_field_points:
            raise IndexError(f"field point {point} out of range 0..{self.n_field_points - 1}")
        return int(point)

    def component(self, point: PointIndex, axis: Axis) -> Series:
        """Field component `axis` (0, 1, 2 or "x", "y", "z") at field point
        `point` (its flat position, or a tuple indexing field_shape)."""
        if axis not in (0, 1, 2, *AXES):
            raise IndexError(f"axis {axis} is not 0, 1 or 2")
        return self.field.series(3 * self.flat_index(point) + _axis_index(axis),
                                 self.exact_degree)

    def __getitem__(self, point: PointIndex) -> tuple[Series, Series, Series]:
        """The three field components at one field point."""
        x, y, z = (self.component(point, axis) for axis in range(3))
        return x, y, z

    def __len__(self) -> int:
        return self.n_field_points

    def __iter__(self) -> Iterator[tuple[Series, Series, Series]]:
        return (self[point] for point in range(self.n_field_points))

    def gradient(self, point: PointIndex, at: ArrayLike | None = None) -> NDArray[np.complex128]:
        """dB_c / dx_v at field point `point`, shape (3, dimension); at the
        expansion point unless `at` gives the variables' values."""
        if at is None:
            return _first_derivatives(self.point_series(point), self.exact_degree)
        return np.array([series.gradient(at) for series in self[point]])

    def hessian(self, point: PointIndex, at: ArrayLike | None = None) -> NDArray[np.complex128]:
        """d^2 B_c / (dx_v dx_w) at field point `point`, shape (3, dimension, dimension)."""
        if at is None:
            return _second_derivatives(self.point_series(point), self.exact_degree)
        return np.array([series.hessian(at) for series in self[point]])

    def gradients(self) -> NDArray[np.complex128]:
        """dB_c / dx_v at the expansion point for every field point, shape
        field_shape + (3, dimension): `gradient` of all points at once.
        ValueError when the field is exact below degree 1 (and has variables)."""
        return _first_derivatives(self.field, self.exact_degree).reshape(
            self.field_shape + (3, self.dimension))

    def hessians(self) -> NDArray[np.complex128]:
        """d^2 B_c / (dx_v dx_w) at the expansion point for every field point,
        shape field_shape + (3, dimension, dimension): `hessian` of all points
        at once; symmetric, 2 * the coefficient of x_v^2 on the diagonal.
        ValueError when the field is exact below degree 2 (and has variables)."""
        return _second_derivatives(self.field, self.exact_degree).reshape(
            self.field_shape + (3, self.dimension, self.dimension))

    def point_series(self, point: PointIndex) -> SeriesGroup:
        """The three field series of one field point, as a group."""
        index = self.flat_index(point)
        return self.field.slice(3 * index, 3 * index + 3)

    def constant_terms(self) -> NDArray[np.complex128]:
        """The field's value where every variable is 0, shape (field points, 3)."""
        return _constant_coefficients(self.field).reshape(-1, 3)

    def values(self) -> NDArray[np.complex128]:
        """The field's value where every variable is 0, shape field_shape + (3,)."""
        return self.constant_terms().reshape(self.field_shape + (3,))

    def component_array(self, axis: Axis) -> NDArray[np.complex128]:
        """One component's value where every variable is 0, shape field_shape."""
        return self.values()[..., _axis_index(axis)]

    def magnitude(self) -> NDArray[np.float64]:
        """|B| where every variable is 0, shape field_shape."""
        result: NDArray[np.float64] = np.sqrt(np.sum(np.abs(self.values()) ** 2, axis=-1))
        return result

    # Superposition: fields at the same points add, and scale by numbers.

    __array_ufunc__ = None

    def __add__(self, other: FieldResult) -> FieldResult:
        """The superposed field: the same points and variables, order and
        exact degree the lower of the two."""
        if not isinstance(other, FieldResult):
            return NotImplemented
        if (other.n_field_points, other.dimension) != (self.n_field_points, self.dimension):
            raise ValueError(f"cannot add fields at {other.n_field_points} points in "
                             f"{other.dimension} variables to fields at {self.n_field_points} "
                             f"points in {self.dimension} variables")
        return FieldResult(SeriesGroup.add(self.field, other.field),
                           _lowest_exact_degree(self.order, other.order),
                           _lowest_exact_degree(self.exact_degree, other.exact_degree),
                           self.common_shape(other), self.common_points(other),
                           self.common_variables(other))

    def common_shape(self, other: FieldResult) -> tuple[int, ...]:
        """The shared field shape; a flat list takes the other's arrangement."""
        shapes = {self.field_shape, other.field_shape} - {(self.n_field_points,)}
        if len(shapes) > 1:
            raise ValueError(f"cannot add fields of shapes {self.field_shape} and "
                             f"{other.field_shape}")
        return shapes.pop() if shapes else self.field_shape

    def common_points(self, other: FieldResult) -> NDArray[np.complex128] | None:
        if self.field_points is None or other.field_points is None:
            return self.field_points if other.field_points is None else other.field_points
        if not np.array_equal(self.field_points.reshape(-1), other.field_points.reshape(-1)):
            raise ValueError("cannot add fields at different field points")
        return self.field_points

    def common_variables(self, other: FieldResult) -> tuple[str, ...]:
        """The shared variable names; default names take the other's."""
        names = {self.variables, other.variables} - {_default_variables(self.dimension)}
        if len(names) > 1:
            raise ValueError(f"cannot add fields in the variables {self.variables} and "
                             f"{other.variables}")
        return names.pop() if names else self.variables

    def __sub__(self, other: FieldResult) -> FieldResult:
        if not isinstance(other, FieldResult):
            return NotImplemented
        return self + (-other)

    def __neg__(self) -> FieldResult:
        return self.scaled(-1.0)

    def __pos__(self) -> FieldResult:
        return self

    def __mul__(self, factor: Scalar) -> FieldResult:
        if isinstance(factor, FieldResult):
            raise TypeError("a field result multiplies only by a number; for the product of "
                            "two fields multiply their component series")
        if not _is_scalar(factor):
            return NotImplemented
        return self.scaled(factor)

    __rmul__ = __mul__

    def __truediv__(self, factor: Scalar) -> FieldResult:
        if not _is_scalar(factor):
            return NotImplemented
        if factor == 0:
            raise ZeroDivisionError("division of a field result by zero")
        return self.scaled(factor, np.divide)

    def scaled(self, factor: Scalar, operation: np.ufunc = np.multiply) -> FieldResult:
        coeffs = _scaled(self.field.coeffs, factor, operation)
        return replace(self, field=SeriesGroup(self.field.counts, self.field.exponents, coeffs))

    def flat_arrays(self) -> dict[str, NDArray[Any]]:
        """The result in the back end's output layout."""
        shapes = np.concatenate(([self.n_field_points], self.field.counts)).astype(np.int32)
        return {"exponents": self.field.exponents, "coeffs": self.field.coeffs, "shapes": shapes}

    def save_npz(self, path: str | os.PathLike[str], **extra: NDArray[Any]) -> None:
        """Writes the flat arrays, the order and the exact degree (-1 for
        None), the field shape, the field points (when known), the variable
        names and the units, and any `extra` arrays to an .npz file."""
        taken = sorted(set(extra) & set(_RESULT_ARRAYS))
        if taken:
            raise ValueError(f"extra arrays may not be named {taken}: the result uses these keys")
        arrays: dict[str, Any] = {
            **self.flat_arrays(),
            "order": np.int64(-1 if self.order is None else self.order),
            "exact_degree": np.int64(-1 if self.exact_degree is None else self.exact_degree),
            "field_shape": np.array(self.field_shape, np.int64),
            "variables": np.array(self.variables, dtype=np.str_).reshape(self.dimension),
            "field_unit": np.str_(_UNITS["field"]),
            "length_unit": np.str_(_UNITS["length"]),
            **extra,
        }
        if self.field_points is not None:
            arrays["field_points"] = self.field_points
        np.savez(path, **arrays)

    @classmethod
    def load_npz(cls, path: str | os.PathLike[str]) -> FieldResult:
        """Reads a file of save_npz; files of older versions, without the
        metadata, load with the defaults. A file that does not hold a result
        raises ResultFileError, which names it; every array's header is
        checked against the file before any array is read."""
        try:
            _check_npz_arrays(path)
            with np.load(path, allow_pickle=False) as data:
                _check_units(data)
                order, exact = (int(data[key]) if key in data else -1
                                for key in ("order", "exact_degree"))
                return cls(
                    unpack_output_batch(data, data["exponents"].shape[1]),
                    None if order < 0 else order,
                    None if exact < 0 else exact,
                    tuple(int(size) for size in data["field_shape"]) if "field_shape" in data
                    else _FLAT,
                    data["field_points"] if "field_points" in data else None,
                    tuple(str(name) for name in data["variables"]) if "variables" in data
                    else (),
                )
        except OSError as error:
            raise ResultFileError(f"cannot read {path}: {error.strerror or error}") from error
        except zipfile.BadZipFile as error:
            raise ResultFileError(f"{path} is not an .npz file: {error}") from error
        except EOFError as error:
            raise ResultFileError(f"{path} ends within an array: it is cut short") from error
        except (ValueError, TypeError) as error:
            raise ResultFileError(f"{path}: {error}") from error

    @classmethod
    def merge(cls, parts: Sequence[FieldResult]) -> FieldResult:
        """The results of consecutive field-point chunks as one result, a flat
        list of field points (`reshaped` arranges them)."""
        orders = {part.order for part in parts}
        if len(orders) > 1:
            raise ValueError(f"cannot merge results of different orders: {orders}")
        exact = [part.exact_degree for part in parts if part.exact_degree is not None]
        points = [part.field_points.reshape(-1, 3) for part in parts
                  if part.field_points is not None]
        return cls(SeriesGroup.concatenate([part.field for part in parts]),
                   orders.pop() if orders else None, min(exact) if exact else None,
                   field_points=np.concatenate(points) if len(points) == len(parts) else None,
                   variables=parts[0].variables if parts else ())

    def same_bits(self, other: FieldResult) -> bool:
        """Equal arrays, bit for bit."""
        mine, theirs = self.flat_arrays(), other.flat_arrays()
        return all(
            mine[key].shape == theirs[key].shape and mine[key].tobytes() == theirs[key].tobytes()
            for key in mine
        )


def _first_derivatives(group: SeriesGroup, exact_degree: int | None) -> NDArray[np.complex128]:
    """dS / dx_v at the expansion point of every series S of `group`, shape
    (n_series, dimension): the coefficients of the degree-1 terms."""
    series, rows, coeffs = _terms_of_degree(group, 1, exact_degree)
    dimension = group.dimension
    variable = rows @ np.arange(dimension)  # the one exponent 1 of each row
    return _scattered(series * dimension + variable, coeffs,
                      group.n_series * dimension).reshape(group.n_series, dimension)


def _second_derivatives(group: SeriesGroup, exact_degree: int | None) -> NDArray[np.complex128]:
    """d^2 S / (dx_v dx_w) at the expansion point of every series S of
    `group`, shape (n_series, dimension, dimension): the coefficient of
    x_v x_w, twice that of x_v^2."""
    series, rows, coeffs = _terms_of_degree(group, 2, exact_degree)
    dimension = group.dimension
    if dimension == 0:
        return np.zeros((group.n_series, 0, 0), np.complex128)
    present = rows > 0
    first = np.argmax(present, axis=1)
    last = dimension - 1 - np.argmax(present[:, ::-1], axis=1)
    square = first == last
    values = coeffs * np.where(square, 2.0, 1.0)
    mixed = ~square
    base = series * dimension
    index = np.concatenate(((base + first) * dimension + last,
                            (base[mixed] + last[mixed]) * dimension + first[mixed]))
    size = group.n_series * dimension * dimension
    return _scattered(index, np.concatenate((values, values[mixed])), size).reshape(
        group.n_series, dimension, dimension)


def _terms_of_degree(group: SeriesGroup, degree: int, exact_degree: int | None
                     ) -> tuple[NDArray[np.intp], NDArray[np.int32], NDArray[np.complex128]]:
    """The series index, exponent row and coefficient of every term of total
    degree `degree`; refuses a degree above `exact_degree` when there are
    variables to differentiate by."""
    if group.dimension and exact_degree is not None and degree > exact_degree:
        raise ValueError(f"a derivative of degree {degree} is not known: this field is exact up "
                         f"to degree {exact_degree} (evaluate to a higher order)")
    selected = np.flatnonzero(group.exponents.sum(axis=1, dtype=np.int64) == degree)
    series = np.repeat(np.arange(group.n_series), group.counts)[selected]
    return series, group.exponents[selected], group.coeffs[selected]


def _scattered(index: NDArray[np.intp], values: NDArray[np.complex128],
               size: int) -> NDArray[np.complex128]:
    """A complex array of `size` entries, entry index[t] the sum of values[t]."""
    result = np.zeros(size, np.complex128)
    if index.size:
        result.real = np.bincount(index, values.real, size)
        result.imag = np.bincount(index, values.imag, size)
    return result


def _check_units(data: Mapping[str, NDArray[Any]]) -> None:
    for quantity in _UNITS:
        key = f"{quantity}_unit"
        if key in data and str(data[key]) != _UNITS[quantity]:
            raise ValueError(f"the {quantity} is in {data[key]}, "
                             f"zyn_tools works in {_UNITS[quantity]}")


def _check_npz_arrays(path: str | os.PathLike[str]) -> None:
    """Every member of the .npz archive is an .npy array whose header agrees
    with the member's size, the result's arrays are of their kind and shape,
    and the required ones are there: from the headers, reading no array."""
    with zipfile.ZipFile(path) as archive:
        archive_bytes = os.path.getsize(path)
        names = set()
        for info in archive.infolist():
            name = info.filename.removesuffix(".npy")
            _check_member_size(info, name, archive_bytes)
            _check_result_array(name, *_npy_header(archive, info, name))
            names.add(name)
    missing = [name for name in _REQUIRED_ARRAYS if name not in names]
    if missing:
        raise ValueError(f"the arrays {missing} are missing: it does not hold a field result")


def _check_member_size(info: zipfile.ZipInfo, name: str, archive_bytes: int) -> None:
    """The zip directory's sizes of the array `name` are possible in a file
    of `archive_bytes`: it says how much NumPy may read."""
    expansion = {zipfile.ZIP_STORED: 1, zipfile.ZIP_DEFLATED: _DEFLATE_EXPANSION}.get(
        info.compress_type)
    if expansion is None:
        raise ValueError(f"'{name}' is compressed by method {info.compress_type}; "
                         ".npz files store or deflate their arrays")
    if info.compress_size > archive_bytes or info.file_size > expansion * info.compress_size:
        raise ValueError(f"'{name}' claims {info.file_size} bytes, more than the "
                         f"{archive_bytes} bytes of the file can hold")


def _npy_header(archive: zipfile.ZipFile, info: zipfile.ZipInfo,
                name: str) -> tuple[tuple[int, ...], np.dtype[Any]]:
    """The shape and dtype that the .npy header of the member `info`, the
    array `name`, gives, refused unless they fit the member's size: NumPy
    allocates what the header says before it reads the data."""
    with archive.open(info) as member:
        try:
            version = np.lib.format.read_magic(member)
            read_header = (np.lib.format.read_array_header_1_0 if version == (1, 0)
                           else np.lib.format.read_array_header_2_0)
            shape, _, dtype = read_header(member)
        except ValueError as error:
            raise ValueError(f"'{name}' is not an .npy array: {error}") from error
        data_bytes = info.file_size - member.tell()
    claimed = math.prod(shape) * dtype.itemsize
    # Object arrays are pickled, of no fixed size; allow_pickle=False never reads them.
    if not dtype.hasobject and claimed != data_bytes:
        raise ValueError(f"'{name}' claims shape {shape} of {dtype}, {claimed} bytes, "
                         f"but holds {data_bytes}")
    return shape, dtype


def _check_result_array(name: str, shape: tuple[int, ...], dtype: np.dtype[Any]) -> None:
    """An array of the result has its kind and number of axes; others may be anything."""
    expected = _RESULT_ARRAYS.get(name)
    if expected is not None and (dtype.kind not in expected.kinds
                                 or expected.axes not in (None, len(shape))):
        raise ValueError(f"'{name}' must be {expected.description}, got {dtype} of "
                         f"shape {shape}")


def evaluate_field(problem: FieldProblem, order: int | None = None,
                   variables: Sequence[str] = (), allow_large: bool = False,
                   progress: bool | None = None) -> FieldResult:
    """The field of `problem`: untruncated series for `order=None`, else the
    exact Taylor coefficients of total degree <= order. Straight segments
    need an order; elements and segments together are added up.

    The result keeps the problem's field shape and field points; `variables`
    names the variables (default x0, x1, ...). A call whose estimated memory
    exceeds what is available raises ResultTooLarge (a MemoryError) before
    it starts, unless `allow_large` is true.

    `progress=None` shows a progress bar on a terminal (stderr) for a call
    estimated to take more than a few seconds, True always, False never.
    With the bar the field points run in chunks as in evaluate_chunked
    (the same bits), and Ctrl-C raises its ChunkedRunInterrupted, a
    KeyboardInterrupt holding the finished chunks."""
    order = _check_order(order)
    parts = []
    if (problem.segments is not None or problem.coils is not None) and order is None:
        raise ValueError("straight segments are evaluated to a chosen order: "
                         "call evaluate_field(problem, order=N)")
    if _shows_progress(problem, order, progress):
        return evaluate_chunked(problem, _progress_chunk_size(problem.n_field_points), True,
                                order, variables, allow_large)
    if not allow_large:
        check_cost(problem, order)
    if problem.segments is not None and order is not None:
        flat = _call_back_end(_taylor.biot_savart_segments_taylor, *problem.segment_batch(), order)
        parts.append(_finite_field(flat, problem))
    if problem.coils is not None and order is not None:
        parts.append(_finite_field(problem.coils.field(problem.field_points, order), problem))
    if problem.n_sources or not parts:
        if order is None:
            flat = _call_back_end(zyn_c_backend.biot_savart_c_from_flat_numpy,
                                  *problem.input_batch())
        else:
            flat = _call_back_end(_taylor.biot_savart_taylor, *problem.input_batch(), order)
        parts.append(_finite_field(flat, problem))
    exact_degree = _lowest_exact_degree(problem.input_exact_degree(),
                                        problem.untruncated_exact_degree() if order is None else order)
    return FieldResult(parts[0] if len(parts) == 1 else SeriesGroup.add(*parts), order,
                       exact_degree, problem.field_shape, problem.field_point_values(),
                       tuple(variables))


def _finite_field(flat: Mapping[str, NDArray[Any]], problem: FieldProblem) -> SeriesGroup:
    """The back end's field of `problem`; FieldOverflowError names the first
    field point (by its coordinates: chunks number their points anew) where
    a coefficient is not finite."""
    overflowed = np.flatnonzero(~np.isfinite(np.asarray(flat["coeffs"])))
    if overflowed.size:
        term = int(overflowed[0])
        series = int(np.searchsorted(np.cumsum(np.asarray(flat["shapes"])[1:]), term, "right"))
        point = problem.field_point_values().reshape(-1, 3)[series // 3]
        coordinates = ", ".join(f"{value:g}" for value in (point if point.imag.any() else point.real))
        degree = int(np.asarray(flat["exponents"])[term].sum())
        raise FieldOverflowError(f"the field at ({coordinates}) has a coefficient of degree {degree} "
                                 "beyond double precision: the point is too close to a source for "
                                 "this order, or the sources are too strong")
    return unpack_output_batch(flat, problem.dimension)


def _call_back_end(function: Callable[..., dict[str, Any]], *arguments: Any) -> dict[str, Any]:
    try:
        return function(*arguments)
    except MemoryError:
        return_memory_to_system()
        raise


def _check_order(order: int | None) -> int | None:
    if order is None:
        return None
    if isinstance(order, bool) or not isinstance(order, (int, np.integer)):
        raise TypeError(f"order must be an integer or None, got {type(order).__name__}")
    if order < 0:
        raise ValueError(f"order must not be negative, got {order}")
    return int(order)


def _chunk_bounds(n_field_points: int, chunk_size: int) -> list[tuple[int, int]]:
    """Consecutive (start, stop) ranges of at most `chunk_size` field points."""
    if isinstance(chunk_size, bool) or not isinstance(chunk_size, (int, np.integer)):
        raise TypeError(f"chunk_size must be an integer, got {type(chunk_size).__name__}")
    if chunk_size < 1:
        raise ValueError(f"chunk_size must be at least 1, got {chunk_size}")
    starts = range(0, n_field_points, int(chunk_size))
    return [(start, min(start + int(chunk_size), n_field_points)) for start in starts]


def split_field_points(problem: FieldProblem, chunk_size: int) -> list[FieldProblem]:
    """The problem cut into problems over consecutive chunks of field points."""
    return [
        problem.with_field_points(start, stop)
        for start, stop in _chunk_bounds(problem.n_field_points, chunk_size)
    ]


def _progress_bar(chunks: Iterable[Any], total: int, show: bool | None) -> Iterable[Any]:
    """Wraps `chunks` in a progress bar on stderr; `show=None` shows it on a terminal only."""
    if show is None:
        show = sys.stderr.isatty()
    bar: Iterable[Any] = tqdm(chunks, total=total, disable=not show, unit="chunk",
                              desc="field points")
    return bar


# Time of one (field point, source) pair on the idle 2-core development
# machine, within a factor 3 of the README's timings and of loops, helices
# and moving coils of 500 to 10,000 sources at orders 0 to 12: 10 ns at
# order 0 in every engine, plus this much per further Taylor coefficient of
# the pair, C(N + k, k) in k variables (a coil's jets are in the field
# point's 3 coordinates, vector code up to order 3, the segments' series
# kernel above); composing a coil's jets with its motion, 4 us per
# coefficient in the coil's own and the expansion's variables at each field
# point. Untruncated: per element and field term of cost.py's bound, 0.2 us.
_PAIR_NANOSECONDS = 10
_ELEMENT_COEFFICIENT_NANOSECONDS = 40
_SEGMENT_COEFFICIENT_NANOSECONDS = 150
_JET_COEFFICIENT_NANOSECONDS = 3
_VECTOR_JET_ORDER = 3
_COMPOSITION_COEFFICIENT_NANOSECONDS = 4000
_UNTRUNCATED_TERM_NANOSECONDS = 200
_PROGRESS_AFTER_SECONDS = 3
_PROGRESS_STEPS = 100
# The truncated engine adds the sources of a call of fewer field points in
# parts (taylor_field.cpp), which rounds otherwise than one sum.
_WHOLE_POINT_CALL = 16


def _estimated_nanoseconds(problem: FieldProblem, order: int | None) -> int:
    """About how long evaluate_field(problem, order) takes, from the problem's
    size alone (integers: coefficient counts may exceed any float)."""
    if order is None:
        field_terms = _estimate_untruncated(problem).field_terms
        return _UNTRUNCATED_TERM_NANOSECONDS * problem.n_sources * field_terms
    further = math.comb(order + problem.dimension, order) - 1
    per_point = (
        problem.n_sources * (_PAIR_NANOSECONDS + _ELEMENT_COEFFICIENT_NANOSECONDS * further)
        + problem.n_segments * (_PAIR_NANOSECONDS + _SEGMENT_COEFFICIENT_NANOSECONDS * further))
    if problem.coils is not None:
        per_point += _coil_nanoseconds_per_point(problem.coils, order)
    return problem.n_field_points * per_point


def _coil_nanoseconds_per_point(coils: CoilSources, order: int) -> int:
    jet_nanoseconds = (_JET_COEFFICIENT_NANOSECONDS if order <= _VECTOR_JET_ORDER
                       else _SEGMENT_COEFFICIENT_NANOSECONDS)
    jets = len(coils.currents) * (_PAIR_NANOSECONDS
                                  + jet_nanoseconds * (math.comb(order + 3, 3) - 1))
    expansion = {index for index in coils.expansion if index is not None}
    coefficients = sum(math.comb(order + len(expansion.union(motion.variables())), order)
                       for motion in coils.motions)
    return jets + _COMPOSITION_COEFFICIENT_NANOSECONDS * coefficients


def _shows_progress(problem: FieldProblem, order: int | None, progress: bool | None) -> bool:
    """progress=None: a terminal, a long call, and the main thread of the
    main process (a worker's bar would garble its parent's)."""
    if progress is not None:
        return bool(progress)
    return (sys.stderr.isatty() and threading.current_thread() is threading.main_thread()
            and multiprocessing.parent_process() is None
            and _estimated_nanoseconds(problem, order) > _PROGRESS_AFTER_SECONDS * 10**9)


def _progress_chunk_size(n_field_points: int) -> int:
    """About 1 / _PROGRESS_STEPS of the field points, and no chunk below
    _WHOLE_POINT_CALL points unless it is the whole run, so that the chunks
    keep a single call's bits."""
    size = max(_WHOLE_POINT_CALL, math.ceil(n_field_points / _PROGRESS_STEPS))
    while size < n_field_points and 0 < n_field_points % size < _WHOLE_POINT_CALL:
        size += 1
    return size


class ChunkedRunInterrupted(KeyboardInterrupt):
    """Ctrl-C during a chunked run. `partial` is the field at the first
    `partial.n_field_points` of the `n_points_total` field points (a flat
    list): the chunks finished in order before the interruption."""

    def __init__(self, partial: FieldResult, n_points_total: int) -> None:
        super().__init__(f"interrupted after {partial.n_field_points} of {n_points_total} "
                         "field points")
        self.partial = partial
        self.n_points_total = n_points_total


def evaluate_chunked(
    problem: FieldProblem,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    progress: bool | None = None,
    order: int | None = None,
    variables: Sequence[str] = (),
    allow_large: bool = False,
) -> FieldResult:
    """The field of `problem`, one back-end call per chunk of field points.

    Equal, bit for bit, to evaluate_field(problem, order, variables): every
    field point is summed on its own, over the sources in the same order.
    The cost guard judges the whole run (see evaluate_field). Ctrl-C raises
    ChunkedRunInterrupted, which holds the finished chunks.
    """
    order = _check_order(order)
    chunks = split_field_points(problem, chunk_size)
    if not chunks:
        return evaluate_field(problem, order, variables)
    if not allow_large:
        check_cost(problem, order, chunk_size)
    parts: list[FieldResult] = []
    try:
        for chunk in _progress_bar(chunks, len(chunks), progress):
            parts.append(evaluate_field(chunk, order, variables, allow_large=True, progress=False))
    except KeyboardInterrupt as interruption:
        raise _interrupted_run(parts, problem, order, variables) from interruption
    return FieldResult.merge(parts).reshaped(problem.field_shape)


def _interrupted_run(done: Sequence[FieldResult], problem: FieldProblem, order: int | None,
                     variables: Sequence[str]) -> ChunkedRunInterrupted:
    """The interruption of a run whose first chunks are `done`."""
    partial = (FieldResult.merge(done) if done
               else evaluate_field(problem.with_field_points(0, 0), order, variables))
    return ChunkedRunInterrupted(partial, problem.n_field_points)
