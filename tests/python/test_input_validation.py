import random
import re

import numpy as np
import pytest

import zyn_c_backend
from field_batch import WORKED_COEFFS, WORKED_EXPONENTS, WORKED_SHAPES, worked_with
from random_cases import case_seeds

biot_savart = zyn_c_backend.biot_savart_c_from_flat_numpy

INT32_MAX = 2**31 - 1

MALFORMED = {
    "empty_shapes": (
        [], [], [], ValueError,
        "shapes has 0 entries; the header needs 4 (n_source_points, n_dl_vectors, n_field_points, dimension)",
    ),
    "header_cut_short": ([], [], [1, 1, 1], ValueError, "shapes has 3 entries; the header needs 4"),
    "negative_source_points": (WORKED_EXPONENTS, WORKED_COEFFS, worked_with(0, -1), ValueError,
                               "shapes[0] (n_source_points) is negative: -1"),
    "negative_dl_vectors": (WORKED_EXPONENTS, WORKED_COEFFS, worked_with(1, -1), ValueError,
                            "shapes[1] (n_dl_vectors) is negative: -1"),
    "negative_field_points": (WORKED_EXPONENTS, WORKED_COEFFS, worked_with(2, -2), ValueError,
                              "shapes[2] (n_field_points) is negative: -2"),
    "negative_dimension": (WORKED_EXPONENTS, WORKED_COEFFS, worked_with(3, -1), ValueError,
                           "shapes[3] (dimension) is negative: -1"),
    "source_points_past_range": ([], [], [715827883, 715827883, 0, 1], ValueError,
                                 "shapes[0] (n_source_points) is 715827883, more than the layout allows (715827882)"),
    "fewer_dl_vectors_than_sources": (WORKED_EXPONENTS, WORKED_COEFFS, worked_with(1, 0), ValueError,
                                      "shapes[1] (n_dl_vectors) is 0, fewer than n_source_points (1)"),
    "last_count_missing": (WORKED_EXPONENTS, WORKED_COEFFS, WORKED_SHAPES[:-1], ValueError,
                           "shapes[12] (term count of field point 0, component z) is missing: "
                           "shapes has 12 entries, its header announces 13"),
    "header_announces_more_points": (WORKED_EXPONENTS, WORKED_COEFFS, worked_with(2, 1000), ValueError,
                                     "shapes[13] (term count of field point 1, component x) is missing"),
    "negative_term_count": (WORKED_EXPONENTS, WORKED_COEFFS, worked_with(6, -3), ValueError,
                            "shapes[6] (term count of source point 0, component z) is negative: -3"),
    "exponents_short": (WORKED_EXPONENTS[:-1], WORKED_COEFFS, WORKED_SHAPES, ValueError,
                        "all_exponents has 15 entries; the term counts need 16 (8 terms of dimension 2)"),
    "coefficients_short": (WORKED_EXPONENTS, WORKED_COEFFS[:-1], WORKED_SHAPES, ValueError,
                           "all_coeffs has 7 entries; the term counts need 8"),
    "huge_count": (WORKED_EXPONENTS, WORKED_COEFFS, worked_with(10, INT32_MAX), ValueError,
                   "all_exponents has 16 entries; the term counts need 4294967308 (2147483654 terms of dimension 2)"),
    "exponent_count_overflows": ([], [], [1, 1, 1, INT32_MAX] + [INT32_MAX] * 9, ValueError,
                                 "the term counts add up to 19327352823 terms, more exponents than can be addressed"),
    "text_argument": ([], [], ["four"], TypeError, "incompatible function arguments"),
    "none_argument": (None, [], [0, 0, 0, 0], TypeError, "incompatible function arguments"),
}


@pytest.mark.parametrize("exponents, coeffs, shapes, error, message", list(MALFORMED.values()), ids=list(MALFORMED))
def test_malformed_input_is_rejected_by_name(exponents, coeffs, shapes, error, message):
    with pytest.raises(error, match=re.escape(message)):
        biot_savart(exponents, coeffs, shapes)
    result = biot_savart(WORKED_EXPONENTS, WORKED_COEFFS, WORKED_SHAPES)
    assert result["shapes"].tolist() == [1, 0, 1, 1]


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
