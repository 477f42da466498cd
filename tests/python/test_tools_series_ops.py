"""Arithmetic on Series and FieldResult: sums, differences, scaling, products,
the exact degrees they keep, and superposition of computed fields."""

import numpy as np
import pytest

from random_cases import case_seeds
from zyn_tools import CurrentLoop, FieldProblem, FieldResult, Series, evaluate_field

A = Series.from_dict({(0, 0): 1.0, (1, 0): 2.0, (0, 2): -1j}, 2)
B = Series.from_dict({(1, 0): 0.5, (1, 1): 3.0}, 2)


@pytest.mark.parametrize(
    ("combine", "expected"),
    [
        (lambda: A + B, {(0, 0): 1, (0, 2): -1j, (1, 0): 2.5, (1, 1): 3}),
        (lambda: A - B, {(0, 0): 1, (0, 2): -1j, (1, 0): 1.5, (1, 1): -3}),
        (lambda: -B, {(1, 0): -0.5, (1, 1): -3}),
        (lambda: 2 * A, {(0, 0): 2, (0, 2): -2j, (1, 0): 4}),
        (lambda: A * 1j, {(0, 0): 1j, (0, 2): 1, (1, 0): 2j}),
        (lambda: np.float64(0.5) * B, {(1, 0): 0.25, (1, 1): 1.5}),
        (lambda: B * np.int32(-2), {(1, 0): -1, (1, 1): -6}),
        (lambda: A / 4, {(0, 0): 0.25, (0, 2): -0.25j, (1, 0): 0.5}),
        (lambda: B + 3, {(0, 0): 3, (1, 0): 0.5, (1, 1): 3}),
        (lambda: 1 - A, {(0, 0): 0, (0, 2): 1j, (1, 0): -2}),
        # (1 + 2 x0 - i x1^2)(0.5 x0 + 3 x0 x1)
        (lambda: A * B, {(1, 0): 0.5, (1, 1): 3, (2, 0): 1, (2, 1): 6, (1, 2): -0.5j,
                         (1, 3): -3j}),
    ],
)
def test_series_arithmetic_against_hand_values(combine, expected):
    assert combine().as_dict() == {key: complex(value) for key, value in expected.items()}


@pytest.mark.parametrize("seed", case_seeds(1))
def test_sums_and_products_agree_with_evaluation_randomized(seed):
    rng = np.random.default_rng(seed)
    values = rng.normal(size=(2, 7)) + 1j * rng.normal(size=(2, 7))
    a, b = A.evaluate(values), B.evaluate(values)
    for result, expected in [(A + B, a + b), (A - 2.5 * B, a - 2.5 * b), (A * B, a * b),
                             (B * B * A, b * b * a), (-(A / 3j), -a / 3j)]:
        assert np.allclose(result.evaluate(values), expected, rtol=1e-13)


@pytest.mark.parametrize(
    ("first", "second", "exact"),
    [(None, None, None), (3, None, 3), (None, 2, 2), (4, 1, 1)],
)
def test_combinations_keep_the_lower_exact_degree(first, second, exact):
    a = Series(A.exponents, A.coeffs, first)
    b = Series(B.exponents, B.coeffs, second)
    for result in (a + b, a - b, b - a, a * b):
        assert result.exact_degree == exact
    assert (2 * a).exact_degree == first and (-b).exact_degree == second


def test_product_is_cut_at_the_exact_degree():
    a = Series.from_dict({(0,): 1.0, (1,): 1.0, (2,): 5.0}, 1)
    b = Series(a.exponents, a.coeffs, exact_degree=1)
    # (1 + x + 5 x^2)(1 + x + ...) is 1 + 2 x + O(x^2) when the second is known to degree 1.
    assert (a * b).as_dict() == {(0,): 1 + 0j, (1,): 2 + 0j}
    assert (a * b).exact_degree == 1
    assert (a * a).as_dict()[(4,)] == 25


