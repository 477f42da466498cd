"""Coil geometry: builders, rigid motions, expansion variables and coil files,
checked against closed forms and a straight-segment Biot-Savart written here."""

import json

import numpy as np
import pytest

from zyn_tools import FieldProblem, Segments, SeriesGroup, coil_files, evaluate_field
from zyn_tools.coil_files import CoilFileError, read_coil
from zyn_tools.flat import ScalarSeriesGroup, VectorSeriesGroup
from zyn_tools.geometry import circular_loop, helix, polyline, rectangular_coil, rotation_matrix, solenoid

MU_0 = 4e-7 * np.pi


def segment_field(coil, point):
    """B [T] at `point` of straight segments: mu0 I / (4 pi) times
    (r1 x r2) (|r1| + |r2|) / (|r1| |r2| (|r1| |r2| + r1 . r2)), r = point - vertex."""
    r1 = np.asarray(point) - coil.starts
    r2 = np.asarray(point) - coil.ends
    n1 = np.linalg.norm(r1, axis=1)
    n2 = np.linalg.norm(r2, axis=1)
    factor = coil.currents * (n1 + n2) / (n1 * n2 * (n1 * n2 + np.sum(r1 * r2, axis=1)))
    return MU_0 / (4 * np.pi) * np.sum(factor[:, np.newaxis] * np.cross(r1, r2), axis=0)


def is_continuous(coil):
    return np.array_equal(coil.ends[:-1], coil.starts[1:])


def is_closed(coil):
    return is_continuous(coil) and np.array_equal(coil.ends[-1], coil.starts[0])


SQUARE = [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]


@pytest.mark.parametrize(
    ("coil", "n_segments", "closed"),
    [
        (polyline(SQUARE, 1.0), 3, False),
        (polyline(SQUARE, 1.0, closed=True), 4, True),
        (circular_loop(0.5, 1.0, 7), 7, True),
        (rectangular_coil(2.0, 1.0, 1.0, turns=3), 4, True),
        (helix(0.2, 0.05, 3, 1.0, 12), 36, False),
        (helix(0.2, 0.05, 2.5, 1.0, 8), 20, False),
        (solenoid(0.2, 1.0, 4, 1.0, 10, axis=(1, 1, 0)), 40, False),
    ],
)
def test_builders_give_connected_segments(coil, n_segments, closed):
    assert coil.n_segments == n_segments
    assert is_continuous(coil)
    assert is_closed(coil) == closed


NORMALS = [(0, 0, 1), (0, 0, -1), (1, 0, 0), (1, -2, 3)]


@pytest.mark.parametrize("normal", NORMALS)
@pytest.mark.parametrize("n_segments", [3, 5, 64])
def test_loop_field_at_centre_follows_the_normal(normal, n_segments):
    radius, current, centre = 0.7, 3.0, np.array([0.2, -1.0, 0.5])
    coil = circular_loop(radius, current, n_segments, centre, normal)
    unit = np.array(normal) / np.linalg.norm(normal)
    assert np.allclose(np.linalg.norm(coil.starts - centre, axis=1), radius)
    assert np.allclose((coil.starts - centre) @ unit, 0, atol=1e-15)
    # Each side of the inscribed polygon at distance R cos(pi / n) adds
    # mu0 I sin(pi / n) / (2 pi R cos(pi / n)).
    expected = MU_0 * current * n_segments * np.tan(np.pi / n_segments) / (2 * np.pi * radius)
    assert np.allclose(segment_field(coil, centre), expected * unit, rtol=1e-12, atol=1e-20)


@pytest.mark.parametrize("normal", NORMALS)
@pytest.mark.parametrize("turns", [1, 4])
def test_rectangle_field_at_centre(normal, turns):
    width, height, current = 0.6, 0.25, -1.5
    centre = np.array([1.0, 2.0, 3.0])
    coil = rectangular_coil(width, height, current, centre, normal, turns)
    diagonal = np.hypot(width, height)
    expected = 2 * MU_0 * turns * current * diagonal / (np.pi * width * height)
    unit = np.array(normal) / np.linalg.norm(normal)
    assert np.allclose(segment_field(coil, centre), expected * unit, rtol=1e-12)
    assert coil.length() == pytest.approx(2 * (width + height))
    sides = np.sort(coil.segment_lengths())
    assert np.allclose(sides, [height, height, width, width])


