// Powers: which exponents are accepted, integer powers, and the inverse
// square root as a 16-term binomial series about the constant term.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include "engine_constants.h"
#include "float_checks.h"
#include "map_reference.h"
#include "random_cases.h"
#include "random_operands.h"
#include "reference_method.h"
#include "series_checks.h"
#include "series_terms.h"

namespace zyn::test {
namespace {

// ------------------------------------------------------ exponent choice

class SeriesPowerZero : public ::testing::TestWithParam<double> {};

TEST_P(SeriesPowerZero, GivesConstantOneAlsoForEmptyOperand) {
    for (int dimension : {0, 3}) {
        SCOPED_TRACE("dimension " + std::to_string(dimension));
        // The empty operand is included because exponent 0 is the one that turns it into the
        // constant 1; for the integer power 5 an empty series stays empty.
        for (const Terms& terms : {Terms{}, Terms{{std::vector<int32_t>(dimension, 2), 5.0}}}) {
            OwnedSeries a = make_series(dimension, terms);
            OwnedSeries result(zyn_power(a.get(), GetParam()));
            expect_terms(*result, dimension, {{std::vector<int32_t>(dimension, 0), {1.0, 0.0}}});
        }
    }
}

// The two zeros compare equal but differ in their sign bit, so the exponent has to be recognized
// by value.
INSTANTIATE_TEST_SUITE_P(Exponents, SeriesPowerZero, ::testing::Values(0.0, -0.0));

class SeriesPowerRefused : public ::testing::TestWithParam<double> {};

TEST_P(SeriesPowerRefused, GivesEmptySeriesOfADimension) {
    // The second operand has a constant term of 4, so an empty result can only come from the
    // exponent, not from a missing constant. Refusal means an empty series, not an exception.
    for (const Terms& terms : {Terms{}, Terms{{{0, 0}, 4.0}, {{1, 0}, 1.0}}}) {
        OwnedSeries a = make_series(2, terms);
        OwnedSeries result(zyn_power(a.get(), GetParam()));
        expect_empty(*result, 2);
    }
}

// 2^32 + 2 would pass as 2 if the exponent were wrapped into 32 bits.
INSTANTIATE_TEST_SUITE_P(Exponents, SeriesPowerRefused,
                         ::testing::Values(2.5, -1.0, -1.5, -0.25, 0.5, -0.5000001, nan, inf, -inf, 1e300,
                                           2147483648.0, 4294967298.0));

TEST(SeriesPower, NullOperandGivesEmptyOfDimensionZero) {
    // The null check comes before the choice of exponent: even 0, which gives 1 for an empty
    // operand, gives an empty series here.
    for (double exponent : {0.0, 1.0, 2.0, -0.5, 2.5}) {
        SCOPED_TRACE("exponent " + std::to_string(exponent));
        OwnedSeries result(zyn_power(nullptr, exponent));
        expect_empty(*result, 0);
    }
}

// ----------------------------------------------------- integer powers

TEST(SeriesPower, ExponentOneIsExactCopyInOperandOrder) {
    // A repeated vector, a zero, a NaN and a term out of byte order: a power computed by
    // multiplication would sort and combine these, so exponent 1 has to be a plain copy.
    const Terms terms = {{{2, 1}, {1.0, -0.0}}, {{0, 0}, 0.0}, {{2, 1}, {nan, 3.0}}, {{256, 0}, -inf}};
    OwnedSeries a = make_series(2, terms);
    OwnedSeries result(zyn_power(a.get(), 1.0));
    expect_terms(*result, 2, terms);
    // The result must own its arrays, as both series are released separately.
    EXPECT_NE(result->coeffs, a->coeffs);
    EXPECT_NE(result->exponents, a->exponents);
}

struct IntegerPowerCase {
    std::string name;
    int dimension;
    Terms base;
    double exponent;
    Terms power;
};

void PrintTo(const IntegerPowerCase& c, std::ostream* os) { *os << c.name; }

class SeriesPowerInteger : public ::testing::TestWithParam<IntegerPowerCase> {};

TEST_P(SeriesPowerInteger, GivesCanonicalPower) {
    const IntegerPowerCase& c = GetParam();
    OwnedSeries a = make_series(c.dimension, c.base);
    OwnedSeries result(zyn_power(a.get(), c.exponent));
    // Values and not bits: squaring i twice gives -1 + 0i and then an imaginary part of -1 * 0 + 0
    // * -1 = -0, where the table has +0.
    expect_terms(*result, c.dimension, c.power, Match::values);
}

// The powers are canonical even if the base is not: 1 + x given in descending order still yields
// 1, 3, 3, 1 by rising exponent. In (x - y)^2 the two cross products, -1 each, are combined into
// -2.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeriesPowerInteger,
    ::testing::Values(IntegerPowerCase{"OnePlusXSquared", 1, one_variable({{0, 1.0}, {1, 1.0}}), 2.0,
                                       one_variable({{0, 1.0}, {1, 2.0}, {2, 1.0}})},
                      IntegerPowerCase{"OnePlusXCubedFromDescending", 1, one_variable({{1, 1.0}, {0, 1.0}}),
                                       3.0, one_variable({{0, 1.0}, {1, 3.0}, {2, 3.0}, {3, 1.0}})},
                      IntegerPowerCase{"DifferenceSquaredKeepsNoCrossCancellation",
                                       2,
                                       {{{1, 0}, 1.0}, {{0, 1}, -1.0}},
                                       2.0,
                                       {{{0, 2}, 1.0}, {{1, 1}, -2.0}, {{2, 0}, 1.0}}},
                      IntegerPowerCase{
                          "ImaginaryUnitToTheFourth", 0, {{{}, {0.0, 1.0}}}, 4.0, {{{}, {1.0, 0.0}}}},
                      IntegerPowerCase{"EmptyStaysEmpty", 2, {}, 5.0, {}}),
    CaseName());

// ------------------------------------------------- inverse square root

TEST(SeriesPowerInverseSqrt, OnePlusXGivesTheBinomialCoefficients) {
    OwnedSeries a = make_series(1, one_variable({{0, 1.0}, {1, 1.0}}));
    OwnedSeries result(zyn_power(a.get(), -0.5));
    Terms want;
    // With a constant of 1 there is no scaling, so the coefficient of x^n is the bare binomial
    // coefficient, for n = 0 to 15.
    for (int n = 0; n < 16; ++n) want.push_back({{n}, {isqrt_binomial(n), 0.0}});
    expect_terms(*result, 1, want, Match::values);
    // The Python package reads the term count from this constant.
    EXPECT_EQ(result->n_terms, static_cast<size_t>(zyn::untruncated_isqrt_terms));
}

// Pins down the helper from which the other tests derive their expected values. Each coefficient
// is the one before times -(2n - 1) / (2n): for n = 3, 0.375 * -5/6 = -0.3125. These fractions
// have powers of two as denominators, so exact comparison is possible.
TEST(SeriesPowerInverseSqrt, BinomialCoefficientsAreTheKnownValues) {
    const double first[] = {1.0, -0.5, 0.375, -0.3125, 0.2734375, -0.24609375};
    for (int n = 0; n < 6; ++n) EXPECT_EQ(isqrt_binomial(n), first[n]) << n;
}

// The constant need not come first; x keeps the other terms, scaled by 1/c.
TEST(SeriesPowerInverseSqrt, ConstantTermFoundAnywhere) {
    // With c = 4 the operand is 4(1 + y/2), so the result is 1/2 times the binomial series in y/2.
    // The coefficient of y is 0.5 * -0.5 * 0.5 = -0.125.
    OwnedSeries a = make_series(2, {{{0, 1}, 2.0}, {{0, 0}, 4.0}});
    OwnedSeries result(zyn_power(a.get(), -0.5));
    Terms want;
    for (int n = 0; n < 16; ++n)
        want.push_back({{0, n}, {0.5 * isqrt_binomial(n) * std::ldexp(1.0, -n), 0.0}});
    expect_terms(*result, 2, want, Match::values);
}

struct ConstantCase {
    std::string name;
    complex_t constant;
    // The principal value of 1/sqrt(constant). For 3 + 4i the root is 2 + i, and 1/(2 + i) = (2 -
    // i)/5 = 0.4 - 0.2i.
    complex_t inverse_root;
};

void PrintTo(const ConstantCase& c, std::ostream* os) { *os << c.name; }

class SeriesPowerConstant : public ::testing::TestWithParam<ConstantCase> {};

TEST_P(SeriesPowerConstant, GivesOneOverPrincipalRoot) {
    const ConstantCase& c = GetParam();
    for (int dimension : {0, 2}) {
        SCOPED_TRACE("dimension " + std::to_string(dimension));
        // Without other terms nothing is left to expand, so the result is the factor c^(-1/2)
        // alone, as a single constant term.
        OwnedSeries a = make_series(dimension, {{std::vector<int32_t>(dimension, 0), c.constant}});
        OwnedSeries result(zyn_power(a.get(), -0.5));
        ASSERT_EQ(result->n_terms, 1u);
        EXPECT_EQ(terms_of(*result)[0].exponents, std::vector<int32_t>(dimension, 0));
        // The margin scales with the size of the whole root, so a part that should be 0 may be off
        // by rounding of the other, and the root 1e8 of the threshold case gets 1e-7.
        EXPECT_NEAR(result->coeffs[0].real(), c.inverse_root.real(), 1e-15 * std::abs(c.inverse_root));
        EXPECT_NEAR(result->coeffs[0].imag(), c.inverse_root.imag(), 1e-15 * std::abs(c.inverse_root));
    }
}

// On the negative real axis the sign of the imaginary zero picks the root.
INSTANTIATE_TEST_SUITE_P(Cases, SeriesPowerConstant,
                         ::testing::Values(ConstantCase{"Four", 4.0, 0.5},
                                           ConstantCase{"MinusFourPlusZeroI", {-4.0, 0.0}, {0.0, -0.5}},
                                           ConstantCase{"MinusFourMinusZeroI", {-4.0, -0.0}, {0.0, 0.5}},
                                           ConstantCase{"ThreePlusFourI", {3.0, 4.0}, {0.4, -0.2}},
                                           ConstantCase{"AtThreshold", 1e-16, 1e8}),
                         CaseName());

// A NaN compares false with the threshold, so it is not taken for a constant that is too small,
// and the result is a NaN term, not an empty series.
TEST(SeriesPowerInverseSqrt, NaNConstantPassesTheGuard) {
    OwnedSeries a = make_series(1, one_variable({{0, nan}}));
    OwnedSeries result(zyn_power(a.get(), -0.5));
    ASSERT_EQ(result->n_terms, 1u);
    EXPECT_TRUE(std::isnan(result->coeffs[0].real()) || std::isnan(result->coeffs[0].imag()));
}

struct NoConstantCase {
    std::string name;
    int dimension;
    Terms terms;
};

void PrintTo(const NoConstantCase& c, std::ostream* os) { *os << c.name; }

class SeriesPowerNoConstant : public ::testing::TestWithParam<NoConstantCase> {};

// A missing or too small constant gives an empty series without an exception, and the dimension is
// kept.
TEST_P(SeriesPowerNoConstant, GivesEmptySeriesOfADimension) {
    const NoConstantCase& c = GetParam();
    OwnedSeries a = make_series(c.dimension, c.terms);
    OwnedSeries result(zyn_power(a.get(), -0.5));
    expect_empty(*result, c.dimension);
}

// The magnitude of the complex constant counts: 6e-17 + 7e-17i has about 9.2e-17 and is refused. A
// constant of exactly 1e-16 is accepted by the suite above, whereas addition drops a sum of that
// size.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeriesPowerNoConstant,
    ::testing::Values(NoConstantCase{"Empty", 3, {}}, NoConstantCase{"XAlone", 1, one_variable({{1, 1.0}})},
                      NoConstantCase{"ConstantBelowThreshold", 2, {{{1, 0}, 1.0}, {{0, 0}, 1e-17}}},
                      NoConstantCase{"TinyComplexConstant", 1, one_variable({{0, {6e-17, 7e-17}}, {1, 1.0}})},
                      NoConstantCase{"ZeroConstant", 0, {{{}, 0.0}}}),
    CaseName());

