"""The truncated engine at the limits of its inputs: problems of any length
scale, field points next to an element, non-finite input and output,
points far along a segment's line, and header values beyond 32 bits."""

import math
import warnings

import numpy as np
import pytest

import taylor_reference as reference
from engine_output import assert_fields_match, read_engine_output
from field_batch import constant, constant_vectors, segment_batch, varying_point
from zyn_tools import FieldProblem, circular_loop, evaluate_field
from zyn_tools._taylor import biot_savart_segments_taylor, biot_savart_taylor, segment_field_expansion

XYZ = {"x": 0, "y": 1, "z": 2}
POINTS = np.array([[0.2, 0.0, 0.3], [0.05, 0.4, -0.25]])
LOOP = circular_loop(radius=0.7, current=1.5, n_segments=16, center=(0.0, 0.1, 0.2))


def scaled_problem(kind, scale):
    """The same problem with every length times `scale`: the loop as
    elements (dl is a current times a length) or segments, or as a coil."""
    starts, ends, points = scale * LOOP.starts, scale * LOOP.ends, scale * POINTS
    if kind == "elements":
        dl = (ends - starts) * LOOP.currents[:, None]
        return FieldProblem.from_arrays((starts + ends) / 2, dl, points, expansion=XYZ)
    if kind == "segments":
        return FieldProblem.from_segments(starts, ends, LOOP.currents, points, expansion=XYZ)
    return FieldProblem.from_coils([circular_loop(0.7 * scale, 1.5, 16, center=(0.0, 0.1 * scale, 0.2 * scale))],
                                   points, expansion=XYZ)


def coefficients(result):
    """{(series, exponents): coefficient} of a FieldResult."""
    field = result.field
    series = np.repeat(np.arange(field.n_series), field.counts)
    return {(int(s), tuple(int(e) for e in row)): complex(c)
            for s, row, c in zip(series, field.exponents, field.coeffs)}


# B(s x) = B(x) / s: a coefficient of degree d in the field point's
# displacement (a length too) scales as s^-(1 + d). Extreme scales, where
# coefficients of degree 2 leave the double range, are checked at order 0.
SCALES = [(scale, order) for scale in (1e-15, 1e-9, 1e-3, 1e3, 1e9, 1e15) for order in (0, 2)]
SCALES += [(scale, 0) for scale in (1e-160, 1e150, 1e160)]