def test_rectangle_sides_follow_width_and_height_for_normal_z():
    coil = rectangular_coil(4.0, 2.0, 1.0)
    assert np.allclose(coil.ends - coil.starts, [[4, 0, 0], [0, 2, 0], [-4, 0, 0], [0, -2, 0]])


@pytest.mark.parametrize("n_segments", [3, 10, 1000])
def test_polygon_perimeter_tends_to_the_circumference(n_segments):
    coil = circular_loop(2.0, 1.0, n_segments)
    assert coil.length() == pytest.approx(2 * n_segments * 2.0 * np.sin(np.pi / n_segments))
    assert abs(coil.length() / (2 * np.pi * 2.0) - 1) < 1.7 / n_segments**2


@pytest.mark.parametrize(
    ("radius", "pitch", "turns", "per_turn", "centre", "axis"),
    [
        (0.3, 0.1, 3, 8, (0, 0, 0), (0, 0, 1)),
        (1.0, 0.5, 2, 20, (1, 2, 3), (0, 1, 0)),
        (0.2, 0.02, 5, 6, (-1, 0, 4), (1, 1, -1)),
    ],
)
def test_helix_geometry(radius, pitch, turns, per_turn, centre, axis):
    coil = helix(radius, pitch, turns, 1.0, per_turn, centre, axis)
    unit = np.array(axis) / np.linalg.norm(axis)
    vertices = np.concatenate([coil.starts, coil.ends[-1:]]) - np.array(centre)
    heights = vertices @ unit
    distances = np.linalg.norm(vertices - np.outer(heights, unit), axis=1)
    assert np.allclose(distances, radius)
    assert heights[0] == pytest.approx(-pitch * turns / 2)
    assert heights[-1] == pytest.approx(pitch * turns / 2)
    # One turn later: the same point, one pitch further along the axis.
    assert np.allclose(vertices[per_turn:] - vertices[:-per_turn], pitch * unit)
    assert np.allclose(vertices[0], vertices[-1] - pitch * turns * unit)
    chord = 2 * radius * np.sin(np.pi / per_turn)
    assert coil.length() == pytest.approx(turns * per_turn * np.hypot(chord, pitch / per_turn))
    assert np.allclose(coil.centroid(), centre)


@pytest.mark.parametrize("axis", [(0, 0, 1), (0, 0, -1), (2, 1, 0)])
def test_solenoid_field_at_centre(axis):
    radius, length, turns, current = 0.05, 0.4, 40, 2.0
    centre = np.array([0.1, 0.2, 0.3])
    coil = solenoid(radius, length, turns, current, 48, centre, axis)
    unit = np.array(axis) / np.linalg.norm(axis)
    heights = np.concatenate([coil.starts, coil.ends]) @ unit - centre @ unit
    assert heights.min() == pytest.approx(-length / 2)
    assert heights.max() == pytest.approx(length / 2)
    # A thin-sheet solenoid: mu0 N I / sqrt(L^2 + 4 R^2) at the centre.
    expected = MU_0 * turns * current / np.hypot(length, 2 * radius)
    field = segment_field(coil, centre)
    assert np.allclose(field, expected * unit, rtol=0, atol=5e-3 * expected)


def test_segment_field_of_long_wire_matches_the_closed_form():
    wire = Segments([[0, 0, -1e4]], [[0, 0, 1e4]], 5.0)
    assert np.allclose(segment_field(wire, [0.5, 0, 0]), [0, MU_0 * 5 / (2 * np.pi * 0.5), 0])


ANGLES = [0.0, 0.3, -1.2, np.pi / 2, np.pi, 4.0]


@pytest.mark.parametrize("axis", [(0, 0, 1), (1, 0, 0), (1, 2, -2), (-0.3, 0.1, 5)])
@pytest.mark.parametrize("angle", ANGLES)
def test_rotation_matrix_properties(axis, angle):
    matrix = rotation_matrix(axis, angle)
    unit = np.array(axis) / np.linalg.norm(axis)
    assert np.allclose(matrix.T @ matrix, np.eye(3), atol=1e-15)
    assert np.linalg.det(matrix) == pytest.approx(1)
    assert np.allclose(matrix @ unit, unit)
    assert np.trace(matrix) == pytest.approx(1 + 2 * np.cos(angle))
    assert np.allclose(matrix @ rotation_matrix(axis, 0.7), rotation_matrix(axis, angle + 0.7))
    assert np.allclose(rotation_matrix(axis, -angle), matrix.T)
    # Counter-clockwise seen from the tip of the axis.
    other = np.cross(unit, [0.6, -0.2, 0.77])
    assert np.dot(np.cross(other, matrix @ other), unit) * np.sin(angle) >= -1e-15


