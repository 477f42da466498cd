"""Reading the engines' output as fields and comparing fields coefficient by
coefficient: a field is, per field point, three dicts {exponents: coefficient}."""

import numpy as np

from field_batch import output_series

RELATIVE_TOLERANCE = 1e-11
# A reference term this large against its degree's largest cannot be an exact
# zero in double precision, so it must be present.
PRESENCE_THRESHOLD = 1e-9


def read_engine_output(result, n_points, dimension):
    """The engine's output as a field, checking the documented layout on the way."""
    assert int(result["shapes"][0]) == n_points
    assert len(result["shapes"]) == 1 + 3 * n_points
    assert result["exponents"].dtype == np.int32 and result["coeffs"].dtype == np.complex128
    assert result["exponents"].shape == (len(result["coeffs"]), dimension)
    field = []
    for terms in output_series(result):
        degrees = [sum(e) for e, _ in terms]
        assert degrees == sorted(degrees), "terms not in graded order"
        assert all(c != 0 for _, c in terms), "exact-zero coefficient stored"
        as_dict = dict(terms)
        assert len(as_dict) == len(terms), "exponent vector repeated in one series"
        field.append(as_dict)
    return [field[k : k + 3] for k in range(0, len(field), 3)]


def largest_magnitude(field):
    return max((abs(c) for components in field for series in components for c in series.values()), default=0.0)


def coefficient_mismatches(got, expected, order, overall_scale, relative_tolerance):
    """Descriptions of the coefficients of `got` that differ from `expected`
    by more than the tolerance of their degree."""
    problems = [f"term {e} of degree {sum(e)} above the order" for e in got if sum(e) > order]
    for degree in range(order + 1):
        expected_here = {e: complex(c) for e, c in expected.items() if sum(e) == degree}
        got_here = {e: complex(c) for e, c in got.items() if sum(e) == degree}
        degree_scale = max((abs(c) for c in expected_here.values()), default=0.0)
        tolerance = relative_tolerance * (degree_scale if degree_scale > 0 else overall_scale)
        for e, value in expected_here.items():
            if abs(value) > PRESENCE_THRESHOLD * degree_scale and e not in got_here:
                problems.append(f"term {e} missing, expected {value}")
        for e in expected_here.keys() | got_here.keys():
            error = abs(got_here.get(e, 0) - expected_here.get(e, 0))
            if error > tolerance:
                problems.append(f"term {e}: got {got_here.get(e, 0)}, expected {expected_here.get(e, 0)}")
    return problems


def assert_fields_match(got, expected, order, context, relative_tolerance=RELATIVE_TOLERANCE):
    assert len(got) == len(expected), f"{context}: {len(got)} field points, expected {len(expected)}"
    overall_scale = largest_magnitude(expected)
    problems = []
    for point, (got_point, expected_point) in enumerate(zip(got, expected)):
        for axis, got_series, expected_series in zip("xyz", got_point, expected_point):
            found = coefficient_mismatches(got_series, expected_series, order, overall_scale, relative_tolerance)
            problems += [f"point {point} B_{axis} {p}" for p in found]
    assert not problems, f"{context}: {len(problems)} mismatches, first: " + "; ".join(problems[:5])
