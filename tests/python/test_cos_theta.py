"""Cos-theta blocks: the keystoned cross-section against the rectangular and
the radial stacking, contact without overlap between turns, the quadrant
blocks' paths and nested ends, filaments of uniform current density, the
mirror images of a dipole and a quadrupole with their symmetric harmonics,
and open pole ends that cancel between quadrants."""

import math

import numpy as np
import pytest

from zyn_tools import FieldProblem, evaluate_field, polyline
from zyn_tools.cos_theta import (
    TWO_LAYER_DIPOLE,
    CosThetaLayer,
    cos_theta_block,
    cos_theta_cross_section,
    cos_theta_dipole_blocks,
    cos_theta_quadrants,
)
from zyn_tools.geometry import _frame
from zyn_tools.harmonics import circle_points, multipoles

MU_0 = 4e-7 * np.pi
# radius, first_angle, n_turns, cable_width, mid_thickness, insulation, keystone_angle
CABLE = (0.028, 0.0, 6, 0.015, 0.0018, 0.0001, math.radians(1.5))
TILTED = {"center": (0.1, -0.2, 0.3), "axis": (1.0, 2.0, 2.0)}


def insulated(mid_thickness, insulation, keystone):
    return mid_thickness + 2 * insulation / math.cos(keystone / 2)


def field(coils, points):
    result = evaluate_field(FieldProblem.from_coils(list(coils), np.reshape(points, (-1, 3))), order=0)
    return result.constant_terms().real


def side(point, line_start, line_end):
    """Signed distance of points from the line through two points, positive to its left."""
    direction = (line_end - line_start) / np.linalg.norm(line_end - line_start)
    offset = point - line_start
    return offset[..., 1] * direction[0] - offset[..., 0] * direction[1]


@pytest.mark.parametrize(("radius", "first_angle", "n_turns", "width", "thickness", "insulation", "keystone"),
                         [CABLE, (0.0435, 0.5, 12, 0.015, 0.0015, 0.0001, math.radians(1.0)),
                          (0.02, 0.2, 8, 0.01, 0.002, 0.0, math.radians(4.0)),
                          (0.05, 0.1, 10, 0.02, 0.0025, 0.00015, 0.0)],
                         ids=["layer 1", "layer 2 high", "strong keystone", "rectangular"])
def test_turns_stack_face_on_face_without_overlap(radius, first_angle, n_turns, width, thickness,
                                                  insulation, keystone):
    section = cos_theta_cross_section(radius, first_angle, n_turns, width, thickness, insulation, keystone)
    corners = section.corners
    lower_inner, lower_outer, upper_outer, upper_inner = (corners[:, i] for i in range(4))
    total = insulated(thickness, insulation, keystone)
    # Each insulated cable: its inner corner on the inner radius, width along its axis,
    # the insulated thickness at mid-width, its faces the keystone apart.
    np.testing.assert_allclose(np.linalg.norm(lower_inner, axis=1), radius, rtol=1e-14)
    np.testing.assert_allclose(np.linalg.norm((upper_outer + lower_outer - upper_inner - lower_inner) / 2,
                                              axis=1), width, rtol=1e-12)
    np.testing.assert_allclose(np.linalg.norm((upper_inner + upper_outer - lower_inner - lower_outer) / 2,
                                              axis=1), total, rtol=1e-12)
    faces = [np.arctan2(*(b - a).T[::-1]) for a, b in ((lower_inner, lower_outer), (upper_inner, upper_outer))]
    np.testing.assert_allclose(faces[1] - faces[0], keystone, atol=1e-12)
    np.testing.assert_allclose(faces[0], first_angle + keystone * np.arange(n_turns), atol=1e-12)
    np.testing.assert_allclose(section.inclinations, first_angle + keystone * (np.arange(n_turns) + 0.5),
                               atol=1e-12)
    for k in range(n_turns - 1):
        # Turn k + 1 lies on turn k's upper face, on its far side, and touches it
        # from the inner to the outer radius; turn k lies on the near side.
        on_face = side(corners[k + 1, :2], upper_inner[k], upper_outer[k])
        np.testing.assert_allclose(on_face, 0.0, atol=1e-15)
        assert np.all(side(corners[k + 1], upper_inner[k], upper_outer[k]) > -1e-15)
        assert np.all(side(corners[k], upper_inner[k], upper_outer[k]) < 1e-15)
        direction = (upper_outer[k] - upper_inner[k]) / np.linalg.norm(upper_outer[k] - upper_inner[k])
        shared = (min(upper_outer[k] @ direction, lower_outer[k + 1] @ direction)
                  - max(upper_inner[k] @ direction, lower_inner[k + 1] @ direction))
        assert shared > width - 2 * total


