"""Terms keyed by their variables: a field in many variables from moving coils
keeps each term's variables with repetition instead of a row of every
variable's exponent, and reads, adds, derives and saves as dense rows do."""

import numpy as np
import pytest

from field_batch import random_affine_batch
from random_cases import case_seeds
from zyn_tools import FieldProblem, FieldResult, ResultFileError, Series, SeriesGroup, _taylor, evaluate_field
from zyn_tools.geometry import circular_loop
from zyn_tools.monomials import DenseRows, KeyRows, dense_to_keys, keys_to_dense
from zyn_tools.result import first_derivatives, second_derivatives

POINTS = np.array([[0.01, 0.0, 0.0], [0.0, 0.012, 0.01], [-0.01, 0.004, -0.02]])


def moving_loops(n_loops, current=False):
    """Loops along z, each moved by six variables of its own (and its current)."""
    per_loop = 7 if current else 6
    loops = [circular_loop(0.05, 100.0, 16, center=(0.0, 0.0, 0.02 * k)) for k in range(n_loops)]
    return [loop.moving(displacement=tuple(range(per_loop * k, per_loop * k + 3)),
                        rotation=tuple(range(per_loop * k + 3, per_loop * k + 6)),
                        current=per_loop * k + 6 if current else None)
            for k, loop in enumerate(loops)]


def dense_copy(group):
    return SeriesGroup(group.counts, group.exponents, group.coeffs, group.exact_degree)


def random_keyed_group(rng, n_series, dimension, width):
    counts = rng.integers(0, 6, n_series)
    keys = np.sort(rng.integers(0, dimension + 1, (counts.sum(), width)), axis=1).astype(np.int32)
    coeffs = rng.normal(size=counts.sum()) + 1j * rng.normal(size=counts.sum())
    return SeriesGroup(counts, KeyRows.checked(keys, dimension), coeffs)


@pytest.fixture(scope="module")
def keyed_result():
    problem = FieldProblem.from_coils(moving_loops(3, current=True), POINTS, expansion={"x": 21})
    return evaluate_field(problem, order=2)