def test_rotation_matrix_quarter_turns():
    assert np.allclose(rotation_matrix((0, 0, 1), np.pi / 2) @ [1, 0, 0], [0, 1, 0])
    assert np.allclose(rotation_matrix((1, 0, 0), np.pi / 2) @ [0, 1, 0], [0, 0, 1])
    assert np.allclose(rotation_matrix((0, 2, 0), np.pi / 2) @ [0, 0, 1], [1, 0, 0])


def test_rigid_motions_move_the_field_with_the_coil():
    coil = rectangular_coil(0.4, 0.3, 2.0, center=(0.1, 0, 0), normal=(1, 1, 0)) \
        + circular_loop(0.2, -1.0, 9, center=(0, 0.3, 0.1))
    matrix = rotation_matrix((1, -1, 2), 0.8)
    pivot = np.array([0.5, -0.2, 0.3])
    offset = np.array([-0.3, 0.4, 1.0])
    point = np.array([0.05, 0.02, -0.3])
    turned = coil.rotated(matrix, about=pivot)
    assert np.allclose(segment_field(turned, pivot + matrix @ (point - pivot)),
                       matrix @ segment_field(coil, point))
    moved = coil.translated(offset)
    assert np.allclose(segment_field(moved, point + offset), segment_field(coil, point))
    about_pivot = coil.translated(-pivot).rotated(matrix).translated(pivot)
    assert np.allclose(turned.starts, about_pivot.starts)
    assert np.allclose(turned.ends, about_pivot.ends)
    assert turned.length() == pytest.approx(coil.length())
    assert np.allclose(turned.centroid(), pivot + matrix @ (coil.centroid() - pivot))
    assert np.allclose(segment_field(coil.reversed(), point), -segment_field(coil, point))


def test_sum_concatenates_and_superposes():
    loop = circular_loop(0.5, 1.0, 6)
    wire = polyline([[0, 0, -1], [0, 0, 1]], 3.0)
    both = loop + wire
    assert both.n_segments == 7
    assert np.array_equal(both.currents, [1.0] * 6 + [3.0])
    point = [0.1, 0.2, 0.3]
    assert np.allclose(segment_field(both, point),
                       segment_field(loop, point) + segment_field(wire, point))
    assert both.length() == pytest.approx(loop.length() + 2)


@pytest.mark.parametrize(
    ("coil", "centroid"),
    [
        (circular_loop(0.5, 1.0, 7, center=(1, 2, 3), normal=(0, 1, 1)), (1, 2, 3)),
        (rectangular_coil(3.0, 1.0, 1.0, center=(-1, 0, 2)), (-1, 0, 2)),
        (polyline([[0, 0, 0], [4, 0, 0], [4, 1, 0]], 1.0), (2.4, 0.1, 0)),
    ],
)
def test_centroid_weights_segments_by_length(coil, centroid):
    assert np.allclose(coil.centroid(), centroid)


def test_segments_are_read_only_copies():
    starts = np.array([[0.0, 0, 0]])
    coil = Segments(starts, [[1, 0, 0]], [2])
    starts[0, 0] = 5
    assert coil.starts[0, 0] == 0
    with pytest.raises(ValueError):
        coil.ends[0, 0] = 1


ONE_START = [[0, 0, 0]]
ONE_END = [[1, 0, 0]]


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        (([0, 0, 0], ONE_END, [1]), ValueError, "starts must have shape"),
        ((ONE_START, [[1, 0]], [1]), ValueError, "ends must have shape"),
        ((ONE_START, ONE_END, [[1]]), ValueError, "currents must have one axis"),
        ((ONE_START, ONE_END, [1, 2]), ValueError, "one entry per segment"),
        (([[0, 0, np.nan]], ONE_END, [1]), ValueError, "starts must be finite"),
        ((ONE_START, ONE_END, [np.inf]), ValueError, "currents must be finite"),
        ((ONE_START, ONE_END, [1j]), TypeError, "currents must hold real numbers"),
        (([["a", "b", "c"]], ONE_END, [1]), TypeError, "starts must hold real numbers"),
        (([[0, 0, 0], [1, 1, 1]], [[1, 0, 0], [1, 1, 1]], 1), ValueError,
         r"segment 1 has zero length"),
    ],
)
def test_segments_checks(arguments, error, message):
    with pytest.raises(error, match=message):
        Segments(*arguments)