def product_by_pairs(a, b, cut):
    """Every pair of terms multiplied out, those above `cut` left out."""
    terms = {}
    for exponents_a, coeff_a in a.as_dict().items():
        for exponents_b, coeff_b in b.as_dict().items():
            exponents = tuple(x + y for x, y in zip(exponents_a, exponents_b))
            if cut is None or sum(exponents) <= cut:
                terms[exponents] = terms.get(exponents, 0) + coeff_a * coeff_b
    return terms


def random_truncated(rng, dimension, exact_degree):
    n_terms = int(rng.integers(0, 30))
    exponents = rng.integers(0, 4, size=(n_terms, dimension))
    return Series(exponents, rng.normal(size=n_terms) + 1j * rng.normal(size=n_terms), exact_degree)


# Dimension 0 is a number; cuts below, at and above the degrees present.
@pytest.mark.parametrize("dimension", [0, 1, 3, 6])
@pytest.mark.parametrize("exact", [(None, None), (4, None), (2, 5), (0, 3), (9, 9)], ids=str)
@pytest.mark.parametrize("seed", case_seeds(2))
def test_products_equal_all_pairs_multiplied_out_randomized(dimension, exact, seed):
    rng = np.random.default_rng(seed)
    a, b = (random_truncated(rng, dimension, degree) for degree in exact)
    product = a * b
    cut = min((degree for degree in exact if degree is not None), default=None)
    expected = product_by_pairs(a, b, cut)
    assert product.exact_degree == cut
    assert set(product.as_dict()) == {key for key, value in expected.items() if value != 0}
    for key, value in product.as_dict().items():
        assert value == pytest.approx(expected[key], rel=1e-12, abs=1e-12)


def test_scaling_by_a_real_number_keeps_signed_zeros():
    series = Series([[0], [1]], [complex(-0.0, 1.5), complex(2.0, -0.0)])
    doubled = 2 * series
    assert np.signbit(doubled.coeffs.real).tolist() == [True, False]
    assert np.signbit(doubled.coeffs.imag).tolist() == [False, True]


X, Y = Series.variable(0, 2), Series.variable(1, 2)


@pytest.mark.parametrize(
    ("divide", "expected", "exact"),
    [
        (lambda: (1 - X).reciprocal(3), {(0, 0): 1, (1, 0): 1, (2, 0): 1, (3, 0): 1}, 3),
        # (1 + x) (1 - y + y^2 - ...), cut at degree 2.
        (lambda: (1 + X).quotient(1 + Y, 2), {(0, 0): 1, (1, 0): 1, (0, 1): -1, (1, 1): -1,
                                             (0, 2): 1}, 2),
        (lambda: Series(A.exponents, A.coeffs, 1).quotient(2 + 0 * X), {(0, 0): 0.5, (1, 0): 1}, 1),
        (lambda: A.quotient(2j + X, 0), {(0, 0): -0.5j}, 0),
        (lambda: Series.constant(4.0, 0).reciprocal(5), {(): 0.25}, 5),
    ],
)
def test_quotients_against_hand_values(divide, expected, exact):
    result = divide()
    assert result.exact_degree == exact
    assert result.as_dict() == pytest.approx({key: complex(value) for key, value in expected.items()})


@pytest.mark.parametrize("seed", case_seeds(8))
def test_quotient_times_divisor_is_the_dividend_randomized(seed):
    rng = np.random.default_rng(seed)
    dimension, degree = int(rng.integers(1, 5)), int(rng.integers(0, 6))

    def random_series(n_terms, constant):
        exponents = rng.integers(0, degree + 2, (n_terms, dimension))
        coeffs = rng.normal(size=n_terms) + 1j * rng.normal(size=n_terms)
        return Series(exponents, coeffs) + constant

    dividend = random_series(int(rng.integers(0, 12)), 0.0)
    divisor = random_series(int(rng.integers(0, 12)), complex(*rng.normal(size=2)) + 3.0)
    quotient = dividend.quotient(divisor, degree)
    assert quotient.exact_degree == degree and (quotient.degrees <= degree).all()
    # Independent of the degree recurrence: the product of all pairs of terms.
    product = (Series(quotient.exponents, quotient.coeffs) * divisor).up_to_degree(degree).as_dict()
    expected = dividend.up_to_degree(degree).as_dict()
    scale = max(map(abs, [*expected.values(), *product.values(), 1.0]))
    for key in product.keys() | expected.keys():
        assert abs(product.get(key, 0) - expected.get(key, 0)) <= 1e-12 * scale, key


