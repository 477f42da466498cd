"""Field harmonics as series: against a DFT of magpylib's fields, their
derivatives against magpylib's central differences, integrated harmonics
against a fine quadrature, line currents against their 2-D harmonics, and
the normalised harmonics as exact series quotients."""

import csv
import importlib
import sys
from collections import Counter
from pathlib import Path

import magpylib
import numpy as np
import pytest

from random_cases import case_seeds
from zyn_tools import FieldProblem, FieldResult, ResultTooLarge, SeriesGroup, circular_loop, coils, cost, evaluate_field
from zyn_tools import harmonics as harmonics_module
from zyn_tools.geometry import rotation_matrix
from zyn_tools.harmonics import (
    circle_points,
    cylinder_points,
    integrated_multipoles,
    multipoles,
)

sys.path.append(str(Path(__file__).resolve().parents[2] / "benchmarks"))
saddle_dipole = importlib.import_module("saddle_dipole")

MU_0 = 4e-7 * np.pi  # ours; magpylib's B uses a measured mu_0, so compare with mu_0 H
RADIUS = 0.017
N_POINTS = 16
ARC_STEP_DEGREES = 6.0
# Block 0 moves by x0 along x and turns by x1 about z; block 1 moves by x2 along y.
PIVOTS = ((0.0, 0.03, 0.0), (0.0, 0.03, 0.0))
STEPS = np.array([1e-5, 1e-3, 1e-5])  # m, rad, m: first derivatives
SECOND_STEPS = np.array([1e-4, 1e-2, 1e-4])
VARIABLES = ("dx_0", "wz_0", "dy_1")


def block_turns():
    return saddle_dipole.block_turns(ARC_STEP_DEGREES)


def dipole_field(points, order, variables=VARIABLES):
    """The saddle dipole's field with blocks 0 and 1 moving by x0 .. x2, blocks 2 and 3 fixed."""
    blocks = [saddle_dipole.joined(turns) for turns in block_turns()]
    moving = [blocks[0].moving(displacement=(0, None, None), rotation=(None, None, 1),
                               pivot=PIVOTS[0]),
              blocks[1].moving(displacement=(None, 2, None), pivot=PIVOTS[1])]
    # The fixed blocks as segments: from_coils gets a fixed coil wrong above order 0.
    fixed = blocks[2] + blocks[3]
    return (evaluate_field(FieldProblem.from_coils(moving, points), order, variables)
            + evaluate_field(FieldProblem.from_segments(fixed.starts, fixed.ends, fixed.currents,
                                                        points, dimension=3), order, variables))


def moved_vertices(x):
    """Every turn's vertices with blocks 0 and 1 moved as dipole_field's variables say."""
    motions = [(np.array([x[0], 0.0, 0.0]), rotation_matrix((0, 0, 1), x[1]), PIVOTS[0]),
               (np.array([0.0, x[2], 0.0]), np.eye(3), PIVOTS[1])]
    turns = []
    for block, parts in enumerate(block_turns()):
        for turn in parts:
            vertices = np.vstack([turn.starts, turn.ends[-1:]])
            if block < 2:
                shift, rotation, pivot = motions[block]
                vertices = pivot + (vertices - np.asarray(pivot)) @ rotation.T + shift
            turns.append((vertices, turn.currents[0]))
    return turns


def magpylib_field(points, x=(0.0, 0.0, 0.0)):
    """mu_0 H of the turns, moved by x, at points (..., 3)."""
    flat = np.asarray(points).reshape(-1, 3)
    sources = [magpylib.current.Polyline(current=current, vertices=vertices)
               for vertices, current in moved_vertices(x)]
    return MU_0 * np.sum(magpylib.getH(sources, flat), axis=0).reshape(np.shape(points))


def dft_harmonics(field, analysis="radial"):
    """B_n + i A_n, from n = 1 on, from the field at circle_points by NumPy's
    FFT: of B_r = sum_n (B_n sin(n theta) + A_n cos(n theta)), or of
    B_y + i B_x = sum_n (B_n + i A_n) e^(i (n - 1) theta)."""
    n_points = field.shape[-2]
    if analysis == "complex":
        return np.fft.fft(field[..., 1] + 1j * field[..., 0], axis=-1) / n_points
    angles = 2 * np.pi * np.arange(n_points) / n_points
    radial = field[..., 0] * np.cos(angles) + field[..., 1] * np.sin(angles)
    return 2j * np.fft.fft(radial, axis=-1)[..., 1:] / n_points


def normalised(harmonics, n_max, main=1):
    """b_n and a_n, n = 1 .. n_max, from B_n + i A_n."""
    values = 1e4 * harmonics[..., :n_max] / harmonics[..., main - 1:main].real
    return np.concatenate([values.real, values.imag], axis=-1)


def series_values(result, n_max, quantity):
    """b_n then a_n, n = 1 .. n_max, of a Multipoles, each mapped by `quantity`."""
    return np.array([quantity(result.b(n)) for n in range(1, n_max + 1)]
                    + [quantity(result.a(n)) for n in range(1, n_max + 1)]).real


@pytest.fixture(scope="module")
def dipole_result():
    return dipole_field(circle_points(RADIUS, N_POINTS), order=2)


