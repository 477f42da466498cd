"""The circular iron yoke by image currents, against 2-D closed forms: a long
wire (two-wire formula), the dipole enhancement of a cos-theta shell,
B_1 (1 + k a^2 / R_y^2), the harmonics of a yoked cos-theta dipole, and
the derivatives by a block's motion against central differences; moving
coils' image series against moved coils; problem files and the command."""

import json
import math

import numpy as np
import pytest

from random_cases import case_seeds
from zyn_tools import FieldProblem, SeriesGroup, evaluate_field, evaluation
from zyn_tools.cli import main
from zyn_tools.cos_theta import cos_theta_block, cos_theta_quadrants
from zyn_tools.cost import _estimate_truncated
from zyn_tools.geometry import Segments, polyline, rotation_matrix
from zyn_tools.harmonics import circle_points, multipoles
from zyn_tools.iron import CircularYoke, YokeImages
from zyn_tools.moving import CoilSources
from zyn_tools.problem import expand_points
from zyn_tools.problem_file import ProblemFileError, load_problem

# Wires 2 x 10 km long: 2-D to 1e-10 at z = 0 within 0.1 m of the axis.
HALF_LENGTH = 1e4
RADIUS = 0.1
PERMEABILITIES = [math.inf, 1000.0, 4.0]


def long_wires(positions, currents):
    """Straight wires parallel to z through (x, y) `positions` (m, 2)."""
    positions = np.asarray(positions, float)
    starts = np.column_stack((positions, np.full(len(positions), -HALF_LENGTH)))
    ends = np.column_stack((positions, np.full(len(positions), HALF_LENGTH)))
    return Segments(starts, ends, np.broadcast_to(np.asarray(currents, float), len(positions)))


def two_d_field(positions, currents, points):
    """mu0 I / (2 pi) z x (q - p) / |q - p|^2 summed over the line currents."""
    offsets = np.asarray(points)[:, np.newaxis, :2] - np.asarray(positions)[np.newaxis, :, :2]
    weights = 2e-7 * np.asarray(currents) / np.sum(offsets**2, axis=-1)
    field = np.zeros((len(points), 3))
    field[:, 0] = -np.sum(weights * offsets[..., 1], axis=1)
    field[:, 1] = np.sum(weights * offsets[..., 0], axis=1)
    return field


def two_d_field_with_images(yoke, positions, currents, points):
    """The wires' field and their images': at c + R^2 (p - c) / |p - c|^2, k I."""
    positions = np.asarray(positions, float)
    across = positions - yoke.center
    images = yoke.center + yoke.inner_radius**2 * across / np.sum(across**2, axis=1, keepdims=True)
    return (two_d_field(positions, currents, points)
            + two_d_field(images, yoke.image_factor * np.asarray(currents), points))


@pytest.mark.parametrize("permeability", PERMEABILITIES)
@pytest.mark.parametrize("center", [(0.0, 0.0), (0.01, -0.02)])
def test_long_wire_in_a_yoke_is_the_two_wire_formula(permeability, center):
    yoke = CircularYoke(RADIUS, permeability, center)
    position = np.array([[0.04, 0.03]]) + center
    points = np.array([[0.0, 0.0, 0.0], [-0.05, 0.02, 0.0], [0.06, 0.05, 0.0]]) + (*center, 0.0)
    field = evaluate_field(FieldProblem.from_coils([long_wires(position, 1000.0)], points, iron=yoke),
                           order=0).constant_terms().real
    expected = two_d_field_with_images(yoke, position, [1000.0], points)
    np.testing.assert_allclose(field, expected, rtol=1e-9, atol=1e-9 * np.abs(expected).max())
    air = two_d_field(position, [1000.0], points)
    assert np.abs(expected - air).max() > 0.05 * np.abs(air).max() * yoke.image_factor


@pytest.mark.parametrize(("permeability", "k"), [(math.inf, 1.0), (99.0, 0.98), (3.0, 0.5), (1.0, 0.0)])
def test_image_factor_is_mu_minus_one_over_mu_plus_one(permeability, k):
    assert CircularYoke(RADIUS, permeability).image_factor == pytest.approx(k, rel=1e-15)


