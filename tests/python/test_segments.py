"""Straight current segments: Taylor coefficients against a high-precision
reference, fields and first derivatives against magpylib, and closed forms
(on the segment's line, split segments, regular polygons)."""

import re

import magpylib
import numpy as np
import pytest

import taylor_reference as reference
from engine_output import assert_fields_match, read_engine_output
from field_batch import constant, constant_vectors, segment_batch, varying_point
from random_cases import case_seeds
from random_inputs import random_series
from zyn_tools import FieldProblem, evaluate_field
from zyn_tools._taylor import biot_savart_segments_taylor

MU_0 = 4e-7 * np.pi  # the engine's: mu_0 / 4 pi = 1e-7 exactly
XYZ = {"x": 0, "y": 1, "z": 2}


def unit(vector):
    return np.asarray(vector, float) / np.linalg.norm(vector)


def engine_field(geometry, dimension, order):
    arrays = segment_batch(*geometry, dimension)
    return read_engine_output(biot_savart_segments_taylor(*arrays, order), len(geometry[3]), dimension)


def reference_field(geometry, dimension, order):
    return reference.biot_savart_segments_taylor(*segment_batch(*geometry, dimension), order)


# Random segments, each placed beside one field point or beyond one of its
# ends; every series of the input carries terms of degree 1 to input_degree.


def random_value(rng, size, imaginary):
    return complex(rng.uniform(-size, size), imaginary * rng.uniform(-size, size))


def imaginary_series(rng, constant, dimension, input_degree, imaginary):
    """The constant plus one to three terms of degree 1..input_degree of size
    up to 0.2, their imaginary parts scaled by `imaginary`."""
    return random_series(rng, constant, dimension, int(rng.integers(1, 4)), (1, input_degree),
                         lambda: random_value(rng, 0.2, imaginary))


def placed_segment(rng, anchor, placement):
    """A segment 1 to 1.5 long with `anchor` 0.25 to 0.4 from its line, its
    foot on the segment (beside: r1.r2 < 0) or past an end (beyond: r1.r2 > 0)."""
    direction = unit(rng.normal(size=3))
    normal = unit(np.cross(direction, rng.normal(size=3)))
    length, height = rng.uniform(1, 1.5), rng.uniform(0.25, 0.4)
    along = rng.uniform(0.3, 0.7) if placement == "beside" else 0.5 + rng.choice([-1, 1]) * rng.uniform(0.8, 1.3)
    start = anchor - along * length * direction - height * normal
    return start, start + length * direction


def random_segment_geometry(seed, case):
    """Field points 4 apart; segment j placed next to field point j mod n."""
    dimension, _, degree, n_segments, n_points, placement, imaginary = case
    rng = np.random.default_rng(seed)
    anchors = [np.array([4.0 * i, 0, 0]) + rng.uniform(-0.5, 0.5, 3) for i in range(n_points)]
    shift = [imaginary * rng.uniform(-0.5, 0.5, 3) for _ in range(n_points)]

    def vector(constants):
        return [imaginary_series(rng, c, dimension, degree, imaginary) for c in constants]

    starts, ends, currents = [], [], []
    for j in range(n_segments):
        start, end = placed_segment(rng, anchors[j % n_points], placement)
        starts.append(vector(start + shift[j % n_points] * 0.5j))
        ends.append(vector(end - shift[j % n_points] * 0.5j))
        currents.append(imaginary_series(rng, rng.uniform(0.5, 2) + imaginary * 1j, dimension, degree, imaginary))
    points = [vector(anchor + 1j * s) for anchor, s in zip(anchors, shift)]
    return starts, ends, currents, points


def constant_term(series):
    return next((c for e, c in series if not any(e)), 0)


def anchored_pair_dots(geometry):
    """r1.r2 of every segment and the field point it was placed next to."""
    starts, ends, _, points = geometry
    dots = []
    for j, (start, end) in enumerate(zip(starts, ends)):
        p = np.array([constant_term(s) for s in points[j % len(points)]])
        a, b = (np.array([constant_term(s) for s in v]) for v in (start, end))
        dots.append(np.dot(p - a, p - b))
    return dots