def test_rectangular_stacking_without_keystone():
    radius, first_angle, n_turns, width, thickness, insulation = 0.03, 0.3, 9, 0.012, 0.002, 0.0001
    section = cos_theta_cross_section(radius, first_angle, n_turns, width, thickness, insulation, 0.0)
    total = thickness + 2 * insulation
    along = np.array([math.cos(first_angle), math.sin(first_angle)])
    across = np.array([-along[1], along[0]])
    # Cable k lies between the lines k T and (k + 1) T off the radial line at first_angle.
    offsets = total * np.arange(n_turns)
    inner_corners = np.sqrt(radius**2 - offsets**2)[:, np.newaxis] * along + offsets[:, np.newaxis] * across
    np.testing.assert_allclose(section.centres, inner_corners + width / 2 * along + total / 2 * across,
                               rtol=0, atol=1e-15)
    np.testing.assert_allclose(section.inclinations, first_angle)


def test_keystone_matched_to_the_radius_makes_radial_faces_each_spanning_the_keystone():
    radius, width, keystone, insulation, n_turns, first_angle = 0.028, 0.015, math.radians(2.0), 1e-4, 10, 0.1
    total = 2 * radius * math.sin(keystone / 2) + width * math.tan(keystone / 2)
    section = cos_theta_cross_section(radius, first_angle, n_turns, width,
                                      total - 2 * insulation / math.cos(keystone / 2), insulation, keystone)
    azimuths = np.arctan2(section.corners[..., 1], section.corners[..., 0])
    faces = first_angle + keystone * np.arange(n_turns)
    np.testing.assert_allclose(azimuths, np.stack([faces, faces, faces + keystone, faces + keystone], axis=1),
                               atol=1e-12)
    np.testing.assert_allclose(np.linalg.norm(section.corners[:, [0, 3]], axis=2), radius, rtol=1e-13)
    np.testing.assert_allclose(np.linalg.norm(section.centres, axis=1),
                               radius * math.cos(keystone / 2) + width / 2, rtol=1e-13)
    assert azimuths.max() - first_angle == pytest.approx(n_turns * keystone, rel=1e-12)


def local(points, center=(0.0, 0.0, 0.0), axis=(0.0, 0.0, 1.0)):
    return (np.asarray(points) - center) @ _frame(axis, "axis")


@pytest.mark.parametrize("placement", [{}, TILTED], ids=["z", "tilted"])
@pytest.mark.parametrize(("end_spacing", "end_step"), [(0.0, None), (0.01, 0.004)])
def test_block_turns_run_from_pole_to_pole_with_nested_ends(placement, end_spacing, end_step):
    length, current, arc_step = 0.3, 7000.0, math.radians(3.0)
    block = cos_theta_block(*CABLE, length, current, end_spacing=end_spacing, end_step=end_step,
                            arc_step=arc_step, **placement)
    section = cos_theta_cross_section(*CABLE)
    rho = np.linalg.norm(section.centres, axis=1)
    psi = np.arctan2(section.centres[:, 1], section.centres[:, 0])
    steps = np.ceil((np.pi / 2 - psi) / arc_step).astype(int)
    step_out = insulated(*CABLE[4:]) if end_step is None else end_step
    ends = length / 2 + end_spacing + step_out * np.arange(CABLE[2])[::-1]
    assert block.n_segments == np.sum(2 * steps + 1)
    assert np.all(block.currents == current)
    bounds = np.concatenate([[0], np.cumsum(2 * steps + 1)])
    for k in range(CABLE[2]):
        starts = local(block.starts[bounds[k]:bounds[k + 1]], **placement)
        stops = local(block.ends[bounds[k]:bounds[k + 1]], **placement)
        # One open polyline on the turn's cylinder, from the pole at -z_k to the pole at +z_k.
        np.testing.assert_array_equal(starts[1:], stops[:-1])
        vertices = np.concatenate([starts, stops[-1:]])
        np.testing.assert_allclose(np.hypot(vertices[:, 0], vertices[:, 1]), rho[k], rtol=1e-13)
        np.testing.assert_allclose(np.abs(vertices[:, 2]), ends[k], rtol=1e-13)
        np.testing.assert_allclose(vertices[[0, -1], 0], 0.0, atol=1e-15)
        assert vertices[0, 2] < 0 < vertices[-1, 2]
        # The straight part: along +axis at psi_k, carrying the current up.
        leg = steps[k]
        np.testing.assert_allclose(stops[leg] - starts[leg], [0, 0, 2 * ends[k]], atol=1e-14)
        assert math.atan2(starts[leg, 1], starts[leg, 0]) == pytest.approx(psi[k], abs=1e-13)
        # Neither straight part crosses another turn's arcs: those at the azimuth of
        # this leg lie beyond its ends.
        crossed = (psi > psi[k]) & (ends > ends[k])
        assert not np.any(crossed)


