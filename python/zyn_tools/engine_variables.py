"""The variables an engine call is given: only those its inputs use.

The flat layout gives every term a row of `dimension` exponents, and the
engines build their tables over every variable. Sources whose series and
field points use few of the problem's variables (the others move coils, or
`dimension` is simply huge) therefore go to them renumbered to the
variables used, and the field comes back renumbered: its terms in the other
variables are exact zeros, which the engines leave out anyway, and
renumbering keeps the order of the rest.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from .flat import SeriesGroup
from .monomials import DenseRows, KeyRows, TermRows


@dataclass(frozen=True)
class EngineVariables:
    """The variables `used` (ascending, numbered as in a problem of
    `dimension`) by the groups of one engine call."""

    used: NDArray[np.int64]
    dimension: int

    @classmethod
    def of(cls, groups: Sequence[SeriesGroup]) -> EngineVariables:
        # Each group's variables are few and distinct: a set joins them faster than np.unique.
        used = sorted({int(variable) for group in groups for variable in group.used_variables()})
        return cls(np.array(used, np.int64), groups[0].dimension)

    @property
    def n_variables(self) -> int:
        return len(self.used)

    @property
    def renumbered(self) -> bool:
        return len(self.used) != self.dimension

    def order(self, order: int) -> int:
        """The order to call the engine with: without variables only the
        constant exists (and the engine pads no keys beyond it)."""
        return order if len(self.used) else 0

    def restricted(self, group: SeriesGroup) -> SeriesGroup:
        """`group` in the variables used (itself when all are)."""
        if not self.renumbered:
            return group
        rows = group.rows
        local: TermRows
        if isinstance(rows, KeyRows):
            local = KeyRows(np.searchsorted(self.used, rows.key_array).astype(np.int32), len(self.used))
        else:
            local = DenseRows(np.ascontiguousarray(rows.exponents[:, self.used]))
        return SeriesGroup(group.counts, local, group.coeffs, group.exact_degree)

    def widened(self, field: SeriesGroup) -> SeriesGroup:
        """A field of the engine, in the problem's own variables."""
        if not self.renumbered:
            return field
        return SeriesGroup.from_engine(field.counts, self._widened_rows(field.rows), field.coeffs)

    def _widened_rows(self, rows: TermRows) -> NDArray[np.int32] | KeyRows:
        if isinstance(rows, KeyRows):
            return rows.renumbered(self.used, self.dimension)
        # Inserting columns of zeros keeps the back end's byte order of rows.
        exponents = np.zeros((len(rows), self.dimension), np.int32)
        exponents[:, self.used] = rows.exponents
        return exponents
