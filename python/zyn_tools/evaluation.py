"""Calling the back end: one call, or field points in chunks of one call each.

With `order=None` the untruncated series module computes the field; with an
integer order the truncated engine computes its exact Taylor coefficients up
to that total degree.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import zyn_c_backend
from numpy.typing import ArrayLike, NDArray
from tqdm import tqdm

from . import _taylor
from .flat import SeriesGroup, unpack_output_batch
from .problem import FieldProblem
from .series import Series, check_exact_degree

DEFAULT_CHUNK_SIZE = 64


@dataclass(frozen=True)
class FieldResult:
    """The field at every field point: three series (x, y, z) per point.

    `order` is the truncation order it was computed to (None: untruncated);
    `exact_degree` the highest total degree whose coefficients are exact
    (None: all), which the series of `component` carry.
    """

    field: SeriesGroup
    order: int | None = None
    exact_degree: int | None = None

    def __post_init__(self) -> None:
        if self.field.n_series % 3:
            raise ValueError(f"a field result needs three series per point, "
                             f"got {self.field.n_series}")
        object.__setattr__(self, "order", check_order(self.order))
        object.__setattr__(self, "exact_degree", check_exact_degree(self.exact_degree))

    @property
    def n_field_points(self) -> int:
        return self.field.n_series // 3

    @property
    def dimension(self) -> int:
        return self.field.dimension

    def component(self, point: int, axis: int) -> Series:
        """Field component `axis` (0, 1, 2 for x, y, z) at field point `point`."""
        if not 0 <= point < self.n_field_points:
            raise IndexError(f"field point {point} out of range 0..{self.n_field_points - 1}")
        if not 0 <= axis < 3:
            raise IndexError(f"axis {axis} is not 0, 1 or 2")
        return self.field.series(3 * point + axis, self.exact_degree)

    def __getitem__(self, point: int) -> tuple[Series, Series, Series]:
        """The three field components at one field point."""
        x, y, z = (self.component(point, axis) for axis in range(3))
        return x, y, z

    def __len__(self) -> int:
        return self.n_field_points

    def __iter__(self) -> Iterator[tuple[Series, Series, Series]]:
        return (self[point] for point in range(self.n_field_points))

    def gradient(self, point: int, at: ArrayLike | None = None) -> NDArray[np.complex128]:
        """dB_c / dx_v at field point `point`, shape (3, dimension); at the
        expansion point unless `at` gives the variables' values."""
        return np.array([series.gradient(at) for series in self[point]])

    def hessian(self, point: int, at: ArrayLike | None = None) -> NDArray[np.complex128]:
        """d^2 B_c / (dx_v dx_w) at field point `point`, shape (3, dimension, dimension)."""
        return np.array([series.hessian(at) for series in self[point]])

    def constant_terms(self) -> NDArray[np.complex128]:
        """The field's value where every variable is 0, shape (field points, 3)."""
        constant = ~np.any(self.field.exponents, axis=1)
        series_of_term = np.repeat(np.arange(self.field.n_series), self.field.counts)
        values = np.zeros(self.field.n_series, np.complex128)
        np.add.at(values, series_of_term[constant], self.field.coeffs[constant])
        return values.reshape(-1, 3)

    def flat_arrays(self) -> dict[str, NDArray[Any]]:
        """The result in the back end's output layout."""
        shapes = np.concatenate(([self.n_field_points], self.field.counts)).astype(np.int32)
        return {"exponents": self.field.exponents, "coeffs": self.field.coeffs, "shapes": shapes}

    def save_npz(self, path: str | os.PathLike[str], **extra: NDArray[Any]) -> None:
        """Writes the flat arrays, the order and the exact degree (-1 for None),
        and any `extra` arrays to an .npz file."""
        arrays: dict[str, Any] = {
            **self.flat_arrays(),
            "order": np.int64(-1 if self.order is None else self.order),
            "exact_degree": np.int64(-1 if self.exact_degree is None else self.exact_degree),
            **extra,
        }
        np.savez(path, **arrays)

    @classmethod
    def load_npz(cls, path: str | os.PathLike[str]) -> FieldResult:
        with np.load(path) as data:
            exponents = data["exponents"]
            order, exact = (int(data[key]) if key in data else -1
                            for key in ("order", "exact_degree"))
            return cls(unpack_output_batch(data, exponents.shape[1]),
                       None if order < 0 else order, None if exact < 0 else exact)

    @classmethod
    def merge(cls, parts: Sequence[FieldResult]) -> FieldResult:
        """The results of consecutive field-point chunks as one result."""
        orders = {part.order for part in parts}
        if len(orders) > 1:
            raise ValueError(f"cannot merge results of different orders: {orders}")
        exact = [part.exact_degree for part in parts if part.exact_degree is not None]
        return cls(SeriesGroup.concatenate([part.field for part in parts]),
                   orders.pop() if orders else None, min(exact) if exact else None)

    def same_bits(self, other: FieldResult) -> bool:
        """Equal arrays, bit for bit."""
        mine, theirs = self.flat_arrays(), other.flat_arrays()
        return all(
            mine[key].shape == theirs[key].shape and mine[key].tobytes() == theirs[key].tobytes()
            for key in mine
        )


