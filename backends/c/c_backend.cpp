// Series kernel: record lifecycle, canonical order, addition, multiplication
// entry point and powers; and the Biot-Savart entry point.
#include "c_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_constants.h"
#include "field_evaluation.h"
#include "flat_batch.h"
#include "kernel_internal.h"
#include "owned_series.h"
#include "series_multiply.h"

using zyn::detail::OwnedSeries;

// ---------------------------------------------------------------- records

ZynDataC create_zyn_data(int dimension, size_t n_terms) {
    // Both pointers start null, so an empty series owns nothing and still carries its dimension.
    // Freeing it is harmless, since delete[] ignores null.
    ZynDataC result{nullptr, nullptr, n_terms, dimension};
    if (n_terms == 0) return result;
    // A negative dimension becomes a huge count and fails here, before
    // anything is allocated; so does a count whose size_t product wraps.
    const size_t d = static_cast<size_t>(dimension);
    // Testing d first avoids a division by zero in dimension 0. With dimension -1, d is SIZE_MAX
    // and the quotient is 1: two terms fail here, while a single term passes and is refused by the
    // new[] below, whose byte size cannot be represented.
    if (d != 0 && n_terms > SIZE_MAX / d) throw std::bad_array_new_length();
    result.exponents = new int32_t[n_terms * static_cast<size_t>(dimension)];
    // The record has no destructor, so the exponent array must be released by hand if the second
    // allocation throws.
    try {
        result.coeffs = new complex_t[n_terms]();
    } catch (...) {
        delete[] result.exponents;
        throw;
    }
    return result;
}

void free_zyn_data(ZynDataC* data) {
    if (data == nullptr) return;
    // The pointers are not reset, and a copied record shares them: one series must reach this
    // point through one record, once.
    delete[] data->exponents;
    delete[] data->coeffs;
}

ZynDataC clone_zyn_data(const ZynDataC* src) {
    ZynDataC result = create_zyn_data(src->dimension, src->n_terms);
    // An empty source may hold null pointers, which memcpy must not be given even for zero bytes.
    if (src->n_terms > 0) {
        std::memcpy(result.exponents, src->exponents,
                    src->n_terms * static_cast<size_t>(src->dimension) * sizeof(int32_t));
        std::memcpy(result.coeffs, src->coeffs, src->n_terms * sizeof(complex_t));
    }
    return result;
}

ZynDataC zyn_negate(const ZynDataC* a) {
    ZynDataC result = clone_zyn_data(a);
    // Only the clone's coefficients change. The term order is kept, so the negation of a canonical
    // series can go straight into zyn_add, which is how differences are formed.
    for (size_t k = 0; k < result.n_terms; ++k) result.coeffs[k] = -result.coeffs[k];
    return result;
}

int exponent_compare(const int32_t* exp1, const int32_t* exp2, int dimension) {
    // In dimension 0 all terms count as equal. Returning early also keeps a negative dimension
    // from turning into a huge byte count.
    if (dimension <= 0) return 0;
    return std::memcmp(exp1, exp2, static_cast<size_t>(dimension) * sizeof(int32_t));
}

namespace zyn::detail {

// zyn_add and multiply_with settle null and empty operands before calling this, so an empty series
// of another dimension does not raise the exception.
void require_same_dimension(const ZynDataC& a, const ZynDataC& b, const char* operation) {
    if (a.dimension == b.dimension) return;
    throw std::invalid_argument(std::string(operation) + ": operands have different dimensions (" +
                                std::to_string(a.dimension) + " and " + std::to_string(b.dimension) + ")");
}

void scale_by_real(ZynDataC& series, double factor) {
    for (size_t k = 0; k < series.n_terms; ++k) {
        // The two parts are scaled separately. A full complex product with factor + 0i could turn
        // a finite part into NaN when the other part is infinite (infinity times 0).
        series.coeffs[k] = complex_t(series.coeffs[k].real() * factor, series.coeffs[k].imag() * factor);
    }
}

ZynDataC series_from_terms(int dimension, const std::vector<int32_t>& exponents,
                           const std::vector<complex_t>& coeffs) {
    // The term count comes from coeffs alone, so exponents must hold exactly coeffs.size() *
    // dimension entries. Terms are stored in the order given, without sorting.
    ZynDataC result = create_zyn_data(dimension, coeffs.size());
    // In dimension 0 the exponent buffer stays empty and its data() may be
    // null, which memcpy must not be given even for zero bytes.
    if (!exponents.empty()) {
        std::memcpy(result.exponents, exponents.data(), exponents.size() * sizeof(int32_t));
    }
    if (!coeffs.empty()) std::memcpy(result.coeffs, coeffs.data(), coeffs.size() * sizeof(complex_t));
    return result;
}

}  // namespace zyn::detail

// ---------------------------------------------------------------- addition

