"""Coil geometry as straight current segments: builders for polylines, loops,
rectangles, helices and solenoids, and expansion variables for tolerance
studies (coil files: `zyn_tools.coil_files`).

Segment j runs from starts[j] to ends[j] [m] and carries currents[j] [A] in
that direction. `Segments.expanded` turns a coil into series whose variables
are a rigid displacement and small rotation angles of the whole coil.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _checks
from .coil_motion import CoilMotion, MovingCoil, VariableTriple
from .flat import ScalarSeriesGroup, VectorSeriesGroup
from .rigid_motion import RigidMotion
from .rotation import rodrigues

FloatArray = NDArray[np.float64]

_ORTHOGONALITY_TOLERANCE = 1e-9


@dataclass(frozen=True, eq=False, init=False)
class Segments:
    """Straight current segments: segment j runs from starts[j] to ends[j] [m]
    and carries currents[j] [A] in that direction.

    The arrays are read-only float64 copies; a single number for `currents`
    is the current of every segment. Zero-length segments are refused, as they
    have no direction.
    """

    starts: FloatArray
    """Shape (n, 3)."""
    ends: FloatArray
    """Shape (n, 3)."""
    currents: FloatArray
    """Shape (n,)."""

    def __init__(self, starts: ArrayLike, ends: ArrayLike, currents: ArrayLike) -> None:
        start_rows = _checks.real_points(starts, "starts")
        end_rows = _checks.real_points(ends, "ends")
        current_values = _checks.real_array(currents, "currents")
        if current_values.ndim == 0:
            current_values = np.full(len(start_rows), float(current_values))
        if current_values.ndim != 1:
            raise ValueError(f"currents must have one axis, got shape {current_values.shape}")
        if not len(start_rows) == len(end_rows) == len(current_values):
            raise ValueError(
                f"starts, ends and currents need one entry per segment, got "
                f"{len(start_rows)}, {len(end_rows)} and {len(current_values)}"
            )
        degenerate = np.flatnonzero(np.all(start_rows == end_rows, axis=1))
        if degenerate.size:
            raise ValueError(f"segment {degenerate[0]} has zero length: it starts and ends at "
                             f"{tuple(start_rows[degenerate[0]].tolist())}")
        for name, array in (("starts", start_rows), ("ends", end_rows),
                            ("currents", current_values)):
            array.setflags(write=False)
            object.__setattr__(self, name, array)

    @property
    def n_segments(self) -> int:
        return int(self.currents.shape[0])

    @classmethod
    def concatenate(cls, parts: Sequence[Segments]) -> Segments:
        """All the coils together, their segments in order."""
        return cls(np.concatenate([part.starts for part in parts]),
                   np.concatenate([part.ends for part in parts]),
                   np.concatenate([part.currents for part in parts]))

    def __add__(self, other: object) -> Segments:
        """Both coils together."""
        if not isinstance(other, Segments):
            return NotImplemented
        return Segments.concatenate([self, other])

    def translated(self, offset: ArrayLike) -> Segments:
        shift = _checks.vector3(offset, "offset")
        return Segments(self.starts + shift, self.ends + shift, self.currents)

    def rotated(self, rotation: ArrayLike, about: ArrayLike = (0.0, 0.0, 0.0)) -> Segments:
        """The coil turned by the rotation matrix `rotation` about the point `about`."""
        matrix = _rotation_array(rotation)
        pivot = _checks.vector3(about, "about")
        return Segments(pivot + (self.starts - pivot) @ matrix.T,
                        pivot + (self.ends - pivot) @ matrix.T, self.currents)

    def reversed(self) -> Segments:
        """The same wires with every current flowing the other way."""
        return Segments(self.ends, self.starts, self.currents)

    def segment_lengths(self) -> FloatArray:
        # hypot scales as it goes: squares of lengths beyond 1e154 m or
        # below 1e-154 m would overflow or vanish.
        x, y, z = (self.ends - self.starts).T
        return np.asarray(np.hypot(np.hypot(x, y), z), np.float64)

    def length(self) -> float:
        """Total wire length [m]."""
        return float(self.segment_lengths().sum())

    def centroid(self) -> FloatArray:
        """The centre of the wire, every segment weighted by its length."""
        if self.n_segments == 0:
            raise ValueError("a coil without segments has no centroid")
        midpoints = (self.starts + self.ends) / 2
        lengths = self.segment_lengths()
        # Relative weights: lengths of 1e-170 m sum to 0 once multiplied.
        return np.asarray(np.average(midpoints, axis=0, weights=lengths / lengths.max()),
                          np.float64)

    def moving(
        self,
        displacement: Sequence[int | None] | None = None,
        rotation: Sequence[int | None] | None = None,
        pivot: ArrayLike | None = None,
        current: int | None = None,
    ) -> MovingCoil:
        """The coil moved as a rigid body by variables of a tolerance study,
        for FieldProblem.from_coils: p' = pivot + exp([w]x)(p - pivot) + d
        with d = (x_i, x_j, x_k) for `displacement=(i, j, k)` and
        w = (x_a, x_b, x_c) for `rotation=(a, b, c)` (None skips an axis),
        as in `expanded`; `pivot` defaults to the centroid. `current=j`
        makes every current I (1 + x_j). Each variable may appear only once;
        the field is then exact to any order, as no series is cut here.
        """
        shifts = _variable_triple(displacement, None, "displacement")
        angles = _variable_triple(rotation, None, "rotation")
        change = None if current is None else _variable_index(current, None, "current")
        _require_distinct(shifts + angles + (change,))
        centre = self.centroid() if pivot is None else _checks.vector3(pivot, "pivot")
        return MovingCoil(self, CoilMotion(shifts, angles, centre, change))

    def expanded(
        self,
        dimension: int,
        displacement: Sequence[int | None] | None = None,
        rotation: Sequence[int | None] | None = None,
        pivot: ArrayLike | None = None,
        order: int | None = None,
    ) -> tuple[VectorSeriesGroup, VectorSeriesGroup, ScalarSeriesGroup]:
        """(starts, ends, currents) as series in `dimension` variables, the
        coil moved as a rigid body by variables of a tolerance study.

        Each is one flat group of series, built in bulk, which
        FieldProblem.from_segments takes as it is; starts[j] and ends[j]
        read as (x, y, z) triples of Series and currents[j] as a Series.

        `displacement=(i, j, k)` adds x_i, x_j, x_k to every vertex's x, y, z
        (None skips an axis). `rotation=(a, b, c)` turns every vertex about
        `pivot` (default: the centroid) by R(w) = exp([w]x) with
        w = (x_a, x_b, x_c): to first order the small angles about the x, y
        and z axes; exactly, the turn by |w| about w / |w|. R(w) is the
        Taylor polynomial sum_{n <= order} [w]x^n / n!, exact up to degree
        `order` (required with a rotation, unused without), and the vertex
        series say so in their `exact_degree`. The rotation comes first, the
        displacement second. Each variable may appear only once.
        """
        dimension = _checks.dimension(dimension)
        shifts = _variable_triple(displacement, dimension, "displacement")
        angles = _variable_triple(rotation, dimension, "rotation")
        _require_distinct(shifts + angles)
        exact_degree = None if rotation is None else _series_order(order)
        if exact_degree is None:
            motion = RigidMotion.translation(shifts, dimension)
        else:
            centre = self.centroid() if pivot is None else _checks.vector3(pivot, "pivot")
            motion = RigidMotion.turn(angles, exact_degree, centre, shifts, dimension)
        present = self.currents != 0
        currents = ScalarSeriesGroup(present.astype(np.int32),
                                     np.zeros((int(present.sum()), dimension), np.int32),
                                     self.currents[present])
        return motion.vectors(self.starts), motion.vectors(self.ends), currents


def rotation_matrix(axis: ArrayLike, angle: float) -> FloatArray:
    """The turn by `angle` [rad] about `axis`, counter-clockwise seen from the
    tip of `axis` (Rodrigues' formula)."""
    return rodrigues(_checks.unit_vector(axis, "axis"), _checks.real_number(angle, "angle"))


def polyline(vertices: ArrayLike, current: float, closed: bool = False) -> Segments:
    """Segments from each vertex to the next; `closed` adds the one from the
    last vertex back to the first."""
    points = _checks.real_points(vertices, "vertices")
    if not isinstance(closed, (bool, np.bool_)):
        raise TypeError(f"closed must be True or False, got {closed!r}")
    minimum = 3 if closed else 2
    if len(points) < minimum:
        kind = "a closed" if closed else "an open"
        raise ValueError(f"{kind} polyline needs at least {minimum} vertices, got {len(points)}")
    ends = np.roll(points, -1, axis=0) if closed else points[1:]
    starts = points if closed else points[:-1]
    return Segments(starts, ends, _checks.real_number(current, "current"))


def circular_loop(
    radius: float,
    current: float,
    n_segments: int,
    center: ArrayLike = (0.0, 0.0, 0.0),
    normal: ArrayLike = (0.0, 0.0, 1.0),
) -> Segments:
    """A regular polygon of `n_segments` sides inscribed in the circle, the
    current counter-clockwise seen from +normal. For normal +z the first
    vertex is at center + (radius, 0, 0)."""
    size = _checks.positive(radius, "radius")
    count = _checks.integer(n_segments, "n_segments", minimum=3)
    _checks.segment_budget(count, "n_segments")
    angles = 2 * np.pi * np.arange(count) / count
    local = size * np.stack([np.cos(angles), np.sin(angles), np.zeros(count)], axis=1)
    return polyline(placed(local, center, normal, "normal"), current, closed=True)


def rectangular_coil(
    width: float,
    height: float,
    current: float,
    center: ArrayLike = (0.0, 0.0, 0.0),
    normal: ArrayLike = (0.0, 0.0, 1.0),
    turns: int = 1,
) -> Segments:
    """A rectangle of 4 segments, the current counter-clockwise seen from
    +normal. For normal +z, `width` runs along x and `height` along y.

    `turns` windings are modelled as one rectangle carrying turns * current,
    so `length()` is the perimeter of one winding.
    """
    half_width = _checks.positive(width, "width") / 2
    half_height = _checks.positive(height, "height") / 2
    windings = _checks.integer(turns, "turns", minimum=1)
    local = np.array([[-half_width, -half_height, 0.0], [half_width, -half_height, 0.0],
                      [half_width, half_height, 0.0], [-half_width, half_height, 0.0]])
    return polyline(placed(local, center, normal, "normal"),
                    windings * _checks.real_number(current, "current"), closed=True)


def helix(
    radius: float,
    pitch: float,
    turns: float,
    current: float,
    segments_per_turn: int,
    center: ArrayLike = (0.0, 0.0, 0.0),
    axis: ArrayLike = (0.0, 0.0, 1.0),
) -> Segments:
    """One continuous polyline along a right-handed helix, centred on `center`:
    it climbs from -pitch * turns / 2 to +pitch * turns / 2 along `axis`
    while turning counter-clockwise seen from +axis, so a positive current
    makes a field along +axis inside. The angle 2 pi turns is cut into
    round(turns * segments_per_turn) equal steps, every vertex on the helix.
    For axis +z the first vertex is at angle 0, on the +x side.
    """
    size = _checks.positive(radius, "radius")
    rise = _checks.positive(pitch, "pitch")
    windings = _checks.positive(turns, "turns")
    per_turn = _checks.integer(segments_per_turn, "segments_per_turn", minimum=3)
    _checks.segment_budget(per_turn, "segments_per_turn")
    # round() as a float, infinite for absurd turns, until it is known to be small.
    steps = max(1.0, float(np.rint(windings * per_turn)))
    _checks.segment_budget(steps, "turns x segments_per_turn")
    count = int(steps)
    angles = np.linspace(0.0, 2 * np.pi * windings, count + 1)
    heights = rise * angles / (2 * np.pi) - rise * windings / 2
    local = np.stack([size * np.cos(angles), size * np.sin(angles), heights], axis=1)
    return polyline(placed(local, center, axis, "axis"), current)


def solenoid(
    radius: float,
    length: float,
    turns: float,
    current: float,
    segments_per_turn: int,
    center: ArrayLike = (0.0, 0.0, 0.0),
    axis: ArrayLike = (0.0, 0.0, 1.0),
) -> Segments:
    """A helix of `turns` windings spread evenly over `length` along `axis`,
    centred on `center` (pitch length / turns); see `helix`."""
    span = _checks.positive(length, "length")
    windings = _checks.positive(turns, "turns")
    return helix(radius, span / windings, windings, current, segments_per_turn, center, axis)


def placed(local: FloatArray, center: ArrayLike, direction: ArrayLike, name: str) -> FloatArray:
    """Points given in a frame whose z axis is `direction`, moved to `center`."""
    return _checks.vector3(center, "center") + local @ _frame(direction, name).T


def _frame(direction: ArrayLike, name: str) -> FloatArray:
    """The shortest turn taking the z axis to `direction`; its columns are the
    local x, y and z axes. Turning about x when `direction` is -z keeps the
    local x axis."""
    unit = _checks.unit_vector(direction, name)
    pivot_axis = np.cross((0.0, 0.0, 1.0), unit)
    sine = float(np.linalg.norm(pivot_axis))
    if sine == 0:
        pivot_axis = np.array([1.0, 0.0, 0.0])
    return rotation_matrix(pivot_axis, float(np.arctan2(sine, unit[2])))


# Argument checks of the motions.

def _rotation_array(rotation: ArrayLike) -> FloatArray:
    """A 3x3 rotation matrix: orthogonal with determinant +1."""
    matrix = _checks.real_array(rotation, "rotation")
    if matrix.shape != (3, 3):
        raise ValueError(f"rotation must be a 3x3 matrix, got shape {matrix.shape}")
    deviation = float(np.abs(matrix.T @ matrix - np.eye(3)).max())
    if deviation > _ORTHOGONALITY_TOLERANCE:
        raise ValueError(f"rotation must be orthogonal: R^T R differs from I by {deviation:.3g}")
    if np.linalg.det(matrix) < 0:
        raise ValueError("rotation has determinant -1: it is a reflection, not a rotation")
    return matrix


def _series_order(order: int | None) -> int:
    if order is None:
        raise ValueError("order is required with a rotation: the rotation series is cut "
                         "after that degree")
    return _checks.integer(order, "order", minimum=0)


def _variable_triple(variables: Sequence[int | None] | None, dimension: int | None,
                     name: str) -> VariableTriple:
    """Three variable indices or None, for x, y and z (below `dimension`
    unless it is None)."""
    if variables is None:
        return (None, None, None)
    if isinstance(variables, (str, bytes)) or not isinstance(variables, Sequence) \
            or len(variables) != 3:
        raise TypeError(f"{name} must be three variable indices (or None) for x, y and z, "
                        f"got {variables!r}")
    x, y, z = (None if index is None else _variable_index(index, dimension, f"{name}[{axis}]")
               for axis, index in enumerate(variables))
    return (x, y, z)


def _variable_index(index: int, dimension: int | None, name: str) -> int:
    if not _checks.is_integer(index):
        raise TypeError(f"{name} must be a variable index or None, got {index!r}")
    if dimension is None:
        if not 0 <= index <= _checks.INT32_MAX:
            raise ValueError(f"{name} is variable {index}; variables are numbered from 0 to "
                             f"{_checks.INT32_MAX}")
        return int(index)
    if not 0 <= index < dimension:
        raise ValueError(f"{name} is variable {index}, which does not exist in dimension "
                         f"{dimension}")
    return int(index)


def _require_distinct(variables: tuple[int | None, ...]) -> None:
    used = [index for index in variables if index is not None]
    repeated = sorted({index for index in used if used.count(index) > 1})
    if repeated:
        raise ValueError(f"variables {repeated} appear more than once among the motion "
                         "variables; each variable stands for one motion")
