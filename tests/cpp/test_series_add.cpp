// Addition: the operand rules, the merge of canonical series and the
// threshold below which a combined coefficient is dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "float_checks.h"
#include "map_reference.h"
#include "random_cases.h"
#include "random_operands.h"
#include "series_checks.h"
#include "series_terms.h"

namespace zyn::test {
namespace {

// Checks zyn_add against written-out sums and against an independent reference. A table case goes
// from plain term lists through make_operand to owned series and through pointer_to to the raw
// pointers zyn_add takes; the returned series is owned again before its terms are compared. The
// owning optionals have to outlive the call, since the raw pointers only borrow from them. The
// later tests cover cancellation, refused dimensions and random pairs, whose second operand is
// derived from the first so that vectors meet and nearly cancel.
struct Operand {
    int dimension;
    Terms terms;
};

struct AddCase {
    std::string name;
    std::optional<Operand> a;  // nullopt: a null pointer
    std::optional<Operand> b;
    // Not optional, unlike the operands: a null input still has to give a series, an empty one of
    // dimension 0.
    Operand sum;
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing case
// instead of the raw bytes of the struct.
void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

std::optional<OwnedSeries> make_operand(const std::optional<Operand>& operand) {
    if (!operand) return std::nullopt;
    return make_series(operand->dimension, operand->terms);
}

// The pointer is valid only while the optional it was taken from is alive and unchanged.
const ZynDataC* pointer_to(const std::optional<OwnedSeries>& series) {
    return series ? series->get() : nullptr;
}

bool shares_storage(const ZynDataC& result, const ZynDataC* operand) {
    // A result without terms has no storage to share, so equal pointers there, two nulls for
    // instance, must not count.
    return operand != nullptr && result.n_terms > 0 &&
           (result.coeffs == operand->coeffs || result.exponents == operand->exponents);
}

class SeriesAddCases : public ::testing::TestWithParam<AddCase> {};

TEST_P(SeriesAddCases, GivesTheSum) {
    const AddCase& c = GetParam();
    const std::optional<OwnedSeries> a = make_operand(c.a), b = make_operand(c.b);
    OwnedSeries sum(zyn_add(pointer_to(a), pointer_to(b)));
    expect_terms(*sum, c.sum.dimension, c.sum.terms);
    EXPECT_FALSE(shares_storage(*sum, pointer_to(a)));
    EXPECT_FALSE(shares_storage(*sum, pointer_to(b)));
    // Checked after the call, against the lists the operands were built from, so an addition that
    // sorted or combined its inputs in place would fail here.
    if (a) expect_terms(**a, c.a->dimension, c.a->terms);
    if (b) expect_terms(**b, c.b->dimension, c.b->terms);
}

Operand univariate(const std::vector<std::pair<int32_t, complex_t>>& terms) {
    return {1, one_variable(terms)};
}

// Each coefficient becomes a term of its own with an empty exponent vector, so a list of three
// gives three terms whose vectors are all equal.
Operand dimension_zero(const std::vector<complex_t>& coeffs) {
    Operand operand{0, {}};
    for (complex_t coeff : coeffs) operand.terms.push_back({{}, coeff});
    return operand;
}

// The explicit zero tells copying from merging: when the other operand is empty, this term must
// survive although a combined zero would be dropped.
const Operand with_zero_coeff{2, {{{0, 1}, 0.0}, {{1, 0}, {2.0, -1.0}}}};

// The order expected is that of the exponents' little-endian bytes: 256 is 00 01 00 00 and
// precedes 1, 01 00 00 00, while -1, FF FF FF FF, comes last. The threshold is 1e-16 and applies
// to paired terms only: {6e-17, 6e-17} has magnitude 8.5e-17 and goes, {1e-16, 1e-16} has 1.4e-16
// and stays, as does 2^-52, about 2.2e-16. A NaN sum is not above the threshold, so it goes too,
// whereas an unpaired NaN, zero or 1e-300 is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeriesAddCases,
    ::testing::Values(
        // Operand rules, and the dimension each result carries.
        AddCase{"NullA", std::nullopt, with_zero_coeff, {0, {}}},
        AddCase{"NullB", with_zero_coeff, std::nullopt, {0, {}}},
        AddCase{"BothNull", std::nullopt, std::nullopt, {0, {}}},
        AddCase{"EmptyAIsCopyOfB", Operand{3, {}}, with_zero_coeff, with_zero_coeff},
        AddCase{"EmptyBIsCopyOfA", with_zero_coeff, Operand{5, {}}, with_zero_coeff},
        AddCase{"EmptyCopyKeepsOrder", Operand{1, {}}, univariate({{2, 1.0}, {1, 1.0}, {2, 3.0}}),
                univariate({{2, 1.0}, {1, 1.0}, {2, 3.0}})},
        AddCase{"BothEmptyTakesB", Operand{3, {}}, Operand{5, {}}, {5, {}}},
        // Merge.
        AddCase{"PairCancelsToZero", univariate({{0, 1.0}, {2, 3.0}}), univariate({{1, 5.0}, {2, -3.0}}),
                univariate({{0, 1.0}, {1, 5.0}})},
        AddCase{"CancelsToEmptyOfADimension",
                Operand{2, {{{1, 1}, {1.0, 2.0}}}},
                Operand{2, {{{1, 1}, {-1.0, -2.0}}}},
                {2, {}}},
        AddCase{"UnpairedZeroIsKept", univariate({{0, 0.0}}), univariate({{1, 1.0}}),
                univariate({{0, 0.0}, {1, 1.0}})},
        AddCase{"UnpairedTinyIsKept", univariate({{3, 1e-300}}), univariate({{1, 1.0}}),
                univariate({{1, 1.0}, {3, 1e-300}})},
        AddCase{"ByteOrder", univariate({{1, 1.0}}), univariate({{256, 1.0}}),
                univariate({{256, 1.0}, {1, 1.0}})},
        AddCase{"NegativeExponentRanksLast", univariate({{0, 1.0}, {-1, 2.0}}), univariate({{5, 3.0}}),
                univariate({{0, 1.0}, {5, 3.0}, {-1, 2.0}})},
        AddCase{"NonCanonicalMergedWithoutSorting", univariate({{1, 1.0}, {1, 1.0}}), univariate({{1, 1.0}}),
                univariate({{1, 2.0}, {1, 1.0}})},
        // The threshold: strict, absolute, on the complex magnitude.
        AddCase{"MagnitudeAtThresholdDropped", univariate({{1, 1e-16}}), univariate({{1, 0.0}}), {1, {}}},
        AddCase{"MagnitudeAboveThresholdKept", univariate({{1, {1e-16, 1e-16}}}), univariate({{1, 0.0}}),
                univariate({{1, {1e-16, 1e-16}}})},
        AddCase{"SmallComplexMagnitudeDropped",
                univariate({{1, {6e-17, 6e-17}}}),
                univariate({{1, 0.0}}),
                {1, {}}},
        AddCase{"LargeCancellationResidueKept", univariate({{1, 1.0}}), univariate({{1, -1.0 + 0x1p-52}}),
                univariate({{1, 0x1p-52}})},
        AddCase{"NaNSumDropped", univariate({{1, nan}, {2, 1.0}}), univariate({{1, 1.0}}),
                univariate({{2, 1.0}})},
        AddCase{"InfiniteSumKept", univariate({{1, inf}}), univariate({{1, 1.0}}), univariate({{1, inf}})},
        AddCase{"InfinityMinusInfinityDropped", univariate({{1, inf}}), univariate({{1, -inf}}), {1, {}}},
        AddCase{"UnpairedNaNKept", univariate({{1, nan}}), univariate({{2, 1.0}}),
                univariate({{1, nan}, {2, 1.0}})},
        // Dimension 0: every vector equal, pairs form position by position.
        AddCase{"DimensionZeroSum", dimension_zero({2.0}), dimension_zero({{3.0, 1.0}}),
                dimension_zero({{5.0, 1.0}})},
        AddCase{"DimensionZeroCancels", dimension_zero({1e-17}), dimension_zero({0.0}), {0, {}}},
        AddCase{"DimensionZeroSurplusOfA", dimension_zero({1.0, 2.0, 3.0}), dimension_zero({10.0}),
                dimension_zero({11.0, 2.0, 3.0})},
        AddCase{"DimensionZeroSurplusOfB", dimension_zero({1.0}), dimension_zero({10.0, 20.0, 30.0}),
                dimension_zero({11.0, 20.0, 30.0})}),
    CaseName());

TEST(SeriesAdd, SumWithNegationIsEmptyOfADimension) {
    for (int dimension : {0, 1, 3}) {
        SCOPED_TRACE("dimension " + std::to_string(dimension));
        Terms terms;
        // In dimension 0 all vectors are equal, so one term is enough; otherwise the vectors (k,
        // k, ...) for k = 0 to 3 are distinct.
        for (int k = 0; k < (dimension == 0 ? 1 : 4); ++k) {
            // For k = 0 the coefficient is itself zero. An unpaired zero would be kept, so the
            // empty sum also shows that this term met its negation.
            terms.push_back({std::vector<int32_t>(dimension, k), {k * 1.5, -0.0}});
        }
        OwnedSeries a = make_series(dimension, map_reference::canonical(terms));
        OwnedSeries negated(zyn_negate(a.get()));
        OwnedSeries sum(zyn_add(a.get(), negated.get()));
        expect_empty(*sum, dimension);
    }
}

TEST(SeriesAdd, RefusesDifferentDimensions) {
    // Both operands need terms: an empty one of another dimension is accepted, as the table's
    // EmptyBIsCopyOfA shows.
    OwnedSeries a = make_series(2, {{{1, 0}, 1.0}});
    OwnedSeries b = make_series(3, {{{1, 0, 0}, 1.0}});
    EXPECT_THROW(zyn_add(a.get(), b.get()), std::invalid_argument);
    EXPECT_THROW(zyn_add(b.get(), a.get()), std::invalid_argument);
}

// A canonical partner for a: some of its vectors with the exact negation,
// a near-cancelling or an unrelated coefficient, and some vectors of its own.
Terms partner_terms(std::mt19937_64& rng, const Terms& a, int dimension) {
    // Values around the 1e-16 threshold, though rounding decides what is left. For a coefficient
    // of 1, -1 + 5e-17 rounds back to -1 and the pair sums to 0, while -1 + 1e-16 rounds to the
    // next double and leaves 1.1e-16, just enough to be kept.
    static const double residues[] = {0.0, 5e-17, 1e-16, 2e-16};
    Terms b = random_terms(rng, dimension, 4);
    for (const Term& t : a) {
        switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
            case 0:
                b.push_back({t.exponents, -t.coeff});
                break;
            case 1:
                b.push_back(
                    {t.exponents, -t.coeff + residues[std::uniform_int_distribution<int>(0, 3)(rng)]});
                break;
            case 2:
                b.push_back({t.exponents, random_coeff(rng)});
                break;
            default:
                break;
        }
    }
    std::shuffle(b.begin(), b.end(), rng);
    // zyn_add merges without sorting, so the shuffled terms must be put in canonical order before
    // the merge and the reference can agree.
    return map_reference::canonical(b);
}

TEST(SeriesAddRandomized, MatchesReferenceExactly) {
    for_each_random_case(200, [](std::mt19937_64& rng) {
        const int dimension = random_dimension(rng);
        const Terms a_terms = map_reference::canonical(random_terms(rng, dimension, 8));
        const Terms b_terms = partner_terms(rng, a_terms, dimension);
        OwnedSeries a = make_series(dimension, a_terms), b = make_series(dimension, b_terms);
        OwnedSeries sum(zyn_add(a.get(), b.get()));
        const map_reference::Series want = map_reference::add(map_reference::series_of(dimension, a_terms),
                                                              map_reference::series_of(dimension, b_terms));
        // Zero tolerance is fair because a paired coefficient is a single addition, which rounds
        // the same way on both sides.
        map_reference::expect_matches(*sum, want, 0.0);
    });
}

}  // namespace
}  // namespace zyn::test
