// Multiplication: operand rules, canonical results with every term kept,
// wrapping exponent sums, IEC 60559 products, and randomized comparison with
// the independent reference and with the straightforward method.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "float_checks.h"
#include "map_reference.h"
#include "random_cases.h"
#include "random_operands.h"
#include "reference_method.h"
#include "series_checks.h"
#include "series_terms.h"

namespace zyn::test {
namespace {

// ------------------------------------------------------- operand rules

struct EmptyCase {
    std::string name;
    std::optional<int> a_dimension;  // nullopt: null pointer
    // Ignored when a_dimension is nullopt, because operand() returns before reading it; the same
    // holds for b_terms.
    size_t a_terms;
    std::optional<int> b_dimension;
    size_t b_terms;
    // The dimension of a wins whenever a is not null, even if a is empty; b supplies it only for a
    // null a, and two nulls give 0.
    int result_dimension;
};

void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class SeriesMultiplyEmpty : public ::testing::TestWithParam<EmptyCase> {};

// Returns nullopt for a null operand, otherwise a series that the optional owns, so the caller
// must keep it alive across the multiplication.
std::optional<OwnedSeries> operand(std::optional<int> dimension, size_t n_terms) {
    if (!dimension) return std::nullopt;
    OwnedSeries s(create_zyn_data(*dimension, n_terms));
    // The exponents form one flat array of n_terms times dimension entries: 2 terms in 3 variables
    // fill 6. With no terms nothing is written.
    std::fill_n(s.get_mut()->exponents, n_terms * *dimension, 1);
    return s;
}

TEST_P(SeriesMultiplyEmpty, GivesEmptySeriesOfTheRightDimension) {
    const EmptyCase& c = GetParam();
    const std::optional<OwnedSeries> a = operand(c.a_dimension, c.a_terms);
    const std::optional<OwnedSeries> b = operand(c.b_dimension, c.b_terms);
    // Emptiness has to be settled before the dimensions are compared: an empty a of dimension 2
    // with a b of dimension 3 gives an empty series here, not an exception.
    OwnedSeries product(zyn_multiply(a ? a->get() : nullptr, b ? b->get() : nullptr));
    expect_empty(*product, c.result_dimension);
}

INSTANTIATE_TEST_SUITE_P(Cases, SeriesMultiplyEmpty,
                         ::testing::Values(EmptyCase{"BothNull", std::nullopt, 0, std::nullopt, 0, 0},
                                           EmptyCase{"NullATakesB", std::nullopt, 0, 3, 2, 3},
                                           EmptyCase{"EmptyAWithTerms", 2, 0, 2, 3, 2},
                                           EmptyCase{"EmptyAWithNull", 2, 0, std::nullopt, 0, 2},
                                           EmptyCase{"EmptyAWithOtherDimension", 2, 0, 3, 1, 2},
                                           EmptyCase{"NullB", 2, 2, std::nullopt, 0, 2},
                                           EmptyCase{"EmptyBOfOtherDimension", 2, 2, 5, 0, 2}),
                         CaseName());

TEST(SeriesMultiply, RefusesDifferentDimensions) {
    // One term on each side is what makes the mismatch an error; with an empty operand the same
    // dimensions would be accepted. Both argument orders are tried, so the check cannot depend on
    // which side is larger.
    OwnedSeries a = make_series(2, {{{1, 0}, 1.0}});
    OwnedSeries b = make_series(3, {{{1, 0, 0}, 1.0}});
    EXPECT_THROW(zyn_multiply(a.get(), b.get()), std::invalid_argument);
    EXPECT_THROW(zyn_multiply(b.get(), a.get()), std::invalid_argument);
}

// ------------------------------------------------------ exact products

struct ProductCase {
    std::string name;
    int dimension;
    Terms a;
    Terms b;
    Terms product;
};

void PrintTo(const ProductCase& c, std::ostream* os) { *os << c.name; }

class SeriesMultiplyCases : public ::testing::TestWithParam<ProductCase> {};

TEST_P(SeriesMultiplyCases, GivesTheCanonicalProduct) {
    const ProductCase& c = GetParam();
    // The lists are passed on as written, descending or with repeated vectors, because the
    // multiplication must produce canonical output from operands that are not canonical.
    OwnedSeries a = make_series(c.dimension, c.a), b = make_series(c.dimension, c.b);
    OwnedSeries product(zyn_multiply(a.get(), b.get()));
    expect_terms(*product, c.dimension, c.product);
    // The operands must come back unchanged, including their order and repeated vectors.
    expect_terms(*a, c.dimension, c.a);
    expect_terms(*b, c.dimension, c.b);
}

// Unlike addition, a product keeps coefficients that cancel: (x^2 + x + 1)(x - 1) gives -1, 0, 0,
// 1 with both zeros present. Repeated vectors are combined, so (x + 2x)(1 + ix) gives 3x + 3ix^2.
// Exponent sums wrap in 32 bits: INT32_MAX + 1 becomes INT32_MIN, and if INT32_MIN + 0 is also
// formed, both land in one term with coefficient 2. The order is by little-endian bytes, which
// puts INT32_MIN, 00 00 00 80, between 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeriesMultiplyCases,
    ::testing::Values(
        ProductCase{"CancelledTermIsKept", 1, one_variable({{0, 1.0}, {1, 1.0}}),
                    one_variable({{0, 1.0}, {1, -1.0}}), one_variable({{0, 1.0}, {1, 0.0}, {2, -1.0}})},
        ProductCase{"DescendingOperands", 1, one_variable({{2, 1.0}, {1, 1.0}, {0, 1.0}}),
                    one_variable({{1, 1.0}, {0, -1.0}}),
                    one_variable({{0, -1.0}, {1, 0.0}, {2, 0.0}, {3, 1.0}})},
        ProductCase{"RepeatedVectorsCombined", 1, one_variable({{1, 1.0}, {1, 2.0}}),
                    one_variable({{0, 1.0}, {1, {0.0, 1.0}}}), one_variable({{1, 3.0}, {2, {0.0, 3.0}}})},
        ProductCase{"ZeroFactorKept", 1, one_variable({{1, 0.0}}), one_variable({{2, 5.0}}),
                    one_variable({{3, 0.0}})},
        ProductCase{"DimensionZeroSumsEverything",
                    0,
                    {{{}, 2.0}, {{}, 3.0}},
                    {{{}, 5.0}, {{}, {0.0, 7.0}}},
                    {{{}, {25.0, 35.0}}}},
        ProductCase{"ByteOrderAbove255", 1, one_variable({{1, 1.0}}), one_variable({{255, 1.0}, {0, 2.0}}),
                    one_variable({{256, 1.0}, {1, 2.0}})},
        ProductCase{"NegativeExponents", 1, one_variable({{1, 1.0}, {-1, 1.0}}),
                    one_variable({{1, 1.0}, {-1, 1.0}}), one_variable({{0, 2.0}, {2, 1.0}, {-2, 1.0}})},
        ProductCase{"TwoVariables",
                    2,
                    {{{1, 0}, 1.0}, {{0, 1}, -1.0}},
                    {{{1, 0}, 1.0}, {{0, 1}, 1.0}},
                    {{{0, 2}, -1.0}, {{1, 1}, 0.0}, {{2, 0}, 1.0}}},
        ProductCase{"SumPastInt32MaxWraps", 1, one_variable({{INT32_MAX, 1.0}, {0, 1.0}}),
                    one_variable({{1, 2.0}, {0, 1.0}}),
                    one_variable({{0, 1.0}, {INT32_MIN, 2.0}, {1, 2.0}, {INT32_MAX, 1.0}})},
        ProductCase{"WrappedSumMeetsExistingVector", 1, one_variable({{INT32_MAX, 1.0}, {INT32_MIN, 1.0}}),
                    one_variable({{1, 1.0}, {0, 1.0}}),
                    one_variable({{INT32_MIN, 2.0}, {INT32_MIN + 1, 1.0}, {INT32_MAX, 1.0}})},
        ProductCase{"SumBelowInt32MinWraps", 1, one_variable({{INT32_MIN, 1.0}}), one_variable({{-1, 1.0}}),
                    one_variable({{INT32_MAX, 1.0}})}),
    CaseName());

// The operands vary in different variables, so the sums (i, j) are distinct and the 3 by 4
// products give 12 terms. No two products are added together, which is why the comparison can use
// zero tolerance.
TEST(SeriesMultiply, DistinctSumsGiveEveryProduct) {
    const Terms a = {{{0, 0}, 1.0}, {{1, 0}, 2.0}, {{2, 0}, 3.0}};
    const Terms b = {{{0, 0}, 1.0}, {{0, 1}, {0.0, 1.0}}, {{0, 2}, -1.0}, {{0, 3}, 2.0}};
    OwnedSeries sa = make_series(2, a), sb = make_series(2, b);
    OwnedSeries product(zyn_multiply(sa.get(), sb.get()));
    EXPECT_EQ(product->n_terms, 12u);
    map_reference::expect_matches(
        *product, map_reference::multiply(map_reference::term_list(a), map_reference::term_list(b), 2), 0.0);
}

TEST(SeriesMultiplyRandomized, SquaringOneSeriesEqualsProductOfTwoCopies) {
    for_each_random_case(20, [](std::mt19937_64& rng) {
        const int dimension = random_dimension(rng);
        OwnedSeries a = make_series(dimension, random_terms(rng, dimension, 10));
        OwnedSeries copy(clone_zyn_data(a.get()));
        // The same pointer goes in on both sides here, and two separate allocations below, so any
        // special treatment of a square must leave the result unchanged.
        OwnedSeries square(zyn_multiply(a.get(), a.get()));
        OwnedSeries product(zyn_multiply(a.get(), copy.get()));
        expect_same_series(*square, *product);
    });
}

// -------------------------------------------------- infinities and NaN

struct SpecialCase {
    std::string name;
    complex_t a;
    complex_t b;
};

void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.name; }

