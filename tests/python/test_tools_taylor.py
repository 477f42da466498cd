"""evaluate_field(problem, order=N), the exact degrees a result knows, and the
derivatives, chunks and .npz files built on them."""

import math

import numpy as np
import pytest

from random_cases import case_seeds
from zyn_tools import (
    CurrentLoop,
    FieldProblem,
    FieldResult,
    Series,
    _taylor,
    evaluate_chunked,
    evaluate_field,
)

AGREEMENT = 1e-12
EXPAND_XYZ = {"x": 0, "y": 1, "z": 2}


def random_coordinate(rng, constant, dimension, lowest_degree):
    """The constant plus two random terms of degree lowest_degree or one more."""
    terms = {(0,) * dimension: constant}
    for _ in range(2):
        degree = int(rng.integers(lowest_degree, lowest_degree + 2))
        exponent = np.bincount(rng.integers(0, dimension, size=degree), minlength=dimension)
        terms[tuple(int(e) for e in exponent)] = rng.uniform(-0.2, 0.2)
    return Series.from_dict(terms, dimension)


def random_problem(seed, dimension=2, lowest_degree=1, n_sources=4, n_field_points=5,
                   dl_scale=1.0):
    """Sources near the origin and field points about 3 away, both depending on
    the variables from `lowest_degree` on; complex dl vectors. `seed` may also
    be a Generator, drawn from in place."""
    rng = np.random.default_rng(seed)

    def vectors(centres):
        return [[random_coordinate(rng, c, dimension, lowest_degree) for c in centre]
                for centre in centres]

    sources = vectors(rng.normal(size=(n_sources, 3)) * 0.5)
    dl = dl_scale * (rng.normal(size=(n_sources, 3)) + 1j * rng.normal(size=(n_sources, 3)))
    points = vectors(rng.normal(size=(n_field_points, 3)) * 0.5 + [0.0, 0.0, 3.0])
    return FieldProblem.from_vectors(sources, dl, points, dimension=dimension)


def loop_axis_result(order, z0=0.5, n_elements=64):
    return evaluate_field(CurrentLoop(1, 1).axis_problem(n_elements, [z0]), order)


@pytest.fixture(scope="module", params=case_seeds(1))
def problem(request):
    return random_problem(request.param, n_field_points=23)


@pytest.fixture(scope="module")
def loop_problem():
    """Four points on the axis: for checks that any problem will do."""
    return CurrentLoop(1, 1).axis_problem(16, [0.1, 0.2, 0.3, 0.4])


# The order and the exact degree of a result


@pytest.mark.parametrize("order", [0, 1, 4, 9])
def test_order_truncates_and_sets_the_exact_degree_randomized(problem, order):
    result = evaluate_field(problem, order=order)
    assert result.order == order and result.exact_degree == order
    assert result.field.exponents.sum(axis=1).max() == order
    assert {series.exact_degree for point in result for series in point} == {order}


def constant_field_points(dimension):
    return [[Series.constant(c, dimension) for c in (0.0, 0.0, 3.0)]]


def fixed_sources(dimension):
    return [[Series.constant(c, dimension) for c in (1.0, 0.0, 0.0)]]


def on_x_axis(dimension, x, *degrees_and_coeffs):
    """The point (x + sum c x0^d, 0, 0)."""
    terms = {(0,) * dimension: x}
    for degree, coeff in degrees_and_coeffs:
        terms[(degree,) + (0,) * (dimension - 1)] = coeff
    return [[Series.from_dict(terms, dimension), 0.0, 0.0]]


UNTRUNCATED_CASES = {
    "field points expanded": (
        lambda: FieldProblem.from_arrays([[1, 0, 0]], [[0, 1, 0]], [[0, 0, 3]],
                                         expansion={"z": 1}), 15),
    "linear sources": (
        lambda: FieldProblem.from_vectors(on_x_axis(2, 1.0, (1, 0.1)), [[0, 1, 0]],
                                          on_x_axis(2, -2.0, (2, 0.1))), 15),
    "quadratic only": (
        lambda: FieldProblem.from_vectors(on_x_axis(1, 1.0, (2, 0.1)), [[0, 1, 0]],
                                          on_x_axis(1, -2.0, (3, 0.1))), 31),
    "zero linear term": (
        lambda: FieldProblem.from_vectors(fixed_sources(1), [[0, 1, 0]],
                                          on_x_axis(1, -2.0, (1, 0.0), (3, 0.2))), 47),
    "nothing varies": (
        lambda: FieldProblem.from_arrays([[1, 0, 0]], [[0, 1, 0]], [[0, 0, 3]], dimension=2),
        None),
    "only dl varies": (
        lambda: FieldProblem.from_vectors(fixed_sources(1), [[0, Series.variable(0, 1), 0]],
                                          constant_field_points(1)), None),
}


