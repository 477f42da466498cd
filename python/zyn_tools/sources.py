"""The sources of a field problem behind one interface: each kind computes its
field through the engines, estimates its memory and time, names the units of
its variables and gives its outline for drawings. Current elements and
straight segments are here; coils are `moving.CoilSources`, a yoke's image
currents `iron.YokeImages`.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Protocol, runtime_checkable

import numpy as np
from numpy.typing import NDArray

import zyn_c_backend

from . import _taylor, cost
from .flat import InputBatch, SeriesGroup, pack_input_batch, pack_segment_batch, unpack_engine_output
from .series import lowest_exact_degree

FloatArray = NDArray[np.float64]

# Time of one (field point, source) pair on the idle 2-core development
# machine, within a factor 3 of the README's timings and of loops, helices
# and moving coils of 500 to 10,000 sources at orders 0 to 12: 10 ns at
# order 0 in every engine, plus this much per further Taylor coefficient of
# the pair, C(N + k, k) in k variables (a coil's jets are in the field
# point's 3 coordinates, vector code up to order 3, the segments' series
# kernel above); composing a coil's jets with its motion, 4 us per
# coefficient in the coil's own and the expansion's variables at each field
# point. Untruncated: per element and field term of cost.py's bound, 0.2 us.
PAIR_NANOSECONDS = 10
ELEMENT_COEFFICIENT_NANOSECONDS = 40
SEGMENT_COEFFICIENT_NANOSECONDS = 150
JET_COEFFICIENT_NANOSECONDS = 3
VECTOR_JET_ORDER = 3
COMPOSITION_COEFFICIENT_NANOSECONDS = 4000
UNTRUNCATED_TERM_NANOSECONDS = 200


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

    def field(self, field_points: SeriesGroup, order: int | None) -> SeriesGroup:
        """Its field, three series per field point: untruncated for
        `order=None`, else exact to `order`."""
        ...

    def memory_estimate(self, field_points: SeriesGroup, order: int, bound: bool) -> cost.TruncatedEstimate:
        """The memory field(field_points, order) needs, about (with `bound`, at most)."""
        ...

    def nanoseconds_per_point(self, dimension: int, order: int) -> int:
        """About how long field(..., order) takes per field point."""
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


def keyed(order: int, dimension: int) -> bool:
    """The engines write terms as monomial keys, `order` numbers each, where
    those are fewer than a row of every variable's exponent."""
    return order < dimension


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

    def batch(self, field_points: SeriesGroup) -> InputBatch:
        """The batch for zyn_c_backend and biot_savart_taylor."""
        return pack_input_batch(self.source_points, self.dl_vectors, field_points)

    def field(self, field_points: SeriesGroup, order: int | None) -> SeriesGroup:
        if order is None:
            flat = zyn_c_backend.biot_savart_c_from_flat_numpy(*self.batch(field_points))
        else:
            flat = _taylor.biot_savart_taylor(*self.batch(field_points), order,
                                              keyed=keyed(order, field_points.dimension))
        return unpack_engine_output(flat, field_points.dimension)

    def memory_estimate(self, field_points: SeriesGroup, order: int, bound: bool) -> cost.TruncatedEstimate:
        return cost.flat_call(field_points, order, (self.source_points, self.dl_vectors, field_points),
                              self.n_elements, cost.ELEMENT_SCRATCH_SERIES, bound)

    def nanoseconds_per_point(self, dimension: int, order: int) -> int:
        further = math.comb(order + dimension, order) - 1
        return self.n_elements * (PAIR_NANOSECONDS + ELEMENT_COEFFICIENT_NANOSECONDS * further)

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

    def batch(self, field_points: SeriesGroup) -> InputBatch:
        """The batch for biot_savart_segments_taylor."""
        return pack_segment_batch(self.starts, self.ends, self.currents, field_points)

    def field(self, field_points: SeriesGroup, order: int | None) -> SeriesGroup:
        order = required_order(order, "straight segments")
        flat = _taylor.biot_savart_segments_taylor(*self.batch(field_points), order,
                                                   keyed=keyed(order, field_points.dimension))
        return unpack_engine_output(flat, field_points.dimension)

    def memory_estimate(self, field_points: SeriesGroup, order: int, bound: bool) -> cost.TruncatedEstimate:
        return cost.flat_call(field_points, order, (self.starts, self.ends, self.currents, field_points),
                              self.n_segments, cost.SEGMENT_SCRATCH_SERIES, bound)

    def nanoseconds_per_point(self, dimension: int, order: int) -> int:
        further = math.comb(order + dimension, order) - 1
        return self.n_segments * (PAIR_NANOSECONDS + SEGMENT_COEFFICIENT_NANOSECONDS * further)

    def outline(self) -> tuple[FloatArray, FloatArray]:
        starts, ends = (group.constant_terms().real.reshape(-1, 3) for group in (self.starts, self.ends))
        return np.zeros((0, 3)), _segment_pairs(starts, ends)

    def at_constant_points(self) -> SegmentSources:
        return self

    def summary(self) -> str:
        return f"{self.n_segments} segments"
