"""Magnet coils as straight segments: racetracks, saddle turns and blocks of
them on a cylinder, and conductors of finite cross-section as bundles of
filaments.

Every builder takes a centre and an axis, as `zyn_tools.geometry`'s loops
and helices do, and returns `Segments`: closed polygons whose vertices lie
on the ideal curves, so a polygon is slightly shorter than its curve.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _checks
from .geometry import Segments, placed, polyline

FloatArray = NDArray[np.float64]

UpDirections = Callable[[FloatArray], ArrayLike]
"""Points (k, 3) to the direction of a conductor's height there, (k, 3)."""

DEFAULT_ARC_STEP = math.radians(2.0)
# Arcs whose length is a whole number of steps, up to rounding, are not cut
# into one step more.
_STEP_ROUNDING = 1e-9
# Vertices further than this fraction of a path's size from its plane make it
# non-planar.
_PLANARITY_TOLERANCE = 1e-9
# Directions closer than this to parallel (or opposite) are taken as such.
_PARALLEL_TOLERANCE = 1e-12
# A saddle turn of one step per arc: two arcs and two legs.
_FEWEST_SADDLE_SEGMENTS = 4


def racetrack(
    straight_length: float,
    radius: float,
    current: float,
    segments_per_end: int,
    turns: int = 1,
    pitch: float = 0.0,
    center: ArrayLike = (0.0, 0.0, 0.0),
    axis: ArrayLike = (0.0, 0.0, 1.0),
) -> Segments:
    """A flat racetrack: two straight legs of `straight_length` joined by
    half circles of `radius`, each cut into `segments_per_end` equal
    chords, the current counter-clockwise seen from +axis (so the field
    inside points along +axis). For axis +z the legs run along x at
    y = -radius and +radius, and the first vertex is the end of the
    lower leg, at (straight_length / 2, -radius).

    `turns` closed turns lie in the coil's plane, turn k (from 0) wound
    outwards with the radius radius + k * pitch and the same legs, as in a
    pancake coil; the step from one turn to the next is left out. Each
    turn carries `current`.
    """
    length = _checks.positive(straight_length, "straight_length")
    size = _checks.positive(radius, "radius")
    per_end = _checks.integer(segments_per_end, "segments_per_end", minimum=1)
    windings = _checks.integer(turns, "turns", minimum=1)
    spacing = _checks.non_negative(pitch, "pitch")
    _checks.segment_budget(windings * 2 * (per_end + 1), "turns x segments_per_end")
    # Angles of the right end, from the lower leg up to the upper one.
    angles = np.linspace(-np.pi / 2, np.pi / 2, per_end + 1)
    ends = np.stack([np.cos(angles), np.sin(angles)], axis=1)
    turn_list = []
    for k in range(windings):
        right = (length / 2, 0.0) + (size + k * spacing) * ends
        outline = np.concatenate([right, -right])
        local = np.column_stack([outline, np.zeros(len(outline))])
        turn_list.append(polyline(placed(local, center, axis, "axis"), current, closed=True))
    return Segments.concatenate(turn_list)


