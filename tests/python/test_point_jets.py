"""Constant sources at field points moving in their own coordinates reach the
vector jets as plain arrays (point_jets.py), without the flat batch of
series: the same field, bit for bit and term for term, as the batch path,
which the tests reach by turning the plain path off."""

import numpy as np
import pytest

from random_cases import case_seeds
from zyn_tools import FieldProblem, Series, SeriesGroup, evaluate_chunked, evaluate_field, sources
from zyn_tools._taylor import MAX_JET_ORDER, element_point_jets, segment_point_jets
from zyn_tools.composition import CoilSources
from zyn_tools.geometry import circular_loop
from zyn_tools.point_jets import JetField, point_shifts


def elements(rng, size, expansion, dimension):
    points = size * rng.uniform(-1.5, 1.5, (7, 3))
    source_points = size * rng.uniform(-1, 1, (40, 3))
    points[0] = source_points[5]  # on an element
    return FieldProblem.from_arrays(source_points, 1e-2 * size * rng.uniform(-1, 1, (40, 3)), points,
                                    expansion=expansion, dimension=dimension)


def segments(rng, size, expansion, dimension):
    vertices = size * rng.uniform(-1, 1, (41, 3))
    points = size * rng.uniform(-1.5, 1.5, (7, 3))
    points[0] = (vertices[3] + vertices[4]) / 2  # on a segment
    points[1] = vertices[10]  # on two segments' ends
    points[2, 2] = 0  # a coordinate without a constant term
    return FieldProblem.from_segments(vertices[:-1], vertices[1:], rng.uniform(-2, 2, 40), points,
                                      expansion=expansion, dimension=dimension)


def assert_same_field(got, expected):
    assert np.array_equal(got.counts, expected.counts)
    assert type(got.rows) is type(expected.rows)
    assert np.array_equal(got.rows.storage, expected.rows.storage)
    assert np.array_equal(got.coeffs.view(np.int64), expected.coeffs.view(np.int64))


def batch_path_field(problem, order, monkeypatch):
    with monkeypatch.context() as patch:
        patch.setattr(sources, "jet_arrays", lambda *arguments: None)
        return evaluate_field(problem, order).field


@pytest.mark.parametrize("seed", case_seeds(2))
@pytest.mark.parametrize("size", [1.0, 1e25], ids=["metres", "beyond_the_engines_unit"])
@pytest.mark.parametrize(("expansion", "dimension"),
                         [({"x": 0, "y": 1, "z": 2}, None), ({"z": 1, "x": 3}, 6), ({"y": 2}, None),
                          (None, 2)],
                         ids=["xyz", "z_and_x_of_six", "y_as_x2", "constant_points"])
@pytest.mark.parametrize("kind", [elements, segments], ids=["elements", "segments"])
def test_plain_arrays_give_the_batch_paths_bits_randomized(kind, expansion, dimension, size, seed,
                                                           monkeypatch):
    problem = kind(np.random.default_rng(seed), size, expansion, dimension)
    for order in range(MAX_JET_ORDER + 2):  # above the jets: the batch path for both
        assert_same_field(evaluate_field(problem, order).field, batch_path_field(problem, order, monkeypatch))


@pytest.mark.parametrize(("expansion", "dimension"),
                         [({"x": 0, "y": 1, "z": 2}, None), ({"z": 1, "x": 3}, 6), ({"y": 2}, None),
                          ({"x": 1, "y": 0}, 2), (None, 2)],
                         ids=["xyz", "z_and_x_of_six", "y_as_x2", "x_and_y_swapped", "constant_points"])
@pytest.mark.parametrize("kind", [elements, segments], ids=["elements", "segments"])
def test_values_and_derivatives_read_off_the_jets_are_those_of_the_terms(kind, expansion, dimension):
    problem = kind(np.random.default_rng(11), 1.0, expansion, dimension)
    for order in range(MAX_JET_ORDER + 1):
        field = evaluate_field(problem, order).field
        assert isinstance(field, JetField)
        # Read before the terms are made, then compared with the terms' own tables.
        read = [field.constant_terms(), field.first_derivatives(), field.second_derivatives()]
        terms = SeriesGroup(field.counts, field.rows, field.coeffs)
        expected = [terms.constant_terms(), terms.first_derivatives(), terms.second_derivatives()]
        for got, want in zip(read, expected, strict=True):
            assert got.shape == want.shape
            assert got.tobytes() == want.tobytes()


@pytest.mark.parametrize("kind", [elements, segments], ids=["elements", "segments"])
def test_the_value_does_not_depend_on_the_order(kind):
    """Bit for bit among the orders of the closed forms (to 2); order 3 takes
    the jet recurrence, which rounds otherwise."""
    problem = kind(np.random.default_rng(8), 1.0, {"x": 0, "y": 1, "z": 2}, None)
    values = [evaluate_field(problem, order).values() for order in range(3)]
    assert all(value.tobytes() == values[0].tobytes() for value in values)


def assert_same_terms(got, expected):
    """The same terms, their coefficients to rounding."""
    assert np.array_equal(got.counts, expected.counts)
    assert np.array_equal(got.rows.storage, expected.rows.storage)
    np.testing.assert_allclose(got.coeffs, expected.coeffs, rtol=1e-15, atol=0)