def test_circle_and_cylinder_points_are_at_the_angles_and_gauss_kronrod_nodes():
    circle = circle_points(2.0, 4, center=(1.0, -1.0), z=0.5)
    np.testing.assert_allclose(circle, [[3, -1, 0.5], [1, 1, 0.5], [-1, -1, 0.5], [1, -3, 0.5]],
                               atol=1e-15)
    assert np.array_equal(circle_points(RADIUS, 32), saddle_dipole.field_points())
    cylinder = cylinder_points(1.0, 6, -1.0, 3.0, 5, center=(0.1, 0.2))
    nodes, _ = np.polynomial.legendre.leggauss(5)
    assert cylinder.shape == (11, 6, 3)
    # The Gauss nodes, with the Kronrod nodes between them and beyond.
    np.testing.assert_allclose(cylinder[1::2, 0, 2], 1.0 + 2.0 * nodes, atol=1e-15)
    assert np.all(np.diff(cylinder[:, 0, 2]) > 0) and -1 < cylinder[0, 0, 2] < 1 + 2 * nodes[0]
    assert cylinder[5, 0, 2] == 1.0  # the middle node is the middle of the range
    assert np.array_equal(cylinder[3], circle_points(1.0, 6, (0.1, 0.2), cylinder[3, 0, 2]))


@pytest.mark.parametrize("analysis", ["radial", "complex"])
@pytest.mark.parametrize(("center", "z"), [((0.0, 0.0), 0.0), ((0.002, -0.001), 0.025)])
def test_harmonics_equal_a_dft_of_magpylib_fields(center, z, analysis):
    points = circle_points(RADIUS, 32, center, z)
    coils = [saddle_dipole.joined(turns) for turns in block_turns()]
    result = evaluate_field(FieldProblem.from_coils(coils, points), order=0)
    harmonics = multipoles(result, RADIUS, center=center, analysis=analysis)
    assert harmonics.analysis == analysis
    expected = dft_harmonics(magpylib_field(points), analysis)
    ours = np.array([harmonics.normal(n).coefficient(()) + 1j * harmonics.skew(n).coefficient(())
                     for n in range(1, 16)])
    assert harmonics.n_max == 15
    np.testing.assert_allclose(ours, expected[:15], rtol=0, atol=1e-12 * abs(expected[0]))
    units = series_values(harmonics, 15, lambda series: series.coefficient(()))
    np.testing.assert_allclose(units, normalised(expected, 15), rtol=0, atol=1e-8)


def field_at_circle(b_x, b_y):
    """A field of given B_x and B_y values at circle_points(RADIUS, N), in no variables."""
    n_points = len(b_x)
    values = np.stack([b_x, b_y, np.zeros(n_points)], axis=1).reshape(-1)
    group = SeriesGroup(np.ones(3 * n_points, np.int32), np.zeros((3 * n_points, 0), np.int32),
                        values)
    return FieldResult(group, 0, 0, field_points=circle_points(RADIUS, n_points))


SYNTHETIC_POINTS = 9
THETA = 2 * np.pi * np.arange(SYNTHETIC_POINTS) / SYNTHETIC_POINTS


def radial_field(b_r):
    """B = B_r e_r, B_r sampled at THETA."""
    return field_at_circle(b_r * np.cos(THETA), b_r * np.sin(THETA))


def complex_field(f):
    """B_y + i B_x = f for real B, sampled at THETA."""
    return field_at_circle(f.imag, f.real)


# (field, analysis, {n: B_n + i A_n}, the others 0), at 9 points: n_max = 4.
SYNTHETIC = {
    "radial sin 3 theta": (radial_field(np.sin(3 * THETA)), "radial", {3: 1}),
    "radial cos 3 theta": (radial_field(np.cos(3 * THETA)), "radial", {3: 1j}),
    "radial sin 7 theta aliases to -B_2": (radial_field(np.sin(7 * THETA)), "radial", {2: -1}),
    "radial cos 7 theta aliases to A_2": (radial_field(np.cos(7 * THETA)), "radial", {2: 1j}),
    "radial sin 13 theta aliases to B_4": (radial_field(np.sin(13 * THETA)), "radial", {4: 1}),
    "radial constant": (radial_field(np.full(9, 0.3)), "radial", {}),
    "a tangential field has no radial harmonics": (
        field_at_circle(-np.sin(THETA) * np.cos(2 * THETA), np.cos(THETA) * np.cos(2 * THETA)),
        "radial", {}),
    "complex e^(2 i theta)": (complex_field(np.exp(2j * THETA)), "complex", {3: 1}),
    "complex e^(-3 i theta) is e^(6 i theta) there, harmonic 7, beyond n_max": (
        complex_field(np.exp(-3j * THETA)), "complex", {}),
    "complex e^(-6 i theta) aliases to harmonic 4": (
        complex_field((2 - 1j) * np.exp(-6j * THETA)), "complex", {4: 2 - 1j}),
    # The 3-D part: radial B_n + i A_n less the conjugate of the coefficient of e^(-i (n + 1) theta).
    "radial of e^(-3 i theta)": (complex_field((2 - 1j) * np.exp(-3j * THETA)), "radial",
                                 {2: -(2 + 1j)}),
    "radial of e^(i theta) + e^(-3 i theta)": (
        complex_field(np.exp(1j * THETA) + 0.5j * np.exp(-3j * THETA)), "radial", {2: 1 + 0.5j}),
}


@pytest.mark.parametrize(("field", "analysis", "expected"), SYNTHETIC.values(), ids=SYNTHETIC.keys())
def test_synthetic_fields_give_the_harmonics_and_aliases_of_each_analysis(field, analysis,
                                                                          expected):
    harmonics = multipoles(field, RADIUS, analysis=analysis)
    assert harmonics.n_max == 4 and harmonics.analysis == analysis
    wanted = np.array([expected.get(n, 0) for n in range(1, 5)], complex)
    np.testing.assert_allclose(harmonics.values("B") + 1j * harmonics.values("A"), wanted,
                               rtol=0, atol=1e-14)