# (variables, order, input degree, segments, field points, placement, imaginary size)
RANDOM_CASES = [
    (1, 8, 2, 2, 2, "beside", 0.0),
    (2, 8, 2, 2, 1, "beyond", 0.0),
    (3, 6, 2, 2, 2, "beside", 0.0),
    (4, 4, 2, 2, 2, "beyond", 0.0),
    (4, 8, 1, 1, 1, "beside", 0.0),
    (3, 1, 2, 3, 2, "beyond", 0.0),
    (2, 6, 2, 2, 1, "beside", 0.3),
    (3, 5, 2, 1, 2, "beyond", 0.3),
    (4, 0, 2, 3, 2, "beside", 0.3),
    (2, 0, 2, 3, 2, "beyond", 0.3),
]


@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.parametrize(
    "case", RANDOM_CASES, ids=[f"k{c[0]}-N{c[1]}-deg{c[2]}-{c[5]}{'-complex' if c[6] else ''}" for c in RANDOM_CASES]
)
@pytest.mark.slow
def test_segments_equal_reference_randomized(case, seed):
    dimension, order, placement = case[0], case[1], case[5]
    geometry = random_segment_geometry(seed, case)
    signs = [np.sign(d.real) for d in anchored_pair_dots(geometry)]
    assert signs == [-1 if placement == "beside" else 1] * len(signs), "placement not as intended"
    assert_fields_match(
        engine_field(geometry, dimension, order),
        reference_field(geometry, dimension, order),
        order,
        f"seed {seed}, case {case}",
    )


def direct_segment_value(geometry, point_index, values):
    """The field at one field point, every input series evaluated at `values` first."""
    MP = reference.MP
    starts, ends, currents, points = geometry

    def at(series):
        return MP.fsum(MP.mpc(c) * MP.fprod(v**e for v, e in zip(values, exponents)) for exponents, c in series)

    p = [at(s) for s in points[point_index]]
    total = [MP.mpc(0)] * 3
    for start, end, current in zip(starts, ends, currents):
        r1 = [pc - at(s) for pc, s in zip(p, start)]
        r2 = [pc - at(s) for pc, s in zip(p, end)]
        n1, n2 = (MP.sqrt(sum(c * c for c in r)) for r in (r1, r2))
        dot_product = sum(a * b for a, b in zip(r1, r2))
        factor = reference.MU_0_4PI * at(current) * (n1 + n2) / (n1 * n2 * (n1 * n2 + dot_product))
        crossed = [r1[1] * r2[2] - r1[2] * r2[1], r1[2] * r2[0] - r1[0] * r2[2], r1[0] * r2[1] - r1[1] * r2[0]]
        total = [t + c * factor for t, c in zip(total, crossed)]
    return total


@pytest.mark.slow
@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.parametrize("case", [(2, 6, 2, 2, 1, "beside", 0.0), (3, 4, 2, 1, 2, "beyond", 0.3)], ids=str)
def test_reference_equals_numerical_derivatives_randomized(case, seed):
    """The reference's coefficients, summed along a line through the
    variables, equal mpmath's numerical Taylor coefficients of the field there."""
    dimension, order = case[:2]
    direction = np.random.default_rng(seed).uniform(-1, 1, dimension)
    geometry = random_segment_geometry(seed, case)
    field = reference_field(geometry, dimension, order)
    for index, point_field in enumerate(field):
        for component, series in enumerate(point_field):
            expected = reference.MP.taylor(
                lambda t, i=index, c=component: direct_segment_value(geometry, i, [t * v for v in direction])[c],
                0, order)
            errors = [abs(g - e) for g, e in zip(reference.along_line(series, direction, order), expected)]
            assert max(errors) <= 1e-25 * max(abs(c) for c in expected), f"seed {seed}, case {case}: {errors}"


# One segment, a field point at a chosen place relative to it.
SEGMENT_START = np.array([0.3, -0.2, 0.1])
SEGMENT_DIRECTION = unit([1.0, 2.0, -2.0])
SEGMENT_NORMAL = unit(np.cross(SEGMENT_DIRECTION, [0.0, 0.0, 1.0]))
SEGMENT_LENGTH = 1.7
SEGMENT_END = SEGMENT_START + SEGMENT_LENGTH * SEGMENT_DIRECTION


def point_along(fraction, height=0.0):
    return SEGMENT_START + fraction * SEGMENT_LENGTH * SEGMENT_DIRECTION + height * SEGMENT_LENGTH * SEGMENT_NORMAL


def polyline_segments(vertices, current, dimension):
    """Starts, ends and currents of the segments joining `vertices`."""
    n = len(vertices) - 1
    return (constant_vectors(vertices[:-1], dimension), constant_vectors(vertices[1:], dimension),
            [constant(current, dimension)] * n)