@pytest.mark.parametrize("kind", ["elements", "segments", "coils"])
@pytest.mark.parametrize("scale, order", SCALES, ids=[f"{s:g}-N{o}" for s, o in SCALES])
def test_field_of_a_scaled_problem_is_scaled_back(kind, scale, order):
    unit = coefficients(evaluate_field(scaled_problem(kind, 1.0), order=order))
    scaled = coefficients(evaluate_field(scaled_problem(kind, scale), order=order))
    assert unit and scaled.keys() == unit.keys(), f"{len(scaled)} terms, expected {len(unit)}"
    largest = {}
    for (series, exponents), value in unit.items():
        key = (series // 3, sum(exponents))
        largest[key] = max(largest.get(key, 0.0), abs(value))
    for (series, exponents), value in unit.items():
        back = scaled[series, exponents] * scale ** (1 + sum(exponents))
        assert abs(back - value) <= 1e-13 * largest[series // 3, sum(exponents)], (series, exponents)


# An element and a field point `offset` apart in a problem whose other
# element is 1 m away: within 1e-8 of the problem's extent (about 1 m) the
# pair adds nothing; farther out it adds its field, however small the
# offset in metres. A problem of that one pair alone is never skipped.
@pytest.mark.parametrize("offset, with_far_element, skipped", [
    (0.0, True, True),
    (1e-9, True, True),
    (1e-7, True, False),
    (1e-9, False, False),
    (1e-15, False, False),
], ids=["coincident", "within-1e-8-of-the-extent", "beyond", "alone-1e-9", "alone-1e-15"])
@pytest.mark.parametrize("order", [0, 2])
def test_an_element_is_skipped_only_within_the_extents_tolerance(offset, with_far_element, skipped, order):
    sources = [[0.0, 0.0, 0.0]] + ([[1.0, 0.0, 0.0]] * with_far_element)
    dl = [[0.0, 0.0, 1e-9]] + ([[0.0, 0.0, 1.0]] * with_far_element)
    both = evaluate_field(FieldProblem.from_arrays(sources, dl, [[offset, 0, 0]], expansion=XYZ), order=order)
    without = evaluate_field(FieldProblem.from_arrays(sources[1:], dl[1:], [[offset, 0, 0]], expansion=XYZ),
                             order=order)
    near = (both - without).values()[0]
    if skipped:
        assert np.all(near == 0), near
    else:
        # B_y = 1e-7 dl_z / offset^2 from the near element alone.
        assert near[1].real == pytest.approx(1e-16 / offset**2, rel=1e-12)


ENTRY_POINTS = ["elements", "segments", "expansion"]
WHERE = ["source", "strength", "field point"]


def batch_with(entry_point, where, value):
    """A valid call of the entry point with one input number replaced by
    `value`: a source coordinate, the dl vector or current, or a field
    point coordinate."""
    if entry_point == "expansion":
        arrays = {"starts": np.array([[0.0, 0, 0]]), "ends": np.array([[1.0, 0, 0]]), "currents": np.array([1.0]),
                  "field_points": np.array([[0.5, 0.3, 0.1]])}
        name = {"source": "starts", "strength": "currents", "field point": "field_points"}[where]
        arrays[name].flat[0] = value.real
        return lambda order: segment_field_expansion(arrays["starts"], arrays["ends"], arrays["currents"],
                                                     np.array([0, 1]), arrays["field_points"], order)
    if entry_point == "elements":
        problem = FieldProblem.from_arrays([[1.0, 0, 0]], [[0, 1.0, 0]], [[0.2, 0.1, 0.3]], expansion=XYZ)
        exponents, coeffs, shapes = problem.input_batch()
        first_term = {"source": 0, "strength": 1, "field point": 2}[where]
        function = biot_savart_taylor
    else:
        problem = FieldProblem.from_segments([[0.1, 0, 0]], [[1.0, 0, 0]], [1.0], [[0.5, 0.3, 0.1]], expansion=XYZ)
        exponents, coeffs, shapes = problem.segment_batch()
        first_term = {"source": 0, "strength": 2, "field point": 3}[where]
        function = biot_savart_segments_taylor
    coeffs = coeffs.copy()
    coeffs[first_term] = value
    return lambda order: function(exponents, coeffs, shapes, order)


# The expansion takes real numbers only.
NON_FINITE = [(entry_point, complex(value)) for entry_point in ENTRY_POINTS
              for value in (math.nan, math.inf, -math.inf, complex(0.5, math.nan))
              if entry_point != "expansion" or complex(value).imag == 0]


@pytest.mark.parametrize("order", [0, 1, 3])
@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("entry_point, value", NON_FINITE, ids=[f"{e}-{v}" for e, v in NON_FINITE])
def test_non_finite_input_is_refused_at_every_order(entry_point, value, where, order):
    call = batch_with(entry_point, where, value)
    with pytest.raises(ValueError, match="not finite"):
        call(order)


# Far along the segment's line its field comes from r1 x (a - b): r1 x r2
# cancels there, to 2.4e-11 at (1e6, 1e-3, 0). (segment end, field point)
FAR_ALONG = [((1.0, 0.0, 0.0), (1e6, 1e-3, 0.0)), ((1.0, 0.0, 0.0), (-3e5, 2e-3, -1e-3)),
             ((0.0, 0.0, 1.0), (0.5, 1e-7, 2e8))]


@pytest.mark.slow
@pytest.mark.parametrize("order", [0, 2])
@pytest.mark.parametrize("end, point", FAR_ALONG, ids=[str(p) for _, p in FAR_ALONG])
def test_far_along_the_line_the_field_keeps_its_digits(end, point, order):
    geometry = (constant_vectors([(0.0, 0.0, 0.0)], 3), constant_vectors([end], 3), [constant(1.0, 3)],
                [varying_point(point, 3)])
    arrays = segment_batch(*geometry, 3)
    expected = reference.biot_savart_segments_taylor(*arrays, order)
    assert_fields_match(read_engine_output(biot_savart_segments_taylor(*arrays, order), 1, 3), expected, order,
                        f"point {point}")
    expansion = segment_field_expansion(np.zeros((1, 3)), np.array([end]), np.array([1.0]), np.array([0, 1]),
                                        np.array([point]), order)[0, 0, :, 0]
    values = np.array([complex(expected[0][c].get((0, 0, 0), 0)).real for c in range(3)])
    assert np.abs(expansion - values).max() <= 1e-14 * np.abs(values).max()


# Close to a source, coefficients of high degree leave the double range
# (degree d grows like distance^-d): they come back as they are with a
# warning, the lower ones as at a lower order. (entry point, orders)
@pytest.mark.parametrize("entry_point, low_order, high_order", [("elements", 30, 160), ("expansion", 20, 60)])
def test_coefficients_beyond_the_double_range_are_reported(entry_point, low_order, high_order):
    if entry_point == "elements":
        arrays = FieldProblem.from_arrays([[0.0, 0, 0]], [[0, 0, 1.0]], [[1e-3, 0, 0]],
                                          expansion={"x": 0}).input_batch()

        def field(order):
            return biot_savart_taylor(*arrays, order)["coeffs"]
    else:
        def field(order):
            return segment_field_expansion(np.array([[0.0, 0, 0]]), np.array([[1.0, 0, 0]]), np.array([1.0]),
                                           np.array([0, 1]), np.array([[0.5, 1e-7, 0]]), order)[0, 0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        low = field(low_order)
    with pytest.warns(RuntimeWarning, match=r"beyond the double range .* the lowest of degree \d+"):
        high = field(high_order)
    assert not np.all(np.isfinite(high))
    np.testing.assert_array_equal(high[..., :low.shape[-1]], low)


@pytest.mark.parametrize("pack", [
    lambda: FieldProblem.from_arrays(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 3)),
                                     dimension=2**31).input_batch(),
    lambda: FieldProblem.from_segments(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros(0), np.zeros((0, 3)),
                                       dimension=2**31).segment_batch(),
], ids=["elements", "segments"])
def test_a_header_value_beyond_32_bits_is_named(pack):
    with pytest.raises(ValueError, match=r"dimension is 2147483648, more than .* 32-bit"):
        pack()