def test_a_short_magnet_has_radial_harmonics_apart_from_the_complex_ones():
    points = circle_points(RADIUS, 32, z=0.01)
    result = dipole_field(points, order=1)
    radial, complex_ = multipoles(result, RADIUS), multipoles(result, RADIUS, analysis="complex")
    field = result.values().real
    expected = normalised(dft_harmonics(field), 15)
    assert radial.analysis == "radial" and complex_.analysis == "complex"
    np.testing.assert_allclose(np.concatenate([radial.values("b"), radial.values("a")]).real,
                               expected, rtol=0, atol=1e-10)
    np.testing.assert_allclose(np.concatenate([complex_.values("b"), complex_.values("a")]).real,
                               normalised(dft_harmonics(field, "complex"), 15), rtol=0, atol=1e-10)
    assert abs(radial.values("b")[2] - complex_.values("b")[2]) > 1


@pytest.mark.parametrize("analysis", ["radial", "complex"])
def test_many_points_give_the_direct_sums(analysis):
    """20,001 points, harmonics to 10,000: the sums by FFT, with no table of them."""
    n_points, picked = 20_001, np.array([1, 2, 7, 4_999, 10_000])
    positions, currents, _, _ = LINE_CURRENTS["one wire off the axes"]
    points = circle_points(WIRE_RADIUS, n_points, z=0.003)
    field = line_current_field(positions, currents, points)
    field = field + 1j * line_current_field([(-0.02, 0.03)], [50.0], points)
    harmonics = multipoles(field, WIRE_RADIUS, analysis=analysis)
    assert harmonics.n_max == 10_000
    b_x, b_y = field.values()[:, 0], field.values()[:, 1]
    theta = 2 * np.pi * np.arange(n_points) / n_points
    if analysis == "radial":
        b_r = b_x * np.cos(theta) + b_y * np.sin(theta)
        normal = 2 / n_points * np.sin(np.outer(picked, theta)) @ b_r
        skew = 2 / n_points * np.cos(np.outer(picked, theta)) @ b_r
    else:
        cosines, sines = np.cos(np.outer(picked - 1, theta)), np.sin(np.outer(picked - 1, theta))
        normal = (cosines @ b_y + sines @ b_x) / n_points
        skew = (cosines @ b_x - sines @ b_y) / n_points
    scale = np.abs(b_x).max()
    np.testing.assert_allclose(harmonics.values("B")[picked - 1], normal, rtol=0, atol=1e-14 * scale)
    np.testing.assert_allclose(harmonics.values("A")[picked - 1], skew, rtol=0, atol=1e-14 * scale)
    assert np.abs(normal[-1]) < 1e-3 * np.abs(normal[0])  # the sums are not all alike


def loop_in_the_plane(points):
    """A loop in the plane of the circle, about its axis: B_z only there."""
    loop = circular_loop(0.05, 1000.0, 24)
    return evaluate_field(FieldProblem.from_segments(loop.starts, loop.ends, loop.currents, points,
                                                     expansion={"x": 0}), order=1)


def no_coils(points):
    return evaluate_field(FieldProblem.from_segments(np.zeros((0, 3)), np.zeros((0, 3)), [],
                                                     points, expansion={"x": 0}), order=1)


@pytest.mark.parametrize("analysis", ["radial", "complex"])
def test_a_field_with_no_transverse_part_has_zero_harmonics(analysis):
    on_circle = multipoles(loop_in_the_plane(circle_points(RADIUS, 8)), RADIUS, analysis=analysis)
    integrated = integrated_multipoles(no_coils(cylinder_points(RADIUS, 8, -0.01, 0.01, 2)),
                                       RADIUS, -0.01, 0.01, analysis=analysis)
    for harmonics in (on_circle, integrated):
        assert all(series.n_terms == 0 and series.dimension == 1
                   for series in harmonics.normals + harmonics.skews)
        assert not harmonics.values("B").any() and not harmonics.gradients("A").any()
        with pytest.raises(ValueError, match="B_1 is 0"):
            harmonics.b(2)
    assert not integrated.integration_error("B").any()
    with pytest.raises(ValueError, match="B_1 is 0"):
        integrated.integration_error("a")


def central_gradient(function, steps):
    unit = np.eye(len(steps))
    return np.stack([(function(h * e) - function(-h * e)) / (2 * h) for h, e in zip(steps, unit)],
                    axis=-1)


def central_hessian(function, steps):
    unit = np.eye(len(steps))
    centre = function(np.zeros(len(steps)))
    columns = []
    for v, (h, e) in enumerate(zip(steps, unit)):
        row = []
        for w, (k, f) in enumerate(zip(steps, unit)):
            if v == w:
                row.append((function(h * e) - 2 * centre + function(-h * e)) / h**2)
            else:
                row.append((function(h * e + k * f) - function(h * e - k * f)
                            - function(-h * e + k * f) + function(-h * e - k * f)) / (4 * h * k))
        columns.append(np.stack(row, axis=-1))
    return np.stack(columns, axis=-2)


def test_harmonic_derivatives_match_magpylib_central_differences(dipole_result):
    harmonics = multipoles(dipole_result, RADIUS)
    n_max = harmonics.n_max
    points = circle_points(RADIUS, N_POINTS)

    def reference(x):
        return normalised(dft_harmonics(magpylib_field(points, x)), n_max)

    # b_1 is 1e4 whatever the variables (its other terms are rounding); the rest vary.
    b_1 = harmonics.b(1)
    assert b_1.coefficient((0, 0, 0)) == pytest.approx(1e4, rel=1e-15)
    assert np.abs(b_1.coeffs).sum() == pytest.approx(1e4, rel=1e-12)
    gradients = series_values(harmonics, n_max, lambda series: series.gradient())[1:]
    hessians = series_values(harmonics, n_max, lambda series: series.hessian())[1:]
    expected_gradients = central_gradient(reference, STEPS)[1:]
    expected_hessians = central_hessian(reference, SECOND_STEPS)[1:]
    # Relative to the largest derivative of each harmonic.
    gradient_scale = np.abs(expected_gradients).max(axis=1, keepdims=True)
    hessian_scale = np.abs(expected_hessians).max(axis=(1, 2), keepdims=True)
    assert np.all(np.abs(gradients - expected_gradients) <= 1e-5 * gradient_scale)
    assert np.all(np.abs(hessians - expected_hessians) <= 1e-3 * hessian_scale)
    # Blocks 0 and 1 move b_n together only through the quotient by B_1.
    assert np.abs(hessians[:, 0, 2]).max() > 1e-2 * np.abs(hessians).max()


