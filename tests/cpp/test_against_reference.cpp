// The kernel against the straightforward method (every product written out,
// sorted, combined) on random operands built to reach each path of the fast
// product: dense windows, counted and listed output, results beyond the byte
// range, negative exponents, the hash table, wrap-around and non-finite
// coefficients. Exponent vectors, order and zero terms must agree exactly;
// coefficients only up to summation order. The field of random batches is
// held to the same. The seed to replay is in every failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <complex>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "c_backend.h"
#include "flat_batches.h"
#include "float_checks.h"
#include "random_cases.h"
#include "random_field_batches.h"
#include "reference_method.h"
#include "series_checks.h"
#include "series_terms.h"
#include "thread_count.h"

namespace zyn::test {
namespace {

// ------------------------------------------------------------ operands

struct OperandShape {
    const char* name;
    int min_dimension, max_dimension;
    size_t min_terms, max_terms;
    int32_t low, high;           // exponent range
    double non_finite_fraction;  // coefficients that are inf or NaN
    double huge_fraction;        // coefficients of 1e200, whose products overflow
    bool distinct_and_sorted;    // else random order with repeats
};

void PrintTo(const OperandShape& shape, std::ostream* out) { *out << shape.name; }

complex_t shaped_coeff(std::mt19937_64& rng, const OperandShape& shape) {
    std::uniform_real_distribution<double> unit(0.0, 1.0), part(-1.0, 1.0);
    const double pick = unit(rng);
    if (pick < shape.non_finite_fraction) {
        const double specials[] = {inf, -inf, nan};
        const double special = specials[std::uniform_int_distribution<int>(0, 2)(rng)];
        return unit(rng) < 0.5 ? complex_t(special, part(rng)) : complex_t(part(rng), special);
    }
    if (pick < shape.non_finite_fraction + shape.huge_fraction) return {1e200 * part(rng), 1e200 * part(rng)};
    if (pick > 0.95) return {0.0, unit(rng) < 0.5 ? -0.0 : 0.0};  // zero terms stay terms
    return {part(rng), part(rng)};
}

OwnedSeries random_operand(std::mt19937_64& rng, const OperandShape& shape, int dimension) {
    const size_t n_terms = std::uniform_int_distribution<size_t>(shape.min_terms, shape.max_terms)(rng);
    std::uniform_int_distribution<int32_t> exponent(shape.low, shape.high);
    std::vector<std::vector<int32_t>> vectors(n_terms, std::vector<int32_t>(static_cast<size_t>(dimension)));
    for (auto& v : vectors) {
        for (int32_t& e : v) e = exponent(rng);
    }
    if (shape.distinct_and_sorted) {
        std::sort(vectors.begin(), vectors.end(), [&](const auto& x, const auto& y) {
            return exponent_compare(x.data(), y.data(), dimension) < 0;
        });
        vectors.erase(std::unique(vectors.begin(), vectors.end()), vectors.end());
    } else if (n_terms > 1) {
        vectors[n_terms - 1] = vectors[0];  // at least one repeated vector
    }
    OwnedSeries s(create_zyn_data(dimension, vectors.size()));
    for (size_t k = 0; k < vectors.size(); ++k) {
        std::copy(vectors[k].begin(), vectors[k].end(), s.get_mut()->exponents + k * dimension);
        s.get_mut()->coeffs[k] = shaped_coeff(rng, shape);
    }
    return s;
}

// The series with every coefficient replaced by its magnitude.
OwnedSeries magnitudes(const ZynDataC& s) {
    OwnedSeries m(clone_zyn_data(&s));
    for (size_t k = 0; k < s.n_terms; ++k) m.get_mut()->coeffs[k] = std::abs(s.coeffs[k]);
    return m;
}

// ------------------------------------------------------------ comparison

// Same dimension, exponent vectors and order; coefficient k within tolerance[k].
void expect_close_series(const ZynDataC& got, const ZynDataC& want, const std::vector<double>& tolerance) {
    expect_close_terms(got, want.dimension, terms_of(want), tolerance);
}

// Rounding of a sum is bounded by the sum of the magnitudes that went into
// it, which the straightforward product of the magnitude series gives.
std::vector<double> product_tolerance(const ZynDataC& a, const ZynDataC& b, double relative) {
    const OwnedSeries ma = magnitudes(a), mb = magnitudes(b);
    const OwnedSeries scale(zyn::reference::multiply(ma.get(), mb.get()));
    std::vector<double> tolerance(scale->n_terms);
    for (size_t k = 0; k < scale->n_terms; ++k) tolerance[k] = relative * scale->coeffs[k].real();
    return tolerance;
}

// ------------------------------------------------------------ multiplication

class AgainstReferenceMultiplyRandomized : public ::testing::TestWithParam<OperandShape> {};

TEST_P(AgainstReferenceMultiplyRandomized, SameTermsAndOrderCoefficientsUpToRounding) {
    const OperandShape& shape = GetParam();
    for_each_random_case(10, [&](std::mt19937_64& rng) {
        const int dimension =
            std::uniform_int_distribution<int>(shape.min_dimension, shape.max_dimension)(rng);
        const OwnedSeries a = random_operand(rng, shape, dimension);
        const OwnedSeries b = random_operand(rng, shape, dimension);
        const OwnedSeries fast(zyn_multiply(a.get(), b.get()));
        const OwnedSeries straightforward(zyn::reference::multiply(a.get(), b.get()));
        expect_close_series(*fast, *straightforward, product_tolerance(*a, *b, 1e-13));
        // Squaring passes one operand twice.
        const OwnedSeries square(zyn_multiply(a.get(), a.get()));
        const OwnedSeries square_straightforward(zyn::reference::multiply(a.get(), a.get()));
        expect_close_series(*square, *square_straightforward, product_tolerance(*a, *a, 1e-13));
    });
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AgainstReferenceMultiplyRandomized,
    ::testing::Values(
        // name, dimensions, terms, exponents, non-finite, huge, distinct and sorted
        OperandShape{"small_dense_box", 0, 3, 1, 30, 0, 6, 0.0, 0.0, false},
        OperandShape{"many_windows_counted", 3, 3, 280, 320, 0, 40, 0.0, 0.0, true},
        OperandShape{"many_windows_wide", 2, 2, 150, 220, 0, 200, 0.0, 0.0, true},
        OperandShape{"listed_output_with_repeats", 2, 2, 60, 120, 0, 8, 0.0, 0.0, false},
        OperandShape{"beyond_byte_range_sorted_after", 1, 1, 20, 80, 0, 600, 0.0, 0.0, false},
        OperandShape{"beyond_byte_range_offset_box", 2, 2, 100, 150, 200, 330, 0.0, 0.0, false},
        OperandShape{"negative_exponents", 1, 2, 30, 60, -20, 20, 0.0, 0.0, false},
        OperandShape{"sparse_box_hash_table", 2, 4, 10, 60, 0, 1000000, 0.0, 0.0, false},
        OperandShape{"wrap_around_sums", 1, 2, 5, 30, INT32_MAX - 3, INT32_MAX, 0.0, 0.0, false},
        OperandShape{"wrap_below_int32", 1, 2, 5, 30, INT32_MIN, INT32_MIN + 3, 0.0, 0.0, false},
        OperandShape{"non_finite_coefficients", 0, 3, 5, 40, 0, 5, 0.1, 0.0, false},
        OperandShape{"overflowing_products_rerun_exactly", 1, 2, 5, 40, 0, 5, 0.0, 0.3, false}),
    [](const ::testing::TestParamInfo<OperandShape>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ power

class AgainstReferencePowerRandomized : public ::testing::TestWithParam<double> {};

// a constant term of magnitude 1 to 2 and smaller terms in a few variables.
OwnedSeries random_base(std::mt19937_64& rng, int dimension) {
    const OperandShape shape{"base", dimension, dimension, 2, 7, 0, 3, 0.0, 0.0, true};
    OwnedSeries base = random_operand(rng, shape, dimension);
    std::uniform_real_distribution<double> part(-1.0, 1.0);
    for (size_t k = 0; k < base->n_terms; ++k) base.get_mut()->coeffs[k] *= 0.3;
    // The first term of a sorted operand is the smallest vector: make it the constant.
    std::fill_n(base.get_mut()->exponents, dimension, 0);
    base.get_mut()->coeffs[0] = complex_t(1.0 + 0.5 * part(rng), 0.5 * part(rng));
    return base;
}

TEST_P(AgainstReferencePowerRandomized, SameTermsAndOrderCoefficientsUpToRounding) {
    const double exponent = GetParam();
    for_each_random_case(10, [&](std::mt19937_64& rng) {
        const OwnedSeries base = random_base(rng, std::uniform_int_distribution<int>(1, 3)(rng));
        const OwnedSeries fast(zyn_power(base.get(), exponent));
        const OwnedSeries straightforward(zyn::reference::power(base.get(), exponent));
        expect_close_series(*fast, *straightforward,
                            relative_tolerances(coeffs_of(*straightforward), 1e-11, 1e-14));
    });
}

INSTANTIATE_TEST_SUITE_P(InverseSqrtAndIntegers, AgainstReferencePowerRandomized,
                         ::testing::Values(-0.5, 2.0, 3.0, 5.0));

// ------------------------------------------------------------ field evaluation

struct FieldCase {
    const char* name;
    uint64_t base_cases;  // fewer where the straightforward method is slow
    InputBatch (*batch)(std::mt19937_64& rng);
};

void PrintTo(const FieldCase& c, std::ostream* out) { *out << c.name; }

// Summation order moves a field coefficient by a few units in the last
// place of the series' largest one (4.5e-16 of it at most in 1,500 cases).
constexpr double field_tolerance = 1e-14;

// Each field series of `got` against the same series of `want`, each
// coefficient within field_tolerance of the series' largest.
void expect_close_fields(const OutputBatch& got, const OutputBatch& want) {
    ASSERT_EQ(got.counts(), want.counts());
    ASSERT_EQ(got.exponents(), want.exponents());
    for (size_t point = 0; point < want.n_field_points(); ++point) {
        for (size_t component = 0; component < 3; ++component) {
            SCOPED_TRACE("field point " + std::to_string(point) + ", component " + std::to_string(component));
            const ZynDataC want_series = want.series(point, component);
            expect_close_series(got.series(point, component), want_series,
                                relative_tolerances(coeffs_of(want_series), 0.0, field_tolerance));
        }
    }
}

class AgainstReferenceFieldRandomized : public ::testing::TestWithParam<FieldCase> {};

TEST_P(AgainstReferenceFieldRandomized, SameSeriesCoefficientsUpToRounding) {
    const FieldCase& field_case = GetParam();
    for_each_random_case(field_case.base_cases, [&](std::mt19937_64& rng) {
        const InputBatch batch = field_case.batch(rng);
        expect_close_fields(evaluate(batch), evaluate(batch, zyn::reference::biot_savart));
    });
}

INSTANTIATE_TEST_SUITE_P(
    Batches, AgainstReferenceFieldRandomized,
    ::testing::Values(
        // Two variables make each pair costly for the straightforward method:
        // few pairs then, and only linear terms, else a case can take seconds.
        FieldCase{"sparse_terms_on_a_shell", 10,
                  [](std::mt19937_64& rng) {
                      const int dimension = std::uniform_int_distribution<int>(1, 2)(rng);
                      const int n_sources =
                          std::uniform_int_distribution<int>(0, dimension == 1 ? 4 : 2)(rng);
                      const int n_points = std::uniform_int_distribution<int>(0, dimension == 1 ? 4 : 1)(rng);
                      return shell_batch(rng, n_sources, n_points, dimension, dimension == 1 ? 2 : 1);
                  }},
        FieldCase{"affine_one_variable", 10, [](std::mt19937_64& rng) { return affine_batch(rng, 3, 7, 1); }},
        FieldCase{"affine_two_variables", 3,
                  [](std::mt19937_64& rng) { return affine_batch(rng, 2, 2, 2); }}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

// Few field points per thread share out the pairs of one point; many are
// handed out whole. Both ways must give the single-thread bits.
class FieldThreadIndependenceRandomized : public ::testing::TestWithParam<int> {};

TEST_P(FieldThreadIndependenceRandomized, OutputIsBitForBitTheSameForAnyThreadCount) {
    const int n_points = GetParam();
    for_each_random_case(2, [&](std::mt19937_64& rng) {
        const InputBatch batch = shell_batch(rng, 7, n_points, 1, 2);
        ThreadCount threads;
        threads.set(1);
        const OutputBatch single = evaluate(batch);
        ASSERT_GT(single.total_terms(), 0u);
        for (int count : {2, 3, 8}) {
            SCOPED_TRACE(std::to_string(count) + " threads");
            threads.set(count);
            const OutputBatch parallel = evaluate(batch);
            EXPECT_EQ(parallel.counts(), single.counts());
            EXPECT_EQ(parallel.exponents(), single.exponents());
            EXPECT_TRUE(same_bits(parallel.coeffs(), single.coeffs()));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(FieldPoints, FieldThreadIndependenceRandomized, ::testing::Values(1, 2, 5, 40));

}  // namespace
}  // namespace zyn::test
