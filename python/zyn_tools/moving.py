"""Coils that move as rigid bodies, the variables of a tolerance study, and
their exact field to a chosen order.

A coil moved by p' = pivot + R(w) (p - pivot) + d, R(w) = exp([w]x), makes
at the field point q the field R(w) B0(q~) of the coil in place, taken at
q~ = pivot + R(w)^T (q - pivot - d): turning the coil turns its field, and
moving it is moving the field point the other way. So each coil's field is
expanded once in the three coordinates of each field point, with constant
segments (`_taylor.segment_field_expansion`), and the motion is composed onto
that expansion once per (field point, coil), in the coil's own variables and
the field point's only: a coil's field has no terms in another coil's
variables, so none are computed or stored.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from dataclasses import dataclass
from functools import cache
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

from . import _taylor
from .flat import SeriesGroup
from .monomials import KeyRows, merge_keyed_terms
from .truncated import MAX_PRODUCT_TABLE, TruncatedBasis, basis_size, product_table_size, truncated_basis

if TYPE_CHECKING:
    from .geometry import Segments

FloatArray = NDArray[np.float64]
VariableTriple = tuple[int | None, int | None, int | None]
"""One variable index (or None) per coordinate x, y, z."""


@dataclass(frozen=True, eq=False)
class CoilMotion:
    """The variables that move one coil: a displacement per axis, small
    rotation angles w about the x, y and z axes (turning about `pivot`,
    before the displacement) and a relative current change, I (1 + x_current)."""

    displacement: VariableTriple = (None, None, None)
    rotation: VariableTriple = (None, None, None)
    pivot: FloatArray = dataclasses.field(default_factory=lambda: np.zeros(3))
    current: int | None = None

    def variables(self) -> tuple[int, ...]:
        """The variables used, ascending."""
        used = (*self.displacement, *self.rotation, self.current)
        return tuple(sorted(index for index in used if index is not None))

    def variable_units(self) -> dict[int, str]:
        """{variable: unit}: "m" for a displacement, "rad" for a rotation
        angle, "1" for the relative current change."""
        units = {index: "m" for index in self.displacement if index is not None}
        units.update({index: "rad" for index in self.rotation if index is not None})
        if self.current is not None:
            units[self.current] = "1"
        return units


@dataclass(frozen=True, eq=False)
class MovingCoil:
    """A coil with the variables that move it (Segments.moving)."""

    coil: Segments
    motion: CoilMotion

    def variables(self) -> tuple[int, ...]:
        return self.motion.variables()


@dataclass(frozen=True, eq=False)
class CoilSources:
    """Coils of straight segments, coil g being segments bounds[g] to
    bounds[g + 1] - 1, moved by motions[g]; field points get x_k on the
    coordinates `expansion` gives variable k (None: none)."""

    starts: FloatArray
    ends: FloatArray
    currents: FloatArray
    bounds: NDArray[np.int64]
    motions: tuple[CoilMotion, ...]
    expansion: VariableTriple

    @classmethod
    def from_coils(cls, coils: Sequence[Segments | MovingCoil],
                   expansion: VariableTriple) -> CoilSources:
        """Fixed coils share one group; each moving coil is a group of its own."""
        from .geometry import Segments

        fixed = [coil for coil in coils if isinstance(coil, Segments)]
        moving = [coil for coil in coils if isinstance(coil, MovingCoil)]
        groups = ([(fixed, CoilMotion())] if fixed else []) + [([coil.coil], coil.motion)
                                                                for coil in moving]
        sizes = [sum(part.n_segments for part in parts) for parts, _ in groups]
        parts = [part for members, _ in groups for part in members]

        def joined(name: str, shape: tuple[int, ...]) -> FloatArray:
            arrays = [getattr(part, name) for part in parts]
            return np.concatenate(arrays) if arrays else np.zeros(shape)

        return cls(joined("starts", (0, 3)), joined("ends", (0, 3)), joined("currents", (0,)),
                   np.concatenate(([0], np.cumsum(sizes, dtype=np.int64))),
                   tuple(motion for _, motion in groups), expansion)

    @property
    def n_coils(self) -> int:
        return len(self.motions)

    def variables(self) -> tuple[int, ...]:
        """Every variable of the motions and the field-point expansion, ascending."""
        used = {index for motion in self.motions for index in motion.variables()}
        used |= {index for index in self.expansion if index is not None}
        return tuple(sorted(used))

    def variable_units(self) -> dict[int, str]:
        """{variable: unit} of the motions' variables (CoilMotion.variable_units)."""
        return {index: unit for motion in self.motions
                for index, unit in motion.variable_units().items()}

    def check_order(self, order: int) -> None:
        """Refuses at once, before any table or engine work, an order whose
        composition would need a product table beyond MAX_PRODUCT_TABLE in
        some coil's variables (its motion's and the field-point
        expansion's); the message names them."""
        expansion = tuple(sorted(index for index in self.expansion if index is not None))
        for motion in self.motions:
            n_variables = len(set(expansion) | set(motion.variables()))
            n_products = product_table_size(n_variables, order)
            if n_products > MAX_PRODUCT_TABLE:
                raise ValueError(
                    f"order {order} in {n_variables} variables per coil "
                    f"({_variable_roles(motion.variables(), expansion)}) needs a table of "
                    f"{n_products:,} products, more than {MAX_PRODUCT_TABLE:,}: use order "
                    f"{_highest_order(n_variables)} or lower, or "
                    f"{_fewer_variables_advice(motion.variables(), expansion)}")

    def field(self, field_points: SeriesGroup, order: int) -> SeriesGroup:
        """The field at the field points, exact to `order`: three series per
        point, their terms keyed by their variables."""
        points = self.point_values(field_points)
        dimension = field_points.dimension
        self.check_order(order)
        pieces = [_CoilPiece.of(motion, self.expansion, order) for motion in self.motions]
        expansions = _taylor.segment_field_expansion(self.starts, self.ends, self.currents,
                                                     self.bounds, points, order)
        fields: list[FloatArray] = [np.zeros(0)] * self.n_coils
        # Coils moved alike (the same roles for their own variables) are
        # composed together.
        alike: dict[tuple[object, ...], list[int]] = {}
        for coil, piece in enumerate(pieces):
            alike.setdefault(piece.structure(), []).append(coil)
        for members in alike.values():
            piece = pieces[members[0]]
            pivots = np.array([self.motions[coil].pivot for coil in members])
            together = np.empty((len(points), len(members), 3, piece.basis.size))
            for chunk in _point_chunks(len(points), len(members), piece.basis):
                together[chunk] = piece.field(expansions[chunk][:, members],
                                              points[chunk, np.newaxis], pivots)
            for position, coil in enumerate(members):
                fields[coil] = together[:, position]
        return _summed_series(pieces, fields, len(points), dimension, order)

    def point_values(self, field_points: SeriesGroup) -> FloatArray:
        """The field points' coordinates, shape (n, 3), after checking that
        each is a real number plus the expansion's variable, if any."""
        rows, coeffs = field_points.rows, field_points.coeffs
        degrees = rows.degrees()
        series = np.repeat(np.arange(field_points.n_series), field_points.counts)
        axis_variable = np.array([-1 if index is None else index for index in self.expansion])
        term_variable = axis_variable[series % 3]
        constant = degrees == 0
        linear = (degrees == 1) & (coeffs == 1) & (term_variable >= 0)
        linear[linear] = rows.take(linear).first_variables() == term_variable[linear]
        expected = axis_variable[np.arange(field_points.n_series) % 3] >= 0
        if not (np.all(constant | linear) and np.all(coeffs[constant].imag == 0)
                and np.array_equal(np.bincount(series[linear], minlength=field_points.n_series),
                                   expected.astype(np.int64))):
            raise ValueError("coils need field points that are real numbers plus the variables "
                             "of the expansion, as FieldProblem.from_coils makes them")
        values = np.zeros(field_points.n_series)
        np.add.at(values, series[constant], coeffs[constant].real)
        return values.reshape(-1, 3)