def single_segment(point, dimension, current=1.5, varying=True):
    field_point = varying_point(point, dimension) if varying else constant_vectors([point], dimension)[0]
    return (*polyline_segments([SEGMENT_START, SEGMENT_END], current, dimension), [field_point])


def without_constants(field):
    return [[{e: c for e, c in series.items() if any(e)} for series in point] for point in field]


@pytest.mark.slow
@pytest.mark.parametrize("order", [0, 3])
@pytest.mark.parametrize("fraction", [-2.5, -0.3, 1.3, 4.0])
def test_field_on_the_line_beyond_the_ends_is_zero(fraction, order):
    """Its value vanishes to rounding; its derivatives do not, and match."""
    dimension, current = 3, 1.5
    geometry = single_segment(point_along(fraction), dimension, current)
    field = engine_field(geometry, dimension, order)
    distance = SEGMENT_LENGTH * min(abs(fraction), abs(fraction - 1))
    comparable = 1e-7 * current * SEGMENT_LENGTH / (distance * (distance + SEGMENT_LENGTH))
    value = np.array([series.get((0, 0, 0), 0) for series in field[0]])
    assert np.linalg.norm(value) <= 1e-12 * comparable, f"B = {value} at fraction {fraction}"
    if order > 0:
        expected = reference_field(geometry, dimension, order)
        assert_fields_match(without_constants(field), without_constants(expected), order, f"fraction {fraction}")


# Field points on the segment or within 1e-8 of its length of the wire.
ON_SEGMENT_POINTS = {
    "start": SEGMENT_START,
    "end": SEGMENT_END,
    "1e-9 from the start": point_along(0, 1e-9),
    "1e-9 past the end": point_along(1 + 1e-9),
    "inside": point_along(0.37),
    "1e-10 beside the middle": point_along(0.5, 1e-10),
}


@pytest.mark.slow
@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.parametrize("imaginary", [0.0, 0.2])
@pytest.mark.parametrize("order", [0, 2])
@pytest.mark.parametrize("where", list(ON_SEGMENT_POINTS))
def test_field_point_on_the_segment_gets_nothing_randomized(where, order, imaginary, seed):
    """The pair adds nothing, not even derivative terms, while the segment
    still acts on a second field point. Complex inputs shift the wire and the
    point alike."""
    dimension = 3
    rng = np.random.default_rng(seed)
    shift = imaginary * (1 + 1j)

    def vector(constants):
        return [imaginary_series(rng, c + shift, dimension, 2, imaginary) for c in constants]

    on_wire = vector(ON_SEGMENT_POINTS[where])
    away = vector(point_along(0.5, 0.4))
    geometry = ([vector(SEGMENT_START)], [vector(SEGMENT_END)],
                [imaginary_series(rng, 1.5, dimension, 2, imaginary)], [on_wire, away])
    field = engine_field(geometry, dimension, order)
    context = f"{where}, order {order}, seed {seed}"
    assert field[0] == [{}, {}, {}], context
    assert_fields_match(field[1:], reference_field(geometry, dimension, order)[1:], order, context)


# Just outside the band of 1e-8 of the length where a point gets nothing.
OUTSIDE_THE_BAND = {
    "beside the middle": point_along(0.5, 3e-8),
    "beside the start": point_along(0, 3e-8),
    "beside the end": point_along(1, 3e-8),
}


@pytest.mark.slow
@pytest.mark.parametrize("order", [0, 2])
@pytest.mark.parametrize("where", list(OUTSIDE_THE_BAND))
def test_field_just_outside_the_on_segment_band_is_the_segments(where, order):
    """The whole field, to what rounding the point's coordinates allows."""
    point = OUTSIDE_THE_BAND[where]
    problem = FieldProblem.from_segments([SEGMENT_START], [SEGMENT_END], [1.5], [point], expansion=XYZ)
    field = read_engine_output(evaluate_field(problem, order=order).flat_arrays(), 1, 3)
    expected = reference_field(single_segment(point, 3), 3, order)
    assert_fields_match(field, expected, order, where, relative_tolerance=1e-6)


@pytest.mark.slow
@pytest.mark.parametrize("order", [0, 2])
@pytest.mark.parametrize("height", [1e-2, 1e-4])
def test_field_close_beside_the_wire_keeps_its_digits(height, order):
    """Close beside the wire, |r1||r2| + r1.r2 cancels almost entirely; the
    result still matches the reference."""
    dimension = 3
    geometry = single_segment(point_along(0.45, height), dimension)
    assert_fields_match(engine_field(geometry, dimension, order), reference_field(geometry, dimension, order),
                        order, f"height {height} of the length")


