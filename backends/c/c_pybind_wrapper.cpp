// Python module zyn_c_backend: conversions and definitions only; all
// arithmetic lives in the kernel.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>

#include "c_backend.h"
#include "exact_int32_array.h"
#include "field_evaluation.h"
#include "flat_batch.h"

namespace py = pybind11;

namespace {

using coeff_array = py::array_t<complex_t, py::array::c_style | py::array::forcecast>;

template <typename T>
void free_buffer(void* buffer) {
    delete[] static_cast<T*>(buffer);
}

// Owns a result buffer until a capsule takes it over.
template <typename T>
struct ResultBuffer {
    std::unique_ptr<T[]> owned;

    // The capsule is made first, then the pointer is given up: if making the
    // capsule fails, the buffer is still ours to free.
    py::capsule to_capsule() {
        py::capsule capsule(static_cast<void*>(owned.get()), &free_buffer<T>);
        owned.release();
        return capsule;
    }
};

// Runs on the calling thread, which holds the GIL throughout (the module's
// contract): a pending signal whose handler raises stops the call.
bool signal_raised() { return PyErr_CheckSignals() != 0; }

py::dict biot_savart_c_from_flat_numpy(const zyn::python::ExponentsArgument& all_exponents,
                                       const coeff_array& all_coeffs,
                                       const zyn::python::ShapesArgument& shapes) {
    const py::buffer_info exps_buf = all_exponents.array.request();
    const py::buffer_info coeffs_buf = all_coeffs.request();
    const py::buffer_info shapes_buf = shapes.array.request();
    const auto* exps_ptr = static_cast<const int32_t*>(exps_buf.ptr);
    const auto* coeffs_ptr = static_cast<const complex_t*>(coeffs_buf.ptr);
    const auto* shapes_ptr = static_cast<const int32_t*>(shapes_buf.ptr);
    zyn::detail::validate_input_batch(shapes_ptr, static_cast<size_t>(shapes_buf.size),
                                      static_cast<size_t>(exps_buf.size),
                                      static_cast<size_t>(coeffs_buf.size));

    int32_t* result_exps_ptr = nullptr;
    complex_t* result_coeffs_ptr = nullptr;
    int32_t* result_shapes_ptr = nullptr;
    size_t total_result_terms = 0;
    try {
        zyn::detail::evaluate_field_batch(exps_ptr, coeffs_ptr, shapes_ptr, &result_exps_ptr,
                                          &result_coeffs_ptr, &result_shapes_ptr, &total_result_terms,
                                          signal_raised);
    } catch (const zyn::detail::Interrupted&) {
        throw py::error_already_set();
    }
    ResultBuffer<int32_t> exps_result{std::unique_ptr<int32_t[]>(result_exps_ptr)};
    ResultBuffer<complex_t> coeffs_result{std::unique_ptr<complex_t[]>(result_coeffs_ptr)};
    ResultBuffer<int32_t> shapes_result{std::unique_ptr<int32_t[]>(result_shapes_ptr)};

    const auto n_counts =
        static_cast<py::ssize_t>(zyn::detail::output_counts_length(static_cast<size_t>(shapes_ptr[2])));
    const auto dimension = static_cast<py::ssize_t>(shapes_ptr[3]);
    const auto n_terms = static_cast<py::ssize_t>(total_result_terms);
    constexpr auto int_size = static_cast<py::ssize_t>(sizeof(int32_t));

    const py::capsule free_exps = exps_result.to_capsule();
    py::array exponents(py::dtype::of<int32_t>(), {n_terms, dimension}, {int_size * dimension, int_size},
                        result_exps_ptr, free_exps);
    const py::capsule free_coeffs = coeffs_result.to_capsule();
    py::array coeffs(py::dtype::of<complex_t>(), {n_terms}, {static_cast<py::ssize_t>(sizeof(complex_t))},
                     result_coeffs_ptr, free_coeffs);
    const py::capsule free_shapes = shapes_result.to_capsule();
    py::array counts(py::dtype::of<int32_t>(), {n_counts}, {int_size}, result_shapes_ptr, free_shapes);

    py::dict result;
    result["exponents"] = exponents;
    result["coeffs"] = coeffs;
    result["shapes"] = counts;
    return result;
}

}  // namespace

PYBIND11_MODULE(zyn_c_backend, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "C++ backend (C-style interface) for ZYNLibrary operations";
    m.def("biot_savart_c_from_flat_numpy", &biot_savart_c_from_flat_numpy,
          "Biot-Savart law with C-style backend");
}
