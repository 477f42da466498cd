// The kernel against the straightforward method (every product written out,
// sorted, combined) on random operands built to reach each path of the fast
// product: dense windows, counted and listed output, results beyond the byte
// range, negative exponents, the hash table, wrap-around and non-finite
// coefficients. Exponent vectors, order and zero terms must agree exactly;
// coefficients only up to summation order. The seed is in every failure.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "c_backend.h"
#include "owned_series.h"
#include "reference_method.h"

namespace {

using zyn::detail::OwnedSeries;

int iterations() {
    const char* text = std::getenv("ZYN_TEST_ITERATIONS");
    return text != nullptr ? std::max(1, std::atoi(text)) : 10;
}

// ------------------------------------------------------------ operands

struct OperandShape {
    const char* name;
    int min_dimension, max_dimension;
    size_t min_terms, max_terms;
    int32_t low, high;               // exponent range
    double non_finite_fraction;      // coefficients that are inf or NaN
    double huge_fraction;            // coefficients of 1e200, whose products overflow
    bool distinct_and_sorted;        // else random order with repeats
};

void PrintTo(const OperandShape& shape, std::ostream* out) { *out << shape.name; }

complex_t random_coeff(std::mt19937_64& rng, const OperandShape& shape) {
    std::uniform_real_distribution<double> unit(0.0, 1.0), part(-1.0, 1.0);
    const double pick = unit(rng);
    if (pick < shape.non_finite_fraction) {
        const double specials[] = {INFINITY, -INFINITY, NAN};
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
        s.get_mut()->coeffs[k] = random_coeff(rng, shape);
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

bool close_part(double got, double want, double tolerance) {
    if (std::isnan(want)) return std::isnan(got);
    if (std::isinf(want)) return got == want;
    return std::abs(got - want) <= tolerance;
}

// Same dimension, exponent vectors and order; coefficient k within
// tolerance[k] in each part (non-finite parts equal, NaN matching NaN).
void expect_close_series(const ZynDataC& got, const ZynDataC& want, const std::vector<double>& tolerance) {
    ASSERT_EQ(got.dimension, want.dimension);
    ASSERT_EQ(got.n_terms, want.n_terms);
    const size_t d = static_cast<size_t>(want.dimension);
    for (size_t k = 0; k < want.n_terms; ++k) {
        ASSERT_EQ(std::memcmp(got.exponents + k * d, want.exponents + k * d, d * sizeof(int32_t)), 0)
            << "exponent vector of term " << k;
        const complex_t g = got.coeffs[k], w = want.coeffs[k];
        EXPECT_TRUE(close_part(g.real(), w.real(), tolerance[k]) && close_part(g.imag(), w.imag(), tolerance[k]))
            << "term " << k << ": got " << g << ", want " << w << " within " << tolerance[k];
    }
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

// For results built from many steps: relative to each coefficient, with a
// floor relative to the largest one for terms that nearly cancel.
std::vector<double> coefficient_tolerance(const ZynDataC& want, double relative, double floor) {
    double largest = 0.0;
    for (size_t k = 0; k < want.n_terms; ++k) largest = std::max(largest, std::abs(want.coeffs[k]));
    std::vector<double> tolerance(want.n_terms);
    for (size_t k = 0; k < want.n_terms; ++k) tolerance[k] = relative * std::abs(want.coeffs[k]) + floor * largest;
    return tolerance;
}

// ------------------------------------------------------------ multiplication

class AgainstReferenceMultiply : public testing::TestWithParam<OperandShape> {};

TEST_P(AgainstReferenceMultiply, SameTermsAndOrderCoefficientsUpToRounding) {
    const OperandShape& shape = GetParam();
    for (int iteration = 0; iteration < iterations(); ++iteration) {
        const uint64_t seed = 1000003u * static_cast<uint64_t>(iteration) + std::hash<std::string>{}(shape.name);
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        const int dimension = std::uniform_int_distribution<int>(shape.min_dimension, shape.max_dimension)(rng);
        const OwnedSeries a = random_operand(rng, shape, dimension);
        const OwnedSeries b = random_operand(rng, shape, dimension);
        const OwnedSeries fast(zyn_multiply(a.get(), b.get()));
        const OwnedSeries straightforward(zyn::reference::multiply(a.get(), b.get()));
        expect_close_series(*fast, *straightforward, product_tolerance(*a, *b, 1e-13));
        // Squaring passes one operand twice.
        const OwnedSeries square(zyn_multiply(a.get(), a.get()));
        const OwnedSeries square_straightforward(zyn::reference::multiply(a.get(), a.get()));
        expect_close_series(*square, *square_straightforward, product_tolerance(*a, *a, 1e-13));
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AgainstReferenceMultiply,
    testing::Values(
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
    [](const testing::TestParamInfo<OperandShape>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ power

class AgainstReferencePower : public testing::TestWithParam<double> {};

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

TEST_P(AgainstReferencePower, SameTermsAndOrderCoefficientsUpToRounding) {
    const double exponent = GetParam();
    for (int iteration = 0; iteration < iterations(); ++iteration) {
        const uint64_t seed = 7919u * static_cast<uint64_t>(iteration) + static_cast<uint64_t>(exponent * 8 + 100);
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        const OwnedSeries base = random_base(rng, std::uniform_int_distribution<int>(1, 3)(rng));
        const OwnedSeries fast(zyn_power(base.get(), exponent));
        const OwnedSeries straightforward(zyn::reference::power(base.get(), exponent));
        expect_close_series(*fast, *straightforward, coefficient_tolerance(*straightforward, 1e-11, 1e-14));
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(InverseSqrtAndIntegers, AgainstReferencePower, testing::Values(-0.5, 2.0, 3.0, 5.0));

// ------------------------------------------------------------ field evaluation

struct FlatInput {
    std::vector<int32_t> exponents;
    std::vector<complex_t> coeffs;
    std::vector<int32_t> shapes;
};

// A coordinate: empty, or a constant plus up to two random terms of degree 1 or 2.
void append_coordinate(FlatInput& input, std::mt19937_64& rng, int dimension, double constant) {
    std::uniform_real_distribution<double> part(-0.3, 0.3);
    const int extra = std::uniform_int_distribution<int>(0, 2)(rng);
    if (constant == 0.0 && extra == 0) {
        input.shapes.push_back(0);
        return;
    }
    std::vector<std::vector<int32_t>> vectors{std::vector<int32_t>(static_cast<size_t>(dimension), 0)};
    for (int t = 0; t < extra && dimension > 0; ++t) {
        std::vector<int32_t> v(static_cast<size_t>(dimension), 0);
        v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)] = std::uniform_int_distribution<int32_t>(1, 2)(rng);
        if (std::find(vectors.begin(), vectors.end(), v) == vectors.end()) vectors.push_back(v);
    }
    for (size_t t = 0; t < vectors.size(); ++t) {
        input.exponents.insert(input.exponents.end(), vectors[t].begin(), vectors[t].end());
        input.coeffs.push_back(t == 0 ? complex_t(constant, 0.0) : complex_t(part(rng), part(rng)));
    }
    input.shapes.push_back(static_cast<int32_t>(vectors.size()));
}

// Sources near the origin, field points on a shell of radius 2 to 3, so that
// every separation has a sizeable constant term.
FlatInput random_field_input(std::mt19937_64& rng, int n_sources, int n_field_points, int dimension) {
    FlatInput input;
    input.shapes = {n_sources, n_sources, n_field_points, dimension};
    std::uniform_real_distribution<double> near(-0.5, 0.5), direction(-1.0, 1.0), radius(2.0, 3.0);
    for (int item = 0; item < 2 * n_sources; ++item) {
        for (int c = 0; c < 3; ++c) append_coordinate(input, rng, dimension, near(rng));
    }
    for (int i = 0; i < n_field_points; ++i) {
        double p[3] = {direction(rng), direction(rng), direction(rng)};
        const double scale = radius(rng) / std::max(1e-3, std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
        for (double x : p) append_coordinate(input, rng, dimension, scale * x);
    }
    return input;
}

struct FieldOutput {
    std::vector<int32_t> exponents;
    std::vector<complex_t> coeffs;
    std::vector<int32_t> shapes;
};

using FieldEntry = void (*)(const int32_t*, const complex_t*, const int32_t*, int32_t**, complex_t**,
                            int32_t**, size_t*);

FieldOutput evaluate(FieldEntry entry, const FlatInput& input) {
    int32_t* exps = nullptr;
    complex_t* coeffs = nullptr;
    int32_t* shapes = nullptr;
    size_t total = 0;
    entry(input.exponents.data(), input.coeffs.data(), input.shapes.data(), &exps, &coeffs, &shapes, &total);
    const int dimension = input.shapes[3];
    FieldOutput out{std::vector<int32_t>(exps, exps + total * static_cast<size_t>(dimension)),
                    std::vector<complex_t>(coeffs, coeffs + total),
                    std::vector<int32_t>(shapes, shapes + 1 + 3 * shapes[0])};
    delete[] exps;
    delete[] coeffs;
    delete[] shapes;
    return out;
}

// Each field series of `got` against the same series of `want`.
void expect_close_fields(const FieldOutput& got, const FieldOutput& want, int dimension) {
    ASSERT_EQ(got.shapes, want.shapes);
    ASSERT_EQ(got.exponents, want.exponents);
    size_t offset = 0;
    for (size_t s = 1; s < want.shapes.size(); ++s) {
        const size_t n = static_cast<size_t>(want.shapes[s]);
        const ZynDataC got_series{const_cast<int32_t*>(got.exponents.data()) + offset * dimension,
                                  const_cast<complex_t*>(got.coeffs.data()) + offset, n, dimension};
        const ZynDataC want_series{const_cast<int32_t*>(want.exponents.data()) + offset * dimension,
                                   const_cast<complex_t*>(want.coeffs.data()) + offset, n, dimension};
        SCOPED_TRACE("field series " + std::to_string(s - 1));
        expect_close_series(got_series, want_series, coefficient_tolerance(want_series, 1e-10, 1e-13));
        offset += n;
    }
}

TEST(AgainstReferenceField, RandomBatchesGiveTheSameSeries) {
    for (int iteration = 0; iteration < iterations(); ++iteration) {
        const uint64_t seed = 104729u * static_cast<uint64_t>(iteration) + 17;
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        // Two variables make each pair costly for the straightforward method: few pairs then.
        const int dimension = std::uniform_int_distribution<int>(1, 2)(rng);
        const int n_sources = std::uniform_int_distribution<int>(0, dimension == 1 ? 4 : 2)(rng);
        const int n_points = std::uniform_int_distribution<int>(0, dimension == 1 ? 4 : 1)(rng);
        const FlatInput input = random_field_input(rng, n_sources, n_points, dimension);
        expect_close_fields(evaluate(biot_savart_c, input), evaluate(zyn::reference::biot_savart, input), dimension);
        if (HasFailure()) return;
    }
}

// Restores the OpenMP team size that a test changes.
class ThreadCount {
public:
    ThreadCount() : saved_(omp_get_max_threads()) {}
    ~ThreadCount() { omp_set_num_threads(saved_); }
    void set(int threads) { omp_set_num_threads(threads); }

private:
    int saved_;
};

bool same_bits(const std::vector<complex_t>& x, const std::vector<complex_t>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(complex_t)) == 0;
}

// Few field points per thread share out the pairs of one point; many are
// handed out whole. Both ways must give the single-thread bits.
class FieldThreadIndependence : public testing::TestWithParam<int> {};

TEST_P(FieldThreadIndependence, OutputIsBitForBitTheSameForAnyThreadCount) {
    const int n_points = GetParam();
    std::mt19937_64 rng(4242 + static_cast<uint64_t>(n_points));
    const FlatInput input = random_field_input(rng, 7, n_points, 1);
    ThreadCount threads;
    threads.set(1);
    const FieldOutput single = evaluate(biot_savart_c, input);
    ASSERT_GT(single.coeffs.size(), 0u);
    for (int count : {2, 3, 8}) {
        SCOPED_TRACE(std::to_string(count) + " threads");
        threads.set(count);
        const FieldOutput parallel = evaluate(biot_savart_c, input);
        EXPECT_EQ(parallel.shapes, single.shapes);
        EXPECT_EQ(parallel.exponents, single.exponents);
        EXPECT_TRUE(same_bits(parallel.coeffs, single.coeffs));
    }
}

INSTANTIATE_TEST_SUITE_P(FieldPoints, FieldThreadIndependence, testing::Values(1, 2, 5, 40));

}  // namespace
