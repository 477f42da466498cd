import gc
import importlib
import os
import shutil
import subprocess
import sys
import types

import numpy as np
import pytest

import malloc_stats
import zyn_c_backend
from field_batch import affine, build_batch, constant_vector

biot_savart = zyn_c_backend.biot_savart_c_from_flat_numpy

SIGNATURE = (
    "biot_savart_c_from_flat_numpy("
    "arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], "
    "arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128], "
    "arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.int32]) -> dict"
)


def two_point_batch(dimension=2):
    """Two sources, three dl vectors, two field points with linear terms."""
    d = dimension
    sources = [constant_vector((0.0, 0.5, -0.2), d), constant_vector((1.0, -0.5, 0.1), d)]
    dl_vectors = [constant_vector((0.0, 0.1, 0.02), d), constant_vector((0.05, 0.0, -0.1), d)]
    dl_vectors.append(constant_vector((9.0, 9.0, 9.0), d))
    field_points = [
        [affine(0.3, {0: 0.1}, d), affine(0.2, {d - 1: 0.05}, d), affine(1.5, {}, d)],
        [affine(-2.0, {}, d), affine(0.4, {0: -0.1}, d), affine(0.7, {d - 1: 0.2}, d)],
    ]
    return build_batch(sources, dl_vectors, field_points, d)


@pytest.fixture(scope="module")
def batch():
    return two_point_batch()


@pytest.fixture(scope="module")
def expected(batch):
    result = biot_savart(*batch)
    return {key: array.copy() for key, array in result.items()}


def assert_same_result(result, expected):
    assert list(result) == ["exponents", "coeffs", "shapes"]
    for key in expected:
        assert result[key].dtype == expected[key].dtype
        np.testing.assert_array_equal(result[key], expected[key], strict=True)


# ---------------------------------------------------------------- surface


def test_module_docstring_and_attributes():
    assert zyn_c_backend.__doc__ == "C++ backend (C-style interface) for ZYNLibrary operations"
    public = {name for name in dir(zyn_c_backend) if not name.startswith("__")}
    assert public == {"biot_savart_c_from_flat_numpy"}
    assert isinstance(biot_savart, types.BuiltinFunctionType)


