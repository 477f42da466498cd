"""The variables an engine call is given: only those its inputs use.

The flat layout gives every term a row of `dimension` exponents, and the
engines build their tables over every variable. A problem whose elements,
segments and field points use few of its variables (the others move coils,
or `dimension` is simply huge) therefore goes to them renumbered to the
variables used, and the field comes back renumbered: its terms in the other
variables are exact zeros, which the engines leave out anyway, and
renumbering keeps the order of the rest.
"""

from __future__ import annotations

from dataclasses import dataclass, replace

import numpy as np
from numpy.typing import NDArray

from .flat import SeriesGroup
from .monomials import DenseRows, KeyRows, TermRows
from .problem import FieldProblem


@dataclass(frozen=True)
class EngineProblem:
    """`problem`'s elements, segments and field points in the variables they
    use, `used` (ascending, numbered as in a problem of `dimension`)."""

    problem: FieldProblem
    used: NDArray[np.int64]
    dimension: int

    @property
    def renumbered(self) -> bool:
        return len(self.used) != self.dimension

    def order(self, order: int) -> int:
        """The order to call the engine with: without variables only the
        constant exists (and the engine pads no keys beyond it)."""
        return order if len(self.used) else 0

    def widened(self, field: SeriesGroup) -> SeriesGroup:
        """A field of the engine, in the problem's own variables."""
        if not self.renumbered:
            return field
        return SeriesGroup.from_engine(field.counts, self._widened_rows(field.rows), field.coeffs)

    def _widened_rows(self, rows: TermRows) -> NDArray[np.int32] | KeyRows:
        if isinstance(rows, KeyRows):
            numbers = np.append(self.used, self.dimension).astype(np.int32)
            return KeyRows(numbers[rows.key_array], self.dimension)
        # Inserting columns of zeros keeps the back end's byte order of rows.
        exponents = np.zeros((len(rows), self.dimension), np.int32)
        exponents[:, self.used] = rows.exponents
        return exponents


def engine_problem(problem: FieldProblem) -> EngineProblem:
    """The part of `problem` the flat engines compute (no coils), in the
    variables it uses; `problem` itself when it uses all."""
    groups = _engine_groups(problem)
    used = np.unique(np.concatenate([np.zeros(0, np.int64)]
                                    + [group.rows.used_variables() for group in groups]))
    if len(used) == problem.dimension:
        return EngineProblem(problem, used, problem.dimension)
    source_points, dl_vectors, field_points = (_restricted(group, used) for group in groups[:3])
    segments = problem.segments
    if segments is not None:
        segments = replace(segments, starts=_restricted(segments.starts, used),
                           ends=_restricted(segments.ends, used),
                           currents=_restricted(segments.currents, used))
    return EngineProblem(FieldProblem(source_points, dl_vectors, field_points, segments), used,
                         problem.dimension)


def _engine_groups(problem: FieldProblem) -> list[SeriesGroup]:
    groups = [problem.source_points, problem.dl_vectors, problem.field_points]
    if problem.segments is not None:
        groups += [problem.segments.starts, problem.segments.ends, problem.segments.currents]
    return groups


def _restricted(group: SeriesGroup, used: NDArray[np.int64]) -> SeriesGroup:
    """`group` in the variables `used`, which hold every variable of its terms."""
    rows = group.rows
    local: TermRows
    if isinstance(rows, KeyRows):
        local = KeyRows(np.searchsorted(used, rows.key_array).astype(np.int32), len(used))
    else:
        local = DenseRows(np.ascontiguousarray(rows.exponents[:, used]))
    return SeriesGroup(group.counts, local, group.coeffs, group.exact_degree)