@pytest.mark.parametrize("seed", case_seeds(1))
def test_whole_segment_equals_its_collinear_parts_randomized(seed):
    dimension, order = 3, 2
    rng = np.random.default_rng(seed)
    directions = rng.normal(size=(8, 3))
    points = point_along(0.5) + 0.5 * directions / np.linalg.norm(directions, axis=1)[:, None]
    field_points = [varying_point(p, dimension) for p in points]
    cuts = [SEGMENT_START + f * (SEGMENT_END - SEGMENT_START) for f in (0.5, 0.2, 0.75)]
    parts_of = {
        "halves": [SEGMENT_START, cuts[0], SEGMENT_END],
        "three parts": [SEGMENT_START, cuts[1], cuts[2], SEGMENT_END],
    }
    whole = polyline_segments([SEGMENT_START, SEGMENT_END], 1.5, dimension)
    expected = engine_field((*whole, field_points), dimension, order)
    for name, vertices in parts_of.items():
        parts = polyline_segments(vertices, 1.5, dimension)
        assert_fields_match(engine_field((*parts, field_points), dimension, order), expected, order, name)


# Against magpylib. Its B uses a measured mu_0 that differs from 4 pi 1e-7 by
# 1.3e-10 relative; H does not depend on it, so B is compared as mu_0 H.


def magpylib_field(polylines, points):
    """mu_0 H of [(vertices, current), ...] at points, shape (n, 3)."""
    sources = [magpylib.current.Polyline(current=current, vertices=vertices) for vertices, current in polylines]
    return MU_0 * np.reshape(magpylib.getH(sources, points, sumup=True), (-1, 3))


def segments_of(polylines):
    """Starts, ends and currents of the segments of [(vertices, current), ...]."""
    starts = np.concatenate([np.asarray(v)[:-1] for v, _ in polylines])
    ends = np.concatenate([np.asarray(v)[1:] for v, _ in polylines])
    currents = np.concatenate([[current] * (len(v) - 1) for v, current in polylines])
    return starts, ends, currents


def our_field(polylines, points):
    problem = FieldProblem.from_segments(*segments_of(polylines), points)
    return evaluate_field(problem, order=0).constant_terms()


def distance_to_segments(points, starts, ends):
    """Distance of every point to its nearest segment."""
    along = ends - starts
    relative = points[:, None, :] - starts[None, :, :]
    t = np.clip(np.sum(relative * along, axis=2) / np.sum(along * along, axis=1), 0, 1)
    return np.min(np.linalg.norm(relative - t[..., None] * along, axis=2), axis=1)


def points_away_from(polylines, rng, n, low, high, clearance):
    starts, ends, _ = segments_of(polylines)
    points = rng.uniform(low, high, size=(4 * n, 3))
    return points[distance_to_segments(points, starts, ends) > clearance][:n]


def test_magpylib_is_si_and_ours_matches_a_hand_formula():
    """A wire from z = -1 to 1 carrying 2 A, seen from (d, 0, 0): B_y =
    1e-7 I / d * 2 / sqrt(1 + d^2) T, positions in m."""
    d, current = 0.5, 2.0
    hand = np.array([0, 1e-7 * current / d * 2 / np.sqrt(1 + d * d), 0])
    wire = [([(0, 0, -1), (0, 0, 1)], current)]
    point = np.array([[d, 0, 0]])
    magpylib_b = magpylib.current.Polyline(current=current, vertices=wire[0][0]).getB(point[0])
    np.testing.assert_allclose(magpylib_b, hand, rtol=1e-9, atol=0)
    np.testing.assert_allclose(magpylib_field(wire, point)[0], hand, rtol=1e-14, atol=0)
    np.testing.assert_allclose(our_field(wire, point)[0].real, hand, rtol=1e-14, atol=0)


def rectangle(width, height, z, center=(0.0, 0.0)):
    x, y = center
    corners = [(x - width / 2, y - height / 2), (x + width / 2, y - height / 2), (x + width / 2, y + height / 2),
               (x - width / 2, y + height / 2)]
    return [(cx, cy, z) for cx, cy in corners + corners[:1]]


def rotated(vertices, axis, angle):
    k = unit(axis)
    skew = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    rotation = np.eye(3) + np.sin(angle) * skew + (1 - np.cos(angle)) * skew @ skew
    return np.asarray(vertices) @ rotation.T