def test_one_filament_is_the_centre_line_and_the_block_is_its_turns():
    block = cos_theta_block(*CABLE, 0.2, 100.0, filaments=(1, 1), arc_step=0.05)
    alone = cos_theta_block(*CABLE[:2], 1, *CABLE[3:], 0.2, 100.0, arc_step=0.05,
                            end_spacing=(CABLE[2] - 1) * insulated(*CABLE[4:]))
    np.testing.assert_array_equal(block.starts[:alone.n_segments], alone.starts)
    np.testing.assert_array_equal(block.ends[:alone.n_segments], alone.ends)


def polygon_area(corners):
    x, y = corners[..., 0], corners[..., 1]
    return 0.5 * np.abs(np.sum(x * np.roll(y, -1, axis=-1) - y * np.roll(x, -1, axis=-1), axis=-1))


@pytest.mark.parametrize("shape", [(1, 4), (3, 2), (5, 1)])
def test_filaments_fill_the_keystoned_cable_with_uniform_current_density(shape):
    radius, first_angle, n_turns, width, thickness, insulation = 0.03, 0.4, 3, 0.015, 0.0018, 0.0001
    keystone, length, current, arc_step = math.radians(3.0), 0.2, 9000.0, 0.1
    block = cos_theta_block(radius, first_angle, n_turns, width, thickness, insulation, keystone, length,
                            current, filaments=shape, arc_step=arc_step)
    section = cos_theta_cross_section(radius, first_angle, n_turns, width, thickness, insulation, keystone)
    n_width, n_thickness = shape
    slope = math.tan(keystone / 2)
    first = 0
    for k in range(n_turns):
        steps = math.ceil((np.pi / 2 - math.atan2(*section.centres[k, ::-1])) / arc_step)
        per_path = 2 * steps + 1
        legs = np.arange(n_width * n_thickness) * per_path + steps + first
        first += per_path * n_width * n_thickness
        # Each filament's leg at its offsets (u, v) in the cable's frame.
        offset = block.starts[legs, :2] - section.centres[k]
        u, v = offset @ section.width_axes()[k], offset @ section.thickness_axes()[k]
        cells_u = width * ((np.arange(n_width) + 0.5) / n_width - 0.5)
        np.testing.assert_allclose(u, np.repeat(cells_u, n_thickness), atol=1e-15)
        # The cells: equal steps across the width, and across the keystoned
        # thickness within each column; the current follows their areas.
        du, fraction = width / (2 * n_width), np.tile((np.arange(n_thickness) + 0.5) / n_thickness - 0.5,
                                                      n_width)
        edges = np.stack([u - du, u + du], axis=1)
        local_thickness = thickness + 2 * slope * edges
        low = (fraction[:, np.newaxis] - 0.5 / n_thickness) * local_thickness
        high = (fraction[:, np.newaxis] + 0.5 / n_thickness) * local_thickness
        cells = np.stack([np.stack([edges[:, 0], low[:, 0]], 1), np.stack([edges[:, 1], low[:, 1]], 1),
                          np.stack([edges[:, 1], high[:, 1]], 1), np.stack([edges[:, 0], high[:, 0]], 1)],
                         axis=1)
        areas = polygon_area(cells)
        assert areas.sum() == pytest.approx(width * thickness, rel=1e-12)
        np.testing.assert_allclose(block.currents[legs], current * areas / areas.sum(), rtol=1e-12)
        np.testing.assert_allclose(v, np.mean(cells[..., 1], axis=1), atol=1e-15)
        # In the ends the thickness runs along the axis: the arcs at +-(z_k + v).
        tops = block.ends[legs + steps, 2]
        z_end = length / 2 + (n_turns - 1 - k) * insulated(thickness, insulation, keystone)
        np.testing.assert_allclose(tops, z_end + v, rtol=1e-13)