def _variable_roles(motion: tuple[int, ...], expansion: tuple[int, ...]) -> str:
    """Which variables a coil's composition is in, e.g. "3, 4 of the coil's
    motion; 0, 1, 2 of the field-point expansion"."""
    roles = []
    if motion:
        roles.append(f"{_listed(motion)} of the coil's motion")
    own = tuple(index for index in expansion if index not in motion)
    if own:
        roles.append(f"{_listed(own)} of the field-point expansion")
    return "; ".join(roles)


def _listed(indices: tuple[int, ...]) -> str:
    return ", ".join(map(str, indices))


def _fewer_variables_advice(motion: tuple[int, ...], expansion: tuple[int, ...]) -> str:
    if not motion:
        return "expand fewer field-point coordinates"
    if not expansion:
        return "move the coil by fewer variables"
    return "fewer variables per coil (its motion's or the field-point expansion's)"


def _highest_order(n_variables: int) -> int:
    """The highest order whose product table in `n_variables` fits."""
    order = 0
    while product_table_size(n_variables, order + 1) <= MAX_PRODUCT_TABLE:
        order += 1
    return order


@dataclass(frozen=True)
class _CoilPiece:
    """One coil's variables and the field-point expansion's, numbered
    0 .. k - 1 in the coil's own basis (`variables` holds their global
    indices)."""

    variables: tuple[int, ...]
    basis: TruncatedBasis
    displacement: VariableTriple
    rotation: VariableTriple
    current: int | None
    expansion: VariableTriple

    @classmethod
    def of(cls, motion: CoilMotion, expansion: VariableTriple, order: int) -> _CoilPiece:
        used = set(motion.variables()) | {index for index in expansion if index is not None}
        variables = tuple(sorted(used))

        def local(index: int | None) -> int | None:
            return None if index is None else variables.index(index)

        def local_triple(triple: VariableTriple) -> VariableTriple:
            x, y, z = (local(index) for index in triple)
            return (x, y, z)

        return cls(variables, truncated_basis(len(variables), order),
                   local_triple(motion.displacement), local_triple(motion.rotation),
                   local(motion.current), local_triple(expansion))

    def structure(self) -> tuple[object, ...]:
        """What the composition depends on, apart from the numbers."""
        return (len(self.variables), self.displacement, self.rotation, self.current,
                self.expansion)

    def vector(self, triple: VariableTriple) -> FloatArray:
        """The series (x_i, x_j, x_k) of a variable triple, shape (3, size)."""
        zero = np.zeros(self.basis.size)
        return np.stack([zero if index is None else self.basis.variable(index) for index in triple])

    def field(self, expansion: FloatArray, points: FloatArray, pivot: FloatArray) -> FloatArray:
        """R B0(q~) (1 + x_current) at every point, shape (..., 3, size),
        from the coil's expansion in place, shape (..., 3, C(order + 3, 3)),
        for points and pivots that broadcast to (..., 3)."""
        basis = self.basis
        rotation, inverse = _rotations(basis.n_variables, basis.order, self.rotation)
        # q~ - q = (R^T - I)(q - pivot) + R^T (x_expansion - d): no constant term.
        offset = basis.constant(points - pivot)
        offset[..., 1:] = self.vector(self.expansion)[..., 1:] - self.vector(self.displacement)[..., 1:]
        shift = basis.matrix_product(inverse, offset[..., np.newaxis, :])[..., 0, :]
        shift[..., 0] = 0.0
        # A coil without variables has an order-0 basis: only the value is kept.
        inner = truncated_basis(3, basis.order)
        powers = basis.monomials_of(shift, inner)
        in_place = np.einsum("...ca,...am->...cm", expansion[..., :inner.size], powers)
        field = basis.matrix_product(rotation, in_place[..., np.newaxis, :])[..., 0, :]
        if self.current is not None:
            field = field + basis.multiply(field, basis.variable(self.current))
        return field


