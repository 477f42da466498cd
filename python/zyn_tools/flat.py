"""The back end's flat layout: many series of one dimension in three arrays.

A group of series is a count array (terms per series) plus the terms of all
series back to back. The back end's input batch is a four-entry header
(source points, dl vectors, field points, dimension) followed by the counts of
the three groups; the segments' batch a three-entry header (segments, field
points, dimension) followed by the counts of the starts, ends, currents and
field points; an output batch a one-entry header (field points) followed by
the counts of the 3 * field points field series.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from functools import cached_property
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _checks, monomials
from .monomials import DenseRows, KeyRows, TermRows
from .series import Series, first_derivative_table, lowest_exact_degree, second_derivative_table


@dataclass(frozen=True, init=False)
class SeriesGroup:
    """Series of one dimension in flat form; series s owns the terms
    offsets[s]:offsets[s + 1] of `rows` and `coeffs`.

    `rows` holds the terms' exponents: dense rows, or monomial keys (each
    term's variables with repetition, `monomials.KeyRows`), which a field in
    many variables to a low order takes as a tenth or less of the memory.
    `exponents` gives dense rows either way (built when asked for).

    The terms of each series must be in the back end's order, as a Series
    keeps them, for a group that goes to the back end; `from_series` builds
    a group that is.

    `exact_degree` is the highest total degree known exactly in every series
    of the group (None: all degrees), as `Series.exact_degree`; the series
    that `series` gives carry it.
    """

    counts: NDArray[np.int32]
    rows: TermRows
    coeffs: NDArray[np.complex128]
    exact_degree: int | None

    def __init__(self, counts: ArrayLike, exponents: ArrayLike | TermRows, coeffs: ArrayLike,
                 exact_degree: int | None = None) -> None:
        counts = np.asarray(counts)
        if counts.size and not np.issubdtype(counts.dtype, np.integer):
            raise TypeError(f"counts must hold integers, got dtype {counts.dtype}")
        if counts.ndim != 1:
            raise ValueError(f"counts must have one axis, got shape {counts.shape}")
        if counts.size and counts.min() < 0:
            raise ValueError(f"counts must not be negative, found {counts.min()}")
        if counts.size and counts.max() > _checks.INT32_MAX:
            raise ValueError(f"counts must fit in 32 bits, found {counts.max()}")
        rows = exponents if isinstance(exponents, (DenseRows, KeyRows)) else DenseRows(
            _checks.exponent_rows(exponents))
        object.__setattr__(self, "counts", np.ascontiguousarray(counts, dtype=np.int32))
        object.__setattr__(self, "rows", rows)
        object.__setattr__(self, "coeffs", _checks.coefficients(coeffs))
        object.__setattr__(self, "exact_degree", _checks.exact_degree(exact_degree))
        self.__post_init__()

    def __post_init__(self) -> None:
        total = int(self.counts.sum(dtype=np.int64))
        if len(self.rows) != total or self.coeffs.shape[0] != total:
            raise ValueError(
                f"the counts add up to {total} terms, but there are "
                f"{len(self.rows)} exponent rows and {self.coeffs.shape[0]} coefficients"
            )

    @classmethod
    def from_engine(cls, counts: NDArray[np.int32], exponents: NDArray[np.int32] | TermRows,
                    coeffs: NDArray[np.complex128]) -> SeriesGroup:
        """The arrays of a compiled module's result (or keyed terms that the
        package computed), taken as they are: they come in the group's
        dtypes and layout, and nothing else holds them, so neither a copy
        nor a check is needed."""
        group = object.__new__(cls)
        rows = exponents if isinstance(exponents, (DenseRows, KeyRows)) else DenseRows(exponents)
        for name, value in (("counts", counts), ("rows", rows), ("coeffs", coeffs)):
            object.__setattr__(group, name, value)
        object.__setattr__(group, "exact_degree", None)
        return group

    @classmethod
    def of_constants(cls, values: NDArray[np.complex128], dimension: int) -> SeriesGroup:
        """A series per value, the value its constant term (none for a
        zero); for real values their real_constants are known at once.
        `values` are finite complex numbers, as `_checks` gives them: the
        group's arrays are made here, so they are not checked again."""
        flat = values.reshape(-1)
        nonzero = flat != 0
        coeffs = flat[nonzero]
        group = cls.from_engine(nonzero.astype(np.int32), monomials.constant_rows(len(coeffs), dimension), coeffs)
        if not flat.imag.any():
            # Where cached_property keeps its value; + 0.0 makes a dropped
            # -0.0 the 0.0 that constant_terms gives.
            group.__dict__["real_constants"] = flat.real + 0.0
        return group

    @classmethod
    def from_series(cls, series: Sequence[Series], dimension: int) -> SeriesGroup:
        dimension = _checks.dimension(dimension)
        for index, item in enumerate(series):
            if not isinstance(item, Series):
                raise TypeError(f"series {index} is a {type(item).__name__}, not a Series")
            if item.dimension != dimension:
                raise ValueError(
                    f"series {index} has dimension {item.dimension}, expected {dimension}"
                )
        counts = np.array([item.n_terms for item in series], dtype=np.int32)
        exponents = monomials.concatenate([item.rows for item in series], dimension)
        coeffs = np.concatenate([np.zeros(0, np.complex128)] + [item.coeffs for item in series])
        return cls(counts, exponents, coeffs,
                   lowest_exact_degree(*(item.exact_degree for item in series)))

    @classmethod
    def concatenate(cls, groups: Sequence[SeriesGroup]) -> SeriesGroup:
        if not groups:
            raise ValueError("nothing to concatenate")
        dimensions = {group.dimension for group in groups}
        if len(dimensions) != 1:
            raise ValueError(f"series groups of different dimensions: {sorted(dimensions)}")
        kind = type(groups[0])
        if issubclass(kind, DeferredGroup) and all(type(group) is kind for group in groups):
            joined = kind.joined(groups)
            if joined is not None:
                return joined
        return cls(
            np.concatenate([group.counts for group in groups]),
            monomials.concatenate([group.rows for group in groups], dimensions.pop()),
            np.concatenate([group.coeffs for group in groups]),
            lowest_exact_degree(*(group.exact_degree for group in groups)),
        )

    @classmethod
    def add(cls, first: SeriesGroup, second: SeriesGroup) -> SeriesGroup:
        """Series s of the result is series s of `first` plus series s of `second`."""
        if first.n_series != second.n_series or first.dimension != second.dimension:
            raise ValueError(f"cannot add {first.n_series} series of dimension {first.dimension} "
                             f"to {second.n_series} of dimension {second.dimension}")
        series_ids = np.repeat(np.tile(np.arange(first.n_series), 2),
                               np.concatenate((first.counts, second.counts)))
        rows = monomials.concatenate([first.rows, second.rows], first.dimension)
        coeffs = np.concatenate((first.coeffs, second.coeffs))
        merged, coeffs, series_ids = monomials.merge_terms(rows, coeffs, series_ids)
        counts = np.bincount(series_ids, minlength=first.n_series).astype(np.int32)
        return cls(counts, merged, coeffs,
                   lowest_exact_degree(first.exact_degree, second.exact_degree))

    @property
    def dimension(self) -> int:
        return self.rows.dimension

    @property
    def exponents(self) -> NDArray[np.int32]:
        """Dense exponent rows, shape (terms, dimension): built for keyed
        terms, which then take a row of `dimension` numbers each."""
        return self.rows.dense()

    @property
    def n_series(self) -> int:
        return int(self.counts.shape[0])

    @property
    def offsets(self) -> NDArray[np.int64]:
        return np.concatenate(([0], np.cumsum(self.counts, dtype=np.int64)))

    def series(self, index: int, exact_degree: int | None = None) -> Series:
        """Series `index`, exact to the lower of `exact_degree` and the group's."""
        start, stop = self.offsets[index], self.offsets[index + 1]
        return Series(self.rows.take(slice(start, stop)), self.coeffs[start:stop],
                      lowest_exact_degree(exact_degree, self.exact_degree))

    def all_finite(self) -> bool:
        """Every coefficient finite."""
        return bool(np.isfinite(self.coeffs).all())

    def first_derivatives(self) -> NDArray[np.complex128]:
        """dS / dx_v at the expansion point of every series S, shape
        (n_series, dimension): the coefficients of the degree-1 terms."""
        return first_derivative_table(*self.terms_of_degree(1), self.n_series, self.dimension)

    def second_derivatives(self) -> NDArray[np.complex128]:
        """d^2 S / (dx_v dx_w) at the expansion point of every series S,
        shape (n_series, dimension, dimension): the coefficient of x_v x_w,
        twice that of x_v^2."""
        return second_derivative_table(*self.terms_of_degree(2), self.n_series, self.dimension)

    def terms_of_degree(self, degree: int
                        ) -> tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.complex128]]:
        """The series index, variables with repetition (terms, degree) and
        coefficient of every term of total degree `degree`."""
        selected = np.flatnonzero(self.rows.degrees() == degree)
        series = np.repeat(np.arange(self.n_series, dtype=np.int64), self.counts)[selected]
        return series, self.rows.take(selected).keys(degree), self.coeffs[selected]

    def used_variables(self) -> NDArray[np.int64]:
        """The variables of the terms, ascending."""
        return self.rows.used_variables()

    def lowest_variable_degree(self) -> int | None:
        """The lowest total degree above 0 among the non-zero terms (None: no such term)."""
        degrees = self.rows.degrees()
        varying = degrees[(degrees > 0) & (self.coeffs != 0)]
        return int(varying.min()) if varying.size else None

    @cached_property
    def real_constants(self) -> NDArray[np.float64] | None:
        """Every series' value, shape (n_series,), when the group holds real
        constants only; else None. Kept with the group: the chunks of a
        problem share its sources' groups."""
        if self.rows.degrees().max(initial=0) > 0 or self.coeffs.imag.any():
            return None
        return self.constant_terms().real

    def constant_terms(self) -> NDArray[np.complex128]:
        """The constant term of every series, shape (n_series,)."""
        constant = self.rows.degrees() == 0
        series = np.repeat(np.arange(self.n_series), self.counts)[constant]
        coeffs = self.coeffs[constant]
        # bincount adds in term order, as np.add.at would, many times faster.
        values = np.zeros(self.n_series, np.complex128)
        values.real = np.bincount(series, coeffs.real, self.n_series)
        values.imag = np.bincount(series, coeffs.imag, self.n_series)
        return values

    def to_series(self) -> list[Series]:
        return _series_of(self)

    def slice(self, start: int, stop: int) -> SeriesGroup:
        """Series start to stop - 1, as a group of their own."""
        offsets = self.offsets
        first, last = offsets[start], offsets[stop]
        return SeriesGroup(
            self.counts[start:stop], self.rows.take(slice(first, last)), self.coeffs[first:last],
            self.exact_degree,
        )

    def with_coeffs(self, coeffs: NDArray[np.complex128]) -> SeriesGroup:
        """The same terms with other coefficients, one per term."""
        return SeriesGroup(self.counts, self.rows, coeffs, self.exact_degree)


