"""The cost guard: a call's memory estimated from the inputs before the
call, and refused when it would not fit.

Untruncated calls: |r|^-1 is a 16-term binomial series in r^2, so for
coordinates of degree d it has degree 30 d, |r|^-3 degree 90 d, and
dl x r / |r|^3 degree 91 d plus the degree of dl. A field component in k
variables then has at most C(D + k, k) terms, the monomials of degree <= D:
the README's term count.

Truncated calls (order N): every series is dense over the C(N + k, k)
monomials of its k variables; the engine holds the monomials' tables, a few
such series per thread and the field's sums, and the companion the result.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import functools
import operator
import os
import resource
import time
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

from . import _taylor, openmp
from .engine_variables import EngineVariables
from .flat import SeriesGroup
from .truncated import MAX_PRODUCT_TABLE, PRODUCTS_AT_ONCE, basis_size, product_table_size

if TYPE_CHECKING:
    from .coil_motion import CoilMotion
    from .composition import CoilSources
    from .problem import FieldProblem

# The back end's result, its packed arrays and the companion's copies (a
# chunked run keeps the chunks and their merge) add up to about this many
# times the result's own size; measured 2.3.
_RESULT_COPIES = 2.5
# Series of one pair's size that each thread holds while it computes; measured about 7.
_SERIES_PER_THREAD = 8
# Degree of dl x r / |r|^3 per degree of the coordinates.
_FIELD_DEGREE_PER_COORDINATE_DEGREE = 3 * 2 * (_taylor.UNTRUNCATED_ISQRT_TERMS - 1) + 1


_UNTRUNCATED_ADVICE = ("use order=N for the exact Taylor coefficients up to degree N, or "
                       "allow_large=True to run it anyway")
_TRUNCATED_ADVICE = ("lower the order or the number of variables, use fewer field points per call "
                     "(evaluate_chunked), or allow_large=True to run it anyway")


class ResultTooLarge(MemoryError):
    """A call refused before it starts: its estimated memory exceeds what
    the system has available. `summary` says how much of what, `advice`
    what to change."""

    def __init__(self, summary: str, advice: str = _UNTRUNCATED_ADVICE) -> None:
        super().__init__(f"{summary}: {advice}")
        self.summary = summary
        self.advice = advice


@dataclass(frozen=True)
class _CostEstimate:
    """An untruncated call's estimated terms and bytes (upper bounds for
    inputs whose terms do not cancel)."""

    field_terms: int
    """Terms of all field components together."""
    largest_pair_terms: int
    """Terms of the largest series one (field point, element) pair makes."""
    bytes: int


@dataclass(frozen=True)
class _VectorProfiles:
    """Per vector (three series): which variables appear, and the highest total degree."""

    variables: NDArray[np.bool_]
    degree: NDArray[np.int64]


def _vector_profiles(group: SeriesGroup) -> _VectorProfiles:
    n_vectors = group.n_series // 3
    vector_of_term = np.repeat(np.arange(group.n_series) // 3, group.counts)
    variables = np.zeros((n_vectors, group.dimension), bool)
    np.logical_or.at(variables, vector_of_term, group.exponents != 0)
    degree = np.zeros(n_vectors, np.int64)
    np.maximum.at(degree, vector_of_term, group.exponents.sum(axis=1, dtype=np.int64))
    return _VectorProfiles(variables, degree)


def _field_terms_per_point(problem: FieldProblem) -> tuple[NDArray[np.int64], int]:
    """The bound on the terms of one field component at every field point,
    and the largest bound of a single pair. Elements with the same
    variables and degrees make the same monomials, so only distinct
    profiles of elements and of field points are counted."""
    groups = (problem.source_points, problem.dl_vectors, problem.field_points)
    engine = EngineVariables.of(groups)  # without variables nothing uses
    sources, dl, points = (_vector_profiles(engine.restricted(group)) for group in groups)
    if not len(sources.degree) or not len(points.degree):
        return np.zeros(len(points.degree), np.int64), 0
    source_rows = np.unique(np.column_stack((sources.variables | dl.variables,
                                             sources.degree, dl.degree)), axis=0)
    point_rows, point_of_field_point = np.unique(
        np.column_stack((points.variables, points.degree)), axis=0, return_inverse=True)
    bounds = np.zeros(len(point_rows), np.int64)
    largest_pair = 0
    for index, point in enumerate(point_rows):
        pair_bounds = [_pair_terms(point, source) for source in source_rows]
        all_variables = np.any(source_rows[:, :-2], axis=0) | point[:-1].astype(bool)
        union_bound = basis_size(int(all_variables.sum()), max(degree for degree, _ in pair_bounds))
        bounds[index] = min(sum(terms for _, terms in pair_bounds), union_bound)
        largest_pair = max(largest_pair, *(terms for _, terms in pair_bounds))
    return bounds[point_of_field_point.reshape(-1)], largest_pair


def _pair_terms(point: NDArray[np.int64], source: NDArray[np.int64]) -> tuple[int, int]:
    """(degree, terms bound) of a field component of one (field point, element) pair;
    rows are variable flags then degrees (field point: its own; element:
    its position's and its dl's)."""
    n_variables = int((point[:-1].astype(bool) | source[:-2].astype(bool)).sum())
    coordinate_degree = int(max(point[-1], source[-2]))
    degree = _FIELD_DEGREE_PER_COORDINATE_DEGREE * coordinate_degree + int(source[-1])
    return degree, basis_size(n_variables, degree)


def estimate_untruncated(problem: FieldProblem) -> _CostEstimate:
    """The memory an untruncated call of `problem` needs, about."""
    per_point, largest_pair = _field_terms_per_point(problem)
    field_terms = 3 * int(per_point.sum())
    bytes_per_term = 16 + 4 * problem.dimension
    # The threads share out pairs: fewer pairs keep some idle.
    threads = min(openmp.max_threads() or os.cpu_count() or 1, problem.n_field_points * problem.n_sources)
    working = threads * _SERIES_PER_THREAD * largest_pair * bytes_per_term
    total = int(_RESULT_COPIES * field_terms * bytes_per_term) + working + _names_bytes(problem)
    return _CostEstimate(field_terms, largest_pair, total)


# A default variable name in a result ("x12345678", a str) and its place in
# the tuple of names.
_NAME_BYTES = 72


def variable_names_bytes(dimension: int) -> int:
    """A result names every variable: what a huge dimension costs, the
    rest being independent of it (engine_variables.py, monomial keys)."""
    return _NAME_BYTES * dimension


def _names_bytes(problem: FieldProblem) -> int:
    return variable_names_bytes(problem.dimension)


def available_memory() -> int | None:
    """Bytes this process can still get without swapping: the system's
    available memory, or less when the process's address space is limited
    (RLIMIT_AS, less what is already mapped); None when neither is known."""
    known = [size for size in (_system_available(), _address_space_left()) if size is not None]
    return min(known) if known else None


def _address_space_left() -> int | None:
    """RLIMIT_AS less the address space already mapped (None: no limit)."""
    limit, _ = resource.getrlimit(resource.RLIMIT_AS)
    if limit == resource.RLIM_INFINITY:
        return None
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    except (OSError, ValueError, IndexError, StopIteration):
        return limit
    return max(0, limit - mapped)


# A reading of the system's available memory serves this long: a loop of
# small calls would otherwise read /proc/meminfo at each (14 us of a 150 us
# call), and what other processes take or free meanwhile is far below what
# the guard refuses.
_SYSTEM_READING_SECONDS = 0.01
_system_reading: tuple[float, int | None] = (-float("inf"), None)


def _system_available() -> int | None:
    """Bytes the system can give without swapping (None: unknown), read at
    most every _SYSTEM_READING_SECONDS."""
    global _system_reading
    now = time.monotonic()
    read_at, available = _system_reading
    if now - read_at >= _SYSTEM_READING_SECONDS:
        available = _read_system_available()
        _system_reading = (now, available)
    return available


def _read_system_available() -> int | None:
    # Read raw: a text file's line iterator took as long as a tiny call's
    # field.
    try:
        meminfo = os.open("/proc/meminfo", os.O_RDONLY)
        try:
            text = os.read(meminfo, 1 << 16)
        finally:
            os.close(meminfo)
        start = text.index(b"MemAvailable:") + len(b"MemAvailable:")
        return int(text[start:text.index(b"kB", start)]) * 1024
    except (OSError, ValueError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, AttributeError):
        return None


def check_untruncated_cost(problem: FieldProblem) -> None:
    """Raises ResultTooLarge when the untruncated call of `problem` would
    need more memory than is available."""
    available = available_memory()
    if available is None:
        return
    estimate = estimate_untruncated(problem)
    if estimate.bytes > available:
        raise ResultTooLarge(
            f"an untruncated call would need about {_gibibytes(estimate.bytes)} "
            f"({estimate.field_terms:.3g} terms over {problem.n_field_points} field points, "
            f"up to {estimate.largest_pair_terms:.3g} per element and field point, "
            f"{_gibibytes(_names_bytes(problem))} for the names of the variables), but "
            f"{_gibibytes(available)} is available")


def check_memory(n_bytes: int, what: str, advice: str) -> None:
    """Raises ResultTooLarge when `what`, needing about `n_bytes`, would not
    fit in the available memory."""
    available = available_memory()
    if available is not None and n_bytes > available:
        raise ResultTooLarge(f"{what} would need about {_gibibytes(n_bytes)}, but "
                             f"{_gibibytes(available)} is available", advice)


def _gibibytes(size: int) -> str:
    return f"{size / 2**30:.3g} GiB"


# ---- Truncated calls

# Calibration: benchmarks/cost_calibration.py measures the peak resident
# memory above the built problem's (two threads) for every path: elements
# and segments in 1 to 10 variables at orders 0 to 100, a coil at 40,000
# points at order 3, fixed and moving coils at orders 0 to 20 (one coil to
# 5,000 coils, one to 2,000 points, 6 to 9 variables each), the 24 blocks
# of a dipole at 32 and 1001 points. Estimate / peak lies at 1.0 to 1.8
# wherever the peak exceeds 16 MiB (the model counts every array at its
# largest at once, the margin included), 0.65 to 1.4 for peaks of 4 to
# 16 MiB, and below 4 MiB the estimate is below 4 MiB too: no cheap call
# looks costly.
_TRUNCATED_MARGIN = 1.25
# Dense series of one pair that each thread holds, as the kernels count them
# (pair_kernels.h, segment_kernels.h).
ELEMENT_SCRATCH_SERIES = _taylor.ELEMENT_SCRATCH_SERIES
SEGMENT_SCRATCH_SERIES = _taylor.SEGMENT_SCRATCH_SERIES
# A result term: its coefficient as the engine writes it, which the
# companion keeps (16 bytes), and 4 bytes per variable of exponents or,
# fewer at low orders, per entry of its monomial key.
_TERM_COEFFICIENT_BYTES = 16


@dataclass(frozen=True)
class TruncatedEstimate:
    """A truncated call's largest series and its estimated bytes."""

    coefficients: int
    """Coefficients of the largest series, C(N + k, k)."""
    tables: int
    """The monomials' tables and the sources, shared by the threads."""
    per_thread: int
    sums: int
    """The field's sums and output in the engine, while it computes."""
    result: int
    """The result the companion keeps, with its copies."""

    @property
    def bytes(self) -> int:
        working = self.tables + _threads() * self.per_thread + self.sums
        return int(_TRUNCATED_MARGIN * (working + self.result))

    def __add__(self, other: TruncatedEstimate) -> TruncatedEstimate:
        """Two calls one after the other: the working memory of the larger,
        the results of both."""
        return TruncatedEstimate(max(self.coefficients, other.coefficients),
                                 max(self.tables, other.tables), max(self.per_thread, other.per_thread),
                                 max(self.sums, other.sums), self.result + other.result)