def quadrant_signs(blocks):
    """The direction of the current along z in each block's straight parts."""
    signs = []
    for block in blocks:
        along = (block.ends - block.starts)[:, 2] * block.currents
        signs.append(int(np.sign(along[np.abs(along) > 0]).mean()))
    return signs


def test_dipole_quadrants_are_the_mirror_images_with_the_dipoles_currents():
    block = cos_theta_block(*CABLE, 0.3, 5000.0, arc_step=0.05)
    blocks = cos_theta_quadrants(block)
    assert len(blocks) == 4 and quadrant_signs(blocks) == [1, -1, -1, 1]
    for image, mirror, sign in zip(blocks, [(1, 1, 1), (-1, 1, 1), (-1, -1, 1), (1, -1, 1)], [1, -1, -1, 1]):
        np.testing.assert_allclose(image.starts, block.starts * mirror, atol=1e-16)
        np.testing.assert_allclose(image.ends, block.ends * mirror, atol=1e-16)
        np.testing.assert_array_equal(image.currents, sign * block.currents)


def test_quadrants_of_a_tilted_block_are_the_tilted_quadrants():
    plain = cos_theta_quadrants(cos_theta_block(*CABLE, 0.3, 5000.0, arc_step=0.05))
    tilted = cos_theta_quadrants(cos_theta_block(*CABLE, 0.3, 5000.0, arc_step=0.05, **TILTED), **TILTED)
    for straight, turned in zip(plain, tilted):
        np.testing.assert_allclose(local(turned.starts, **TILTED), straight.starts, atol=1e-15)
        np.testing.assert_array_equal(turned.currents, straight.currents)


def whole_turns(section, length, current, arc_step, end_step):
    """Closed turns of both poles built directly: legs at +-psi_k and
    pi -+ psi_k, arcs over the pole at +-z_k in twice the quadrant's steps,
    the current up the legs at +-psi_k."""
    turns = []
    n = len(section.centres)
    for k, centre in enumerate(section.centres):
        rho, psi = np.hypot(*centre), math.atan2(centre[1], centre[0])
        z = length / 2 + (n - 1 - k) * end_step
        steps = math.ceil((np.pi / 2 - psi) / arc_step)
        for pole in (1, -1):
            angles = pole * np.linspace(psi, np.pi - psi, 2 * steps + 1)
            arc = np.stack([rho * np.cos(angles), rho * np.sin(angles), np.full_like(angles, z)], axis=1)
            turns.append(polyline(np.concatenate([arc, (arc * (1, 1, -1))[::-1]]), current, closed=True))
    return turns


def test_open_pole_ends_cancel_between_quadrants():
    length, current, arc_step = 0.12, 8000.0, math.radians(2.0)
    block = cos_theta_block(*CABLE, length, current, arc_step=arc_step)
    section = cos_theta_cross_section(*CABLE)
    turns = whole_turns(section, length, current, arc_step, insulated(*CABLE[4:]))
    points = [[0.0, 0.0, 0.0], [0.01, 0.005, 0.03], [0.0, 0.02, 0.07], [-0.003, 0.035, 0.065],
              [0.02, -0.01, -0.09]]
    expected = field(turns, points)
    np.testing.assert_allclose(field(cos_theta_quadrants(block), points), expected, rtol=0,
                               atol=1e-12 * np.abs(expected).max())
    # Each open block alone has a field that the others cancel in part.
    assert np.abs(field([block], points) - expected / 4).max() > 1e-3 * np.abs(expected).max()


