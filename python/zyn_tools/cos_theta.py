"""Cos-theta coils: blocks of keystoned cables on a cylinder, each cut at the
pole plane so that every quadrant (octant, for a quadrupole) is a coil of
its own, free to move on its own in a tolerance study.

The cross-section of a block, in the plane across the axis (local x, y
of `center` and `axis`; azimuths from the local x axis, the mid-plane):

- Cable k (from 0) is a keystoned trapezoid: its width `cable_width` runs
  along its width axis a_k from the inner to the outer edge, both edges
  square to a_k; its broad faces lean by +-keystone/2 from a_k, so that its
  thickness grows outwards, t + 2 u tan(keystone/2) at u from mid-width
  (t = `mid_thickness`). The insulation, `insulation` thick on each broad
  face, makes the insulated mid-thickness T = t + 2 insulation /
  cos(keystone/2).
- The lower insulated face of cable 0 is the radial line at `first_angle`,
  and its lower inner corner sits on the inner radius there. Cable k + 1
  lies on cable k: its lower insulated face is the upper one of cable k,
  and its lower inner corner is where that face meets the inner radius.
  So the faces of cable k lie at the angles first_angle + k keystone and
  first_angle + (k + 1) keystone from the local x axis, and its width axis
  is inclined at first_angle + (k + 1/2) keystone (`inclinations`): the
  block is an arch. With keystone 0 every cable lies parallel to the
  radial line at first_angle, the classic rectangular stacking, its inner
  corner stepping along the inner radius; a cable whose faces both pass
  through the axis (T = 2 radius sin(keystone/2) + cable_width
  tan(keystone/2)) spans exactly keystone.
- Turn k's centre line passes through the cable's centre (mid-width, mid-
  thickness), at radius rho_k (close to radius + cable_width / 2) and
  azimuth psi_k (`BlockCrossSection.centres`).

A quadrant block is open at the pole plane: turn k comes from the pole at
z = -z_k along an arc on its cylinder (radius rho_k) down to psi_k, runs up
the straight part along +axis to z = +z_k (its leg of `length` and the
straight pieces that join the leg to the end arcs: one segment, as they are
collinear) and returns along the arc at +z_k to the pole. The blocks of the
other quadrants close it there (`cos_theta_quadrants`): their open ends meet
and cancel, and each quadrant still moves on its own. In the ends the turns
nest as wound: the turn next to the pole has the shortest end and each turn
towards the mid-plane wraps around it, turn k's arcs at
z_k = length/2 + end_spacing + (n_turns - 1 - k) end_step, so no arc crosses
another turn's straight part.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _checks
from .coils import DEFAULT_ARC_STEP, arc_steps, cell_centres
from .geometry import Segments, placed

FloatArray = NDArray[np.float64]

SYMMETRIES = {"dipole": 1, "quadrupole": 2}
"""Symmetries of `cos_theta_quadrants` and their number of pole pairs m:
4 m blocks of the sector from the mid-plane to the pole at pi / (2 m)."""
# Vertices this far [rad] beyond the sector (the pole vertices, by rounding)
# still count as inside it.
_SECTOR_TOLERANCE = 1e-9


@dataclass(frozen=True, eq=False)
class BlockCrossSection:
    """The cables of one block across the axis, in local coordinates
    (x, y) [m]; row k is turn k, from the one at `first_angle`."""

    centres: FloatArray
    """Shape (n, 2): where each turn's centre line crosses the plane."""
    inclinations: FloatArray
    """Shape (n,): the angle of each cable's width axis (inner to outer
    edge) from the local x axis [rad]."""
    corners: FloatArray
    """Shape (n, 4, 2): the insulated cable's corners, lower inner, lower
    outer, upper outer, upper inner ("lower" towards the mid-plane)."""

    def width_axes(self) -> FloatArray:
        """Unit vectors from each cable's inner to its outer edge, (n, 2)."""
        return _axes(self.inclinations)[0]

    def thickness_axes(self) -> FloatArray:
        """Unit vectors across each cable towards the next turn, (n, 2)."""
        return _axes(self.inclinations)[1]


