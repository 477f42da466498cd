"""The int32 arguments (all_exponents, shapes) of every flat entry point take
any array whose values int32 holds exactly, and refuse any other with a
ValueError naming the entry, before anything is computed."""

import re

import numpy as np
import pytest

import zyn_c_backend
from zyn_tools import _taylor

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

# The counts of the layout's worked example (dimension 2; the source's z and
# the field point's x depend on a variable), and a segment batch: one segment
# from (1 + x0, 0, 0) to (0, 1, 0) with current 1, field at (0, 0, 0.5).
FIELD_BATCH = (
    [0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0],
    [0.5, -0.2, 0.1, 0.05, 0.02, 1.0, 0.5, -0.4],
    [1, 1, 1, 2, 1, 1, 2, 1, 0, 0, 1, 1, 1],
)
SEGMENT_BATCH = (
    [0, 0, 1, 0, 0, 0, 0, 0, 0, 0],
    [1.0, 1.0, 1.0, 1.0, 0.5],
    [1, 1, 2, 2, 0, 0, 0, 1, 0, 1, 0, 0, 1],
)

ENTRY_POINTS = {
    "c_backend": (zyn_c_backend.biot_savart_c_from_flat_numpy, FIELD_BATCH),
    "taylor": (lambda e, c, s: _taylor.biot_savart_taylor(e, c, s, 3), FIELD_BATCH),
    "segments": (lambda e, c, s: _taylor.biot_savart_segments_taylor(e, c, s, 3), SEGMENT_BATCH),
}
ARGUMENTS = {"all_exponents": 0, "shapes": 2}
# The entry each case changes: an exponent of the first series (0 or 1 in
# every batch), a term count of 1.
ENTRY = {"all_exponents": 3, "shapes": 5}


def with_value(values, index, value, dtype):
    array = np.array(values, dtype=dtype)
    array[index] = value
    return array


def object_list(values, index, value):
    values = list(values)
    values[index] = value
    return values


INT32_FAULT = "which int32 cannot hold"
REFUSED = {
    # name: (make the argument from its values and the entry, the entry's text, the fault)
    "int64_past_int32": (lambda v, k: with_value(v, k, 2**32 + 1, np.int64), "4294967297", INT32_FAULT),
    "int64_below_int32": (lambda v, k: with_value(v, k, INT32_MIN - 1, np.int64), "-2147483649", INT32_FAULT),
    "uint32_past_int32": (lambda v, k: with_value(v, k, 2**31, np.uint32), "2147483648", INT32_FAULT),
    "uint64_huge": (lambda v, k: with_value(v, k, 2**64 - 1, np.uint64), "18446744073709551615", INT32_FAULT),
    "float_fraction": (lambda v, k: with_value(v, k, 1.9, np.float64), "1.9", "not an integer"),
    "float_small_fraction": (lambda v, k: with_value(v, k, 1 + 2**-52, np.float64), "1.0000000000000002",
                             "not an integer"),
    "float_past_int32": (lambda v, k: with_value(v, k, 2.0**31, np.float64), "2147483648.0", INT32_FAULT),
    "float_nan": (lambda v, k: with_value(v, k, np.nan, np.float64), "nan", "not an integer"),
    "float_inf": (lambda v, k: with_value(v, k, -np.inf, np.float64), "-inf", "not an integer"),
    "float32_fraction": (lambda v, k: with_value(v, k, 0.5, np.float32), "0.5", "not an integer"),
    "longdouble_fraction": (lambda v, k: with_value(v, k, np.longdouble(1) + np.longdouble(2) ** -60, np.longdouble),
                            str(np.longdouble(1) + np.longdouble(2) ** -60), "not an integer"),
    "complex_imaginary": (lambda v, k: with_value(v, k, 1 + 1j, np.complex128), "(1+1j)", "not an integer"),
    "list_huge_int": (lambda v, k: object_list(v, k, 2**70), str(2**70), INT32_FAULT),
    "list_int_past_int32": (lambda v, k: object_list(v, k, 2**31), "2147483648", INT32_FAULT),
    "list_fraction": (lambda v, k: object_list(v, k, 2.5), "2.5", "not an integer"),
}
if np.finfo(np.longdouble).eps == np.finfo(np.float64).eps:  # no extended precision here
    del REFUSED["longdouble_fraction"]


@pytest.mark.parametrize("argument", ARGUMENTS)
@pytest.mark.parametrize("entry_point", ENTRY_POINTS)
@pytest.mark.parametrize("case", REFUSED)
def test_inexact_values_are_refused_by_entry(entry_point, argument, case):
    function, batch = ENTRY_POINTS[entry_point]
    make, text, fault = REFUSED[case]
    position, entry = ARGUMENTS[argument], ENTRY[argument]
    arguments = list(batch)
    arguments[position] = make(batch[position], entry)
    message = f"{argument}[{entry}] is {text}, {fault}"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        function(*arguments)


