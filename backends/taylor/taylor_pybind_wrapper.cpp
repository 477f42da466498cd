// Python module zyn_tools._taylor: conversions and definitions only; the
// arithmetic lives in the truncated engine.
#include <omp.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "batch_layout.h"
#include "engine_constants.h"
#include "exact_int32_array.h"
#include "monomial_basis.h"
#include "pair_kernels.h"
#include "plain_scans.h"
#include "result_arrays.h"
#include "segment_expansion.h"
#include "segment_jets.h"
#include "segment_kernels.h"
#include "taylor_field.h"
#include "work_items.h"

namespace py = pybind11;

namespace {

using exponent_array = zyn::python::ExponentsArgument;
using shapes_array = zyn::python::ShapesArgument;
using coeff_array = py::array_t<complex_t, py::array::c_style | py::array::forcecast>;

// A non-negative int32 argument called `name`.
int as_count(const py::object& count, const std::string& name) {
    // Python's bool is a subclass of int, so True would pass as 1 if it were not refused by name.
    // PyIndex_Check admits whatever implements __index__, which includes NumPy's integers, and
    // turns away floats such as 3.0 and strings.
    if (py::isinstance<py::bool_>(count) || !PyIndex_Check(count.ptr())) {
        throw py::type_error(name + " must be an integer, got " +
                             std::string(py::str(py::type::of(count).attr("__name__"))));
    }
    int overflow = 0;
    // An integer outside the long long range raises nothing here: the call returns -1 and sets
    // overflow to the sign of the number. For 2**70 that is value -1 with overflow 1, so a
    // negative value counts as negative only when overflow is 0; otherwise 2**70 would be reported
    // as negative.
    const long long value = PyLong_AsLongLongAndOverflow(py::int_(count).ptr(), &overflow);
    if (overflow < 0 || (overflow == 0 && value < 0)) {
        throw py::value_error(name + " must not be negative, got " + std::string(py::str(count)));
    }
    // INT32_MAX itself, 2147483647, is still accepted. After this test the value lies in 0 to
    // INT32_MAX, so the cast to int below loses nothing.
    if (overflow > 0 || value > INT32_MAX) {
        throw py::value_error(name + " " + std::string(py::str(count)) + " is too large");
    }
    return static_cast<int>(value);
}

int as_order(const py::object& order) { return as_count(order, "order"); }

// Polled while the GIL is released: a pending signal (Ctrl-C) stops the work
// and leaves its exception set for the caller to raise.
bool signal_pending() {
    // PyErr_CheckSignals needs the GIL, which the polling code does not hold, so each poll takes
    // it for the length of the call. Python runs signal handlers on its main thread only; a poll
    // from another thread returns 0 and lets the work go on.
    py::gil_scoped_acquire acquire;
    return PyErr_CheckSignals() != 0;
}

// work() with the GIL released; a stop leaves its Python exception set.
template <typename Work>
auto without_gil(Work work) {
    // The release object lives inside the try block, so unwinding takes the GIL back before the
    // handler runs. That order matters: error_already_set fetches the pending Python exception and
    // must hold the GIL to do so. Other exceptions, such as std::bad_alloc or
    // std::invalid_argument, pass through with the GIL held again, and pybind11 turns them into
    // MemoryError and ValueError.
    try {
        py::gil_scoped_release release;
        return work();
    } catch (const zyn::detail::Interrupted&) {
        // Interrupted is expected only after signal_pending returned true, which means a Python
        // exception is already set. A stop check that returned true without setting one would
        // leave nothing to raise here.
        throw py::error_already_set();
    }
}

// Built without the GIL: a large basis takes seconds.
zyn::taylor::MonomialBasis basis_of(
    int n_variables, int order, size_t table_entries = zyn::taylor::MonomialBasis::default_table_entries) {
    // signal_pending is handed to the constructor too, so Ctrl-C also stops the building of a
    // basis and not just the evaluation that follows it.
    return without_gil(
        [&] { return zyn::taylor::MonomialBasis(n_variables, order, table_entries, signal_pending); });
}

// The two overloads let warn_if_not_finite serve the real coefficients of the expansions and the
// complex ones of the batches. A complex value counts as finite only if both of its parts are.
bool is_finite(double value) { return std::isfinite(value); }
bool is_finite(const complex_t& value) { return std::isfinite(value.real()) && std::isfinite(value.imag()); }

// Coefficients beyond the double range (a high order close to a source) are
// returned as they are, inf or NaN, with a warning naming the lowest degree
// they reach: the degrees below are exact.
template <typename Value, typename DegreeOf>
void warn_if_not_finite(const std::vector<Value>& coeffs, DegreeOf degree_of) {
    size_t count = 0;
    int lowest = INT32_MAX;
    for (size_t t = 0; t < coeffs.size(); ++t) {
        if (is_finite(coeffs[t])) continue;
        ++count;
        // degree_of is called for the non-finite entries alone, so a result that is finite
        // throughout costs one plain scan. With bad entries of degrees 5, 3 and 4 the warning says
        // 3 coefficients, the lowest of degree 3.
        lowest = std::min(lowest, degree_of(t));
    }
    if (count == 0) return;
    const std::string message = std::to_string(count) +
                                " coefficients of the field are beyond the double range (inf or NaN), "
                                "the lowest of degree " +
                                std::to_string(lowest) +
                                "; lower degrees are exact. Use a lower order, or field points farther "
                                "from the sources";
    // PyErr_WarnEx returns a negative number when the user's warning filter turns the warning into
    // an error. The exception is then set and has to be raised, which drops the computed result.
    // The call needs the GIL, so callers come here after without_gil has returned.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

// Computes with the GIL released and hands the result's vectors to NumPy:
// "exponents" (terms, dimension), or with `keyed` "monomial_keys" (terms,
// order), the terms' variables with repetition padded with the dimension.
py::dict evaluate(const zyn::taylor::TaylorProblem& problem, int dimension, int order, bool keyed) {
    using zyn::taylor::TermForm;
    const TermForm form = keyed ? TermForm::monomial_keys : TermForm::exponent_rows;
    zyn::taylor::FlatOutput output = without_gil([&] { return problem.evaluate(signal_pending, form); });
    const int columns = keyed ? order : dimension;
    const auto width = static_cast<size_t>(columns);
    // The degree is read back from the term's own row. An exponent row is summed; in a key the
    // padding equals the dimension, so the entries below it are counted. For x0 x2^2 in 3
    // variables at order 4 the row 1, 0, 2 sums to 3, and the key 0, 2, 2, 3 has three entries
    // below 3. Both give degree 3.
    warn_if_not_finite(output.coeffs, [&](size_t t) {
        const int32_t* row = output.exponents.data() + t * width;
        if (!keyed) return std::accumulate(row, row + width, 0);
        return static_cast<int>(std::count_if(row, row + width, [&](int32_t v) { return v < dimension; }));
    });
    // The sizes are taken before the vectors are moved: function arguments are evaluated in no
    // fixed order, and a moved-from vector has no dependable size.
    const size_t n_terms = output.coeffs.size(), n_counts = output.shapes.size();
    return zyn::python::adopt_output_batch(std::move(output.exponents), std::move(output.coeffs),
                                           std::move(output.shapes), n_terms, columns, n_counts,
                                           keyed ? "monomial_keys" : "exponents");
}

using BatchCheck = void (*)(const int32_t* shapes, size_t shapes_len, size_t exponents_len,
                            size_t coeffs_len);
using BatchReader = std::unique_ptr<zyn::taylor::TaylorProblem> (*)(zyn::taylor::MonomialBasis basis,
                                                                    const int32_t* all_exponents,
                                                                    const complex_t* all_coeffs,
                                                                    const int32_t* shapes);

// The field of a batch of `layout`, which `check` validates and `read` reads.
py::dict evaluate_batch(const exponent_array& exact_exponents, const coeff_array& all_coeffs,
                        const shapes_array& exact_shapes, const py::object& order, bool keyed,
                        const zyn::detail::BatchLayout& layout, BatchCheck check, BatchReader read) {
    // The order is converted first, so a bad one is refused before the arrays are looked at.
    const int truncation = as_order(order);
    const auto& all_exponents = exact_exponents.array;
    const auto& shapes = exact_shapes.array;
    // This check has to come before anything that walks the arrays by the numbers in shapes.
    // require_finite_coefficients adds up the term counts found there and reads that many
    // coefficients without comparing them with the array's length, and the reader steps through
    // the exponents in the same way.
    check(shapes.data(), static_cast<size_t>(shapes.size()), static_cast<size_t>(all_exponents.size()),
          static_cast<size_t>(all_coeffs.size()));
    zyn::taylor::require_finite_coefficients(layout, all_coeffs.data(), shapes.data());
    // The dimension is the last entry of the header. For segments the header is n_segments,
    // n_field_points, dimension, so shapes beginning 2, 5, 4 give dimension 4 from index 2, and
    // the term counts start at index 3.
    const int dimension = shapes.data()[layout.header_names.size() - 1];
    auto basis = basis_of(dimension, truncation);
    // Read while holding the GIL: the input arrays are not ours to share.
    const auto problem = read(std::move(basis), all_exponents.data(), all_coeffs.data(), shapes.data());
    // The problem holds its own series and no longer refers to the input arrays, which is what
    // allows evaluate to release the GIL while it computes.
    return evaluate(*problem, dimension, truncation, keyed);
}

py::dict biot_savart_taylor(const exponent_array& all_exponents, const coeff_array& all_coeffs,
                            const shapes_array& shapes, const py::object& order, bool keyed) {
    // The layout, the check and the reader must belong to the same kind of batch. Their types
    // would let a segment layout be paired with the element reader, and the counts would then be
    // read at the wrong places.
    return evaluate_batch(all_exponents, all_coeffs, shapes, order, keyed, zyn::detail::field_batch_layout(),
                          zyn::detail::validate_input_batch, zyn::taylor::read_taylor_problem);
}

py::dict biot_savart_segments_taylor(const exponent_array& all_exponents, const coeff_array& all_coeffs,
                                     const shapes_array& shapes, const py::object& order, bool keyed) {
    return evaluate_batch(all_exponents, all_coeffs, shapes, order, keyed,
                          zyn::detail::segment_batch_layout(), zyn::detail::validate_segment_batch,
                          zyn::taylor::read_segment_problem);
}

using real_array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using bounds_array = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// A negative entry in shape stands for an axis of any length and is printed as n. The number of
// axes is compared first, so the loop never asks the array for an axis it does not have. A
// mismatch against {-1, 3} reads "(n, 3)", one against {5, 3} reads "(5, 3)".
void require_shape(const real_array& array, const char* name, std::vector<py::ssize_t> shape) {
    bool matches = array.ndim() == static_cast<py::ssize_t>(shape.size());
    for (size_t axis = 0; matches && axis < shape.size(); ++axis) {
        matches = shape[axis] < 0 || array.shape(static_cast<py::ssize_t>(axis)) == shape[axis];
    }
    if (!matches) {
        std::string expected;
        for (const py::ssize_t size : shape) {
            expected += (expected.empty() ? "" : ", ") + (size < 0 ? std::string("n") : std::to_string(size));
        }
        throw py::value_error(std::string(name) + " must have shape (" + expected + ")");
    }
}

void require_finite(const real_array& array, const char* name) {
    // The array type asks pybind11 for C order and double, with a converted copy where the
    // argument differs. The values can therefore be walked as one contiguous run, row after row.
    const double* values = array.data();
    const auto n = static_cast<size_t>(array.size());
    // One scan settles the usual case. The slower loop below runs only when something is wrong, to
    // find the first bad entry and name it.
    if (zyn::taylor::all_finite(values, n)) return;
    // The flat position is turned back into the caller's index: entry 7 of an (n, 3) array is
    // reported as [2, 1], from 7 / 3 and 7 % 3. A one-axis array gets one column and keeps its
    // flat index.
    const size_t columns = array.ndim() == 2 ? static_cast<size_t>(array.shape(1)) : 1;
    for (size_t i = 0; i < n; ++i) {
        if (std::isfinite(values[i])) continue;
        const std::string index = columns > 1
                                      ? std::to_string(i / columns) + ", " + std::to_string(i % columns)
                                      : std::to_string(i);
        throw py::value_error(std::string(name) + "[" + index + "] is not finite (" +
                              std::to_string(values[i]) + "): the engine takes finite numbers only");
    }
}

// Group bounds 0 = b_0 <= b_1 <= ... <= b_G = n_segments.
std::vector<size_t> checked_coil_bounds(const bounds_array& bounds, size_t n_segments) {
    // A single entry is enough when there are no segments: the bounds are then just 0, and they
    // describe no coils.
    if (bounds.ndim() != 1 || bounds.size() < 1) {
        throw py::value_error("coil_bounds must be a one-axis array of at least one entry");
    }
    const int64_t* values = bounds.data();
    const auto n = static_cast<size_t>(bounds.size());
    // The ends are pinned here, and the loop below refuses any decrease. Together they keep every
    // entry within 0 to n_segments, so the cast to size_t is exact and each coil's range stays
    // inside the segment arrays.
    if (values[0] != 0 || values[n - 1] != static_cast<int64_t>(n_segments)) {
        throw py::value_error("coil_bounds must start at 0 and end at the number of segments, " +
                              std::to_string(n_segments));
    }
    std::vector<size_t> result(n);
    for (size_t g = 0; g < n; ++g) {
        // Equal neighbours are allowed and mean a coil without segments. With 7 segments, bounds
        // 0, 3, 3, 7 give coil 0 the segments 0 to 2, coil 1 none and coil 2 the segments 3 to 6.
        if (g > 0 && values[g] < values[g - 1]) {
            throw py::value_error("coil_bounds must not decrease: entry " + std::to_string(g) + " is " +
                                  std::to_string(values[g]) + " after " + std::to_string(values[g - 1]));
        }
        result[g] = static_cast<size_t>(values[g]);
    }
    return result;
}

// Segments (n, 3) from starts to ends carrying currents (n,), and field
// points (F, 3), all finite; the number of segments.
size_t checked_segments(const real_array& starts, const real_array& ends, const real_array& currents,
                        const real_array& field_points) {
    // The length of starts sets the number of segments, and ends and currents must match it
    // exactly; the field points have a length of their own. The engine receives bare pointers and
    // these counts, so a shorter array let through here would be read past its end.
    require_shape(starts, "starts", {-1, 3});
    const py::ssize_t n_segments = starts.shape(0);
    require_shape(ends, "ends", {n_segments, 3});
    require_shape(currents, "currents", {n_segments});
    require_shape(field_points, "field_points", {-1, 3});
    require_finite(starts, "starts");
    require_finite(ends, "ends");
    require_finite(currents, "currents");
    require_finite(field_points, "field_points");
    return static_cast<size_t>(n_segments);
}

// Expansions in the three coordinates to `order`, C(order + 3, 3)
// coefficients each, as an array of shape `leading` + (C(order + 3, 3),),
// with the batches' warning for coefficients beyond the double range.
py::array_t<double> adopt_expansions(std::vector<double> coefficients, std::vector<py::ssize_t> leading,
                                     int order) {
    // The coefficients are consecutive blocks of this size, so t % size is the place within one
    // expansion. At order 2 a block has C(5, 3) = 10 entries; coefficient 23 is entry 3 of the
    // third block, and entries 1 to 3 are the linear terms, so its degree is 1.
    const size_t size = zyn::taylor::expansion_size(order);
    warn_if_not_finite(coefficients, [&](size_t t) { return zyn::taylor::expansion_degree(t % size); });
    // The expansion axis goes last, and the lengths in leading times size must equal the number of
    // coefficients. The warning is raised before this point because it reads the vector that is
    // moved away next.
    leading.push_back(static_cast<py::ssize_t>(size));
    return zyn::python::adopt(std::move(coefficients), std::move(leading));
}

py::array_t<double> segment_field_expansion(const real_array& starts, const real_array& ends,
                                            const real_array& currents, const bounds_array& coil_bounds,
                                            const real_array& field_points, const py::object& order) {
    // Every argument is checked while the GIL is held. The work below then touches only raw
    // pointers and counts, and the caller's references keep the arrays alive meanwhile. Unlike the
    // point jets, this function sets no upper limit on the order.
    const int truncation = as_order(order);
    const size_t n_segments = checked_segments(starts, ends, currents, field_points);
    const std::vector<size_t> bounds = checked_coil_bounds(coil_bounds, n_segments);
    const auto n_points = static_cast<size_t>(field_points.shape(0));
    std::vector<double> coefficients = without_gil([&] {
        return zyn::taylor::segment_field_expansion(starts.data(), ends.data(), currents.data(), bounds,
                                                    field_points.data(), n_points, truncation,
                                                    signal_pending);
    });
    // G + 1 bounds delimit G coils. checked_coil_bounds guarantees at least one entry, so the
    // subtraction cannot wrap around.
    const auto n_coils = static_cast<py::ssize_t>(bounds.size() - 1);
    return adopt_expansions(std::move(coefficients), {static_cast<py::ssize_t>(n_points), n_coils, 3},
                            truncation);
}

// The point jets' coefficients (points, 3, C(order + 3, 3)).
py::array_t<double> adopt_point_jets(std::vector<double> jets, size_t n_points, int order) {
    return adopt_expansions(std::move(jets), {static_cast<py::ssize_t>(n_points), 3}, order);
}

// The engine's require_jet_order would refuse such an order as well. Checking here fails before
// the arrays are examined, and the message names the constant that Python callers can read.
int jet_order_of(const py::object& order) {
    const int truncation = as_order(order);
    if (truncation > zyn::taylor::max_jet_order) {
        throw py::value_error("order must be at most MAX_JET_ORDER, " +
                              std::to_string(zyn::taylor::max_jet_order) + ", got " +
                              std::to_string(truncation));
    }
    return truncation;
}

py::array_t<double> element_point_jets(const real_array& source_points, const real_array& dl_vectors,
                                       const real_array& field_points, const py::object& order) {
    const int truncation = jet_order_of(order);
    require_shape(source_points, "source_points", {-1, 3});
    const py::ssize_t n_elements = source_points.shape(0);
    require_shape(dl_vectors, "dl_vectors", {n_elements, 3});
    require_shape(field_points, "field_points", {-1, 3});
    require_finite(source_points, "source_points");
    require_finite(dl_vectors, "dl_vectors");
    require_finite(field_points, "field_points");
    const auto n_points = static_cast<size_t>(field_points.shape(0));
    // No monomial basis and no series are built. The arrays go straight to the same jet routine
    // that a batch with constant sources and one variable per coordinate ends up in, with the same
    // unit of length and the same source ranges, which is what keeps the two results equal bit for
    // bit.
    std::vector<double> jets = without_gil([&] {
        return zyn::taylor::element_point_jets(source_points.data(), dl_vectors.data(),
                                               static_cast<size_t>(n_elements), field_points.data(), n_points,
                                               truncation, signal_pending);
    });
    return adopt_point_jets(std::move(jets), n_points, truncation);
}

py::array_t<double> segment_point_jets(const real_array& starts, const real_array& ends,
                                       const real_array& currents, const real_array& field_points,
                                       const py::object& order) {
    const int truncation = jet_order_of(order);
    // The checks are shared with segment_field_expansion. There are no coil bounds here: all
    // segments add up to one field per point, so the result has no coil axis.
    const size_t n_segments = checked_segments(starts, ends, currents, field_points);
    const auto n_points = static_cast<size_t>(field_points.shape(0));
    std::vector<double> jets = without_gil([&] {
        return zyn::taylor::segment_point_jets(starts.data(), ends.data(), currents.data(), n_segments,
                                               field_points.data(), n_points, truncation, signal_pending);
    });
    return adopt_point_jets(std::move(jets), n_points, truncation);
}

struct MonomialExponentsTag {
    static constexpr const char* name = "exponents";
};
using monomial_rows = zyn::python::ExactInt32Array<MonomialExponentsTag>;

// The exponent rows of the graded order's monomials: the engine's order is
// the one place that defines it.
py::array_t<int32_t> monomial_exponents(const py::object& n_variables, const py::object& order) {
    // The table size is 0 because only the exponent rows are read and no series are multiplied.
    const zyn::taylor::MonomialBasis basis =
        basis_of(as_count(n_variables, "n_variables"), as_order(order), 0);
    const auto k = static_cast<size_t>(basis.n_variables());
    // The rows lie one after another from row 0, so a single range covers them; they are copied
    // because the basis dies on return. Two variables at order 2 give six rows: (0, 0), (1, 0),
    // (0, 1), (2, 0), (1, 1), (0, 2). Without variables the copy is empty and the shape is (1, 0).
    std::vector<int32_t> rows(basis.exponents(0), basis.exponents(0) + basis.size() * k);
    return zyn::python::adopt(std::move(rows),
                              {static_cast<py::ssize_t>(basis.size()), static_cast<py::ssize_t>(k)});
}

// The degree of exponent row `row` (k entries), refused unless it is a
// monomial of degree <= order.
int64_t checked_degree(const int32_t* row, size_t k, size_t index, int order) {
    // The sum is 64 bits wide because two large int32 exponents already exceed int32. With at most
    // INT32_MAX columns, which the caller ensures, it cannot overflow.
    int64_t degree = 0;
    for (size_t v = 0; v < k; ++v) {
        if (row[v] < 0) {
            throw py::value_error("exponents[" + std::to_string(index) + ", " + std::to_string(v) +
                                  "] is negative: " + std::to_string(row[v]));
        }
        degree += row[v];
    }
    if (degree > order) {
        throw py::value_error("exponents[" + std::to_string(index) + "] has degree " +
                              std::to_string(degree) + ", above the order " + std::to_string(order));
    }
    return degree;
}

py::array_t<int64_t> monomial_indices(const monomial_rows& exact_exponents, const py::object& order) {
    const int truncation = as_order(order);
    const auto& exponents = exact_exponents.array;
    if (exponents.ndim() != 2) throw py::value_error("exponents must be a table (terms, variables)");
    const auto n_rows = static_cast<size_t>(exponents.shape(0));
    const auto k = static_cast<size_t>(exponents.shape(1));
    // basis_of takes the number of variables as an int, so a wider table has to be refused before
    // the cast below.
    if (k > INT32_MAX) throw py::value_error("exponents has more columns than int32 counts");
    const int32_t* rows = exponents.data();
    // All rows are checked before the basis is built: a bad row then fails without waiting for a
    // large basis, and index_of is asked only for monomials the basis contains. The returned
    // degree is not needed here.
    for (size_t t = 0; t < n_rows; ++t) checked_degree(rows + t * k, k, t, truncation);
    const zyn::taylor::MonomialBasis basis = basis_of(static_cast<int>(k), truncation, 0);
    std::vector<int64_t> indices(n_rows);
    // In two variables at order 2 the row (1, 1) gets index 4, after the constant, the two linear
    // terms and x0^2. Repeated rows simply get the same index.
    for (size_t t = 0; t < n_rows; ++t) indices[t] = static_cast<int64_t>(basis.index_of(rows + t * k));
    return zyn::python::adopt(std::move(indices), {static_cast<py::ssize_t>(n_rows)});
}

// The OpenMP runtime is one per process, so this also sets zyn_c_backend's
// threads; like the runtime's own setting, it holds for the calling thread.
void set_num_threads(int count) {
    if (count < 1) {
        throw py::value_error("the OpenMP thread count must be at least 1, got " + std::to_string(count));
    }
    omp_set_num_threads(count);
}

}  // namespace

PYBIND11_MODULE(_taylor, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "The Biot-Savart field as exact Taylor coefficients up to a chosen order";
    // kw_only makes keyed a named argument, so a fifth positional argument is refused rather than
    // taken as the flag.
    m.def("biot_savart_taylor", &biot_savart_taylor, py::arg("all_exponents"), py::arg("all_coeffs"),
          py::arg("shapes"), py::arg("order"), py::kw_only(), py::arg("keyed") = false,
          "The field of a flat input batch (the layout of zyn_c_backend) as Taylor series of "
          "total degree <= order, in the same output layout. Terms are in graded order; "
          "coefficients that are exactly zero are left out. With keyed=True the terms come as "
          "\"monomial_keys\" (terms, order) instead of \"exponents\": each term's variables with "
          "repetition, ascending, padded with the dimension.");
    m.def("biot_savart_segments_taylor", &biot_savart_segments_taylor, py::arg("all_exponents"),
          py::arg("all_coeffs"), py::arg("shapes"), py::arg("order"), py::kw_only(), py::arg("keyed") = false,
          "The exact field of straight current segments as Taylor series of total degree "
          "<= order. shapes = n_segments, n_field_points, dimension, then the term counts of "
          "the segments' start points (x, y, z), their end points, their currents and the "
          "field points; the output is laid out as biot_savart_taylor's (keyed as there).");
    m.def("segment_field_expansion", &segment_field_expansion, py::arg("starts"), py::arg("ends"),
          py::arg("currents"), py::arg("coil_bounds"), py::arg("field_points"), py::arg("order"),
          "The field of coils of constant straight segments as Taylor series in the three coordinates "
          "of each field point: starts and ends (n, 3), currents (n,), coil g the segments "
          "coil_bounds[g] to coil_bounds[g + 1] - 1, field_points (F, 3). Returns an array "
          "(F, coils, 3, C(order + 3, 3)): the coefficients of B_x, B_y, B_z at field point + h "
          "in graded order of (h_x, h_y, h_z), in T.");
    m.def("element_point_jets", &element_point_jets, py::arg("source_points"), py::arg("dl_vectors"),
          py::arg("field_points"), py::arg("order"),
          "The field of constant current elements (points and dl vectors (n, 3)) at field points (F, 3) "
          "as Taylor series in each point's three coordinates, order <= MAX_JET_ORDER: an array "
          "(F, 3, C(order + 3, 3)), the coefficients of B_x, B_y, B_z at field point + h in graded "
          "order of (h_x, h_y, h_z), in T; the bits of biot_savart_taylor for the same numbers with "
          "one variable per coordinate.");
    m.def("segment_point_jets", &segment_point_jets, py::arg("starts"), py::arg("ends"), py::arg("currents"),
          py::arg("field_points"), py::arg("order"),
          "As element_point_jets for constant straight segments: starts and ends (n, 3), currents (n,); "
          "the bits of biot_savart_segments_taylor.");
    m.def("set_num_threads", &set_num_threads, py::arg("count"),
          "Later calls of either module made from the calling thread use up to `count` OpenMP threads: "
          "the untruncated module all of them, this module as many as a call's work pays for.");
    // The OpenMP function is bound directly, so it reports what set_num_threads last set on the
    // same thread.
    m.def("max_threads", &omp_get_max_threads,
          "The OpenMP threads the calling thread's next call of either module may use.");
    m.def("monomial_exponents", &monomial_exponents, py::arg("n_variables"), py::arg("order"),
          "The monomials of total degree <= order in n_variables variables as exponent rows "
          "(C(order + n_variables, n_variables), n_variables), int32, in the engine's graded order: "
          "lower degrees first; within a degree, a larger exponent of an earlier variable first. "
          "Without variables the order is moot: one row, the constant.");
    m.def("monomial_indices", &monomial_indices, py::arg("exponents"), py::arg("order"),
          "The place of each exponent row (terms, variables) of degree <= order in the graded order "
          "of monomial_exponents(variables, order), int64.");
    // These are copies taken at import, so that Python code can read the engine's values instead
    // of repeating them. Assigning to them from Python does not change the engine.
    m.attr("UNTRUNCATED_ISQRT_TERMS") = zyn::untruncated_isqrt_terms;
    m.attr("MU_0_4PI") = zyn::mu_0_4pi;
    // The next four steer plan_items. Sources are cut into ranges only from 2 * MIN_RANGE_SOURCES
    // on; the number of ranges is the least of MAX_SOURCE_RANGES, sources / MIN_RANGE_SOURCES and
    // what MAX_PARTIAL_SUM_BYTES allows, but at least 1. From POINTS_FOR_WHOLE_POINT_ITEMS field
    // points on, a work item covers whole points. Changing any of the last three can change the
    // order of summation and so the last bits of results.
    m.attr("POINTS_FOR_WHOLE_POINT_ITEMS") = zyn::taylor::points_for_whole_point_items;
    m.attr("MAX_SOURCE_RANGES") = zyn::taylor::max_source_ranges;
    m.attr("MIN_RANGE_SOURCES") = zyn::taylor::min_range_sources;
    m.attr("MAX_PARTIAL_SUM_BYTES") = zyn::taylor::max_partial_sum_bytes;
    m.attr("PRODUCT_TABLE_ENTRIES") = zyn::taylor::MonomialBasis::default_table_entries;
    m.attr("MAX_JET_ORDER") = zyn::taylor::max_jet_order;
    m.attr("ELEMENT_SCRATCH_SERIES") = zyn::taylor::SeriesPairKernel<double>::scratch_series;
    m.attr("SEGMENT_SCRATCH_SERIES") = zyn::taylor::SegmentSeriesKernel<double>::scratch_series;
}