def _threads() -> int:
    return openmp.max_threads() or os.cpu_count() or 1


def engine_table_bytes(n_variables: int, order: int) -> int:
    """The truncated engine's tables: the monomials' exponents and degrees, and
    the product table's rows for the lowest degrees that fit its budget."""
    size = basis_size(n_variables, order)
    entries, rows = 0, 0
    for degree in range(order + 1):
        in_degree = basis_size(n_variables, degree) - (basis_size(n_variables, degree - 1) if degree else 0)
        row_entries = in_degree * basis_size(n_variables, order - degree)
        # The product table's entries at most, 4 bytes each.
        if entries + row_entries > _taylor.PRODUCT_TABLE_ENTRIES:
            break
        entries, rows = entries + row_entries, rows + in_degree
    return 4 * (n_variables + 1) * size + 4 * entries + 8 * rows


def engine_call(n_variables: int, dimension: int, order: int, n_points: int, n_sources: int,
                scalar_bytes: int, scratch_series: int) -> TruncatedEstimate:
    """One call of the engine in the `n_variables` its inputs use
    (engine_variables.py): every series dense over their basis, the
    result's terms keyed by `order` variables, or dense rows of
    `dimension` when fewer."""
    order = order if n_variables else 0
    size = basis_size(n_variables, order)
    fields = n_points * 3 * size * scalar_bytes
    sums = fields * _summed_copies(n_points, n_sources, fields)
    terms = 3 * n_points * size
    return TruncatedEstimate(size, engine_table_bytes(n_variables, order) + 9 * n_sources * scalar_bytes,
                             scratch_series * size * scalar_bytes if size > 1 else 0, sums,
                             terms * (_TERM_COEFFICIENT_BYTES + 4 * min(order, dimension)))


