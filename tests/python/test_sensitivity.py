"""The harmonics' sensitivity matrix: the gradients of b_n and a_n per a
step of each variable in its unit, its wide CSV, and its errors."""

import csv

import numpy as np
import pytest

from zyn_tools import FieldProblem, evaluate_field
from zyn_tools.geometry import rectangular_coil
from zyn_tools.harmonics import circle_points, multipoles
from zyn_tools.sensitivity import (
    SensitivityMatrix,
    sensitivity_matrix,
    variable_steps,
    write_sensitivity_csv,
)

RADIUS = 0.01
NAMES = ("dx", "dy", "wz", "dI")


def coils():
    """A dipole of two flat coils: the upper one moves along x and y and turns
    about z, the lower one's current changes."""
    upper = rectangular_coil(0.04, 0.2, 1000.0, center=(0, 0.02, 0), normal=(0, 1, 0))
    lower = rectangular_coil(0.04, 0.2, 1000.0, center=(0, -0.02, 0), normal=(0, 1, 0))
    return [upper.moving(displacement=(0, 1, None), rotation=(None, None, 2)),
            lower.moving(current=3)]


def dipole_harmonics(order=1, points=None):
    problem = FieldProblem.from_coils(coils(), circle_points(RADIUS, 16) if points is None
                                      else points)
    return multipoles(evaluate_field(problem, order=order, variables=NAMES), RADIUS), problem


@pytest.fixture(scope="module")
def harmonics():
    poles, problem = dipole_harmonics()
    assert problem.variable_units() == ("m", "m", "rad", "1")
    return poles


# (units, relative_step, the factor and name of the step of an m, rad and 1 variable)
CONVERSIONS = [
    ("SI", 1.0, (1.0, "m"), (1.0, "rad"), (1.0, "1")),
    ("mm", 1.0, (1e-3, "mm"), (1e-3, "mrad"), (1.0, "1")),
    ("SI", 1e-4, (1.0, "m"), (1.0, "rad"), (1e-4, "0.0001")),
    ("mm", 1e-4, (1e-3, "mm"), (1e-3, "mrad"), (1e-4, "0.0001")),
]


@pytest.mark.parametrize(("units", "relative_step", "metre", "radian", "relative"), CONVERSIONS)
@pytest.mark.parametrize("kind", ["b", "a"])
def test_matrix_is_the_gradient_of_each_harmonic_times_the_step(
        harmonics, kind, units, relative_step, metre, radian, relative):
    matrix = sensitivity_matrix(harmonics, kind, ("m", "m", "rad", "1"), units, relative_step)
    factors = np.array([metre[0], metre[0], radian[0], relative[0]])
    quantity = harmonics.b if kind == "b" else harmonics.a
    expected = np.array([quantity(n).gradient().real for n in range(1, harmonics.n_max + 1)])
    assert matrix.values.shape == (7, 4) and matrix.variables == NAMES
    assert matrix.steps == (metre[1], metre[1], radian[1], relative[1])
    np.testing.assert_allclose(matrix.values, expected * factors, rtol=1e-12,
                               atol=1e-12 * np.abs(expected).max())
    # Every column is moved: the fixture's motions all change some harmonic.
    assert np.all(np.abs(matrix.values).max(axis=0) > 0)
    assert matrix.row_names == [f"{kind}{n}" for n in range(1, 8)]


def test_variables_without_units_are_per_relative_step(harmonics):
    factors, names = variable_steps(None, 3, "mm", 1e-4)
    assert factors.tolist() == [1e-4] * 3 and names == ("0.0001",) * 3
    plain = sensitivity_matrix(harmonics, "a")
    np.testing.assert_array_equal(plain.values, harmonics.gradients("a").real)
    assert plain.steps == ("1",) * 4


def test_largest_orders_each_row_by_size():
    values = np.array([[1.0, -5.0, 3.0], [0.0, 2.0, -2.5]])
    matrix = SensitivityMatrix("b", values, ("u", "v", "w"), ("m",) * 3)
    assert matrix.largest(2).tolist() == [[1, 2], [2, 1]]
    assert matrix.largest(5).tolist() == [[1, 2, 0], [2, 1, 0]]
    with pytest.raises(ValueError, match="count must be at least 1"):
        matrix.largest(0)


def test_csv_holds_a_row_per_harmonic_and_a_column_per_variable(harmonics, tmp_path):
    units = ("m", "m", "rad", "1")
    write_sensitivity_csv(tmp_path / "s.csv", harmonics, ("b", "a"), units, "mm")
    with open(tmp_path / "s.csv", newline="", encoding="utf-8") as file:
        rows = list(csv.reader(file))
    assert rows[0] == ["harmonic", *NAMES]
    assert [row[0] for row in rows[1:]] == [f"{kind}{n}" for kind in "ba" for n in range(1, 8)]
    values = np.array([[float(value) for value in row[1:]] for row in rows[1:]])
    expected = np.vstack([sensitivity_matrix(harmonics, kind, units, "mm").values
                          for kind in "ba"])
    np.testing.assert_array_equal(values, expected)


@pytest.mark.parametrize(("call", "error", "message"), [
    (lambda h: sensitivity_matrix(h, "c"), ValueError, "kind must be one of"),
    (lambda h: sensitivity_matrix(h, units="cm"), ValueError, "units must be one of 'SI', 'mm'"),
    (lambda h: sensitivity_matrix(h, variable_units=("m", "rad")), ValueError,
     "variable_units holds 2 units for 4 variables"),
    (lambda h: sensitivity_matrix(h, variable_units=("m", "deg", "1", "1")), ValueError,
     "variable_units holds 'deg'"),
    (lambda h: sensitivity_matrix(h, variable_units="mmr1"), TypeError,
     "variable_units must be a sequence of units"),
    (lambda h: sensitivity_matrix(h, relative_step=0.0), ValueError, "relative_step must be positive"),
    (lambda h: sensitivity_matrix(h.table(), "b"), TypeError, "multipoles must be Multipoles"),
    (lambda h: write_sensitivity_csv("unused.csv", h, "b"), ValueError,
     "kinds must be a non-empty sequence"),
])
def test_bad_arguments_are_named(harmonics, call, error, message):
    with pytest.raises(error, match=message):
        call(harmonics)


def test_values_alone_have_no_sensitivities():
    poles, _ = dipole_harmonics(order=0)
    with pytest.raises(ValueError, match="derivative of degree 1 is not known"):
        sensitivity_matrix(poles)


def test_complex_harmonics_are_refused():
    # A complex factor common to all the sources would cancel in b_n: two differ.
    problem = FieldProblem.from_arrays([[0.02, 0.0, 0.0], [0.0, 0.03, 0.0]],
                                       [[0.0, 0.0, 1.0], [0.0, 0.0, 0.5j]],
                                       circle_points(RADIUS, 16), expansion={"y": 0})
    poles = multipoles(evaluate_field(problem, order=1), RADIUS)
    with pytest.raises(ValueError, match="the harmonics are complex"):
        sensitivity_matrix(poles)
