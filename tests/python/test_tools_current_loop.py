"""The loop example against the closed-form field on its axis."""

import numpy as np
import pytest
from numpy.polynomial import polynomial as P

from zyn_tools import CurrentLoop, evaluate_field

LOOP = CurrentLoop(radius=0.8, current=2.5)


def binomial_taylor(loop, z0, n):
    """Taylor coefficients of mu0 I R^2 / 2 * (R^2 + (z0 + x)^2)^(-3/2) from the
    binomial series of (1 + u)^(-3/2), u = (2 z0 x + x^2) / (R^2 + z0^2)."""
    a = loop.radius**2 + z0**2
    u = np.array([0.0, 2 * z0 / a, 1 / a])
    total, power = np.zeros(n), np.array([1.0])
    for k in range(n):
        total[: min(n, len(power))] += binomial(-3 / 2, k) * power[:n]
        power = P.polymul(power, u)
    return loop.scale * a**-1.5 * total


def binomial(alpha, k):
    return np.prod([(alpha - j) / (j + 1) for j in range(k)])


@pytest.mark.parametrize("z0", [-1.7, -0.4, 0.0, 0.4, 1.2])
def test_closed_form_taylor_coefficients(z0):
    expected = binomial_taylor(LOOP, z0, 8)
    assert np.allclose(LOOP.axis_taylor(z0, 8), expected, rtol=1e-12,
                       atol=1e-12 * abs(expected[0]))
    assert LOOP.axis_taylor(z0, 1)[0] == pytest.approx(LOOP.axis_field(z0), rel=1e-14)


def test_elements_close_the_loop():
    midpoints, dl = LOOP.elements(12)
    assert np.allclose(dl.sum(axis=0), 0, atol=1e-15)
    assert np.allclose(np.linalg.norm(midpoints, axis=1), 0.8 * np.cos(np.pi / 12))
    assert np.allclose(np.linalg.norm(dl, axis=1), 2.5 * 2 * 0.8 * np.sin(np.pi / 12))
    assert np.all(np.cross(midpoints, dl)[:, 2] > 0)  # counter-clockwise seen from +z


def test_field_approaches_the_closed_form_as_elements_increase():
    z0 = np.array([0.0, 0.3, 1.0, 2.0])
    errors = []
    for n_elements in (8, 32, 128):
        result = evaluate_field(LOOP.axis_problem(n_elements, z0))
        field = result.constant_terms()
        assert np.allclose(field[:, :2], 0, atol=1e-12 * np.abs(field[:, 2]).max())
        errors.append(np.max(np.abs(field[:, 2].real / LOOP.axis_field(z0) - 1)))
    # Cutting the loop into straight pieces errs by O(1 / n^2).
    assert errors[0] > 8 * errors[1] > 64 * errors[2]
    assert errors[2] < 1e-3


def test_series_coefficients_match_the_closed_form_derivatives():
    z0 = np.array([0.25, 1.0])
    result = evaluate_field(LOOP.axis_problem(512, z0))
    for i, z in enumerate(z0):
        b_z = result[i][2]
        computed = np.array([b_z.coefficient((k,)).real for k in range(6)])
        expected = LOOP.axis_taylor(z, 6)
        scale = LOOP.axis_field(z) / np.hypot(LOOP.radius, z) ** np.arange(6)
        assert np.all(np.abs(computed - expected) < 1e-3 * scale)
        # Inside the radius of convergence the whole series gives the field.
        assert b_z.evaluate([0.1]).real == pytest.approx(
            evaluate_field(LOOP.axis_problem(512, [z + 0.1])).constant_terms()[0, 2].real,
            rel=1e-9)
