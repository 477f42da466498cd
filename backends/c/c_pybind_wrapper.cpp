// Python module zyn_c_backend: conversions and definitions only; all
// arithmetic lives in the kernel.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>

#include "batch_layout.h"
#include "c_backend.h"
#include "exact_int32_array.h"
#include "field_evaluation.h"
#include "result_arrays.h"

namespace py = pybind11;

namespace {

using coeff_array = py::array_t<complex_t, py::array::c_style | py::array::forcecast>;

// Runs on the calling thread, which holds the GIL throughout (the module's
// contract): a pending signal whose handler raises stops the call.
bool signal_raised() { return PyErr_CheckSignals() != 0; }

// Checks the batch against the array sizes, runs the evaluation with signal polling, and wraps the
// three resulting arrays in a dict.
py::dict biot_savart_c_from_flat_numpy(const zyn::python::ExponentsArgument& all_exponents,
                                       const coeff_array& all_coeffs,
                                       const zyn::python::ShapesArgument& shapes) {
    // The raw pointers below borrow the arrays' memory, which the arguments keep alive for the
    // whole call.
    const py::buffer_info exps_buf = all_exponents.array.request();
    const py::buffer_info coeffs_buf = all_coeffs.request();
    const py::buffer_info shapes_buf = shapes.array.request();
    const auto* exps_ptr = static_cast<const int32_t*>(exps_buf.ptr);
    const auto* coeffs_ptr = static_cast<const complex_t*>(coeffs_buf.ptr);
    const auto* shapes_ptr = static_cast<const int32_t*>(shapes_buf.ptr);
    // Must come before the evaluation, which receives bare pointers and walks them by the counts
    // in shapes.
    zyn::detail::validate_input_batch(shapes_ptr, static_cast<size_t>(shapes_buf.size),
                                      static_cast<size_t>(exps_buf.size),
                                      static_cast<size_t>(coeffs_buf.size));

    // These stay null unless the evaluation returns normally, because they are assigned as its
    // last step. An exception therefore leaves nothing to free here.
    int32_t* result_exps_ptr = nullptr;
    complex_t* result_coeffs_ptr = nullptr;
    int32_t* result_shapes_ptr = nullptr;
    size_t total_result_terms = 0;
    try {
        zyn::detail::evaluate_field_batch(exps_ptr, coeffs_ptr, shapes_ptr, &result_exps_ptr,
                                          &result_coeffs_ptr, &result_shapes_ptr, &total_result_terms,
                                          signal_raised);
    } catch (const zyn::detail::Interrupted&) {
        // The signal handler has already set the Python error, and error_already_set carries that
        // one to the caller. Other exceptions go through pybind11's own translation, such as
        // std::invalid_argument to ValueError.
        throw py::error_already_set();
    }
    // The arrays come from new[], which matches the delete[] of these pointers. They carry no
    // lengths, so the term total, the dimension and the count length go along.
    return zyn::python::adopt_output_batch(
        std::unique_ptr<int32_t[]>(result_exps_ptr), std::unique_ptr<complex_t[]>(result_coeffs_ptr),
        std::unique_ptr<int32_t[]>(result_shapes_ptr), total_result_terms, shapes_ptr[3],
        zyn::detail::output_counts_length(static_cast<size_t>(shapes_ptr[2])));
}

}  // namespace

// Import in a sub-interpreter is refused.
PYBIND11_MODULE(zyn_c_backend, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "C++ backend (C-style interface) for ZYNLibrary operations";
    m.def("biot_savart_c_from_flat_numpy", &biot_savart_c_from_flat_numpy,
          "Biot-Savart law with C-style backend");
}