def saddle_turn(
    radius: float,
    length: float,
    half_angle: float,
    current: float,
    pole_angle: float = np.pi / 2,
    arc_step: float = DEFAULT_ARC_STEP,
    center: ArrayLike = (0.0, 0.0, 0.0),
    axis: ArrayLike = (0.0, 0.0, 1.0),
) -> Segments:
    """One saddle turn on the cylinder of `radius` about `axis` through
    `center`: straight legs of `length` along the axis at the azimuths
    pole_angle - half_angle and pole_angle + half_angle [rad], joined at
    -length/2 and +length/2 by arcs on the cylinder cut into equal steps of
    at most `arc_step` [rad], every vertex on the cylinder. Azimuths are
    counted from the local x axis towards the local y axis (for axis +z,
    from +x towards +y).

    The current runs along +axis in the leg at pole_angle - half_angle,
    round the arc at +length/2 and back along -axis: counter-clockwise seen
    from the axis, so the field at the centre points away from the pole.
    For a long turn it tends to -mu0 I sin(half_angle) / (pi radius) times
    the pole's direction, that of two infinite wires. The first vertex is
    the top of the first leg.
    """
    size = _checks.positive(radius, "radius")
    half_length = _checks.positive(length, "length") / 2
    phi, n_steps = _saddle_arc(half_angle, arc_step)
    pole = _checks.real_number(pole_angle, "pole_angle")
    angles = np.linspace(pole - phi, pole + phi, n_steps + 1)
    top = np.stack([size * np.cos(angles), size * np.sin(angles),
                    np.full_like(angles, half_length)], axis=1)
    bottom = (top * (1.0, 1.0, -1.0))[::-1]
    return polyline(placed(np.concatenate([top, bottom]), center, axis, "axis"), current,
                    closed=True)


def saddle_block_turns(
    radius: float,
    length: float,
    half_angles: Sequence[float],
    current: float,
    pole_angle: float = np.pi / 2,
    arc_step: float = DEFAULT_ARC_STEP,
    center: ArrayLike = (0.0, 0.0, 0.0),
    axis: ArrayLike = (0.0, 0.0, 1.0),
) -> list[Segments]:
    """The saddle turns of one block about one pole, one per half angle,
    each carrying `current` (see `saddle_turn`)."""
    if not len(half_angles):
        raise ValueError("a block needs at least one half angle")
    # A cheap bound first: a list of millions of angles is refused unread.
    _checks.segment_budget(len(half_angles) * _FEWEST_SADDLE_SEGMENTS, "half_angles")
    _checks.segment_budget(sum(2 * _saddle_arc(half_angle, arc_step)[1] + 2
                               for half_angle in half_angles), "half_angles")
    return [saddle_turn(radius, length, half_angle, current, pole_angle, arc_step, center, axis)
            for half_angle in half_angles]


def _saddle_arc(half_angle: float, arc_step: float) -> tuple[float, int]:
    """The half angle of a saddle turn, checked, and the steps of each of
    its arcs; the turn has 2 steps + 2 segments."""
    phi = _checks.positive(half_angle, "half_angle")
    if not phi < np.pi:
        raise ValueError(f"half_angle must be below pi, got {half_angle}")
    # Two arcs and two legs.
    return phi, arc_steps(2 * phi, _checks.positive(arc_step, "arc_step"), 2, 2)


def saddle_block(
    radius: float,
    length: float,
    half_angles: Sequence[float],
    current: float,
    pole_angle: float = np.pi / 2,
    arc_step: float = DEFAULT_ARC_STEP,
    center: ArrayLike = (0.0, 0.0, 0.0),
    axis: ArrayLike = (0.0, 0.0, 1.0),
) -> Segments:
    """The turns of `saddle_block_turns` as one coil, turn after turn."""
    return Segments.concatenate(saddle_block_turns(radius, length, half_angles, current, pole_angle,
                                                   arc_step, center, axis))