// The all-zero vector of a negative dimension cannot be made.
TEST(SeriesPowerInverseSqrt, NegativeDimensionThrowsLengthError) {
    int32_t exponents[1] = {0};
    complex_t coeffs[1] = {1.0};
    // Built by hand over local arrays and never handed to an OwnedSeries, so nothing tries to free
    // them.
    const ZynDataC invalid{exponents, coeffs, 1, -1};
    EXPECT_THROW(zyn_power(&invalid, -0.5), std::length_error);
}

// Out of order, two all-zero vectors: the first is the constant c, the
// second stays in x as a constant of its own, so the truncated series of
// (1 + t)^(-1/2) with t = 1/2 is what comes out, not 1/sqrt(1.5).
TEST(SeriesPowerInverseSqrt, OnlyFirstAllZeroVectorIsTheConstant) {
    for (int dimension : {0, 2}) {
        SCOPED_TRACE("dimension " + std::to_string(dimension));
        const std::vector<int32_t> zero(dimension, 0);
        // Here c = 1 and x is the constant 0.5, so all 16 powers of x fall on the zero vector and
        // are summed into one term.
        OwnedSeries a = make_series(dimension, {{zero, 1.0}, {zero, 0.5}});
        OwnedSeries result(zyn_power(a.get(), -0.5));
        double partial_sum = 1.0;
        for (int n = 1; n < 16; ++n) partial_sum += isqrt_binomial(n) * std::ldexp(1.0, -n);
        ASSERT_EQ(result->n_terms, 1u);
        EXPECT_DOUBLE_EQ(result->coeffs[0].real(), partial_sum);
        EXPECT_EQ(result->coeffs[0].imag(), 0.0);
        // The first term left out, for n = 16, is about 0.14 / 65536 = 2.1e-6, so the truncated
        // sum is clearly apart from the true value, and the check above cannot pass for a directly
        // computed root.
        EXPECT_GT(std::abs(partial_sum - 1.0 / std::sqrt(1.5)), 1e-7);
    }
}

