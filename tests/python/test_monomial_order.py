"""The engine's graded order of monomials, which the Python package reads
through _taylor.monomial_exponents and monomial_indices instead of a copy
of its own, against an independent enumeration."""

import itertools
import math

import numpy as np
import pytest

from random_cases import case_seeds
from zyn_tools import _taylor
from zyn_tools.truncated import truncated_basis


def graded_reference(n_variables, order):
    """Every monomial of degree <= order: lower degrees first, then a larger
    exponent of an earlier variable first."""
    rows = [row for row in itertools.product(range(order + 1), repeat=n_variables) if sum(row) <= order]
    return sorted(rows, key=lambda row: (sum(row), [-e for e in row]))


@pytest.mark.parametrize(("n_variables", "order"), [(1, 0), (1, 5), (2, 4), (3, 3), (4, 2), (5, 3)])
def test_monomials_come_in_graded_order_and_index_their_own_place(n_variables, order):
    exponents = _taylor.monomial_exponents(n_variables, order)
    assert exponents.dtype == np.int32
    assert exponents.tolist() == [list(row) for row in graded_reference(n_variables, order)]
    assert len(exponents) == math.comb(order + n_variables, n_variables)
    assert _taylor.monomial_indices(exponents, order).tolist() == list(range(len(exponents)))


def test_without_variables_the_constant_is_the_only_monomial():
    assert _taylor.monomial_exponents(0, 7).shape == (1, 0)
    assert _taylor.monomial_indices(np.zeros((2, 0), np.int64), 7).tolist() == [0, 0]


@pytest.mark.parametrize("seed", case_seeds(3))
def test_indices_of_random_monomials_randomized(seed):
    rng = np.random.default_rng(seed)
    n_variables, order = int(rng.integers(1, 6)), int(rng.integers(0, 7))
    places = {row: place for place, row in enumerate(graded_reference(n_variables, order))}
    rows = list(places)
    chosen = [rows[i] for i in rng.integers(0, len(rows), 50)]
    indices = _taylor.monomial_indices(np.array(chosen, np.int64).reshape(-1, n_variables), order)
    assert indices.dtype == np.int64
    assert indices.tolist() == [places[row] for row in chosen]


@pytest.mark.parametrize(("exponents", "order", "error", "message"), [
    ([[1, 2]], 2, ValueError, r"exponents\[0\] has degree 3, above the order 2"),
    ([[0, 0], [0, -1]], 3, ValueError, r"exponents\[1, 1\] is negative"),
    ([[1.5, 0]], 3, ValueError, r"exponents\[0\] is 1.5, not an integer"),
    ([[2**40, 0]], 3, ValueError, "which int32 cannot hold"),
    ([1, 0], 3, ValueError, r"a table \(terms, variables\)"),
    ([[1, 0]], -1, ValueError, "order must not be negative"),
    ([[1, 0]], 1.0, TypeError, "order must be an integer"),
])
def test_bad_monomial_rows_are_refused_by_name(exponents, order, error, message):
    with pytest.raises(error, match=message):
        _taylor.monomial_indices(exponents, order)


@pytest.mark.parametrize(("n_variables", "order", "error", "message"), [
    (True, 2, TypeError, "n_variables must be an integer, got bool"),
    (-1, 2, ValueError, "n_variables must not be negative"),
    (2, "3", TypeError, "order must be an integer, got str"),
    (40, 40, ValueError, "more than 2\\^31 coefficients"),
])
def test_bad_bases_are_refused_by_name(n_variables, order, error, message):
    with pytest.raises(error, match=message):
        _taylor.monomial_exponents(n_variables, order)


def test_the_numpy_basis_is_the_engines():
    basis = truncated_basis(3, 4)
    assert np.array_equal(basis.exponents, _taylor.monomial_exponents(3, 4))
    # x0^2 x2 as its variables with repetition, padded with 3 to the order.
    assert basis.variable_keys[basis.index((2, 0, 1))].tolist() == [0, 0, 2, 3]
    with pytest.raises(ValueError, match="not monomials of 3 variables"):
        basis.indices(np.zeros((1, 2), np.int32))