def test_dipole_field_has_the_dipoles_symmetry_and_harmonics():
    block = cos_theta_block(*CABLE, 0.2, 10000.0, filaments=(2, 2), arc_step=math.radians(2.0))
    blocks = cos_theta_quadrants(block)
    mid_plane = [[x, 0.0, z] for x in (-0.015, 0.004, 0.02) for z in (0.0, 0.05, 0.11, -0.13)]
    values = field(blocks, mid_plane)
    np.testing.assert_allclose(values[:, 0], 0.0, atol=1e-13 * np.abs(values).max())
    assert np.abs(values[:, 1]).max() > 1.0
    radius = 0.017
    result = evaluate_field(FieldProblem.from_coils(blocks, circle_points(radius, 32)), order=0)
    poles = multipoles(result, radius)
    b = np.array([poles.b(n).coefficient(()).real for n in range(1, poles.n_max + 1)])
    a = np.array([poles.a(n).coefficient(()).real for n in range(1, poles.n_max + 1)])
    assert b[0] == 10000.0 and np.abs(b[2]) > 10 and np.abs(b[4]) > 0.1
    np.testing.assert_allclose(b[1::2], 0.0, atol=1e-8)
    np.testing.assert_allclose(a, 0.0, atol=1e-8)


def test_quadrupole_octants_have_the_quadrupoles_harmonics():
    block = cos_theta_block(0.03, 0.0, 5, 0.01, 0.0015, 0.0001, math.radians(1.0), 0.2, 5000.0,
                            pole_angle=np.pi / 4, arc_step=math.radians(2.0))
    blocks = cos_theta_quadrants(block, "quadrupole")
    assert len(blocks) == 8 and quadrant_signs(blocks) == [1, -1, -1, 1, 1, -1, -1, 1]
    radius = 0.015
    result = evaluate_field(FieldProblem.from_coils(blocks, circle_points(radius, 32)), order=0)
    poles = multipoles(result, radius, main=2)
    b = np.array([poles.b(n).coefficient(()).real for n in range(1, poles.n_max + 1)])
    a = np.array([poles.a(n).coefficient(()).real for n in range(1, poles.n_max + 1)])
    allowed = np.isin(np.arange(1, poles.n_max + 1), [2, 6, 10, 14])
    assert b[1] == 10000.0 and np.abs(b[5]) > 0.1
    np.testing.assert_allclose(b[~allowed], 0.0, atol=1e-8)
    np.testing.assert_allclose(a, 0.0, atol=1e-8)


def test_long_dipole_field_is_that_of_its_line_currents():
    current = 11000.0
    blocks = cos_theta_dipole_blocks(TWO_LAYER_DIPOLE, 1e3, arc_step=0.2)
    point = np.array([0.004, 0.003, 0.0])
    expected = np.zeros(2)
    for layer in TWO_LAYER_DIPOLE:
        for first_angle, n_turns in layer.blocks:
            section = cos_theta_cross_section(layer.radius, first_angle, n_turns, layer.cable_width,
                                              layer.mid_thickness, layer.insulation, layer.keystone_angle)
            for mirror, sign in (((1, 1), 1), ((-1, 1), -1), ((-1, -1), -1), ((1, -1), 1)):
                offset = point[:2] - section.centres * mirror
                # mu0 I / (2 pi r^2) z x r
                expected += np.sum(MU_0 * sign * current / (2 * np.pi) * np.stack(
                    [-offset[:, 1], offset[:, 0]], axis=1) / np.sum(offset**2, axis=1)[:, np.newaxis], axis=0)
    got = field(blocks, point)[0]
    np.testing.assert_allclose(got[:2], expected, rtol=1e-6)
    assert abs(got[2]) < 1e-9 * abs(expected[1])