class SeriesMultiplySpecial : public ::testing::TestWithParam<SpecialCase> {};

// One product alone is the standard complex product; beside finite terms the
// result equals the straightforward method's.
TEST_P(SeriesMultiplySpecial, FollowsComplexMultiplication) {
    const SpecialCase& c = GetParam();
    // Exponents 1 and 2 give a single product at exponent 3, so no addition can hide how that
    // product was formed.
    OwnedSeries single_a = make_series(1, {{{1}, c.a}}), single_b = make_series(1, {{{2}, c.b}});
    OwnedSeries single(zyn_multiply(single_a.get(), single_b.get()));
    ASSERT_EQ(single->n_terms, 1u);
    const complex_t want = c.a * c.b;
    // A plain == would fail for an expected NaN, which is unequal to itself.
    EXPECT_TRUE(same_value(single->coeffs[0], want)) << "got " << single->coeffs[0] << ", want " << want;

    // The special factors now share sums with others: exponent 1 collects 1 * c.b and c.a * 2i,
    // and exponent 2 collects c.a * c.b and 0.5 * 2i. The terms of b are out of order as well.
    OwnedSeries a = make_series(1, one_variable({{0, 1.0}, {1, c.a}, {2, 0.5}}));
    OwnedSeries b = make_series(1, one_variable({{1, c.b}, {0, {0.0, 2.0}}, {3, -1.0}}));
    OwnedSeries product(zyn_multiply(a.get(), b.get()));
    OwnedSeries expected(zyn::reference::multiply(a.get(), b.get()));
    expect_same_series(*product, *expected, Match::values);
}