POLYLINE_NAMES = ("open non-planar", "closed non-planar", "several currents", "rectangular coil", "two rectangles")


def polyline_sets(rng):
    """Name -> [(vertices, current), ...]."""
    open_path = rng.uniform(-1, 1, size=(9, 3))
    corners = rng.uniform(-1, 1, size=(6, 3))
    closed_path = np.vstack([corners, corners[:1]])
    # Five rectangular turns, each joined to the next by a short riser.
    coil = rotated(np.concatenate([rectangle(1.2, 0.6, z) for z in np.linspace(-0.3, 0.3, 5)]), (1, 1, 0), 0.4)
    tilted = rotated(rectangle(0.4, 0.9, 0.2, (0.3, -0.1)), (0, 1, 0), 1.0)
    sets = {
        "open non-planar": [(open_path, 3.5)],
        "closed non-planar": [(closed_path, -1.25)],
        "several currents": [(open_path[:4], 2.0), (closed_path, -0.5), (open_path[4:] + 0.1, 7.0)],
        "rectangular coil": [(coil, 10.0)],
        "two rectangles": [(rectangle(0.8, 0.5, 0.0), 1.0), (tilted, -4.0)],
    }
    assert tuple(sets) == POLYLINE_NAMES
    return sets


@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.parametrize("name", POLYLINE_NAMES)
def test_polyline_fields_equal_magpylib_randomized(name, seed):
    rng = np.random.default_rng(seed)
    polylines = polyline_sets(rng)
    points = points_away_from(polylines[name], rng, 200, -1.5, 1.5, 0.02)
    ours = our_field(polylines[name], points)
    expected = magpylib_field(polylines[name], points)
    assert np.abs(ours.imag).max() == 0
    error = np.linalg.norm(ours.real - expected, axis=1) / np.linalg.norm(expected, axis=1)
    assert error.max() <= 1e-10, f"{name}: worst relative error {error.max():.2e} at {points[error.argmax()]}"


def magpylib_gradient(polyline_set, point, step):
    """dB_c / dx_v by central differences, shape (3, 3)."""
    shifted = np.concatenate([point + step * np.eye(3), point - step * np.eye(3)])
    fields = magpylib_field(polyline_set, shifted)
    return (fields[:3] - fields[3:]).T / (2 * step)


@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.parametrize("name", ["open non-planar", "several currents", "rectangular coil"])
def test_polyline_gradients_equal_magpylib_differences_randomized(name, seed):
    rng = np.random.default_rng(seed)
    polylines = polyline_sets(rng)
    points = points_away_from(polylines[name], rng, 20, -1.5, 1.5, 0.2)
    problem = FieldProblem.from_segments(*segments_of(polylines[name]), points, expansion=XYZ)
    result = evaluate_field(problem, order=1)
    for index, point in enumerate(points):
        expected = magpylib_gradient(polylines[name], point, 1e-5)
        got = result.gradient(index)
        assert np.abs(got.imag).max() == 0
        error = np.linalg.norm(got.real - expected) / np.linalg.norm(expected)
        assert error <= 1e-6, f"{name}: relative error {error:.2e} at {point}"


# Regular polygons against circles.


def polygon(radius, n, current):
    angles = 2 * np.pi * np.arange(n + 1) / n
    vertices = radius * np.stack([np.cos(angles), np.sin(angles), np.zeros(n + 1)], axis=1)
    vertices[-1] = vertices[0]
    return [(vertices, current)]


def polygon_axis_field(radius, n, current, z):
    """B_z on the axis of a regular n-gon inscribed in a circle of `radius`:
    each side, at distance rho from the point, adds mu_0 I / (4 pi rho) times
    2 sin(half angle) times the axial fraction R cos(pi / n) / rho."""
    s, c = np.sin(np.pi / n), np.cos(np.pi / n)
    rho_squared = z * z + (radius * c) ** 2
    return MU_0 * current * n * radius**2 * s * c / (2 * np.pi * rho_squared * np.sqrt(radius**2 + z * z))


def circle_axis_field(radius, current, z):
    return MU_0 * current * radius**2 / (2 * (radius**2 + z * z) ** 1.5)


