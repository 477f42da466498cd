"""The Gauss-Kronrod rule along z: exact on polynomials to its degree and no
further, Kronrod's published 15-point rule, the composite rule's panels and
middle node, and convergence with its error estimate on a smooth bump."""

import math

import numpy as np
import pytest
from numpy.polynomial import legendre

from zyn_tools.quadrature import composite_rule, gauss_kronrod

# The 7-point Gauss, 15-point Kronrod rule as tabulated (nodes >= 0, 15 digits).
K15_NODES = [0.0, 0.207784955007898, 0.405845151377397, 0.586087235467691, 0.741531185599394,
             0.864864423359769, 0.949107912342759, 0.991455371120813]
K15_WEIGHTS = [0.209482141084728, 0.204432940075298, 0.190350578064785, 0.169004726639267,
               0.140653259715525, 0.104790010322250, 0.063092092629979, 0.022935322010529]


def legendre_errors(nodes, weights, top):
    """The rule's error on P_0 .. P_top over [-1, 1] (exact: 2, 0, 0, ...)."""
    exact = np.zeros(top + 1)
    exact[0] = 2.0
    return np.abs(weights @ legendre.legvander(nodes, top) - exact)


@pytest.mark.parametrize("n", [1, 2, 3, 4, 7, 12, 30])
def test_kronrod_is_exact_to_degree_3n_plus_1_and_gauss_to_2n_minus_1(n):
    nodes, kronrod, gauss = gauss_kronrod(n)
    # Odd degrees vanish by symmetry: odd n reach 3n + 2.
    top = 3 * n + 1 + n % 2
    errors = legendre_errors(nodes, kronrod, top + 1)
    assert errors[:top + 1].max() < 1e-14
    assert errors[top + 1] > 1e-9
    gauss_errors = legendre_errors(nodes, gauss, 2 * n)
    assert gauss_errors[:2 * n].max() < 1e-14 and gauss_errors[2 * n] > 1e-9
    gauss_nodes, gauss_weights = legendre.leggauss(n)
    np.testing.assert_allclose(nodes[1::2], gauss_nodes, rtol=0, atol=1e-15)
    np.testing.assert_allclose(gauss[1::2], gauss_weights, rtol=0, atol=1e-15)
    assert not gauss[0::2].any()
    assert np.all(np.diff(nodes) > 0) and -1 < nodes[0] and nodes[-1] < 1
    assert np.all(kronrod > 0)
    assert nodes[n] == 0.0 and np.array_equal(nodes, -nodes[::-1])


def test_kronrod_15_point_rule_matches_its_table():
    nodes, kronrod, _ = gauss_kronrod(7)
    np.testing.assert_allclose(nodes[7:], K15_NODES, rtol=0, atol=2e-15)
    np.testing.assert_allclose(kronrod[7:], K15_WEIGHTS, rtol=0, atol=2e-15)


def test_composite_rule_is_a_rule_on_each_panel():
    bounds = [-1.0, -0.3, 0.2, 2.0]
    rule = composite_rule(-1.0, 2.0, 3, panels=bounds[1:-1])
    unit_nodes, kronrod, gauss = gauss_kronrod(3)
    assert rule.n_panels == 3 and len(rule.nodes) == 3 * 7 + 1  # and the middle, 0.5
    assert np.all(np.diff(rule.nodes) > 0)
    assert rule.nodes[rule.middle] == 0.5 and rule.weights[rule.middle] == 0
    assert not rule.estimate_weights[:, rule.middle].any()
    others = np.delete(np.arange(len(rule.nodes)), rule.middle)
    for panel, (low, high) in enumerate(zip(bounds[:-1], bounds[1:])):
        mine = others[7 * panel:7 * panel + 7]
        half = (high - low) / 2
        np.testing.assert_allclose(rule.nodes[mine], low + half * (1 + unit_nodes), rtol=0,
                                   atol=1e-15)
        np.testing.assert_allclose(rule.weights[mine], half * kronrod, rtol=0, atol=1e-15)
        np.testing.assert_allclose(rule.estimate_weights[panel, mine], half * (kronrod - gauss),
                                   rtol=0, atol=1e-15)
        assert not np.delete(rule.estimate_weights[panel], mine).any()