def test_b_is_the_series_quotient_exact_to_the_exact_degree(dipole_result):
    harmonics = multipoles(dipole_result, RADIUS)
    main = harmonics.normal(1)
    main_value = main.coefficient((0, 0, 0))
    direction = np.array([2e-4, 6e-3, -2e-4])  # m, rad, m
    for n in (3, 5):
        quotient, normal = harmonics.b(n), harmonics.normal(n)
        assert quotient.exact_degree == 2
        # 1 / B_1 to first order only: right to degree 1, wrong at degree 2.
        first_order = 1e4 * normal * (2 / main_value - main / main_value**2)
        errors, first_order_errors = [], []
        for t in (0.5, 0.25, 0.125):
            x = t * direction
            direct = 1e4 * normal.evaluate(x) / main.evaluate(x)
            errors.append(abs(quotient.evaluate(x) - direct))
            first_order_errors.append(abs(first_order.evaluate(x) - direct))
        assert np.allclose(np.divide(errors[:-1], errors[1:]), 8, rtol=0.05)  # O(t^3)
        assert first_order_errors[-2] / first_order_errors[-1] == pytest.approx(4, rel=0.15)
        assert first_order_errors[-1] > 10 * errors[-1]


def test_a_result_exact_in_every_degree_is_divided_to_the_highest_degree_it_holds(dipole_result):
    unknown = FieldResult(dipole_result.field, field_points=dipole_result.field_points)
    harmonics = multipoles(unknown, RADIUS)
    assert harmonics.exact_degree is None and harmonics.normal(3).exact_degree is None
    quotient = harmonics.b(3)
    assert quotient.exact_degree == 2
    assert_series_close(quotient, multipoles(dipole_result, RADIUS).b(3), 1e-9)


def assert_series_close(actual, expected, atol):
    mine, theirs = actual.as_dict(), expected.as_dict()
    for key in mine.keys() | theirs.keys():
        assert abs(mine.get(key, 0) - theirs.get(key, 0)) <= atol, key


def test_complex_coefficients_give_the_real_linear_sums(dipole_result, tmp_path):
    block = saddle_dipole.joined(block_turns()[2])
    other = evaluate_field(FieldProblem.from_segments(block.starts, block.ends, block.currents,
                                                      circle_points(RADIUS, N_POINTS),
                                                      dimension=3), 2, VARIABLES)
    combined = multipoles(dipole_result + 1j * other, RADIUS)
    real, imaginary = multipoles(dipole_result, RADIUS), multipoles(other, RADIUS)
    for n in range(1, combined.n_max + 1):
        assert_series_close(combined.normal(n), real.normal(n) + 1j * imaginary.normal(n), 1e-12)
        assert_series_close(combined.skew(n), real.skew(n) + 1j * imaginary.skew(n), 1e-12)
    combined.write_csv(tmp_path / "complex.csv")
    with open(tmp_path / "complex.csv", newline="") as file:
        assert next(csv.reader(file))[-2:] == ["value", "value_imag"]


@pytest.mark.parametrize(("order", "per_quantity"), [(0, 1), (1, 4), (2, 10)])
def test_table_holds_values_and_derivatives_up_to_the_exact_degree(order, per_quantity, tmp_path):
    harmonics = multipoles(dipole_field(circle_points(RADIUS, 8), order), RADIUS)
    table = harmonics.table()
    assert len(table) == 4 * harmonics.n_max * per_quantity
    quantities = {"B": harmonics.normal, "A": harmonics.skew, "b": harmonics.b, "a": harmonics.a}
    for n, kind, first, second, value in zip(table.harmonic, table.kind, table.variable_1,
                                             table.variable_2, table.value):
        orders = Counter(VARIABLES.index(name) for name in (first, second) if name)
        assert value == quantities[kind](int(n)).derivative(dict(orders))
    path = tmp_path / "harmonics.csv"
    harmonics.write_csv(path)
    with open(path, newline="") as file:
        rows = list(csv.DictReader(file))
    assert list(rows[0]) == ["harmonic", "kind", "variable_1", "variable_2", "value"]
    assert [(int(row["harmonic"]), row["kind"], row["variable_1"], row["variable_2"])
            for row in rows] == list(zip(table.harmonic.tolist(), table.kind, table.variable_1,
                                         table.variable_2))
    assert [float(row["value"]) for row in rows] == table.value.real.tolist()


KINDS = ("b", "a", "B", "A")


def kind_series(harmonics, kind):
    return [{"b": harmonics.b, "a": harmonics.a, "B": harmonics.normal,
             "A": harmonics.skew}[kind](n) for n in range(1, harmonics.n_max + 1)]