def test_polygon_loop_tends_to_the_circle_like_one_over_n_squared():
    radius, current, heights = 1.0, 1.0, np.array([0.0, 0.5, -2.0])
    points = np.stack([np.zeros(3), np.zeros(3), heights], axis=1)
    errors = []
    for n in (16, 32, 64, 128, 256, 1024):
        b = our_field(polygon(radius, n, current), points)
        polygon_exact = polygon_axis_field(radius, n, current, heights)
        np.testing.assert_allclose(b[:, 2].real, polygon_exact, rtol=1e-12, err_msg=f"{n}-gon")
        assert np.abs(b[:, :2]).max() <= 1e-12 * np.abs(b[:, 2]).min()
        errors.append(np.abs(b[:, 2].real / circle_axis_field(radius, current, heights) - 1))
    ratios = np.array(errors[:-2]) / np.array(errors[1:-1])
    np.testing.assert_allclose(ratios, 4, rtol=0.02)
    assert np.max(errors[-1]) < 1e-5


def test_five_centimetre_loop_near_its_wire_has_the_polygons_error():
    """100 A in a loop of radius 5 cm, 1 mm from the wire: our polygon equals
    magpylib's polygon, both differ from the exact circle by the polygon's error."""
    radius, current, gap = 0.05, 100.0, 1e-3
    angles = np.array([0.3, 1.7, 4.0])
    directions = np.stack([np.cos(angles), np.sin(angles), np.zeros(3)], axis=1)
    points = np.concatenate([(radius - gap) * directions, (radius + gap) * directions,
                             radius * directions + [0, 0, gap]])
    circle = magpylib.current.Circle(current=current, diameter=2 * radius)
    exact = MU_0 * circle.getH(points)
    polygon_errors = []
    for n in (64, 256):
        ours = our_field(polygon(radius, n, current), points).real
        theirs = magpylib_field(polygon(radius, n, current), points)
        scale = np.linalg.norm(exact, axis=1)
        assert np.max(np.linalg.norm(ours - theirs, axis=1) / scale) <= 1e-10, f"{n}-gon"
        polygon_errors.append(np.linalg.norm(ours - exact, axis=1) / scale)
    assert np.all(polygon_errors[1] < polygon_errors[0] / 4), polygon_errors
    assert np.all(polygon_errors[1] > 1e-8), polygon_errors


# Malformed batches.


def good_batch():
    return segment_batch(*single_segment(point_along(0.5, 0.4), 3), 3)


def with_shapes(shapes):
    exponents, coeffs, _ = good_batch()
    return exponents, coeffs, np.array(shapes, np.int32)


def batch_cases():
    exponents, coeffs, shapes = good_batch()
    short_counts = list(shapes[:9])
    negative_y = list(shapes)
    negative_y[4] = -1
    return {
        "no header": ((exponents, coeffs, np.array([1, 1], np.int32)),
                      re.escape("shapes has 2 entries; the header needs 3 (n_segments, n_field_points, dimension)")),
        "negative segments": (with_shapes([-1, 1, 2] + list(shapes[3:])), r"shapes\[0\] \(n_segments\) is negative"),
        "negative points": (with_shapes([1, -2, 2] + list(shapes[3:])), r"shapes\[1\] \(n_field_points\) is negative"),
        "negative count": ((exponents, coeffs, np.array(negative_y, np.int32)),
                           r"shapes\[4\] \(term count of segment start 0, component y\) is negative: -1"),
        "missing current": (with_shapes(short_counts),
                            r"shapes\[9\] \(term count of current 0\) is missing: shapes has 9 entries"),
        "missing field point": (with_shapes(list(shapes[:11])),
                                r"shapes\[11\] \(term count of field point 0, component y\) is missing"),
        "short coeffs": ((exponents, coeffs[:-1], shapes), f"all_coeffs has {len(coeffs) - 1} entries"),
        "short exponents": ((exponents[:-1], coeffs, shapes), f"all_exponents has {len(exponents) - 1} entries"),
    }


@pytest.mark.parametrize("name", list(batch_cases()))
def test_malformed_batch_names_the_entry(name):
    arrays, message = batch_cases()[name]
    with pytest.raises(ValueError, match=message):
        biot_savart_segments_taylor(*arrays, 2)


@pytest.mark.parametrize("order, error", [(-1, ValueError), (1.5, TypeError)])
def test_bad_order_is_rejected(order, error):
    with pytest.raises(error, match="order"):
        biot_savart_segments_taylor(*good_batch(), order)


def test_segments_need_an_order():
    problem = FieldProblem.from_segments([[0, 0, 0]], [[1, 0, 0]], [1.0], [[0, 1, 0]])
    with pytest.raises(ValueError, match="order"):
        evaluate_field(problem)