# The numbers one chunk of a composition holds at once: 256 MiB.
NUMBERS_AT_ONCE = 1 << 25
# Per coil, a point of a chunk holds a copy of its expansion's three
# components (C(order + 3, 3) coefficients each) and, per coefficient of
# the coil's own basis, the shift's C(order + 3, 3) powers twice (a list,
# then stacked) and the operands of a matrix product, broadcast and copied,
# with its nine products.
_EXPANSION_COMPONENTS, _POWERS_COPIES, _MATRIX_PRODUCT_NUMBERS = 3, 2, 4 * 9


def composition_numbers_per_point(n_coils: int, inner_size: int, size: int) -> int:
    """The numbers one field point of a chunk holds while `n_coils` coils
    alike, of `size` coefficients each, are composed with their expansions
    of `inner_size` coefficients."""
    return n_coils * (_EXPANSION_COMPONENTS * inner_size
                      + size * (_POWERS_COPIES * inner_size + _MATRIX_PRODUCT_NUMBERS))


def points_per_chunk(n_coils: int, inner_size: int, size: int) -> int:
    """The field points composed at once: within NUMBERS_AT_ONCE, one at least."""
    return max(1, NUMBERS_AT_ONCE // composition_numbers_per_point(n_coils, inner_size, size))


def _point_chunks(n_points: int, n_coils: int, basis: TruncatedBasis) -> list[slice]:
    """Ranges of points composed at once (points_per_chunk)."""
    step = points_per_chunk(n_coils, basis_size(3, basis.order), basis.size)
    return [slice(first, first + step) for first in range(0, n_points, step)]


def _cross_product_matrix(w: FloatArray) -> FloatArray:
    """[w]x for a vector of series, shape (3, 3, size)."""
    zero = np.zeros_like(w[0])
    return np.stack([np.stack([zero, -w[2], w[1]]),
                     np.stack([w[2], zero, -w[0]]),
                     np.stack([-w[1], w[0], zero])])


# Terms added up in one step of the sum over the coils: Ctrl-C lands between steps.
_TERMS_PER_STEP = 1 << 20

_Terms = tuple[NDArray[np.int64], NDArray[np.int32], FloatArray]
"""Series numbers (ascending), keys and coefficients of terms."""


def _summed_series(pieces: Sequence[_CoilPiece], fields: Sequence[FloatArray], n_points: int,
                   dimension: int, order: int) -> SeriesGroup:
    """The coils' fields added up per point and component, as 3 n_points
    series in `dimension` variables, keyed by their variables with
    repetition (x3^2 x7 is 3, 3, 7), exact zeros left out: no term holds a
    row of `dimension` exponents. Added in steps of field points, each
    about _TERMS_PER_STEP terms, the coils in order."""
    terms = [_nonzero_terms(piece, field, dimension, order) for piece, field in zip(pieces, fields)]
    total = sum(len(coeffs) for _, _, coeffs in terms)
    step = 3 * max(1, n_points * _TERMS_PER_STEP // max(1, total))
    summed = [_added_up(terms, first, first + step, dimension, order) for first in range(0, 3 * n_points, step)]
    series_id = np.concatenate([np.zeros(0, np.int64)] + [part[0] for part in summed])
    key = np.concatenate([np.zeros((0, order), np.int32)] + [part[1] for part in summed])
    coeff = np.concatenate([np.zeros(0, np.complex128)] + [part[2] for part in summed])
    counts = np.bincount(series_id, minlength=3 * n_points).astype(np.int32)
    return SeriesGroup.from_engine(counts, KeyRows(key, dimension), coeff)


def _nonzero_terms(piece: _CoilPiece, field: FloatArray, dimension: int, order: int) -> _Terms:
    """One coil's non-zero terms, shape (points, 3, size), keyed in `dimension` variables."""
    local_keys = piece.basis.variable_keys
    padded = np.full((len(local_keys), order), piece.basis.n_variables, np.int64)
    padded[:, :local_keys.shape[1]] = local_keys
    global_keys = np.append(np.array(piece.variables, np.int64), dimension)[padded]
    nonzero = np.nonzero(field)
    return 3 * nonzero[0] + nonzero[1], global_keys[nonzero[2]].astype(np.int32), field[nonzero]


def _added_up(terms: Sequence[_Terms], first: int, stop: int, dimension: int, order: int
              ) -> tuple[NDArray[np.intp], NDArray[np.int32], NDArray[np.complex128]]:
    """Series first to stop - 1 of the sum: each monomial's terms added in
    the coils' order, exact zeros left out."""
    parts = []
    for series, keys, coeffs in terms:
        begin, end = np.searchsorted(series, [first, stop])
        parts.append((series[begin:end], keys[begin:end], coeffs[begin:end]))
    key = np.concatenate([np.zeros((0, order), np.int32)] + [part[1] for part in parts])
    coeff = np.concatenate([np.zeros(0)] + [part[2] for part in parts]).astype(np.complex128)
    series_id = np.concatenate([np.zeros(0, np.int64)] + [part[0] for part in parts])
    rows, coeff, series_id = merge_keyed_terms(KeyRows(key, dimension), coeff, series_id)
    kept = coeff != 0
    return series_id[kept], rows.key_array[kept], coeff[kept]


@cache
def _rotations(n_variables: int, order: int, angles: VariableTriple) -> tuple[FloatArray, FloatArray]:
    """R(w) = exp([w]x) and R(w)^T = exp(-[w]x) over the basis, for the
    angle variables `angles` (local indices)."""
    basis = truncated_basis(n_variables, order)
    zero = np.zeros(basis.size)
    generator = _cross_product_matrix(
        np.stack([zero if index is None else basis.variable(index) for index in angles]))
    return basis.exponential(generator), basis.exponential(-generator)