def shell_positions(radius, angles):
    return radius * np.column_stack((np.cos(angles), np.sin(angles)))


@pytest.mark.parametrize("permeability", [math.inf, 50.0])
def test_cos_theta_shell_main_field_gains_k_a2_over_ry2(permeability):
    # A shell of radius a as 24 line currents I cos(theta): its dipole is
    # pure, and each image at R_y^2 / a adds k a^2 / R_y^2 of it.
    yoke, shell_radius, reference = CircularYoke(RADIUS, permeability), 0.04, 0.017
    angles = np.linspace(0.0, 2 * np.pi, 24, endpoint=False)
    wires = long_wires(shell_positions(shell_radius, angles), 1000.0 * np.cos(angles))
    points = circle_points(reference, 16)
    main_fields = [multipoles(evaluate_field(FieldProblem.from_coils([wires], points, iron=iron), order=0),
                              reference).normal(1).coefficient(()).real
                   for iron in (None, yoke)]
    air_closed_form = -2e-7 * 1000.0 * 12 / shell_radius
    assert main_fields[0] == pytest.approx(air_closed_form, rel=1e-9)
    assert main_fields[1] == pytest.approx(
        air_closed_form * (1 + yoke.image_factor * shell_radius**2 / RADIUS**2), rel=1e-9)


def closed_form_harmonics(positions, currents, reference, n_max):
    """B_n + i A_n of line currents outside the reference circle:
    B_y + i B_x = mu0 I / (2 pi (z - w)) = -mu0 I / (2 pi w) sum (z / w)^(n-1)."""
    w = positions[:, 0] + 1j * positions[:, 1]
    n = np.arange(1, n_max + 1)[:, np.newaxis]
    return np.sum(-2e-7 * currents / w * (reference / w) ** (n - 1), axis=1)


@pytest.fixture(scope="module")
def long_cos_theta_dipole():
    """The four blocks of a long one-block cos-theta dipole (legs 200 m long)."""
    block = cos_theta_block(0.03, 0.0, 4, 0.012, 0.0018, 0.0001, math.radians(1.5), 200.0, 10_000.0)
    return cos_theta_quadrants(block)


@pytest.mark.parametrize("permeability", [math.inf, 20.0])
def test_harmonics_of_a_yoked_cos_theta_dipole_are_the_2d_sum_of_legs_and_images(
        long_cos_theta_dipole, permeability):
    yoke, reference, n_max = CircularYoke(0.06, permeability), 0.017, 9
    blocks = long_cos_theta_dipole
    legs = [(block.starts[:, :2], block.currents) for block in blocks]
    starts = np.concatenate([block.starts for block in blocks])
    ends = np.concatenate([block.ends for block in blocks])
    currents = np.concatenate([block.currents for block in blocks])
    along_z = np.all(starts[:, :2] == ends[:, :2], axis=1)
    sign = np.sign(ends[along_z, 2] - starts[along_z, 2])
    positions, leg_currents = starts[along_z, :2], sign * currents[along_z]
    assert len(legs) == 4 and along_z.sum() >= 16
    across = positions / np.sum(positions**2, axis=1, keepdims=True)
    expected = (closed_form_harmonics(positions, leg_currents, reference, n_max)
                + closed_form_harmonics(yoke.inner_radius**2 * across, yoke.image_factor * leg_currents,
                                        reference, n_max))
    points = circle_points(reference, 32)
    poles = multipoles(evaluate_field(FieldProblem.from_coils(blocks, points, iron=yoke), order=0),
                       reference, n_max=n_max)
    computed = np.array([poles.normal(n).coefficient(()) + 1j * poles.skew(n).coefficient(())
                         for n in range(1, n_max + 1)])
    # The ends 100 m away leave 1e-7 of B_1 at z = 0; the yoke moves b_3 by units.
    np.testing.assert_allclose(computed, expected, rtol=0, atol=1e-6 * abs(expected[0]))
    air = closed_form_harmonics(positions, leg_currents, reference, n_max)
    b3_shift = 1e4 * (expected[2].real / expected[0].real - air[2].real / air[0].real)
    assert abs(b3_shift) > 1.0


