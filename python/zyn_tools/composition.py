"""The field of coils moved as rigid bodies (`coil_motion`), exact to a
chosen order.

A coil moved by p' = pivot + R(w) (p - pivot) + d, R(w) = exp([w]x), makes
at the field point q the field R(w) B0(q~) of the coil in place, taken at
q~ = pivot + R(w)^T (q - pivot - d): turning the coil turns its field, and
moving it is moving the field point the other way. So each coil's field is
expanded once in the three coordinates of each field point, with constant
segments (`_taylor.segment_field_expansion`), and the motion is composed onto
that expansion once per (field point, coil), in the coil's own variables and
the field point's only: a coil's field has no terms in another coil's
variables, so none are computed or stored. At high orders a coil's segments
moved as series in its variables through the segments' engine are faster:
each coil takes the faster path by the time model (CoilSources.paths). The
coils' terms go, a chunk of field points at a time, straight into the
result's arrays.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from dataclasses import dataclass
from typing import NamedTuple

import numpy as np
from numpy.typing import NDArray

from . import _taylor, cost
from .coil_motion import CoilMotion, MovingCoil, VariableTriple
from .flat import SeriesGroup, pack_segment_batch, unpack_engine_output
from .geometry import Segments
from .monomials import KeyRows, canonical_terms, merge_keyed_terms
from .point_jets import PointShifts, field_from_jets
from .rotation import rotation_series
from .sources import (
    COIL_NANOSECONDS,
    COMPOSED_PAIR_NANOSECONDS,
    JET_COEFFICIENT_NANOSECONDS,
    MATRIX_PRODUCTS_PER_POINT,
    PAIR_NANOSECONDS,
    PRODUCT_CALL_NANOSECONDS,
    PRODUCT_CALLS_PER_CHUNK,
    PRODUCT_NANOSECONDS,
    ROTATION_PRODUCTS_PER_ORDER,
    SEGMENT_COEFFICIENT_NANOSECONDS,
    SERIES_CALL_NANOSECONDS,
    SUMMED_TERM_NANOSECONDS,
    TABLE_BYTE_NANOSECONDS,
    VECTOR_JET_ORDER,
    required_order,
    segment_pair_nanoseconds,
)
from .truncated import MAX_PRODUCT_TABLE, TruncatedBasis, basis_size, product_table_size, truncated_basis

FloatArray = NDArray[np.float64]

COMPOSED = "composed"
"""A coil's path: its expansion in the field point's coordinates composed with its motion."""
SERIES = "series"
"""A coil's path: its segments moved as series in its variables, through the segments' engine."""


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
        """The fixed coils move as one rigid body, each moving coil as one
        of its own: a coil here is such a body."""
        fixed = [coil for coil in coils if isinstance(coil, Segments)]
        moving = [coil for coil in coils if isinstance(coil, MovingCoil)]
        bodies = ([(fixed, CoilMotion())] if fixed else []) + [([coil.coil], coil.motion)
                                                                for coil in moving]
        sizes = [sum(part.n_segments for part in parts) for parts, _ in bodies]
        parts = [part for members, _ in bodies for part in members]

        def joined(name: str, shape: tuple[int, ...]) -> FloatArray:
            arrays = [getattr(part, name) for part in parts]
            return np.concatenate(arrays) if arrays else np.zeros(shape)

        return cls(joined("starts", (0, 3)), joined("ends", (0, 3)), joined("currents", (0,)),
                   np.concatenate(([0], np.cumsum(sizes, dtype=np.int64))),
                   tuple(motion for _, motion in bodies), expansion)

    @property
    def n_coils(self) -> int:
        return len(self.motions)

    @property
    def requires_order(self) -> bool:
        return True

    def check(self, field_points: SeriesGroup) -> None:
        beyond = [index for index in self.variables() if index >= field_points.dimension]
        if beyond:
            raise ValueError(f"the coils use variables {beyond}, which do not exist in "
                             f"dimension {field_points.dimension}")

    def exact_degree(self) -> int | None:
        return None

    def memory_estimate(self, field_points: SeriesGroup, order: int, bound: bool) -> cost.TruncatedEstimate:
        return cost.coils_estimate(self, field_points.n_series // 3, order)

    def nanoseconds_per_point(self, field_points: SeriesGroup, order: int) -> int:
        """Each coil's time per point on its path (path_nanoseconds)."""
        return sum(self.path_nanoseconds(coil, order)[path] for coil, path in enumerate(self.paths(order)))

    def call_nanoseconds(self, field_points: SeriesGroup, order: int) -> int:
        """For each chunk of points (points_per_chunk): each coil taken up
        again, the product calls of each basis of composed coils and each series
        coil's engine call; once: the expansion's tables and the rotations'
        exponentials."""
        point_size = basis_size(3, order)
        n_points = field_points.n_series // 3
        chunks = -(-n_points // self.points_per_chunk(n_points, order))
        paths = self.paths(order)
        composed = [motion for motion, path in zip(self.motions, paths) if path == COMPOSED]
        total = (COIL_NANOSECONDS * self.n_coils + SERIES_CALL_NANOSECONDS * paths.count(SERIES)) * chunks
        if composed and order > VECTOR_JET_ORDER:
            total += TABLE_BYTE_NANOSECONDS * cost.engine_table_bytes(3, order)
        bases = len({len(self._variables_of(motion)) for motion in composed})
        total += bases * PRODUCT_CALL_NANOSECONDS * chunks * (point_size + PRODUCT_CALLS_PER_CHUNK)
        # Each rotation's exponentials are formed over its angles' own monomials.
        for n_angles in {sum(index is not None for index in motion.rotation) for motion in self.motions} - {0}:
            total += PRODUCT_NANOSECONDS * ROTATION_PRODUCTS_PER_ORDER * order * product_table_size(n_angles, order)
        return total

    def paths(self, order: int) -> tuple[str, ...]:
        """Each coil's path to `order`, the faster by path_nanoseconds
        (COMPOSED on a tie). It depends on the coil and the order only, so
        that every chunking of the points keeps it."""
        return tuple(min((COMPOSED, SERIES), key=self.path_nanoseconds(coil, order).__getitem__)
                     for coil in range(self.n_coils))

    def path_nanoseconds(self, coil: int, order: int) -> dict[str, int]:
        """{path: time per field point} of coil `coil` on each path, each
        call's own cost spread over PATH_POINTS_PER_CALL points: its
        expansion in the point's coordinates composed with its motion
        (COMPOSED), or its segments moved as series in its variables through
        the segments' engine (SERIES); both add up its terms."""
        motion = self.motions[coil]
        n_variables = len(self._variables_of(motion))
        n_segments = int(self.bounds[coil + 1] - self.bounds[coil])
        point_size = basis_size(3, order)
        jet_nanoseconds = (JET_COEFFICIENT_NANOSECONDS if order <= VECTOR_JET_ORDER
                           else SEGMENT_COEFFICIENT_NANOSECONDS)
        summed = SUMMED_TERM_NANOSECONDS * 3 * basis_size(n_variables, order)
        composed = (n_segments * (PAIR_NANOSECONDS + jet_nanoseconds * (point_size - 1))
                    + PRODUCT_NANOSECONDS * product_table_size(n_variables, order)
                    * (point_size + MATRIX_PRODUCTS_PER_POINT) + COMPOSED_PAIR_NANOSECONDS
                    + COIL_NANOSECONDS // PATH_POINTS_PER_CALL)
        turning = sum(index is not None for index in motion.rotation)
        series = (n_segments * segment_pair_nanoseconds(n_variables, order, turning)
                  + SERIES_CALL_NANOSECONDS // PATH_POINTS_PER_CALL)
        return {COMPOSED: composed + summed, SERIES: series + summed}

    def _variables_of(self, motion: CoilMotion) -> set[int]:
        """A coil's variables in its composition: its motion's and the expansion's."""
        return {index for index in self.expansion if index is not None} | set(motion.variables())

    def outline(self) -> tuple[FloatArray, FloatArray]:
        """The coils unmoved."""
        return np.zeros((0, 3)), np.stack((self.starts, self.ends), axis=1)

    def at_constant_points(self) -> CoilSources:
        return dataclasses.replace(self, expansion=(None, None, None))

    def summary(self) -> str:
        return f"{len(self.currents)} coil segments"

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
        some coil's variables (check_composition_order)."""
        check_composition_order(self.motions, self.expansion, order)

    def field(self, field_points: SeriesGroup, order: int | None) -> SeriesGroup:
        """The field at the field points, exact to `order`: three series per
        point, their terms keyed by their variables. Points go in chunks,
        each expanded, composed and added up on its own, so that the work
        in hand stays within POINT_CHUNK_NUMBERS however many coils move."""
        order = required_order(order, "coils")
        points = self.point_values(field_points)
        self.check_order(order)
        if (fixed := self.fixed_field(points, field_points.dimension, order)) is not None:
            return fixed
        pieces = [CoilPiece.of(motion, self.expansion, order) for motion in self.motions]
        paths = self.paths(order)
        # Coils moved alike (the same roles for their own variables) are
        # composed together.
        alike: dict[tuple[object, ...], list[int]] = {}
        for coil, piece in enumerate(pieces):
            if paths[coil] == COMPOSED:
                alike.setdefault(piece.structure(), []).append(coil)
        moved = {coil: self.moved_segments(coil, pieces[coil]) for coil in range(self.n_coils)
                 if paths[coil] == SERIES}
        result = _ResultTerms.room(3 * len(points), sum(piece.basis.size for piece in pieces), order)
        step = self.points_per_chunk(len(points), order)
        for chunk in [slice(first, first + step) for first in range(0, max(len(points), 1), step)]:
            result.write(3 * chunk.start, self.chunk_terms(pieces, list(alike.values()), moved, points[chunk],
                                                           field_points.dimension, order))
        return result.group(field_points.dimension)

    def fixed_field(self, points: FloatArray, dimension: int, order: int) -> SeriesGroup | None:
        """The field of one coil that does not move, at `points` (n, 3), when
        the jets reach the order: its expansion in the points' coordinates
        is the field, with no motion to compose (the composition's numbers
        and terms); else None."""
        if self.n_coils != 1 or self.motions[0].variables():
            return None
        x, y, z = (-1 if index is None else index for index in self.expansion)
        shifts = PointShifts(points, (x, y, z))
        engine_order = shifts.engine(dimension).order(order)
        if engine_order > VECTOR_JET_ORDER:
            return None
        jets = _taylor.segment_field_expansion(self.starts, self.ends, self.currents, self.bounds, points,
                                               engine_order)[:, 0]
        return field_from_jets(jets, shifts, engine_order, dimension, order, ascending_keys=True)

    def chunk_terms(self, pieces: Sequence[CoilPiece], alike: Sequence[list[int]],
                    moved: dict[int, tuple[FloatArray, FloatArray, FloatArray]], points: FloatArray,
                    dimension: int, order: int) -> KeyedTerms:
        """The field at `points` (n, 3): the coils of each list of `alike`
        composed together, those `moved` (moved_segments) through the
        segments' engine, their terms added up."""
        fields = self.composed_fields(pieces, alike, points, order)
        fields.update({coil: segments_field(pieces[coil], *segments, points) for coil, segments in moved.items()})
        coils = sorted(fields)
        return summed_terms([pieces[coil] for coil in coils], [fields[coil] for coil in coils], len(points),
                            dimension, order)

    def composed_fields(self, pieces: Sequence[CoilPiece], alike: Sequence[list[int]], points: FloatArray,
                        order: int) -> dict[int, FloatArray]:
        """{coil: its field at `points` (n, 3) over its basis}, coils of each
        list of `alike` composed together from their expansions."""
        composed = [coil for members in alike for coil in members]
        if not composed:
            return {}
        segments = np.concatenate([np.arange(self.bounds[coil], self.bounds[coil + 1]) for coil in composed])
        sizes = [self.bounds[coil + 1] - self.bounds[coil] for coil in composed]
        expansions = _taylor.segment_field_expansion(self.starts[segments], self.ends[segments],
                                                     self.currents[segments],
                                                     np.concatenate(([0], np.cumsum(sizes, dtype=np.int64))),
                                                     points, order)
        fields: dict[int, FloatArray] = {}
        position_of = {coil: position for position, coil in enumerate(composed)}
        for members in alike:
            positions = [position_of[coil] for coil in members]
            pivots = np.array([self.motions[coil].pivot for coil in members])
            together = pieces[members[0]].field(expansions[:, positions], points[:, np.newaxis], pivots)
            fields.update({coil: together[:, position] for position, coil in enumerate(members)})
        return fields

    def moved_segments(self, coil: int, piece: CoilPiece) -> tuple[FloatArray, FloatArray, FloatArray]:
        """A coil's starts, ends (n, 3, size) and currents (n, size), moved
        as series over its basis (moved_points, moved_currents)."""
        segments = slice(self.bounds[coil], self.bounds[coil + 1])
        pivot = self.motions[coil].pivot
        return (moved_points(self.starts[segments], piece, pivot), moved_points(self.ends[segments], piece, pivot),
                moved_currents(self.currents[segments], piece))

    def numbers_per_point(self, order: int) -> int:
        """The numbers that a field point's compositions and sums hold at once."""
        expansion = {index for index in self.expansion if index is not None}
        return sum((basis_size(3, order) + MATRIX_NUMBERS + MERGE_NUMBERS)
                   * basis_size(len(expansion | set(motion.variables())), order) for motion in self.motions)

    def points_per_chunk(self, n_points: int, order: int) -> int:
        """Field points whose compositions and sums hold at most
        POINT_CHUNK_NUMBERS numbers, one at least (and all of few)."""
        return min(max(n_points, 1), max(1, POINT_CHUNK_NUMBERS // max(self.numbers_per_point(order), 1)))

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


def check_composition_order(motions: Sequence[CoilMotion], expansion: VariableTriple, order: int) -> None:
    """Refuses `order` when some coil's composition, in its motion's and the
    field-point expansion's variables, would need a product table beyond
    MAX_PRODUCT_TABLE; the message names those variables."""
    expanded = tuple(sorted(index for index in expansion if index is not None))
    for motion in motions:
        n_variables = len(set(expanded) | set(motion.variables()))
        n_products = product_table_size(n_variables, order)
        if n_products > MAX_PRODUCT_TABLE:
            raise ValueError(
                f"order {order} in {n_variables} variables per coil "
                f"({_variable_roles(motion.variables(), expanded)}) needs a table of "
                f"{n_products:,} products, more than {MAX_PRODUCT_TABLE:,}: use order "
                f"{_highest_order(n_variables)} or lower, or "
                f"{_fewer_variables_advice(motion.variables(), expanded)}")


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
class CoilPiece:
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
    def of(cls, motion: CoilMotion, expansion: VariableTriple, order: int) -> CoilPiece:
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
        rotation, inverse = rotation_series(basis.n_variables, basis.order, self.rotation)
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


def moved_points(points: FloatArray, piece: CoilPiece, pivot: FloatArray) -> FloatArray:
    """pivot + R(w) (p - pivot) + d for points p (n, 3) of a coil moved as
    `piece` says, as series over its basis, shape (n, 3, size)."""
    rotation, _ = rotation_series(piece.basis.n_variables, piece.basis.order, piece.rotation)
    moved: FloatArray = np.einsum("ijm,nj->nim", rotation, points - pivot)
    moved[:, :, 0] += pivot
    moved += piece.vector(piece.displacement)
    return moved


def moved_currents(currents: FloatArray, piece: CoilPiece) -> FloatArray:
    """I (1 + x_current) for currents I (n,), as series over the piece's basis, shape (n, size)."""
    series = piece.basis.constant(currents)
    if piece.current is not None:
        series += np.multiply.outer(currents, piece.basis.variable(piece.current))
    return series


def segments_field(piece: CoilPiece, starts: FloatArray, ends: FloatArray, currents: FloatArray,
                   points: FloatArray) -> FloatArray:
    """The field of segments whose ends (n, 3, size) and currents (n, size)
    are series over the piece's basis, at field points (m, 3) plus the
    expansion's variables, shape (m, 3, size): the segments' engine in the
    piece's variables only."""
    basis = piece.basis
    field_points = basis.constant(points) + piece.vector(piece.expansion)
    batch = pack_segment_batch(*(dense_group(values, basis) for values in (starts, ends, currents, field_points)))
    field = unpack_engine_output(_taylor.biot_savart_segments_taylor(*batch, basis.order), basis.n_variables)
    dense = np.zeros((3 * len(points), basis.size))
    series = np.repeat(np.arange(field.n_series), field.counts)
    np.add.at(dense, (series, basis.indices(field.exponents)), field.coeffs.real)
    return dense.reshape(len(points), 3, basis.size)


def dense_group(values: FloatArray, basis: TruncatedBasis) -> SeriesGroup:
    """Series (..., size) over `basis` as a flat group, their nonzero terms
    in the back end's order."""
    rows = values.reshape(-1, basis.size)
    series, term = np.nonzero(rows)
    exponents, coeffs, series = canonical_terms(basis.exponents[term], rows[series, term].astype(np.complex128),
                                                series)
    counts = np.bincount(series, minlength=len(rows)).astype(np.int32)
    return SeriesGroup(counts, exponents.reshape(len(coeffs), basis.n_variables), coeffs)


# The field points over which a coil's path (CoilSources.paths) spreads
# the cost of each call: evaluate_chunked's default chunk.
PATH_POINTS_PER_CALL = 64
# The numbers one chunk of field points holds at once (64 MiB): per coil
# and point, the shift's powers (C(order + 3, 3) series), the operands and
# terms of its 3 x 3 matrix products (27 series each, MATRIX_NUMBERS in
# all) and its terms while the coils are added up (about MERGE_NUMBERS
# numbers a term).
POINT_CHUNK_NUMBERS = 1 << 23
MATRIX_NUMBERS = 3 * 27
MERGE_NUMBERS = 3 * 8


class KeyedTerms(NamedTuple):
    """Terms of 3 n_points series in a row: `counts` per series, then each
    term's variables with repetition (`rows`) and coefficient."""

    counts: NDArray[np.int32]
    rows: KeyRows
    coeffs: NDArray[np.complex128]


def summed_terms(pieces: Sequence[CoilPiece], fields: Sequence[FloatArray], n_points: int,
                 dimension: int, order: int) -> KeyedTerms:
    """The coils' fields added up per point and component, as 3 n_points
    series in `dimension` variables, keyed by their variables with
    repetition (x3^2 x7 is 3, 3, 7), exact zeros left out: no term holds a
    row of `dimension` exponents."""
    keys, series_ids, coeffs = [], [], []
    for piece, field in zip(pieces, fields):
        local = KeyRows(piece.basis.variable_keys, piece.basis.n_variables)
        local_keys = KeyRows(local.widened(order), local.dimension).renumbered(np.array(piece.variables), dimension)
        nonzero = np.nonzero(field)
        keys.append(local_keys.key_array[nonzero[2]])
        series_ids.append(3 * nonzero[0] + nonzero[1])
        coeffs.append(field[nonzero])
    key = np.concatenate(keys) if keys else np.zeros((0, order), np.int32)
    series_id = np.concatenate(series_ids) if series_ids else np.zeros(0, np.int64)
    coeff = np.concatenate(coeffs).astype(np.complex128) if coeffs else np.zeros(0, np.complex128)
    rows, coeff, series_id = merge_keyed_terms(KeyRows(key, dimension), coeff, series_id)
    kept = coeff != 0
    counts = np.bincount(series_id[kept], minlength=3 * n_points).astype(np.int32)
    return KeyedTerms(counts, rows.take(kept), coeff[kept])


@dataclass
class _ResultTerms:
    """The result's arrays, filled a chunk of field points at a time. They
    have room for every coil's terms apart: the chunks' sums, with the terms
    the coils share added up, fill a prefix, and the pages never written
    are never touched."""

    counts: NDArray[np.int32]
    keys: NDArray[np.int32]
    coeffs: NDArray[np.complex128]
    filled: int = 0

    @classmethod
    def room(cls, n_series: int, terms_per_series: int, order: int) -> _ResultTerms:
        most = n_series * terms_per_series
        return cls(np.empty(n_series, np.int32), np.empty((most, order), np.int32),
                   np.empty(most, np.complex128))

    def write(self, first_series: int, terms: KeyedTerms) -> None:
        """The terms of series first_series, first_series + 1, ..."""
        stop = self.filled + len(terms.coeffs)
        self.keys[self.filled:stop], self.coeffs[self.filled:stop] = terms.rows.storage, terms.coeffs
        self.counts[first_series:first_series + len(terms.counts)] = terms.counts
        self.filled = stop

    def group(self, dimension: int) -> SeriesGroup:
        return SeriesGroup.from_engine(self.counts, KeyRows(self.keys[:self.filled], dimension),
                                       self.coeffs[:self.filled])
