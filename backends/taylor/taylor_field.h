// The Biot-Savart field of a flat input batch as truncated Taylor series:
// the exact coefficients of total degree <= order, nothing above.
#ifndef ZYN_TAYLOR_FIELD_H
#define ZYN_TAYLOR_FIELD_H

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "batch_layout.h"
#include "coefficient.h"
#include "monomial_basis.h"
#include "parallel_team.h"

namespace zyn::taylor {

// How the output's terms give their monomials: a row of every variable's
// exponent, or the monomial key, its variables with repetition ascending,
// padded with the number of variables to `order` entries (x0^2 x3 in 146
// variables at order 4: 0, 0, 3, 146). Keys take `order` numbers a term,
// rows `dimension`: fewer for many variables at a low order.
enum class TermForm { exponent_rows, monomial_keys };

// The field in the flat output layout: shapes = F, then the term counts of
// B_x, B_y, B_z at each field point; terms in graded order, exact zeros left
// out; `exponents` holds a row per term in the TermForm asked for.
struct FlatOutput {
    std::vector<int32_t> exponents;
    std::vector<complex_t> coeffs;
    std::vector<int32_t> shapes;
};

// The input batch read into truncated series, ready to evaluate; it no longer
// refers to the input arrays.
class TaylorProblem {
public:
    virtual ~TaylorProblem() = default;
    // Throws detail::Interrupted once `interrupted` returns true, std::bad_alloc when
    // memory runs out.
    virtual FlatOutput evaluate(const detail::StopCheck& interrupted, TermForm form) const = 0;
};

// Throws std::invalid_argument naming the first coefficient of a batch that
// is NaN or infinite: non-finite input is refused at every order, also in
// terms above it, rather than carried into some coefficients and dropped
// from others.
void require_finite_coefficients(const detail::BatchLayout& layout, const complex_t* all_coeffs,
                                 const int32_t* shapes);

// Reads a batch that validate_input_batch has accepted into series over
// `basis`, built for the batch's dimension and the order. Throws
// std::invalid_argument for a negative exponent (naming its entry).
std::unique_ptr<TaylorProblem> read_taylor_problem(MonomialBasis basis, const int32_t* all_exponents,
                                                   const complex_t* all_coeffs, const int32_t* shapes);

// Reads a segment batch that validate_segment_batch has accepted.
std::unique_ptr<TaylorProblem> read_segment_problem(MonomialBasis basis, const int32_t* all_exponents,
                                                    const complex_t* all_coeffs, const int32_t* shapes);

// Constant current elements, points and dl vectors (n_elements, 3), at
// constant field points (n_points, 3): the Taylor coefficients of their
// field in the points' own coordinates, f + h, to an order of at most
// max_jet_order, entry (i * 3 + c) * C(order + 3, 3) + m for B_c at point i
// and monomial m of (h_x, h_y, h_z) in graded order. The bits are those of
// a batch of the same numbers whose field points move by one variable per
// coordinate. Throws std::invalid_argument for an order above that.
std::vector<double> element_point_jets(const double* source_points, const double* dl_vectors,
                                       size_t n_elements, const double* field_points, size_t n_points,
                                       int order, const detail::StopCheck& interrupted);

// The same for constant straight segments: starts and ends (n_segments, 3),
// currents (n_segments).
std::vector<double> segment_point_jets(const double* starts, const double* ends, const double* currents,
                                       size_t n_segments, const double* field_points, size_t n_points,
                                       int order, const detail::StopCheck& interrupted);

}  // namespace zyn::taylor

#endif  // ZYN_TAYLOR_FIELD_H