// InfiniteWithNaNPart is the case where the formula for the parts is not enough: inf * 2 - nan * 0
// and inf * 0 + nan * 2 are both NaN, yet the IEC 60559 rules make an infinite factor times a
// nonzero finite one infinite. In FiniteProductOverflows the real part is 1e400 + 1e400, which
// overflows to infinity, and the imaginary part is -inf + inf, a NaN.
INSTANTIATE_TEST_SUITE_P(Cases, SeriesMultiplySpecial,
                         ::testing::Values(SpecialCase{"InfinityTimesFinite", {inf, 0.0}, {1.0, 1.0}},
                                           SpecialCase{"InfinityTimesZero", {inf, 0.0}, {0.0, 0.0}},
                                           SpecialCase{"InfinityTimesInfinity", {inf, -inf}, {inf, 1.0}},
                                           SpecialCase{"InfiniteWithNaNPart", {inf, nan}, {2.0, 0.0}},
                                           SpecialCase{"NaNTimesFinite", {nan, 0.0}, {1.0, 2.0}},
                                           SpecialCase{
                                               "FiniteProductOverflows", {1e200, 1e200}, {1e200, -1e200}},
                                           SpecialCase{"RealProductOverflows", {1e300, 0.0}, {1e300, 0.0}}),
                         CaseName());