@pytest.mark.parametrize("kind", KINDS)
def test_arrays_of_values_gradients_and_hessians_equal_those_of_the_series(dipole_result, kind):
    harmonics = multipoles(dipole_result, RADIUS)
    series = kind_series(harmonics, kind)
    values, gradients, hessians = (harmonics.values(kind), harmonics.gradients(kind),
                                   harmonics.hessians(kind))
    assert values.shape == (harmonics.n_max,)
    assert gradients.shape == (harmonics.n_max, 3) and hessians.shape == (harmonics.n_max, 3, 3)
    scale = np.abs(values).max()
    np.testing.assert_allclose(values, [item.coefficient((0, 0, 0)) for item in series],
                               rtol=0, atol=1e-14 * scale)
    expected_gradients = np.array([item.gradient() for item in series])
    expected_hessians = np.array([item.hessian() for item in series])
    np.testing.assert_allclose(gradients, expected_gradients, rtol=0,
                               atol=1e-13 * np.abs(expected_gradients).max())
    np.testing.assert_allclose(hessians, expected_hessians, rtol=0,
                               atol=1e-13 * np.abs(expected_hessians).max())
    assert np.array_equal(hessians, hessians.transpose(0, 2, 1))
    # Not all alike: a mix-up of kinds, harmonics or variables shows.
    assert np.abs(np.diagonal(hessians, axis1=1, axis2=2)).max() > 0
    assert np.abs(hessians[:, 0, 1]).max() > 0


@pytest.mark.parametrize(("order", "call", "message"), [
    (0, lambda harmonics: harmonics.gradients("B"), "degree 1 is not known.*exact up to degree 0"),
    (0, lambda harmonics: harmonics.gradients("a"), "degree 1 is not known.*exact up to degree 0"),
    (1, lambda harmonics: harmonics.hessians("b"), "degree 2 is not known.*exact up to degree 1"),
    (1, lambda harmonics: harmonics.hessians("A"), "degree 2 is not known.*exact up to degree 1"),
    (1, lambda harmonics: harmonics.values("c"), "kind must be one of .* got 'c'"),
    (1, lambda harmonics: harmonics.gradients("normal"), "got 'normal'"),
])
def test_arrays_refuse_degrees_beyond_the_exact_one_and_unknown_kinds(order, call, message):
    harmonics = multipoles(dipole_field(circle_points(RADIUS, 8), order), RADIUS)
    with pytest.raises(ValueError, match=message):
        call(harmonics)


def test_arrays_of_a_lower_order_keep_the_degrees_it_knows():
    harmonics = multipoles(dipole_field(circle_points(RADIUS, 8), 1), RADIUS)
    for kind in KINDS:
        expected = np.array([item.gradient() for item in kind_series(harmonics, kind)])
        np.testing.assert_allclose(harmonics.gradients(kind), expected, rtol=0,
                                   atol=1e-13 * np.abs(expected).max())


Z_RANGE = (-0.06, 0.06)
N_Z = 20  # Gauss nodes: 41 with the Kronrod ones
FINE_N_Z = 201


def gauss_legendre(n_z):
    """The nodes and weights of n_z-point Gauss-Legendre on Z_RANGE."""
    nodes, weights = np.polynomial.legendre.leggauss(n_z)
    half = (Z_RANGE[1] - Z_RANGE[0]) / 2
    return Z_RANGE[0] + half * (1 + nodes), half * weights


def integrated_reference(rule, x=(0.0, 0.0, 0.0)):
    """B_n + i A_n of magpylib's field integrated over Z_RANGE by the rule
    (nodes, weights), and B_1 in the plane z = 0."""
    nodes, weights = rule
    circles = np.stack([circle_points(RADIUS, N_POINTS, z=z) for z in nodes])
    slices = dft_harmonics(magpylib_field(circles, x))
    centre = dft_harmonics(magpylib_field(circle_points(RADIUS, N_POINTS), x))
    return weights @ slices, centre[0].real


@pytest.mark.slow
def test_integrated_harmonics_match_a_fine_gauss_legendre_integration_of_magpylib():
    result = dipole_field(cylinder_points(RADIUS, N_POINTS, *Z_RANGE, N_Z), order=1)
    integrated = integrated_multipoles(result, RADIUS, *Z_RANGE)
    n_max, zero = integrated.n_max, (0, 0, 0)
    expected, centre = integrated_reference(gauss_legendre(FINE_N_Z))
    ours = np.array([integrated.normal(n).coefficient(zero) + 1j * integrated.skew(n).coefficient(zero)
                     for n in range(1, n_max + 1)])
    np.testing.assert_allclose(ours, expected[:n_max], rtol=0, atol=1e-9 * abs(expected[0]))
    units = series_values(integrated, n_max, lambda series: series.coefficient(zero))
    np.testing.assert_allclose(units, normalised(expected, n_max), rtol=0, atol=1e-6)
    length = integrated.magnetic_length
    assert length.coefficient(zero).real == pytest.approx(expected[0].real / centre, rel=1e-9)
    table = integrated.table()
    assert table.value[table.kind == "magnetic_length"][0] == length.coefficient(zero)

    # Derivatives from differences of the same quadrature as ours.
    ours_along_z = (integrated.rule.nodes, integrated.rule.weights)

    def reference(x):
        harmonics, centre = integrated_reference(ours_along_z, x)
        return np.append(normalised(harmonics, n_max), harmonics[0].real / centre)

    gradients = np.append(series_values(integrated, n_max, lambda series: series.gradient()),
                          [length.gradient().real], axis=0)[1:]
    expected_gradients = central_gradient(reference, STEPS)[1:]
    scale = np.abs(expected_gradients).max(axis=1, keepdims=True)
    assert np.all(np.abs(gradients - expected_gradients) <= 1e-5 * scale)


SADDLE_RANGE = (-0.3, 0.3)
END_PANELS = (-0.23, -0.17, 0.17, 0.23)  # about the coil ends at z = +-0.2


@pytest.fixture(scope="module")
def saddle_magnet():
    """A 0.4 m saddle dipole, its lower pole weaker and turned: every harmonic is there."""
    half_angles, step = np.radians([30.0, 50.0]), np.radians(10.0)
    return (coils.saddle_block(0.03, 0.4, half_angles, 1000.0, np.pi / 2, step)
            + coils.saddle_block(0.03, 0.4, half_angles, -900.0, -np.pi / 2 + 0.05, step))