def _summed_copies(n_points: int, n_sources: int, fields: int) -> int:
    """The field's sums held at once: with fewer field points than make
    whole-point items, each point's sources are added in a few ranges (the
    engine's plan), whose partial sums are then added up into one more."""
    if n_points >= _taylor.POINTS_FOR_WHOLE_POINT_ITEMS or n_sources < 2 * _taylor.MIN_RANGE_SOURCES:
        return 1
    n_ranges = min(_taylor.MAX_SOURCE_RANGES, n_sources // _taylor.MIN_RANGE_SOURCES,
                   max(1, _taylor.MAX_PARTIAL_SUM_BYTES // max(fields, 1)))
    return n_ranges + (n_ranges > 1)


def _scalar_bytes(*groups: SeriesGroup) -> int:
    """The engine computes in real numbers when every coefficient is real."""
    return 8 if all(not np.any(group.coeffs.imag) for group in groups) else 16


def flat_call(field_points: SeriesGroup, order: int, groups: tuple[SeriesGroup, ...], n_sources: int,
              scratch_series: int, bound: bool) -> TruncatedEstimate:
    """A call of biot_savart_taylor or biot_savart_segments_taylor; with
    `bound`, a quick upper bound that reads no coefficient."""
    return engine_call(EngineVariables.of(groups).n_variables, field_points.dimension, order,
                       field_points.n_series // 3, n_sources, 16 if bound else _scalar_bytes(*groups),
                       scratch_series)


# A coil's composition (composition.py, truncated.py) works on chunks of field
# points (CoilSources.points_per_chunk: the expansions, the shift's powers
# and the terms being added up), forms PRODUCTS_AT_ONCE products at a time
# (or a series' at least, and no more than a chunk makes) with their two
# gathered factors, and keeps the product table of each basis: two indices
# per pair kept, about 80 + 32 k bytes per pair of k variables while it is
# built (and refuses more than MAX_PRODUCT_TABLE pairs).
_PRODUCT_BYTES = 3 * 8
_PAIR_BYTES_BUILT, _PAIR_BYTES_PER_VARIABLE = 80, 32


def coils_estimate(coils: CoilSources, n_points: int, order: int) -> TruncatedEstimate:
    """Each coil's field expansion in the point's three coordinates, then
    its motion composed onto it in the coil's own variables, and the coils'
    terms added up, a chunk of points at a time, into the result; for the
    coils on the series path, also their engine calls."""
    point_size = basis_size(3, order)
    expansion_variables = {index for index in coils.expansion if index is not None}
    n_variables = [len(expansion_variables | set(motion.variables())) for motion in coils.motions]
    if any(product_table_size(n, order) > MAX_PRODUCT_TABLE for n in n_variables):
        # Refused by the composition itself, before any work.
        return TruncatedEstimate(0, 0, 0, 0, 0)
    sizes = [basis_size(n, order) for n in n_variables]
    chunk = coils.points_per_chunk(n_points, order)
    paths = coils.paths(order)
    n_composed = paths.count("composed")
    # The composed coils' bases build product tables, and so do the angles' own of those that turn.
    tabled = {n for n, path in zip(n_variables, paths) if path == "composed"}
    tabled |= {sum(index is not None for index in motion.rotation) for motion in coils.motions} - {0}
    in_jets = order <= _taylor.MAX_JET_ORDER or not n_composed  # vector code, no basis: segment_jets.h
    expansion = TruncatedEstimate(point_size, 0 if in_jets else engine_table_bytes(3, order),
                                  0 if in_jets else SEGMENT_SCRATCH_SERIES * point_size * 8,
                                  8 * 3 * chunk * n_composed * point_size, 0)
    pair_tables = sum(_composition_table_bytes(n, order) for n in tabled)
    products = max((min(max(PRODUCTS_AT_ONCE, product_table_size(n, order)),
                        9 * chunk * n_variables.count(n) * product_table_size(n, order))
                    for n in tabled), default=0)
    in_chunk = 8 * chunk * coils.numbers_per_point(order)
    # Each chunk adds up the terms the coils share: no series holds more
    # than the monomials of all the coils' variables.
    terms = 3 * n_points * min(sum(sizes), basis_size(len(coils.variables()), order))
    # The result keeps each term's `order` variables, not a row of every variable.
    composed = expansion + TruncatedEstimate(max(sizes, default=0), pair_tables, 0,
                                             _PRODUCT_BYTES * products + in_chunk,
                                             terms * (_TERM_COEFFICIENT_BYTES + 4 * order))
    # A coil on the series path: its moved segments, dense over its basis,
    # for the whole run, and an engine call per chunk in its own variables.
    segments = np.diff(coils.bounds)
    series = [coil for coil, path in enumerate(paths) if path == "series"]
    held = sum(_MOVED_SEGMENT_NUMBERS * 8 * int(segments[coil]) * sizes[coil] for coil in series)
    calls = [engine_call(n_variables[coil], n_variables[coil], order, chunk, int(segments[coil]), 8,
                         SEGMENT_SCRATCH_SERIES)
             + TruncatedEstimate(0, _series_input_bytes(coils.motions[coil], int(segments[coil]),
                                                        n_variables[coil], order), 0, 0, 0)
             for coil in series]
    total = functools.reduce(operator.add, calls, composed)
    return replace(total, tables=total.tables + held)


# A moved segment: its start and end (3 series each) and its current.
_MOVED_SEGMENT_NUMBERS = 7


def _series_input_bytes(motion: CoilMotion, n_segments: int, n_variables: int, order: int) -> int:
    """A coil's moved segments as the engine's input, their nonzero terms
    (a coordinate has the turning angles' monomials and a shift at most, a
    current two terms) as groups and again packed in a batch."""
    turning = sum(index is not None for index in motion.rotation)
    terms = n_segments * (6 * (basis_size(turning, order) + 1) + 2)
    return 2 * terms * (_TERM_COEFFICIENT_BYTES + 4 * n_variables)


def _composition_table_bytes(n_variables: int, order: int) -> int:
    """A basis's product table while it is built (the larger moment)."""
    pairs = product_table_size(n_variables, order) if n_variables else 0
    return pairs * (_PAIR_BYTES_BUILT + _PAIR_BYTES_PER_VARIABLE * n_variables)


def _estimate_truncated(problem: FieldProblem, order: int, bound: bool = False) -> TruncatedEstimate:
    """The memory evaluate_field(problem, order) needs, about (with
    `bound`, at most): its sources' calls one after the other, and the
    names of the variables."""
    names = TruncatedEstimate(0, 0, 0, 0, _names_bytes(problem))
    return functools.reduce(operator.add, [source.memory_estimate(problem.field_points, order, bound)
                                           for source in problem.evaluated_sources], names)


def _estimate_truncated_run(problem: FieldProblem, order: int, points_per_call: int | None,
                            bound: bool = False) -> TruncatedEstimate:
    """A run of calls of `points_per_call` field points each (None: one
    call): the working memory of one call, the result of all."""
    whole = _estimate_truncated(problem, order, bound)
    if points_per_call is None or points_per_call >= problem.n_field_points:
        return whole
    call = _estimate_truncated(problem.with_field_points(0, points_per_call), order, bound)
    return replace(call, result=whole.result)


def check_truncated_cost(problem: FieldProblem, order: int, points_per_call: int | None = None) -> None:
    """Raises ResultTooLarge when evaluating `problem` to `order`, in calls
    of `points_per_call` field points (None: one call), would need more
    memory than is available."""
    available = available_memory()
    if available is None or _estimate_truncated_run(problem, order, points_per_call, bound=True).bytes <= available:
        return
    estimate = _estimate_truncated_run(problem, order, points_per_call)
    names = _names_bytes(problem)
    if estimate.bytes > available:
        raise ResultTooLarge(
            f"order {order} in {problem.dimension} variables would need about "
            f"{_gibibytes(estimate.bytes)} ({estimate.coefficients:,} coefficients per series: "
            f"{_gibibytes(estimate.tables)} of tables, {_gibibytes(estimate.per_thread)} per thread, "
            f"{_gibibytes(estimate.sums + estimate.result - names)} for the field, "
            f"{_gibibytes(names)} for the names of the variables), but "
            f"{_gibibytes(available)} is available", _TRUNCATED_ADVICE)


def check_cost(problem: FieldProblem, order: int | None, points_per_call: int | None = None) -> None:
    """The cost guard of evaluating `problem` to `order` (None: untruncated)
    in calls of `points_per_call` field points (None: one call)."""
    if order is None:
        check_untruncated_cost(problem)
    else:
        check_truncated_cost(problem, order, points_per_call)


def return_memory_to_system() -> None:
    """Gives the heap's free pages back to the system (glibc only): after
    a MemoryError the threads' arenas keep what the call freed."""
    name = ctypes.util.find_library("c")
    try:
        trim = ctypes.CDLL(name).malloc_trim
    except (OSError, AttributeError, TypeError):
        return
    trim.argtypes = [ctypes.c_size_t]
    trim(0)