def test_function_docstring_is_signature_then_text():
    assert biot_savart.__doc__ == SIGNATURE + "\n\nBiot-Savart law with C-style backend\n"


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((np.zeros(0), np.zeros(0)), {}),
        ((np.zeros(0), np.zeros(0), np.zeros(4), np.zeros(0)), {}),
        ((np.zeros(0), np.zeros(0)), {"arg2": np.zeros(4)}),
        ((), {"arg0": np.zeros(0), "arg1": np.zeros(0), "arg2": np.zeros(4)}),
        ((), {"all_exponents": np.zeros(0), "all_coeffs": np.zeros(0), "shapes": np.zeros(4)}),
    ],
    ids=["two", "four", "one_keyword", "default_names", "layout_names"],
)
def test_exactly_three_positional_arguments(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments") as raised:
        biot_savart(*args, **kwargs)
    assert SIGNATURE.removeprefix("biot_savart_c_from_flat_numpy") in str(raised.value)


# ------------------------------------------------------------- conversion


def read_only(array):
    array = np.array(array)
    array.flags.writeable = False
    return array


CONVERSIONS = {
    "lists": lambda e, c, s: (e.tolist(), c.tolist(), s.tolist()),
    "two_axis_exponents": lambda e, c, s: (e.reshape(-1, 2), c, s),
    "fortran_order_exponents": lambda e, c, s: (np.asfortranarray(e.reshape(-1, 2)), c, s),
    "strided_views": lambda e, c, s: (np.repeat(e, 2)[::2], np.repeat(c, 3)[::3], np.repeat(s, 2)[::2]),
    # Whole-number floats convert exactly; fractions are refused elsewhere.
    "float_exponents": lambda e, c, s: (e.astype(np.float64), c, s),
    "other_integer_types": lambda e, c, s: (e.astype(np.int8), c, s.astype(np.int64)),
    "real_coefficients": lambda e, c, s: (e, c.real, s),
    "two_axis_shapes": lambda e, c, s: (e, c, np.append(s, 0).reshape(-1, 2)),
}


@pytest.mark.parametrize("convert", list(CONVERSIONS.values()), ids=list(CONVERSIONS))
def test_converted_arguments_give_the_same_result(batch, expected, convert):
    assert np.all(batch[1].imag == 0)  # so real coefficients convert exactly
    shapes = np.asarray(convert(*batch)[2])
    if shapes.ndim == 2:  # the padding entry lies past the counts and is not read
        assert shapes.size == batch[2].size + 1
    assert_same_result(biot_savart(*convert(*batch)), expected)


def test_read_only_arguments_are_accepted_and_left_unchanged(batch, expected):
    inputs = [read_only(array) for array in batch]
    assert_same_result(biot_savart(*inputs), expected)
    for given, original in zip(inputs, batch):
        np.testing.assert_array_equal(given, original, strict=True)


# ----------------------------------------------------------------- result


def test_result_arrays_are_writeable_views_over_capsules(batch):
    result = biot_savart(*batch)
    assert list(result) == ["exponents", "coeffs", "shapes"]
    n_terms = result["coeffs"].shape[0]
    assert result["exponents"].shape == (n_terms, 2)
    assert result["exponents"].strides == (8, 4)
    assert result["shapes"].shape == (7,)
    assert result["shapes"][0] == 2 and result["shapes"][1:].sum() == n_terms
    for key, dtype in (("exponents", np.int32), ("coeffs", np.complex128), ("shapes", np.int32)):
        array = result[key]
        assert array.dtype == dtype
        assert array.flags.c_contiguous and array.flags.writeable and not array.flags.owndata
        assert type(array.base).__name__ == "PyCapsule"
    bases = [id(array.base) for array in result.values()]
    assert len(set(bases)) == 3


def test_writing_into_a_result_changes_nothing_else(batch, expected):
    result = biot_savart(*batch)
    result["coeffs"][:] = 0
    result["exponents"][:] = -1
    np.testing.assert_array_equal(result["shapes"], expected["shapes"], strict=True)
    assert_same_result(biot_savart(*batch), expected)


def test_a_kept_slice_outlives_the_dictionary(batch, expected):
    result = biot_savart(*batch)
    tail = result["coeffs"][1::2]
    rows = result["exponents"][-3:]
    del result
    gc.collect()
    # Churn the allocator so that freed buffers would be reused.
    for _ in range(3):
        biot_savart(*two_point_batch(3))
    np.testing.assert_array_equal(tail, expected["coeffs"][1::2], strict=True)
    np.testing.assert_array_equal(rows, expected["exponents"][-3:], strict=True)


def bytes_in_use():
    in_use = malloc_stats.bytes_in_use()
    if in_use is None:
        pytest.skip("needs glibc's mallinfo2 to count the bytes in use")
    return in_use


def test_buffer_is_freed_with_its_last_view():
    """Keep only a slice of "coeffs": the other two buffers go with the
    dictionary, the coefficients only with the slice."""
    d = 2
    sources = [constant_vector((0.0, 0.0, 0.0), d)]
    dl_vectors = [constant_vector((0.0, 0.1, 0.0), d)]
    field_points = [[affine(1.0 + k, {0: 0.1}, d), affine(0.5, {1: 0.1}, d), affine(0.2, {}, d)] for k in range(4)]
    batch = build_batch(sources, dl_vectors, field_points, d)
    biot_savart(*batch)  # the first call sets up the thread team's own storage
    gc.collect()
    baseline = bytes_in_use()
    result = biot_savart(*batch)
    coeff_bytes = result["coeffs"].nbytes
    other_bytes = result["exponents"].nbytes + result["shapes"].nbytes
    assert coeff_bytes > 500_000
    kept = result["coeffs"][::1000]
    with_dict = bytes_in_use()
    del result
    gc.collect()
    with_slice = bytes_in_use()
    del kept
    gc.collect()
    after = bytes_in_use()
    slack = 0.1 * coeff_bytes
    assert with_dict - baseline == pytest.approx(coeff_bytes + other_bytes, abs=slack)
    assert with_dict - with_slice == pytest.approx(other_bytes, abs=slack)
    assert with_slice - after == pytest.approx(coeff_bytes, abs=slack)


# ----------------------------------------------------------------- import


def test_repeated_import_returns_the_same_module():
    module = sys.modules.pop("zyn_c_backend")
    try:
        again = importlib.import_module("zyn_c_backend")
        assert again is module
        assert again.biot_savart_c_from_flat_numpy is biot_savart  # the body did not run again
    finally:
        sys.modules["zyn_c_backend"] = module


def minor_version(interpreter):
    """The interpreter's "3.x", or None when it does not run."""
    try:
        child = subprocess.run([interpreter, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                               capture_output=True, text=True, timeout=30)
    except OSError:
        return None
    return child.stdout.strip() if child.returncode == 0 else None


def interpreter_candidates():
    """pyenv's 3.11, then python3.11 and python3 on the PATH."""
    if shutil.which("pyenv"):
        prefix = subprocess.run(["pyenv", "prefix", "3.11"], capture_output=True, text=True, timeout=30)
        if prefix.returncode == 0:
            yield os.path.join(prefix.stdout.strip(), "bin", "python3.11")
    for name in ("python3.11", "python3"):
        if shutil.which(name):
            yield shutil.which(name)


@pytest.fixture(scope="module")
def other_python():
    """A CPython 3 other than the 3.12 the module is built for, and its version."""
    for interpreter in interpreter_candidates():
        version = minor_version(interpreter)
        if version and version.startswith("3.") and version != "3.12":
            return interpreter, version
    pytest.skip("no Python 3 other than 3.12 found (tried pyenv prefix 3.11, python3.11, python3)")


def test_import_into_another_python_version_fails(tmp_path, other_python):
    interpreter, expected_version = other_python
    # A plain .so suffix lets that interpreter find the 3.12 build under the module's own name.
    shutil.copy(zyn_c_backend.__file__, tmp_path / "zyn_c_backend.so")
    script = (
        "import sys\n"
        "try:\n"
        "    import zyn_c_backend\n"
        "except ImportError as error:\n"
        "    print(error)\n"
        "    print(sys.version)\n"
    )
    child = subprocess.run([interpreter, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    message, version = child.stdout.rsplit("\n", 2)[:2]
    assert version.startswith(expected_version + ".")
    assert message == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}."
    )