_TERM_FIELDS = ("counts", "rows", "coeffs")


class DeferredGroup(SeriesGroup):
    """A group that holds what its terms are made from and makes them
    (counts, rows, coeffs: make_terms) when one is first read. Subclasses
    answer what they can without them."""

    # What the alternate constructors make is a group of terms, also when
    # called through a deferred group.
    from_engine = SeriesGroup.from_engine
    of_constants = SeriesGroup.of_constants
    from_series = SeriesGroup.from_series
    concatenate = SeriesGroup.concatenate
    add = SeriesGroup.add

    def __getattr__(self, name: str) -> Any:
        # Reached only while the terms are not made.
        if name not in _TERM_FIELDS:
            raise AttributeError(name)
        terms = self.make_terms()
        for field in _TERM_FIELDS:
            self.__dict__[field] = getattr(terms, field)
        return self.__dict__[name]

    def make_terms(self) -> SeriesGroup:
        raise NotImplementedError

    @classmethod
    def joined(cls, groups: Sequence[SeriesGroup]) -> SeriesGroup | None:
        """Groups of this kind one after another as one, still deferred,
        where they allow it (chunks of one run); None: as terms."""
        return None


class VectorSeriesGroup(SeriesGroup):
    """A group of vectors, three series (x, y, z) per item: item j is series
    3j to 3j + 2. It goes to FieldProblem as it is, and reads as a sequence
    of (Series, Series, Series) triples, each built when asked for."""

    def __post_init__(self) -> None:
        super().__post_init__()
        if self.n_series % 3:
            raise ValueError(f"a vector group needs three series per vector, got {self.n_series}")

    def __len__(self) -> int:
        return self.n_series // 3

    def __getitem__(self, index: int) -> tuple[Series, Series, Series]:
        item = 3 * _item_index(index, len(self))
        x, y, z = _series_of(self, item, item + 3)
        return x, y, z

    def __iter__(self) -> Iterator[tuple[Series, Series, Series]]:
        series = iter(_series_of(self))
        return zip(series, series, series)