// ------------------------------------------------------------ random

constexpr double relative_product_tolerance = 1e-13;

// Against the independent reference and the straightforward method; the
// coefficients of either may differ in their last bits only.
void expect_product_matches(const Terms& a, const Terms& b, int dimension) {
    OwnedSeries sa = make_series(dimension, a), sb = make_series(dimension, b);
    OwnedSeries product(zyn_multiply(sa.get(), sb.get()));
    // Random operands may have no terms; the result is then checked by the rule for empty series
    // and the references are not consulted.
    if (a.empty() || b.empty()) {
        expect_empty(*product, dimension);
        return;
    }
    const map_reference::Series want =
        map_reference::multiply(map_reference::term_list(a), map_reference::term_list(b), dimension);
    // The products of one coefficient may be added in another order than in the reference, so
    // last-bit differences are allowed, unlike in the single-product tests above.
    map_reference::expect_matches(*product, want, relative_product_tolerance);
    OwnedSeries method(zyn::reference::multiply(sa.get(), sb.get()));
    map_reference::expect_matches(*product, map_reference::as_expected(*method, want),
                                  relative_product_tolerance);
}

TEST(SeriesMultiplyRandomized, MatchesReferenceAndStraightforwardMethod) {
    for_each_random_case(200, [](std::mt19937_64& rng) {
        const int dimension = random_dimension(rng);
        const Terms a = random_terms(rng, dimension, 12), b = random_terms(rng, dimension, 12);
        expect_product_matches(a, b, dimension);
    });
}

// Infinities and NaN beside ordinary coefficients decide whole sums; the
// result must not depend on how the products were accumulated.
TEST(SeriesMultiplyRandomized, SpecialValuesMatchStraightforwardMethod) {
    // Being static, the table can be read by the lambda below without a capture.
    static const complex_t specials[] = {{inf, 0.0}, {-inf, 1.0}, {nan, 0.0},
                                         {0.0, inf}, {inf, inf},  {nan, nan}};
    for_each_random_case(200, [](std::mt19937_64& rng) {
        const int dimension = random_dimension(rng);
        Terms a = random_terms(rng, dimension, 8), b = random_terms(rng, dimension, 8);
        for (Terms* terms : {&a, &b}) {
            for (Term& t : *terms) {
                // About one coefficient in five is replaced. The 6 is the length of the table
                // above and has to change with it.
                if (std::uniform_int_distribution<int>(0, 4)(rng) == 0) t.coeff = specials[rng() % 6];
            }
        }
        expect_product_matches(a, b, dimension);
    });
}

// ------------------------------------------------------ summation order

// Every monomial of total degree <= degree in `dimension` variables, in
// canonical order (exponents below 256), with random coefficients, now and
// then an exact zero.
Terms dense_terms(std::mt19937_64& rng, int dimension, int degree) {
    Terms terms;
    std::vector<int32_t> exponents(static_cast<size_t>(dimension), 0);
    // A lambda cannot name itself, so it receives itself as self. The argument left is the degree
    // not yet spent: in 2 variables of degree 2 the calls yield (0,0), (0,1), (0,2), (1,0), (1,1),
    // (2,0).
    const auto add_from = [&](auto& self, int v, int left) -> void {
        if (v == dimension) {
            // The vector is copied into the term, so later steps may go on overwriting the shared
            // one.
            terms.push_back({exponents, random_coeff(rng)});
            return;
        }
        // Counting upwards with the last variable fastest gives lexicographic order, which is also
        // the byte order as long as exponents stay below 256.
        for (int e = 0; e <= left; ++e) {
            exponents[static_cast<size_t>(v)] = e;
            self(self, v + 1, left - e);
        }
    };
    add_from(add_from, 0, degree);
    return terms;
}

