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

from collections.abc import Sequence
from dataclasses import dataclass
from typing import cast

import numpy as np
from numpy.typing import NDArray

from . import _taylor, monomials
from .engine_variables import EngineVariables
from .flat import DeferredGroup, SeriesGroup
from .monomials import KeyRows
from .plain_group import NO_SHIFTS, PlainGroup, moved_variables

FloatArray = NDArray[np.float64]


@dataclass(frozen=True)
class PointShifts:
    """Field points f (n, 3) as numbers; coordinate c of each moves by
    x_variables[c] (-1: by nothing)."""

    values: FloatArray
    variables: tuple[int, int, int]

    def engine(self, dimension: int) -> EngineVariables:
        """The variables an engine call of these points gets."""
        return EngineVariables(moved_variables(self.variables), dimension)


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
    chosen = tuple(int(v) for v in by_coordinate[0]) if by_coordinate.shape[0] else NO_SHIFTS
    if _moves_a_variable_twice(chosen):
        return None
    values = np.zeros(group.n_series)
    values[series[~linear]] = group.coeffs[~linear].real
    return PointShifts(values.reshape(-1, 3), (chosen[0], chosen[1], chosen[2]))


def _plain_shifts(group: PlainGroup) -> PointShifts | None:
    """point_shifts of points kept as numbers, read without their terms."""
    chosen = group.shifts if group.moving else NO_SHIFTS
    if _moves_a_variable_twice(chosen):
        return None
    return PointShifts(group.values.reshape(-1, 3), chosen)


def _moves_a_variable_twice(variables: tuple[int, ...]) -> bool:
    """One variable moving two coordinates: not the jets' h_x, h_y, h_z."""
    return len(moved_variables(variables)) != sum(v >= 0 for v in variables)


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
                    ascending_keys: bool = False) -> JetField:
    """The field series of the jets (points, 3, C(order + 3, 3)), as the
    general engine writes them: the monomials of the variables in graded
    order, exact zeros left out, as monomial keys `key_width` long unless
    None; with `ascending_keys`, in ascending keys, as the coils' sums
    give them. Their terms are made when read: values and derivatives are
    read off the jets."""
    return JetField(jets, shifts, order, dimension, key_width, ascending_keys)


class JetField(DeferredGroup):
    """The field of the plain path as its jets, field_from_jets' terms made
    when first read."""

    jets: FloatArray
    shifts: PointShifts
    jet_order: int
    field_dimension: int
    key_width: int | None
    ascending_keys: bool

    def __init__(self, jets: FloatArray, shifts: PointShifts, order: int, dimension: int,
                 key_width: int | None, ascending_keys: bool) -> None:
        for name, value in (("jets", jets), ("shifts", shifts), ("jet_order", order),
                            ("field_dimension", dimension), ("key_width", key_width),
                            ("ascending_keys", ascending_keys), ("exact_degree", None)):
            object.__setattr__(self, name, value)

    @property
    def dimension(self) -> int:
        return self.field_dimension

    @property
    def n_series(self) -> int:
        return 3 * int(self.jets.shape[0])

    def all_finite(self) -> bool:
        return bool(np.isfinite(self.jets).all())

    def constant_terms(self) -> NDArray[np.complex128]:
        # + 0.0: a -0.0 is a left-out term, which reads as 0.0.
        return (self.jets[:, :, 0].reshape(-1) + 0.0).astype(np.complex128)

    def first_derivatives(self) -> NDArray[np.complex128]:
        table = np.zeros((self.n_series, self.dimension), np.complex128)
        moving = self._moving()
        for (_, variable), coefficients in zip(moving, self._coefficients([(c,) for c, _ in moving]), strict=True):
            table[:, variable] = coefficients
        return table

    def second_derivatives(self) -> NDArray[np.complex128]:
        table = np.zeros((self.n_series, self.dimension, self.dimension), np.complex128)
        moving = self._moving()
        pairs = [(first, second) for i, first in enumerate(moving) for second in moving[i:]]
        coefficients = self._coefficients([(c, d) for (c, _), (d, _) in pairs])
        for ((c, v), (d, w)), values in zip(pairs, coefficients, strict=True):
            table[:, v, w] = table[:, w, v] = (2.0 if c == d else 1.0) * values
        return table

    def _moving(self) -> list[tuple[int, int]]:
        """(coordinate, its variable) for each coordinate that moves."""
        return [(c, variable) for c, variable in enumerate(self.shifts.variables) if variable >= 0]

    def _coefficients(self, monomials: list[tuple[int, ...]]) -> list[FloatArray]:
        """For each monomial, the product of h_c over its coordinates, every
        series' coefficient of it: the jets' columns looked up in one call."""
        if not monomials or len(monomials[0]) > self.jet_order:
            return [np.zeros(self.n_series) for _ in monomials]
        powers = np.array([np.bincount(coordinates, minlength=3) for coordinates in monomials], np.int32)
        columns = _taylor.monomial_indices(powers, self.jet_order)
        return [self.jets[:, :, int(column)].reshape(-1) + 0.0 for column in columns]

    @classmethod
    def joined(cls, groups: Sequence[SeriesGroup]) -> SeriesGroup | None:
        fields = cast(Sequence[JetField], groups)
        first = fields[0]
        alike = {(field.shifts.variables, field.jet_order, field.field_dimension, field.key_width,
                  field.ascending_keys) for field in fields}
        if len(alike) != 1:
            return None
        shifts = PointShifts(np.concatenate([field.shifts.values for field in fields]), first.shifts.variables)
        return JetField(np.concatenate([field.jets for field in fields]), shifts, first.jet_order,
                        first.field_dimension, first.key_width, first.ascending_keys)

    def make_terms(self) -> SeriesGroup:
        engine = self.shifts.engine(self.field_dimension)
        exponents = _taylor.monomial_exponents(engine.n_variables, self.jet_order)
        keys = None if self.key_width is None else monomials.dense_to_keys(exponents, self.key_width)
        if self.ascending_keys and keys is not None:
            by_key = np.lexsort(keys.T[::-1]) if self.key_width else np.arange(len(keys))
            exponents, keys = exponents[by_key], keys[by_key]
        columns = jet_indices(exponents, self.shifts.variables, engine.used, self.jet_order)
        dense = self.jets[:, :, columns].reshape(-1, len(exponents))
        present = dense != 0
        rows = exponents if keys is None else keys
        terms = np.ascontiguousarray(np.broadcast_to(rows, (*dense.shape, rows.shape[1]))[present], np.int32)
        counts = present.sum(axis=1, dtype=np.int32)
        field = SeriesGroup.from_engine(counts, terms if keys is None else KeyRows(terms, engine.n_variables),
                                        dense[present].astype(np.complex128))
        return engine.widened(field)