BLOCK_WIRES = np.array([[0.035, 0.010], [0.038, 0.016], [0.032, 0.022]])
BLOCK_CURRENTS = np.array([900.0, 1100.0, 1000.0])
PIVOT = np.array([0.03, 0.015, 0.0])
POINTS = np.array([[0.0, 0.0, 0.0], [0.01, -0.012, 0.0], [-0.015, 0.005, 0.0]])


def moved_block_field(yoke, motion):
    """The 2-D closed form of the block of wires displaced by (dx, dy),
    turned by rz about PIVOT and carrying I (1 + dI), with its images."""
    dx, dy, rz, di = motion
    turn = np.array([[np.cos(rz), -np.sin(rz)], [np.sin(rz), np.cos(rz)]])
    positions = PIVOT[:2] + (BLOCK_WIRES - PIVOT[:2]) @ turn.T + (dx, dy)
    return two_d_field_with_images(yoke, positions, BLOCK_CURRENTS * (1 + di), POINTS)


def central_gradients(function, step):
    unit = np.eye(4)
    return np.stack([(function(step * unit[v]) - function(-step * unit[v])) / (2 * step)
                     for v in range(4)], axis=-1)


def central_hessians(function, step):
    unit = np.eye(4)

    def second(u, v):
        return (function(step * (unit[u] + unit[v])) - function(step * (unit[u] - unit[v]))
                - function(step * (unit[v] - unit[u])) + function(-step * (unit[u] + unit[v]))) / (4 * step**2)

    return np.stack([np.stack([second(u, v) for v in range(4)], axis=-1) for u in range(4)], axis=-1)


@pytest.mark.parametrize("permeability", [math.inf, 10.0])
def test_block_motion_derivatives_match_central_differences_of_the_closed_form(permeability):
    yoke = CircularYoke(RADIUS, permeability)
    block = long_wires(BLOCK_WIRES, BLOCK_CURRENTS).moving(displacement=(0, 1, None), rotation=(None, None, 2),
                                                           pivot=PIVOT, current=3)
    problem = FieldProblem.from_coils([block], POINTS, iron=yoke)
    (images,) = problem.sources[1:]
    assert images.general == (block,)  # a turn about an axis off the yoke's: no rigid image
    result = evaluate_field(problem, order=2)

    def closed_form(motion):
        return moved_block_field(yoke, motion)

    np.testing.assert_allclose(result.constant_terms().real, closed_form(np.zeros(4)), rtol=1e-9)
    gradients = central_gradients(closed_form, 1e-6)
    np.testing.assert_allclose(result.gradients().real, gradients, rtol=0, atol=1e-7 * np.abs(gradients).max())
    hessians = central_hessians(closed_form, 2e-5)
    np.testing.assert_allclose(result.hessians().real, hessians, rtol=0, atol=1e-5 * np.abs(hessians).max())


def moved_coil(coil, displacement, angles, pivot, current_change):
    """The coil moved exactly: turned by exp([w]x) about pivot, then displaced."""
    size = np.linalg.norm(angles)
    turn = rotation_matrix(angles / size, size) if size else np.eye(3)
    return Segments(pivot + (coil.starts - pivot) @ turn.T + displacement,
                    pivot + (coil.ends - pivot) @ turn.T + displacement, coil.currents * (1 + current_change))