// ------------------------------------------------------------ random

constexpr double power_tolerance = 1e-12;

// Against the independent reference and the straightforward method.
void expect_power_matches(int dimension, const Terms& terms, double exponent,
                          const map_reference::Series& want) {
    // The caller supplies want from the independent reference; the straightforward method is run
    // here on the same operand, so one result is held against two separate computations.
    OwnedSeries a = make_series(dimension, terms);
    OwnedSeries result(zyn_power(a.get(), exponent));
    map_reference::expect_matches(*result, want, power_tolerance);
    OwnedSeries method(zyn::reference::power(a.get(), exponent));
    map_reference::expect_matches(*result, map_reference::as_expected(*method, want), power_tolerance);
}

TEST(SeriesPowerRandomized, IntegerPowersMatchReference) {
    for_each_random_case(200, [](std::mt19937_64& rng) {
        const int dimension = random_dimension(rng);
        // Starts at 2 because 0 and 1 follow rules of their own: the constant 1, and a copy that
        // is neither sorted nor combined.
        const int exponent = std::uniform_int_distribution<int>(2, 4)(rng);
        const Terms terms = random_terms(rng, dimension, 5);
        expect_power_matches(
            dimension, terms, exponent,
            map_reference::integer_power(map_reference::term_list(terms), dimension, exponent));
    });
}