def filament_bundle(
    path: Segments,
    width: float,
    height: float,
    n_width: int,
    n_height: int,
    up: ArrayLike | UpDirections | None = None,
) -> Segments:
    """A conductor of rectangular cross-section `width` x `height` along
    the centre line `path`, as n_width x n_height parallel filaments at the
    centres of equal cells of the cross-section, each carrying
    1 / (n_width * n_height) of the path's current. Filament k (height
    first: k = i * n_height + j for the i-th across the width and the j-th
    along the height, from the negative side) is segments k * n to
    (k + 1) * n - 1, n the path's segments, in the path's order.

    `path` is read as polylines: consecutive segments that meet form one,
    closed when it ends where it starts (a multi-turn racetrack is several
    closed turns). At every point of a polyline the height runs along `up`
    (made perpendicular to the path) and the width along tangent x up:
    outwards for a loop counter-clockwise about `up`. `up` is one
    direction, or a function of points (k, 3) giving a direction at each
    (`cylinder_normal` for turns on a cylinder); None takes the normal of
    each polyline's plane about which it runs counter-clockwise, so width
    lies in the plane of a flat coil and height along its axis. A filament's
    vertex sits where its offsets hold for both segments that meet there:
    for a flat path every filament segment is parallel to its centre-line
    segment at the filament's offsets.
    """
    columns = _checks.integer(n_width, "n_width", 1)
    rows = _checks.integer(n_height, "n_height", 1)
    _checks.segment_budget(columns * rows * path.n_segments, "n_width x n_height")
    across = cell_centres(_checks.positive(width, "width"), columns)
    along = cell_centres(_checks.positive(height, "height"), rows)
    share = 1.0 / (len(across) * len(along))
    chains = []
    for chain in _polylines(path):
        vertices, closed = _chain_vertices(chain)
        shifts = _offset_directions(vertices, closed, _up_at(up, vertices, closed))
        chains.append((vertices, closed, shifts, chain.currents * share))
    return Segments.concatenate([_chain_segments(vertices + u * width_shift + v * height_shift, closed,
                                                 currents)
                                 for u in across for v in along
                                 for vertices, closed, (width_shift, height_shift), currents in chains])


def cylinder_normal(center: ArrayLike = (0.0, 0.0, 0.0),
                    axis: ArrayLike = (0.0, 0.0, 1.0)) -> UpDirections:
    """The outward normal of the cylinders about `axis` through `center`,
    as `filament_bundle`'s `up`: the height of a saddle turn's conductor then
    runs radially and its width along the cylinder."""
    origin = _checks.vector3(center, "center")
    direction = _checks.unit_vector(axis, "axis")

    def normal(points: FloatArray) -> FloatArray:
        offset = points - origin
        radial: FloatArray = offset - np.outer(offset @ direction, direction)
        return radial

    return normal


def cell_centres(size: float, count: int) -> FloatArray:
    """The centres of `count` equal cells across `size`, centred on 0."""
    return size * ((np.arange(count) + 0.5) / count - 0.5)


def arc_steps(angle: float, arc_step: float, arcs: int = 1, other_segments: int = 0) -> int:
    """The equal steps of at most `arc_step` that cut an arc of `angle` [rad],
    at least one; refused when a coil of `arcs` such arcs and
    `other_segments` more would exceed the segment budget."""
    # A float, infinite for the tiniest steps, until it is known to be small.
    steps = float(np.ceil(angle / arc_step - _STEP_ROUNDING))
    _checks.segment_budget(arcs * steps + other_segments, "arc_step")
    return max(1, int(steps))


def _polylines(path: Segments) -> list[Segments]:
    """The runs of consecutive segments where each starts at the end of the one before."""
    if path.n_segments == 0:
        raise ValueError("the path has no segments")
    breaks = np.flatnonzero(np.any(path.ends[:-1] != path.starts[1:], axis=1)) + 1
    bounds = [0, *breaks.tolist(), path.n_segments]
    return [Segments(path.starts[a:b], path.ends[a:b], path.currents[a:b])
            for a, b in zip(bounds[:-1], bounds[1:])]


def _chain_vertices(chain: Segments) -> tuple[FloatArray, bool]:
    """The vertices of one polyline and whether it closes on its first."""
    closed = chain.n_segments > 1 and bool(np.array_equal(chain.ends[-1], chain.starts[0]))
    vertices = chain.starts if closed else np.concatenate([chain.starts, chain.ends[-1:]])
    return np.array(vertices), closed


def _chain_segments(vertices: FloatArray, closed: bool, currents: FloatArray) -> Segments:
    ends = np.roll(vertices, -1, axis=0) if closed else vertices[1:]
    return Segments(vertices if closed else vertices[:-1], ends, currents)


