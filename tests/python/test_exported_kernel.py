"""The kernel's C-style functions are exported from the module's shared object."""

import ctypes

import pytest

import zyn_c_backend

MANGLED = {
    "create_zyn_data": "_Z15create_zyn_dataim",
    "free_zyn_data": "_Z13free_zyn_dataP8ZynDataC",
    "clone_zyn_data": "_Z14clone_zyn_dataPK8ZynDataC",
    "zyn_negate": "_Z10zyn_negatePK8ZynDataC",
    "exponent_compare": "_Z16exponent_comparePKiS0_i",
    "zyn_add": "_Z7zyn_addPK8ZynDataCS1_",
    "zyn_multiply": "_Z12zyn_multiplyPK8ZynDataCS1_",
    "zyn_power": "_Z9zyn_powerPK8ZynDataCd",
    "biot_savart_c": "_Z13biot_savart_cPKiPKSt7complexIdES0_PPiPPS2_S6_Pm",
}


class ZynDataC(ctypes.Structure):
    _fields_ = [
        ("exponents", ctypes.POINTER(ctypes.c_int32)),
        ("coeffs", ctypes.POINTER(ctypes.c_double)),
        ("n_terms", ctypes.c_size_t),
        ("dimension", ctypes.c_int),
    ]


@pytest.fixture(scope="module")
def kernel():
    return ctypes.CDLL(zyn_c_backend.__file__)


@pytest.mark.parametrize("name", sorted(MANGLED))
def test_kernel_function_is_exported(kernel, name):
    assert hasattr(kernel, MANGLED[name]), name


def test_exported_functions_compute(kernel):
    create = kernel[MANGLED["create_zyn_data"]]
    create.restype = ZynDataC
    create.argtypes = [ctypes.c_int, ctypes.c_size_t]
    power = kernel[MANGLED["zyn_power"]]
    power.restype = ZynDataC
    power.argtypes = [ctypes.POINTER(ZynDataC), ctypes.c_double]
    free = kernel[MANGLED["free_zyn_data"]]
    free.argtypes = [ctypes.POINTER(ZynDataC)]

    one_plus_x = create(1, 2)
    one_plus_x.exponents[0], one_plus_x.exponents[1] = 0, 1
    one_plus_x.coeffs[0] = one_plus_x.coeffs[2] = 1.0  # real parts of 1 and x
    square = power(ctypes.byref(one_plus_x), 2.0)
    try:
        assert square.n_terms == 3
        assert [square.exponents[k] for k in range(3)] == [0, 1, 2]
        assert [square.coeffs[2 * k] for k in range(3)] == [1.0, 2.0, 1.0]
    finally:
        free(ctypes.byref(square))
        free(ctypes.byref(one_plus_x))


def test_exported_exponent_compare_uses_byte_order(kernel):
    compare = kernel[MANGLED["exponent_compare"]]
    compare.restype = ctypes.c_int
    compare.argtypes = [ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_int32), ctypes.c_int]
    low_byte_zero, one = (ctypes.c_int32 * 1)(256), (ctypes.c_int32 * 1)(1)
    assert compare(low_byte_zero, one, 1) < 0
    assert compare(one, low_byte_zero, 1) > 0
