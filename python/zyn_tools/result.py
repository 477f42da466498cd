"""The field at every field point as series (`FieldResult`): its values and
derivatives, superposition, and its .npz files."""

from __future__ import annotations

import functools
import math
import os
import zipfile
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass, replace
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _checks
from .atomic_files import replaced_atomically
from .flat import SeriesGroup, unpack_output_batch
from .monomials import KeyRows
from .problem import AXES, Axis, axis_index
from .series import (
    Scalar,
    Series,
    is_scalar,
    lowest_exact_degree,
    scaled_coefficients,
)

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
    "monomial_keys": _NpzArray(2, "iu", "a table of integers"),
    "dimension": _NpzArray(0, "iu", "an integer"),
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
_REQUIRED_ARRAYS = ("coeffs", "shapes")
# One of these holds the terms' exponents: dense rows, or keys in `dimension` variables.
_EXPONENT_ARRAYS = ("exponents", "monomial_keys")
# Deflate expands data at most about 1032 times.
_DEFLATE_EXPANSION = 1032


def npz_file(path: str | os.PathLike[str]) -> str:
    """The file FieldResult.save_npz writes for `path`: as np.savez names
    it, with .npz appended to a name without it."""
    name = os.fspath(path)
    return name if name.endswith(".npz") else name + ".npz"


class ResultFileError(ValueError):
    """A file that cannot be read or does not hold a field result (load_npz)."""