@dataclass(frozen=True)
class _Cable:
    """A cable's cross-section: width, bare and insulated mid-thickness,
    and the keystone angle between its broad faces."""

    width: float
    bare: float
    insulated: float
    keystone: float

    @property
    def slope(self) -> float:
        """How much the half-thickness grows per unit of width outwards."""
        return math.tan(self.keystone / 2)

    def thickness(self, u: FloatArray | float) -> FloatArray:
        """The bare cable's thickness at u from mid-width (outwards positive)."""
        return np.asarray(self.bare + 2 * self.slope * np.asarray(u), np.float64)


def cos_theta_cross_section(
    radius: float,
    first_angle: float,
    n_turns: int,
    cable_width: float,
    mid_thickness: float,
    insulation: float,
    keystone_angle: float,
    pole_angle: float = np.pi / 2,
) -> BlockCrossSection:
    """The cross-section of a block of `cos_theta_block` (same arguments;
    geometry in the module's docstring). The block must lie between the
    mid-plane and the pole plane at `pole_angle`."""
    inner = _checks.positive(radius, "radius")
    start = _checks.non_negative(first_angle, "first_angle")
    count = _checks.integer(n_turns, "n_turns", minimum=1)
    pole = _pole(pole_angle)
    if not start < pole:
        raise ValueError(f"first_angle must be below pole_angle {pole}, got {first_angle}")
    cable = _cable(cable_width, mid_thickness, insulation, keystone_angle)
    _check_turns_fit(count, inner, cable, pole)
    keystone = cable.keystone
    # (u, v) of the insulated corners in the cable's frame, u along its width
    # axis and v across it, from its centre.
    half_width, half_thickness = cable.width / 2, cable.insulated / 2
    rise = half_width * cable.slope
    corner_offsets = np.array([[-half_width, -half_thickness + rise], [half_width, -half_thickness - rise],
                               [half_width, half_thickness + rise], [-half_width, half_thickness - rise]])
    centres, inclinations = np.empty((count, 2)), np.empty(count)
    corners = np.empty((count, 4, 2))
    face_point = np.zeros(2)
    for k in range(count):
        face = start + k * keystone
        inclinations[k] = face + keystone / 2
        along, across = _axes(inclinations[k])
        centres[k] = (_on_inner_radius(face_point, face, inner, k)
                      - corner_offsets[0, 0] * along - corner_offsets[0, 1] * across)
        corners[k] = centres[k] + corner_offsets[:, :1] * along + corner_offsets[:, 1:] * across
        _check_below_pole(corners[k], pole, k)
        face_point = centres[k] + half_thickness * across
    return BlockCrossSection(centres, inclinations, corners)


