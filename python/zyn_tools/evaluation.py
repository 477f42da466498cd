"""Calling the back end: one call, or field points in chunks of one call each.

With `order=None` the untruncated series module computes the field; with an
integer order the truncated engine computes its exact Taylor coefficients up
to that total degree.
"""

from __future__ import annotations

import functools
import math
import multiprocessing
import sys
import threading
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any, Protocol

import numpy as np
from tqdm import tqdm

from . import _checks, _taylor
from .cost import check_cost, estimate_untruncated, return_memory_to_system
from .flat import SeriesGroup
from .problem import FieldProblem
from .result import FieldResult
from .series import lowest_exact_degree
from .sources import UNTRUNCATED_TERM_NANOSECONDS, required_order

DEFAULT_CHUNK_SIZE = 64


class FieldOverflowError(ValueError):
    """A coefficient of the field beyond double precision: the engine gave an
    infinity or NaN."""


def evaluate_field(problem: FieldProblem, order: int | None = None,
                   variables: Sequence[str] = (), allow_large: bool = False,
                   progress: bool | None = None) -> FieldResult:
    """The field of `problem`: untruncated series for `order=None`, else the
    exact Taylor coefficients of total degree <= order. Straight segments,
    coils and a yoke's images need an order; the fields of all the
    problem's sources are added up.

    The result keeps the problem's field shape and field points; `variables`
    names the variables (default: the problem's names, else x0, x1, ...). A call whose estimated memory
    exceeds what is available raises ResultTooLarge (a MemoryError) before
    it starts, unless `allow_large` is true.

    `progress=None` shows a progress bar on a terminal (stderr) for a call
    estimated to take more than a few seconds, True always, False never.
    With the bar the field points run in chunks as in evaluate_chunked
    (the same bits), and Ctrl-C raises its ChunkedRunInterrupted, a
    KeyboardInterrupt holding the finished chunks."""
    order = _checks.order(order)
    _check_order(problem, order)
    if _shows_progress(problem, order, progress):
        return evaluate_chunked(problem, _progress_chunk_size(problem.n_field_points), True,
                                order, variables, allow_large)
    if not allow_large:
        check_cost(problem, order)
    parts = [_finite(_call_back_end(source.field, problem.field_points, order), problem)
             for source in problem.evaluated_sources]
    exact_degree = lowest_exact_degree(problem.input_exact_degree(),
                                       problem.untruncated_exact_degree() if order is None else order)
    return FieldResult(parts[0] if len(parts) == 1 else functools.reduce(SeriesGroup.add, parts), order,
                       exact_degree, problem.field_shape, problem.field_point_values(),
                       tuple(variables) or problem.variables)


def _check_order(problem: FieldProblem, order: int | None) -> None:
    """Refuses at once, before any table or estimate, an order that the
    problem's sources cannot take."""
    if problem.requires_order:
        order = required_order(order, "straight segments")
    if order is not None:
        for source in problem.sources:
            source.check_order(order)