@pytest.mark.parametrize("n", [2, 5])
def test_composite_rule_integrates_piecewise_polynomials_with_kinks_at_the_breaks(n):
    """(z - p)_+^k for a break p: exact to k = 3n + 1 on the panels, not on one."""
    breaks = [-0.25, 0.5]
    k = 3 * n + 1

    def kinked(z):
        return sum(np.maximum(z - p, 0.0) ** k for p in breaks) + z ** (2 * n - 1)

    exact = sum((1.0 - p) ** (k + 1) / (k + 1) for p in breaks)
    panelled, single = composite_rule(-1.0, 1.0, n, breaks), composite_rule(-1.0, 1.0, n)
    assert panelled.integral(kinked(panelled.nodes)) == pytest.approx(exact, rel=1e-13)
    assert abs(single.integral(kinked(single.nodes)) - exact) > 1e-10 * exact
    # Degree 2n - 1 on every panel: Gauss is exact too, nothing to estimate.
    smooth = panelled.nodes ** (2 * n - 1) + np.maximum(panelled.nodes - 0.5, 0) ** (2 * n - 1)
    assert panelled.error_estimate(smooth) < 1e-15
    assert panelled.error_estimate(kinked(panelled.nodes)) > 1e-6 * exact


@pytest.mark.parametrize(
    ("z_range", "panels", "added"),
    [((-1.0, 1.0), None, False),
     ((-1.0, 1.0), [-0.5, 0.5], False),     # odd and symmetric: the middle panel's middle node
     ((0.1, 0.7), [0.3, 0.5], False),       # the same, symmetric up to rounding
     ((-1.0, 1.0), [0.0], True),            # the middle is a break
     ((-1.0, 1.0), [-0.6, 0.0, 0.6], True),
     ((-1.0, 1.0), [-0.4, 0.6], True)],     # asymmetric
)
def test_the_middle_of_the_range_is_always_a_node(z_range, panels, added):
    n_gauss = 4
    rule = composite_rule(*z_range, n_gauss, panels)
    n_panels = 1 if panels is None else len(panels) + 1
    assert len(rule.nodes) == n_panels * (2 * n_gauss + 1) + added
    assert rule.nodes[rule.middle] == z_range[0] + (z_range[1] - z_range[0]) / 2
    assert (rule.weights[rule.middle] == 0) == added
    assert np.all(np.diff(rule.nodes) > 0)
    assert rule.weights.sum() == pytest.approx(z_range[1] - z_range[0], rel=1e-14)


WIDTH = 0.15


def bump(z):
    return np.exp(-(z / WIDTH) ** 2)


BUMP_INTEGRAL = WIDTH * math.sqrt(math.pi) * math.erf(1 / WIDTH)


def test_a_smooth_bump_converges_and_the_estimate_is_the_gauss_rules_error():
    errors = []
    for n in (4, 8, 12, 16):
        rule = composite_rule(-1.0, 1.0, n)
        error = abs(rule.integral(bump(rule.nodes)) - BUMP_INTEGRAL)
        unit_nodes, _, gauss = gauss_kronrod(n)
        gauss_error = abs(gauss @ bump(unit_nodes) - BUMP_INTEGRAL)
        estimate = rule.error_estimate(bump(rule.nodes))
        # |Kronrod - Gauss| is the Gauss error up to the Kronrod error, far below it.
        assert abs(estimate - gauss_error) <= error * (1 + 1e-9) + 1e-16
        assert error < 0.5 * estimate
        errors.append(error)
    assert errors[0] > 1e-2 and errors[-1] < 1e-9
    assert all(later < 0.02 * earlier for earlier, later in zip(errors[:-1], errors[1:]))


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [(lambda: gauss_kronrod(0), ValueError, "n_gauss must be at least 1"),
     (lambda: gauss_kronrod(2.0), TypeError, "n_gauss must be an integer"),
     (lambda: composite_rule(1.0, 1.0, 3), ValueError, "z_max must be above z_min"),
     (lambda: composite_rule(0.0, 1.0, 3, [0.5, 0.2]), ValueError,
      r"panels must ascend strictly inside \(0, 1\), got \[0.5, 0.2\]"),
     (lambda: composite_rule(0.0, 1.0, 3, [0.5, 0.5]), ValueError, "panels must ascend"),
     (lambda: composite_rule(0.0, 1.0, 3, [0.0]), ValueError, "panels must ascend"),
     (lambda: composite_rule(0.0, 1.0, 3, [1.5]), ValueError, "panels must ascend"),
     (lambda: composite_rule(0.0, 1.0, 3, [[0.5]]), ValueError, "panels must be a list"),
     (lambda: composite_rule(0.0, 1.0, 3, ["a"]), TypeError, "panels must hold real numbers"),
     (lambda: composite_rule(0.0, 1.0, 3, [np.nan]), ValueError, "panels must be finite")],
)
def test_composite_rule_refuses_what_it_cannot_build(call, error, message):
    with pytest.raises(error, match=message):
        call()