def cos_theta_block(
    radius: float,
    first_angle: float,
    n_turns: int,
    cable_width: float,
    mid_thickness: float,
    insulation: float,
    keystone_angle: float,
    length: float,
    current: float,
    *,
    end_spacing: float = 0.0,
    end_step: float | None = None,
    arc_step: float = DEFAULT_ARC_STEP,
    filaments: Sequence[int] = (1, 1),
    pole_angle: float = np.pi / 2,
    center: ArrayLike = (0.0, 0.0, 0.0),
    axis: ArrayLike = (0.0, 0.0, 1.0),
) -> Segments:
    """One block of a cos-theta coil in the first quadrant (between the
    mid-plane, local y = 0, and the pole plane at `pole_angle`, local x = 0
    by default), open at the pole plane (geometry in the module's
    docstring; lengths in m, angles in rad).

    `n_turns` keystoned cables of radial width `cable_width` and
    mid-thickness `mid_thickness`, insulated by `insulation` on both broad
    faces, their broad faces `keystone_angle` apart, stack from the radial
    line at `first_angle` on the cylinder of inner radius `radius`. Every
    turn carries `current` [A], the cable's current: along +axis in the
    legs, which are `length` long. Turn k's end arcs lie at +-z_k, z_k =
    length/2 + end_spacing + (n_turns - 1 - k) end_step, the turn next to
    the pole innermost; `end_step` defaults to the insulated mid-thickness
    (turns stacked flat-wise in the ends). End arcs are cut into equal steps
    of at most `arc_step`, every vertex on the turn's cylinder.

    `filaments=(n_width, n_thickness)` makes each turn n_width x n_thickness
    filaments at the centres of equal cells across the width and, within
    each column, across its keystoned thickness; a filament carries the
    current of its cell's share of the cable's area, so the current density
    is uniform. In the ends the width stays radial and the thickness runs
    along the axis: the filament at (u, v) from the cable's centre lies at
    the azimuth and radius of its point in the cross-section, its arcs at
    +-(z_k + v). The default (1, 1) is the centre line.

    Segments run turn by turn, filament by filament within a turn
    (filament i * n_thickness + j for the i-th across the width and the
    j-th across the thickness, from the inner edge and the lower face):
    each an open polyline of 2 m_k + 1 segments from the pole at -z_k
    (m_k the steps of turn k's arcs).
    """
    shape = _filament_shape(filaments)
    section = cos_theta_cross_section(radius, first_angle, n_turns, cable_width, mid_thickness,
                                      insulation, keystone_angle, pole_angle)
    cable = _cable(cable_width, mid_thickness, insulation, keystone_angle)
    half_length = _checks.positive(length, "length") / 2
    spacing = _checks.non_negative(end_spacing, "end_spacing")
    step_out = (cable.insulated if end_step is None
                else _checks.non_negative(end_step, "end_step"))
    step = _checks.positive(arc_step, "arc_step")
    amps = _checks.real_number(current, "current")
    pole = _pole(pole_angle)
    _check_block_size(len(section.centres), shape, pole, step)
    offsets, shares = _filament_offsets(cable, shape)
    if not np.abs(offsets[:, 1]).max() < half_length + spacing:
        raise ValueError(f"length {length} is too short for filaments across the cable's "
                         "thickness, which run along the axis in the ends")
    ends = half_length + spacing + step_out * np.arange(len(section.centres))[::-1]
    turns = []
    for centre, width_axis, thickness_axis, end in zip(section.centres, section.width_axes(),
                                                       section.thickness_axes(), ends):
        points = centre + offsets[:, :1] * width_axis + offsets[:, 1:] * thickness_axis
        n_steps = arc_steps(pole - math.atan2(centre[1], centre[0]), step)
        paths = _quadrant_paths(points, end + offsets[:, 1], pole, n_steps)
        starts, stops = paths[:, :-1].reshape(-1, 3), paths[:, 1:].reshape(-1, 3)
        turns.append(Segments(placed(starts, center, axis, "axis"), placed(stops, center, axis, "axis"),
                              np.repeat(amps * shares, paths.shape[1] - 1)))
    return Segments.concatenate(turns)