@pytest.mark.parametrize(
    ("rotation", "message"),
    [
        (np.eye(2), "3x3"),
        (2 * np.eye(3), "orthogonal"),
        (np.eye(3) + 1e-6, "orthogonal"),
        (np.diag([1.0, 1.0, -1.0]), "reflection"),
    ],
)
def test_rotated_checks_the_matrix(rotation, message):
    with pytest.raises(ValueError, match=message):
        circular_loop(1.0, 1.0, 4).rotated(rotation)


@pytest.mark.parametrize(
    ("build", "error", "message"),
    [
        (lambda: polyline([[0, 0, 0]], 1.0), ValueError, "at least 2 vertices"),
        (lambda: polyline(SQUARE[:2], 1.0, closed=True), ValueError, "at least 3 vertices"),
        (lambda: polyline(SQUARE, "1"), TypeError, "current must be a real number"),
        (lambda: circular_loop(0.0, 1.0, 8), ValueError, "radius must be positive"),
        (lambda: circular_loop(1.0, 1.0, 2), ValueError, "n_segments must be at least 3"),
        (lambda: circular_loop(1.0, 1.0, 8.0), TypeError, "n_segments must be an integer"),
        (lambda: circular_loop(1.0, 1.0, 8, normal=(0, 0, 0)), ValueError,
         "normal must not be the zero vector"),
        (lambda: circular_loop(1.0, 1.0, 8, center=(0, 0)), ValueError, "center must be three"),
        (lambda: rectangular_coil(1.0, -2.0, 1.0), ValueError, "height must be positive"),
        (lambda: rectangular_coil(1.0, 2.0, 1.0, turns=0), ValueError, "turns must be at least 1"),
        (lambda: helix(1.0, 0.0, 2, 1.0, 8), ValueError, "pitch must be positive"),
        (lambda: helix(1.0, 0.1, 2, 1.0, 2), ValueError, "segments_per_turn must be at least 3"),
        (lambda: helix(1.0, 0.1, np.inf, 1.0, 8), ValueError, "turns must be finite"),
        (lambda: solenoid(1.0, 0.0, 2, 1.0, 8), ValueError, "length must be positive"),
        (lambda: solenoid(1.0, 1.0, 2, 1.0, 8, axis=(0, 0, 0)), ValueError, "axis must not be"),
        (lambda: rotation_matrix((0, 0, 0), 1.0), ValueError, "axis must not be"),
        (lambda: circular_loop(1.0, 1.0, 4).translated((1, 2)), ValueError, "offset must be"),
    ],
)
def test_builder_checks(build, error, message):
    with pytest.raises(error, match=message):
        build()


COIL = rectangular_coil(0.5, 0.3, 2.0, center=(0.2, -0.1, 0.4), normal=(1, 2, 2)) \
    + helix(0.1, 0.05, 1.5, -1.0, 6, center=(0, 0.5, 0))


def evaluate(vectors, values):
    """Every stored term counts: at order 0 the displacement's degree 1 lies
    above the exact degree."""
    return np.array([[entry.evaluate(values, all_terms=True).real for entry in vector]
                     for vector in vectors])


@pytest.mark.parametrize("displacement", [(0, 1, 2), (None, 0, None), (2, None, 0)])
def test_expanded_displacement_is_a_translation(displacement):
    values = np.array([0.3, -1.1, 0.05])
    starts, ends, currents = COIL.expanded(3, displacement=displacement)
    offset = [0.0 if index is None else values[index] for index in displacement]
    moved = COIL.translated(offset)
    assert np.allclose(evaluate(starts, values), moved.starts, rtol=0, atol=1e-15)
    assert np.allclose(evaluate(ends, values), moved.ends, rtol=0, atol=1e-15)
    assert [current.evaluate(values).real for current in currents] == COIL.currents.tolist()
    assert all(entry.exact_degree is None for vector in starts for entry in vector)


def test_expanded_without_variables_is_the_coil_itself():
    starts, ends, currents = COIL.expanded(2)
    assert np.array_equal(evaluate(starts, [5.0, 7.0]), COIL.starts)
    assert all(entry.n_terms <= 1 for vector in ends for entry in vector)
    assert len(currents) == COIL.n_segments