def evaluate_field(problem: FieldProblem, order: int | None = None) -> FieldResult:
    """The field of `problem`: untruncated series for `order=None`, else the
    exact Taylor coefficients of total degree <= order. Straight segments
    need an order; elements and segments together are added up."""
    order = check_order(order)
    parts = []
    if problem.segments is not None:
        if order is None:
            raise ValueError("straight segments are evaluated to a chosen order: "
                             "call evaluate_field(problem, order=N)")
        flat = _taylor.biot_savart_segments_taylor(*problem.segment_batch(), order)
        parts.append(unpack_output_batch(flat, problem.dimension))
    if problem.n_sources or problem.segments is None:
        if order is None:
            flat = zyn_c_backend.biot_savart_c_from_flat_numpy(*problem.input_batch())
        else:
            flat = _taylor.biot_savart_taylor(*problem.input_batch(), order)
        parts.append(unpack_output_batch(flat, problem.dimension))
    exact_degree = problem.untruncated_exact_degree() if order is None else order
    return FieldResult(parts[0] if len(parts) == 1 else SeriesGroup.add(*parts), order,
                       exact_degree)


def check_order(order: int | None) -> int | None:
    if order is None:
        return None
    if isinstance(order, bool) or not isinstance(order, (int, np.integer)):
        raise TypeError(f"order must be an integer or None, got {type(order).__name__}")
    if order < 0:
        raise ValueError(f"order must not be negative, got {order}")
    return int(order)


def chunk_bounds(n_field_points: int, chunk_size: int) -> list[tuple[int, int]]:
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
        for start, stop in chunk_bounds(problem.n_field_points, chunk_size)
    ]


def progress_bar(chunks: Iterable[Any], total: int, show: bool | None) -> Iterable[Any]:
    """Wraps `chunks` in a progress bar on stderr; `show=None` shows it on a terminal only."""
    if show is None:
        show = sys.stderr.isatty()
    bar: Iterable[Any] = tqdm(chunks, total=total, disable=not show, unit="chunk",
                              desc="field points")
    return bar


def evaluate_chunked(
    problem: FieldProblem,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    progress: bool | None = None,
    order: int | None = None,
) -> FieldResult:
    """The field of `problem`, one back-end call per chunk of field points.

    Equal, bit for bit, to evaluate_field(problem, order): every field point
    is summed on its own, over the sources in the same order.
    """
    order = check_order(order)
    chunks = split_field_points(problem, chunk_size)
    if not chunks:
        return evaluate_field(problem, order)
    return FieldResult.merge(
        [evaluate_field(chunk, order) for chunk in progress_bar(chunks, len(chunks), progress)]
    )
