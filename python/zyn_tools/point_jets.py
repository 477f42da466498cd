"""Constant sources at field points that move in their own coordinates, as
plain numbers: the engine's vector jets (`_taylor.element_point_jets`,
`_taylor.segment_point_jets`) take the arrays directly, without the flat
batch of series that the general engine reads, and give the same bits.

Field points qualify when coordinate c of every point is a real constant,
plus the same variable x_k with coefficient 1 for all of them or nothing
(`from_arrays`, `from_segments` and grids with an expansion build them so),
each variable moving one coordinate at most.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from . import _taylor, monomials
from .engine_variables import EngineVariables
from .flat import SeriesGroup
from .monomials import KeyRows
from .plain_group import NO_SHIFTS, PlainGroup

FloatArray = NDArray[np.float64]


@dataclass(frozen=True)
class PointShifts:
    """Field points f (n, 3) as numbers; coordinate c of each moves by
    x_variables[c] (-1: by nothing)."""

    values: FloatArray
    variables: tuple[int, int, int]

    def engine(self, dimension: int) -> EngineVariables:
        """The variables an engine call of these points gets."""
        return EngineVariables(np.unique([v for v in self.variables if v >= 0]).astype(np.int64), dimension)


def point_shifts(group: SeriesGroup) -> PointShifts | None:
    """The field points of `group` (three series a point) as PointShifts,
    when they qualify; else None."""
    if isinstance(group, PlainGroup):
        return _plain_shifts(group)
    degrees = group.rows.degrees()
    if degrees.max(initial=0) > 1 or group.coeffs.imag.any():
        return None
    series = np.repeat(np.arange(group.n_series), group.counts)
    linear = degrees == 1
    if (group.coeffs[linear] != 1).any():
        return None
    moving = np.bincount(series[linear], minlength=group.n_series).reshape(-1, 3)
    variables = np.full(group.n_series, -1, np.int64)
    variables[series[linear]] = group.rows.take(linear).first_variables()
    by_coordinate = variables.reshape(-1, 3)
    if by_coordinate.shape[0] and (moving.max() > 1 or (by_coordinate != by_coordinate[0]).any()):
        return None
    chosen = tuple(int(v) for v in by_coordinate[0]) if by_coordinate.shape[0] else (-1, -1, -1)
    if len({v for v in chosen if v >= 0}) != sum(v >= 0 for v in chosen):
        return None
    values = np.zeros(group.n_series)
    values[series[~linear]] = group.coeffs[~linear].real
    return PointShifts(values.reshape(-1, 3), (chosen[0], chosen[1], chosen[2]))


def _plain_shifts(group: PlainGroup) -> PointShifts | None:
    """point_shifts of points kept as numbers, read without their terms."""
    chosen = group.shifts if group.moving else NO_SHIFTS
    moved = [v for v in chosen if v >= 0]
    if len(set(moved)) != len(moved):
        return None
    return PointShifts(group.values.reshape(-1, 3), chosen)


def jet_indices(exponents: NDArray[np.int32], variables: tuple[int, int, int],
                used: NDArray[np.int64], order: int) -> NDArray[np.int64]:
    """Where the jets (the engine's graded order in h_x, h_y, h_z) hold the
    coefficient of each monomial row of the engine's variables `used`."""
    powers = np.zeros((exponents.shape[0], 3), np.int32)
    for c, variable in enumerate(variables):
        if variable >= 0:
            powers[:, c] = exponents[:, int(np.searchsorted(used, variable))]
    indices: NDArray[np.int64] = _taylor.monomial_indices(powers, order)
    return indices


def field_from_jets(jets: FloatArray, shifts: PointShifts, order: int, dimension: int, key_width: int | None,
                    ascending_keys: bool = False) -> SeriesGroup:
    """The field series of the jets (points, 3, C(order + 3, 3)), as the
    general engine writes them: the monomials of the variables in graded
    order, exact zeros left out, as monomial keys `key_width` long unless
    None; with `ascending_keys`, in ascending keys, as the coils' sums
    give them."""
    engine = shifts.engine(dimension)
    exponents = _taylor.monomial_exponents(engine.n_variables, order)
    keys = None if key_width is None else monomials.dense_to_keys(exponents, key_width)
    if ascending_keys and keys is not None:
        by_key = np.lexsort(keys.T[::-1]) if key_width else np.arange(len(keys))
        exponents, keys = exponents[by_key], keys[by_key]
    columns = jet_indices(exponents, shifts.variables, engine.used, order)
    dense = jets[:, :, columns].reshape(-1, len(exponents))
    present = dense != 0
    rows = exponents if keys is None else keys
    terms = np.ascontiguousarray(np.broadcast_to(rows, (*dense.shape, rows.shape[1]))[present], np.int32)
    counts = present.sum(axis=1, dtype=np.int32)
    field = SeriesGroup.from_engine(counts, terms if keys is None else KeyRows(terms, engine.n_variables),
                                    dense[present].astype(np.complex128))
    return engine.widened(field)
