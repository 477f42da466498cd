#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "field_evaluation.h"
#include "flat_batch.h"
#include "flat_batch_fixture.h"
#include "reference_method.h"

namespace {

using zyn::testing::FieldResult;
using zyn::testing::InputBatch;
using zyn::testing::run_biot_savart;
using zyn::testing::Terms;

struct FieldExample {
    const char* name;
    std::function<InputBatch()> batch;
    std::vector<int32_t> shapes;
    std::vector<int32_t> exponents;
    std::vector<complex_t> coeffs;
};

class BiotSavartExample : public ::testing::TestWithParam<FieldExample> {};

TEST_P(BiotSavartExample, GivesTheExactOutputBatch) {
    const FieldExample& example = GetParam();
    FieldResult result;
    run_biot_savart(example.batch(), result);
    ASSERT_NE(result.exponents, nullptr);
    ASSERT_NE(result.coeffs, nullptr);
    ASSERT_NE(result.shapes, nullptr);
    ASSERT_EQ(result.total_terms, example.coeffs.size());
    EXPECT_EQ(std::vector<int32_t>(result.shapes, result.shapes + example.shapes.size()),
              example.shapes);
    EXPECT_EQ(std::vector<int32_t>(result.exponents, result.exponents + example.exponents.size()),
              example.exponents);
    EXPECT_EQ(std::vector<complex_t>(result.coeffs, result.coeffs + example.coeffs.size()),
              example.coeffs);
}

// One source at the origin with dl = (0, 0, 1).
InputBatch unit_source_at_origin(int32_t n_dl_vectors, int32_t n_field_points, int dimension) {
    InputBatch batch(1, n_dl_vectors, n_field_points, dimension);
    batch.constant_vector(0, 0, 0, dimension).constant_vector(0, 0, 1, dimension);
    return batch;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BiotSavartExample,
    ::testing::Values(
        FieldExample{"one_source_one_point",
                     [] { return unit_source_at_origin(1, 1, 2).constant_vector(1, 0, 0, 2); },
                     {1, 0, 1, 0},
                     {0, 0},
                     {complex_t(1e-7, 0)}},
        FieldExample{"surplus_dl_vectors_take_no_part",
                     [] {
                         return unit_source_at_origin(2, 1, 2)
                             .constant_vector(5, 6, 7, 2)
                             .constant_vector(1, 0, 0, 2);
                     },
                     {1, 0, 1, 0},
                     {0, 0},
                     {complex_t(1e-7, 0)}},
        FieldExample{"field_point_on_its_source",
                     [] {
                         InputBatch batch(1, 1, 1, 2);
                         return batch.constant_vector(1, 2, 3, 2)
                             .constant_vector(0, 0, 1, 2)
                             .constant_vector(1, 2, 3, 2);
                     },
                     {1, 0, 0, 0},
                     {},
                     {}},
        // r = (x0, 0, 0) has no constant term: no inverse square root.
        FieldExample{"separation_without_constant_term",
                     [] {
                         return unit_source_at_origin(1, 1, 1).series(
                             Terms{{{1}, complex_t(1, 0)}}).series({}).series({});
                     },
                     {1, 0, 0, 0},
                     {},
                     {}},
        // The two contributions cancel to about 1e-17 once scaled by 1e-7, so
        // the sum drops it; unscaled they would differ by 1e-10 and be kept.
        FieldExample{"scaled_before_accumulation",
                     [] {
                         InputBatch batch(2, 2, 1, 1);
                         return batch.constant_vector(0, 0, 0, 1)
                             .constant_vector(0, 0, 0, 1)
                             .constant_vector(0, 0, 1, 1)
                             .constant_vector(0, 0, -(1 - 1e-10), 1)
                             .constant_vector(1, 0, 0, 1);
                     },
                     {1, 0, 0, 0},
                     {},
                     {}},
        FieldExample{"no_sources",
                     [] {
                         InputBatch batch(0, 0, 2, 2);
                         return batch.constant_vector(1, 0, 0, 2).constant_vector(0, 1, 0, 2);
                     },
                     {2, 0, 0, 0, 0, 0, 0},
                     {},
                     {}},
        FieldExample{"no_field_points", [] { return unit_source_at_origin(1, 0, 2); }, {0}, {}, {}}),
    [](const ::testing::TestParamInfo<FieldExample>& info) { return info.param.name; });

// Sources and field points with a random constant and random linear terms,
// evaluated by biot_savart_c and by the straightforward method (one thread
// per field point, sort-based products).
InputBatch random_affine_batch(std::mt19937& rng, int32_t n_sources, int32_t n_field_points,
                               int dimension) {
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    InputBatch batch(n_sources, n_sources, n_field_points, dimension);
    auto affine_series = [&](double constant) {
        Terms terms{{std::vector<int32_t>(static_cast<size_t>(dimension), 0),
                     complex_t(constant, 0.1 * value(rng))}};
        for (int v = dimension - 1; v >= 0; --v) {  // ascending in the canonical order
            std::vector<int32_t> exponents(static_cast<size_t>(dimension), 0);
            exponents[static_cast<size_t>(v)] = 1;
            terms.push_back({exponents, complex_t(0.1 * value(rng), 0.0)});
        }
        return terms;
    };
    for (int32_t s = 0; s < 3 * n_sources; ++s) batch.series(affine_series(value(rng)));
    for (int32_t s = 0; s < 3 * n_sources; ++s) batch.series(affine_series(value(rng)));
    // Field points well away from the sources, so the series converge.
    for (int32_t s = 0; s < 3 * n_field_points; ++s) batch.series(affine_series(3.0 + value(rng)));
    return batch;
}

TEST(BiotSavart, RandomAffineInputsMatchTheStraightforwardMethod) {
    struct Size {
        int32_t sources, field_points;
        int dimension;
    };
    for (const Size size : {Size{3, 7, 1}, Size{2, 2, 2}}) {
        const unsigned seed = std::random_device{}();
        SCOPED_TRACE("seed " + std::to_string(seed) + ", dimension " +
                     std::to_string(size.dimension));
        std::mt19937 rng(seed);
        const InputBatch batch = random_affine_batch(rng, size.sources, size.field_points,
                                                     size.dimension);
        FieldResult fast, reference;
        run_biot_savart(batch, fast);
        zyn::reference::biot_savart(batch.exponents.data(), batch.coeffs.data(),
                                    batch.shapes.data(), &reference.exponents, &reference.coeffs,
                                    &reference.shapes, &reference.total_terms);
        ASSERT_EQ(fast.total_terms, reference.total_terms);
        const size_t n_counts = 3 * static_cast<size_t>(size.field_points) + 1;
        ASSERT_EQ(std::vector<int32_t>(fast.shapes, fast.shapes + n_counts),
                  std::vector<int32_t>(reference.shapes, reference.shapes + n_counts));
        const size_t n_exponents = fast.total_terms * static_cast<size_t>(size.dimension);
        ASSERT_EQ(std::vector<int32_t>(fast.exponents, fast.exponents + n_exponents),
                  std::vector<int32_t>(reference.exponents, reference.exponents + n_exponents));
        double largest = 0.0;
        for (size_t k = 0; k < fast.total_terms; ++k) {
            largest = std::max(largest, std::abs(reference.coeffs[k]));
        }
        for (size_t k = 0; k < fast.total_terms; ++k) {
            ASSERT_LE(std::abs(fast.coeffs[k] - reference.coeffs[k]), 1e-12 * largest)
                << "term " << k;
        }
    }
}

// Negative sizes reach the standard exceptions of the allocations; the
// series made before the failure are released (ASan build), and the outputs
// are left alone.
struct FailingBatch {
    const char* name;
    std::function<InputBatch()> batch;
    std::function<void(const InputBatch&, FieldResult&)> expect_throw;
};

class BiotSavartFailure : public ::testing::TestWithParam<FailingBatch> {};

TEST_P(BiotSavartFailure, ThrowsAndLeavesTheOutputsUnset) {
    const FailingBatch& failing = GetParam();
    FieldResult result;
    failing.expect_throw(failing.batch(), result);
    EXPECT_EQ(result.exponents, nullptr);
    EXPECT_EQ(result.coeffs, nullptr);
    EXPECT_EQ(result.shapes, nullptr);
    EXPECT_EQ(result.total_terms, 0u);
}

template <typename Exception>
std::function<void(const InputBatch&, FieldResult&)> throws(const std::string& message) {
    return [message](const InputBatch& batch, FieldResult& result) {
        try {
            run_biot_savart(batch, result);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& error) {
            if (!message.empty()) {
                EXPECT_EQ(error.what(), message);
            }
        }
    };
}

InputBatch with_shape_entry(InputBatch batch, size_t entry, int32_t value) {
    batch.shapes[entry] = value;
    return batch;
}

InputBatch one_pair_batch() {
    return unit_source_at_origin(1, 1, 2).constant_vector(1, 2, 3, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BiotSavartFailure,
    ::testing::Values(
        FailingBatch{"negative_source_points",
                     [] { return with_shape_entry(one_pair_batch(), 0, -1); },
                     throws<std::length_error>("cannot create std::vector larger than max_size()")},
        FailingBatch{"negative_field_points",
                     [] { return with_shape_entry(one_pair_batch(), 2, -1); },
                     throws<std::length_error>("cannot create std::vector larger than max_size()")},
        FailingBatch{"negative_count_after_other_series",
                     [] { return with_shape_entry(one_pair_batch(), 11, -1); },
                     throws<std::bad_array_new_length>("")},
        FailingBatch{"fewer_dl_vectors_than_sources",
                     [] { return with_shape_entry(one_pair_batch(), 1, 0); },
                     throws<std::invalid_argument>(
                         "shapes[1] (n_dl_vectors) is 0, fewer than n_source_points (1)")}),
    [](const ::testing::TestParamInfo<FailingBatch>& info) { return info.param.name; });

// A multiplication that fails once a given number of calls has been made,
// as an allocation would when memory runs out.
std::atomic<long> multiply_calls{0};
std::atomic<long> fail_from_call{-1};

ZynDataC failing_multiply(const ZynDataC* a, const ZynDataC* b) {
    const long call = multiply_calls.fetch_add(1);
    const long fail_from = fail_from_call.load();
    if (fail_from >= 0 && call >= fail_from) throw std::bad_alloc();
    return zyn_multiply(a, b);
}

long multiply_calls_for(const zyn::detail::FieldInput& input, long fail_from) {
    multiply_calls = 0;
    fail_from_call = fail_from;
    try {
        zyn::detail::evaluate_field(input, failing_multiply);
    } catch (const std::bad_alloc&) {
        if (fail_from < 0) throw;
    }
    return multiply_calls.load();
}

// The failure on a worker thread arrives on the calling thread; the pairs not
// yet started are skipped, and nothing is left behind (ASan build).
TEST(EvaluateField, FailureInsideTheParallelLoopIsRethrownAndStopsTheWork) {
    std::mt19937 rng(7);
    const InputBatch one_pair = random_affine_batch(rng, 1, 1, 1);
    const long calls_per_pair = multiply_calls_for(
        zyn::detail::unpack_field_input(one_pair.exponents.data(), one_pair.coeffs.data(),
                                        one_pair.shapes.data()),
        -1);

    const InputBatch many_pairs = random_affine_batch(rng, 4, 50, 1);
    const zyn::detail::FieldInput input = zyn::detail::unpack_field_input(
        many_pairs.exponents.data(), many_pairs.coeffs.data(), many_pairs.shapes.data());
    fail_from_call = 3 * calls_per_pair + 5;
    multiply_calls = 0;
    EXPECT_THROW(zyn::detail::evaluate_field(input, failing_multiply), std::bad_alloc);
    // Every pair still running fails at its next product; at most one more
    // pair per thread can start before the failure is seen. Without the skip,
    // each of the ~190 remaining pairs would make a call.
    const long threads = omp_get_max_threads();
    EXPECT_LE(multiply_calls.load(), fail_from_call.load() + 2 * threads);

    const std::vector<zyn::detail::OwnedSeries> fields =
        zyn::detail::evaluate_field(input, zyn_multiply);
    ASSERT_EQ(fields.size(), 150u);
    for (const zyn::detail::OwnedSeries& field : fields) EXPECT_GT(field->n_terms, 0u);
}

}  // namespace