def rotation_error(order, scale, pivot=None):
    """Largest difference between the expanded coil at the angles scale * w
    and the coil turned exactly by exp([w]x), then displaced."""
    w = np.array([0.4, -0.7, 0.5])
    shift = np.array([0.01, 0.02, -0.03])
    angles = scale * w
    values = np.concatenate([angles, shift])
    starts, _, _ = COIL.expanded(6, displacement=(3, 4, 5), rotation=(0, 1, 2),
                                 pivot=pivot, order=order)
    about = COIL.centroid() if pivot is None else pivot
    exact = COIL.rotated(rotation_matrix(w, np.linalg.norm(angles)), about).translated(shift)
    return np.abs(evaluate(starts, values) - exact.starts).max()


@pytest.mark.parametrize("order", [0, 1, 2, 3, 5])
@pytest.mark.parametrize("pivot", [None, np.array([1.0, -0.5, 2.0])])
def test_expanded_rotation_errs_by_the_next_order(order, pivot):
    errors = [rotation_error(order, scale, pivot) for scale in (0.1, 0.05)]
    # The first missing term is of degree order + 1 in the angles.
    assert np.log2(errors[0] / errors[1]) == pytest.approx(order + 1, abs=0.25)
    assert rotation_error(12, 0.1, pivot) < 1e-14


@pytest.mark.parametrize("order", [1, 2, 4])
def test_expanded_rotation_terms_do_not_change_with_the_order(order):
    low, _, _ = COIL.expanded(4, rotation=(3, None, 1), order=order)
    high, _, _ = COIL.expanded(4, rotation=(3, None, 1), order=order + 2)
    for low_vector, high_vector in zip(low, high):
        for low_entry, high_entry in zip(low_vector, high_vector):
            assert low_entry.exact_degree == order
            cut = high_entry.up_to_degree(order).as_dict()
            assert set(cut) == set(low_entry.as_dict())
            assert all(abs(cut[key] - value) < 1e-15 for key, value in low_entry.as_dict().items())
            assert low_entry.degrees.max() <= order


def test_expanded_rotation_about_z_turns_a_loop_in_its_plane():
    loop = circular_loop(1.0, 1.0, 4)
    starts, _, _ = loop.expanded(1, rotation=(None, None, 0), pivot=(0, 0, 0), order=3)
    # x = cos t ~ 1 - t^2 / 2, y = sin t ~ t - t^3 / 6 for the vertex at (1, 0, 0).
    assert starts[0][0].as_dict() == {(0,): 1, (2,): -0.5}
    assert starts[0][1].as_dict() == {(1,): 1, (3,): -1 / 6}
    assert starts[0][2].as_dict() == {}


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        ({"dimension": 2, "rotation": (0, 1, None)}, ValueError, "order is required"),
        ({"dimension": 2, "rotation": (0, 1, None), "order": -1}, ValueError,
         "order must not be negative"),
        ({"dimension": 2, "displacement": (0, 2, None)}, ValueError,
         r"displacement\[1\] is variable 2, which does not exist in dimension 2"),
        ({"dimension": 2, "displacement": (0, 1)}, TypeError, "displacement must be three"),
        ({"dimension": 2, "rotation": ("x", None, None), "order": 1}, TypeError,
         r"rotation\[0\] must be a variable index"),
        ({"dimension": 3, "displacement": (0, 1, 2), "rotation": (2, None, None), "order": 1},
         ValueError, r"variables \[2\] appear more than once"),
        ({"dimension": 3, "rotation": (0, 1, 2), "pivot": (0, 0), "order": 1}, ValueError,
         "pivot must be three"),
        ({"dimension": -1}, ValueError, "dimension must not be negative"),
    ],
)
def test_expanded_checks(arguments, error, message):
    with pytest.raises(error, match=message):
        COIL.expanded(**arguments)


# The expanded coil as flat groups.

MOTIONS = {
    "displaced": {"displacement": (3, None, 5)},
    "turned and displaced": {"displacement": (3, 4, 5), "rotation": (0, 1, 2), "order": 2,
                             "pivot": (1.0, -0.5, 2.0)},
    "unmoved": {},
}