def _finite(field: SeriesGroup, problem: FieldProblem) -> SeriesGroup:
    """`field`, when every coefficient is finite; FieldOverflowError names
    the first field point (by its coordinates: chunks number their points
    anew) where one is not."""
    if field.all_finite():
        return field
    overflowed = np.flatnonzero(~np.isfinite(field.coeffs))
    if overflowed.size:
        term = int(overflowed[0])
        series = int(np.searchsorted(np.cumsum(field.counts), term, "right"))
        point = problem.field_point_values().reshape(-1, 3)[series // 3]
        coordinates = ", ".join(f"{value:g}" for value in (point if point.imag.any() else point.real))
        degree = int(field.rows.take(overflowed[:1]).degrees()[0])
        raise FieldOverflowError(f"the field at ({coordinates}) has a coefficient of degree {degree} "
                                 "beyond double precision: the point is too close to a source for "
                                 "this order, or the sources are too strong")
    return field


def _call_back_end[Result](function: Callable[..., Result], *arguments: Any, **options: Any) -> Result:
    try:
        return function(*arguments, **options)
    except MemoryError:
        return_memory_to_system()
        raise


def _chunk_bounds(n_field_points: int, chunk_size: int) -> list[tuple[int, int]]:
    """Consecutive (start, stop) ranges of at most `chunk_size` field points."""
    size = _checks.integer(chunk_size, "chunk_size", minimum=1)
    return [(start, min(start + size, n_field_points)) for start in range(0, n_field_points, size)]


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


_PROGRESS_AFTER_SECONDS = 3
_PROGRESS_STEPS = 100
# The truncated engine shares a call of this many field points out by whole
# points, a smaller one by ranges of each point's sources (the same bits
# either way, at more items and partial sums).
_WHOLE_POINT_CALL = _taylor.POINTS_FOR_WHOLE_POINT_ITEMS


def _estimated_nanoseconds(problem: FieldProblem, order: int | None) -> int:
    """About how long evaluate_field(problem, order) takes, from the problem's
    size alone (integers: coefficient counts may exceed any float)."""
    if order is None:
        field_terms = estimate_untruncated(problem).field_terms
        return UNTRUNCATED_TERM_NANOSECONDS * problem.n_sources * field_terms
    points = problem.field_points
    return sum(problem.n_field_points * source.nanoseconds_per_point(points, order)
               + source.call_nanoseconds(points, order) for source in problem.evaluated_sources)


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
    _WHOLE_POINT_CALL points unless it is the whole run, so that every
    chunk's call shares out whole points, as the single call would."""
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


class ChunkRun(Protocol):
    """Field-point chunks being computed, in order."""

    def steps(self) -> Iterable[object]:
        """One item as each chunk finishes."""
        ...

    def finished(self) -> list[FieldResult]:
        """Stops the run; the chunks finished in order from the first."""
        ...

    def results(self) -> list[FieldResult]:
        """Every chunk, once all have finished."""
        ...


ChunkRunner = Callable[[list[FieldProblem], int | None, tuple[str, ...]], ChunkRun]
"""Sets chunks running, given the chunks, the order and the variable names."""


def run_in_chunks(problem: FieldProblem, chunk_size: int, progress: bool | None,
                  order: int | None, variables: Sequence[str], allow_large: bool,
                  start: ChunkRunner) -> FieldResult:
    """The field of `problem`, its field points cut into chunks of
    `chunk_size` that `start` sets running, merged in order. The cost guard
    judges the whole run (unless `allow_large`); Ctrl-C raises
    ChunkedRunInterrupted, which holds the chunks finished in order."""
    order = _checks.order(order)
    _check_order(problem, order)
    chunks = split_field_points(problem, chunk_size)
    if not chunks:
        return evaluate_field(problem, order, variables)
    if not allow_large:
        check_cost(problem, order, chunk_size)
    run = start(chunks, order, tuple(variables))
    try:
        for _ in _progress_bar(run.steps(), len(chunks), progress):
            pass
    except KeyboardInterrupt as interruption:
        raise _interrupted_run(run.finished(), problem, order, variables) from interruption
    return FieldResult.merge(run.results()).reshaped(problem.field_shape)


@dataclass
class _LocalRun:
    """The chunks one after the other, in this process."""

    chunks: list[FieldProblem]
    order: int | None
    variables: tuple[str, ...]
    done: list[FieldResult] = field(default_factory=list)

    def steps(self) -> Iterator[FieldResult]:
        for chunk in self.chunks:
            self.done.append(evaluate_field(chunk, self.order, self.variables, allow_large=True,
                                            progress=False))
            yield self.done[-1]

    def finished(self) -> list[FieldResult]:
        return self.done

    def results(self) -> list[FieldResult]:
        return self.done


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
    return run_in_chunks(problem, chunk_size, progress, order, variables, allow_large, _LocalRun)


def _interrupted_run(done: Sequence[FieldResult], problem: FieldProblem, order: int | None,
                     variables: Sequence[str]) -> ChunkedRunInterrupted:
    """The interruption of a run whose first chunks are `done`."""
    partial = (FieldResult.merge(done) if done
               else evaluate_field(problem.with_field_points(0, 0), order, variables))
    return ChunkedRunInterrupted(partial, problem.n_field_points)
