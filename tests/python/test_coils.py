"""Magnet coil builders: racetracks, saddle turns and blocks, filament
bundles; their lengths, symmetries and closure against formulas, and their
fields against closed forms and the 2-D line-current limit."""

import math

import numpy as np
import pytest

from zyn_tools import FieldProblem, evaluate_field
from zyn_tools.coils import (
    cylinder_normal,
    filament_bundle,
    racetrack,
    saddle_block,
    saddle_block_turns,
    saddle_turn,
)
from zyn_tools.geometry import _frame, circular_loop, helix, polyline, rectangular_coil

MU_0 = 4e-7 * np.pi
TILTED = {"center": (0.1, -0.2, 0.3), "axis": (1.0, 2.0, 2.0)}


def field(coil, point=(0.0, 0.0, 0.0)):
    problem = FieldProblem.from_segments(coil.starts, coil.ends, coil.currents,
                                         np.reshape(point, (-1, 3)))
    return evaluate_field(problem, order=0).constant_terms().real[0]


def local(points, center=(0.0, 0.0, 0.0), axis=(0.0, 0.0, 1.0)):
    """Points in the frame of a builder's centre and axis."""
    return (np.asarray(points) - center) @ _frame(axis, "axis")


def closed_turns(coil, n_turns):
    """Every turn closes on its first vertex, and consecutive segments meet."""
    turns = np.split(np.arange(coil.n_segments), n_turns)
    return all(np.array_equal(coil.ends[t], np.roll(coil.starts[t], -1, axis=0)) for t in turns)


def saddle_centre_field(radius, length, half_angle, current, pole_angle):
    """B at the centre of a saddle turn with ideal arcs: legs of length L at
    distance R, mu0 I sin(phi) / (pi R) (L/2) / sqrt(R^2 + L^2/4), and both
    arcs, mu0 I sin(phi) R L / (2 pi (R^2 + L^2/4)^(3/2)); it points away
    from the pole."""
    squared = radius**2 + length**2 / 4
    legs = length / 2 / (radius * math.sqrt(squared))
    arcs = radius * length / (2 * squared**1.5)
    size = MU_0 * current * math.sin(half_angle) / math.pi * (legs + arcs)
    return -size * np.array([math.cos(pole_angle), math.sin(pole_angle), 0.0])


@pytest.mark.parametrize(("per_end", "turns", "pitch"), [(1, 1, 0.0), (8, 1, 0.0), (16, 3, 0.01),
                                                         (5, 2, 0.0)])
def test_racetrack_turns_are_closed_flat_with_the_polygon_length(per_end, turns, pitch):
    straight, radius = 0.2, 0.05
    coil = racetrack(straight, radius, 7.0, per_end, turns, pitch, **TILTED)
    assert coil.n_segments == turns * (2 * per_end + 2) and closed_turns(coil, turns)
    points = local(coil.starts, **TILTED)
    np.testing.assert_allclose(points[:, 2], 0.0, atol=1e-15)
    radii = radius + pitch * np.arange(turns)
    chords = 2 * per_end * 2 * radii * np.sin(np.pi / (2 * per_end))
    assert coil.length() == pytest.approx(np.sum(2 * straight + chords), rel=1e-14)
    # Mirroring either in-plane axis maps the vertices onto themselves.
    for mirror in ((-1, 1, 1), (1, -1, 1)):
        mirrored = {tuple(row) for row in np.round(points * mirror, 12)}
        assert mirrored == {tuple(row) for row in np.round(points, 12)}


def test_racetrack_length_tends_to_two_legs_and_a_circle():
    coil = racetrack(0.3, 0.04, 1.0, 400)
    assert coil.length() == pytest.approx(2 * 0.3 + 2 * np.pi * 0.04, rel=1e-5)


def test_racetrack_runs_counter_clockwise_from_the_lower_leg():
    coil = racetrack(2.0, 1.0, 1.0, 4)
    np.testing.assert_allclose(coil.starts[0], (1.0, -1.0, 0.0), atol=1e-15)
    np.testing.assert_allclose(field(coil) / np.abs(field(coil)).max(), (0, 0, 1), atol=1e-14)


@pytest.mark.parametrize(
    ("straight", "turns", "pitch", "expected"),
    [
        # Legs much longer than the radius: two infinite wires per turn, mu0 I / (pi r).
        (1e3 * 0.05, 1, 0.0, MU_0 * 10.0 / (np.pi * 0.05)),
        (1e3 * 0.05, 3, 0.01, sum(MU_0 * 10.0 / (np.pi * (0.05 + k * 0.01)) for k in range(3))),
        # Legs much shorter: a circle, mu0 I / (2 r).
        (1e-9 * 0.05, 1, 0.0, MU_0 * 10.0 / (2 * 0.05)),
    ],
    ids=["long", "long-3-turns", "short"],
)
def test_racetrack_field_at_the_centre_tends_to_its_limits(straight, turns, pitch, expected):
    coil = racetrack(straight, 0.05, 10.0, 200, turns, pitch, **TILTED)
    axis = np.array(TILTED["axis"]) / 3.0
    np.testing.assert_allclose(field(coil, TILTED["center"]), expected * axis, rtol=1e-4)