@pytest.mark.parametrize("motion", MOTIONS.values(), ids=MOTIONS.keys())
def test_expanded_groups_read_as_triples_of_series(motion):
    starts, ends, currents = COIL.expanded(6, **motion)
    exact = motion.get("order")
    assert isinstance(starts, VectorSeriesGroup) and isinstance(ends, VectorSeriesGroup)
    assert isinstance(currents, ScalarSeriesGroup)
    assert len(starts) == len(ends) == len(currents) == COIL.n_segments
    assert starts.n_series == 3 * COIL.n_segments and currents.n_series == COIL.n_segments
    assert (starts.exact_degree, ends.exact_degree, currents.exact_degree) == (exact, exact, None)
    for group in (starts, ends):
        triples = list(group)
        assert all(len(triple) == 3 for triple in triples)
        assert [group[j] for j in range(len(group))] == triples
        assert group[-1] == triples[-1]
        # The bulk group is what the per-series path builds from its triples.
        rebuilt = SeriesGroup.from_series([entry for triple in triples for entry in triple], 6)
        for name in ("counts", "exponents", "coeffs"):
            assert getattr(group, name).tobytes() == getattr(rebuilt, name).tobytes()
        assert {entry.exact_degree for triple in triples for entry in triple} == {exact}
    assert [current.as_dict() for current in currents] == [
        {(0,) * 6: complex(value)} for value in COIL.currents]
    with pytest.raises(IndexError, match="out of range"):
        starts[COIL.n_segments]
    with pytest.raises(IndexError, match="out of range"):
        currents[-COIL.n_segments - 1]
    with pytest.raises(TypeError, match="indices must be integers"):
        starts[0:2]


@pytest.mark.parametrize("motion", MOTIONS.values(), ids=MOTIONS.keys())
def test_expanded_groups_give_the_field_of_their_series_bit_for_bit(motion):
    starts, ends, currents = COIL.expanded(6, **motion)
    points = [[0.1, 0.2, 0.3], [-0.3, 0.4, 1.0]]
    bulk = FieldProblem.from_segments(starts, ends, currents, points, expansion={"y": 1})
    per_series = FieldProblem.from_segments(list(starts), list(ends), list(currents), points,
                                            expansion={"y": 1})
    assert bulk.dimension == per_series.dimension == 6
    first, second = (evaluate_field(problem, order=2) for problem in (bulk, per_series))
    assert first.same_bits(second)
    assert first.exact_degree == second.exact_degree == 2


def test_expanded_coils_concatenate_and_go_to_a_problem_as_groups():
    other = circular_loop(0.3, 0.0, 5, center=(0, 0, 1))   # no current: empty series
    parts = [COIL.expanded(4, displacement=(0, 1, 2)),
             other.expanded(4, rotation=(None, None, 3), order=3)]
    starts, ends, currents = (type(group).concatenate([part[k] for part in parts])
                              for k, group in enumerate(parts[0]))
    assert isinstance(starts, VectorSeriesGroup) and isinstance(currents, ScalarSeriesGroup)
    assert starts.exact_degree == 3 and currents.exact_degree is None
    assert currents[-1].n_terms == 0 and len(currents) == COIL.n_segments + 5
    problem = FieldProblem.from_segments(starts, ends, currents, [[0.0, 0.0, 0.5]])
    assert problem.n_segments == COIL.n_segments + 5 and problem.dimension == 4
    assert problem.input_exact_degree() == 3
    plain = FieldProblem.from_segments(SeriesGroup.concatenate([starts]),
                                       SeriesGroup.concatenate([ends]),
                                       SeriesGroup.concatenate([currents]), [[0.0, 0.0, 0.5]])
    assert evaluate_field(plain, order=1).same_bits(evaluate_field(problem, order=1))


def test_group_inputs_are_checked():
    starts, ends, currents = COIL.expanded(3, displacement=(0, 1, 2))
    with pytest.raises(ValueError, match="currents has dimension 3, expected 4"):
        FieldProblem.from_segments(COIL.starts, COIL.ends, currents, [[0, 0, 0]], dimension=4)
    with pytest.raises(ValueError, match="starts has dimension 3, expected 4"):
        FieldProblem.from_segments(starts, COIL.ends, COIL.currents, [[0, 0, 0]], dimension=4)
    with pytest.raises(ValueError, match="three series per vector, got 2"):
        VectorSeriesGroup(currents.counts[:2], currents.exponents[:2], currents.coeffs[:2])


# Coil files.

POLYLINES = [
    (np.array(SQUARE, float), 2.5, True),
    (np.array([[0, 0, 1], [0.5, 0.25, 2], [-1e-3, 3, 1e5]]), -1.0, False),
]


