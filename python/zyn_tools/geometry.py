"""Coil geometry as straight current segments: builders for polylines, loops,
rectangles, helices and solenoids, rigid motions, expansion variables for
tolerance studies, and coil files.

Segment j runs from starts[j] to ends[j] [m] and carries currents[j] [A] in
that direction. `Segments.expanded` turns a coil into series whose variables
are a rigid displacement and small rotation angles of the whole coil.

Coil files
----------
`read_coil(path)` reads a ``.csv`` or a ``.json`` file.

CSV: a header row naming the columns ``polyline,x,y,z,current`` (in any
order), then one row per vertex. Rows with the same integer ``polyline`` id
form one polyline, in file order, and must follow each other. ``current`` is
the current of the segment from this vertex to the next vertex of its
polyline, so it is empty on the last vertex of every polyline. A closed loop
repeats its first vertex at the end. Blank lines are skipped::

    polyline,x,y,z,current
    0,0,0,0,2.5
    0,1,0,0,2.5
    0,1,1,0,2.5
    0,0,0,0,
    1,0,0,1,-1
    1,0,0,2,

JSON: an object with the one key ``"polylines"``, a list of objects with the
keys ``"vertices"`` (a list of [x, y, z]), ``"current"`` (one number for the
whole polyline) and, optionally, ``"closed"`` (default false; true adds the
segment from the last vertex back to the first)::

    {"polylines": [
      {"vertices": [[0, 0, 0], [1, 0, 0], [1, 1, 0]], "current": 2.5, "closed": true},
      {"vertices": [[0, 0, 1], [0, 0, 2]], "current": -1}
    ]}

Both formats describe the same coil above. Unknown columns or keys, keys given
twice, missing or non-finite numbers (integers beyond the float range among
them), deep nesting, polylines of fewer than two vertices and zero-length
segments are errors: `CoilFileError` names the file, the line or key, and the
problem.
"""

from __future__ import annotations

import csv
import io
import json
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from numbers import Integral, Real
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .flat import ScalarSeriesGroup, VectorSeriesGroup
from .moving import CoilMotion, MovingCoil
from .problem import _as_point_rows
from .series import Series, _canonical_permutation, _check_dimension

FloatArray = NDArray[np.float64]

_VariableTriple = tuple[int | None, int | None, int | None]
"""One variable index (or None) per coordinate x, y, z."""

SeriesVector = tuple[Series, Series, Series]