def saddle_field(magnet, points):
    return evaluate_field(FieldProblem.from_segments(magnet.starts, magnet.ends, magnet.currents,
                                                     points), order=0)


def saddle_integral(magnet, low, high, n_nodes):
    """B_n + i A_n, n = 1 .. 3, integrated over [low, high] by Gauss-Legendre
    of n_nodes nodes, from our field values at 8 points and a DFT of B_r."""
    nodes, weights = np.polynomial.legendre.leggauss(n_nodes)
    half = (high - low) / 2
    circles = np.stack([circle_points(RADIUS, 8, z=low + half * (1 + t)) for t in nodes])
    return (half * weights @ dft_harmonics(saddle_field(magnet, circles).values().real))[:3]


@pytest.fixture(scope="module")
def fine_saddle_integral(saddle_magnet):
    return saddle_integral(saddle_magnet, *SADDLE_RANGE, 300)


def panel_integrals(magnet, bounds, n_nodes):
    return np.array([saddle_integral(magnet, low, high, n_nodes)
                     for low, high in zip(bounds[:-1], bounds[1:])])


@pytest.mark.parametrize(("panels", "n_nodes"), [(END_PANELS, 105),
                                                 (END_PANELS[:2] + (0.0,) + END_PANELS[2:], 127)])