def test_the_first_inexact_entry_is_named_in_c_order_of_a_two_axis_array():
    exponents = np.asfortranarray(np.array(FIELD_BATCH[0], dtype=np.float64).reshape(-1, 2))
    exponents[1, 1] = 0.5  # entry 3 in C order
    exponents[5, 0] = 7.5  # entry 10
    with pytest.raises(ValueError, match=re.escape("all_exponents[3] is 0.5, not an integer")):
        zyn_c_backend.biot_savart_c_from_flat_numpy(exponents, FIELD_BATCH[1], FIELD_BATCH[2])


@pytest.mark.parametrize("entry_point", ["c_backend", "taylor"])
def test_refusal_comes_before_any_computation(entry_point):
    # Ten thousand sources and a field point linear in 3 variables: the
    # untruncated module would compute for half an hour.
    n = 10_000
    shapes = [n, n, 1, 3] + [1] * (6 * n) + [2, 2, 2]
    constant_terms = np.zeros((6 * n, 3))
    field_point_terms = np.array([[0, 0, 0], [1, 0, 0], [0, 0, 0], [0, 1, 0], [0, 0, 0], [0, 0, 0.5]])
    exponents = np.concatenate((constant_terms, field_point_terms)).ravel()
    coeffs = np.ones(6 * n + 6)
    with pytest.raises(ValueError, match=re.escape(f"all_exponents[{exponents.size - 1}] is 0.5, not an integer")):
        ENTRY_POINTS[entry_point][0](exponents, coeffs, shapes)


def exact_forms(values):
    """Forms whose every value int32 holds exactly (values are small and
    non-negative)."""
    return {
        "float64": np.array(values, dtype=np.float64),
        "float32": np.array(values, dtype=np.float32),
        "float16": np.array(values, dtype=np.float16),
        "int64": np.array(values, dtype=np.int64),
        "uint64": np.array(values, dtype=np.uint64),
        "uint8": np.array(values, dtype=np.uint8),
        "int8": np.array(values, dtype=np.int8),
        "complex_real": np.array(values, dtype=np.complex128),
        "list_of_ints": list(values),
        "list_of_floats": [float(v) for v in values],
        "object_array": np.array(values, dtype=object),
        "int64_two_axis": np.array(values + [0] * (len(values) % 2), dtype=np.int64).reshape(-1, 2),
    }


EXACT_FORMS = list(exact_forms([0]))


def assert_same_output(got, want):
    for key in ("exponents", "coeffs", "shapes"):
        assert got[key].dtype == want[key].dtype and got[key].shape == want[key].shape, key
        assert got[key].tobytes() == want[key].tobytes(), key


@pytest.mark.parametrize("argument", ARGUMENTS)
@pytest.mark.parametrize("entry_point", ENTRY_POINTS)
@pytest.mark.parametrize("form", EXACT_FORMS)
def test_exact_values_give_the_int32_result(entry_point, argument, form):
    function, batch = ENTRY_POINTS[entry_point]
    position = ARGUMENTS[argument]
    int32_arguments = [np.array(batch[0], np.int32), np.array(batch[1], np.complex128), np.array(batch[2], np.int32)]
    arguments = list(int32_arguments)
    arguments[position] = exact_forms(batch[position])[form]
    expected = function(*int32_arguments)
    assert expected["coeffs"].size > 0
    assert_same_output(function(*arguments), expected)


def test_bools_convert_as_zero_and_one():
    exponents = np.array(FIELD_BATCH[0], dtype=bool)
    expected = zyn_c_backend.biot_savart_c_from_flat_numpy(FIELD_BATCH[0], FIELD_BATCH[1], FIELD_BATCH[2])
    assert_same_output(zyn_c_backend.biot_savart_c_from_flat_numpy(exponents, FIELD_BATCH[1], FIELD_BATCH[2]), expected)


@pytest.mark.parametrize("value", [INT32_MAX, INT32_MIN])
def test_int32_limits_given_as_int64_pass_the_conversion(value):
    """They reach the batch checks, which name them as term counts."""
    shapes = with_value(FIELD_BATCH[2], 5, value, np.int64)
    message = ("all_exponents has 16 entries" if value > 0
               else "shapes[5] (term count of source point 0, component y) is negative")
    with pytest.raises(ValueError, match=re.escape(message)):
        zyn_c_backend.biot_savart_c_from_flat_numpy(FIELD_BATCH[0], FIELD_BATCH[1], shapes)


@pytest.mark.parametrize(
    "argument",
    [["four"], None, {"a": 1}],
    ids=["text", "none", "dict"],
)
def test_arguments_numpy_cannot_read_as_numbers_stay_type_errors(argument):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        zyn_c_backend.biot_savart_c_from_flat_numpy(FIELD_BATCH[0], FIELD_BATCH[1], argument)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _taylor.biot_savart_taylor(argument, FIELD_BATCH[1], FIELD_BATCH[2], 2)
