import random
import re

import numpy as np
import pytest

import zyn_c_backend
from field_batch import WORKED_COEFFS, WORKED_EXPONENTS, WORKED_SHAPES, worked_with
from random_cases import case_seeds
from zyn_tools._taylor import biot_savart_taylor

biot_savart = zyn_c_backend.biot_savart_c_from_flat_numpy

ENTRY_POINTS = {
    "untruncated": biot_savart,
    "truncated": lambda exponents, coeffs, shapes: biot_savart_taylor(exponents, coeffs, shapes, 2),
}
# The layout's rules are the C++ table's (tests/cpp/test_flat_batch.cpp); here
# what the bindings add, empty arrays and conversion, and one message passed
# through by each entry point.
MALFORMED = {
    "empty_shapes": (
        [], [], [], ValueError,
        "shapes has 0 entries; the header needs 4 (n_source_points, n_dl_vectors, n_field_points, dimension)",
    ),
    "negative_dimension": (WORKED_EXPONENTS, WORKED_COEFFS, worked_with(3, -1), ValueError,
                           "shapes[3] (dimension) is negative: -1"),
    "text_argument": ([], [], ["four"], TypeError, "incompatible function arguments"),
    "none_argument": (None, [], [0, 0, 0, 0], TypeError, "incompatible function arguments"),
}


@pytest.mark.parametrize("exponents, coeffs, shapes, error, message", list(MALFORMED.values()), ids=list(MALFORMED))
@pytest.mark.parametrize("entry_point", ENTRY_POINTS)
def test_malformed_input_is_rejected_by_name(entry_point, exponents, coeffs, shapes, error, message):
    call = ENTRY_POINTS[entry_point]
    expected = call(WORKED_EXPONENTS, WORKED_COEFFS, WORKED_SHAPES)
    with pytest.raises(error, match=re.escape(message)):
        call(exponents, coeffs, shapes)
    after = call(WORKED_EXPONENTS, WORKED_COEFFS, WORKED_SHAPES)
    assert all(after[key].tobytes() == expected[key].tobytes() for key in expected)


def is_valid_batch(exponents, coeffs, shapes):
    """The layout's requirements, stated independently of the module."""
    if len(shapes) < 4 or min(shapes[:4]) < 0:
        return False
    n_source_points, n_dl_vectors, n_field_points, dimension = shapes[:4]
    if n_dl_vectors < n_source_points:
        return False
    n_counts = 4 + 3 * (n_source_points + n_dl_vectors + n_field_points)
    if len(shapes) < n_counts or min(shapes[4:n_counts], default=0) < 0:
        return False
    n_terms = sum(shapes[4:n_counts])
    return len(exponents) >= n_terms * dimension and len(coeffs) >= n_terms


def random_valid_batch(rng):
    n_source_points = rng.randrange(3)
    dimension = rng.randrange(3)
    header = [n_source_points, n_source_points + rng.randrange(2), rng.randrange(3), dimension]
    counts = [rng.randrange(3) for _ in range(3 * sum(header[:3]))]
    n_terms = sum(counts)
    exponents = [rng.choice([0, 1]) for _ in range(n_terms * dimension + rng.choice([0, 0, 1]))]
    coeffs = [complex(rng.uniform(-1, 1), rng.uniform(-1, 1)) for _ in range(n_terms + rng.choice([0, 0, 2]))]
    return exponents, coeffs, header + counts + rng.choice([[], [], [-5]])


def mutate(rng, exponents, coeffs, shapes):
    """One of the faults a caller could make, or none."""
    shapes = list(shapes)
    fault = rng.randrange(7)
    if fault == 0:
        shapes[rng.randrange(len(shapes))] = -1
    elif fault == 1:
        shapes = shapes[: rng.randrange(len(shapes))]
    elif fault == 2:
        shapes[rng.randrange(len(shapes))] += 1
    elif fault == 3:
        shapes[1] = shapes[0] - 1
    elif fault == 4:
        exponents = exponents[: rng.randrange(len(exponents) + 1)]
    elif fault == 5:
        coeffs = coeffs[: rng.randrange(len(coeffs) + 1)]
    return exponents, coeffs, shapes


@pytest.mark.parametrize("seed", case_seeds(1))
def test_batches_are_accepted_exactly_when_valid_randomized(seed):
    rng = random.Random(seed)
    outcomes = {True: 0, False: 0}
    for case in range(300):
        exponents, coeffs, shapes = mutate(rng, *random_valid_batch(rng))
        valid = is_valid_batch(exponents, coeffs, shapes)
        outcomes[valid] += 1
        context = f"case {case}: shapes {shapes}, {len(exponents)} exponents, {len(coeffs)} coeffs"
        call = (np.array(exponents, dtype=np.int32), np.array(coeffs, dtype=np.complex128), shapes)
        if valid:
            assert biot_savart(*call)["shapes"][0] == shapes[2], context
        else:
            with pytest.raises(ValueError):
                biot_savart(*call)
                pytest.fail(context)
    assert min(outcomes.values()) > 30, outcomes