def test_panels_about_the_coil_ends_integrate_to_1e_7_units_with_few_nodes(
        saddle_magnet, fine_saddle_integral, panels, n_nodes):
    n_z = 10
    points = cylinder_points(RADIUS, 8, *SADDLE_RANGE, n_z, panels=panels)
    assert points.shape == (n_nodes, 8, 3)  # 127: the middle, a break, is added
    ours = integrated_multipoles(saddle_field(saddle_magnet, points), RADIUS, *SADDLE_RANGE,
                                 panels=panels)
    fine = fine_saddle_integral
    expected = normalised(fine, 3)
    errors = np.abs(np.concatenate([ours.values("b"), ours.values("a")]) - expected)
    assert errors.max() < 1e-7 and np.abs(expected[1:]).min() > 1  # every harmonic is there
    # One rule on as many nodes is 1e3 times worse.
    single = integrated_multipoles(saddle_field(saddle_magnet, cylinder_points(
        RADIUS, 8, *SADDLE_RANGE, (n_nodes - 1) // 2)), RADIUS, *SADDLE_RANGE)
    assert np.abs(single.values("b") - expected[:3]).max() > 1e3 * errors.max()
    # The estimate is the Gauss rules' error summed over the panels, far above the true error.
    bounds = np.concatenate([[SADDLE_RANGE[0]], panels, [SADDLE_RANGE[1]]])
    reference, gauss = panel_integrals(saddle_magnet, bounds, 60), panel_integrals(saddle_magnet,
                                                                                   bounds, n_z)
    for kind, part in (("B", np.real), ("A", np.imag)):
        np.testing.assert_allclose(ours.integration_error(kind),
                                   np.abs(part(gauss - reference)).sum(axis=0), rtol=1e-3)
    estimates = np.concatenate([ours.integration_error("b"), ours.integration_error("a")])
    assert estimates[0] < 1e-12  # b_1 is 1e4, exactly
    assert np.all(errors[1:] < estimates[1:]) and estimates.max() < 1e-3
    centre = dft_harmonics(saddle_field(saddle_magnet, circle_points(RADIUS, 8)).values().real)
    assert ours.magnetic_length.coefficient(()) == pytest.approx(fine[0].real / centre[0].real,
                                                                 rel=1e-9)


WIRE_RADIUS = 0.01
# m: 2-D to 1e-12, and the points stay outside the 1e-8 of a segment's length
# within which the engine counts a point as on the segment.
HALF_LENGTH = 1e5


def line_current_field(positions, currents, points):
    """Wires along z through `positions` (x, y), current `currents` towards +z."""
    positions = np.asarray(positions, float)
    starts = np.column_stack([positions, np.full(len(positions), -HALF_LENGTH)])
    ends = starts * (1, 1, -1)
    return evaluate_field(FieldProblem.from_segments(starts, ends, currents, points), order=0)


def line_current_harmonics(positions, currents, center, n_max):
    """B_n + i A_n of the 2-D field B_y + i B_x = mu_0 I / (2 pi (w - w_k)),
    w = x + i y: -mu_0 I / (2 pi u) (R / u)^(n - 1), u = w_k - centre."""
    u = np.asarray(positions, float) @ (1, 1j) - complex(*center)
    n = np.arange(1, n_max + 1)[:, np.newaxis]
    return np.sum(-MU_0 * np.asarray(currents) / (2 * np.pi * u) * (WIRE_RADIUS / u) ** (n - 1),
                  axis=1)


# The radial analysis aliases harmonic N - n into n, the complex one (in 2-D)
# only n + N: twice the points keep harmonics 1 .. 15 as clean.
LINE_CURRENT_POINTS = {"complex": 32, "radial": 64}


def assert_line_current_harmonics(positions, currents, center, main, analysis):
    points = circle_points(WIRE_RADIUS, LINE_CURRENT_POINTS[analysis], center, z=0.003)
    harmonics = multipoles(line_current_field(positions, currents, points), WIRE_RADIUS,
                           n_max=15, main=main, center=center, analysis=analysis)
    expected = line_current_harmonics(positions, currents, center, harmonics.n_max)
    ours = np.array([harmonics.normal(n).coefficient(()) + 1j * harmonics.skew(n).coefficient(())
                     for n in range(1, harmonics.n_max + 1)])
    np.testing.assert_allclose(ours, expected, rtol=0, atol=1e-11 * np.abs(expected).max())
    return harmonics, expected


QUADRUPOLE_CURRENTS = [100.0, -100.0, 100.0, -100.0]
DIAGONAL = 0.03 / np.sqrt(2)
LINE_CURRENTS = {
    "one wire off the axes": ([(0.03, 0.01)], [100.0], (0.0, 0.0), 1),
    "normal quadrupole": ([(0.03, 0), (0, 0.03), (-0.03, 0), (0, -0.03)], QUADRUPOLE_CURRENTS,
                          (0.0, 0.0), 2),
    "skew quadrupole about an offset centre": (
        [(DIAGONAL, DIAGONAL), (-DIAGONAL, DIAGONAL), (-DIAGONAL, -DIAGONAL), (DIAGONAL, -DIAGONAL)],
        QUADRUPOLE_CURRENTS, (0.002, -0.001), None),
}


@pytest.mark.parametrize("analysis", ["radial", "complex"])
@pytest.mark.parametrize(("positions", "currents", "center", "main"), LINE_CURRENTS.values(),
                         ids=LINE_CURRENTS.keys())
def test_long_line_currents_give_their_2d_harmonics(positions, currents, center, main, analysis):
    harmonics, expected = assert_line_current_harmonics(positions, currents, center, main or 1,
                                                        analysis)
    if main is not None:
        units = series_values(harmonics, harmonics.n_max, lambda series: series.coefficient(()))
        expected_units = 1e4 * expected / expected[main - 1].real
        np.testing.assert_allclose(units, np.concatenate([expected_units.real, expected_units.imag]),
                                   rtol=0, atol=1e-8)


def test_normal_quadrupole_of_four_wires_by_hand():
    positions, currents, center, _ = LINE_CURRENTS["normal quadrupole"]
    points = circle_points(WIRE_RADIUS, 32, center)
    harmonics = multipoles(line_current_field(positions, currents, points), WIRE_RADIUS, main=2)
    # B_2 = -mu_0 R / (2 pi) sum_k I_k / w_k^2 = -2 mu_0 I R / (pi a^2), only n = 2, 6, 10, 14.
    assert harmonics.normal(2).coefficient(()).real == pytest.approx(
        -2 * MU_0 * 100.0 * WIRE_RADIUS / (np.pi * 0.03**2), rel=1e-10)
    b = [harmonics.b(n).coefficient(()).real for n in range(1, 16)]
    assert b[1] == pytest.approx(1e4, rel=1e-15)
    assert b[5] == pytest.approx(1e4 * (WIRE_RADIUS / 0.03) ** 4, rel=1e-9)
    assert max(abs(value) for n, value in enumerate(b, 1) if n % 4 != 2) < 1e-8


@pytest.mark.parametrize("seed", case_seeds(3))
def test_random_line_currents_give_their_2d_harmonics_randomized(seed):
    rng = np.random.default_rng(seed)
    n_wires = int(rng.integers(1, 6))
    angles = rng.uniform(0, 2 * np.pi, n_wires)
    positions = rng.uniform(0.025, 0.05, (n_wires, 1)) * np.column_stack([np.cos(angles),
                                                                         np.sin(angles)])
    currents = rng.choice([-1, 1], n_wires) * rng.uniform(10, 200, n_wires)
    center = tuple(rng.uniform(-0.002, 0.002, 2))
    for analysis in LINE_CURRENT_POINTS:
        assert_line_current_harmonics(positions, currents, center, 1, analysis)


def quadrupole_at(points):
    positions, currents, _, _ = LINE_CURRENTS["normal quadrupole"]
    return line_current_field(positions, currents, points)


def off_circle(index, offset):
    points = circle_points(WIRE_RADIUS, 8)
    points[index] += offset
    return points


QUADRUPOLE = quadrupole_at(circle_points(WIRE_RADIUS, 8))
CYLINDER = quadrupole_at(cylinder_points(WIRE_RADIUS, 8, -0.01, 0.01, 4))


@pytest.mark.parametrize("analysis", ["radial", "complex"])
@pytest.mark.parametrize(("n_z", "panels"), [(4, None), (5, None), (3, [0.0]), (3, [-0.004, 0.006])])
def test_a_2d_field_integrates_to_its_harmonics_times_the_length(n_z, panels, analysis):
    """Long wires: the same field at every z, so the magnetic length is the range's."""
    z_range = (-0.01, 0.02)
    points = cylinder_points(WIRE_RADIUS, 16, *z_range, n_z, panels=panels)
    integrated = integrated_multipoles(quadrupole_at(points.reshape(-1, 3)).reshaped(points.shape[:2]),
                                       WIRE_RADIUS, *z_range, main=2, panels=panels,
                                       analysis=analysis)
    on_circle = multipoles(quadrupole_at(circle_points(WIRE_RADIUS, 16)), WIRE_RADIUS, main=2,
                           analysis=analysis)
    assert integrated.analysis == analysis and integrated.z_range == z_range
    for kind in ("B", "A"):
        np.testing.assert_allclose(integrated.values(kind), 0.03 * on_circle.values(kind), rtol=0,
                                   atol=1e-14 * np.abs(on_circle.values("B")).max())
        assert integrated.integration_error(kind).max() < 1e-15
    np.testing.assert_allclose(integrated.values("b"), on_circle.values("b"), rtol=0, atol=1e-9)
    assert integrated.magnetic_length.coefficient(()) == pytest.approx(0.03, rel=1e-14)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: multipoles(quadrupole_at(off_circle(5, (0, 1e-7, 0))), WIRE_RADIUS),
         r"field point 5 is at \(-0.00707106781, -0.00707096781, 0\), not "
         r"\(-0.00707106781, -0.00707106781, 0\), its place in circle_points"),
        (lambda: multipoles(quadrupole_at(off_circle(3, (0, 0, 1e-3))), WIRE_RADIUS),
         "field point 3 is at"),
        (lambda: multipoles(QUADRUPOLE, 0.011), "field point 0 is at"),
        (lambda: multipoles(quadrupole_at(off_circle(6, (0, 1e-7, 0)).reshape(2, 4, 3)), WIRE_RADIUS),
         r"field point \(1, 2\) is at"),
        (lambda: multipoles(QUADRUPOLE, WIRE_RADIUS, center=(1e-3, 0)), "field point 0 is at"),
        (lambda: multipoles(QUADRUPOLE, WIRE_RADIUS, n_max=4),
         r"n_max = 4 would alias: 8 points on a circle resolve the harmonics n < 4, up to "
         r"n_max = 3 \(take at least 9 points"),
        (lambda: multipoles(quadrupole_at(circle_points(WIRE_RADIUS, 2)), WIRE_RADIUS),
         "2 field points on a circle resolve no harmonic"),
        (lambda: multipoles(QUADRUPOLE, WIRE_RADIUS, main=0), "main must be at least 1"),
        (lambda: multipoles(QUADRUPOLE, WIRE_RADIUS, main=4), r"main = 4 is not among the harmonics 1 \.\. 3"),
        (lambda: multipoles(QUADRUPOLE, WIRE_RADIUS).b(2), "B_1 is 0 .* choose main"),
        (lambda: multipoles(QUADRUPOLE, WIRE_RADIUS).table(), "B_1 is 0"),
        (lambda: multipoles(QUADRUPOLE, WIRE_RADIUS).normal(4), "harmonic 4 is not computed"),
        (lambda: multipoles(QUADRUPOLE, WIRE_RADIUS).magnetic_length, "no magnetic length"),
        (lambda: multipoles(FieldResult(QUADRUPOLE.field), WIRE_RADIUS),
         "does not know its field points"),
        (lambda: integrated_multipoles(QUADRUPOLE, WIRE_RADIUS, -0.01, 0.01),
         r"field shape \(n_nodes, n_points\); got \(8,\)"),
        (lambda: integrated_multipoles(CYLINDER, WIRE_RADIUS, -0.01, 0.02),
         r"field point \(0, 0\) is at"),
        (lambda: integrated_multipoles(CYLINDER, WIRE_RADIUS, -0.01, 0.01, panels=[0.0]),
         r"9 circles along z are not cylinder_points of 2 panel\(s\)"),
        (lambda: integrated_multipoles(CYLINDER, WIRE_RADIUS, -0.01, 0.01, panels=[-0.005, 0.005]),
         r"field point \(0, 0\) is at .* its place in cylinder_points\(0.01, 8, -0.01, 0.01, 1, "
         r"\(0.0, 0.0\), panels=\[-0.005, 0.005\]\)"),
        (lambda: integrated_multipoles(CYLINDER, WIRE_RADIUS, -0.01, 0.01, panels=[0.02]),
         "panels must ascend strictly inside"),
        (lambda: multipoles(QUADRUPOLE, WIRE_RADIUS, analysis="axial"),
         "analysis must be 'radial' or 'complex', got 'axial'"),
        (lambda: integrated_multipoles(CYLINDER, WIRE_RADIUS, -0.01, 0.01, analysis=None),
         "analysis must be 'radial' or 'complex', got None"),
        (lambda: multipoles(QUADRUPOLE, WIRE_RADIUS).integration_error("B"),
         "harmonics on a circle are not integrated"),
        (lambda: integrated_multipoles(CYLINDER, WIRE_RADIUS, -0.01, 0.01).integration_error("x"),
         "kind must be one of 'b', 'a', 'B', 'A', got 'x'"),
        (lambda: cylinder_points(WIRE_RADIUS, 8, 0.01, -0.01, 3), "z_max must be above z_min"),
    ],
)
def test_harmonics_refuse_what_they_cannot_compute(call, message):
    with pytest.raises(ValueError, match=message):
        call()