# Constant points: the composition took the value from jets of the full
# order, the shortcut from jets of order 0, each to rounding.
@pytest.mark.parametrize(("expansion", "dimension", "compare"),
                         [({"x": 0, "y": 1, "z": 2}, None, assert_same_field),
                          ({"z": 1, "x": 3}, 6, assert_same_field), (None, 2, assert_same_terms)],
                         ids=["xyz", "z_and_x_of_six", "constant_points"])
def test_a_fixed_coil_skips_the_composition_and_keeps_its_terms(expansion, dimension, compare, monkeypatch):
    coils = [circular_loop(0.3, 1e3, 24, center=(0.0, 0.0, z)) for z in (-0.1, 0.2)]
    points = np.random.default_rng(4).uniform(-0.2, 0.2, (5, 3))
    points[0] = coils[0].starts[3]  # on a coil
    problem = FieldProblem.from_coils(coils, points, expansion=expansion, dimension=dimension)
    for order in range(MAX_JET_ORDER + 2):
        fixed = evaluate_field(problem, order).field
        with monkeypatch.context() as patch:
            patch.setattr(CoilSources, "fixed_field", lambda *arguments: None)
            compare(fixed, evaluate_field(problem, order).field)


def test_chunks_share_the_sources_arrays_and_the_bits():
    rng = np.random.default_rng(3)
    problem = segments(rng, 1.0, {"x": 0, "y": 1, "z": 2}, None)
    whole = evaluate_field(problem, 2).field
    chunked = evaluate_chunked(problem, chunk_size=3, order=2).field
    # The chunks' jets join into one field that still reads off its jets.
    assert isinstance(chunked, JetField)
    assert chunked.second_derivatives().tobytes() == whole.second_derivatives().tobytes()
    assert_same_field(chunked, whole)
    # Fields of other orders (or kinds) join as terms.
    mixed = SeriesGroup.concatenate([evaluate_field(problem.with_field_points(0, 3), order).field
                                     for order in (1, 2)])
    assert not isinstance(mixed, JetField)
    assert_same_field(mixed.slice(9, 18), evaluate_field(problem.with_field_points(0, 3), 2).field)
    source = problem.sources[0]
    assert source.starts.real_constants is source.starts.real_constants  # computed once


def shifted_points(coefficient=1.0, variables=(0, 1, 2), constant=0.5):
    series = [Series.constant(constant, 4) + coefficient * Series.variable(v, 4) if v >= 0
              else Series.constant(constant, 4) for v in variables]
    return SeriesGroup.from_series(series + series, 4)


@pytest.mark.parametrize("group", [
    shifted_points(coefficient=2.0),
    shifted_points(coefficient=1j),
    shifted_points(constant=0.5j),
    shifted_points(variables=(0, 0, 1)),
    SeriesGroup.from_series([Series.variable(0, 2) * Series.variable(0, 2), Series.constant(1.0, 2),
                             Series.constant(1.0, 2)], 2),
    SeriesGroup.from_series([Series.variable(0, 2), Series.constant(1.0, 2), Series.constant(1.0, 2),
                             Series.variable(1, 2), Series.constant(1.0, 2), Series.constant(1.0, 2)], 2),
    SeriesGroup.from_series([Series.variable(0, 2) + Series.variable(1, 2), Series.constant(1.0, 2),
                             Series.constant(1.0, 2)], 2),
], ids=["scaled", "imaginary_shift", "complex_point", "one_variable_twice", "quadratic",
        "variable_differs_by_point", "two_variables_in_a_coordinate"])
def test_points_that_the_jets_do_not_take_as_arrays(group):
    assert point_shifts(group) is None


def test_shifted_points_as_arrays():
    shifts = point_shifts(shifted_points(variables=(2, -1, 0)))
    assert shifts.variables == (2, -1, 0)
    assert np.array_equal(shifts.values, np.full((2, 3), 0.5))


@pytest.mark.parametrize(("call", "message"), [
    (lambda: element_point_jets(np.zeros((2, 3)), np.zeros((2, 3)), np.ones((1, 3)), MAX_JET_ORDER + 1),
     "order must be at most MAX_JET_ORDER"),
    (lambda: element_point_jets(np.zeros((2, 3)), np.zeros((3, 3)), np.ones((1, 3)), 1),
     r"dl_vectors must have shape \(2, 3\)"),
    (lambda: segment_point_jets(np.zeros((2, 3)), np.ones((2, 3)), np.ones(2), [[np.nan, 0, 0]], 1),
     r"field_points\[0, 0\] is not finite"),
    (lambda: segment_point_jets(np.zeros((2, 3)), np.ones((2, 3)), np.ones(3), np.ones((1, 3)), 1),
     r"currents must have shape \(2\)"),
    (lambda: segment_point_jets(np.zeros((2, 3)), np.ones((2, 3)), np.ones(2), np.ones((1, 3)), -1),
     "order must not be negative"),
])
def test_plain_array_entries_refuse_bad_arguments(call, message):
    with pytest.raises(ValueError, match=message):
        call()


@pytest.mark.parametrize("values", [np.array([1.5, -0.0, 0.0, -2.0, 3e300, 0.0]), np.array([1.0, 2j, 0.0])],
                         ids=["real_with_signed_zeros", "complex"])
def test_constants_known_at_once_are_those_read_back(values):
    group = SeriesGroup.of_constants(values.astype(np.complex128), 2)
    read_back = SeriesGroup(group.counts, group.rows, group.coeffs).real_constants
    if read_back is None:
        assert group.real_constants is None
    else:
        assert group.real_constants.tobytes() == read_back.tobytes()
