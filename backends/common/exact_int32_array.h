// An int32 array argument of the Python modules that converts only when every
// value converts exactly. pybind11's forcecast alone would wrap 2^32 + 1 to 1
// and truncate 1.9 to 1: the call would then answer another problem.
#ifndef ZYN_EXACT_INT32_ARRAY_H
#define ZYN_EXACT_INT32_ARRAY_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace zyn::python {

namespace py = pybind11;

using int32_array = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

// Tag is a type with `static constexpr const char* name`, the argument's name.
template <typename Tag>
struct ExactInt32Array {
    int32_array array;
};

// The two integer arguments of both modules' entry points.
struct AllExponentsTag {
    static constexpr const char* name = "all_exponents";
};
struct ShapesTag {
    static constexpr const char* name = "shapes";
};
using ExponentsArgument = ExactInt32Array<AllExponentsTag>;
using ShapesArgument = ExactInt32Array<ShapesTag>;

namespace exactness {

constexpr const char* not_an_integer = ", not an integer";
constexpr const char* out_of_range = ", which int32 cannot hold";

// Why `value` does not convert to int32 exactly, or null when it does.
template <typename T>
const char* int32_fault(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(value) || std::trunc(value) != value) return not_an_integer;
    }
    if constexpr (std::is_signed_v<T>) {
        if (value < std::numeric_limits<int32_t>::min()) return out_of_range;
    }
    if (value > std::numeric_limits<int32_t>::max()) return out_of_range;
    return nullptr;
}

// Why a Python number does not convert to int32 exactly, or null when it
// does or when it is no number (forcecast then decides).
inline const char* object_fault(py::handle item) {
    if (PyBool_Check(item.ptr())) return nullptr;
    if (PyIndex_Check(item.ptr())) {
        int overflow = 0;
        const long long value =
            PyLong_AsLongLongAndOverflow(py::int_(py::reinterpret_borrow<py::object>(item)).ptr(), &overflow);
        return overflow != 0 ? out_of_range : int32_fault(value);
    }
    if (PyComplex_Check(item.ptr())) {
        if (PyComplex_ImagAsDouble(item.ptr()) != 0) return not_an_integer;
        return int32_fault(PyComplex_RealAsDouble(item.ptr()));
    }
    if (!PyNumber_Check(item.ptr())) return nullptr;
    const double value = PyFloat_AsDouble(item.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return nullptr;
    }
    return int32_fault(value);
}

[[noreturn]] inline void refuse(const char* name, const py::array& flat, py::ssize_t index,
                                const char* fault) {
    throw py::value_error(std::string(name) + "[" + std::to_string(index) + "] is " +
                          std::string(py::str(flat[py::int_(index)])) + fault);
}

// Scans the values of `flat` (one axis) read as T, which holds every value of
// its dtype exactly.
template <typename T>
void require_exact(const char* name, const py::array& flat) {
    const auto values = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(flat);
    const T* data = values.data();
    for (py::ssize_t k = 0; k < values.size(); ++k) {
        if (const char* fault = int32_fault(data[k])) refuse(name, flat, k, fault);
    }
}

inline void require_exact_complex(const char* name, const py::array& flat) {
    const auto real = py::array_t<long double, py::array::forcecast>::ensure(flat.attr("real"));
    const auto imag = py::array_t<long double, py::array::forcecast>::ensure(flat.attr("imag"));
    for (py::ssize_t k = 0; k < flat.size(); ++k) {
        const char* fault = imag.at(k) != 0 ? not_an_integer : int32_fault(real.at(k));
        if (fault) refuse(name, flat, k, fault);
    }
}

inline void require_exact_objects(const char* name, const py::array& flat) {
    for (py::ssize_t k = 0; k < flat.size(); ++k) {
        const py::object item = flat[py::int_(k)];
        if (const char* fault = object_fault(item)) refuse(name, flat, k, fault);
    }
}

// Throws ValueError naming the first entry of `src` (in C order) that int32
// cannot hold exactly; otherwise returns what to convert: `src`, or the real
// part of a complex array (whose imaginary part is zero), which converts
// without NumPy's warning about discarding it. Arguments NumPy cannot read as
// an array are left for the conversion to refuse.
inline py::object exact_int32_source(py::handle src, const char* name) {
    const py::array raw = py::array::ensure(src);
    if (!raw) return py::reinterpret_borrow<py::object>(src);
    const py::dtype dtype = raw.dtype();
    const char kind = dtype.kind();
    const auto size = dtype.itemsize();
    const bool always_fits = kind == 'b' || (kind == 'i' && size <= 4) || (kind == 'u' && size <= 2);
    if (always_fits) return raw;
    const py::array flat = raw.attr("reshape")(-1);
    switch (kind) {
        case 'i':
            require_exact<int64_t>(name, flat);
            break;
        case 'u':
            require_exact<uint64_t>(name, flat);
            break;
        case 'f':
            require_exact<long double>(name, flat);
            break;
        case 'c':
            require_exact_complex(name, flat);
            return raw.attr("real");
        case 'O':
            require_exact_objects(name, flat);
            break;
        default:
            break;
    }
    return raw;
}

}  // namespace exactness

}  // namespace zyn::python

namespace pybind11::detail {

template <typename Tag>
struct type_caster<zyn::python::ExactInt32Array<Tag>> {
    using int32_array = zyn::python::int32_array;
    // Documented as the plain int32 array it becomes.
    PYBIND11_TYPE_CASTER(zyn::python::ExactInt32Array<Tag>, handle_type_name<int32_array>::name);

    bool load(handle src, bool convert) {
        if (!convert && !int32_array::check_(src)) return false;
        value.array = int32_array::ensure(zyn::python::exactness::exact_int32_source(src, Tag::name));
        return static_cast<bool>(value.array);
    }
};

}  // namespace pybind11::detail

#endif  // ZYN_EXACT_INT32_ARRAY_H