@pytest.mark.parametrize(
    ("operation", "error", "message"),
    [
        (lambda: A.quotient(B, 2), ZeroDivisionError, "constant term is 0"),
        (lambda: A.quotient(1 + X), ValueError, "give the degree"),
        (lambda: A.reciprocal(), ValueError, "give the degree"),
        (lambda: A.quotient(Series.constant(1.0, 3), 2), ValueError, "dimensions 2 and 3"),
    ],
)
def test_quotients_refuse_what_they_cannot_do(operation, error, message):
    with pytest.raises(error, match=message):
        operation()


@pytest.mark.parametrize(
    ("operation", "error", "message"),
    [
        (lambda: A + Series.zero(3), ValueError, "dimensions 2 and 3"),
        (lambda: A * Series.zero(1), ValueError, "dimensions 2 and 1"),
        (lambda: A / 0, ZeroDivisionError, "by zero"),
        (lambda: A * None, TypeError, "unsupported operand"),
        (lambda: A + [1.0], TypeError, "unsupported operand"),
        (lambda: 2 / A, TypeError, "unsupported operand"),
        (lambda: A * True, TypeError, "unsupported operand"),
        (lambda: A * float("inf"), ValueError, "only by a finite number"),
    ],
)
def test_series_arithmetic_refuses_what_it_cannot_do(operation, error, message):
    with pytest.raises(error, match=message):
        operation()


# Fields


def loop_problem(current, centre, points, expansion=None):
    """A current loop of 24 elements around `centre`."""
    sources, dl = CurrentLoop(0.4, current).elements(24)
    return FieldProblem.from_arrays(sources + centre, dl, points, expansion=expansion)


def assert_same_field(result, expected, tolerance, up_to_degree=None):
    """Equal exact terms up to `tolerance` times the largest coefficient of
    the same degree among the point's three components (a component can be
    round-off by symmetry); a term one side leaves out counts as 0. The
    untruncated module's highest degrees carry more round-off: `up_to_degree`
    leaves them out."""
    assert (result.order, result.exact_degree) == (expected.order, expected.exact_degree)
    assert len(result) == len(expected)
    for point in range(len(expected)):
        mine, theirs = ([series.exact_terms().up_to_degree(up_to_degree).as_dict()
                         for series in r[point]]
                        for r in (result, expected))
        scale = {}
        for terms in theirs:
            for key, value in terms.items():
                scale[sum(key)] = max(scale.get(sum(key), 0.0), abs(value))
        for a, b in zip(mine, theirs, strict=True):
            for key in a.keys() | b.keys():
                limit = tolerance * scale.get(sum(key), 0.0)
                assert abs(a.get(key, 0) - b.get(key, 0)) <= limit, (point, key)


POINTS = np.array([[0.1, 0.0, 0.3], [0.0, -0.2, 0.7], [0.5, 0.5, 0.0], [0.2, 0.1, -0.4]])


@pytest.mark.parametrize("order", [None, 3])
def test_two_loops_superpose(order):
    first = loop_problem(2.0, [0, 0, 0], POINTS, {"x": 0, "z": 1})
    second = loop_problem(-1.5, [0.1, 0, 0.2], POINTS, {"x": 0, "z": 1})
    both = FieldProblem(
        first.source_points.concatenate([first.source_points, second.source_points]),
        first.dl_vectors.concatenate([first.dl_vectors, second.dl_vectors]),
        first.field_points)
    total = evaluate_field(first, order) + evaluate_field(second, order)
    assert_same_field(total, evaluate_field(both, order), 1e-14, up_to_degree=8)
    difference = total - evaluate_field(second, order)
    assert_same_field(difference, evaluate_field(first, order), 1e-14, up_to_degree=8)