@pytest.mark.parametrize("seed", case_seeds(3))
def test_randomized_image_series_of_a_moving_coil_match_the_moved_coils_image(seed):
    # A tilted 3-D loop in the bore, moved by all seven variables at once:
    # the series to order 3 at a step of 3e-5 against the field of the coil
    # moved there and of its image (order 0), to the step's fourth power
    # (a wrong third-order coefficient would show as 1e-8 of the field).
    rng = np.random.default_rng(seed)
    yoke = CircularYoke(RADIUS, float(rng.choice([math.inf, 30.0])), tuple(rng.uniform(-0.01, 0.01, 2)))
    # Corners within a quarter turn: the loop keeps 2 cm from the axis, where
    # the image's series would converge slowly.
    angles, radii = rng.uniform(0, 2 * np.pi) + rng.uniform(0, np.pi / 2, 4), rng.uniform(0.03, 0.05, 4)
    corners = np.column_stack((radii * np.cos(angles), radii * np.sin(angles),
                               rng.uniform(-0.05, 0.05, 4))) + (*yoke.center, 0.0)
    coil = polyline(corners, 1000.0, closed=True)
    pivot = coil.centroid() + rng.uniform(-0.01, 0.01, 3)
    points = np.column_stack((rng.uniform(-0.01, 0.01, (3, 2)) + yoke.center, rng.uniform(-0.02, 0.02, 3)))
    moving = coil.moving(displacement=(0, 1, 2), rotation=(3, 4, 5), pivot=pivot, current=6)
    series = evaluate_field(FieldProblem.from_coils([moving], points, iron=yoke), order=3)
    step = 3e-5 * rng.uniform(-1, 1, 7)
    moved = moved_coil(coil, step[:3], step[3:6], pivot, step[6])
    direct = evaluate_field(FieldProblem.from_coils([moved], points, iron=yoke), order=0).constant_terms()
    at_step = np.array([[series.component(i, c).evaluate(step) for c in range(3)] for i in range(len(points))])
    np.testing.assert_allclose(at_step.real, direct.real, rtol=0, atol=1e-9 * np.abs(direct).max())


RIGID_MOTIONS = [dict(displacement=(None, None, 0), current=1),
                 dict(rotation=(None, None, 0), pivot=(0.01, -0.02, 0.3))]


def images_problem(points, images):
    """The images alone at `points`, whose z gets x2."""
    no_elements = SeriesGroup.from_series([], 3)
    return FieldProblem(no_elements, no_elements, expand_points(points, {"z": 2}, 3), (images,))


@pytest.mark.parametrize("motion", RIGID_MOTIONS)
def test_images_that_move_rigidly_take_the_coils_path_and_agree_with_the_series_path(motion):
    # Moved along the yoke's axis, turned about it or changed in current, a
    # coil's image moves as the coil: it goes the coils' way, not the series'.
    yoke = CircularYoke(RADIUS, 12.0, (0.01, -0.02))
    coil = polyline([[0.03, 0.0, -0.1], [0.03, 0.0, 0.1], [0.0, 0.04, 0.12], [-0.02, 0.01, -0.1]], 700.0, True)
    moving = coil.moving(**motion)
    expansion = (None, None, 2)
    images = yoke.images([coil, moving], expansion)
    assert images.general == () and images.rigid.n_coils == 2
    points = np.array([[0.0, 0.01, 0.05], [0.02, -0.01, -0.05]])
    rigid = evaluate_field(images_problem(points, yoke.images([moving], expansion)), order=2)
    general = YokeImages(yoke, CoilSources.from_coils([], expansion), (moving,))
    forced = evaluate_field(images_problem(points, general), order=2)
    for values in ("constant_terms", "gradients", "hessians"):
        want, got = getattr(rigid, values)(), getattr(forced, values)()
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-11 * np.abs(want).max())


COIL = long_wires(BLOCK_WIRES, BLOCK_CURRENTS)