// A canonical operand whose constant is usually present and well away from 0.
Terms inverse_sqrt_operand(std::mt19937_64& rng, int dimension) {
    Terms terms;
    const std::vector<int32_t> zero(dimension, 0);
    for (const Term& t : random_terms(rng, dimension, 5)) {
        // Random terms on the zero vector are dropped, so the switch below alone decides the
        // constant. In dimension 0 this removes all of them.
        if (t.exponents != zero) terms.push_back(t);
    }
    std::uniform_real_distribution<double> part(-2.0, 2.0);
    // One case in eight has no constant and one has 1e-17, below the threshold; both must end in
    // an empty series. The other six draw a complex constant.
    switch (std::uniform_int_distribution<int>(0, 7)(rng)) {
        case 0:
            break;
        case 1:
            terms.push_back({zero, 1e-17});
            break;
        default:
            // Inside braces the two draws are evaluated from left to right, so a given generator
            // state yields the same constant on any compiler.
            terms.push_back({zero, {part(rng), part(rng)}});
            break;
    }
    // The constant was appended last, but its zero vector comes first in canonical order.
    return map_reference::canonical(terms);
}

TEST(SeriesPowerRandomized, InverseSqrtMatchesReference) {
    for_each_random_case(200, [](std::mt19937_64& rng) {
        const int dimension = random_dimension(rng);
        const Terms terms = inverse_sqrt_operand(rng, dimension);
        expect_power_matches(dimension, terms, -0.5,
                             map_reference::inverse_sqrt(map_reference::series_of(dimension, terms)));
    });
}

}  // namespace
}  // namespace zyn::test