@pytest.mark.parametrize(("make", "expected"), UNTRUNCATED_CASES.values(),
                         ids=UNTRUNCATED_CASES.keys())
def test_untruncated_result_is_exact_below_16_times_the_lowest_degree(make, expected):
    problem = make()
    result = evaluate_field(problem)
    assert problem.untruncated_exact_degree() == expected
    assert result.order is None and result.exact_degree == expected
    assert result[0][1].exact_degree == expected


@pytest.mark.parametrize(("order", "expected"), [(None, 4), (2, 2), (6, 4)])
def test_inputs_exact_to_a_lower_degree_limit_the_result(order, expected):
    """Field points known to degree 4: nothing above it is known, however the
    field is evaluated."""
    x = Series.from_dict({(0,): -2.0, (1,): 1.0, (3,): 0.2}, 1).up_to_degree(4)
    problem = FieldProblem.from_vectors(fixed_sources(1), [[0, 1, 0]], [[x, 0.0, 0.0]])
    assert problem.input_exact_degree() == 4
    assert problem.untruncated_exact_degree() == 15
    result = evaluate_field(problem, order=order)
    assert result.exact_degree == expected
    assert result[0][1].exact_degree == expected


@pytest.mark.parametrize(("order", "error"), [(-1, ValueError), (1.5, TypeError),
                                              (True, TypeError), ("3", TypeError)])
@pytest.mark.parametrize("evaluate", [evaluate_field, evaluate_chunked])
def test_bad_order_is_rejected(loop_problem, evaluate, order, error):
    with pytest.raises(error, match="order"):
        evaluate(loop_problem, order=order)


def test_numpy_integer_order_is_taken_as_int(loop_problem):
    result = evaluate_field(loop_problem, order=np.int64(2))
    assert type(result.order) is int and result.order == 2


# Exact degrees: truncated and untruncated results agree on them


def degree_gaps_and_scales(got, expected, max_degree):
    """Per degree <= max_degree: the largest difference of a coefficient, and
    the largest coefficient of `expected`."""
    difference, scale = np.zeros(max_degree + 1), np.zeros(max_degree + 1)
    for got_point, expected_point in zip(got, expected, strict=True):
        for mine, theirs in zip(got_point, expected_point, strict=True):
            a, b = mine.as_dict(), theirs.as_dict()
            for exponent in set(a) | set(b):
                degree = sum(exponent)
                if degree <= max_degree:
                    gap = abs(a.get(exponent, 0) - b.get(exponent, 0))
                    difference[degree] = max(difference[degree], gap)
                    scale[degree] = max(scale[degree], abs(b.get(exponent, 0)))
    return difference, scale


# The untruncated module drops every combined coefficient of magnitude
# <= 1e-16. Strong currents keep the field's own coefficients far above that;
# the cut in its intermediate series still costs each coefficient up to a few
# 1e-16 of the field's constant term, which is all of a high degree's digits
# when that degree's coefficients are 1e-7 of the constant.
CUT_ALLOWANCE = 1e-14
AGREEMENT_CASES = {
    "order 0": (lambda seed: random_problem(seed, n_sources=3, n_field_points=2), 0),
    "order 5": (lambda seed: random_problem(seed, n_sources=3, n_field_points=2, dl_scale=1e8), 5),
    "order above the exact degree": (
        lambda seed: random_problem(seed, n_sources=3, n_field_points=2, dl_scale=1e8), 18),
    "quadratic inputs": (
        lambda seed: random_problem(seed, 1, 2, n_sources=3, n_field_points=2, dl_scale=1e8), 22),
}


@pytest.mark.parametrize("seed", case_seeds(1))
@pytest.mark.parametrize(("make", "order"), AGREEMENT_CASES.values(), ids=AGREEMENT_CASES.keys())
def test_truncated_and_untruncated_agree_on_the_exact_degrees_randomized(make, order, seed):
    problem = make(seed)
    untruncated, truncated = evaluate_field(problem), evaluate_field(problem, order=order)
    common = min(order, untruncated.exact_degree)
    difference, scale = degree_gaps_and_scales(untruncated, truncated, common)
    allowed = AGREEMENT * scale + CUT_ALLOWANCE * scale[0]
    assert (difference <= allowed).all(), difference / scale