@pytest.mark.parametrize(("build", "error", "message"), [
    (lambda: CircularYoke(0.0), ValueError, "inner_radius must be positive"),
    (lambda: CircularYoke(math.nan), ValueError, "inner_radius must be finite"),
    (lambda: CircularYoke(RADIUS, 0.5), ValueError, r"relative_permeability must be at least 1 \(math.inf"),
    (lambda: CircularYoke(RADIUS, math.nan), ValueError, "relative_permeability must be finite"),
    (lambda: CircularYoke(RADIUS, "iron"), TypeError, "relative_permeability must be a real number"),
    (lambda: CircularYoke(RADIUS, center=(0.0, 0.0, 0.0)), ValueError, r"center must be two numbers \(x, y\)"),
    (lambda: FieldProblem.from_coils([COIL], POINTS, iron=0.1), TypeError, "iron must be a CircularYoke"),
    (lambda: FieldProblem.from_coils([COIL], [[0.0, 0.0, 0.0], [0.0, 0.1, 0.0]], iron=CircularYoke(RADIUS)),
     ValueError, r"field_points\[1\] at \(0, 0.1, 0\) lies 0.1 m from the yoke's axis, not inside its bore "
     r"of radius 0.1 m"),
    (lambda: FieldProblem.from_coils([COIL.moving(current=0)], POINTS, iron=CircularYoke(0.037)),
     ValueError, r"coils\[0\].starts\[1\] at \(0.038, 0.016, -10000\) lies 0.0412311 m from the yoke's axis"),
    (lambda: FieldProblem.from_coils([COIL, long_wires([[0.0, 0.0]], 1.0)], POINTS, iron=CircularYoke(RADIUS)),
     ValueError, r"coils\[1\].starts\[0\] at \(0, 0, -10000\) is on the yoke's axis, where its image would "
     "lie at infinity"),
    (lambda: evaluate_field(FieldProblem.from_coils([COIL], POINTS, iron=CircularYoke(RADIUS))), ValueError,
     r"evaluated to a chosen order: call evaluate_field\(problem, order=N\)"),
])
def test_yokes_and_coils_outside_their_bore_are_refused_by_name(build, error, message):
    with pytest.raises(error, match=message):
        build()


def test_field_maps_keep_the_yoke_and_refuse_points_beyond_its_bore():
    problem = FieldProblem.from_coils([COIL.moving(displacement=(0, None, None))], POINTS, expansion={"z": 1},
                                      iron=CircularYoke(RADIUS, 5.0))
    inside = problem.at_field_points([[0.0, 0.02, 0.0]])
    assert len(inside.sources) == 2
    expected = evaluate_field(FieldProblem.from_coils([COIL.moving(displacement=(0, None, None))],
                                                      [[0.0, 0.02, 0.0]], iron=CircularYoke(RADIUS, 5.0),
                                                      dimension=2), order=1)
    assert evaluate_field(inside, order=1).same_bits(expected)
    with pytest.raises(ValueError, match=r"field_points\[0\] at \(0.2, 0, 0\) lies 0.2 m"):
        problem.at_field_points([[0.2, 0.0, 0.0]])


def test_yoked_study_costs_about_twice_the_air_study_when_images_move_rigidly(long_cos_theta_dipole):
    fixed = [COIL.moving(displacement=(None, None, 0), current=1), COIL.translated((-0.07, 0.0, 0.0))]
    air, yoked = (FieldProblem.from_coils(fixed, POINTS, iron=iron) for iron in (None, CircularYoke(RADIUS)))
    assert evaluation._estimated_nanoseconds(yoked, 3) == 2 * evaluation._estimated_nanoseconds(air, 3)
    assert _estimate_truncated(yoked, 3).bytes > _estimate_truncated(air, 3).bytes
    # A block displaced across the axis: its image's series cost more per
    # segment and point (the coils' fixed costs per call aside).
    block = [long_cos_theta_dipole[0].moving(displacement=(0, 1, None))]
    air, yoked = (FieldProblem.from_coils(block, POINTS, iron=iron) for iron in (None, CircularYoke(0.06)))
    assert per_point_nanoseconds(yoked, 3) > 4 * per_point_nanoseconds(air, 3)


def per_point_nanoseconds(problem, order):
    return sum(source.nanoseconds_per_point(problem.field_points, order) for source in problem.evaluated_sources)


PROBLEM = {"coils": [{"polyline": [[0.03, 0.01, -0.2], [0.03, 0.01, 0.2], [-0.02, 0.03, 0.2], [-0.02, 0.03, -0.2]],
                      "current": 800.0, "closed": True, "displacement": [0, 1, None]}],
           "field_points": [[0.0, 0.0, 0.0], [0.01, 0.0, 0.05]], "iron": {"inner_radius": 0.08,
                                                                            "relative_permeability": 40,
                                                                            "center": [0.001, 0.0]}}


