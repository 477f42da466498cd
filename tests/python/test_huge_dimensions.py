"""A huge dimension with little to compute: the engines get only the
variables the inputs use, problems keep no row of `dimension` zeros per
term, and what the dimension does cost (a name per variable) is refused at
once when it cannot fit."""

import tracemalloc

import numpy as np
import pytest

import zyn_c_backend
from zyn_tools import FieldProblem, ResultTooLarge, Series, _taylor, circular_loop, cost, evaluate_field
from zyn_tools.monomials import KeyRows
from zyn_tools.sources import SegmentSources

LOOP = circular_loop(0.7, 1.5, 12)
POINTS = np.array([[0.1, 0.2, 0.3], [0.3, -0.1, 0.2]])


def elements(dimension, variable):
    """Elements of the loop, field points moved along y by `variable`."""
    return FieldProblem.from_arrays(LOOP.starts, LOOP.ends - LOOP.starts, POINTS, expansion={"y": variable},
                                    dimension=dimension)


def segments(dimension, variable):
    """The loop's segments, its first start moved along z by `variable`."""
    start = [Series.constant(value, dimension) for value in LOOP.starts[0]]
    start[2] = start[2] + Series.variable(variable, dimension)
    starts = [tuple(start)] + [tuple(row) for row in LOOP.starts[1:]]
    return FieldProblem.from_segments(starts, LOOP.ends, LOOP.currents, POINTS, dimension=dimension)


# (problem of dimension and variable, order, the engine calls' dimensions):
# every engine and term layout. Constant elements up to order 3 go to the
# vector jets as plain arrays, in the points' three coordinates.
CASES = {
    "elements, order 0": (elements, 0, ["point jets"]),
    "elements, order 3 (keys)": (elements, 3, ["point jets"]),
    "elements, order 4 (keys)": (elements, 4, [1]),
    "segments, order 2 (keys)": (segments, 2, [1]),
    "elements, untruncated (dense rows)": (elements, None, [1]),
}


def engine_call(problem, order):
    """The engine's own field of `problem`, given every variable."""
    source, = problem.evaluated_sources
    batch = source.batch(problem.field_points)
    if order is None:
        return zyn_c_backend.biot_savart_c_from_flat_numpy(*batch)
    if isinstance(source, SegmentSources):
        return _taylor.biot_savart_segments_taylor(*batch, order, keyed=True)
    return _taylor.biot_savart_taylor(*batch, order, keyed=True)


@pytest.mark.parametrize(("make", "order", "calls"), CASES.values(), ids=CASES.keys())
def test_unused_variables_never_reach_the_engine_and_change_nothing(monkeypatch, make, order, calls):
    """Variable 5 of 9: the engine computes in one variable (or in the
    points' coordinates), and the field is the one the engine gives in all
    nine, bit for bit."""
    problem = make(9, 5)
    whole = engine_call(problem, order)
    dimensions = []
    for module, name in ((_taylor, "biot_savart_taylor"), (_taylor, "biot_savart_segments_taylor"),
                         (zyn_c_backend, "biot_savart_c_from_flat_numpy")):
        engine = getattr(module, name)

        def spy(exponents, coeffs, shapes, *rest, engine=engine, **options):
            dimensions.append(int(shapes[3 if engine is not _taylor.biot_savart_segments_taylor else 2]))
            return engine(exponents, coeffs, shapes, *rest, **options)
        monkeypatch.setattr(module, name, spy)
    point_jets = _taylor.element_point_jets

    def point_jets_spy(*arguments):
        dimensions.append("point jets")
        return point_jets(*arguments)
    monkeypatch.setattr(_taylor, "element_point_jets", point_jets_spy)
    field = evaluate_field(problem, order).field
    assert dimensions == calls
    assert np.array_equal(field.counts, whole["shapes"][1:])
    assert field.coeffs.tobytes() == whole["coeffs"].tobytes()
    if "monomial_keys" in whole:
        assert isinstance(field.rows, KeyRows) and np.array_equal(field.rows.key_array, whole["monomial_keys"])
    else:
        assert np.array_equal(field.exponents, whole["exponents"])


@pytest.mark.parametrize(("make", "order"), [(elements, 2), (segments, 1)], ids=["elements", "segments"])
def test_a_variable_far_beyond_the_others_keeps_its_number(make, order):
    """Variable 999,999 of a million is read back as itself. The million
    names x0, x1, ... are made once; beyond them the call costs what its
    few terms do (a dense row alone would be 4 MB)."""
    small, huge = make(1, 0).with_field_points(0, 1), make(10**6, 999_999).with_field_points(0, 1)
    evaluate_field(huge, order)
    tracemalloc.start()
    try:
        field = evaluate_field(huge, order).field
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    expected = evaluate_field(small, order).field
    assert field.coeffs.tobytes() == expected.coeffs.tobytes()
    assert set(field.rows.key_array.ravel()) <= {999_999, 10**6}
    assert np.array_equal((field.rows.key_array == 999_999).sum(axis=1), expected.exponents[:, 0])
    assert peak < 2**20


# (dimension, field points, order): little or nothing to compute, but a name per variable.
REFUSED = {
    "2**31 - 1, no field point, order 0": (2**31 - 1, 0, 0),
    "2**31 - 1, no field point, untruncated": (2**31 - 1, 0, None),
    "10**9, one field point, order 2": (10**9, 1, 2),
}


@pytest.mark.parametrize(("dimension", "n_points", "order"), REFUSED.values(), ids=REFUSED.keys())
def test_a_dimension_whose_names_do_not_fit_is_refused_at_once(monkeypatch, dimension, n_points, order):
    monkeypatch.setattr(cost, "available_memory", lambda: 16 * 2**30)
    tracemalloc.start()
    try:
        problem = FieldProblem.from_arrays(LOOP.starts, LOOP.ends - LOOP.starts, POINTS[:n_points],
                                           expansion={"x": 7}, dimension=dimension)
        with pytest.raises(ResultTooLarge, match=r"GiB for the names of the variables\), but 16 GiB"):
            evaluate_field(problem, order)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 2**20


def test_field_points_of_a_huge_dimension_are_keyed_by_their_variable():
    problem = FieldProblem.from_coils([LOOP], POINTS, expansion={"x": 4, "z": 2**31 - 2}, dimension=2**31 - 1)
    rows = problem.field_points.rows
    assert isinstance(rows, KeyRows) and rows.width == 1
    assert sorted(set(rows.key_array.ravel())) == [4, 2**31 - 2, 2**31 - 1]
    np.testing.assert_array_equal(problem.sources[0].point_values(problem.field_points), POINTS)
