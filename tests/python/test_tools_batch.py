"""Building input batches and reading results: the flat layout, round trips
through the back end, and the checks on a problem before it is sent."""

import doctest

import numpy as np
import pytest

import zyn_c_backend
import zyn_tools
from random_cases import case_seeds
from zyn_tools import FieldProblem, Series, SeriesGroup, evaluate_field, expand_points

MU_0_4PI = 1e-7


def constant(value):
    return Series.constant(value, 2)


def worked_example():
    """One source, dl and field point in two variables; the source's z series
    has two terms, dl's y and z are empty."""
    source = [constant(0.5), constant(-0.25), Series([[0, 0], [0, 1]], [0.1, 1.0])]
    dl = [constant(0.3), Series.zero(2), Series.zero(2)]
    field_point = [Series.variable(0, 2), constant(0.7), constant(1.2)]
    return FieldProblem.from_vectors([source], [dl], [field_point])


def test_package_docstring_example_runs():
    outcome = doctest.testmod(zyn_tools)
    assert outcome.attempted > 0 and outcome.failed == 0


def test_worked_example_packs_into_the_flat_layout():
    batch = worked_example().input_batch()
    assert batch.shapes.tolist() == [1, 1, 1, 2, 1, 1, 2, 1, 0, 0, 1, 1, 1]
    assert batch.all_exponents.tolist() == [0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0]
    assert batch.all_coeffs.tolist() == [0.5, -0.25, 0.1, 1.0, 0.3, 1.0, 0.7, 1.2]
    assert batch.all_exponents.dtype == np.int32 and batch.shapes.dtype == np.int32
    assert batch.all_coeffs.dtype == np.complex128


def test_round_trip_equals_the_hand_laid_batch():
    shapes = np.array([1, 1, 1, 2, 1, 1, 2, 1, 0, 0, 1, 1, 1], np.int32)
    exponents = np.array([0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0], np.int32)
    coeffs = np.array([0.5, -0.25, 0.1, 1.0, 0.3, 1.0, 0.7, 1.2], complex)
    by_hand = zyn_c_backend.biot_savart_c_from_flat_numpy(exponents, coeffs, shapes)

    result = evaluate_field(worked_example())
    arrays = result.flat_arrays()
    for key in ("exponents", "coeffs", "shapes"):
        assert arrays[key].tobytes() == by_hand[key].tobytes(), key
    offsets = np.concatenate(([0], np.cumsum(by_hand["shapes"][1:])))
    for c in range(3):
        part = slice(offsets[c], offsets[c + 1])
        expected = Series(by_hand["exponents"][part], by_hand["coeffs"][part])
        assert result.component(0, c) == expected


def direct_field(sources, dl, points):
    """Biot-Savart sum of constant elements, straight from the formula."""
    r = points[:, np.newaxis, :] - sources[np.newaxis, :, :]
    distance = np.linalg.norm(r, axis=2)[..., np.newaxis]
    return MU_0_4PI * np.sum(np.cross(dl[np.newaxis], r) / distance**3, axis=1)


@pytest.fixture(params=case_seeds(1))
def random_elements(request):
    rng = np.random.default_rng(request.param)
    sources = rng.normal(size=(7, 3))
    dl = rng.normal(size=(7, 3))
    points = rng.normal(size=(5, 3)) + [4.0, 0.0, 0.0]
    return sources, dl, points


def test_constant_problem_matches_the_formula_randomized(random_elements):
    sources, dl, points = random_elements
    result = evaluate_field(FieldProblem.from_arrays(sources, dl, points))
    assert result.dimension == 0
    assert np.allclose(result.constant_terms(), direct_field(sources, dl, points), rtol=1e-12)


def test_expanded_series_match_the_formula_at_displaced_points_randomized(random_elements):
    sources, dl, points = random_elements
    problem = FieldProblem.from_arrays(sources, dl, points, expansion={"x": 1, "z": 0})
    result = evaluate_field(problem)
    assert result.dimension == 2
    dz, dx = 0.01, -0.02
    moved = points + [dx, 0.0, dz]
    expected = direct_field(sources, dl, moved)
    computed = np.array([[s.evaluate([dz, dx]) for s in result[i]] for i in range(len(result))])
    assert np.allclose(computed, expected, rtol=1e-10, atol=0)


def test_expand_points_adds_the_chosen_variables():
    group = expand_points([[1.0, 0.0, 2.0]], {"y": 1, 2: 0}, dimension=2)
    x, y, z = group.to_series()
    assert x.as_dict() == {(0, 0): 1 + 0j}
    assert y.as_dict() == {(0, 1): 1 + 0j}  # a zero constant is no term
    assert z.as_dict() == {(0, 0): 2 + 0j, (1, 0): 1 + 0j}


def test_series_group_slices_and_concatenates():
    series = [Series.from_dict({(k,): k + 1.0, (k + 1,): 1j}, 1) for k in range(5)]
    group = SeriesGroup.from_series(series, 1)
    assert group.slice(1, 4).to_series() == series[1:4]
    merged = SeriesGroup.concatenate([group.slice(0, 2), group.slice(2, 2), group.slice(2, 5)])
    assert merged.to_series() == series


