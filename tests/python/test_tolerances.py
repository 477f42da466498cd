"""Tolerances as statistics: the second-order formulas against exact
moments of quadratics and against a Monte Carlo of the harmonics' series,
the per-block breakdown, the table, the plot and the checks on the input."""

import csv
import sys

import numpy as np
import pytest

from random_cases import case_seeds
from zyn_tools import FieldProblem, evaluate_field
from zyn_tools.coils import saddle_block
from zyn_tools.harmonics import Multipoles, circle_points, multipoles
from zyn_tools.series import Series
from zyn_tools.tolerances import (
    BlockContributions,
    contributions,
    covariance_matrix,
    harmonic_statistics,
    monte_carlo,
    plot_sigma_per_block,
    second_order_statistics,
)

RADIUS = 0.017
# Each of two saddle blocks (one pole each) moves along x and y, turns about z,
# and changes its current.
NAMES = tuple(f"{motion}_{block}" for block in ("upper", "lower") for motion in ("dx", "dy", "rz", "dI"))
BLOCKS = {"upper": list(NAMES[:4]), "lower": list(NAMES[4:])}
# Large enough that the second-order terms show well above the Monte Carlo's errors.
SIGMA = np.array([4e-3, 4e-3, 0.1, 0.05] * 2)


def two_block_harmonics(order=2):
    blocks = [saddle_block(0.03, 0.08, np.radians([60.0, 70.0]), sign * 5000.0, pole_angle=pole,
                           arc_step=np.radians(10.0))
              for pole, sign in ((np.pi / 2, 1.0), (3 * np.pi / 2, -1.0))]
    moving = [block.moving(displacement=(4 * k, 4 * k + 1, None), rotation=(None, None, 4 * k + 2),
                           current=4 * k + 3) for k, block in enumerate(blocks)]
    problem = FieldProblem.from_coils(moving, circle_points(RADIUS, 16))
    return multipoles(evaluate_field(problem, order, NAMES), RADIUS)


@pytest.fixture(scope="module")
def harmonics():
    return two_block_harmonics()


def random_covariance(rng, dimension, rank):
    """A covariance of the given rank, its variables in very different units."""
    factor = rng.normal(size=(dimension, rank)) * np.logspace(-3, 0, dimension)[:, np.newaxis]
    return factor @ factor.T


def exact_moments(value, gradient, hessian, covariance):
    """Mean and variance of f0 + g.x + x.H.x / 2 for x ~ N(0, covariance), one
    quantity, by whitening: x = L z, then in the eigenbasis of L'HL the
    quadratic is a sum of independent terms b_i y_i + l_i y_i^2 / 2."""
    eigenvalues, vectors = np.linalg.eigh(covariance)
    root = vectors * np.sqrt(np.clip(eigenvalues, 0, None))
    curvatures, basis = np.linalg.eigh(root.T @ (hessian + hessian.T) / 2 @ root)
    slopes = basis.T @ root.T @ gradient
    return value + curvatures.sum() / 2, slopes @ slopes + (curvatures @ curvatures) / 2


@pytest.mark.parametrize(("g", "h", "sigma"), [(2.0, 0.0, 0.3), (0.0, 3.0, 0.5), (-1.5, 4.0, 2.0),
                                               (1.0, -2.0, 0.0)])
def test_one_variable_quadratic_has_its_exact_moments(g, h, sigma):
    statistics = second_order_statistics([7.0], [[g]], [[[h]]], sigma=[sigma])
    assert statistics.value[0] == 7.0
    assert statistics.mean_shift[0] == pytest.approx(h * sigma**2 / 2, rel=1e-14)
    assert statistics.mean[0] == pytest.approx(7.0 + h * sigma**2 / 2, rel=1e-14)
    assert statistics.standard_deviation[0] == pytest.approx(
        np.sqrt(g**2 * sigma**2 + h**2 * sigma**4 / 2), rel=1e-14)
    assert statistics.first_order_sigma[0] == pytest.approx(abs(g) * sigma, rel=1e-14)


@pytest.mark.parametrize("seed", case_seeds(6))
def test_statistics_equal_exact_moments_of_random_quadratics_randomized(seed):
    rng = np.random.default_rng(seed)
    n, dimension = 3, 5
    # Full rank or singular (perfectly correlated variables); Hessians not symmetric: only
    # their symmetric part counts.
    covariance = random_covariance(rng, dimension, rank=dimension - seed % 2)
    value, gradient = rng.normal(size=n), rng.normal(size=(n, dimension))
    hessian = rng.normal(size=(n, dimension, dimension))
    statistics = second_order_statistics(value, gradient, hessian, covariance=covariance)
    for k in range(n):
        mean, variance = exact_moments(value[k], gradient[k], hessian[k], covariance)
        scale = np.sqrt(np.trace(covariance))
        assert statistics.mean[k] == pytest.approx(mean, rel=1e-12, abs=1e-13 * scale**2)
        assert statistics.standard_deviation[k] ** 2 == pytest.approx(variance, rel=1e-12,
                                                                      abs=1e-13 * scale**2)
        assert statistics.first_order_sigma[k] ** 2 == pytest.approx(
            gradient[k] @ covariance @ gradient[k], rel=1e-12, abs=1e-13 * scale**2)