@pytest.mark.parametrize("half_angle_degrees", [10.0, 60.0, 120.0, 179.0])
@pytest.mark.parametrize("placement", [{}, TILTED], ids=["z", "tilted"])
def test_saddle_turn_is_closed_on_the_cylinder_with_the_polygon_length(half_angle_degrees, placement):
    radius, length, step = 0.03, 0.08, np.radians(3.0)
    phi, pole = np.radians(half_angle_degrees), 0.7
    turn = saddle_turn(radius, length, phi, 1.0, pole, step, **placement)
    n_steps = math.ceil(2 * phi / step)
    assert turn.n_segments == 2 * n_steps + 2 and closed_turns(turn, 1)
    points = local(turn.starts, **placement)
    np.testing.assert_allclose(np.hypot(points[:, 0], points[:, 1]), radius, rtol=1e-14)
    np.testing.assert_allclose(np.abs(points[:, 2]), length / 2, rtol=1e-14)
    arcs = 2 * n_steps * 2 * radius * np.sin(phi / n_steps)
    assert turn.length() == pytest.approx(2 * length + arcs, rel=1e-14)
    # Legs, in segment order: back along -axis at pole + phi, then along +axis at pole - phi.
    legs = local(turn.ends, **placement) - points
    along = np.flatnonzero(np.abs(legs[:, 2]) > 0.5 * length)
    np.testing.assert_allclose(legs[along], [[0, 0, -length], [0, 0, length]], atol=1e-15)
    np.testing.assert_allclose(np.exp(1j * np.arctan2(points[along, 1], points[along, 0])),
                               np.exp(1j * np.array([pole + phi, pole - phi])), rtol=1e-13)
    # Mirror images through the midplane and through the plane of axis and pole.
    mirror = np.array([[np.cos(2 * pole), np.sin(2 * pole), 0], [np.sin(2 * pole), -np.cos(2 * pole), 0],
                       [0, 0, 1]])
    for image in (points * (1, 1, -1), points @ mirror.T):
        assert {tuple(row) for row in np.round(image, 12)} == {tuple(row) for row in
                                                               np.round(points, 12)}


@pytest.mark.parametrize(("half_angle_degrees", "step_degrees", "n_steps"),
                         [(60.0, 2.0, 60), (29.0, 2.0, 29), (14.5, 1.0, 29), (14.6, 1.0, 30)])
def test_arcs_that_are_a_whole_number_of_steps_get_no_extra_step(half_angle_degrees, step_degrees,
                                                                  n_steps):
    turn = saddle_turn(0.03, 0.08, np.radians(half_angle_degrees), 1.0,
                       arc_step=np.radians(step_degrees))
    assert turn.n_segments == 2 * n_steps + 2


@pytest.mark.parametrize(
    ("length_over_radius", "half_angle", "pole_angle", "placement"),
    [(2.0, np.radians(60.0), np.pi / 2, {}), (0.5, np.radians(30.0), 0.3, {}),
     (5.0, np.radians(75.0), -2.0, TILTED), (1e4, np.radians(45.0), np.pi / 2, {})],
    ids=["short", "very-short", "tilted", "long"],
)
def test_saddle_turn_field_at_the_centre_is_the_closed_form(length_over_radius, half_angle,
                                                           pole_angle, placement):
    radius, current = 0.03, 250.0
    length = length_over_radius * radius
    turn = saddle_turn(radius, length, half_angle, current, pole_angle, np.radians(0.25),
                       **placement)
    expected = saddle_centre_field(radius, length, half_angle, current, pole_angle)
    centre = placement.get("center", (0.0, 0.0, 0.0))
    got = local(field(turn, centre) + np.asarray(centre), **placement)
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-12 * np.abs(expected).max())


def test_long_saddle_block_field_is_that_of_its_infinite_wires():
    radius, current, half_angles = 0.03, 5000.0, np.radians([55.0, 60.0, 65.0, 70.0])
    block = saddle_block(radius, 1e4 * radius, half_angles, current, pole_angle=np.pi / 2)
    expected = -MU_0 * current * np.sum(np.sin(half_angles)) / (np.pi * radius)
    np.testing.assert_allclose(field(block), (0.0, expected, 0.0), rtol=1e-6,
                               atol=1e-12 * abs(expected))