class ScalarSeriesGroup(SeriesGroup):
    """A group read as a sequence of its series, each built when asked for."""

    def __len__(self) -> int:
        return self.n_series

    def __getitem__(self, index: int) -> Series:
        return self.series(_item_index(index, len(self)))

    def __iter__(self) -> Iterator[Series]:
        return iter(_series_of(self))


def _item_index(index: int, length: int) -> int:
    """A sequence index (negative ones from the end) checked against `length`."""
    if not _checks.is_integer(index):
        raise TypeError(f"indices must be integers, not {type(index).__name__}")
    position = int(index) + length if index < 0 else int(index)
    if not 0 <= position < length:
        raise IndexError(f"index {index} out of range for {length} items")
    return position


def _series_of(group: SeriesGroup, first: int = 0, stop: int | None = None) -> list[Series]:
    """Series first to stop - 1 of `group` (default: all), carrying its exact
    degree; one pass over the offsets."""
    offsets = group.offsets[first:(group.n_series if stop is None else stop) + 1]
    return [Series(group.rows.take(slice(begin, end)), group.coeffs[begin:end], group.exact_degree)
            for begin, end in zip(offsets[:-1], offsets[1:])]


class InputBatch(NamedTuple):
    """The three arguments of the back end's call, in its order."""

    all_exponents: NDArray[np.int32]
    all_coeffs: NDArray[np.complex128]
    shapes: NDArray[np.int32]


