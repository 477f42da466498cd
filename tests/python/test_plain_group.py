"""Real points and currents kept as numbers (PlainGroup): their terms, made
when read, are those of the same numbers given as complex series, and what
the plain path reads without making them agrees with those terms."""

import pickle
from dataclasses import replace

import numpy as np
import pytest

from zyn_tools import FieldProblem, SeriesGroup, evaluate_field, expand_points
from zyn_tools.plain_group import PlainGroup, point_terms
from zyn_tools.point_jets import point_shifts

POINTS = np.array([[1.0, 0.0, -2.5], [-0.0, 3.0, 0.25], [0.0, 0.0, 0.0], [7.0, -1.0, 1e-300]])

CASES = {
    "constants": ({}, 2),
    "one shifted coordinate": ({"z": 1}, 2),
    "all three": ({"x": 0, "y": 1, "z": 2}, 3),
    "one variable twice": ({"x": 0, "y": 0}, 1),
    "huge dimension": ({"y": 40_000}, 50_000),
}


def terms_of(group):
    return group.counts.tolist(), group.exponents.tolist(), group.coeffs.tolist()


def with_terms(group):
    """The group's terms as a group of terms."""
    return SeriesGroup(group.counts, group.rows, group.coeffs)


def general(points, expansion, dimension):
    """The same points as series with complex coefficients, the general path."""
    variables = {"xyz".index(c): k for c, k in expansion.items()}
    return point_terms(np.asarray(points, np.complex128).reshape(-1, 3), variables, dimension)


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("points", [POINTS, np.zeros((0, 3))], ids=["points", "none"])
def test_terms_and_readers_match_the_general_group(case, points):
    expansion, dimension = CASES[case]
    plain = expand_points(points, expansion, dimension)
    assert isinstance(plain, PlainGroup)
    reference = general(points, expansion, dimension)
    # Read before the terms exist, then compare with the terms.
    read = (plain.n_series, plain.dimension, plain.used_variables().tolist(),
            plain.constant_terms().tolist(), plain.real_constants)
    shifts = point_shifts(plain)
    assert terms_of(plain) == terms_of(reference)
    assert read[:4] == (reference.n_series, reference.dimension, reference.used_variables().tolist(),
                        reference.constant_terms().tolist())
    expected_constants = reference.real_constants
    assert (read[4] is None) == (expected_constants is None)
    if expected_constants is not None:
        assert read[4].tobytes() == expected_constants.tobytes()  # -0.0 reads as 0.0, as the terms give
    expected_shifts = point_shifts(SeriesGroup(reference.counts, reference.rows, reference.coeffs))
    assert (shifts is None) == (expected_shifts is None)
    if shifts is not None:
        assert shifts.variables == expected_shifts.variables
        assert shifts.values.tobytes() == expected_shifts.values.tobytes()


@pytest.mark.parametrize("start, stop", [(0, 6), (3, 12), (0, 0), (1, 5), (4, 12)])
@pytest.mark.parametrize("expansion", [{}, {"x": 0, "z": 1}])
def test_slices_are_the_slices_of_the_terms(start, stop, expansion):
    plain = expand_points(POINTS, expansion, 2)
    reference = general(POINTS, expansion, 2)
    assert terms_of(plain.slice(start, stop)) == terms_of(reference.slice(start, stop))


def test_pickled_and_concatenated_groups_keep_their_terms():
    plain = expand_points(POINTS, {"y": 0}, 1)
    copy = pickle.loads(pickle.dumps(plain))
    assert terms_of(copy) == terms_of(plain)
    both = plain.concatenate([plain, copy])
    assert type(both) is SeriesGroup
    assert terms_of(both) == terms_of(SeriesGroup.concatenate([general(POINTS, {"y": 0}, 1)] * 2))


def test_complex_points_keep_the_general_path():
    group = expand_points(POINTS + 0.5j, {"x": 0}, 1)
    assert not isinstance(group, PlainGroup)
    assert terms_of(group) == terms_of(general(POINTS + 0.5j, {"x": 0}, 1))
    # A complex array with no imaginary part holds plain numbers.
    assert isinstance(expand_points(POINTS.astype(np.complex128), {}, 0), PlainGroup)


@pytest.mark.parametrize("bad, message", [(np.nan, "must be finite"), (np.inf, "must be finite")])
def test_non_finite_points_are_refused(bad, message):
    points = POINTS.copy()
    points[1, 2] = bad
    with pytest.raises(ValueError, match=message):
        expand_points(points, {}, 0)


def test_a_problem_of_plain_numbers_gives_the_bits_of_its_terms():
    """Sources, currents and field points kept as numbers against the same
    groups with their terms made: the field is the same, bit for bit."""
    rng = np.random.default_rng(3)
    starts, ends = rng.normal(size=(40, 3)), rng.normal(size=(40, 3))
    points = rng.normal(size=(12, 3)) + [0, 0, 4]
    plain = FieldProblem.from_segments(starts, ends, rng.normal(size=40), points, expansion={"x": 0, "z": 1})
    (segments,) = plain.sources
    made = FieldProblem(plain.source_points, plain.dl_vectors, with_terms(plain.field_points),
                        (replace(segments, starts=with_terms(segments.starts), ends=with_terms(segments.ends),
                                 currents=with_terms(segments.currents)),))
    assert all(isinstance(group, PlainGroup) for group in (segments.starts, segments.currents, plain.field_points))
    for order in (0, 2, 5):
        assert evaluate_field(plain, order=order).same_bits(evaluate_field(made, order=order))


def test_a_problem_keeps_its_numbers_when_the_callers_arrays_change():
    rng = np.random.default_rng(9)
    starts, ends, points = rng.normal(size=(6, 3)), rng.normal(size=(6, 3)), rng.normal(size=(3, 3)) + 3
    currents = rng.uniform(1, 2, 6)
    problem = FieldProblem.from_segments(starts, ends, currents, points, expansion={"z": 0})
    before = evaluate_field(problem, order=2)
    for array in (starts, ends, currents, points):
        array *= 2.0
    assert evaluate_field(problem, order=2).same_bits(before)