@functools.lru_cache(maxsize=4)
def _default_variables(dimension: int) -> tuple[str, ...]:
    """x0, x1, ...: one tuple for the results of one dimension (the chunks of a run)."""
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
    field_shape: tuple[int, ...] = _checks.FLAT_SHAPE
    field_points: NDArray[np.complex128] | None = None
    variables: tuple[str, ...] = ()

    def __post_init__(self) -> None:
        if self.field.n_series % 3:
            raise ValueError(f"a field result needs three series per point, "
                             f"got {self.field.n_series}")
        object.__setattr__(self, "order", _checks.order(self.order))
        object.__setattr__(self, "exact_degree", _checks.exact_degree(self.exact_degree))
        object.__setattr__(self, "field_shape",
                           _checks.field_shape(self.field_shape, self.n_field_points))
        if self.field_points is not None:
            object.__setattr__(self, "field_points", self.checked_points(self.field_points))
        object.__setattr__(self, "variables", self.checked_variables(self.variables))

    def checked_points(self, points: ArrayLike) -> NDArray[np.complex128]:
        values = _checks.finite_complex(points, "field_points")
        if values.size != 3 * self.n_field_points:
            raise ValueError(f"field_points has {values.size // 3} points for "
                             f"{self.n_field_points} field points")
        values = values.reshape(self.field_shape + (3,))
        values.setflags(write=False)
        return values

    def checked_variables(self, names: Sequence[str]) -> tuple[str, ...]:
        return _checks.variable_names(names, self.dimension) or _default_variables(self.dimension)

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
        return self.field.series(3 * self.flat_index(point) + axis_index(axis),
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
            return first_derivatives(self.point_series(point), self.exact_degree)
        return np.array([series.gradient(at) for series in self[point]])

    def hessian(self, point: PointIndex, at: ArrayLike | None = None) -> NDArray[np.complex128]:
        """d^2 B_c / (dx_v dx_w) at field point `point`, shape (3, dimension, dimension)."""
        if at is None:
            return second_derivatives(self.point_series(point), self.exact_degree)
        return np.array([series.hessian(at) for series in self[point]])

    def gradients(self) -> NDArray[np.complex128]:
        """dB_c / dx_v at the expansion point for every field point, shape
        field_shape + (3, dimension): `gradient` of all points at once.
        ValueError when the field is exact below degree 1 (and has variables)."""
        return first_derivatives(self.field, self.exact_degree).reshape(
            self.field_shape + (3, self.dimension))

    def hessians(self) -> NDArray[np.complex128]:
        """d^2 B_c / (dx_v dx_w) at the expansion point for every field point,
        shape field_shape + (3, dimension, dimension): `hessian` of all points
        at once; symmetric, 2 * the coefficient of x_v^2 on the diagonal.
        ValueError when the field is exact below degree 2 (and has variables)."""
        return second_derivatives(self.field, self.exact_degree).reshape(
            self.field_shape + (3, self.dimension, self.dimension))

    def point_series(self, point: PointIndex) -> SeriesGroup:
        """The three field series of one field point, as a group."""
        index = self.flat_index(point)
        return self.field.slice(3 * index, 3 * index + 3)

    def constant_terms(self) -> NDArray[np.complex128]:
        """The field's value where every variable is 0, shape (field points, 3)."""
        return self.field.constant_terms().reshape(-1, 3)

    def values(self) -> NDArray[np.complex128]:
        """The field's value where every variable is 0, shape field_shape + (3,)."""
        return self.constant_terms().reshape(self.field_shape + (3,))

    def component_array(self, axis: Axis) -> NDArray[np.complex128]:
        """One component's value where every variable is 0, shape field_shape."""
        return self.values()[..., axis_index(axis)]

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
                           lowest_exact_degree(self.order, other.order),
                           lowest_exact_degree(self.exact_degree, other.exact_degree),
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
        if not is_scalar(factor):
            return NotImplemented
        return self.scaled(factor)

    __rmul__ = __mul__

    def __truediv__(self, factor: Scalar) -> FieldResult:
        if not is_scalar(factor):
            return NotImplemented
        if factor == 0:
            raise ZeroDivisionError("division of a field result by zero")
        return self.scaled(factor, np.divide)

    def scaled(self, factor: Scalar, operation: np.ufunc = np.multiply) -> FieldResult:
        coeffs = scaled_coefficients(self.field.coeffs, factor, operation)
        return replace(self, field=self.field.with_coeffs(coeffs))

    def flat_arrays(self) -> dict[str, NDArray[Any]]:
        """The result in the back end's output layout: dense exponent rows,
        `dimension` numbers a term (see `stored_arrays`)."""
        return {"exponents": self.field.exponents, **self.counts_and_coeffs()}

    def stored_arrays(self) -> dict[str, NDArray[Any]]:
        """The result as it is kept: the output layout, where terms keyed by
        their variables (a field in many variables from moving coils) hold
        "monomial_keys" and "dimension" instead of "exponents"."""
        rows = self.field.rows
        if isinstance(rows, KeyRows):
            return {"monomial_keys": rows.key_array, "dimension": np.array(rows.dimension, np.int64),
                    **self.counts_and_coeffs()}
        return self.flat_arrays()

    def counts_and_coeffs(self) -> dict[str, NDArray[Any]]:
        shapes = np.concatenate(([self.n_field_points], self.field.counts)).astype(np.int32)
        return {"coeffs": self.field.coeffs, "shapes": shapes}

    def save_npz(self, path: str | os.PathLike[str], **extra: NDArray[Any]) -> None:
        """Writes the flat arrays, the order and the exact degree (-1 for
        None), the field shape, the field points (when known), the variable
        names and the units, and any `extra` arrays to an .npz file, named
        as `npz_file(path)`. The file is written whole or not at all: an
        interrupted or failed write leaves an existing file as it was."""
        taken = sorted(set(extra) & set(_RESULT_ARRAYS))
        if taken:
            raise ValueError(f"extra arrays may not be named {taken}: the result uses these keys")
        arrays: dict[str, Any] = {
            **self.stored_arrays(),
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
        with replaced_atomically(npz_file(path)) as temporary, open(temporary, "wb") as file:
            np.savez(file, **arrays)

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
                    unpack_output_batch(data, _stored_dimension(data)),
                    None if order < 0 else order,
                    None if exact < 0 else exact,
                    tuple(int(size) for size in data["field_shape"]) if "field_shape" in data
                    else _checks.FLAT_SHAPE,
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
        mine, theirs = self.stored_arrays(), other.stored_arrays()
        return mine.keys() == theirs.keys() and all(
            mine[key].shape == theirs[key].shape and mine[key].tobytes() == theirs[key].tobytes()
            for key in mine
        )


def first_derivatives(group: SeriesGroup, exact_degree: int | None) -> NDArray[np.complex128]:
    """dS / dx_v at the expansion point of every series S of `group`, shape
    (n_series, dimension): the coefficients of the degree-1 terms."""
    _check_known(group, 1, exact_degree)
    return group.first_derivatives()


def second_derivatives(group: SeriesGroup, exact_degree: int | None) -> NDArray[np.complex128]:
    """d^2 S / (dx_v dx_w) at the expansion point of every series S of
    `group`, shape (n_series, dimension, dimension): the coefficient of
    x_v x_w, twice that of x_v^2."""
    _check_known(group, 2, exact_degree)
    return group.second_derivatives()


def _check_known(group: SeriesGroup, degree: int, exact_degree: int | None) -> None:
    """Refuses a derivative of a degree above `exact_degree` when there
    are variables to differentiate by."""
    if group.dimension and exact_degree is not None and degree > exact_degree:
        raise ValueError(f"a derivative of degree {degree} is not known: this field is exact up "
                         f"to degree {exact_degree} (evaluate to a higher order)")


def _stored_dimension(data: Mapping[str, NDArray[Any]]) -> int:
    """The number of variables of a result file's terms."""
    if "exponents" in data:
        return int(data["exponents"].shape[1])
    if "dimension" not in data:
        raise ValueError("'monomial_keys' needs 'dimension', the number of variables")
    return int(data["dimension"])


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
    if not names & set(_EXPONENT_ARRAYS):
        missing.insert(0, _EXPONENT_ARRAYS[0])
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