@pytest.mark.parametrize(("factor", "order"), [(2, 4), (2.0, 0), (0.25, 2), (np.float64(8), 3)])
def test_scaled_field_equals_the_field_of_scaled_currents_bit_for_bit(factor, order):
    # Scaling by a power of two is exact, in the engine as in the product.
    result = evaluate_field(loop_problem(1.0, [0, 0, 0], POINTS, {"z": 0}), order)
    scaled = evaluate_field(loop_problem(factor, [0, 0, 0], POINTS, {"z": 0}), order)
    assert (factor * result).same_bits(scaled)
    assert (result * factor).same_bits(scaled)
    assert (scaled / factor).same_bits(result)


@pytest.mark.parametrize(("factor", "order"), [(2, None), (-3.0, None), (-0.7, 3), (1e3, 0)])
def test_scaled_field_equals_the_field_of_scaled_currents(factor, order):
    # The untruncated module leaves out terms near round-off, and -x * 0.0 is -0.0.
    result = evaluate_field(loop_problem(1.0, [0, 0, 0], POINTS, {"z": 0}), order)
    scaled = evaluate_field(loop_problem(factor, [0, 0, 0], POINTS, {"z": 0}), order)
    assert_same_field(factor * result, scaled, 1e-15, up_to_degree=8)
    assert_same_field(-result / (1 / factor), scaled * -1, 1e-15, up_to_degree=8)


def test_field_combinations_against_hand_values():
    result = evaluate_field(loop_problem(1.0, [0, 0, 0], POINTS, {"z": 0}), 2)
    other = evaluate_field(loop_problem(1.0, [0, 0.3, 0], POINTS, {"z": 0}), 2)
    combined = result - 0.5j * other + (-result)
    for point in range(len(POINTS)):
        for axis in range(3):
            b = other.component(point, axis)
            assert combined.component(point, axis).as_dict() == pytest.approx(
                {key: -0.5j * value for key, value in b.as_dict().items()}, rel=1e-15, abs=0)
    assert np.allclose(combined.values(), -0.5j * other.values(), rtol=1e-15, atol=0)


def test_field_sums_keep_the_lower_order_and_the_metadata():
    problem = loop_problem(1.0, [0, 0, 0], POINTS.reshape(2, 2, 3), {"z": 0})
    high = evaluate_field(problem, 5, variables=("dz",))
    low = evaluate_field(problem, 2)
    total = high + low
    assert (total.order, total.exact_degree) == (2, 2)
    assert total.field_shape == (2, 2) and total.variables == ("dz",)
    assert np.array_equal(total.field_points, POINTS.reshape(2, 2, 3))
    flat = FieldResult(low.field)  # no shape or points known
    assert (flat + high).field_shape == (2, 2)
    assert np.array_equal((flat + high).field_points, high.field_points)


def test_field_arithmetic_refuses_mismatches():
    problem = loop_problem(1.0, [0, 0, 0], POINTS, {"z": 0})
    result = evaluate_field(problem, 1)
    moved = evaluate_field(problem.at_field_points(POINTS + 0.01), 1)
    cases = [
        (lambda: result + evaluate_field(problem.with_field_points(0, 3), 1), ValueError,
         "at 3 points"),
        (lambda: result + evaluate_field(loop_problem(1.0, [0, 0, 0], POINTS), 1), ValueError,
         "in 0 variables"),
        (lambda: result.reshaped((2, 2)) + result.reshaped((4, 1)), ValueError,
         r"shapes \(2, 2\) and \(4, 1\)"),
        (lambda: result.with_variables(["a"]) + result.with_variables(["b"]), ValueError,
         "variables"),
        (lambda: result + moved, ValueError, "different field points"),
        (lambda: result * result, TypeError, "only by a number"),
        (lambda: result + 1.0, TypeError, "unsupported operand"),
        (lambda: result / 0, ZeroDivisionError, "by zero"),
    ]
    for operation, error, message in cases:
        with pytest.raises(error, match=message):
            operation()