def coil_of(polylines):
    parts = [polyline(vertices, current, closed) for vertices, current, closed in polylines]
    return parts[0] + parts[1]


def csv_text(polylines, columns=("polyline", "x", "y", "z", "current")):
    """Closed polylines repeat their first vertex; blank lines between polylines."""
    lines = [",".join(columns)]
    for ident, (vertices, current, closed) in enumerate(polylines):
        points = np.concatenate([vertices, vertices[:1]]) if closed else vertices
        for index, point in enumerate(points):
            row = {"polyline": str(10 * ident + 7), "x": repr(float(point[0])),
                   "y": repr(float(point[1])), "z": repr(float(point[2])),
                   "current": repr(current) if index < len(points) - 1 else ""}
            lines.append(",".join(row[column] for column in columns))
        lines.append("")
    return "\n".join(lines)


def json_text(polylines):
    return json.dumps({"polylines": [
        {"vertices": vertices.tolist(), "current": current, "closed": closed}
        for vertices, current, closed in polylines
    ]})


def assert_same_coil(read, expected):
    assert np.array_equal(read.starts, expected.starts)
    assert np.array_equal(read.ends, expected.ends)
    assert np.array_equal(read.currents, expected.currents)


@pytest.mark.parametrize(
    ("name", "text"),
    [
        ("coil.csv", csv_text(POLYLINES)),
        ("coil.CSV", csv_text(POLYLINES, columns=("current", "z", "polyline", "y", "x"))),
        ("coil.json", json_text(POLYLINES)),
    ],
)
def test_coil_files_round_trip(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    assert_same_coil(read_coil(path), coil_of(POLYLINES))


def test_csv_currents_may_change_along_a_polyline(tmp_path):
    path = tmp_path / "coil.csv"
    path.write_text("polyline,x,y,z,current\n1,0,0,0,1\n1,1,0,0,-2\n1,1,1,0,\n")
    assert_same_coil(read_coil(str(path)),
                     Segments([[0, 0, 0], [1, 0, 0]], [[1, 0, 0], [1, 1, 0]], [1, -2]))


def test_json_closed_defaults_to_open(tmp_path):
    path = tmp_path / "coil.json"
    path.write_text('{"polylines": [{"vertices": [[0, 0, 0], [1, 0, 0], [1, 1, 0]], '
                    '"current": 3}]}')
    assert read_coil(path).n_segments == 2


HEADER = "polyline,x,y,z,current\n"


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("", "the file is empty"),
        ("\n\n", "the file is empty"),
        (HEADER, "a header but no vertices"),
        ("polyline,x,y,z,current,colour\n", r"line 1: columns \[6\] \(counted from 1\) are not among the col"),
        ("polyline,x,y,current\n", r"line 1: missing columns \['z'\]"),
        ("polyline,x,y,z,x,current\n", r"line 1: columns \['x'\] appear more than once"),
        (HEADER + "0,0,0,0,1\n0,1,0\n", "line 3: 3 values, but the header names 5 columns"),
        (HEADER + "0,0,0,0,1\n0,1,a,0,\n", "line 3: column 'y' is not a number"),
        (HEADER + "0,0,0,0,1\n0,1,0,0,\n\n0,1,0,nan,\n", "line 5: column 'z' is not finite"),
        (HEADER + "0.5,0,0,0,1\n", "line 2: column 'polyline' is not an integer"),
        (HEADER + "0,0,0,0,1\n0,1,0,0,\n0,2,0,0,\n", "line 4: polyline 0 goes on after line 3"),
        (HEADER + "0,0,0,0,1\n0,1,0,0,1\n", "line 3: the last vertex of polyline 0 must have"),
        (HEADER + "0,0,0,0,1\n0,1,0,0,\n1,0,0,0,\n", "line 4: polyline 1 has only one vertex"),
        (HEADER + "0,0,0,0,1\n0,0,0,0,\n", "line 3: the vertex repeats the one on line 2"),
        (HEADER + "0,0,0,0,1\n0,1,0,0,\n1,0,0,0,1\n1,0,1,0,\n0,0,0,1,1\n0,1,0,1,\n",
         "line 6: polyline 0 appears again after polyline 1"),
        (HEADER + '0,0,0,0,"1\n', "line 2: unexpected end of data"),
    ],
)
def test_csv_errors_name_file_line_and_problem(tmp_path, text, message):
    path = tmp_path / "coil.csv"
    path.write_text(text)
    with pytest.raises(CoilFileError, match=message) as caught:
        read_coil(path)
    assert str(caught.value).startswith(f"{path}: ")