def cos_theta_quadrants(
    block: Segments,
    symmetry: str = "dipole",
    *,
    center: ArrayLike = (0.0, 0.0, 0.0),
    axis: ArrayLike = (0.0, 0.0, 1.0),
) -> list[Segments]:
    """The block and its mirror images as blocks of their own, each free to
    move: the coil of a 2m-pole magnet (m = 1 for "dipole", 2 for
    "quadrupole") from one block of its first sector, between the local
    mid-plane (azimuth 0) and the pole at pi / (2 m), about `axis` through
    `center` (those of the block's builder).

    Sector s (from 0, counter-clockwise) covers the azimuths s pi / (2 m) to
    (s + 1) pi / (2 m): the block turned by s pi / (2 m) for even s,
    mirrored across the line at (s + 1) pi / (4 m) for odd s, its currents
    times +1 where s % 4 is 0 or 3 and -1 where it is 1 or 2, the sign of
    cos(m phi) in the sector. So a dipole's blocks are Q1, Q2, Q3, Q4, the
    legs of Q1 and Q4 carrying +axis and those of Q2 and Q3 -axis: mirroring
    x -> -x reverses the current, y -> -y keeps it. Segment j of every image
    is the image of segment j of the block.
    """
    if symmetry not in SYMMETRIES:
        raise ValueError(f"symmetry must be one of {sorted(SYMMETRIES)}, got {symmetry!r}")
    if not isinstance(block, Segments):
        raise TypeError(f"block must be Segments, got {type(block).__name__}")
    sector = np.pi / (2 * SYMMETRIES[symmetry])
    origin = _checks.vector3(center, "center")
    # Columns: the local x, y and z axes in global coordinates.
    frame = placed(np.eye(3), (0.0, 0.0, 0.0), axis, "axis").T
    starts, ends = (block.starts - origin) @ frame, (block.ends - origin) @ frame
    _check_block_in_sector(np.concatenate([starts, ends]), sector, symmetry)
    images = []
    for s in range(4 * SYMMETRIES[symmetry]):
        plane = _sector_map(s, sector)
        sign = 1.0 if s % 4 in (0, 3) else -1.0
        images.append(Segments(origin + starts @ plane.T @ frame.T, origin + ends @ plane.T @ frame.T,
                               sign * block.currents))
    return images


@dataclass(frozen=True)
class CosThetaLayer:
    """One layer of a cos-theta dipole: its cable, the current per turn [A]
    and its blocks in the first quadrant as (first_angle [rad], n_turns),
    from the mid-plane up."""

    radius: float
    cable_width: float
    mid_thickness: float
    insulation: float
    keystone_angle: float
    current: float
    blocks: tuple[tuple[float, int], ...]


TWO_LAYER_DIPOLE = (
    CosThetaLayer(0.028, 0.015, 0.0018, 0.0001, math.radians(1.5), 11_000.0,
                  ((0.0, 9), (math.radians(34.5), 6), (math.radians(63.8), 3))),
    CosThetaLayer(0.0435, 0.015, 0.0015, 0.0001, math.radians(1.0), 11_000.0,
                  ((0.0, 13), (math.radians(28.4), 10), (math.radians(50.2), 4))),
)
"""A two-layer dipole of 24 blocks, 3 per quadrant and layer, 11 kA per
turn: layer 1 on 28 mm (9, 6 and 3 turns of a 15 x 1.8 mm cable, keystone
1.5 deg), layer 2 on 43.5 mm (13, 10 and 4 turns of 15 x 1.5 mm, keystone
1 deg), 0.1 mm insulation. An example layout whose b3, b5 and b7 at 17 mm
are a few units in the long-magnet limit, not an optimised magnet."""


def cos_theta_dipole_blocks(
    layers: Sequence[CosThetaLayer],
    length: float,
    *,
    end_step: float | None = None,
    arc_step: float = DEFAULT_ARC_STEP,
    filaments: Sequence[int] = (1, 1),
    center: ArrayLike = (0.0, 0.0, 0.0),
    axis: ArrayLike = (0.0, 0.0, 1.0),
) -> list[Segments]:
    """A cos-theta dipole of `length`, every block of every quadrant a
    coil of its own: layer by layer, block by block in the order given,
    Q1, Q2, Q3, Q4 for each (`cos_theta_block`, `cos_theta_quadrants`).
    The blocks of a layer nest in the ends, the block next to the pole
    innermost: each block's end_spacing is the end room of the turns of the
    blocks above it, their count times `end_step` (default: each layer's
    insulated mid-thickness)."""
    blocks = []
    for layer in layers:
        step = (_cable(layer.cable_width, layer.mid_thickness, layer.insulation,
                       layer.keystone_angle).insulated if end_step is None else end_step)
        spacing = 0.0
        built = []
        _check_blocks_apart(layer)
        for first_angle, n_turns in reversed(layer.blocks):
            block = cos_theta_block(layer.radius, first_angle, n_turns, layer.cable_width,
                                    layer.mid_thickness, layer.insulation, layer.keystone_angle,
                                    length, layer.current, end_spacing=spacing, end_step=step,
                                    arc_step=arc_step, filaments=filaments, center=center, axis=axis)
            spacing += n_turns * step
            built.append(cos_theta_quadrants(block, center=center, axis=axis))
        blocks += [image for quadrants in reversed(built) for image in quadrants]
    return blocks


