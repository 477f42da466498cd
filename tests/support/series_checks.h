// Expectations on kernel series: exact terms, or coefficients within
// per-term tolerances.
#ifndef ZYN_TEST_SUPPORT_SERIES_CHECKS_H
#define ZYN_TEST_SUPPORT_SERIES_CHECKS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "c_backend.h"
#include "float_checks.h"
#include "series_terms.h"

namespace zyn::test {

// Copies must reproduce every bit; computed coefficients carry signs of
// zero that only the arithmetic fixes.
enum class Match { bits, values };

inline void expect_empty(const ZynDataC& s, int dimension) {
    EXPECT_EQ(s.n_terms, 0u);
    EXPECT_EQ(s.exponents, nullptr);
    EXPECT_EQ(s.coeffs, nullptr);
    EXPECT_EQ(s.dimension, dimension);
}

// Same dimension, same terms in the same order.
inline void expect_terms(const ZynDataC& got, int dimension, const Terms& want, Match match = Match::bits) {
    ASSERT_EQ(got.dimension, dimension);
    ASSERT_EQ(got.n_terms, want.size());
    if (want.empty()) {
        expect_empty(got, dimension);
        return;
    }
    ASSERT_NE(got.exponents, nullptr);
    ASSERT_NE(got.coeffs, nullptr);
    const Terms terms = terms_of(got);
    for (size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE("term " + std::to_string(k));
        EXPECT_EQ(terms[k].exponents, want[k].exponents);
        EXPECT_TRUE(match == Match::bits ? same_bits(terms[k].coeff, want[k].coeff)
                                         : same_value(terms[k].coeff, want[k].coeff))
            << "got " << terms[k].coeff << ", want " << want[k].coeff;
    }
}

inline void expect_same_series(const ZynDataC& got, const ZynDataC& want, Match match = Match::bits) {
    expect_terms(got, want.dimension, terms_of(want), match);
}

// Same dimension, exponent vectors and order; coefficient k within
// tolerance[k] in each part, non-finite parts equal (NaN matching NaN).
inline void expect_close_terms(const ZynDataC& got, int dimension, const Terms& want,
                               const std::vector<double>& tolerance) {
    ASSERT_EQ(got.dimension, dimension);
    ASSERT_EQ(got.n_terms, want.size());
    ASSERT_EQ(tolerance.size(), want.size());
    const Terms terms = terms_of(got);
    for (size_t k = 0; k < want.size(); ++k) {
        ASSERT_EQ(terms[k].exponents, want[k].exponents) << "term " << k;
        EXPECT_TRUE(close_value(terms[k].coeff, want[k].coeff, tolerance[k]))
            << "term " << k << " " << describe(want[k].exponents) << ": got " << terms[k].coeff << ", want "
            << want[k].coeff << " within " << tolerance[k];
    }
}

inline std::vector<complex_t> coeffs_of(const ZynDataC& s) { return {s.coeffs, s.coeffs + s.n_terms}; }

// Names parameterized cases after their `name` field.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

}  // namespace zyn::test

#endif  // ZYN_TEST_SUPPORT_SERIES_CHECKS_H
