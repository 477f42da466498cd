"""A field problem: its sources (current elements, straight segments, coils,
a yoke's image currents) and field points, every coordinate a series."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import cast

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _checks, _taylor
from .coil_motion import MovingCoil
from .composition import CoilSources
from .flat import InputBatch, SeriesGroup
from .geometry import Segments
from .iron import CircularYoke
from .plain_group import PlainGroup, point_terms
from .series import Series, is_scalar, lowest_exact_degree
from .sources import CurrentElements, SegmentSources, Source, check_vectors

AXES = ("x", "y", "z")

# Terms of the untruncated module's inverse square root: a binomial series
# in the non-constant part of |r|^2, cut after this many terms.
UNTRUNCATED_ISQRT_TERMS = _taylor.UNTRUNCATED_ISQRT_TERMS

Axis = int | str
"""A Cartesian coordinate: 0, 1, 2 or "x", "y", "z"."""

Expansion = Mapping[Axis, int]
"""Which coordinates get "+ x_k": {coordinate: variable index k}."""

SeriesTriples = Sequence[Sequence[Series | complex]]
VectorInput = SeriesGroup | ArrayLike | SeriesTriples
"""Vectors as an (n, 3) array of numbers, as n triples of Series (or numbers), or
as a SeriesGroup of 3n series."""


def axis_index(axis: Axis) -> int:
    if isinstance(axis, str) and axis in AXES:
        return AXES.index(axis)
    if _checks.is_integer(axis) and 0 <= axis < 3:
        return int(axis)
    raise ValueError(f"unknown coordinate {axis!r}: use 0, 1, 2 or 'x', 'y', 'z'")


def normalized_expansion(expansion: Expansion | None) -> dict[int, int]:
    """Checks an expansion and returns it as {axis index: variable index}."""
    if expansion is None:
        return {}
    if not isinstance(expansion, Mapping):
        raise TypeError("expansion must map coordinates to variable indices, e.g. {'z': 0}")
    result = {}
    for axis, variable in expansion.items():
        if not _checks.is_integer(variable):
            raise TypeError(f"the variable for coordinate {axis!r} must be an integer index, "
                            f"got {variable!r}")
        if variable < 0:
            raise ValueError(f"the variable for coordinate {axis!r} must not be negative, "
                             f"got {variable}")
        result[axis_index(axis)] = int(variable)
    return result


def _as_point_grid(points: ArrayLike, name: str) -> NDArray[np.float64] | NDArray[np.complex128]:
    """Checks an (..., 3) array of finite numbers: one point (3,), a list
    (n, 3), a grid (nx, ny, nz, 3); an empty list is (0, 3)."""
    result = _checks.finite_numbers(points, name)
    if result.size == 0 and result.shape[-1:] != (3,):
        return result.reshape(0, 3)
    if result.ndim == 0 or result.shape[-1] != 3:
        raise ValueError(f"{name} must have shape (..., 3), got {result.shape}")
    return result


def _flattened_points(points: VectorInput) -> tuple[VectorInput, tuple[int, ...]]:
    """Field points given as numbers of any shape (..., 3) as an (n, 3) list,
    and their leading shape; series as they are, with the flat shape."""
    if isinstance(points, SeriesGroup) or _contains_series(points):
        return points, _checks.FLAT_SHAPE
    grid = _as_point_grid(cast(ArrayLike, points), "field_points")
    return grid.reshape(-1, 3), grid.shape[:-1]


def expand_points(
    points: ArrayLike, expansion: Expansion, dimension: int, name: str = "points"
) -> SeriesGroup:
    """Points as series: coordinate c of every point is its value, plus x_k
    when `expansion` maps c to variable k. Real points stay numbers until
    their terms are read (PlainGroup)."""
    values = _checks.number_points(points, name)
    dimension = _checks.dimension(dimension)
    variables = {c: _checks.variable_index(variable, dimension)
                 for c, variable in normalized_expansion(expansion).items()}
    if values.dtype == np.complex128:
        return point_terms(cast(NDArray[np.complex128], values), variables, dimension)
    shifts = (variables.get(0, -1), variables.get(1, -1), variables.get(2, -1))
    return PlainGroup(cast(NDArray[np.float64], values), dimension, shifts)


def _shifting_variables(group: SeriesGroup) -> list[int]:
    """The variables k of the terms x_k (degree 1, coefficient 1) in `group`."""
    shifts = (group.rows.degrees() == 1) & (group.coeffs == 1)
    return [int(index) for index in group.rows.take(shifts).used_variables()]


def _vector_group(vectors: VectorInput, dimension: int, name: str) -> SeriesGroup:
    """Any accepted form of a list of vectors as a group of 3n series."""
    if isinstance(vectors, SeriesGroup):
        if vectors.n_series % 3:
            raise ValueError(f"{name} holds {vectors.n_series} series, not three per vector")
        if vectors.dimension != dimension:
            raise ValueError(f"{name} has dimension {vectors.dimension}, expected {dimension}")
        return vectors
    if not _contains_series(vectors):
        return expand_points(cast(ArrayLike, vectors), {}, dimension, name)
    series: list[Series] = []
    for index, vector in enumerate(cast(SeriesTriples, vectors)):
        if len(vector) != 3:
            raise ValueError(f"{name}[{index}] has {len(vector)} components, expected 3")
        series.extend(_as_series(entry, dimension, f"{name}[{index}]") for entry in vector)
    return SeriesGroup.from_series(series, dimension)


def _contains_series(vectors: object) -> bool:
    if isinstance(vectors, np.ndarray) or not isinstance(vectors, Sequence):
        return False
    return any(
        isinstance(entry, Series)
        for vector in vectors
        if isinstance(vector, Sequence)
        for entry in vector
    )


def _as_series(entry: Series | complex, dimension: int, name: str) -> Series:
    if isinstance(entry, Series):
        if entry.dimension != dimension:
            raise ValueError(f"{name} has a series of dimension {entry.dimension}, "
                             f"expected {dimension}")
        return entry
    if is_scalar(entry):
        return Series.constant(complex(entry), dimension)
    raise TypeError(f"{name} holds a {type(entry).__name__}, not a Series or a number")


def _inferred_dimension(*inputs: VectorInput) -> int:
    """The dimension of the first series among the inputs, 0 when all are numbers."""
    for vectors in inputs:
        if isinstance(vectors, SeriesGroup):
            return vectors.dimension
        if _contains_series(vectors):
            for vector in cast(SeriesTriples, vectors):
                for entry in vector:
                    if isinstance(entry, Series):
                        return entry.dimension
    return 0


CurrentInput = SeriesGroup | ArrayLike | Sequence[Series | complex]
"""Currents as (n,) numbers, as n Series (or numbers), or as a SeriesGroup of n series."""


def _current_group(currents: CurrentInput, dimension: int) -> SeriesGroup:
    """Currents as one series per segment, from numbers, Series or a group."""
    if isinstance(currents, SeriesGroup):
        if currents.dimension != dimension:
            raise ValueError(f"currents has dimension {currents.dimension}, expected {dimension}")
        return currents
    if isinstance(currents, Sequence) and any(isinstance(c, Series) for c in currents):
        return SeriesGroup.from_series(
            [_as_series(c, dimension, f"currents[{j}]") for j, c in enumerate(currents)], dimension)
    values = _checks.finite_numbers(cast(ArrayLike, currents), "currents")
    if values.dtype == np.complex128:
        return SeriesGroup.of_constants(cast(NDArray[np.complex128], values), dimension)
    return PlainGroup(cast(NDArray[np.float64], values), dimension)


@dataclass(frozen=True)
class FieldProblem:
    """Sources and field points, every coordinate a series.

    The current elements are given as groups of three series per vector:
    source point j carries the current element dl_j (current times length);
    their field at field point i is 1e-7 * sum_j dl_j x r_ij / |r_ij|^3 with
    r_ij = field point i - source point j. `sources` adds other kinds.
    """

    source_points: SeriesGroup
    dl_vectors: SeriesGroup
    field_points: SeriesGroup
    sources: tuple[Source, ...] = ()
    """The sources besides the elements, whose fields add to theirs:
    straight segments (from_segments), coils and a yoke's image currents
    (from_coils). Most need the truncated engine (evaluate_field(problem,
    order=N))."""
    field_shape: tuple[int, ...] = _checks.FLAT_SHAPE
    """How the field points are arranged, e.g. (nx, ny) for a grid or () for
    one point, in C order; the default (-1,) becomes (n_field_points,).
    Results keep it."""
    variables: tuple[str, ...] = ()
    """Names of the variables, which evaluate_field gives its result unless
    it is given others; () for the default x0, x1, ..."""

    def __post_init__(self) -> None:
        check_vectors(self.field_points, "field_points")
        object.__setattr__(self, "sources", tuple(self.sources))
        for index, source in enumerate(self.sources):
            if not isinstance(source, Source):
                raise TypeError(f"sources[{index}] is a {type(source).__name__}, not a source")
        for source in (*self.sources, self.elements):
            source.check(self.field_points)
        object.__setattr__(self, "field_shape",
                           _checks.field_shape(self.field_shape, self.n_field_points))
        object.__setattr__(self, "variables", _checks.variable_names(self.variables, self.dimension))

    @classmethod
    def from_vectors(
        cls,
        source_points: VectorInput,
        dl_vectors: VectorInput,
        field_points: VectorInput,
        dimension: int | None = None,
    ) -> FieldProblem:
        """Vectors given as (n, 3) numbers, triples of Series or numbers, or SeriesGroups.

        `dimension` defaults to that of the first Series given (0 if none).
        """
        if dimension is None:
            dimension = _inferred_dimension(source_points, dl_vectors, field_points)
        points, shape = _flattened_points(field_points)
        return cls(
            _vector_group(source_points, dimension, "source_points"),
            _vector_group(dl_vectors, dimension, "dl_vectors"),
            _vector_group(points, dimension, "field_points"),
            field_shape=shape,
        )

    @classmethod
    def from_arrays(
        cls,
        source_points: ArrayLike,
        dl_vectors: ArrayLike,
        field_points: ArrayLike,
        expansion: Expansion | None = None,
        dimension: int | None = None,
    ) -> FieldProblem:
        """Constant sources and field points whose coordinates chosen by
        `expansion` ({coordinate: variable}) get "+ x_variable".

        `dimension` defaults to one more than the largest variable index used.
        """
        if dimension is None:
            dimension = max(normalized_expansion(expansion).values(), default=-1) + 1
        points = _as_point_grid(field_points, "field_points")
        return cls(
            expand_points(source_points, {}, dimension, "source_points"),
            expand_points(dl_vectors, {}, dimension, "dl_vectors"),
            expand_points(points.reshape(-1, 3), expansion or {}, dimension, "field_points"),
            field_shape=points.shape[:-1],
        )

    @classmethod
    def from_segments(
        cls,
        starts: VectorInput,
        ends: VectorInput,
        currents: CurrentInput,
        field_points: VectorInput,
        expansion: Expansion | None = None,
        dimension: int | None = None,
    ) -> FieldProblem:
        """Straight segments, segment j carrying currents[j] [A] from starts[j]
        to ends[j]. Starts, ends and field points are (n, 3) numbers, triples
        of Series (or numbers) or SeriesGroups of 3n series; currents numbers,
        Series or a SeriesGroup of n series (as Segments.expanded gives them,
        taken in bulk). Field points given as numbers get "+ x_k" on the
        coordinates `expansion` maps to k.

        `dimension` defaults to that of the first Series given, and at least
        one more than the largest variable of `expansion`.
        """
        if dimension is None:
            current_vectors: VectorInput = (
                currents if isinstance(currents, SeriesGroup)
                else [list(currents)] if isinstance(currents, Sequence) else [])
            series_dimension = _inferred_dimension(starts, ends, field_points, current_vectors)
            expansion_dimension = max(normalized_expansion(expansion).values(), default=-1) + 1
            dimension = max(series_dimension, expansion_dimension)
        if expansion and _contains_series(field_points):
            raise ValueError("expansion applies to field points given as numbers; "
                             "put the variables into the field points' series instead")
        flat_points, shape = _flattened_points(field_points)
        points = (_vector_group(flat_points, dimension, "field_points") if shape == _checks.FLAT_SHAPE
                  else expand_points(cast(ArrayLike, flat_points), expansion or {}, dimension,
                                     "field_points"))
        segments = SegmentSources(_vector_group(starts, dimension, "starts"),
                                  _vector_group(ends, dimension, "ends"),
                                  _current_group(currents, dimension))
        no_elements = SeriesGroup.from_series([], dimension)
        return cls(no_elements, no_elements, points, (segments,), shape)

    @classmethod
    def from_coils(
        cls,
        coils: Sequence[Segments | MovingCoil],
        field_points: ArrayLike,
        expansion: Expansion | None = None,
        dimension: int | None = None,
        iron: CircularYoke | None = None,
    ) -> FieldProblem:
        """Coils of straight segments, each a `Segments` (fixed) or a moving
        coil of `Segments.moving`, at field points of any shape (..., 3)
        whose coordinates chosen by `expansion` ({coordinate: variable}) get
        "+ x_variable". Evaluate with evaluate_field(problem, order=N).

        `dimension` defaults to one more than the largest variable used.
        Each coil's field is computed in its own variables and the field
        point's, so a study with many moving coils costs about as much as
        one coil per call.

        `iron`, a `zyn_tools.iron.CircularYoke` around the coils, adds its
        response: the image currents of every coil, moving with it, exact to
        the order asked (zyn_tools.iron states the model's limits). The
        coils and the field points must lie inside its bore.
        """
        if isinstance(coils, (Segments, MovingCoil)) or not isinstance(coils, Sequence):
            raise TypeError("coils must be a sequence of Segments and moving coils")
        for index, coil in enumerate(coils):
            if not isinstance(coil, (Segments, MovingCoil)):
                raise TypeError(f"coils[{index}] is a {type(coil).__name__}, not Segments or a "
                                "moving coil (Segments.moving)")
        if iron is not None and not isinstance(iron, CircularYoke):
            raise TypeError(f"iron must be a CircularYoke, got {type(iron).__name__}")
        variables = normalized_expansion(expansion)
        per_axis = tuple(variables.get(axis) for axis in range(3))
        sources = CoilSources.from_coils(coils, (per_axis[0], per_axis[1], per_axis[2]))
        if dimension is None:
            dimension = max(sources.variables(), default=-1) + 1
        points = _as_point_grid(field_points, "field_points")
        if np.any(points.imag != 0):
            raise ValueError("field_points of coils must be real")
        no_elements = SeriesGroup.from_series([], dimension)
        images = () if iron is None else (iron.images(coils, sources.expansion),)
        return cls(no_elements, no_elements,
                   expand_points(points.reshape(-1, 3), expansion or {}, dimension, "field_points"),
                   (sources, *images), points.shape[:-1])

    @property
    def dimension(self) -> int:
        return self.field_points.dimension

    @property
    def elements(self) -> CurrentElements:
        """The current elements of source_points and dl_vectors, as a source."""
        return CurrentElements(self.source_points, self.dl_vectors)

    @property
    def evaluated_sources(self) -> tuple[Source, ...]:
        """The sources whose fields evaluate_field adds up, in this order:
        every one of `sources`, then the elements when there are any or
        nothing else (whose engine gives the zero field)."""
        elements = (self.elements,) if self.n_sources or not self.sources else ()
        return (*self.sources, *elements)

    @property
    def requires_order(self) -> bool:
        """Some source needs the truncated engine: evaluate_field(problem, order=N)."""
        return any(source.requires_order for source in self.sources)

    @property
    def n_segments(self) -> int:
        """The straight segments' count (from_segments)."""
        return sum(source.n_segments for source in self.sources if isinstance(source, SegmentSources))

    @property
    def n_sources(self) -> int:
        return self.source_points.n_series // 3

    @property
    def n_field_points(self) -> int:
        return self.field_points.n_series // 3

    def variable_units(self) -> tuple[str, ...]:
        """The unit of every variable: "m" for a coil's displacement and a
        field-point coordinate's "+ x_k" (a term x_k of coefficient 1), "rad"
        for a coil's rotation angle, "1" for a relative current change and
        any other variable."""
        units = dict.fromkeys(_shifting_variables(self.field_points), "m")
        for source in self.sources:
            units.update(source.variable_units())
        return tuple(units.get(index, "1") for index in range(self.dimension))

    def untruncated_exact_degree(self) -> int | None:
        """The highest total degree that the untruncated evaluation gets exactly
        (None: all). Its inverse square root of |r|^2 = c (1 + x) stops after
        x^15, so it is exact below 16 times the lowest degree in x, which is
        at least the lowest non-constant degree of any coordinate."""
        lowest = [
            degree
            for group in (self.source_points, self.field_points)
            if (degree := group.lowest_variable_degree()) is not None
        ]
        return UNTRUNCATED_ISQRT_TERMS * min(lowest) - 1 if lowest else None

    def input_exact_degree(self) -> int | None:
        """The lowest exact degree of the input series (None: all exact): the
        elements', the segments' and the field points'. A field coefficient
        of degree D depends only on input coefficients of degree <= D, so no
        evaluation is exact beyond it."""
        return lowest_exact_degree(self.field_points.exact_degree,
                                   *(source.exact_degree() for source in (*self.sources, self.elements)))

    def with_field_points(self, start: int, stop: int) -> FieldProblem:
        """The same sources with field points start to stop - 1."""
        return self.with_field_point_group(self.field_points.slice(3 * start, 3 * stop))

    def with_field_point_group(self, field_points: SeriesGroup) -> FieldProblem:
        """The same sources with other field points (a flat list of them)."""
        return FieldProblem(self.source_points, self.dl_vectors, field_points, self.sources,
                            variables=self.variables)

    def at_field_points(self, points: ArrayLike) -> FieldProblem:
        """The same sources with constant field points of any shape (..., 3)."""
        grid = _as_point_grid(points, "field_points")
        group = expand_points(grid.reshape(-1, 3), {}, self.dimension, "field_points")
        return FieldProblem(self.source_points, self.dl_vectors, group,
                            tuple(source.at_constant_points() for source in self.sources),
                            grid.shape[:-1], self.variables)

    def field_point_values(self) -> NDArray[np.complex128]:
        """The field points' constant terms (where every variable is 0),
        shape field_shape + (3,)."""
        return self.field_points.constant_terms().reshape(self.field_shape + (3,))

    def input_batch(self) -> InputBatch:
        """The elements' batch for zyn_c_backend and biot_savart_taylor."""
        return self.elements.batch(self.field_points)

    def segment_batch(self) -> InputBatch:
        """The segments' batch for biot_savart_segments_taylor."""
        for source in self.sources:
            if isinstance(source, SegmentSources):
                return source.batch(self.field_points)
        raise ValueError("this problem has no segments")