def _check_blocks_apart(layer: CosThetaLayer) -> None:
    """Each block of the layer starts above the one below it."""
    reached = -math.inf
    for index, (first_angle, n_turns) in enumerate(layer.blocks):
        if first_angle < reached:
            raise ValueError(f"blocks[{index}] starts at first_angle {first_angle:.6g}, inside the "
                             f"block below it, which reaches the azimuth {reached:.6g}")
        corners = cos_theta_cross_section(layer.radius, first_angle, n_turns, layer.cable_width,
                                          layer.mid_thickness, layer.insulation,
                                          layer.keystone_angle).corners
        reached = float(np.arctan2(corners[..., 1], corners[..., 0]).max())


def _cable(width: float, mid_thickness: float, insulation: float, keystone: float) -> _Cable:
    size = _checks.positive(width, "cable_width")
    bare = _checks.positive(mid_thickness, "mid_thickness")
    cover = _checks.non_negative(insulation, "insulation")
    angle = _checks.non_negative(keystone, "keystone_angle")
    if not angle < np.pi / 2:
        raise ValueError(f"keystone_angle must be below pi/2, got {keystone}")
    cable = _Cable(size, bare, bare + 2 * cover / math.cos(angle / 2), angle)
    if not cable.thickness(-size / 2) > 0:
        raise ValueError(f"keystone_angle {keystone} leaves the cable no thickness at its inner "
                         f"edge: mid_thickness {mid_thickness} - cable_width tan(keystone/2) <= 0")
    return cable


def _pole(pole_angle: float) -> float:
    pole = _checks.real_number(pole_angle, "pole_angle")
    if not 0 < pole <= np.pi / 2:
        raise ValueError(f"pole_angle must be in (0, pi/2], got {pole_angle}")
    return pole


def _check_turns_fit(n_turns: int, radius: float, cable: _Cable, pole: float) -> None:
    """Refuses, before building, more cables than the sector can hold: they
    do not overlap, each has the area width x insulated mid-thickness, and
    each lies within radius + width + 2 x that thickness of the axis."""
    reach = radius + cable.width + 2 * cable.insulated
    most = math.floor(pole * reach**2 / (2 * cable.width * cable.insulated))
    if n_turns > most:
        raise ValueError(f"n_turns {n_turns} cannot fit: at most {most} cables of this size fit "
                         f"between the mid-plane and the pole plane")


def _filament_shape(filaments: Sequence[int]) -> tuple[int, int]:
    if isinstance(filaments, (str, bytes)) or not isinstance(filaments, Sequence) or len(filaments) != 2:
        raise TypeError(f"filaments must be (n_width, n_thickness), got {filaments!r}")
    return (_checks.integer(filaments[0], "filaments[0]", minimum=1),
            _checks.integer(filaments[1], "filaments[1]", minimum=1))


def _check_block_size(n_turns: int, shape: tuple[int, int], pole: float, arc_step: float) -> None:
    """Refuses a block beyond the segment budget before building it,
    naming `filaments` when even three segments per path are too many."""
    paths = n_turns * shape[0] * shape[1]
    _checks.segment_budget(3.0 * paths, f"filaments {shape} in {n_turns} turns")
    _checks.segment_budget(paths * (2 * pole / arc_step + 3), f"arc_step {arc_step} on {paths} filament paths")