_ORTHOGONALITY_TOLERANCE = 1e-9
_INT32_MAX = 2**31 - 1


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
        start_rows = _point_rows(starts, "starts")
        end_rows = _point_rows(ends, "ends")
        current_values = _real_array(currents, "currents")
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

    def __add__(self, other: object) -> Segments:
        """Both coils together."""
        if not isinstance(other, Segments):
            return NotImplemented
        return Segments(np.concatenate([self.starts, other.starts]),
                        np.concatenate([self.ends, other.ends]),
                        np.concatenate([self.currents, other.currents]))

    def translated(self, offset: ArrayLike) -> Segments:
        shift = _vector3(offset, "offset")
        return Segments(self.starts + shift, self.ends + shift, self.currents)

    def rotated(self, rotation: ArrayLike, about: ArrayLike = (0.0, 0.0, 0.0)) -> Segments:
        """The coil turned by the rotation matrix `rotation` about the point `about`."""
        matrix = _rotation_array(rotation)
        pivot = _vector3(about, "about")
        return Segments(pivot + (self.starts - pivot) @ matrix.T,
                        pivot + (self.ends - pivot) @ matrix.T, self.currents)

    def reversed(self) -> Segments:
        """The same wires with every current flowing the other way."""
        return Segments(self.ends, self.starts, self.currents)

    def segment_lengths(self) -> FloatArray:
        return np.asarray(np.linalg.norm(self.ends - self.starts, axis=1), np.float64)

    def length(self) -> float:
        """Total wire length [m]."""
        return float(self.segment_lengths().sum())

    def centroid(self) -> FloatArray:
        """The centre of the wire, every segment weighted by its length."""
        if self.n_segments == 0:
            raise ValueError("a coil without segments has no centroid")
        midpoints = (self.starts + self.ends) / 2
        return np.asarray(np.average(midpoints, axis=0, weights=self.segment_lengths()),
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
        centre = self.centroid() if pivot is None else _vector3(pivot, "pivot")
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
        dimension = _check_dimension(dimension)
        shifts = _variable_triple(displacement, dimension, "displacement")
        angles = _variable_triple(rotation, dimension, "rotation")
        _require_distinct(shifts + angles)
        exact_degree = None if rotation is None else _series_order(order)
        if exact_degree is None:
            motion = _RigidMotion.translation(shifts, dimension)
        else:
            centre = self.centroid() if pivot is None else _vector3(pivot, "pivot")
            motion = _RigidMotion.turn(angles, exact_degree, centre, shifts, dimension)
        present = self.currents != 0
        currents = ScalarSeriesGroup(present.astype(np.int32),
                                     np.zeros((int(present.sum()), dimension), np.int32),
                                     self.currents[present])
        return motion.vectors(self.starts), motion.vectors(self.ends), currents


def rotation_matrix(axis: ArrayLike, angle: float) -> FloatArray:
    """The turn by `angle` [rad] about `axis`, counter-clockwise seen from the
    tip of `axis` (Rodrigues' formula)."""
    unit = _unit_vector(axis, "axis")
    theta = _real_number(angle, "angle")
    generator = _cross_product_matrix(unit)
    return np.asarray(np.eye(3) + np.sin(theta) * generator
                      + (1 - np.cos(theta)) * generator @ generator, np.float64)


def _cross_product_matrix(vector: FloatArray) -> FloatArray:
    """[v]x, the matrix with [v]x u = v x u."""
    x, y, z = vector
    return np.array([[0.0, -z, y], [z, 0.0, -x], [-y, x, 0.0]])


def polyline(vertices: ArrayLike, current: float, closed: bool = False) -> Segments:
    """Segments from each vertex to the next; `closed` adds the one from the
    last vertex back to the first."""
    points = _point_rows(vertices, "vertices")
    if not isinstance(closed, (bool, np.bool_)):
        raise TypeError(f"closed must be True or False, got {closed!r}")
    minimum = 3 if closed else 2
    if len(points) < minimum:
        kind = "a closed" if closed else "an open"
        raise ValueError(f"{kind} polyline needs at least {minimum} vertices, got {len(points)}")
    ends = np.roll(points, -1, axis=0) if closed else points[1:]
    starts = points if closed else points[:-1]
    return Segments(starts, ends, _real_number(current, "current"))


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
    size = _positive(radius, "radius")
    count = _whole_number(n_segments, "n_segments", minimum=3)
    angles = 2 * np.pi * np.arange(count) / count
    local = size * np.stack([np.cos(angles), np.sin(angles), np.zeros(count)], axis=1)
    return polyline(_placed(local, center, normal, "normal"), current, closed=True)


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
    half_width = _positive(width, "width") / 2
    half_height = _positive(height, "height") / 2
    windings = _whole_number(turns, "turns", minimum=1)
    local = np.array([[-half_width, -half_height, 0.0], [half_width, -half_height, 0.0],
                      [half_width, half_height, 0.0], [-half_width, half_height, 0.0]])
    return polyline(_placed(local, center, normal, "normal"),
                    windings * _real_number(current, "current"), closed=True)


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
    size = _positive(radius, "radius")
    rise = _positive(pitch, "pitch")
    windings = _positive(turns, "turns")
    per_turn = _whole_number(segments_per_turn, "segments_per_turn", minimum=3)
    count = max(1, round(windings * per_turn))
    angles = np.linspace(0.0, 2 * np.pi * windings, count + 1)
    heights = rise * angles / (2 * np.pi) - rise * windings / 2
    local = np.stack([size * np.cos(angles), size * np.sin(angles), heights], axis=1)
    return polyline(_placed(local, center, axis, "axis"), current)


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
    span = _positive(length, "length")
    windings = _positive(turns, "turns")
    return helix(radius, span / windings, windings, current, segments_per_turn, center, axis)


def _placed(local: FloatArray, center: ArrayLike, direction: ArrayLike, name: str) -> FloatArray:
    """Points given in a frame whose z axis is `direction`, moved to `center`."""
    return _vector3(center, "center") + local @ _frame(direction, name).T


def _frame(direction: ArrayLike, name: str) -> FloatArray:
    """The shortest turn taking the z axis to `direction`; its columns are the
    local x, y and z axes. Turning about x when `direction` is -z keeps the
    local x axis."""
    unit = _unit_vector(direction, name)
    pivot_axis = np.cross((0.0, 0.0, 1.0), unit)
    sine = float(np.linalg.norm(pivot_axis))
    if sine == 0:
        pivot_axis = np.array([1.0, 0.0, 0.0])
    return rotation_matrix(pivot_axis, float(np.arctan2(sine, unit[2])))


# Rigid motions as series.

@dataclass(frozen=True)
class _RigidMotion:
    """p -> p + sum_m coeffs[:, :, m] x^rows[m] (p - pivot) + shift: a
    polynomial matrix without constant term times the offset from the pivot,
    plus one variable per displaced axis."""

    rows: NDArray[np.int32]
    """Monomials of the matrix, shape (m, dimension)."""
    coeffs: NDArray[np.complex128]
    """Shape (3, 3, m)."""
    pivot: FloatArray
    shifts: _VariableTriple
    dimension: int
    exact_degree: int | None

    @classmethod
    def translation(cls, shifts: _VariableTriple, dimension: int) -> _RigidMotion:
        return cls(np.zeros((0, dimension), np.int32), np.zeros((3, 3, 0), np.complex128),
                   np.zeros(3), shifts, dimension, None)

    @classmethod
    def turn(cls, angles: _VariableTriple, order: int, pivot: FloatArray,
             shifts: _VariableTriple, dimension: int) -> _RigidMotion:
        rows, coeffs = _matrix_coefficients(_rotation_increment(angles, order, dimension),
                                            dimension)
        return cls(rows, coeffs, pivot, shifts, dimension, order)

    def apply(self, points: FloatArray) -> list[SeriesVector]:
        """Every point as three coordinate series."""
        return list(self.vectors(points))

    def vectors(self, points: FloatArray) -> VectorSeriesGroup:
        """Every point as three coordinate series, in one flat group.

        All coordinates share the monomials 1, those of the matrix and the
        shift variables, so one (points, 3, monomials) array of coefficients,
        its zeros left out, is the whole group.
        """
        shifted = [(c, variable) for c, variable in enumerate(self.shifts) if variable is not None]
        shift_rows = np.zeros((len(shifted), self.dimension), np.int32)
        shift_rows[np.arange(len(shifted)), [variable for _, variable in shifted]] = 1
        rows = np.concatenate([np.zeros((1, self.dimension), np.int32), self.rows, shift_rows])
        n_matrix = len(self.rows)
        values = np.zeros((len(points), 3, len(rows)), np.complex128)
        # The constant term is the point itself: R(0) = I, so no rounding
        # through the pivot.
        values[:, :, 0] = points
        values[:, :, 1:1 + n_matrix] = np.einsum("ckm,pk->pcm", self.coeffs, points - self.pivot)
        for slot, (c, _) in enumerate(shifted):
            values[:, c, 1 + n_matrix + slot] = 1.0
        order = _canonical_permutation(rows)
        rows, values = rows[order], values[:, :, order]
        keep = values != 0
        exponents = np.broadcast_to(rows, values.shape + (self.dimension,))[keep]
        return VectorSeriesGroup(keep.sum(axis=2, dtype=np.int32).reshape(-1), exponents,
                                 values[keep], self.exact_degree)


def _rotation_increment(angles: _VariableTriple, order: int, dimension: int) -> list[list[Series]]:
    """R(w) - I = sum_{1 <= n <= order} [w]x^n / n! for w the angle variables."""
    zero = Series.zero(dimension)
    w = [zero if index is None else Series.variable(index, dimension) for index in angles]
    generator = [[zero, -w[2], w[1]],
                 [w[2], zero, -w[0]],
                 [-w[1], w[0], zero]]
    term = generator
    total = generator if order >= 1 else [[zero] * 3 for _ in range(3)]
    for n in range(2, order + 1):
        term = [[entry / n for entry in row] for row in _matrix_product(term, generator, order)]
        total = [[a + b for a, b in zip(row_a, row_b, strict=True)]
                 for row_a, row_b in zip(total, term, strict=True)]
    return total


def _matrix_product(a: list[list[Series]], b: list[list[Series]],
                    order: int) -> list[list[Series]]:
    """The 3x3 product of series matrices, degrees above `order` dropped."""
    return [[sum(((a[i][k] * b[k][j]).up_to_degree(order) for k in range(3)),
                 Series.zero(a[0][0].dimension))
             for j in range(3)] for i in range(3)]


def _matrix_coefficients(matrix: list[list[Series]], dimension: int
                         ) -> tuple[NDArray[np.int32], NDArray[np.complex128]]:
    """The monomials of all entries, shape (m, dimension), and every entry's
    coefficients on them, shape (3, 3, m)."""
    entries = [entry for row in matrix for entry in row]
    all_rows = np.concatenate([np.zeros((0, dimension), np.int32)]
                              + [entry.exponents for entry in entries])
    rows, inverse = np.unique(all_rows, axis=0, return_inverse=True)
    inverse = inverse.reshape(-1)
    coeffs = np.zeros((9, len(rows)), np.complex128)
    start = 0
    for index, entry in enumerate(entries):
        np.add.at(coeffs[index], inverse[start:start + entry.n_terms], entry.coeffs)
        start += entry.n_terms
    return rows.astype(np.int32), coeffs.reshape(3, 3, len(rows))


# Coil files.

class CoilFileError(ValueError):
    """A coil file that cannot be read or does not describe a coil."""


_CSV_COLUMNS = ("polyline", "x", "y", "z", "current")
_JSON_POLYLINE_KEYS = ("vertices", "current", "closed")
# Coil and problem files nest five levels; deeper ones are not files of ours.
_DEEPEST_NESTING = 16


def read_coil(path: str | Path) -> Segments:
    """The segments of a .csv or .json coil file (formats in the module's
    documentation); CoilFileError says what is wrong and where."""
    path = Path(path)
    readers = {".csv": _coil_from_csv, ".json": _coil_from_json}
    reader = readers.get(path.suffix.lower())
    if reader is None:
        raise CoilFileError(f"{path}: unknown coil file type {path.suffix!r}; "
                            "use .csv or .json")
    try:
        text = path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        raise CoilFileError(f"cannot read {path}: {error}") from error
    try:
        return reader(text)
    except (ValueError, TypeError) as error:
        raise CoilFileError(f"{path}: {error}") from error


@dataclass
class _CsvPolyline:
    """The rows of one polyline while a CSV file is read."""

    ident: int
    lines: list[int] = field(default_factory=list)
    vertices: list[tuple[float, float, float]] = field(default_factory=list)
    currents: list[float | None] = field(default_factory=list)

    def add(self, line: int, vertex: tuple[float, float, float], current: float | None) -> None:
        if self.currents and self.currents[-1] is None:
            raise ValueError(f"line {line}: polyline {self.ident} goes on after line "
                             f"{self.lines[-1]}, whose current is empty; only the last vertex "
                             "of a polyline has no current")
        if self.vertices and self.vertices[-1] == vertex:
            raise ValueError(f"line {line}: the vertex repeats the one on line "
                             f"{self.lines[-1]}, a segment of zero length")
        self.lines.append(line)
        self.vertices.append(vertex)
        self.currents.append(current)

    def segments(self) -> Segments:
        if len(self.vertices) < 2:
            raise ValueError(f"line {self.lines[0]}: polyline {self.ident} has only one vertex; "
                             "a polyline needs at least two")
        if self.currents[-1] is not None:
            raise ValueError(f"line {self.lines[-1]}: the last vertex of polyline {self.ident} "
                             "must have an empty current, as no segment starts there")
        points = np.array(self.vertices)
        return Segments(points[:-1], points[1:], np.array(self.currents[:-1], np.float64))


def _coil_from_csv(text: str) -> Segments:
    rows = _csv_rows(text)
    header = next(rows, None)
    if header is None:
        raise ValueError(f"the file is empty; the first row must name the columns "
                         f"{','.join(_CSV_COLUMNS)}")
    header_line, names = header
    columns = _csv_columns(header_line, names)
    # By id, in file order: a lookup, not a scan, keeps reading linear.
    polylines: dict[int, _CsvPolyline] = {}
    last: _CsvPolyline | None = None
    for line, cells in rows:
        if len(cells) != len(columns):
            raise ValueError(f"line {line}: {len(cells)} values, but the header names "
                             f"{len(columns)} columns")
        record = dict(zip(columns, cells, strict=True))
        ident = _csv_integer(record["polyline"], line, "polyline")
        if last is None or last.ident != ident:
            if ident in polylines:
                raise ValueError(f"line {line}: polyline {ident} appears again after polyline "
                                 f"{next(reversed(polylines))}; the rows of a polyline must "
                                 "follow each other")
            last = polylines[ident] = _CsvPolyline(ident)
        vertex = (_csv_number(record["x"], line, "x"), _csv_number(record["y"], line, "y"),
                  _csv_number(record["z"], line, "z"))
        current = None if record["current"] == "" else _csv_number(record["current"], line, "current")
        last.add(line, vertex, current)
    if not polylines:
        raise ValueError("the file has a header but no vertices")
    return _join_segments([polyline.segments() for polyline in polylines.values()])


def _csv_rows(text: str) -> Iterator[tuple[int, list[str]]]:
    """(line number, stripped cells) of every row that is not blank."""
    reader = csv.reader(io.StringIO(text), strict=True)
    try:
        for cells in reader:
            if any(cell.strip() for cell in cells):
                yield reader.line_num, [cell.strip() for cell in cells]
    except csv.Error as error:
        raise ValueError(f"line {reader.line_num}: {error}") from error


def _csv_columns(line: int, names: list[str]) -> list[str]:
    unknown = [name for name in names if name not in _CSV_COLUMNS]
    if unknown:
        raise ValueError(f"line {line}: unknown columns {unknown}; the columns are "
                         f"{list(_CSV_COLUMNS)}")
    repeated = sorted({name for name in names if names.count(name) > 1})
    if repeated:
        raise ValueError(f"line {line}: columns {repeated} appear more than once")
    missing = [name for name in _CSV_COLUMNS if name not in names]
    if missing:
        raise ValueError(f"line {line}: missing columns {missing}; the columns are "
                         f"{list(_CSV_COLUMNS)}")
    return names


def _csv_number(cell: str, line: int, column: str) -> float:
    try:
        value = float(cell)
    except ValueError:
        raise ValueError(f"line {line}: column '{column}': {cell!r} is not a number") from None
    if not np.isfinite(value):
        raise ValueError(f"line {line}: column '{column}': {cell!r} is not finite")
    return value


def _csv_integer(cell: str, line: int, column: str) -> int:
    try:
        return int(cell)
    except ValueError:
        raise ValueError(f"line {line}: column '{column}': {cell!r} is not an integer id"
                         ) from None


def _coil_from_json(text: str) -> Segments:
    try:
        content = _json_content(text)
    except ValueError as error:
        raise ValueError(f"not valid JSON: {error}") from error
    if not isinstance(content, dict):
        raise ValueError("the top level must be an object with the key 'polylines'")
    unknown = sorted(set(content) - {"polylines"})
    if unknown:
        raise ValueError(f"unknown keys {unknown}; the only key is 'polylines'")
    polylines = content.get("polylines")
    if not isinstance(polylines, list) or not polylines:
        raise ValueError("'polylines' must be a non-empty list of polyline objects")
    return _join_segments([_json_polyline(entry, f"polylines[{index}]")
                           for index, entry in enumerate(polylines)])


def _json_polyline(entry: Any, name: str) -> Segments:
    if not isinstance(entry, dict):
        raise ValueError(f"{name} must be an object with the keys {list(_JSON_POLYLINE_KEYS)}")
    unknown = sorted(set(entry) - set(_JSON_POLYLINE_KEYS))
    if unknown:
        raise ValueError(f"{name}: unknown keys {unknown}; known keys are "
                         f"{list(_JSON_POLYLINE_KEYS)}")
    for key in ("vertices", "current"):
        if key not in entry:
            raise ValueError(f"{name}: missing key '{key}'")
    vertices = entry["vertices"]
    if not isinstance(vertices, list) or not all(_is_json_triple(vertex) for vertex in vertices):
        raise ValueError(f"{name}.vertices must be a list of [x, y, z] triples of numbers")
    current = entry["current"]
    if not _is_json_number(current):
        raise ValueError(f"{name}.current must be a number, got {current!r}")
    closed = entry.get("closed", False)
    if not isinstance(closed, bool):
        raise ValueError(f"{name}.closed must be true or false, got {closed!r}")
    points = _json_floats(vertices, f"{name}.vertices")
    amperes = float(_json_floats(current, f"{name}.current"))
    try:
        return polyline(points, amperes, closed)
    except ValueError as error:
        raise ValueError(f"{name}: {error}") from error


def _json_content(text: str) -> Any:
    """The value of a JSON text; a key twice in one object is an error, as
    is nesting too deep (ValueError)."""
    return _parsed(lambda source: json.loads(source, object_pairs_hook=_unique_keys), text)


def _unique_keys(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    """One JSON object, refused when a key repeats: JSON would keep the last silently."""
    content: dict[str, Any] = {}
    for key, value in pairs:
        if key in content:
            raise ValueError(f"the key {key!r} appears twice in one object")
        content[key] = value
    return content


def _parsed(parse: Callable[[str], Any], text: str) -> Any:
    """What `parse` reads from `text`, refused (ValueError) when arrays and
    objects nest deeper than any coil or problem file does: the parsers and
    the messages quoting values recurse, and would overflow the stack."""
    try:
        content = parse(text)
        too_deep = _nests_deeper(content, _DEEPEST_NESTING)
    except RecursionError:
        too_deep = True
    if too_deep:
        raise ValueError(f"arrays and objects nest more than {_DEEPEST_NESTING} levels deep")
    return content


def _nests_deeper(content: Any, levels: int) -> bool:
    """Whether arrays and objects in `content` nest deeper than `levels`;
    level by level, without recursion."""
    level = [content]
    for _ in range(levels + 1):
        level = [child for value in level if isinstance(value, (list, dict))
                 for child in (value.values() if isinstance(value, dict) else value)]
        if not level:
            return False
    return True


def _json_floats(value: Any, name: str) -> FloatArray:
    """Numbers of a JSON or TOML file as float64; Python reads integers of
    any size, beyond the range of float64."""
    try:
        return np.array(value, dtype=np.float64)
    except OverflowError:
        raise ValueError(f"{name} has an integer beyond the range of floating-point numbers "
                         "(about 1.8e308)") from None


def _is_json_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _is_json_triple(value: Any) -> bool:
    return isinstance(value, list) and len(value) == 3 and all(map(_is_json_number, value))


def _join_segments(parts: Sequence[Segments]) -> Segments:
    return Segments(np.concatenate([part.starts for part in parts]),
                    np.concatenate([part.ends for part in parts]),
                    np.concatenate([part.currents for part in parts]))


# Argument checks.

def _real_array(values: ArrayLike, name: str) -> FloatArray:
    """Finite real numbers as a float64 copy."""
    try:
        array = np.asarray(values)
    except ValueError as error:  # ragged nesting
        raise ValueError(f"{name} is not a regular array: {error}") from error
    if array.size and not (np.issubdtype(array.dtype, np.integer)
                           or np.issubdtype(array.dtype, np.floating)):
        raise TypeError(f"{name} must hold real numbers, got dtype {array.dtype}")
    result = np.array(array, dtype=np.float64)
    if not np.all(np.isfinite(result)):
        raise ValueError(f"{name} must be finite, found NaN or infinity")
    return result


def _point_rows(values: ArrayLike, name: str) -> FloatArray:
    """An (n, 3) array of finite real numbers."""
    return _as_point_rows(_real_array(values, name), name)


def _vector3(values: ArrayLike, name: str) -> FloatArray:
    result = _real_array(values, name)
    if result.shape != (3,):
        raise ValueError(f"{name} must be three numbers (x, y, z), got shape {result.shape}")
    return result


def _unit_vector(values: ArrayLike, name: str) -> FloatArray:
    vector = _vector3(values, name)
    norm = float(np.linalg.norm(vector))
    if norm == 0:
        raise ValueError(f"{name} must not be the zero vector")
    return vector / norm


def _rotation_array(rotation: ArrayLike) -> FloatArray:
    """A 3x3 rotation matrix: orthogonal with determinant +1."""
    matrix = _real_array(rotation, "rotation")
    if matrix.shape != (3, 3):
        raise ValueError(f"rotation must be a 3x3 matrix, got shape {matrix.shape}")
    deviation = float(np.abs(matrix.T @ matrix - np.eye(3)).max())
    if deviation > _ORTHOGONALITY_TOLERANCE:
        raise ValueError(f"rotation must be orthogonal: R^T R differs from I by {deviation:.3g}")
    if np.linalg.det(matrix) < 0:
        raise ValueError("rotation has determinant -1: it is a reflection, not a rotation")
    return matrix


def _real_number(value: float, name: str) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    if not np.isfinite(float(value)):
        raise ValueError(f"{name} must be finite, got {value}")
    return float(value)


def _positive(value: float, name: str) -> float:
    number = _real_number(value, name)
    if not number > 0:
        raise ValueError(f"{name} must be positive, got {value}")
    return number


def _whole_number(value: int, name: str, minimum: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, Integral):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    return int(value)


def _series_order(order: int | None) -> int:
    if order is None:
        raise ValueError("order is required with a rotation: the rotation series is cut "
                         "after that degree")
    return _whole_number(order, "order", minimum=0)


def _variable_triple(variables: Sequence[int | None] | None, dimension: int | None,
                     name: str) -> _VariableTriple:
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
    if isinstance(index, (bool, np.bool_)) or not isinstance(index, Integral):
        raise TypeError(f"{name} must be a variable index or None, got {index!r}")
    if dimension is None:
        if not 0 <= index <= _INT32_MAX:
            raise ValueError(f"{name} is variable {index}; variables are numbered from 0 to "
                             f"{_INT32_MAX}")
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