def test_sigma_is_the_diagonal_covariance_and_a_mapping_names_the_variables(harmonics):
    by_array = harmonic_statistics(harmonics, sigma=SIGMA)
    by_covariance = harmonic_statistics(harmonics, covariance=np.diag(SIGMA**2))
    by_name = harmonic_statistics(harmonics, sigma=dict(zip(NAMES, SIGMA)))
    for other in (by_covariance, by_name):
        for field in ("value", "mean_shift", "standard_deviation", "first_order_sigma"):
            for kind in ("b", "a"):
                np.testing.assert_allclose(getattr(other, field)[kind], getattr(by_array, field)[kind],
                                           rtol=1e-13, atol=1e-13 * by_array.standard_deviation[kind].max())
    # Unnamed variables do not vary.
    partial = harmonic_statistics(harmonics, sigma={"dy_lower": 1e-3})
    masked = harmonic_statistics(harmonics, sigma=np.where(np.array(NAMES) == "dy_lower", 1e-3, 0.0))
    assert np.array_equal(partial.standard_deviation["b"], masked.standard_deviation["b"])
    assert partial.standard_deviation["b"][2] > 0


def test_second_order_statistics_agree_with_a_monte_carlo_of_the_series(harmonics):
    kinds = ("b", "A")
    statistics = harmonic_statistics(harmonics, SIGMA, kinds=kinds)
    sampled = monte_carlo(harmonics, SIGMA, n_samples=10_000, seed=1, kinds=kinds)
    assert sampled.n_samples == 10_000 and sampled.kinds == kinds
    for kind in kinds:
        # b_1 is 1e4 whatever the variables: no spread, and no error either.
        rounding = 1e-9 * np.abs(statistics.value[kind]).max()
        assert np.all(np.abs(statistics.mean[kind] - sampled.mean[kind])
                      <= 4 * sampled.mean_error[kind] + rounding)
        assert np.all(np.abs(statistics.standard_deviation[kind] - sampled.standard_deviation[kind])
                      <= 4 * sampled.standard_deviation_error[kind] + rounding)
    # The comparison sees the second-order terms: the mean shift of b_5 and
    # the Hessian's part of sigma(b_7), each many standard errors.
    assert abs(statistics.mean_shift["b"][4]) > 10 * sampled.mean_error["b"][4]
    assert (statistics.standard_deviation["b"][6] - statistics.first_order_sigma["b"][6]
            > 10 * sampled.standard_deviation_error["b"][6])


def test_monte_carlo_draws_by_its_seed(harmonics):
    first, again, other = (monte_carlo(harmonics, SIGMA, n_samples=50, seed=seed, kinds="a")
                           for seed in (3, 3, 4))
    assert np.array_equal(first.mean["a"], again.mean["a"])
    assert not np.array_equal(first.mean["a"], other.mean["a"])


def test_block_contributions_are_the_statistics_of_each_block_alone(harmonics):
    covariance = random_covariance(np.random.default_rng(5), len(NAMES), len(NAMES)) * 1e-4
    blocks = {"upper": [0, 1, "rz_upper", 3], "lower": NAMES[4:]}
    breakdown = contributions(harmonics, blocks, covariance=covariance)
    assert set(breakdown.blocks) == {"upper", "lower"}
    assert breakdown.blocks["upper"].variables == NAMES[:4]
    for name, inside in (("upper", np.arange(8) < 4), ("lower", np.arange(8) >= 4)):
        alone = harmonic_statistics(harmonics, covariance=covariance * np.outer(inside, inside))
        for kind in ("b", "a"):
            np.testing.assert_allclose(breakdown.blocks[name].standard_deviation[kind],
                                       alone.standard_deviation[kind], rtol=1e-12,
                                       atol=1e-12 * alone.standard_deviation[kind].max())
            np.testing.assert_allclose(breakdown.blocks[name].mean_shift[kind], alone.mean_shift[kind],
                                       rtol=1e-12, atol=1e-12 * np.abs(alone.mean_shift[kind]).max())
    whole = harmonic_statistics(harmonics, covariance=covariance)
    assert np.array_equal(breakdown.total.standard_deviation["b"], whole.standard_deviation["b"])


