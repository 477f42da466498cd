"""FieldResult.gradients() and hessians(): the first and second derivatives of
every field point at once, read from the flat arrays, against the per-point
derivatives of each component Series."""

import numpy as np
import pytest

from random_cases import case_seeds
from zyn_tools import FieldProblem, FieldResult, SeriesGroup, evaluate_field
from zyn_tools.monomials import canonical_permutation


def series_gradients(result, point):
    """The per-Series path: Series.gradient of each component."""
    return np.array([series.gradient() for series in result[point]])


def series_hessians(result, point):
    return np.array([series.hessian() for series in result[point]])


def random_result(seed, field_shape=(2, 3), dimension=5, max_degree=3, exact_degree=3):
    """Random sparse series of degree <= max_degree, complex coefficients;
    some series without terms."""
    rng = np.random.default_rng(seed)
    n_series = 3 * int(np.prod(field_shape))
    counts = rng.integers(0, 12, size=n_series)
    counts[rng.integers(0, n_series)] = 0
    rows, coeffs = [], []
    for count in counts:
        degrees = rng.integers(0, max_degree + 1, size=4 * count)
        exponents = np.array([np.bincount(rng.integers(0, dimension, size=d), minlength=dimension)
                              for d in degrees], np.int32).reshape(-1, dimension)
        exponents = np.unique(exponents, axis=0)[:count]
        exponents = exponents[canonical_permutation(exponents)]
        rows.append(exponents)
        coeffs.append(rng.normal(size=len(exponents)) + 1j * rng.normal(size=len(exponents)))
    group = SeriesGroup(np.array([len(r) for r in rows]), np.concatenate(rows),
                        np.concatenate(coeffs))
    return FieldResult(group, exact_degree, exact_degree, field_shape)


@pytest.fixture(scope="module")
def grid_result():
    """A coil's field on a 2 x 3 x 2 grid, expanded in x, y, z and one unused variable."""
    axes = (np.linspace(-0.2, 0.2, 2), np.linspace(-0.1, 0.3, 3), np.array([0.4, 0.7]))
    points = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1)
    corners = np.array([[0.5, 0.5, 0.0], [-0.5, 0.5, 0.0], [-0.5, -0.5, 0.0], [0.5, -0.5, 0.0]])
    problem = FieldProblem.from_segments(corners, np.roll(corners, -1, axis=0), [1.0, 1.0, 1.0, 1.0],
                                         points, expansion={"x": 0, "y": 1, "z": 3})
    return evaluate_field(problem, order=2)


def test_grid_derivatives_are_the_per_point_ones(grid_result):
    gradients, hessians = grid_result.gradients(), grid_result.hessians()
    assert grid_result.field_shape == (2, 3, 2)
    assert gradients.shape == (2, 3, 2, 3, 4) and gradients.dtype == np.complex128
    assert hessians.shape == (2, 3, 2, 3, 4, 4) and hessians.dtype == np.complex128
    for index in np.ndindex(grid_result.field_shape):
        assert np.array_equal(gradients[index], series_gradients(grid_result, index))
        assert np.array_equal(hessians[index], series_hessians(grid_result, index))
        assert np.array_equal(gradients[index], grid_result.gradient(index))
        assert np.array_equal(hessians[index], grid_result.hessian(index))
    # Variable 2 is in no series.
    assert not gradients[..., 2].any() and not hessians[..., 2, :].any()
    assert np.abs(gradients).max() > 0 and np.abs(hessians).max() > 0


def test_grid_hessians_are_symmetric_and_the_field_harmonic(grid_result):
    hessians = grid_result.hessians()
    assert np.array_equal(hessians, np.swapaxes(hessians, -1, -2))
    # Away from the wires each component is harmonic in the field point.
    laplacian = hessians[..., 0, 0] + hessians[..., 1, 1] + hessians[..., 3, 3]
    assert np.abs(laplacian).max() < 1e-9 * np.abs(hessians).max()


@pytest.mark.parametrize("seed", case_seeds(3))
def test_random_series_derivatives_are_the_per_point_ones_randomized(seed):
    result = random_result(seed)
    gradients, hessians = result.gradients(), result.hessians()
    assert np.array_equal(hessians, np.swapaxes(hessians, -1, -2))
    for point in range(result.n_field_points):
        index = np.unravel_index(point, result.field_shape)
        assert np.array_equal(gradients[index], series_gradients(result, point))
        assert np.array_equal(hessians[index], series_hessians(result, point))


def test_factorials_and_only_degrees_1_and_2_count():
    # One point in x0, x1: B_x = 1 + 2 x0 + 3 x1 + 4 x0^2 + 5 x0 x1 + 6 x1^2 + 7 x0^3.
    rows = [[0, 0], [0, 1], [0, 2], [1, 0], [1, 1], [2, 0], [3, 0]]
    terms = {(0, 0): 1, (1, 0): 2, (0, 1): 3, (2, 0): 4, (1, 1): 5, (0, 2): 6, (3, 0): 7}
    group = SeriesGroup([len(rows), 0, 1], rows + [[1, 1]],
                        [terms[tuple(row)] for row in rows] + [8j])
    result = FieldResult(group, field_shape=())
    assert result.gradients().shape == (3, 2)
    assert np.array_equal(result.gradients(), [[2, 3], [0, 0], [0, 0]])
    assert np.array_equal(result.hessians(), [[[8, 5], [5, 12]], [[0, 0], [0, 0]],
                                              [[0, 8j], [8j, 0]]])


@pytest.mark.parametrize(("order", "gradients_known", "hessians_known"),
                         [(0, False, False), (1, True, False), (2, True, True), (None, True, True)])
def test_derivatives_above_the_exact_degree_are_refused(order, gradients_known, hessians_known):
    result = evaluate_field(FieldProblem.from_arrays([[0, 0, 0]], [[0, 0, 1]], [[1, 0, 0]] * 2,
                                                     expansion={"x": 0, "y": 1}), order=order)
    for method, degree, known in ((result.gradients, 1, gradients_known),
                                  (result.hessians, 2, hessians_known)):
        if known:
            method()
        else:
            with pytest.raises(ValueError, match=f"a derivative of degree {degree} is not known: "
                               f"this field is exact up to degree {order}"):
                method()


def test_no_field_points():
    result = evaluate_field(FieldProblem.from_arrays([[0, 0, 0]], [[0, 0, 1]], np.zeros((0, 3)),
                                                     expansion={"z": 2}), order=2)
    assert result.gradients().shape == (0, 3, 3)
    assert result.hessians().shape == (0, 3, 3, 3)


def test_dimension_0_has_no_derivatives_to_refuse():
    result = evaluate_field(FieldProblem.from_arrays([[0, 0, 0]], [[0, 0, 1]],
                                                     np.ones((2, 2, 3))), order=0)
    assert result.dimension == 0 and result.exact_degree == 0
    assert result.gradients().shape == (2, 2, 3, 0)
    assert result.hessians().shape == (2, 2, 3, 0, 0)
    assert result.gradient((1, 0)).shape == (3, 0)