def _up_at(up: ArrayLike | UpDirections | None, vertices: FloatArray, closed: bool) -> FloatArray:
    """The direction of the height at every vertex, shape (n, 3)."""
    if up is None:
        return np.broadcast_to(_plane_normal(vertices, closed), vertices.shape)
    if callable(up):
        directions = np.asarray(up(vertices), np.float64)
        if directions.shape != vertices.shape or not np.all(np.isfinite(directions)):
            raise ValueError(f"up must give one finite direction per point, shape "
                             f"{vertices.shape}, got shape {directions.shape}")
        return directions
    return np.broadcast_to(_checks.unit_vector(up, "up"), vertices.shape)


def _plane_normal(vertices: FloatArray, closed: bool) -> FloatArray:
    """The unit normal of a flat polyline, about which it runs
    counter-clockwise (Newell's sum; an open one is closed for it)."""
    centred = vertices - vertices.mean(axis=0)
    normal = np.cross(centred, np.roll(centred, -1, axis=0)).sum(axis=0)
    size = float(np.ptp(vertices, axis=0).max())
    norm = float(np.linalg.norm(normal))
    if norm <= _PLANARITY_TOLERANCE * size**2:
        raise ValueError("a polyline of the path encloses no area, so it has no plane: give up=")
    unit = normal / norm
    distances = centred @ unit
    if np.abs(distances).max() > _PLANARITY_TOLERANCE * size:
        kind = "closed" if closed else "open"
        raise ValueError(f"a {kind} polyline of the path is not flat: give up= (for turns on "
                         "a cylinder up=cylinder_normal(center, axis))")
    return unit


def _offset_directions(vertices: FloatArray, closed: bool,
                       up: FloatArray) -> tuple[FloatArray, FloatArray]:
    """Where a vertex moves for a unit offset across the width and for one
    along the height, each shape (n, 3).

    The move d at a vertex makes d . w = u and d . h = v for the frames
    (w, h) of both segments that meet there: exact for a flat path, least
    squares otherwise, and the shortest such d where the path runs straight on.
    """
    following = np.roll(vertices, -1, axis=0) if closed else vertices[1:]
    directions = following - vertices[:len(following)]
    tangents = directions / np.linalg.norm(directions, axis=1, keepdims=True)
    mid_up = (up[:len(following)] + np.roll(up, -1, axis=0)[:len(following)]) / 2
    heights = mid_up - np.sum(mid_up * tangents, axis=1, keepdims=True) * tangents
    height_norms = np.linalg.norm(heights, axis=1)
    lying = np.flatnonzero(height_norms <= _PARALLEL_TOLERANCE * np.linalg.norm(mid_up, axis=1))
    if lying.size:
        raise ValueError(f"up runs along the path at segment {lying[0]}, so it gives no "
                         "height there")
    heights = heights / height_norms[:, np.newaxis]
    widths = np.cross(tangents, heights)
    # Segments before and after every vertex; an open end has one of them.
    before = np.roll(np.arange(len(vertices)), 1) if closed else np.r_[0, np.arange(len(following))]
    after = np.arange(len(vertices)) if closed else np.r_[np.arange(len(following)), len(following) - 1]
    turning = np.sum(tangents[before] * tangents[after], axis=1)
    reversed_at = np.flatnonzero(turning <= _PARALLEL_TOLERANCE - 1)
    if reversed_at.size:
        raise ValueError(f"the path turns back on itself at vertex {reversed_at[0]}")
    rows = np.stack([widths[before], heights[before], widths[after], heights[after]], axis=1)
    offsets = np.array([[1.0, 0.0], [0.0, 1.0], [1.0, 0.0], [0.0, 1.0]])
    solutions = np.linalg.pinv(rows) @ offsets
    return solutions[:, :, 0], solutions[:, :, 1]
