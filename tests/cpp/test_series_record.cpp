// Record lifecycle (create, free, clone, negate) and the byte order of
// exponent vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "float_checks.h"
#include "map_reference.h"
#include "random_cases.h"
#include "random_operands.h"
#include "series_checks.h"
#include "series_terms.h"

namespace zyn::test {
namespace {

// ---------------------------------------------------------------- create

TEST(SeriesRecord, CreateWithoutTermsIsEmptyOfTheGivenDimension) {
    // Dimension 0 and a positive one: with no term to show it, the dimension survives only in the
    // record's own field.
    for (int dimension : {0, 3}) {
        ZynDataC s = create_zyn_data(dimension, 0);
        expect_empty(s, dimension);
        free_zyn_data(&s);
    }
}

// Shared by the accepted and the refused shapes. The field types let a negative dimension and a
// count up to SIZE_MAX reach the test body unchanged.
struct Shape {
    int dimension;
    size_t n_terms;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Shape.
// Without it a failing parameter is printed as raw bytes.
void PrintTo(const Shape& s, std::ostream* os) {
    *os << "dimension " << s.dimension << ", " << s.n_terms << " terms";
}

class SeriesRecordCreate : public ::testing::TestWithParam<Shape> {};

// Zero coefficients, and arrays of the full size: every exponent entry is
// written so that a short allocation shows under the sanitizers.
TEST_P(SeriesRecordCreate, AllocatesBothArraysWithZeroCoefficients) {
    const auto [dimension, n_terms] = GetParam();
    // The test makes no free call of its own, so release is left to the owner, also when an ASSERT
    // below returns early.
    OwnedSeries s(create_zyn_data(dimension, n_terms));
    EXPECT_EQ(s->dimension, dimension);
    // Fatal on a mismatch, because the fill and the loop below index by n_terms and would run past
    // the arrays.
    ASSERT_EQ(s->n_terms, n_terms);
    ASSERT_NE(s->exponents, nullptr);  // also for dimension 0
    ASSERT_NE(s->coeffs, nullptr);
    // Shape{2, 3} writes 6 entries, while Shape{0, 2} writes none although its pointer must not be
    // null.
    std::fill_n(s.get_mut()->exponents, n_terms * dimension, -7);
    for (size_t k = 0; k < n_terms; ++k) {
        // Compared by bits because == also accepts -0.0 for 0.0.
        EXPECT_TRUE(same_bits(s->coeffs[k], complex_t(0.0, 0.0))) << "term " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SeriesRecordCreate,
                         ::testing::Values(Shape{2, 3}, Shape{0, 2}, Shape{1, 1}, Shape{7, 1000}));

class SeriesRecordCreateRefused : public ::testing::TestWithParam<Shape> {};

// A negative dimension converts to a huge count; a count whose product
// with the dimension wraps must not pass as a small one.
TEST_P(SeriesRecordCreateRefused, ThrowsBadArrayNewLength) {
    const auto [dimension, n_terms] = GetParam();
    EXPECT_THROW(create_zyn_data(dimension, n_terms), std::bad_array_new_length);
}

// With a 64-bit size_t, SIZE_MAX / 2 + 1 is 2^63 and doubles to 2^64, which wraps to 0; SIZE_MAX /
// 4 + 2 is 2^62 + 1 and wraps to 4 when multiplied by 4. In Shape{0, SIZE_MAX} the product is a
// harmless 0, so the refusal has to come from the number of coefficients alone.
INSTANTIATE_TEST_SUITE_P(Counts, SeriesRecordCreateRefused,
                         ::testing::Values(Shape{-1, 1}, Shape{-1, 2}, Shape{-5, 3}, Shape{INT_MIN, 1},
                                           Shape{2, SIZE_MAX / 2 + 1}, Shape{4, SIZE_MAX / 4 + 2},
                                           Shape{0, SIZE_MAX}));

// ------------------------------------------------------------------ free

TEST(SeriesRecord, FreeAcceptsNullAndEmpty) {
    // There is nothing to compare after this call; the test fails here only by crashing.
    free_zyn_data(nullptr);
    ZynDataC empty = create_zyn_data(4, 0);
    free_zyn_data(&empty);
    EXPECT_EQ(empty.n_terms, 0u);
    EXPECT_EQ(empty.dimension, 4);
}

TEST(SeriesRecord, FreeLeavesCountAndDimension) {
    // The record itself is a local value and only its arrays are released, so its plain fields can
    // still be read after the free.
    ZynDataC s = create_zyn_data(3, 5);
    free_zyn_data(&s);
    EXPECT_EQ(s.n_terms, 5u);
    EXPECT_EQ(s.dimension, 3);
}

// ----------------------------------------------------------------- clone

double nan_with_payload() {
    const uint64_t bits = 0xFFF8'0000'0000'1234;
    double value;
    // Copying the bytes is the defined way to view an integer as a double; a pointer cast would
    // break the aliasing rules.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Out of canonical order, a repeated vector, a zero, a NaN with a payload
// and a negative zero: a clone reproduces all of it.
Terms awkward_terms(int dimension) {
    const double payload_nan = nan_with_payload();
    const Terms base = {
        {{3, 256, -1}, {1.0, -2.0}},
        {{0, 0, 0}, {0.0, 0.0}},
        {{3, 256, -1}, {-0.0, 3.0}},
        {{1, 2, 3}, {payload_nan, inf}},
        {{INT32_MIN, INT32_MAX, 7}, {-inf, 1e-300}},
    };
    Terms terms;
    // Each base vector has three entries and is cut to its first ones, so the dimension must lie
    // in 0 to 3. At dimension 1 the first and third terms are both {3}; at dimension 0 all five
    // vectors are empty and therefore equal.
    for (const Term& t : base)
        terms.push_back({{t.exponents.begin(), t.exponents.begin() + dimension}, t.coeff});
    return terms;
}

TEST(SeriesRecord, CloneCopiesEveryTermBitForBitIntoOwnStorage) {
    for (int dimension : {0, 1, 3}) {
        SCOPED_TRACE("dimension " + std::to_string(dimension));
        const Terms terms = awkward_terms(dimension);
        OwnedSeries source = make_series(dimension, terms);
        {
            // The copy is gone before the source is checked again below, so storage shared by the
            // two would show up there.
            OwnedSeries copy(clone_zyn_data(source.get()));
            expect_terms(*copy, dimension, terms);
            // Has to hold for dimension 0 too, where the array carries no exponents.
            EXPECT_NE(copy->exponents, source->exponents);
            EXPECT_NE(copy->coeffs, source->coeffs);
        }
        expect_terms(*source, dimension, terms);
    }
}

TEST(SeriesRecord, CloneOfEmptyKeepsDimensionAndIgnoresPointers) {
    int32_t stray_exponents[4] = {1, 2, 3, 4};
    complex_t stray_coeff = 1.0;
    // Non-null pointers beside a count of 0: the count alone decides that the record is empty. The
    // pointers lead to locals, so this record must never be passed to free_zyn_data.
    const ZynDataC empty{stray_exponents, &stray_coeff, 0, 4};
    OwnedSeries copy(clone_zyn_data(&empty));
    expect_empty(*copy, 4);
}

// ---------------------------------------------------------------- negate

struct Negation {
    complex_t coeff;
    complex_t negated;
};

TEST(SeriesRecord, NegateFlipsEverySignAndKeepsTerms) {
    // The signs of zeros matter: computing 0 - z would turn 0.0 into 0.0 again, where the table
    // demands -0.0.
    const std::vector<Negation> cases = {
        {{0.0, 0.0}, {-0.0, -0.0}},       {{-0.0, -0.0}, {0.0, 0.0}}, {{1.0, -2.0}, {-1.0, 2.0}},
        {{-0.0, 3.0}, {0.0, -3.0}},       {{inf, -inf}, {-inf, inf}}, {{nan, -nan}, {-nan, nan}},
        {{1e-300, 0.0}, {-1e-300, -0.0}},
    };
    Terms terms, negated;
    // For the seven cases k / 2 gives the first exponents 10, 10, 9, 9, 8, 8, 7.
    for (size_t k = 0; k < cases.size(); ++k) {
        // Descending and repeated exponents: order is kept, nothing merged.
        const std::vector<int32_t> exponents = {static_cast<int32_t>(10 - k / 2), 256};
        terms.push_back({exponents, cases[k].coeff});
        negated.push_back({exponents, cases[k].negated});
    }
    OwnedSeries a = make_series(2, terms);
    OwnedSeries result(zyn_negate(a.get()));
    expect_terms(*result, 2, negated);
    for (size_t k = 0; k < cases.size(); ++k) {
        // The sign bit can be read from zeros and NaNs as well, where == says nothing about the
        // sign.
        EXPECT_EQ(std::signbit(result->coeffs[k].real()), !std::signbit(cases[k].coeff.real())) << k;
        EXPECT_EQ(std::signbit(result->coeffs[k].imag()), !std::signbit(cases[k].coeff.imag())) << k;
    }
    expect_terms(*a, 2, terms);
}

TEST(SeriesRecord, NegateOfEmptyKeepsDimension) {
    OwnedSeries empty(create_zyn_data(2, 0));
    OwnedSeries result(zyn_negate(empty.get()));
    expect_empty(*result, 2);
}

// -------------------------------------------------------- exponent order

struct Comparison {
    // Both vectors need the same length, since the dimension is taken from the first one alone.
    // The expected sign is -1, 0 or 1.
    std::vector<int32_t> first;
    std::vector<int32_t> second;
    int sign;
};

void PrintTo(const Comparison& c, std::ostream* os) {
    *os << describe(c.first) << " vs " << describe(c.second);
}

class SeriesExponentCompare : public ::testing::TestWithParam<Comparison> {};

// Reduces a result to -1, 0 or 1, so that the tests rely on its sign and not on its size: 5 gives
// 1 - 0 = 1 and -3 gives 0 - 1 = -1.
int sign_of(int value) { return (value > 0) - (value < 0); }

TEST_P(SeriesExponentCompare, RanksByStorageBytes) {
    const Comparison& c = GetParam();
    const int dimension = static_cast<int>(c.first.size());
    EXPECT_EQ(sign_of(exponent_compare(c.first.data(), c.second.data(), dimension)), c.sign);
    // Swapped operands must give the opposite sign, which a sort needs; equal vectors stay at 0.
    EXPECT_EQ(sign_of(exponent_compare(c.second.data(), c.first.data(), dimension)), -c.sign);
}

// The expected signs assume little-endian storage. 256 is stored as 00 01 00 00 and 1 as 01 00 00
// 00, so the first byte already puts 256 in front. INT32_MIN is 00 00 00 80: it ties with 0 until
// the last byte and ranks after it, but loses to 1 at the first byte.
INSTANTIATE_TEST_SUITE_P(Cases, SeriesExponentCompare,
                         ::testing::Values(Comparison{{3, 1}, {3, 1}, 0}, Comparison{{1}, {2}, -1},
                                           Comparison{{256}, {1}, -1},  // low byte 0 first
                                           Comparison{{255}, {256}, 1}, Comparison{{1}, {257}, -1},
                                           Comparison{{257}, {2}, -1},
                                           Comparison{{-1}, {INT32_MAX}, 1},  // all bytes 255: last of all
                                           Comparison{{-1}, {-2}, 1}, Comparison{{INT32_MIN}, {0}, 1},
                                           Comparison{{INT32_MIN}, {1}, -1},
                                           Comparison{{16777216}, {1}, -1},  // only the highest byte set
                                           Comparison{{0, 300}, {0, 2}, 1}, Comparison{{1, 256}, {1, 1}, -1},
                                           Comparison{{2, 0}, {1, 5}, 1},
                                           Comparison{{1, 2, 3}, {1, 2, 4}, -1}));

TEST(SeriesExponentCompareDimensionZero, AlwaysEqual) {
    // The entries differ but lie beyond the dimension, so they must not influence the result.
    const int32_t first[] = {1};
    const int32_t second[] = {2};
    EXPECT_EQ(exponent_compare(first, second, 0), 0);
}

TEST(SeriesExponentCompareSort, SortsOneVariableInByteOrder) {
    std::vector<int32_t> exponents = {0, 1, 2, 255, 256, 257, 512};
    std::sort(exponents.begin(), exponents.end(),
              [](int32_t x, int32_t y) { return exponent_compare(&x, &y, 1) < 0; });
    // Grouped by low byte first: 0, 256 and 512 share low byte 0 and are ordered by their second
    // byte 0, 1, 2; then come 1 and 257, then 2, then 255.
    EXPECT_EQ(exponents, (std::vector<int32_t>{0, 256, 512, 1, 257, 2, 255}));
}

TEST(SeriesExponentCompareRandomized, AgreesWithByteKeys) {
    for_each_random_case(200, [](std::mt19937_64& rng) {
        const int dimension = random_dimension(rng) + 1;
        std::vector<int32_t> first, second;
        for (int v = 0; v < dimension; ++v) {
            first.push_back(random_exponent(rng));
            // Often equal at a position, so that later positions decide.
            second.push_back(std::bernoulli_distribution(0.5)(rng) ? first.back() : random_exponent(rng));
        }
        const auto key_first = map_reference::byte_key(first), key_second = map_reference::byte_key(second);
        // Built from < alone, so it takes the same three values as sign_of.
        const int want = key_first < key_second ? -1 : (key_second < key_first ? 1 : 0);
        EXPECT_EQ(sign_of(exponent_compare(first.data(), second.data(), dimension)), want)
            << describe(first) << " vs " << describe(second);
    });
}

}  // namespace
}  // namespace zyn::test