// Each coefficient of a product is the sum, from -0, of its products taken
// in the order of the shorter operand's terms: the bits of every coefficient
// are fixed, however the products are added (term by term, in runs of
// consecutive exponents as a dense operand has them, or a block of the
// shorter operand's run at a time).
void expect_sums_in_shorter_operands_order(std::mt19937_64& rng, int dimension, int shorter_degree,
                                           int longer_degree) {
    const Terms shorter = dense_terms(rng, dimension, shorter_degree);
    const Terms longer = dense_terms(rng, dimension, longer_degree);
    // The map sorts vectors as integers, while the product sorts them by bytes. The two agree here
    // because the sums are small and not negative: the largest degrees used, 9 and 32, give at
    // most 41.
    std::map<std::vector<int32_t>, complex_t> sums;
    // The nesting fixes the order under test: for any one result vector, the products arrive in
    // the order of the shorter operand's terms.
    for (const Term& a : shorter) {
        for (const Term& b : longer) {
            std::vector<int32_t> exponents(a.exponents);
            for (size_t v = 0; v < exponents.size(); ++v) exponents[v] += b.exponents[v];
            const double ar = a.coeff.real(), ai = a.coeff.imag(), br = b.coeff.real(), bi = b.coeff.imag();
            // The start value matters for bits: -0 + -0 stays -0, whereas a start from +0 would
            // turn it into +0. An existing sum is left alone by try_emplace.
            complex_t& sum = sums.try_emplace(exponents, complex_t(-0.0, -0.0)).first->second;
            // The product is completed before it is added; sum + ar * br - ai * bi would round at
            // different places and change the last bits.
            sum = complex_t(sum.real() + (ar * br - ai * bi), sum.imag() + (ar * bi + ai * br));
        }
    }
    // Swapping the arguments must not change a bit, so the order has to follow the operands'
    // lengths and not their positions.
    for (const bool shorter_first : {true, false}) {
        SCOPED_TRACE(shorter_first ? "shorter operand first" : "longer operand first");
        const OwnedSeries a = make_series(dimension, shorter_first ? shorter : longer);
        const OwnedSeries b = make_series(dimension, shorter_first ? longer : shorter);
        const OwnedSeries product(zyn_multiply(a.get(), b.get()));
        // Also guards the loop below, which reads one product term for each entry of the map. Sums
        // that are exactly zero count as terms.
        ASSERT_EQ(product->n_terms, sums.size());
        size_t t = 0;
        for (const auto& [exponents, sum] : sums) {
            const int32_t* got = product->exponents + t * static_cast<size_t>(dimension);
            ASSERT_TRUE(std::equal(exponents.begin(), exponents.end(), got)) << "term " << t;
            // Comparing bytes tells -0 from +0, which == would treat as equal.
            EXPECT_EQ(std::memcmp(&product->coeffs[t], &sum, sizeof sum), 0)
                << "term " << t << ": " << product->coeffs[t] << " against " << sum;
            ++t;
        }
    }
}

TEST(SeriesMultiplyRandomized, AddsEachCoefficientsProductsInTheShorterOperandsOrder) {
    for_each_random_case(20, [](std::mt19937_64& rng) {
        // Dimension 0 is left out, since both operands would then have a single term. From 1
        // variable on, degrees up to 4 against at least 5 make the first operand strictly shorter.
        const int dimension = std::uniform_int_distribution<int>(1, 3)(rng);
        const int shorter_degree = std::uniform_int_distribution<int>(1, 4)(rng);
        expect_sums_in_shorter_operands_order(rng, dimension, shorter_degree,
                                              std::uniform_int_distribution<int>(5, 12)(rng));
    });
}

// The same where the result's box spans several accumulator windows (more
// than 16,384 slots), so that runs and blocks are cut at window ends.
TEST(SeriesMultiplyRandomized, AddsInTheShorterOperandsOrderAcrossWindows) {
    for_each_random_case(4, [](std::mt19937_64& rng) {
        // Even the smallest draw exceeds one window: degrees 3 and 26 give exponents from 0 to 29
        // in each of 3 variables, a box of 30^3 = 27,000 slots. The largest, 9 and 32, gives 42^3
        // = 74,088, from 220 by 6,545 products.
        const int shorter_degree = std::uniform_int_distribution<int>(3, 9)(rng);
        expect_sums_in_shorter_operands_order(rng, 3, shorter_degree,
                                              std::uniform_int_distribution<int>(26, 32)(rng));
    });
}

}  // namespace
}  // namespace zyn::test