@pytest.mark.parametrize("compute", [
    lambda result: multipoles(result, RADIUS),
    lambda result: multipoles(result, RADIUS, n_max=3).table(),
])
def test_harmonics_and_tables_beyond_the_memory_are_refused_first(dipole_result, monkeypatch, compute):
    monkeypatch.setattr(cost, "available_memory", lambda: 4096)
    with pytest.raises(ResultTooLarge, match="would need about"):
        compute(dipole_result)


def test_a_table_that_fits_is_not_refused(dipole_result, monkeypatch):
    table = multipoles(dipole_result, RADIUS, n_max=3).table()
    # The guard's own figure for this table, and a little more memory than that.
    d = len(VARIABLES)
    needed = 13 * ((1 + d + d * (d + 1) // 2) * (3 * 16 + 8 + 3 * 4 * 15) + 3 * 16 * d * d)
    monkeypatch.setattr(cost, "available_memory", lambda: needed)
    assert multipoles(dipole_result, RADIUS, n_max=3).table().value.tolist() == table.value.tolist()


@pytest.mark.parametrize("terms_at_once", [1, 50])
def test_harmonics_read_in_ranges_of_points_are_the_same_bits(dipole_result, monkeypatch, terms_at_once):
    whole = multipoles(dipole_result, RADIUS)
    monkeypatch.setattr(harmonics_module, "_TERMS_AT_ONCE", terms_at_once)
    assert len(harmonics_module._point_ranges(dipole_result.field, N_POINTS)) > 1
    ranged = multipoles(dipole_result, RADIUS)
    assert all(a == b for a, b in zip(ranged.normals + ranged.skews, whole.normals + whole.skews))