def test_series_group_keeps_the_lowest_exact_degree():
    series = [Series.from_dict({(k,): 1.0, (k + 1,): 2.0}, 1) for k in range(4)]
    exact = [Series(item.exponents, item.coeffs, degree)
             for item, degree in zip(series, (None, 5, 3, None))]
    assert SeriesGroup.from_series(series, 1).exact_degree is None
    group = SeriesGroup.from_series(exact, 1)
    assert group.exact_degree == 3
    assert group.slice(0, 1).exact_degree == 3
    assert [item.exact_degree for item in group.to_series()] == [3] * 4
    assert group.series(0, exact_degree=1).exact_degree == 1
    assert SeriesGroup.from_series(exact[:2], 1).exact_degree == 5
    plain = SeriesGroup.from_series(series, 1)
    assert SeriesGroup.concatenate([plain, group]).exact_degree == 3
    assert SeriesGroup.concatenate([plain, plain]).exact_degree is None
    assert SeriesGroup.add(plain, group).exact_degree == 3
    with pytest.raises(TypeError, match="exact_degree must be an integer or None"):
        SeriesGroup(plain.counts, plain.exponents, plain.coeffs, 2.5)


def test_from_vectors_infers_the_dimension_and_accepts_numbers():
    problem = FieldProblem.from_vectors(
        [[0, 0, 0]], [[0, 0, 1]], [[1.0, 0, Series.variable(2, 3)]]
    )
    assert problem.dimension == 3
    assert problem.field_points.to_series()[0] == Series.constant(1.0, 3)


SOURCES = [[0.0, 0.0, 0.0]]
DL = [[0.0, 0.0, 1.0]]
POINTS = [[1.0, 0.0, 0.0]]


@pytest.mark.parametrize(
    ("make", "error", "message"),
    [
        (lambda: FieldProblem.from_arrays([[0, 0]], DL, POINTS), ValueError,
         r"source_points must have shape \(n, 3\)"),
        (lambda: FieldProblem.from_arrays(SOURCES, [[0, 0, 1], [0, 1]], POINTS * 2), ValueError,
         "dl_vectors is not a regular array"),
        (lambda: FieldProblem.from_arrays(SOURCES, [[0, 0, "a"]], POINTS), TypeError,
         "dl_vectors must hold numbers"),
        (lambda: FieldProblem.from_arrays(SOURCES, DL, [[np.inf, 0, 0]]), ValueError,
         "field_points must be finite"),
        (lambda: FieldProblem.from_arrays(SOURCES * 2, DL, POINTS), ValueError,
         "2 source points but 1 dl vectors"),
        (lambda: FieldProblem.from_arrays(SOURCES, DL, POINTS, {"w": 0}), ValueError,
         "unknown coordinate 'w'"),
        (lambda: FieldProblem.from_arrays(SOURCES, DL, POINTS, {"x": "0"}), TypeError,
         "must be an integer index"),
        (lambda: FieldProblem.from_arrays(SOURCES, DL, POINTS, {"x": -1}), ValueError,
         "must not be negative"),
        (lambda: FieldProblem.from_arrays(SOURCES, DL, POINTS, {"x": 2}, dimension=2),
         ValueError, "variable index 2 does not exist in dimension 2"),
        (lambda: FieldProblem.from_arrays(SOURCES, DL, POINTS, ["x"]), TypeError,
         "expansion must map coordinates"),
        (lambda: FieldProblem.from_vectors(SOURCES, DL, [[1, 0, Series.zero(2)]], dimension=1),
         ValueError, r"field_points\[0\] has a series of dimension 2"),
        (lambda: FieldProblem.from_vectors(SOURCES, DL, [[1, 0, Series.zero(1), 4]]),
         ValueError, r"field_points\[0\] has 4 components"),
        (lambda: FieldProblem.from_vectors(SOURCES, DL, [[1, None, Series.zero(1)]]),
         TypeError, r"field_points\[0\] holds a NoneType"),
        (lambda: FieldProblem(expand_points(SOURCES, {}, 1), expand_points(DL, {}, 1),
                              expand_points(POINTS, {}, 2)),
         ValueError, "source_points has dimension 1, but field_points has 2"),
        (lambda: FieldProblem(expand_points(SOURCES, {}, 1), expand_points(DL, {}, 1),
                              expand_points(POINTS, {}, 1).slice(0, 2)),
         ValueError, "field_points holds 2 series, not three per vector"),
        (lambda: SeriesGroup(np.array([2], np.int32), np.zeros((1, 1), np.int32),
                             np.zeros(1, complex)),
         ValueError, "counts add up to 2 terms, but there are 1 exponent rows"),
        (lambda: SeriesGroup(np.array([-1, 1]), np.zeros((0, 1), np.int32), np.zeros(0, complex)),
         ValueError, "counts must not be negative"),
        # 2^32 + 1 would wrap to a count of 1, matching the single term.
        (lambda: SeriesGroup(np.array([2**32 + 1]), np.zeros((1, 1), np.int32), np.zeros(1, complex)),
         ValueError, "counts must fit in 32 bits, found 4294967297"),
        (lambda: SeriesGroup(np.array([1]), np.zeros((1, 1)), np.zeros(1, complex)),
         TypeError, "exponents must hold integers"),
        # A wrong kind of value is a TypeError, a wrong shape or size a ValueError, as in _checks.
        (lambda: SeriesGroup(np.array([1.0]), np.zeros((1, 1), np.int32), np.zeros(1, complex)),
         TypeError, "counts must hold integers, got dtype float64"),
        (lambda: SeriesGroup(np.array([[1]]), np.zeros((1, 1), np.int32), np.zeros(1, complex)),
         ValueError, r"counts must have one axis, got shape \(1, 1\)"),
        (lambda: SeriesGroup.from_series([Series.zero(1), "x"], 1), TypeError,
         "series 1 is a str, not a Series"),
    ],
)
def test_invalid_problems_are_rejected_before_the_back_end(make, error, message):
    with pytest.raises(error, match=message):
        make()
