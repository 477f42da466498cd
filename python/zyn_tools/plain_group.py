"""Real numbers given as series (sources, field points, currents): kept as
the numbers, their terms made only when something reads them.

The engines' plain path (point_jets) reads the numbers alone, so a problem
of constant sources at field points that move in their own coordinates
never builds its terms: at thousands of sources, building them took as long
as the field itself.
"""

from __future__ import annotations

from functools import cached_property

import numpy as np
from numpy.typing import NDArray

from . import monomials
from .flat import DeferredGroup, SeriesGroup

FloatArray = NDArray[np.float64]
NO_SHIFTS = (-1, -1, -1)


def moved_variables(shifts: tuple[int, ...]) -> NDArray[np.int64]:
    """The variables that move coordinates (not -1), ascending, once each."""
    return np.array(sorted({k for k in shifts if k >= 0}), np.int64)


def point_terms(values: NDArray[np.complex128], variables: dict[int, int], dimension: int) -> SeriesGroup:
    """Points (n, 3) as series: coordinate c of every point is its value
    (no term for a zero), plus x_k when `variables` maps c to k."""
    if not variables:
        return SeriesGroup.of_constants(values, dimension)
    n_points = values.shape[0]
    # Term slot 0 is a coordinate's constant, slot 1 its variable; the constant
    # comes first in the back end's term order. Terms are keyed by their
    # variable (`dimension` for none): a huge dimension costs nothing here.
    keys = np.full((n_points, 3, 2, 1), dimension, np.int64)
    coeffs = np.zeros((n_points, 3, 2), np.complex128)
    present = np.zeros((n_points, 3, 2), bool)
    coeffs[:, :, 0] = values
    present[:, :, 0] = values != 0
    for c, variable in variables.items():
        keys[:, c, 1] = variable
        coeffs[:, c, 1] = 1.0
        present[:, c, 1] = True
    counts = present.sum(axis=2, dtype=np.int32).reshape(-1)
    return SeriesGroup(counts, monomials.sparse_rows(keys[present], dimension), coeffs[present])


class PlainGroup(DeferredGroup):
    """Series s is the real number values[s], plus x_shifts[s % 3] where
    that is not -1 (points that move in their own coordinates); the terms
    (counts, rows, coeffs) are those point_terms gives, made when first read.

    `values` are finite and owned by the group; `shifts` are all -1 unless
    the series come three a point."""

    values: FloatArray
    shifts: tuple[int, int, int]
    plain_dimension: int

    def __init__(self, values: FloatArray, dimension: int, shifts: tuple[int, int, int] = NO_SHIFTS) -> None:
        # A -0.0 is the 0.0 that the terms (which leave zeros out) give back.
        # Read-only: the chunks of a problem and the kernels share them.
        owned = values.reshape(-1) + 0.0
        owned.setflags(write=False)
        object.__setattr__(self, "values", owned)
        object.__setattr__(self, "shifts", shifts)
        object.__setattr__(self, "plain_dimension", dimension)
        object.__setattr__(self, "exact_degree", None)

    def make_terms(self) -> SeriesGroup:
        variables = {c: k for c, k in enumerate(self.shifts) if k >= 0}
        values = self.values.astype(np.complex128)
        return point_terms(values.reshape(-1, 3) if variables else values, variables, self.plain_dimension)

    @property
    def dimension(self) -> int:
        return int(self.plain_dimension)

    @property
    def n_series(self) -> int:
        return int(self.values.shape[0])

    @property
    def moving(self) -> bool:
        return self.n_series > 0 and self.shifts != NO_SHIFTS

    @cached_property
    def real_constants(self) -> FloatArray | None:
        return None if self.moving else self.values

    def constant_terms(self) -> NDArray[np.complex128]:
        return self.values.astype(np.complex128)

    def used_variables(self) -> NDArray[np.int64]:
        return moved_variables(self.shifts if self.moving else NO_SHIFTS)

    def slice(self, start: int, stop: int) -> SeriesGroup:
        if self.shifts != NO_SHIFTS and (start % 3 or stop % 3):
            return super().slice(start, stop)
        return PlainGroup(self.values[start:stop], self.dimension, self.shifts)