def test_saddle_block_is_its_turns_joined():
    arguments = (0.03, 0.08, np.radians([30.0, 36.0, 42.0]), -5.0, 4.0, np.radians(1.0))
    turns = saddle_block_turns(*arguments, **TILTED)
    block = saddle_block(*arguments, **TILTED)
    assert [turn.n_segments for turn in turns] == [2 * n + 2 for n in (60, 72, 84)]
    np.testing.assert_array_equal(block.starts, np.concatenate([turn.starts for turn in turns]))
    assert np.all(block.currents == -5.0) and closed_turns(turns[2], 1)


@pytest.mark.parametrize(
    ("build", "error", "message"),
    [
        (lambda: racetrack(0.0, 1.0, 1.0, 4), ValueError, "straight_length must be positive"),
        (lambda: racetrack(1.0, 1.0, 1.0, 0), ValueError, "segments_per_end must be at least 1"),
        (lambda: racetrack(1.0, 1.0, 1.0, 4, pitch=-0.1), ValueError, "pitch must not be negative"),
        (lambda: racetrack(1.0, 1.0, 1.0, 4, turns=1.5), TypeError, "turns must be an integer"),
        (lambda: saddle_turn(1.0, 1.0, np.pi, 1.0), ValueError, "half_angle must be below pi"),
        (lambda: saddle_turn(1.0, 1.0, 0.5, 1.0, arc_step=0.0), ValueError, "arc_step must be positive"),
        (lambda: saddle_turn(1.0, 1.0, 0.5, 1.0, axis=(0, 0, 0)), ValueError, "axis must not be the zero"),
        (lambda: saddle_block(1.0, 1.0, [], 1.0), ValueError, "at least one half angle"),
    ],
)
def test_builder_checks(build, error, message):
    with pytest.raises(error, match=message):
        build()


# Flat paths: a filament segment is parallel to its centre-line segment at
# its offsets, width along tangent x up and height along up.
FLAT_PATHS = {
    "rectangle": (rectangular_coil(2.0, 1.0, 3.0), (0.0, 0.0, 1.0)),
    "tilted loop": (circular_loop(0.5, 2.0, 24, center=(1, 2, 3), normal=(1, 1, 0)), (1, 1, 0)),
    "racetrack of 2 turns": (racetrack(0.4, 0.1, -4.0, 6, turns=2, pitch=0.03), (0.0, 0.0, 1.0)),
    "open U": (polyline([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], 1.5), (0.0, 0.0, 1.0)),
}


@pytest.mark.parametrize(("path", "up"), FLAT_PATHS.values(), ids=FLAT_PATHS.keys())
def test_filaments_of_a_flat_path_are_parallel_at_their_offsets(path, up):
    width, height, n_width, n_height = 0.06, 0.02, 3, 2
    bundle = filament_bundle(path, width, height, n_width, n_height)
    assert bundle.n_segments == n_width * n_height * path.n_segments
    unit_up = np.asarray(up, float) / np.linalg.norm(up)
    tangents = (path.ends - path.starts) / path.segment_lengths()[:, np.newaxis]
    across = np.cross(tangents, unit_up)
    us = width * (np.arange(n_width) + 0.5) / n_width - width / 2
    vs = height * (np.arange(n_height) + 0.5) / n_height - height / 2
    offsets = [(u, v) for u in us for v in vs]
    n = path.n_segments
    for k, (u, v) in enumerate(offsets):
        starts, ends = bundle.starts[k * n:(k + 1) * n], bundle.ends[k * n:(k + 1) * n]
        np.testing.assert_allclose(np.cross(ends - starts, tangents), 0.0, atol=1e-14)
        for point in (starts, ends):
            shift = point - path.starts
            np.testing.assert_allclose(np.sum(shift * across, axis=1), u, atol=1e-14)
            np.testing.assert_allclose(shift @ unit_up, v, atol=1e-14)
        np.testing.assert_array_equal(bundle.currents[k * n:(k + 1) * n],
                                      path.currents / len(offsets))


def test_filaments_of_a_rectangle_have_the_offset_perimeters():
    bundle = filament_bundle(rectangular_coil(2.0, 1.0, 1.0), 0.2, 0.1, 4, 1)
    perimeters = bundle.segment_lengths().reshape(4, 4).sum(axis=1)
    np.testing.assert_allclose(perimeters, 2 * 3.0 + 8 * np.array([-0.075, -0.025, 0.025, 0.075]),
                               rtol=1e-14)