def write_problem(tmp_path, content, name="p.json"):
    path = tmp_path / name
    path.write_text(json.dumps(content) if name.endswith(".json") else content)
    return path


def test_problem_files_put_coils_in_a_yoke(tmp_path):
    problem = load_problem(write_problem(tmp_path, PROBLEM))
    entry = PROBLEM["coils"][0]
    coil = polyline(entry["polyline"], 800.0, closed=True).moving(displacement=(0, 1, None))
    expected = FieldProblem.from_coils([coil], PROBLEM["field_points"], iron=CircularYoke(0.08, 40.0, (0.001, 0.0)))
    assert evaluate_field(problem, order=2).same_bits(evaluate_field(expected, order=2))
    toml = ('field_points = [[0.0, 0.0, 0.0]]\n[iron]\ninner_radius = 0.08\nrelative_permeability = inf\n'
            '[[coils]]\npolyline = [[0.03, 0.0, -0.2], [0.03, 0.0, 0.2]]\ncurrent = 1.0\n')
    assert load_problem(write_problem(tmp_path, toml, "p.toml")).sources[1].yoke == CircularYoke(0.08)


@pytest.mark.parametrize(("iron", "message"), [
    ({"inner_radius": 0.08, "permeability": 4}, r"unknown keys \['iron.permeability'\]"),
    ({"relative_permeability": 4}, "missing key 'iron.inner_radius'"),
    ({"inner_radius": 0.08, "center": [0, 0, 0]}, r"'iron.center' must be \[x, y\], two numbers"),
    ({"inner_radius": 0.08, "relative_permeability": 0.2}, "iron: relative_permeability must be at least 1"),
    ({"inner_radius": 0.01}, r"coils\[0\].starts\[0\] at \(0.03, 0.01, -0.2\) lies 0.0316228 m"),
    (0.08, "'iron' must be an object with the keys"),
])
def test_problem_files_name_what_is_wrong_with_the_iron(tmp_path, iron, message):
    with pytest.raises(ProblemFileError, match=message):
        load_problem(write_problem(tmp_path, {**PROBLEM, "iron": iron}))


def test_iron_needs_coils_in_a_problem_file(tmp_path):
    content = {"elements": {"points": [[0.03, 0, 0]], "dl": [[0, 0, 0.01]]}, "field_points": [[0, 0, 0]],
               "iron": {"inner_radius": 0.08}}
    with pytest.raises(ProblemFileError, match="'iron' needs 'coils'"):
        load_problem(write_problem(tmp_path, content))


def test_command_computes_the_yoked_harmonics_of_a_problem_file(tmp_path, capsys):
    path = write_problem(tmp_path, PROBLEM)
    assert main([str(path), "--order", "1", "--harmonics", "0.01", "--harmonics-points", "8",
                 "--no-progress", "--output-dir", str(tmp_path / "out")]) == 0
    printed = capsys.readouterr().out
    assert "4 coil segments + 4 image segments" in printed
    assert (tmp_path / "out" / "zyn_harmonics.csv").is_file()


def test_command_draws_a_field_map_within_the_bore_and_refuses_one_beyond(tmp_path, capsys):
    pytest.importorskip("pyevtk")
    path = write_problem(tmp_path, PROBLEM)
    arguments = [str(path), "--order", "0", "--no-progress", "--output-dir", str(tmp_path / "out"),
                 "--map-plane", "xy", "--map-points", "4", "--map-vtk", "map"]
    # The default extent, 1.25 times the coil's, stays inside the 80 mm bore.
    assert main(arguments) == 0 and (tmp_path / "out" / "map.vtu").is_file()
    assert main([*arguments, "--map-extent", "0.07"]) == 2
    assert ("the field map: field_points[0] at (-0.07, -0.07, 0) lies 0.0997046 m from the yoke's axis"
            in capsys.readouterr().err)