namespace {

// Strict and absolute; a NaN magnitude fails, an infinite one passes.
bool is_significant_sum(complex_t sum) { return std::abs(sum) > 1e-16; }

// Needs operands of equal dimension. In dimension 1, merging {0: 1, 2: 3} with {1: 5, 2: -3}
// appends exponent 0, then 1, then finds 2 on both sides, where the sum 0 is dropped: the result
// is {0: 1, 1: 5}.
ZynDataC merge_terms(const ZynDataC& a, const ZynDataC& b) {
    const size_t d = static_cast<size_t>(a.dimension);
    std::vector<int32_t> new_exponents;
    std::vector<complex_t> new_coeffs;
    // Room for the case where no exponents match, so append does not reallocate midway.
    new_exponents.reserve((a.n_terms + b.n_terms) * d);
    new_coeffs.reserve(a.n_terms + b.n_terms);

    auto append = [&](const int32_t* exp, complex_t coeff) {
        new_exponents.insert(new_exponents.end(), exp, exp + d);
        new_coeffs.push_back(coeff);
    };
    size_t i = 0, j = 0;
    while (i < a.n_terms && j < b.n_terms) {
        const int32_t* exp_a = a.exponents + i * d;
        const int32_t* exp_b = b.exponents + j * d;
        const int cmp = exponent_compare(exp_a, exp_b, a.dimension);
        if (cmp < 0) {
            append(exp_a, a.coeffs[i++]);
        } else if (cmp > 0) {
            append(exp_b, b.coeffs[j++]);
        } else {
            // Both positions advance even when the sum is dropped, otherwise the loop would not
            // progress. One term is paired with one term: repeats inside a single operand are not
            // gathered.
            const complex_t sum = a.coeffs[i++] + b.coeffs[j++];
            if (is_significant_sum(sum)) append(exp_a, sum);
        }
    }
    // At most one of these two loops has anything left to copy. Its terms rank after all those
    // already merged if the operands were in order.
    for (; i < a.n_terms; ++i) append(a.exponents + i * d, a.coeffs[i]);
    for (; j < b.n_terms; ++j) append(b.exponents + j * d, b.coeffs[j]);
    return zyn::detail::series_from_terms(a.dimension, new_exponents, new_coeffs);
}

}  // namespace

ZynDataC zyn_add(const ZynDataC* a, const ZynDataC* b) {
    if (a == nullptr || b == nullptr) return create_zyn_data(0, 0);
    // A clone, not the operand itself, so the caller can free the result independently. This lets
    // a running total start as an empty series and take its first summand unchanged, tiny
    // coefficients included.
    if (a->n_terms == 0) return clone_zyn_data(b);
    if (b->n_terms == 0) return clone_zyn_data(a);
    zyn::detail::require_same_dimension(*a, *b, "zyn_add");
    return merge_terms(*a, *b);
}

// ---------------------------------------------------------- multiplication

namespace zyn::detail {

// Filters null, empty and mismatched operands, so terms_product is entered only with two series
// that have terms and the same dimension.
ZynDataC multiply_with(const ZynDataC* a, const ZynDataC* b, TermsProductFn terms_product) {
    if (a == nullptr) return create_zyn_data(b == nullptr ? 0 : b->dimension, 0);
    if (b == nullptr || a->n_terms == 0 || b->n_terms == 0) return create_zyn_data(a->dimension, 0);
    require_same_dimension(*a, *b, "zyn_multiply");
    return terms_product(*a, *b);
}

}  // namespace zyn::detail

ZynDataC zyn_multiply(const ZynDataC* a, const ZynDataC* b) {
    return zyn::detail::multiply_with(a, b, zyn::detail::multiply_terms);
}

// ------------------------------------------------------------------- power