@pytest.mark.slow
def test_small_fields_keep_their_coefficients_only_when_truncated():
    weak, strong = CurrentLoop(1, 1e-6), CurrentLoop(1, 1.0)
    truncated = evaluate_field(weak.axis_problem(64, [0.5]), order=4)[0][2]
    reference = evaluate_field(strong.axis_problem(64, [0.5]), order=4)[0][2]
    assert truncated.coefficient((2,)) == pytest.approx(1e-6 * reference.coefficient((2,)),
                                                        rel=1e-12)
    untruncated = evaluate_field(weak.axis_problem(64, [0.5]))[0][2]
    assert untruncated.coefficient((2,)) == 0  # dropped by the module's 1e-16 threshold


def test_untruncated_terms_above_the_exact_degree_are_not_the_field():
    untruncated, truncated = loop_axis_result(None)[0][2], loop_axis_result(20)[0][2]
    assert untruncated.exact_degree == 15
    for degree in (16, 17):
        stored = untruncated.coefficient((degree,), all_terms=True)
        assert abs(stored - truncated.coefficient((degree,))) > 1e-3 * abs(stored)


@pytest.mark.parametrize(("order", "degree", "stored"), [(None, 16, True), (4, 5, False)])
def test_coefficient_above_the_exact_degree_needs_all_terms(order, degree, stored):
    b_z = loop_axis_result(order)[0][2]
    with pytest.raises(ValueError, match=f"degree {degree} is not known"):
        b_z.coefficient((degree,))
    assert b_z.coefficient((degree,), all_terms=True) == b_z.as_dict().get((degree,), 0)
    assert (b_z.coefficient((degree,), all_terms=True) != 0) == stored
    b_z.coefficient((degree - 1,))  # the exact degree itself is known


def test_evaluate_sums_the_exact_terms_only():
    b_z = loop_axis_result(None)[0][2]
    x = np.array([-0.45, 0.3, 0.45])
    exact_sum = sum(c * x ** e[0] for e, c in b_z.as_dict().items() if e[0] <= 15)
    assert np.allclose(b_z.evaluate([x]), exact_sum, rtol=1e-14, atol=0)
    all_terms = b_z.evaluate([x], all_terms=True)
    assert np.all(np.abs(all_terms - exact_sum) > 1e-10 * np.abs(exact_sum))


def test_evaluating_the_truncated_series_gives_the_field_nearby():
    z0, steps = 0.5, np.array([-0.3, 0.1, 0.3])
    b_z = loop_axis_result(20, z0)[0][2]
    nearby = [loop_axis_result(0, z0 + step)[0][2].coefficient((0,)) for step in steps]
    assert np.allclose(b_z.evaluate([steps]), nearby, rtol=1e-10, atol=0)


def hand_series(exact_degree):
    """1 + 2 x0 + 3 x0 x1 + 4 x1^3 + 5 x0^4."""
    return Series([[0, 0], [1, 0], [1, 1], [0, 3], [4, 0]], [1, 2, 3, 4, 5], exact_degree)


@pytest.mark.parametrize(
    ("exact_degree", "cut", "exact_keys", "cut_keys"),
    [
        (2, 1, {(0, 0), (1, 0), (1, 1)}, {(0, 0), (1, 0)}),
        (3, None, {(0, 0), (1, 0), (1, 1), (0, 3)}, {(0, 0), (1, 0), (1, 1), (0, 3), (4, 0)}),
        (None, 0, {(0, 0), (1, 0), (1, 1), (0, 3), (4, 0)}, {(0, 0)}),
    ],
)
def test_exact_terms_and_up_to_degree(exact_degree, cut, exact_keys, cut_keys):
    series = hand_series(exact_degree)
    assert set(series.exact_terms().as_dict()) == exact_keys
    assert set(series.up_to_degree(cut).as_dict()) == cut_keys
    assert series.up_to_degree(cut).as_dict()[(0, 0)] == 1


def test_degrees_cut_off_are_no_longer_known():
    cut = hand_series(None).up_to_degree(1)
    assert cut.exact_degree == 1
    with pytest.raises(ValueError, match="degree 2 is not known"):
        cut.coefficient((1, 1))


