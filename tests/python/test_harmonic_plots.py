"""Plots of the field harmonics and of their sensitivities: the files are
written, the variables shown are those that move some harmonic most, and
bad requests are named."""

import numpy as np
import pytest

from test_sensitivity import dipole_harmonics
from zyn_tools import FieldProblem, evaluate_field
from zyn_tools.harmonics import circle_points, multipoles

plotting = pytest.importorskip("zyn_tools.plotting")

PNG = b"\x89PNG\r\n\x1a\n"
UNITS = ("m", "m", "rad", "1")


@pytest.fixture(scope="module")
def harmonics():
    return dipole_harmonics()[0]


@pytest.mark.parametrize(("kinds", "scale"), [(("b", "a"), "symlog"), (("B",), "linear"),
                                              ("a", "symlog")])
def test_harmonics_plot_is_written(harmonics, tmp_path, kinds, scale):
    plotting.plot_harmonics(harmonics, tmp_path / "h.png", kinds, scale)
    assert (tmp_path / "h.png").read_bytes()[:8] == PNG


@pytest.mark.parametrize(("arguments", "name"), [
    ({}, "s.png"),
    ({"variable_units": UNITS, "units": "mm", "top": 2, "kinds": ("B", "A")}, "s.pdf"),
    ({"top": None, "kinds": ("a",), "relative_step": 1e-4}, "s.png"),
])
def test_sensitivities_plot_is_written(harmonics, tmp_path, arguments, name):
    plotting.plot_sensitivities(harmonics, tmp_path / name, **arguments)
    assert (tmp_path / name).stat().st_size > 1000
    if name.endswith(".png"):
        assert (tmp_path / name).read_bytes()[:8] == PNG


def test_shown_variables_are_those_that_lead_some_harmonic():
    # Variable 3 is small everywhere; variable 0 leads the small row 2.
    b = np.array([[1.0, 100.0, -50.0, 0.5], [0.01, 0.001, 0.0, 0.002]])
    a = np.array([[0.0, 0.0, 0.0, 0.0]])
    assert plotting._strongest_variables([b, a], 4, 2).tolist() == [0, 1]
    assert plotting._strongest_variables([b, a], 4, 3).tolist() == [0, 1, 2]
    assert plotting._strongest_variables([b, a], 4, None).tolist() == [0, 1, 2, 3]


def complex_harmonics():
    problem = FieldProblem.from_arrays([[0.02, 0.0, 0.0]], [[0.0, 0.0, 1.0 + 0.5j]],
                                       circle_points(0.01, 8))
    return multipoles(evaluate_field(problem, order=0), 0.01)


def single_harmonic():
    """An element's harmonics up to n_max = 1 in one variable."""
    problem = FieldProblem.from_arrays([[0.02, 0.0, 0.0]], [[0.0, 0.0, 1.0]],
                                       circle_points(0.01, 3), expansion={"y": 0})
    return multipoles(evaluate_field(problem, order=1), 0.01)


@pytest.mark.parametrize(("call", "message"), [
    (lambda h, path: plotting.plot_harmonics(h, path, ("b", "B")), "kinds must be some of"),
    (lambda h, path: plotting.plot_harmonics(h, path, ()), "kinds must be some of"),
    (lambda h, path: plotting.plot_harmonics(h, path, scale="log"),
     "scale must be one of 'symlog', 'linear'"),
    (lambda h, path: plotting.plot_harmonics(single_harmonic(), path, ("b",)),
     "nothing to draw: the main harmonic is the only one"),
    (lambda h, path: plotting.plot_sensitivities(h, path, top=0), "top must be at least 1"),
    (lambda h, path: plotting.plot_sensitivities(h, path, units="inch"), "units must be one of"),
    (lambda h, path: plotting.plot_sensitivities(dipole_harmonics(order=0)[0], path),
     "derivative of degree 1 is not known"),
    (lambda h, path: plotting.plot_harmonics(complex_harmonics(), path, ("B", "A")),
     "the harmonics are complex"),
])
def test_bad_plots_are_named_and_write_nothing(harmonics, tmp_path, call, message):
    with pytest.raises(ValueError, match=message):
        call(harmonics, tmp_path / "p.png")
    assert not (tmp_path / "p.png").exists()


def test_harmonics_without_variables_have_no_sensitivity_plot(tmp_path):
    problem = FieldProblem.from_arrays([[0.02, 0.0, 0.0]], [[0.0, 0.0, 1.0]],
                                       circle_points(0.01, 8))
    poles = multipoles(evaluate_field(problem, order=1), 0.01)
    with pytest.raises(ValueError, match="no variables"):
        plotting.plot_sensitivities(poles, tmp_path / "p.png")
    plotting.plot_harmonics(poles, tmp_path / "h.png")
    assert (tmp_path / "h.png").read_bytes()[:8] == PNG