def test_moving_coils_keep_keys_as_wide_as_the_order(keyed_result):
    rows = keyed_result.field.rows
    assert isinstance(rows, KeyRows) and rows.width == 2 and rows.dimension == 22
    assert np.array_equal(rows.degrees(), keyed_result.field.exponents.sum(axis=1))
    # Every term lies within one loop's variables and the field point's.
    terms = keys_to_dense(rows.key_array, 22) > 0
    loop_of_variable = np.append(np.arange(21) // 7, -1)
    for used in terms:
        loops = set(loop_of_variable[np.flatnonzero(used)]) - {-1}
        assert len(loops) <= 1


def test_keys_cost_the_order_not_the_dimension():
    problem = FieldProblem.from_coils(moving_loops(40), POINTS[:1])
    field = evaluate_field(problem, order=1).field
    keyed = field.rows.storage.nbytes
    assert field.dimension == 240 and keyed * 100 < field.exponents.nbytes
    assert keyed <= field.coeffs.nbytes


@pytest.mark.parametrize("seed", case_seeds(6))
def test_keys_and_dense_rows_convert_both_ways_randomized(seed):
    rng = np.random.default_rng(seed)
    dimension, width = int(rng.integers(1, 9)), int(rng.integers(1, 5))
    group = random_keyed_group(rng, 4, dimension, width)
    dense = group.exponents
    assert np.array_equal(dense.sum(axis=1), group.rows.degrees())
    assert np.array_equal(dense_to_keys(dense, width), group.rows.key_array)


@pytest.mark.parametrize("seed", case_seeds(4))
def test_renumbered_keys_put_each_variable_in_its_place_randomized(seed):
    rng = np.random.default_rng(seed)
    local, width = int(rng.integers(1, 6)), int(rng.integers(1, 5))
    dimension = local + int(rng.integers(0, 20))
    variables = np.sort(rng.choice(dimension, local, replace=False))
    rows = random_keyed_group(rng, 4, local, width).rows
    renumbered = rows.renumbered(variables, dimension)
    expected = np.zeros((len(rows), dimension), np.int32)
    expected[:, variables] = rows.dense()
    assert renumbered.dimension == dimension
    assert np.array_equal(renumbered.dense(), expected)
    assert np.all(np.diff(renumbered.key_array, axis=1) >= 0)


@pytest.mark.parametrize("seed", case_seeds(6))
def test_keyed_groups_add_and_derive_as_dense_ones_randomized(seed):
    rng = np.random.default_rng(seed)
    dimension = int(rng.integers(1, 7))
    first, second = (random_keyed_group(rng, 5, dimension, 2) for _ in range(2))
    keyed = SeriesGroup.add(first, second)
    dense = SeriesGroup.add(dense_copy(first), dense_copy(second))
    assert isinstance(keyed.rows, KeyRows) and isinstance(dense.rows, DenseRows)
    for index in range(5):
        assert keyed.series(index).as_dict() == pytest.approx(dense.series(index).as_dict())
    for derivatives in (first_derivatives, second_derivatives):
        assert np.allclose(derivatives(keyed, 2), derivatives(dense, 2), rtol=0, atol=1e-14)
    mixed = SeriesGroup.add(first, dense_copy(second))
    assert isinstance(mixed.rows, DenseRows)
    assert np.array_equal(mixed.exponents, dense.exponents) and np.array_equal(mixed.coeffs, dense.coeffs)


def test_keyed_fields_superpose_scale_and_merge(keyed_result):
    doubled = keyed_result + keyed_result
    assert isinstance(doubled.field.rows, KeyRows)
    assert doubled.same_bits(2 * keyed_result)
    halves = FieldResult.merge([keyed_result, keyed_result])
    assert isinstance(halves.field.rows, KeyRows) and halves.n_field_points == 6
    assert np.array_equal(halves.gradients()[3:], keyed_result.gradients())


def test_gradients_and_hessians_of_keyed_fields_match_each_series(keyed_result):
    gradients, hessians = keyed_result.gradients(), keyed_result.hessians()
    for point in range(len(POINTS)):
        for axis, series in enumerate(keyed_result[point]):
            assert np.array_equal(gradients[point, axis], series.gradient())
            assert np.allclose(hessians[point, axis], series.hessian(), rtol=1e-15, atol=0)


def test_keyed_results_save_as_keys_and_load_back(tmp_path, keyed_result):
    keyed_result.save_npz(tmp_path / "keyed.npz")
    with np.load(tmp_path / "keyed.npz") as data:
        assert "exponents" not in data and data["monomial_keys"].shape[1] == 2
    loaded = FieldResult.load_npz(tmp_path / "keyed.npz")
    assert isinstance(loaded.field.rows, KeyRows) and loaded.same_bits(keyed_result)
    # A dense file of the same field (as older versions wrote) loads to the same series.
    np.savez(tmp_path / "dense.npz", **keyed_result.flat_arrays())
    dense = FieldResult.load_npz(tmp_path / "dense.npz")
    assert np.array_equal(dense.gradients(), keyed_result.gradients())


@pytest.mark.parametrize("change, message", [
    (lambda arrays: arrays.update(monomial_keys=arrays["monomial_keys"][:, ::-1]), "ascending"),
    (lambda arrays: arrays.update(monomial_keys=arrays["monomial_keys"] + 1), "lie in 0 .. 22"),
    (lambda arrays: arrays.pop("dimension"), "needs 'dimension'"),
    (lambda arrays: arrays.pop("monomial_keys"), "'exponents'"),
])
def test_broken_keyed_files_are_refused_by_name(tmp_path, keyed_result, change, message):
    arrays = dict(keyed_result.stored_arrays())
    change(arrays)
    np.savez(tmp_path / "broken.npz", **arrays)
    with pytest.raises(ResultFileError, match=message):
        FieldResult.load_npz(tmp_path / "broken.npz")


@pytest.mark.parametrize("seed", case_seeds(8))
def test_series_gradient_and_hessian_equal_their_derivatives_randomized(seed):
    rng = np.random.default_rng(seed)
    dimension = int(rng.integers(1, 6))
    exponents = rng.integers(0, 3, (12, dimension))
    series = Series(exponents, rng.normal(size=12) + 1j * rng.normal(size=12))
    unit = np.eye(dimension, dtype=np.int64)
    assert np.array_equal(series.gradient(), [series.derivative(row) for row in unit])
    expected = [[series.derivative(row + column) for column in unit] for row in unit]
    assert np.allclose(series.hessian(), expected, rtol=1e-15, atol=0)
    with pytest.raises(ValueError, match="degree 2 is not known"):
        Series(exponents, np.ones(12), exact_degree=1).hessian()


@pytest.mark.parametrize("order", [0, 1, 3])
@pytest.mark.parametrize("seed", case_seeds(3))
def test_engine_keys_are_its_exponent_rows_randomized(seed, order):
    rng = np.random.default_rng(seed)
    dimension = int(rng.integers(1, 6))
    batch = random_affine_batch(rng, 3, 2, dimension)
    rows = _taylor.biot_savart_taylor(*batch, order)
    keyed = _taylor.biot_savart_taylor(*batch, order, keyed=True)
    assert keyed.keys() == {"monomial_keys", "coeffs", "shapes"}
    assert keyed["monomial_keys"].shape == (len(rows["coeffs"]), order)
    assert np.array_equal(keys_to_dense(keyed["monomial_keys"], dimension), rows["exponents"])
    for name in ("coeffs", "shapes"):
        assert np.array_equal(keyed[name], rows[name])


def test_segment_fields_in_many_variables_come_keyed():
    """A loop displaced by variables 37, 38, 39 of 40, through the general
    engine: keys of the order's width, the same field as dense rows."""
    starts, ends, currents = circular_loop(0.05, 100.0, 16).expanded(40, displacement=(37, 38, 39))
    problem = FieldProblem.from_segments(starts, ends, currents, POINTS, dimension=40)
    result = evaluate_field(problem, order=2)
    assert isinstance(result.field.rows, KeyRows) and result.field.rows.width == 2
    batch = problem.segment_batch()
    dense = _taylor.biot_savart_segments_taylor(*batch, 2)
    assert np.array_equal(result.field.exponents, dense["exponents"])
    assert np.array_equal(result.field.coeffs, dense["coeffs"])


def keyed_and_dense_series(rng, dimension, width, exact_degree=None):
    """One series both ways: its terms keyed, and as dense rows."""
    n_terms = int(rng.integers(1, 9))
    keys = np.sort(rng.integers(0, dimension + 1, (n_terms, width)), axis=1).astype(np.int32)
    coeffs = rng.normal(size=n_terms) + 1j * rng.normal(size=n_terms)
    keyed = Series(KeyRows(keys, dimension), coeffs, exact_degree)
    return keyed, Series(keys_to_dense(keys, dimension), coeffs, exact_degree)


@pytest.mark.parametrize("seed", case_seeds(10))
def test_keyed_series_keep_the_back_ends_order_and_compute_as_dense_ones_randomized(seed):
    rng = np.random.default_rng(seed)
    dimension, width = int(rng.integers(3, 9)), int(rng.integers(1, 4))
    (a, dense_a), (b, dense_b) = (keyed_and_dense_series(rng, dimension, width, 4) for _ in range(2))
    assert isinstance(a.rows, KeyRows) and a == dense_a
    assert np.array_equal(a.exponents, dense_a.exponents) and np.array_equal(a.coeffs, dense_a.coeffs)
    for keyed, dense in ((a + b, dense_a + dense_b), (a * b, dense_a * dense_b), (2.5 * a - b, 2.5 * dense_a - dense_b),
                         (a.quotient(1 + b), dense_a.quotient(1 + dense_b))):
        assert np.array_equal(keyed.exponents, dense.exponents)
        assert np.allclose(keyed.coeffs, dense.coeffs, rtol=1e-14, atol=1e-14)
    values = rng.normal(size=(dimension, 5))
    assert np.allclose(a.evaluate(values), dense_a.evaluate(values), rtol=1e-13)
    for exponent in [*dense_a.exponents[:3], np.zeros(dimension, np.int64)]:
        assert a.coefficient(tuple(exponent)) == dense_a.coefficient(tuple(exponent))
    assert np.array_equal(a.gradient(), dense_a.gradient())
    assert np.allclose(a.hessian(), dense_a.hessian(), rtol=1e-15, atol=0)


def test_series_of_a_keyed_result_stay_keyed(keyed_result):
    b_x = keyed_result[1][0]
    assert isinstance(b_x.rows, KeyRows) and b_x.rows.width <= 2
    assert b_x.as_dict() == dense_copy(keyed_result.field).series(3).as_dict()