GOOD = {"vertices": [[0, 0, 0], [1, 0, 0]], "current": 1}


@pytest.mark.parametrize(
    ("content", "message"),
    [
        ("{", "not valid JSON"),
        ([GOOD], "the top level must be an object"),
        ({"polylines": [GOOD], "units": "m"}, "the top level has keys other than 'polylines'"),
        ({}, "'polylines' must be a non-empty list"),
        ({"polylines": []}, "'polylines' must be a non-empty list"),
        ({"polylines": [GOOD, 3]}, r"polylines\[1\] must be an object"),
        ({"polylines": [GOOD, {**GOOD, "curent": 1}]},
         r"polylines\[1\] has keys other than \['vertices', 'current', 'closed'\]"),
        ({"polylines": [{"vertices": GOOD["vertices"]}]}, r"polylines\[0\]: missing key 'current'"),
        ({"polylines": [{"current": 1}]}, r"polylines\[0\]: missing key 'vertices'"),
        ({"polylines": [{**GOOD, "vertices": [[0, 0], [1, 0, 0]]}]},
         r"polylines\[0\]\.vertices must be a list of \[x, y, z\] triples"),
        ({"polylines": [{**GOOD, "vertices": [[0, 0, True], [1, 0, 0]]}]},
         r"polylines\[0\]\.vertices must be a list"),
        ({"polylines": [{**GOOD, "current": "2"}]}, r"polylines\[0\]\.current must be a number"),
        ({"polylines": [{**GOOD, "closed": "yes"}]}, r"polylines\[0\]\.closed must be true"),
        ({"polylines": [{**GOOD, "vertices": [[0, 0, 0]]}]},
         r"polylines\[0\]: an open polyline needs at least 2 vertices"),
        ({"polylines": [{**GOOD, "closed": True}]},
         r"polylines\[0\]: a closed polyline needs at least 3 vertices"),
        ({"polylines": [{**GOOD, "vertices": [[0, 0, 0], [0, 0, 0]]}]},
         r"polylines\[0\]: segment 0 has zero length"),
        ('{"polylines": [{"vertices": [[0, 0, 0], [1, 0, NaN]], "current": 1}]}',
         r"polylines\[0\]: vertices must be finite"),
        ({"polylines": [{**GOOD, "vertices": [[0, 0, 0], [1, 0, 10**400]]}]},
         r"polylines\[0\]\.vertices has an integer beyond the range of floating-point numbers"),
        ({"polylines": [{**GOOD, "current": -10**400}]}, r"polylines\[0\]\.current has an integer beyond"),
        ('{"polylines": ' + "[" * 100_000 + "]" * 100_000 + "}",
         "not valid JSON: arrays and objects nest more than 16 levels deep"),
        ('{"polylines": [{"vertices": [[0, 0, 0], [1, 0, 0]], "current": 1, "current": 2}]}',
         "not valid JSON: the key 'current' appears twice in one object"),
        ('{"polylines": [], "polylines": [{"vertices": [[0, 0, 0], [1, 0, 0]], "current": 1}]}',
         "the key 'polylines' appears twice"),
    ],
)
def test_json_errors_name_file_key_and_problem(tmp_path, content, message):
    path = tmp_path / "coil.json"
    path.write_text(content if isinstance(content, str) else json.dumps(content))
    with pytest.raises(CoilFileError, match=message) as caught:
        read_coil(path)
    assert str(caught.value).startswith(f"{path}: ")


def test_unreadable_coil_files(tmp_path):
    with pytest.raises(CoilFileError, match="unknown coil file type '.txt'"):
        read_coil(tmp_path / "coil.txt")
    with pytest.raises(CoilFileError, match="cannot read .*missing.json"):
        read_coil(tmp_path / "missing.json")
    assert issubclass(CoilFileError, ValueError)


def test_documented_examples_describe_the_same_coil(tmp_path):
    blocks = [block.split("\n\n")[0] for block in coil_files.__doc__.split("::\n")[1:3]]
    (tmp_path / "coil.csv").write_text("\n".join(line.strip() for line in blocks[0].splitlines()))
    (tmp_path / "coil.json").write_text(blocks[1])
    from_csv = read_coil(tmp_path / "coil.csv")
    assert from_csv.n_segments == 4
    assert_same_coil(read_coil(tmp_path / "coil.json"), from_csv)
