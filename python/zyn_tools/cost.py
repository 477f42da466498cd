"""The cost guard of untruncated calls: their memory estimated from the
inputs before the call, and refused when it would not fit.

|r|^-1 is a 16-term binomial series in r^2, so for coordinates of degree d
it has degree 30 d, |r|^-3 degree 90 d, and dl x r / |r|^3 degree 91 d plus
the degree of dl. A field component in k variables then has at most
C(D + k, k) terms, the monomials of degree <= D: the README's term count.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import math
import os
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from . import openmp
from .flat import SeriesGroup
from .problem import UNTRUNCATED_ISQRT_TERMS, FieldProblem

# The back end's result, its packed arrays and the companion's copies (a
# chunked run keeps the chunks and their merge) add up to about this many
# times the result's own size; measured 2.3.
_RESULT_COPIES = 2.5
# Series of one pair's size that each thread holds while it computes; measured about 7.
_SERIES_PER_THREAD = 8
# Degree of dl x r / |r|^3 per degree of the coordinates.
_FIELD_DEGREE_PER_COORDINATE_DEGREE = 3 * 2 * (UNTRUNCATED_ISQRT_TERMS - 1) + 1


class ResultTooLarge(MemoryError):
    """An untruncated call refused before it starts: its estimated memory
    exceeds what the system has available. `summary` says how much of what."""

    def __init__(self, summary: str) -> None:
        super().__init__(f"{summary}: use order=N for the exact Taylor coefficients up to "
                         "degree N, or allow_large=True to run it anyway")
        self.summary = summary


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


def _monomials(degree: int, n_variables: int) -> int:
    """Monomials of total degree <= `degree` in `n_variables` variables."""
    return math.comb(degree + n_variables, n_variables)


def _field_terms_per_point(problem: FieldProblem) -> tuple[NDArray[np.int64], int]:
    """The bound on the terms of one field component at every field point,
    and the largest bound of a single pair. Elements with the same
    variables and degrees make the same monomials, so only distinct
    profiles of elements and of field points are counted."""
    sources, dl, points = (_vector_profiles(group) for group in
                           (problem.source_points, problem.dl_vectors, problem.field_points))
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
        union_bound = _monomials(max(degree for degree, _ in pair_bounds),
                                 int(all_variables.sum()))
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
    return degree, _monomials(degree, n_variables)


def _estimate_untruncated(problem: FieldProblem) -> _CostEstimate:
    """The memory an untruncated call of `problem` needs, about."""
    per_point, largest_pair = _field_terms_per_point(problem)
    field_terms = 3 * int(per_point.sum())
    bytes_per_term = 16 + 4 * problem.dimension
    threads = openmp.max_threads() or os.cpu_count() or 1
    working = threads * _SERIES_PER_THREAD * largest_pair * bytes_per_term
    total = int(_RESULT_COPIES * field_terms * bytes_per_term) + working
    return _CostEstimate(field_terms, largest_pair, total)


def _available_memory() -> int | None:
    """Bytes the system can give without swapping (None: unknown)."""
    try:
        with open("/proc/meminfo", encoding="ascii") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, AttributeError):
        return None


def check_untruncated_cost(problem: FieldProblem) -> None:
    """Raises ResultTooLarge when the untruncated call of `problem` would
    need more memory than is available."""
    available = _available_memory()
    if available is None:
        return
    estimate = _estimate_untruncated(problem)
    if estimate.bytes > available:
        raise ResultTooLarge(
            f"an untruncated call would need about {_gibibytes(estimate.bytes)} "
            f"({estimate.field_terms:.3g} terms over {problem.n_field_points} field points, "
            f"up to {estimate.largest_pair_terms:.3g} per element and field point), but "
            f"{_gibibytes(available)} is available")


def _gibibytes(size: int) -> str:
    return f"{size / 2**30:.3g} GiB"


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
