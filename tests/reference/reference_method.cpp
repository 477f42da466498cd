/*
 * Multiplies series by forming every pair of terms, sorting them by exponents and merging equal
 * neighbours. That product is handed as a callback to the shared detail routines: multiply gives
 * it to multiply_with, while power and biot_savart pass multiply on to power_with and
 * pair_contribution.
 */
#include "reference_method.h"

#include <algorithm>
#include <vector>

#include "field_evaluation.h"
#include "flat_batch.h"
#include "kernel_internal.h"

namespace zyn::reference {

namespace {

// Points into the exponent buffer of product_of_terms, so sorting swaps a pointer and a
// coefficient instead of d integers.
struct Term {
    const int32_t* exponents;
    complex_t coeff;
};

ZynDataC product_of_terms(const ZynDataC& a, const ZynDataC& b) {
    const size_t d = static_cast<size_t>(a.dimension);
    // Sized in full up front, because the terms keep pointers into it that a reallocation would
    // break.
    std::vector<int32_t> new_exponents_data(a.n_terms * b.n_terms * d);
    std::vector<Term> new_terms;
    new_terms.reserve(a.n_terms * b.n_terms);
    for (size_t i = 0; i < a.n_terms; ++i) {
        for (size_t j = 0; j < b.n_terms; ++j) {
            // With b.n_terms = 3 and d = 2, the pair i = 1, j = 2 is number 5 and starts at 10.
            int32_t* slot = new_exponents_data.data() + (i * b.n_terms + j) * d;
            for (size_t k = 0; k < d; ++k) {
                // Wrapping 32-bit addition, without the undefined behaviour.
                slot[k] = static_cast<int32_t>(static_cast<uint32_t>(a.exponents[i * d + k]) +
                                               static_cast<uint32_t>(b.exponents[j * d + k]));
            }
            new_terms.push_back({slot, a.coeffs[i] * b.coeffs[j]});
        }
    }
    // Brings equal exponent vectors together for the merge below; std::sort is not stable, so the
    // order in which their coefficients are summed is unspecified.
    std::sort(new_terms.begin(), new_terms.end(), [&](const Term& t1, const Term& t2) {
        return exponent_compare(t1.exponents, t2.exponents, a.dimension) < 0;
    });
    std::vector<int32_t> final_exponents;
    std::vector<complex_t> final_coeffs;
    for (const Term& term : new_terms) {
        // Only the last d exponents kept need comparing. A sum that cancels to zero stays as a
        // term.
        if (!final_coeffs.empty() && exponent_compare(final_exponents.data() + final_exponents.size() - d,
                                                      term.exponents, a.dimension) == 0) {
            final_coeffs.back() += term.coeff;
        } else {
            final_exponents.insert(final_exponents.end(), term.exponents, term.exponents + d);
            final_coeffs.push_back(term.coeff);
        }
    }
    ZynDataC result = create_zyn_data(a.dimension, final_coeffs.size());
    std::copy(final_exponents.begin(), final_exponents.end(), result.exponents);
    std::copy(final_coeffs.begin(), final_coeffs.end(), result.coeffs);
    return result;
}

}  // namespace

ZynDataC multiply(const ZynDataC* a, const ZynDataC* b) {
    return detail::multiply_with(a, b, product_of_terms);
}

ZynDataC power(const ZynDataC* a, double exponent) { return detail::power_with(a, exponent, multiply); }

void biot_savart(const int32_t* all_exponents, const complex_t* all_coeffs, const int32_t* shapes,
                 int32_t** result_exps, complex_t** result_coeffs, int32_t** result_shapes,
                 size_t* total_result_terms_out) {
    const detail::FieldInput input = detail::unpack_field_input(all_exponents, all_coeffs, shapes);
    // Field point i owns entries 3i to 3i + 2, so threads share no series and need no lock.
    std::vector<detail::OwnedSeries> fields(3 * input.n_field_points);
    for (detail::OwnedSeries& field : fields) {
        field = detail::OwnedSeries(create_zyn_data(input.dimension, 0));
    }
    detail::ParallelFailure failure;
#pragma omp parallel for schedule(static)
    for (size_t i = 0; i < input.n_field_points; ++i) {
        // An exception must not leave an OpenMP iteration.
        failure.run([&] {
            for (size_t j = 0; j < input.n_source_points; ++j) {
                detail::accumulate_contribution(&fields[3 * i],
                                                detail::pair_contribution(input, i, j, multiply));
            }
        });
    }
    // Comes before packing, so a failed run writes no outputs.
    failure.rethrow_if_failed();
    detail::pack_output_batch(fields, input.n_field_points, input.dimension, result_exps, result_coeffs,
                              result_shapes, total_result_terms_out);
}

}  // namespace zyn::reference
