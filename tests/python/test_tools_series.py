"""Series: canonical order, evaluation at numbers, and the checks on its input."""

import numpy as np
import pytest

from random_cases import case_seeds
from zyn_tools import Series


def test_terms_sorted_by_the_back_ends_byte_order():
    # 256 has low byte 0, so it ranks before 1; 257 ranks between 1 and 2.
    exponents = [[0], [1], [2], [255], [256], [257], [512]]
    series = Series(exponents, np.arange(1, 8))
    assert series.exponents[:, 0].tolist() == [0, 256, 512, 1, 257, 2, 255]
    assert series.coeffs.real.tolist() == [1, 5, 7, 2, 6, 3, 4]


def test_position_zero_decides_first_in_several_variables():
    series = Series([[1, 5], [2, 0], [1, 256], [1, 1]], [1, 2, 3, 4])
    assert series.exponents.tolist() == [[1, 256], [1, 1], [1, 5], [2, 0]]


def test_repeated_exponents_are_added_and_zero_terms_kept():
    series = Series([[1, 0], [0, 0], [1, 0], [0, 1]], [2.0, 0.0, 0.5j, 1.0])
    assert series.as_dict() == {(0, 0): 0j, (0, 1): 1 + 0j, (1, 0): 2 + 0.5j}


def test_caller_arrays_are_not_shared_and_series_is_read_only():
    exponents = np.array([[1], [0]])
    coeffs = np.array([1.0, 2.0])
    series = Series(exponents, coeffs)
    exponents[0, 0] = 7
    coeffs[0] = 9
    assert series.as_dict() == {(0,): 2 + 0j, (1,): 1 + 0j}
    with pytest.raises(ValueError):
        series.coeffs[0] = 3


@pytest.mark.parametrize(
    ("terms", "values", "expected"),
    [
        ({(0, 0): 2.0}, [5.0, 7.0], 2.0),
        ({(1, 0): 1.0, (0, 2): -1.0}, [3.0, 2.0], 3.0 - 4.0),
        ({(2, 1): 1j, (0, 0): 1.0}, [2.0, -1.0], 1.0 - 4j),
        ({(3, 0): 0.5, (1, 1): 2.0}, [1j, 2.0], 0.5 * (-1j) + 4j),
        ({}, [1.0, 1.0], 0.0),
    ],
)
def test_evaluate_at_hand_values(terms, values, expected):
    assert Series.from_dict(terms, 2).evaluate(values) == pytest.approx(expected)


def test_evaluate_on_arrays_of_values():
    series = Series.from_dict({(0,): 1.0, (1,): 2.0, (2,): 3.0}, 1)
    x = np.linspace(-1, 1, 5)
    assert np.allclose(series.evaluate([x]), 1 + 2 * x + 3 * x**2)


@pytest.mark.parametrize("seed", case_seeds(4))
def test_evaluate_on_arrays_equals_a_term_by_term_sum_randomized(seed):
    rng = np.random.default_rng(seed)
    exponents = rng.integers(0, 6, size=(12, 3)) * (rng.random((12, 3)) < 0.6)
    series = Series(exponents, rng.normal(size=12) + 1j * rng.normal(size=12))
    values = rng.normal(size=(3, 4, 2)) + 1j * rng.normal(size=(3, 4, 2))
    expected = np.zeros((4, 2), complex)
    for index in np.ndindex(4, 2):
        point = values[(slice(None),) + index]
        expected[index] = sum(coeff * np.prod([complex(x) ** int(e) for x, e in zip(point, row)])
                              for row, coeff in zip(series.exponents, series.coeffs))
    np.testing.assert_allclose(series.evaluate(values), expected, rtol=1e-13, atol=1e-13 * np.abs(expected).max())


def test_evaluate_in_dimension_zero_is_the_constant():
    assert Series.constant(2.5 - 1j, 0).evaluate([]) == 2.5 - 1j


def test_constructors_and_coefficient_lookup():
    assert Series.constant(0, 3).n_terms == 0
    assert Series.zero(2).exponents.shape == (0, 2)
    x1 = Series.variable(1, 3, scale=2.0)
    assert x1.as_dict() == {(0, 1, 0): 2 + 0j}
    assert x1.coefficient((0, 1, 0)) == 2
    assert x1.coefficient((1, 0, 0)) == 0


def test_equality_is_bitwise():
    assert Series.constant(1.0, 1) == Series([[0]], [1.0])
    assert Series.constant(0.1 + 0.2, 1) != Series.constant(0.3, 1)
    assert Series.constant(1.0, 1) != Series.constant(1.0, 2)


@pytest.mark.parametrize(
    ("make", "error", "message"),
    [
        (lambda: Series([[0.5]], [1.0]), TypeError, "exponents must hold integers"),
        (lambda: Series([0, 1], [1.0, 2.0]), ValueError, "two axes"),
        (lambda: Series([[-1]], [1.0]), ValueError, "must not be negative"),
        (lambda: Series([[2**31]], [1.0]), ValueError, "fit in 32 bits"),
        (lambda: Series([[0], [1]], [1.0]), ValueError, "2 rows but coeffs has 1"),
        (lambda: Series([[0]], ["a"]), TypeError, "coeffs must hold numbers"),
        (lambda: Series([[0]], [[1.0]]), ValueError, "coeffs must have one axis"),
        (lambda: Series([[0], [1]], [1.0, np.nan]), ValueError, "must be finite"),
        (lambda: Series.zero(-1), ValueError, "dimension must not be negative"),
        (lambda: Series.zero(1.5), TypeError, "dimension must be an integer"),
        (lambda: Series.variable(2, 2), ValueError, "variable index 2 does not exist"),
        (lambda: Series.from_dict({(0, 1): 1.0}, 3), ValueError, "has 2 entries, expected 3"),
        (lambda: Series.constant(1, 2).evaluate([1.0]), ValueError, "one value per variable"),
        (lambda: Series.constant(1, 2).coefficient((0,)), ValueError, "expected 2"),
    ],
)
def test_invalid_input_is_named(make, error, message):
    with pytest.raises(error, match=message):
        make()