def test_exact_degree_is_checked():
    with pytest.raises(TypeError, match="exact_degree"):
        Series([[0]], [1.0], exact_degree=2.0)


# Derivatives of hand-made series


@pytest.mark.parametrize("exponent", [(5,), (3, 0, 0), (2, 1, 3), (0, 4)])
def test_derivative_of_a_monomial_is_the_product_of_factorials(exponent):
    series = Series.from_dict({exponent: 1.0}, len(exponent))
    expected = math.prod(math.factorial(e) for e in exponent)
    as_dict = {variable: e for variable, e in enumerate(exponent) if e}
    assert series.derivative(exponent) == expected
    assert series.derivative(as_dict) == expected
    assert series.derivative(exponent, at=[0.7] * len(exponent)) == pytest.approx(expected)


def polynomial():
    """p = 2 x0^3 x1 + x1^2 - 3 x0 + 5."""
    return Series.from_dict({(3, 1): 2.0, (0, 2): 1.0, (1, 0): -3.0, (0, 0): 5.0}, 2)


DERIVATIVES_OF_P = [
    ((0, 0), lambda x0, x1: 2 * x0**3 * x1 + x1**2 - 3 * x0 + 5),
    ((1, 0), lambda x0, x1: 6 * x0**2 * x1 - 3),
    ({1: 1}, lambda x0, x1: 2 * x0**3 + 2 * x1),
    ({0: 1, 1: 1}, lambda x0, x1: 6 * x0**2),
    ((2, 0), lambda x0, x1: 12 * x0 * x1),
    ((0, 2), lambda x0, x1: 2.0),
    ((3, 1), lambda x0, x1: 12.0),
    ((4, 0), lambda x0, x1: 0.0),
]


@pytest.mark.parametrize(("orders", "expected"), DERIVATIVES_OF_P,
                         ids=[str(orders) for orders, _ in DERIVATIVES_OF_P])
@pytest.mark.parametrize("at", [None, (0.5, -2.0), (1j, 0.25)], ids=str)
def test_derivative_of_a_polynomial(orders, expected, at):
    value = expected(*(at or (0.0, 0.0)))
    assert polynomial().derivative(orders, at) == pytest.approx(value, rel=1e-14, abs=1e-14)


@pytest.mark.parametrize("at", [None, (0.5, -2.0)], ids=str)
def test_gradient_and_hessian_of_a_polynomial(at):
    x0, x1 = at or (0.0, 0.0)
    gradient = polynomial().gradient(at)
    hessian = polynomial().hessian(at)
    assert gradient.shape == (2,) and hessian.shape == (2, 2)
    assert np.allclose(gradient, [6 * x0**2 * x1 - 3, 2 * x0**3 + 2 * x1], rtol=1e-14)
    assert np.allclose(hessian, [[12 * x0 * x1, 6 * x0**2], [6 * x0**2, 2]], rtol=1e-14)


@pytest.mark.parametrize(("exact_degree", "lowered"), [(5, 2), (3, 0), (None, None)])
def test_differentiate_gives_the_derivative_series_with_a_lower_exact_degree(
        exact_degree, lowered):
    series = Series([[2, 3], [1, 2], [0, 1], [3, 0]], [1.5, 2.0, 7.0, 4.0], exact_degree)
    derived = series.differentiate((1, 2))
    assert derived.exact_degree == lowered
    assert derived.as_dict() == {(1, 1): 1.5 * 2 * 3 * 2, (0, 0): 2.0 * 2}


@pytest.mark.parametrize("orders", [(3, 0), {0: 2, 1: 1}, (0, 4)], ids=str)
def test_derivatives_above_the_exact_degree_are_refused(orders):
    with pytest.raises(ValueError, match="exact up to degree 2"):
        hand_series(exact_degree=2).derivative(orders)


def test_derivative_at_a_point_leaves_out_inexact_terms():
    # 1 + 2 x0 + 3 x0 x1 + [4 x1^3 + 5 x0^4 not exact]
    series = hand_series(exact_degree=2)
    assert series.derivative((1, 0), at=(0.5, 0.5)) == pytest.approx(2 + 3 * 0.5)
    assert series.derivative((0, 1), at=(0.5, 0.5)) == pytest.approx(3 * 0.5)
    assert series.derivative((1, 1), at=(0.5, 0.5)) == 3
    assert series.derivative({0: 2}, at=(0.5, 0.5)) == 0
    assert np.allclose(series.gradient((0.5, 0.5)), [3.5, 1.5])
    with pytest.raises(ValueError, match="exact up to degree 0"):
        Series([[0], [1]], [1.0, 1.0], exact_degree=0).gradient()