def _filament_offsets(cable: _Cable, shape: tuple[int, int]) -> tuple[FloatArray, FloatArray]:
    """(u, v) of every filament from the cable's centre, (n, 2), width
    first, and its share of the current (n,)."""
    across = cell_centres(cable.width, shape[0])
    thickness = cable.thickness(across)
    offsets = np.stack([np.repeat(across, shape[1]),
                        np.outer(thickness, cell_centres(1.0, shape[1])).ravel()], axis=1)
    shares = np.repeat(thickness / (shape[1] * thickness.sum()), shape[1])
    return offsets, shares


def _quadrant_paths(points: FloatArray, heights: FloatArray, pole: float, n_steps: int) -> FloatArray:
    """The open polylines, shape (n, 2 n_steps + 2, 3), through the points
    (n, 2) of the cross-section: from the pole at -height along the arc on
    the point's cylinder to the point, along +z to +height, and back along
    the arc to the pole."""
    radii = np.hypot(points[:, 0], points[:, 1])
    angles = pole + np.outer(np.arctan2(points[:, 1], points[:, 0]) - pole,
                             np.linspace(0.0, 1.0, n_steps + 1))
    lower = np.stack([radii[:, np.newaxis] * np.cos(angles), radii[:, np.newaxis] * np.sin(angles),
                      np.broadcast_to(-heights[:, np.newaxis], angles.shape)], axis=2)
    return np.concatenate([lower, lower[:, ::-1] * (1.0, 1.0, -1.0)], axis=1)


def _on_inner_radius(point: FloatArray, angle: float, radius: float, turn: int) -> FloatArray:
    """Where the line through `point` at `angle` meets the circle of
    `radius` about the axis, going outwards."""
    direction = np.array([math.cos(angle), math.sin(angle)])
    along = float(point @ direction)
    # The squared distance of the line from the axis.
    off = float(point @ point) - along**2
    if off > radius**2:
        raise ValueError(f"n_turns: turn {turn} finds no place on the inner radius: its face "
                         "passes outside it, beyond the pole")
    return np.asarray(point + (math.sqrt(radius**2 - off) - along) * direction, np.float64)


def _axes(angles: FloatArray | float) -> tuple[FloatArray, FloatArray]:
    """Width and thickness axes at the inclinations `angles`."""
    cosine, sine = np.cos(angles), np.sin(angles)
    return (np.stack([cosine, sine], axis=-1), np.stack([-sine, cosine], axis=-1))


def _check_below_pole(corners: FloatArray, pole: float, turn: int) -> None:
    azimuths = np.arctan2(corners[:, 1], corners[:, 0])
    if azimuths.max() > pole:
        raise ValueError(f"n_turns: turn {turn} reaches beyond the pole plane at pole_angle "
                         f"{pole:.6g} (azimuth {azimuths.max():.6g}); the block holds at most "
                         f"{turn} turns from this first_angle")


def _check_block_in_sector(points: FloatArray, sector: float, symmetry: str) -> None:
    azimuths = np.arctan2(points[:, 1], points[:, 0])
    outside = (azimuths < -_SECTOR_TOLERANCE) | (azimuths > sector + _SECTOR_TOLERANCE)
    if np.any(outside):
        raise ValueError(f"block: a {symmetry}'s block must lie between the mid-plane and the pole "
                         f"at azimuth {sector:.6g} about its axis; a vertex lies at azimuth "
                         f"{azimuths[outside][0]:.6g}")


def _sector_map(sector_index: int, sector: float) -> FloatArray:
    """The 3x3 map taking the first sector to sector `sector_index`: a
    rotation about z for an even index, a mirror across a plane through z
    for an odd one."""
    if sector_index % 2 == 0:
        angle = sector_index * sector
        cosine, sine = math.cos(angle), math.sin(angle)
        return np.array([[cosine, -sine, 0.0], [sine, cosine, 0.0], [0.0, 0.0, 1.0]])
    double = (sector_index + 1) * sector
    cosine, sine = math.cos(double), math.sin(double)
    return np.array([[cosine, sine, 0.0], [sine, -cosine, 0.0], [0.0, 0.0, 1.0]])