def test_variances_of_independent_blocks_add_up_to_the_total(harmonics):
    # B_n and A_n are sums of the blocks' fields: no second derivative across
    # blocks; b_n and a_n are not, through the quotient by B_1.
    breakdown = contributions(harmonics, BLOCKS, sigma=SIGMA, kinds=("B", "A"))
    for kind in ("B", "A"):
        total = breakdown.total
        parts = [block.standard_deviation[kind] ** 2 for block in breakdown.blocks.values()]
        np.testing.assert_allclose(sum(parts), total.standard_deviation[kind] ** 2, rtol=1e-12,
                                   atol=1e-12 * np.max(total.standard_deviation[kind] ** 2))
        shifts = [block.mean_shift[kind] for block in breakdown.blocks.values()]
        np.testing.assert_allclose(sum(shifts), total.mean_shift[kind], rtol=1e-12,
                                   atol=1e-12 * np.abs(total.mean_shift[kind]).max())
        assert np.all(parts[0][1:] > 0) and np.all(parts[1][1:] > 0)


def test_table_and_csv_hold_every_statistic_per_harmonic(harmonics, tmp_path):
    statistics = harmonic_statistics(harmonics, SIGMA, kinds=("a", "b"))
    table = statistics.table()
    assert list(table) == ["n", "a", "a_mean_shift", "a_sigma", "a_sigma_first_order",
                           "b", "b_mean_shift", "b_sigma", "b_sigma_first_order"]
    assert table["n"].tolist() == list(range(1, harmonics.n_max + 1))
    assert np.array_equal(table["b_sigma"], statistics.standard_deviation["b"])
    assert np.array_equal(table["a_sigma_first_order"], statistics.first_order_sigma["a"])
    statistics.write_csv(tmp_path / "statistics.csv")
    with open(tmp_path / "statistics.csv", newline="", encoding="utf-8") as file:
        rows = list(csv.DictReader(file))
    assert len(rows) == harmonics.n_max
    for name, column in table.items():
        assert [float(row[name]) for row in rows] == column.tolist()


@pytest.mark.parametrize("per_block", [True, False])
def test_plot_of_sigma_per_block_is_a_png(harmonics, tmp_path, per_block):
    statistics = (contributions(harmonics, BLOCKS, sigma=SIGMA) if per_block
                  else harmonic_statistics(harmonics, SIGMA, kinds=("b",)))
    assert isinstance(statistics, BlockContributions) == per_block
    path = tmp_path / "sigma.png"
    plot_sigma_per_block(statistics, path)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_without_matplotlib_names_the_extra(harmonics, tmp_path, monkeypatch):
    for name in [name for name in sys.modules if name.split(".")[0] == "matplotlib"]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(ImportError, match=r"needs matplotlib: pip install 'zyn_c_backend\[plot\]'"):
        plot_sigma_per_block(harmonic_statistics(harmonics, SIGMA), tmp_path / "sigma.png")


def complex_harmonics():
    """Harmonics whose series have a complex coefficient."""
    normals = (Series.constant(1.0, 1), Series.variable(0, 1, scale=1j))
    return Multipoles(normals, (Series.zero(1),) * 2, 1.0, 1, (0.0, 0.0), ("x",), 2)


