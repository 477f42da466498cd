"""The sources of a field problem behind one interface: each kind computes its
field through the engines, estimates its memory and time, names the units of
its variables and gives its outline for drawings. Current elements and
straight segments are here; coils are `composition.CoilSources`, a yoke's image
currents `iron.YokeImages`.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Protocol, runtime_checkable

import numpy as np
from numpy.typing import NDArray

import zyn_c_backend

from . import _taylor, cost
from .engine_variables import EngineVariables
from .flat import InputBatch, SeriesGroup, pack_input_batch, pack_segment_batch, unpack_engine_output
from .point_jets import PointShifts, field_from_jets, point_shifts
from .series import lowest_exact_degree
from .truncated import basis_size

FloatArray = NDArray[np.float64]

# The time of evaluate_field, from the problem's size: measured by
# benchmarks/cost_calibration.py on the 2-core development machine (two
# threads, under other work), its 25 cases of every path (elements,
# segments, coils in jets and in series, compositions of 1 to 5,000 coils
# at 1 to 40,000 points, the dipole of the harmonics, untruncated pairs)
# at 0.4 to 2.4 times these figures, but for calls under 10 ms (fixed
# costs) and for untruncated ones, which the README's one-thread figures
# (0.07 ms, 1.5 ms, 0.22 s for one pair in one to three variables) bound
# within 3 when the machine is idle. A (field point, source) pair costs
# 10 ns plus this much per further Taylor coefficient of the
# pair, C(N + k, k) in the k variables its engine gets (a coil's jets are
# in the field point's 3 coordinates, vector code up to order 3, the
# segments' series kernel above), and the engine's monomial tables 3 ns a
# byte. A coil's composition (composition.py) costs 18 ns per product of two
# monomials of its own basis (its C(N + 2k, 2k) pairs per product of
# series, about C(N + 3, 3) + 17 such products per field point: the
# shift's powers and the matrix products; the rotation's exponentials
# 2 x 27 N once, over the angles' own pairs), 0.25 ms per such product call of each chunk of points,
# 2 us per (field point, coil), 40 us per coil and chunk, and 150 ns per term of the
# sum over the coils. The segments' series kernel also multiplies dense
# series, 2 ns per pair of monomials (benchmarks/coil_paths.py: 64 segments
# at 16 points, k = 3 to 6 variables, orders 4 to 12, at 0.7 to 2.1 times
# these figures, as the compositions there): the 4 products of
# its factor over the C(N + 2k, 2k) pairs of the product table, and for
# ends that turn, in a angle variables, 15 products of its separations
# over C(N + k + a, N) pairs; a coil on that path costs 2 ms per chunk of
# points (its moved segments, the engine's call). Untruncated: 0.3 us per
# element and field term of cost.py's bound.
PAIR_NANOSECONDS = 10
ELEMENT_COEFFICIENT_NANOSECONDS = 40
SEGMENT_COEFFICIENT_NANOSECONDS = 150
JET_COEFFICIENT_NANOSECONDS = 3
VECTOR_JET_ORDER = _taylor.MAX_JET_ORDER
TABLE_BYTE_NANOSECONDS = 3
PRODUCT_NANOSECONDS = 18
MATRIX_PRODUCTS_PER_POINT = 17
ROTATION_PRODUCTS_PER_ORDER = 2 * 27
PRODUCT_CALL_NANOSECONDS = 250_000
PRODUCT_CALLS_PER_CHUNK = 25
COMPOSED_PAIR_NANOSECONDS = 2_000
COIL_NANOSECONDS = 40_000
SUMMED_TERM_NANOSECONDS = 150
UNTRUNCATED_TERM_NANOSECONDS = 300
SERIES_PRODUCT_NANOSECONDS = 2
FIXED_SEGMENT_PRODUCTS = 4
TURNED_SEGMENT_PRODUCTS = 15
SERIES_CALL_NANOSECONDS = 2_000_000


@runtime_checkable
class Source(Protocol):
    """One kind of source of a FieldProblem, at the problem's field points
    (a flat group of three series per point, in the problem's variables)."""

    @property
    def requires_order(self) -> bool:
        """Only the truncated engine computes its field (evaluate_field(..., order=N))."""
        ...

    def check(self, field_points: SeriesGroup) -> None:
        """Raises TypeError or ValueError, naming the argument, when the
        source does not fit these field points (their dimension, or where
        they lie)."""
        ...

    def exact_degree(self) -> int | None:
        """The highest total degree its input series hold exactly (None: all)."""
        ...

    def variable_units(self) -> dict[int, str]:
        """{variable: unit} of the variables it moves by (FieldProblem.variable_units)."""
        ...

    def check_order(self, order: int) -> None:
        """Raises ValueError at once, before any table is built, for an
        order it cannot compute."""
        ...

    def field(self, field_points: SeriesGroup, order: int | None) -> SeriesGroup:
        """Its field, three series per field point: untruncated for
        `order=None`, else exact to `order`."""
        ...

    def memory_estimate(self, field_points: SeriesGroup, order: int, bound: bool) -> cost.TruncatedEstimate:
        """The memory field(field_points, order) needs, about (with `bound`, at most)."""
        ...

    def nanoseconds_per_point(self, field_points: SeriesGroup, order: int) -> int:
        """About how long field(field_points, order) takes per field point."""
        ...

    def call_nanoseconds(self, field_points: SeriesGroup, order: int) -> int:
        """About how long field(field_points, order) takes beyond its time
        per point: tables, coils, chunks."""
        ...

    def outline(self) -> tuple[FloatArray, FloatArray]:
        """Where it is, for drawings: points (n, 3) and segments (m, 2, 3),
        from the constant terms."""
        ...

    def at_constant_points(self) -> Source:
        """The same source for field points without variables."""
        ...

    def summary(self) -> str:
        """How many of what, e.g. "64 elements"."""
        ...


def _segment_pairs(starts: FloatArray, ends: FloatArray) -> FloatArray:
    return np.stack((starts, ends), axis=1)


def check_vectors(group: object, name: str) -> None:
    """Refuses anything but a SeriesGroup of three series per vector."""
    if not isinstance(group, SeriesGroup):
        raise TypeError(f"{name} must be a SeriesGroup, got {type(group).__name__}")
    if group.n_series % 3:
        raise ValueError(f"{name} holds {group.n_series} series, not three per vector")


def _check_element_vectors(group: SeriesGroup, name: str, field_points: SeriesGroup) -> None:
    check_vectors(group, name)
    if group.dimension != field_points.dimension:
        raise ValueError(f"{name} has dimension {group.dimension}, but field_points "
                         f"has {field_points.dimension}")


def required_order(order: int | None, sources: str) -> int:
    """`order`, which `sources` need: the truncated engine computes their field."""
    if order is None:
        raise ValueError(f"{sources} are evaluated to a chosen order: call evaluate_field(problem, order=N)")
    return order


def pair_nanoseconds(engine: EngineVariables, order: int, coefficient_nanoseconds: int) -> int:
    """One (field point, source) pair of a flat engine's call in the variables it gets."""
    order = engine.order(order)
    further = basis_size(engine.n_variables, order) - 1
    return PAIR_NANOSECONDS + coefficient_nanoseconds * further


def segment_pair_nanoseconds(n_variables: int, order: int, turning: int = 0) -> int:
    """One (field point, segment) pair of the segments' engine in `n_variables`
    variables: its coefficients, the products of dense series that make
    its factor, each over the pairs of monomials of the product table, and
    when its ends turn, as series in `turning` angle variables, the
    products that form its separations' dot and cross products, each over
    the pairs of a monomial of the angles and one of the pair's variables."""
    order = order if n_variables else 0
    if order == 0:
        return PAIR_NANOSECONDS
    products = FIXED_SEGMENT_PRODUCTS * basis_size(2 * n_variables, order)
    if turning:
        products += TURNED_SEGMENT_PRODUCTS * basis_size(n_variables + turning, order)
    return (PAIR_NANOSECONDS + SEGMENT_COEFFICIENT_NANOSECONDS * (basis_size(n_variables, order) - 1)
            + SERIES_PRODUCT_NANOSECONDS * products)


def table_nanoseconds(engine: EngineVariables, order: int) -> int:
    """A flat engine's monomial tables, built once per call."""
    return TABLE_BYTE_NANOSECONDS * cost.engine_table_bytes(engine.n_variables, engine.order(order))


def keyed(order: int, dimension: int) -> bool:
    """The engines write terms as monomial keys, `order` numbers each, where
    those are fewer than a row of every variable's exponent."""
    return order < dimension


def jet_arrays(groups: tuple[SeriesGroup, ...], field_points: SeriesGroup, order: int | None
               ) -> tuple[list[FloatArray], PointShifts, int] | None:
    """The sources' groups as plain numbers, the field points' shifts and the
    engine's order, when the vector jets take them as plain arrays: real
    constant sources, field points that move in their own coordinates, an
    order the jets reach. None otherwise."""
    if order is None:
        return None
    values = [group.real_constants for group in groups]
    shifts = point_shifts(field_points)
    if shifts is None or any(value is None for value in values):
        return None
    engine_order = shifts.engine(field_points.dimension).order(order)
    if engine_order > VECTOR_JET_ORDER:
        return None
    return [value for value in values if value is not None], shifts, engine_order


def jets_field(jets: FloatArray, shifts: PointShifts, engine_order: int, order: int,
               field_points: SeriesGroup) -> SeriesGroup:
    """The field of the plain arrays' jets, its terms keyed where the
    engines would key them."""
    key_width = engine_order if keyed(order, field_points.dimension) else None
    return field_from_jets(jets, shifts, engine_order, field_points.dimension, key_width)


@dataclass(frozen=True)
class CurrentElements:
    """Current elements: source point j carries dl_j (current times length)."""

    source_points: SeriesGroup
    dl_vectors: SeriesGroup

    @property
    def requires_order(self) -> bool:
        return False

    @property
    def n_elements(self) -> int:
        return self.source_points.n_series // 3

    def check(self, field_points: SeriesGroup) -> None:
        _check_element_vectors(self.source_points, "source_points", field_points)
        _check_element_vectors(self.dl_vectors, "dl_vectors", field_points)
        if self.source_points.n_series != self.dl_vectors.n_series:
            raise ValueError(f"{self.n_elements} source points but "
                             f"{self.dl_vectors.n_series // 3} dl vectors: "
                             "each source point needs one dl vector")

    def exact_degree(self) -> int | None:
        return lowest_exact_degree(self.source_points.exact_degree, self.dl_vectors.exact_degree)

    def variable_units(self) -> dict[int, str]:
        return {}

    def check_order(self, order: int) -> None:
        """Every order: the engine's tables grow with it, the cost guard judges them."""

    def batch(self, field_points: SeriesGroup) -> InputBatch:
        """The batch for zyn_c_backend and biot_savart_taylor."""
        return pack_input_batch(self.source_points, self.dl_vectors, field_points)

    def field(self, field_points: SeriesGroup, order: int | None) -> SeriesGroup:
        if plain := jet_arrays((self.source_points, self.dl_vectors), field_points, order):
            (points, dl), shifts, engine_order = plain
            jets = _taylor.element_point_jets(points.reshape(-1, 3), dl.reshape(-1, 3), shifts.values,
                                              engine_order)
            return jets_field(jets, shifts, engine_order, required_order(order, "elements"), field_points)
        groups = (self.source_points, self.dl_vectors, field_points)
        engine = EngineVariables.of(groups)
        batch = pack_input_batch(*(engine.restricted(group) for group in groups))
        if order is None:
            flat = zyn_c_backend.biot_savart_c_from_flat_numpy(*batch)
        else:
            flat = _taylor.biot_savart_taylor(*batch, engine.order(order),
                                              keyed=keyed(order, field_points.dimension))
        return engine.widened(unpack_engine_output(flat, engine.n_variables))

    def memory_estimate(self, field_points: SeriesGroup, order: int, bound: bool) -> cost.TruncatedEstimate:
        return cost.flat_call(field_points, order, (self.source_points, self.dl_vectors, field_points),
                              self.n_elements, cost.ELEMENT_SCRATCH_SERIES, bound)

    def nanoseconds_per_point(self, field_points: SeriesGroup, order: int) -> int:
        engine = EngineVariables.of((self.source_points, self.dl_vectors, field_points))
        return self.n_elements * pair_nanoseconds(engine, order, ELEMENT_COEFFICIENT_NANOSECONDS)

    def call_nanoseconds(self, field_points: SeriesGroup, order: int) -> int:
        return table_nanoseconds(EngineVariables.of((self.source_points, self.dl_vectors, field_points)),
                                 order)

    def outline(self) -> tuple[FloatArray, FloatArray]:
        return self.source_points.constant_terms().real.reshape(-1, 3), np.zeros((0, 2, 3))

    def at_constant_points(self) -> CurrentElements:
        return self

    def summary(self) -> str:
        return f"{self.n_elements} elements"


@dataclass(frozen=True)
class SegmentSources:
    """Straight current segments: segment j carries `currents` series j from
    its start (series 3j .. 3j + 2 of `starts`) to its end (same of `ends`)."""

    starts: SeriesGroup
    ends: SeriesGroup
    currents: SeriesGroup

    def __post_init__(self) -> None:
        for name in ("starts", "ends", "currents"):
            if not isinstance(getattr(self, name), SeriesGroup):
                raise TypeError(f"{name} must be a SeriesGroup, got "
                                f"{type(getattr(self, name)).__name__}")
        if not self.starts.n_series == self.ends.n_series == 3 * self.currents.n_series:
            raise ValueError(f"{self.starts.n_series // 3} segment starts, "
                             f"{self.ends.n_series // 3} ends and {self.currents.n_series} "
                             "currents: every segment needs one of each")
        if not self.starts.dimension == self.ends.dimension == self.currents.dimension:
            raise ValueError("segment starts, ends and currents have different dimensions")

    @property
    def requires_order(self) -> bool:
        return True

    @property
    def n_segments(self) -> int:
        return self.currents.n_series

    @property
    def dimension(self) -> int:
        return self.currents.dimension

    def check(self, field_points: SeriesGroup) -> None:
        if self.dimension != field_points.dimension:
            raise ValueError(f"segments have dimension {self.dimension}, but "
                             f"field_points has {field_points.dimension}")

    def exact_degree(self) -> int | None:
        return lowest_exact_degree(self.starts.exact_degree, self.ends.exact_degree,
                                   self.currents.exact_degree)

    def variable_units(self) -> dict[int, str]:
        return {}

    def check_order(self, order: int) -> None:
        """Every order: the engine's tables grow with it, the cost guard judges them."""

    def batch(self, field_points: SeriesGroup) -> InputBatch:
        """The batch for biot_savart_segments_taylor."""
        return pack_segment_batch(self.starts, self.ends, self.currents, field_points)

    def field(self, field_points: SeriesGroup, order: int | None) -> SeriesGroup:
        order = required_order(order, "straight segments")
        if plain := jet_arrays((self.starts, self.ends, self.currents), field_points, order):
            (starts, ends, currents), shifts, engine_order = plain
            jets = _taylor.segment_point_jets(starts.reshape(-1, 3), ends.reshape(-1, 3), currents,
                                              shifts.values, engine_order)
            return jets_field(jets, shifts, engine_order, order, field_points)
        groups = (self.starts, self.ends, self.currents, field_points)
        engine = EngineVariables.of(groups)
        flat = _taylor.biot_savart_segments_taylor(
            *pack_segment_batch(*(engine.restricted(group) for group in groups)), engine.order(order),
            keyed=keyed(order, field_points.dimension))
        return engine.widened(unpack_engine_output(flat, engine.n_variables))

    def memory_estimate(self, field_points: SeriesGroup, order: int, bound: bool) -> cost.TruncatedEstimate:
        return cost.flat_call(field_points, order, (self.starts, self.ends, self.currents, field_points),
                              self.n_segments, cost.SEGMENT_SCRATCH_SERIES, bound)

    def nanoseconds_per_point(self, field_points: SeriesGroup, order: int) -> int:
        """Ends beyond degree 1 turn (segment_pair_nanoseconds), in the variables they use."""
        engine = EngineVariables.of((self.starts, self.ends, self.currents, field_points))
        ends = (self.starts, self.ends)
        turning = (EngineVariables.of(ends).n_variables
                   if any(group.rows.degrees().max(initial=0) > 1 for group in ends) else 0)
        return self.n_segments * segment_pair_nanoseconds(engine.n_variables, engine.order(order), turning)

    def call_nanoseconds(self, field_points: SeriesGroup, order: int) -> int:
        return table_nanoseconds(EngineVariables.of((self.starts, self.ends, self.currents, field_points)),
                                 order)

    def outline(self) -> tuple[FloatArray, FloatArray]:
        starts, ends = (group.constant_terms().real.reshape(-1, 3) for group in (self.starts, self.ends))
        return np.zeros((0, 3)), _segment_pairs(starts, ends)

    def at_constant_points(self) -> SegmentSources:
        return self

    def summary(self) -> str:
        return f"{self.n_segments} segments"