def test_one_filament_is_the_path_itself():
    path = racetrack(0.2, 0.05, 3.0, 8, turns=2, pitch=0.01) + helix(0.1, 0.02, 2, 1.0, 12)
    bundle = filament_bundle(path, 0.01, 0.01, 1, 1, up=(0.3, 0.0, 1.0))
    np.testing.assert_array_equal(bundle.starts, path.starts)
    np.testing.assert_array_equal(bundle.ends, path.ends)
    np.testing.assert_array_equal(bundle.currents, path.currents)


def test_loop_bundle_field_at_the_centre_is_the_sum_of_its_filament_loops():
    radius, current, n_sides, width, height = 0.5, 12.0, 720, 0.1, 0.04
    bundle = filament_bundle(circular_loop(radius, current, n_sides), width, height, 2, 3)
    # Each filament is a loop of radius R + u at height v (its polygon's
    # sides lie at R cos(pi/N) + u from the axis).
    expected = 0.0
    for u in (-width / 4, width / 4):
        for v in (-height / 3, 0.0, height / 3):
            size = radius + u / np.cos(np.pi / n_sides)
            expected += MU_0 * current / 6 * size**2 / (2 * (size**2 + v**2) ** 1.5)
    np.testing.assert_allclose(field(bundle), (0.0, 0.0, expected), rtol=1e-4,
                               atol=1e-12 * expected)


def polygon_area(vertices):
    """The area enclosed by a polygon in the plane z = constant (shoelace formula)."""
    x, y = vertices[:, 0], vertices[:, 1]
    return 0.5 * abs(np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1)))


@pytest.mark.parametrize("n_width", [1, 3])
def test_bundle_field_far_away_is_the_filaments_dipole(n_width):
    # Far away a flat coil is a dipole of moment I times its area: a bundle's
    # is the mean of its filaments' areas, the centre line's when they are
    # stacked along the height only.
    path = racetrack(0.2, 0.05, 100.0, 16)
    n_height, n = 2, path.n_segments
    bundle = filament_bundle(path, 0.02, 0.01, n_width, n_height)
    areas = [polygon_area(bundle.starts[k * n:(k + 1) * n]) for k in range(n_width * n_height)]
    ratio = np.mean(areas) / polygon_area(path.starts)
    assert (ratio == pytest.approx(1.0, abs=1e-14)) == (n_width == 1)
    point = 20.0 * np.array([0.6, 0.0, 0.8])
    np.testing.assert_allclose(field(bundle, point), ratio * field(path, point), rtol=1e-6,
                               atol=1e-12 * np.abs(field(path, point)).max())


def test_saddle_bundle_on_the_cylinder_is_close_to_saddles_of_radius_r_plus_v():
    radius, length, phi, current, height = 0.03, 0.08, np.radians(40.0), 100.0, 0.002
    turn = saddle_turn(radius, length, phi, current)
    bundle = filament_bundle(turn, 0.004, height, 1, 2, up=cylinder_normal())
    n = turn.n_segments
    for k, v in enumerate((-height / 4, height / 4)):
        shell = saddle_turn(radius + v, length, phi, current)
        np.testing.assert_allclose(bundle.starts[k * n:(k + 1) * n], shell.starts,
                                   rtol=0, atol=0.01 * abs(v))
    expected = sum(saddle_centre_field(radius + v, length, phi, current / 2, np.pi / 2)
                   for v in (-height / 4, height / 4))
    np.testing.assert_allclose(field(bundle), expected, rtol=1e-4, atol=1e-12 * abs(expected[1]))


@pytest.mark.parametrize(
    ("path", "up", "message"),
    [
        (saddle_turn(0.03, 0.08, 0.5, 1.0), None, "not flat: give up="),
        (polyline([[0, 0, 0], [1, 0, 0], [2, 0, 0]], 1.0), None, "encloses no area"),
        (saddle_turn(0.03, 0.08, 0.5, 1.0), (0.0, 0.0, 1.0), "up runs along the path at segment"),
        (polyline([[0, 0, 0], [1, 0, 0], [0.5, 0, 0]], 1.0), (0, 0, 1), "turns back on itself at vertex 1"),
        (circular_loop(1.0, 1.0, 8), lambda points: points[:, :2], "one finite direction per point"),
    ],
    ids=["saddle without up", "straight line", "up along a leg", "reversal", "bad up function"],
)
def test_bundle_checks(path, up, message):
    with pytest.raises(ValueError, match=message):
        filament_bundle(path, 0.01, 0.01, 2, 2, up=up)


def test_bundle_of_absurd_size_is_refused_before_it_is_built():
    with pytest.raises(ValueError, match=r"n_width x n_height would make 8e\+12 segments; a coil may "
                                         r"have at most 1e\+07"):
        filament_bundle(circular_loop(1.0, 1.0, 8), 0.01, 0.01, 10**6, 10**6)