@pytest.mark.parametrize(("call", "error", "message"), [
    (lambda: second_order_statistics([[1.0]], [[1.0]], [[[1.0]]], sigma=[1.0]), ValueError,
     r"value must have one axis \(quantities,\), got shape \(1, 1\)"),
    (lambda: second_order_statistics([1.0, 2.0], [[1.0]], [[[1.0]]], sigma=[1.0]), ValueError,
     r"gradient must have shape \(2, dimension\), got \(1, 1\)"),
    (lambda: second_order_statistics([1.0], [[1.0, 2.0]], [[[1.0]]], sigma=[1.0, 1.0]), ValueError,
     r"hessian must have shape \(1, 2, 2\), got \(1, 1, 1\)"),
    (lambda: second_order_statistics([1.0], [[1j]], [[[1.0]]], sigma=[1.0]), TypeError,
     "gradient must hold real numbers"),
    (lambda: covariance_matrix(2), ValueError, "give exactly one of sigma and covariance"),
    (lambda: covariance_matrix(1, [1.0], [[1.0]]), ValueError, "give exactly one of sigma and covariance"),
    (lambda: covariance_matrix(2, sigma=[1.0]), ValueError,
     r"sigma must have shape \(2,\), one per variable, got \(1,\)"),
    (lambda: covariance_matrix(2, sigma=[1.0, -0.1]), ValueError, "sigma must not be negative, found -0.1"),
    (lambda: covariance_matrix(2, sigma=[1.0, np.inf]), ValueError, "sigma must be finite"),
    (lambda: covariance_matrix(2, covariance=np.eye(3)), ValueError,
     r"covariance must have shape \(2, 2\), got \(3, 3\)"),
    (lambda: covariance_matrix(2, covariance=[[1.0, np.nan], [0.0, 1.0]]), ValueError,
     "covariance must be finite"),
    (lambda: covariance_matrix(2, covariance=[[1.0, 0.0], [0.0, -1e-30]]), ValueError,
     "covariance has a negative variance, -1e-30, on its diagonal"),
    (lambda: covariance_matrix(2, covariance=[[1e-6, 1e-7], [0.0, 1e-6]]), ValueError,
     "covariance must be symmetric, its correlations differ by 0.1"),
    (lambda: covariance_matrix(2, covariance=[[1e-6, 2e-4], [2e-4, 1e-2]]), ValueError,
     "covariance must be positive semi-definite, its correlation matrix has the eigenvalue -1"),
])
def test_core_arguments_are_checked(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_covariance_within_rounding_of_symmetric_and_semi_definite_is_accepted():
    # Two perfectly correlated variables in units 1e-3 apart, their covariance rounded.
    direction = np.array([1e-3, 1.0]) / 3
    covariance = np.outer(direction, direction)
    covariance[0, 1] *= 1 + 1e-15
    accepted = covariance_matrix(2, covariance=covariance)
    assert np.array_equal(accepted, accepted.T)
    # f = x0 + x1 with x1 = 1e3 x0 is one variable of sigma 1e-3 / 3 times 1001.
    statistics = second_order_statistics([0.0], [[1.0, 1.0]], np.zeros((1, 2, 2)), covariance=covariance)
    assert statistics.standard_deviation[0] == pytest.approx(1001e-3 / 3, rel=1e-12)


@pytest.mark.parametrize(("call", "error", "message"), [
    (lambda h: harmonic_statistics(h, sigma={"dz_upper": 1e-3}), ValueError,
     r"sigma names 'dz_upper', which is not one of the variables \('dx_upper'"),
    (lambda h: harmonic_statistics(h, sigma={"dx_upper": -1e-3}), ValueError,
     r"sigma\['dx_upper'\] must not be negative"),
    (lambda h: harmonic_statistics(h, SIGMA, kinds=("b", "c")), ValueError,
     r"kinds must be among \('b', 'a', 'B', 'A'\), got 'c'"),
    (lambda h: harmonic_statistics(h, SIGMA, kinds=()), ValueError, "kinds must name at least one"),
    (lambda h: harmonic_statistics(h, SIGMA, kinds=("a", "a")), ValueError, "kinds must not repeat"),
    (lambda h: harmonic_statistics(h), ValueError, "give exactly one of sigma and covariance"),
    (lambda h: monte_carlo(h, SIGMA, n_samples=1), ValueError, "n_samples must be at least 2, got 1"),
    (lambda h: monte_carlo(h, SIGMA, seed=-1), ValueError, "seed must not be negative"),
    (lambda h: monte_carlo(h, SIGMA, seed=1.5), TypeError, "seed must be an integer"),
    (lambda h: contributions(h, {"upper": [0, 8]}, SIGMA), ValueError,
     r"blocks\['upper'\] holds the variable index 8, not among 0 .. 7"),
    (lambda h: contributions(h, {"upper": ["dx_upper", "dz"]}, SIGMA), ValueError,
     r"blocks\['upper'\] names 'dz', which is not one of the variables"),
    (lambda h: contributions(h, {"upper": [0, 1], "lower": [1, 4]}, SIGMA), ValueError,
     r"variable 'dy_upper' is in blocks\['upper'\] and blocks\['lower'\]"),
    (lambda h: contributions(h, {"upper": []}, SIGMA), ValueError, r"blocks\['upper'\] has no variables"),
    (lambda h: contributions(h, {"upper": "dx_upper"}, SIGMA), TypeError,
     r"blocks\['upper'\] must be a sequence of variable indices or names, got the string"),
    (lambda h: contributions(h, {"upper": [0.5]}, SIGMA), TypeError,
     r"blocks\['upper'\] must hold variable indices or names, got float"),
    (lambda h: contributions(h, [[0, 1]], SIGMA), TypeError, "blocks must be a non-empty mapping"),
])
def test_harmonic_arguments_are_checked(harmonics, call, error, message):
    with pytest.raises(error, match=message):
        call(harmonics)


@pytest.mark.parametrize(("harmonics_of", "call", "message"), [
    (lambda: two_block_harmonics(order=1), lambda h: harmonic_statistics(h, SIGMA),
     "degree 2 is not known.*exact up to degree 1"),
    (complex_harmonics, lambda h: harmonic_statistics(h, [1.0]), "their gradients are complex"),
    (complex_harmonics, lambda h: monte_carlo(h, [1.0], n_samples=2), "the values of b_2 are complex"),
])
def test_harmonics_must_be_real_and_exact_to_degree_2(harmonics_of, call, message):
    with pytest.raises(ValueError, match=message):
        call(harmonics_of())