@pytest.mark.parametrize(
    ("orders", "message"),
    [((1,), "need 2 integers"), ((1.0, 0.0), "need 2 integers"), ((-1, 1), "must not be negative"),
     ({0: -1}, "must not be negative"), ({2: 1}, "variable index 2 does not exist")],
    ids=str,
)
def test_bad_derivative_orders(orders, message):
    with pytest.raises(ValueError, match=message):
        polynomial().derivative(orders)


# Derivatives of computed fields


def test_field_gradient_and_hessian_are_the_taylor_coefficients_randomized(problem):
    result = evaluate_field(problem, order=2)
    point = 7
    gradient, hessian = result.gradient(point), result.hessian(point)
    assert gradient.shape == (3, 2) and hessian.shape == (3, 2, 2)
    unit = np.eye(2, dtype=int)
    for c, series in enumerate(result[point]):
        for v in range(2):
            assert gradient[c, v] == series.coefficient(tuple(unit[v]))
            for w in range(2):
                factor = 2 if v == w else 1
                expected = factor * series.coefficient(tuple(unit[v] + unit[w]))
                assert hessian[c, v, w] == pytest.approx(expected, rel=1e-15)


def test_field_derivatives_above_the_order_are_refused(loop_problem):
    with pytest.raises(ValueError, match="exact up to degree 1"):
        evaluate_field(loop_problem, order=1).hessian(0)


LOOP_ELEMENTS = CurrentLoop(radius=1, current=1).elements(64)
OFF_AXIS_POINT = np.array([0.4, -0.3, 0.5])
STEP = 1e-4


def loop_field(point, order, expansion=None):
    midpoints, dl = LOOP_ELEMENTS
    problem = FieldProblem.from_arrays(midpoints, dl, [point], expansion=expansion, dimension=3)
    return evaluate_field(problem, order=order)


@pytest.fixture(scope="module")
def off_axis():
    return loop_field(OFF_AXIS_POINT, order=3, expansion=EXPAND_XYZ)


def central_differences(derivative_at):
    """d/dx_v of derivative_at(point) by central differences, as the last axis."""
    shifts = [(derivative_at(OFF_AXIS_POINT + STEP * unit)
               - derivative_at(OFF_AXIS_POINT - STEP * unit)) / (2 * STEP)
              for unit in np.eye(3)]
    return np.stack(shifts, axis=-1)


def test_loop_field_gradient_is_free_of_divergence_and_curl(off_axis):
    gradient = off_axis.gradient(0)
    scale = np.abs(gradient).max()
    assert gradient.shape == (3, 3)
    assert abs(np.trace(gradient)) < 1e-9 * scale
    assert np.abs(gradient - gradient.T).max() < 1e-9 * scale
    assert np.abs(gradient.imag).max() == 0


def test_loop_field_gradient_matches_central_differences(off_axis):
    numerical = central_differences(lambda p: loop_field(p, order=0).constant_terms()[0])
    gradient = off_axis.gradient(0)
    assert np.abs(gradient - numerical).max() < 1e-6 * np.abs(gradient).max()


def test_loop_field_hessian_is_symmetric_harmonic_and_matches_central_differences(off_axis):
    hessian = off_axis.hessian(0)
    scale = np.abs(hessian).max()
    assert hessian.shape == (3, 3, 3)
    assert np.abs(hessian - hessian.transpose(0, 2, 1)).max() < 1e-9 * scale
    # Away from the wire every component is harmonic, and div B stays 0.
    assert np.abs(np.einsum("cvv->c", hessian)).max() < 1e-9 * scale
    assert np.abs(np.einsum("ccw->w", hessian)).max() < 1e-9 * scale
    numerical = central_differences(lambda p: loop_field(p, 1, EXPAND_XYZ).gradient(0))
    assert np.abs(hessian - numerical).max() < 1e-6 * scale


def test_loop_field_gradient_away_from_the_expansion_point(off_axis):
    shift = np.array([0.01, -0.02, 0.015])
    moved = loop_field(OFF_AXIS_POINT + shift, 1, EXPAND_XYZ).gradient(0)
    # The order-3 gradient series is exact to degree 2: the error is O(|shift|^3).
    assert np.abs(off_axis.gradient(0, at=shift) - moved).max() < 1e-4 * np.abs(moved).max()
    assert np.abs(off_axis.gradient(0) - moved).max() > 1e-2 * np.abs(moved).max()


