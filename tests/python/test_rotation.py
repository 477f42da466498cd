"""[w]x and exp([w]x) in their one home: the series form, evaluated at an
angle vector, is Rodrigues' turn, and [w]x u is the cross product."""

import math

import numpy as np
import pytest

from random_cases import case_seeds
from zyn_tools.rotation import cross_product_matrix, rodrigues, rotation_series
from zyn_tools.truncated import truncated_basis


@pytest.mark.parametrize("seed", case_seeds(4))
def test_randomized_cross_product_matrix_is_the_cross_product(seed):
    rng = np.random.default_rng(seed)
    w, u = rng.normal(size=3), rng.normal(size=3)
    np.testing.assert_allclose(cross_product_matrix(w) @ u, np.cross(w, u), rtol=1e-15, atol=1e-15)
    series = rng.normal(size=(3, 5))  # every coefficient of a series is a vector of its own
    for m in range(5):
        np.testing.assert_array_equal(cross_product_matrix(series)[..., m], cross_product_matrix(series[:, m]))


@pytest.mark.parametrize("angles", [(0, 1, 2), (None, 0, None), (1, None, 0)], ids=["xyz", "y", "z and x"])
@pytest.mark.parametrize("seed", case_seeds(3))
def test_randomized_rotation_series_at_an_angle_vector_is_rodrigues_turn(seed, angles):
    """sum over the basis of R's coefficients times the angles' monomials,
    to order 12 at |w| <= 0.3, is exp([w]x) to rounding; R^T is its inverse."""
    rng = np.random.default_rng(seed)
    n_variables = sum(index is not None for index in angles)
    values = rng.uniform(-0.17, 0.17, n_variables)
    rotation, transpose = rotation_series(n_variables, 12, angles)
    monomials = np.prod(values ** truncated_basis(n_variables, 12).exponents, axis=1)
    turn, inverse = rotation @ monomials, transpose @ monomials
    w = np.array([0.0 if index is None else values[index] for index in angles])
    angle = float(np.linalg.norm(w))
    np.testing.assert_allclose(turn, rodrigues(w / angle, angle), rtol=0, atol=1e-15)
    np.testing.assert_allclose(inverse @ turn, np.eye(3), rtol=0, atol=1e-15)


def test_rotation_series_is_exact_to_its_order():
    """The coefficient of w_z^n in R_xx is the cos series' (-1)^(n/2) / n!."""
    rotation, _ = rotation_series(1, 8, (None, None, 0))
    expected = [(-1) ** (n // 2) / math.factorial(n) if n % 2 == 0 else 0.0 for n in range(9)]
    np.testing.assert_allclose(rotation[0, 0], expected, rtol=1e-15, atol=0)
    assert rotation[2, 2].tolist() == [1.0] + [0.0] * 8
