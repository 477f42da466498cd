// Series written out term by term, and kernel series built from them.
#ifndef ZYN_TEST_SUPPORT_SERIES_TERMS_H
#define ZYN_TEST_SUPPORT_SERIES_TERMS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "c_backend.h"
#include "owned_series.h"

namespace zyn::test {

using zyn::detail::OwnedSeries;

struct Term {
    std::vector<int32_t> exponents;
    complex_t coeff;
};
using Terms = std::vector<Term>;

// A kernel series holding exactly these terms, in this order.
inline OwnedSeries make_series(int dimension, const Terms& terms) {
    OwnedSeries series(create_zyn_data(dimension, terms.size()));
    for (size_t k = 0; k < terms.size(); ++k) {
        for (int v = 0; v < dimension; ++v) {
            series.get_mut()->exponents[k * dimension + v] = terms[k].exponents.at(v);
        }
        series.get_mut()->coeffs[k] = terms[k].coeff;
    }
    return series;
}

inline Terms terms_of(const ZynDataC& s) {
    Terms terms(s.n_terms);
    const size_t d = static_cast<size_t>(s.dimension);
    for (size_t k = 0; k < s.n_terms; ++k) {
        terms[k].exponents.assign(s.exponents + k * d, s.exponents + (k + 1) * d);
        terms[k].coeff = s.coeffs[k];
    }
    return terms;
}

// One variable: {exponent, coefficient} pairs in the given order.
inline Terms one_variable(const std::vector<std::pair<int32_t, complex_t>>& terms) {
    Terms list;
    for (const auto& [exponent, coeff] : terms) list.push_back({{exponent}, coeff});
    return list;
}

inline std::vector<int32_t> zero_exponents(int dimension) {
    return std::vector<int32_t>(static_cast<size_t>(dimension), 0);
}

// The constant term, absent when zero.
inline Terms constant(complex_t value, int dimension) {
    if (value == complex_t(0.0)) return {};
    return {{zero_exponents(dimension), value}};
}

inline std::string describe(const std::vector<int32_t>& exponents) {
    std::string text = "(";
    for (size_t v = 0; v < exponents.size(); ++v) {
        text += (v ? ", " : "") + std::to_string(exponents[v]);
    }
    return text + ")";
}

}  // namespace zyn::test

#endif  // ZYN_TEST_SUPPORT_SERIES_TERMS_H