def _batch_header(entries: Mapping[str, int]) -> NDArray[np.int32]:
    """A batch's header entries ({name: value}) as int32, each checked to fit."""
    for name, value in entries.items():
        if not 0 <= value <= _checks.INT32_MAX:
            raise ValueError(f"{name} is {value}, more than the flat layout's 32-bit entries hold "
                             f"({_checks.INT32_MAX})")
    return np.array(list(entries.values()), np.int32)


def pack_input_batch(
    source_points: SeriesGroup, dl_vectors: SeriesGroup, field_points: SeriesGroup
) -> InputBatch:
    """Lays out three vector groups (three series per item) as one input batch."""
    return _packed_batch({"n_source_points": source_points.n_series // 3,
                          "n_dl_vectors": dl_vectors.n_series // 3,
                          "n_field_points": field_points.n_series // 3,
                          "dimension": field_points.dimension},
                         (source_points, dl_vectors, field_points))


def pack_segment_batch(starts: SeriesGroup, ends: SeriesGroup, currents: SeriesGroup,
                       field_points: SeriesGroup) -> InputBatch:
    """Lays out straight segments (vector groups of starts and ends, a
    current series per segment) and field points as the segments' batch:
    its header is segments, field points, dimension."""
    return _packed_batch({"n_segments": currents.n_series,
                          "n_field_points": field_points.n_series // 3,
                          "dimension": field_points.dimension},
                         (starts, ends, currents, field_points))


def _packed_batch(header: Mapping[str, int], groups: Sequence[SeriesGroup]) -> InputBatch:
    """The header's entries, then the groups' counts, terms and coefficients back to back."""
    merged = SeriesGroup.concatenate(groups)
    shapes = np.concatenate((_batch_header(header), merged.counts))
    return InputBatch(merged.exponents.reshape(-1), merged.coeffs, shapes)


def unpack_output_batch(result: Mapping[str, NDArray[Any]], dimension: int) -> SeriesGroup:
    """The 3 * field points field series of a result dictionary in the back
    end's layout, every array checked. Instead of "exponents" it may hold
    "monomial_keys", the terms' variables with repetition (`monomials`)."""
    counts = _output_counts(result)
    if "monomial_keys" in result:
        return SeriesGroup(counts, KeyRows.checked(result["monomial_keys"], dimension),
                           result["coeffs"])
    return SeriesGroup(counts, _output_exponents(result, dimension), result["coeffs"])


def unpack_engine_output(result: Mapping[str, NDArray[Any]], dimension: int) -> SeriesGroup:
    """The field series of a compiled module's result (its terms as
    "exponents" or "monomial_keys"); its arrays are taken as they are."""
    rows: NDArray[np.int32] | KeyRows
    if "monomial_keys" in result:
        rows = KeyRows(result["monomial_keys"], dimension)
    else:
        rows = _output_exponents(result, dimension)
    return SeriesGroup.from_engine(_output_counts(result), rows, np.asarray(result["coeffs"]))


def _output_counts(result: Mapping[str, NDArray[Any]]) -> NDArray[np.int32]:
    """The term counts of an output batch, its header checked."""
    shapes = np.asarray(result["shapes"])
    if shapes.ndim != 1 or not shapes.size or not np.issubdtype(shapes.dtype, np.integer):
        raise ValueError(f"result shapes must be a list of integers led by the number of field "
                         f"points, got {shapes.dtype} of shape {shapes.shape}")
    n_field_points = int(shapes[0])
    if shapes.shape != (3 * n_field_points + 1,):
        raise ValueError(f"result shapes has {shapes.shape[0]} entries for "
                         f"{n_field_points} field points")
    return shapes[1:].astype(np.int32, copy=False)


def _output_exponents(result: Mapping[str, NDArray[Any]], dimension: int) -> NDArray[np.int32]:
    exponents = np.asarray(result["exponents"])
    if exponents.ndim != 2 or exponents.shape[1] != dimension:
        raise ValueError(f"result exponents of shape {exponents.shape} do not have "
                         f"{dimension} columns")
    return exponents