namespace {

// (-1/2 choose n) = (-1)^n (2n choose n) / 4^n, all exact in double.
constexpr double isqrt_coeffs[] = {
    1.0,
    -0.5,
    0.375,
    -0.3125,
    0.2734375,
    -0.24609375,
    0.2255859375,
    -0.20947265625,
    0.196380615234375,
    -0.1854705810546875,
    0.17619705200195312,
    -0.16818809509277344,
    0.1611802577972412,
    -0.15498101711273193,
    0.14944598078727722,
    -0.14446444809436798,
};
static_assert(std::size(isqrt_coeffs) == zyn::untruncated_isqrt_terms);

ZynDataC constant_one(int dimension) {
    ZynDataC one = create_zyn_data(dimension, 1);
    // create_zyn_data leaves exponents unwritten, so the zeros must be set here.
    std::fill_n(one.exponents, static_cast<size_t>(dimension), 0);
    one.coeffs[0] = complex_t(1.0, 0.0);
    return one;
}

// Index of the first term whose exponent vector is all zeros, or -1.
long find_constant_term(const ZynDataC& a) {
    const std::vector<int32_t> zero_exp(a.dimension);
    const size_t d = zero_exp.size();
    for (size_t k = 0; k < a.n_terms; ++k) {
        if (exponent_compare(a.exponents + k * d, zero_exp.data(), a.dimension) == 0) {
            return static_cast<long>(k);
        }
    }
    return -1;
}

// a / c without its constant term (the term at const_idx).
ZynDataC normalized_without_constant(const ZynDataC& a, size_t const_idx, complex_t c) {
    const size_t d = static_cast<size_t>(a.dimension);
    // a must hold the term at const_idx, so the subtraction cannot wrap.
    ZynDataC x = create_zyn_data(a.dimension, a.n_terms - 1);
    size_t out = 0;
    for (size_t k = 0; k < a.n_terms; ++k) {
        // Skips by index, not by exponent: a further all-zero term would stay in x. The other
        // terms keep their order, so x is canonical if a is.
        if (k == const_idx) continue;
        std::copy_n(a.exponents + k * d, d, x.exponents + out * d);
        x.coeffs[out] = a.coeffs[k] / c;
        ++out;
    }
    return x;
}

// a^(-1/2) = c^(-1/2) * sum_{n<16} (-1/2 choose n) x^n with a = c (1 + x).
ZynDataC inverse_sqrt(const ZynDataC& a, zyn::detail::MultiplyFn multiply) {
    // Without terms there is no constant term; the search below would still
    // allocate a zero vector of `dimension` entries (a negative dimension is
    // left to fail there).
    if (a.n_terms == 0 && a.dimension >= 0) return create_zyn_data(a.dimension, 0);
    const long const_idx = find_constant_term(a);
    if (const_idx < 0) return create_zyn_data(a.dimension, 0);
    const complex_t const_term = a.coeffs[const_idx];
    if (std::abs(const_term) < 1e-16) return create_zyn_data(a.dimension, 0);
    // For a = 4 + 4t, c is 4, x is t and this factor is 0.5, so the result starts 0.5 - 0.25t +
    // 0.1875t^2.
    const complex_t const_factor_isqrt = complex_t(1.0, 0.0) / std::sqrt(const_term);

    const OwnedSeries x(normalized_without_constant(a, static_cast<size_t>(const_idx), const_term));
    // Holds the n = 0 summand, which is why the loop starts at 1. If a has only its constant term,
    // x is empty, each summand is empty too, and the sum stays 1.
    OwnedSeries result(constant_one(a.dimension));
    OwnedSeries x_power_n(clone_zyn_data(x.get()));
    for (int n = 1; n < zyn::untruncated_isqrt_terms; ++n) {
        // Scales a copy, because x_power_n must remain the plain power x^n for the next product.
        OwnedSeries term(clone_zyn_data(x_power_n.get()));
        zyn::detail::scale_by_real(*term.get_mut(), isqrt_coeffs[n]);
        result = OwnedSeries(zyn_add(result.get(), term.get()));
        // The last pass skips the product, since x^16 would not be used: 15 summands take 14
        // products.
        if (n + 1 < zyn::untruncated_isqrt_terms) x_power_n = OwnedSeries(multiply(x_power_n.get(), x.get()));
    }
    // From here the record is owned by hand. Nothing below can throw, so it cannot leak.
    ZynDataC out = result.release();
    for (size_t k = 0; k < out.n_terms; ++k) out.coeffs[k] *= const_factor_isqrt;
    return out;
}

ZynDataC integer_power(const ZynDataC& a, int32_t exp_int, zyn::detail::MultiplyFn multiply) {
    if (exp_int == 0) return constant_one(a.dimension);
    // The copy is already the first power, so exponent 3 costs two products. The running result is
    // the left operand and a the right one at each step.
    OwnedSeries result(clone_zyn_data(&a));
    // Once empty, every further product stays empty: skip the remaining steps.
    for (int32_t k = 1; k < exp_int && result->n_terms > 0; ++k) {
        result = OwnedSeries(multiply(result.get(), &a));
    }
    return result.release();
}

}  // namespace

namespace zyn::detail {

ZynDataC power_with(const ZynDataC* a, double exponent, MultiplyFn multiply) {
    if (a == nullptr) return create_zyn_data(0, 0);
    // Must come before the range test, which turns away negative exponents.
    if (exponent == -0.5) return inverse_sqrt(*a, multiply);
    // Range test first: converting NaN, infinities or values past int32 is undefined.
    if (!(exponent >= 0.0 && exponent < 2147483648.0)) return create_zyn_data(a->dimension, 0);
    // The cast drops the fraction and the comparison below detects it: 2.5 becomes 2, and 2.0
    // differs from 2.5. An exponent of -0.0 passes as 0.
    const auto exp_int = static_cast<int32_t>(exponent);
    if (static_cast<double>(exp_int) != exponent) return create_zyn_data(a->dimension, 0);
    return integer_power(*a, exp_int, multiply);
}

}  // namespace zyn::detail

ZynDataC zyn_power(const ZynDataC* a, double exponent) {
    return zyn::detail::power_with(a, exponent, zyn_multiply);
}

// ------------------------------------------------------------ Biot-Savart

void biot_savart_c(const int32_t* all_exponents, const complex_t* all_coeffs, const int32_t* shapes,
                   int32_t** result_exps, complex_t** result_coeffs, int32_t** result_shapes,
                   size_t* total_result_terms_out) {
    zyn::detail::evaluate_field_batch(all_exponents, all_coeffs, shapes, result_exps, result_coeffs,
                                      result_shapes, total_result_terms_out, {});
}