def test_two_layer_dipole_has_24_blocks_nested_in_the_ends():
    blocks = cos_theta_dipole_blocks(TWO_LAYER_DIPOLE, 1.0)
    assert len(blocks) == 24 and quadrant_signs(blocks) == [1, -1, -1, 1] * 6
    for layer_index, layer in enumerate(TWO_LAYER_DIPOLE):
        # Q1 of each block of the layer: the straight parts of every turn,
        # (azimuth, end); a turn further from the pole reaches further out.
        turns = []
        for block in blocks[12 * layer_index:12 * layer_index + 12:4]:
            legs = np.flatnonzero(np.abs(block.ends[:, 2] - block.starts[:, 2]) > 0.5)
            turns += [(math.atan2(block.starts[j, 1], block.starts[j, 0]), block.ends[j, 2]) for j in legs]
        azimuths, ends = np.array(turns).T
        assert len(turns) == sum(n for _, n in layer.blocks)
        order = np.argsort(azimuths)
        assert np.all(np.diff(ends[order]) < 0)
        assert ends.min() == 0.5


@pytest.mark.parametrize(
    ("build", "error", "message"),
    [
        (lambda: cos_theta_block(*CABLE[:2], 10**8, *CABLE[3:], 1.0, 1.0), ValueError,
         r"n_turns 100000000 cannot fit: at most \d+ cables"),
        (lambda: cos_theta_block(*CABLE, 1.0, 1.0, filaments=(10**6, 10**6)), ValueError,
         r"filaments \(1000000, 1000000\) in 6 turns would make 1.8e\+13 segments; a coil may have at most"),
        (lambda: cos_theta_block(*CABLE, 1.0, 1.0, arc_step=1e-300), ValueError, "arc_step 1e-300 on 6"),
        (lambda: cos_theta_block(*CABLE[:2], 40, *CABLE[3:], 1.0, 1.0), ValueError,
         r"n_turns: turn 2\d reaches beyond the pole plane at pole_angle 1.5708 .* at most 2\d turns"),
        (lambda: cos_theta_block(*CABLE[:2], 40, *CABLE[3:], 1.0, 1.0, pole_angle=2.0), ValueError,
         r"pole_angle must be in \(0, pi/2\]"),
        (lambda: cos_theta_block(0.028, 1.6, *CABLE[2:], 1.0, 1.0), ValueError, "first_angle must be below"),
        (lambda: cos_theta_block(*CABLE[:6], math.radians(20.0), 1.0, 1.0), ValueError,
         "keystone_angle 0.349.* leaves the cable no thickness at its inner edge"),
        (lambda: cos_theta_block(*CABLE[:5], -1e-4, CABLE[6], 1.0, 1.0), ValueError,
         "insulation must not be negative"),
        (lambda: cos_theta_block(*CABLE, 1.0, 1.0, filaments=(0, 1)), ValueError,
         "filaments.0. must be at least 1"),
        (lambda: cos_theta_block(*CABLE, 1.0, 1.0, filaments=3), TypeError, "filaments must be"),
        (lambda: cos_theta_block(*CABLE, 0.001, 1.0, filaments=(1, 3)), ValueError,
         "length 0.001 is too short for filaments"),
        (lambda: cos_theta_block(*CABLE, 1.0, 1.0, end_step=-0.001), ValueError, "end_step must not be negative"),
        (lambda: cos_theta_quadrants(cos_theta_block(*CABLE, 1.0, 1.0), "sextupole"), ValueError,
         "symmetry must be one of"),
        (lambda: cos_theta_quadrants(cos_theta_block(*CABLE, 1.0, 1.0), "quadrupole"), ValueError,
         "block: a quadrupole's block must lie between the mid-plane and the pole at azimuth 0.785"),
        (lambda: cos_theta_quadrants(cos_theta_block(*CABLE, 1.0, 1.0, axis=(0, 1, 0))), ValueError,
         "a dipole's block must lie between"),
        (lambda: cos_theta_dipole_blocks([CosThetaLayer(*CABLE[:1], *CABLE[3:], 1.0, ((0.0, 9), (0.2, 3)))], 1.0),
         ValueError, r"blocks\[1\] starts at first_angle 0.2, inside the block below it"),
    ],
    ids=["turns 10**8", "filaments 10**6 x 10**6", "arc step", "past the pole", "pole angle",
         "first angle", "keystone", "insulation", "no filament", "filaments not a pair", "short",
         "end step", "symmetry", "dipole block as quadrupole", "other axis", "overlapping blocks"],
)
def test_cos_theta_checks(build, error, message):
    with pytest.raises(error, match=message):
        build()
