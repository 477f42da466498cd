// An engine's result buffers handed to NumPy without a copy (both modules).
#ifndef ZYN_RESULT_ARRAYS_H
#define ZYN_RESULT_ARRAYS_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace zyn::python {

namespace py = pybind11;

namespace adoption {

template <typename T>
T* data_of(std::vector<T>& buffer) {
    return buffer.data();
}
template <typename T>
T* data_of(std::unique_ptr<T[]>& buffer) {
    return buffer.get();
}

}  // namespace adoption

// A C-ordered array of `shape` over the storage of `buffer` (a std::vector or
// a std::unique_ptr to an array), which the array's base owns from then on.
template <typename Buffer>
auto adopt(Buffer buffer, std::vector<py::ssize_t> shape) {
    auto owner = std::make_unique<Buffer>(std::move(buffer));
    auto* data = adoption::data_of(*owner);
    // The capsule first, then the owner given up: if making the capsule
    // fails, the buffer is still freed.
    py::capsule base(owner.get(), [](void* pointer) { delete static_cast<Buffer*>(pointer); });
    owner.release();
    return py::array_t<std::remove_pointer_t<decltype(data)>>(std::move(shape), data, base);
}

// The output batch as both modules return it: "exponents" (terms,
// columns), "coeffs" (terms,) and "shapes" (counts,), in that order; the
// exponents' name may be another, as "monomial_keys" for keyed terms.
template <typename Int32Buffer, typename CoeffBuffer>
py::dict adopt_output_batch(Int32Buffer exponents, CoeffBuffer coeffs, Int32Buffer shapes, size_t n_terms,
                            int columns, size_t n_counts, const char* exponents_name = "exponents") {
    const auto terms = static_cast<py::ssize_t>(n_terms);
    py::dict result;
    result[exponents_name] = adopt(std::move(exponents), {terms, columns});
    result["coeffs"] = adopt(std::move(coeffs), {terms});
    result["shapes"] = adopt(std::move(shapes), {static_cast<py::ssize_t>(n_counts)});
    return result;
}

}  // namespace zyn::python

#endif  // ZYN_RESULT_ARRAYS_H