# Chunks, merging and .npz files


@pytest.mark.parametrize("order", [0, 3])
@pytest.mark.parametrize("chunk_size", [1, 5, 1000])
def test_chunked_with_an_order_equals_a_single_call_bit_for_bit_randomized(problem, chunk_size, order):
    single = evaluate_field(problem, order=order)
    chunked = evaluate_chunked(problem, chunk_size=chunk_size, progress=False, order=order)
    assert chunked.same_bits(single)
    assert chunked.order == order and chunked.exact_degree == order


@pytest.mark.parametrize(("first", "second"), [(2, 3), (None, 2)])
def test_merging_results_of_different_orders_is_refused(loop_problem, first, second):
    parts = [evaluate_field(loop_problem.with_field_points(0, 2), first),
             evaluate_field(loop_problem.with_field_points(2, 4), second)]
    with pytest.raises(ValueError, match="different orders"):
        FieldResult.merge(parts)


@pytest.mark.parametrize("seed", case_seeds(1))
def test_merged_untruncated_results_keep_the_lowest_exact_degree_randomized(seed):
    rng = np.random.default_rng(seed)
    parts = [evaluate_field(random_problem(rng, dimension=1, lowest_degree=lowest, n_sources=2,
                                           n_field_points=1))
             for lowest in (2, 1, 2)]
    assert [part.exact_degree for part in parts] == [31, 15, 31]
    merged = FieldResult.merge(parts)
    assert merged.order is None and merged.exact_degree == 15
    assert merged[0][0].exact_degree == 15


NPZ_CASES = {
    "truncated": (lambda: loop_axis_result(3), 3, 3),
    "order 0": (lambda: loop_axis_result(0), 0, 0),
    "untruncated": (lambda: loop_axis_result(None), None, 15),
    "untruncated, nothing varies": (
        lambda: evaluate_field(UNTRUNCATED_CASES["nothing varies"][0]()), None, None),
}


@pytest.mark.parametrize(("evaluate", "order", "exact_degree"), NPZ_CASES.values(),
                         ids=NPZ_CASES.keys())
def test_npz_round_trip_keeps_order_and_exact_degree(tmp_path, evaluate, order, exact_degree):
    result = evaluate()
    result.save_npz(tmp_path / "field.npz")
    loaded = FieldResult.load_npz(tmp_path / "field.npz")
    assert loaded.same_bits(result)
    assert (loaded.order, loaded.exact_degree) == (order, exact_degree)


def test_npz_without_order_keys_loads_as_untruncated_and_exact(tmp_path, loop_problem):
    result = evaluate_field(loop_problem, order=2)
    np.savez(tmp_path / "old.npz", **result.flat_arrays())
    loaded = FieldResult.load_npz(tmp_path / "old.npz")
    assert loaded.same_bits(result)
    assert loaded.order is None and loaded.exact_degree is None


@pytest.mark.parametrize("chunk_size", [5, _taylor.POINTS_FOR_WHOLE_POINT_ITEMS])
@pytest.mark.parametrize("order", [0, 2])
@pytest.mark.parametrize("kind", ["elements", "segments"])
def test_chunks_of_few_points_keep_the_bits_of_one_call(kind, order, chunk_size):
    """With many sources a call of few field points shares each point's
    sources among the threads; the sum must not depend on how many points a
    chunk holds."""
    rng = np.random.default_rng(7)
    n_sources = 2 * _taylor.MIN_RANGE_SOURCES + 8  # enough for two ranges
    starts, points = rng.normal(size=(n_sources, 3)), rng.normal(size=(37, 3)) * 2
    if kind == "elements":
        problem = FieldProblem.from_arrays(starts, rng.normal(size=(n_sources, 3)), points,
                                           expansion={"x": 0, "z": 1})
    else:
        problem = FieldProblem.from_segments(starts, starts + rng.normal(size=(n_sources, 3)),
                                             rng.normal(size=n_sources), points, expansion={"x": 0, "z": 1})
    whole = evaluate_field(problem, order=order)
    chunked = evaluate_chunked(problem, chunk_size=chunk_size, order=order, progress=False)
    assert chunked.same_bits(whole)
