#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <functional>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "field_evaluation.h"
#include "flat_batch.h"
#include "flat_batches.h"
#include "random_cases.h"
#include "random_field_batches.h"

namespace zyn::test {
namespace {

struct FieldExample {
    const char* name;
    std::function<InputBatch()> batch;
    std::vector<int32_t> counts;
    std::vector<int32_t> exponents;
    std::vector<complex_t> coeffs;
};

class BiotSavartExample : public ::testing::TestWithParam<FieldExample> {};

TEST_P(BiotSavartExample, GivesTheExactOutputBatch) {
    const FieldExample& example = GetParam();
    const OutputBatch result = evaluate(example.batch());
    ASSERT_TRUE(result.allocated());
    ASSERT_EQ(result.total_terms(), example.coeffs.size());
    EXPECT_EQ(result.counts(), example.counts);
    EXPECT_EQ(result.exponents(), example.exponents);
    EXPECT_EQ(result.coeffs(), example.coeffs);
}

// One source at the origin with dl = (0, 0, 1).
InputBatch unit_source_at_origin(int32_t n_dl_vectors, int32_t n_field_points, int dimension) {
    InputBatch batch(1, n_dl_vectors, n_field_points, dimension);
    batch.constant_vector(0, 0, 0).constant_vector(0, 0, 1);
    return batch;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BiotSavartExample,
    ::testing::Values(
        FieldExample{"one_source_one_point",
                     [] { return unit_source_at_origin(1, 1, 2).constant_vector(1, 0, 0); },
                     {1, 0, 1, 0},
                     {0, 0},
                     {complex_t(1e-7, 0)}},
        FieldExample{
            "surplus_dl_vectors_take_no_part",
            [] { return unit_source_at_origin(2, 1, 2).constant_vector(5, 6, 7).constant_vector(1, 0, 0); },
            {1, 0, 1, 0},
            {0, 0},
            {complex_t(1e-7, 0)}},
        FieldExample{"field_point_on_its_source",
                     [] {
                         InputBatch batch(1, 1, 1, 2);
                         return batch.constant_vector(1, 2, 3).constant_vector(0, 0, 1).constant_vector(1, 2,
                                                                                                        3);
                     },
                     {1, 0, 0, 0},
                     {},
                     {}},
        // r = (x0, 0, 0) has no constant term: no inverse square root.
        FieldExample{"separation_without_constant_term",
                     [] {
                         return unit_source_at_origin(1, 1, 1)
                             .series(Terms{{{1}, complex_t(1, 0)}})
                             .series({})
                             .series({});
                     },
                     {1, 0, 0, 0},
                     {},
                     {}},
        // The two contributions cancel to about 1e-17 once scaled by 1e-7, so
        // the sum drops it; unscaled they would differ by 1e-10 and be kept.
        FieldExample{"scaled_before_accumulation",
                     [] {
                         InputBatch batch(2, 2, 1, 1);
                         return batch.constant_vector(0, 0, 0)
                             .constant_vector(0, 0, 0)
                             .constant_vector(0, 0, 1)
                             .constant_vector(0, 0, -(1 - 1e-10))
                             .constant_vector(1, 0, 0);
                     },
                     {1, 0, 0, 0},
                     {},
                     {}},
        FieldExample{"no_sources",
                     [] {
                         InputBatch batch(0, 0, 2, 2);
                         return batch.constant_vector(1, 0, 0).constant_vector(0, 1, 0);
                     },
                     {2, 0, 0, 0, 0, 0, 0},
                     {},
                     {}},
        FieldExample{"no_field_points", [] { return unit_source_at_origin(1, 0, 2); }, {0}, {}, {}}),
    [](const ::testing::TestParamInfo<FieldExample>& info) { return info.param.name; });

// Negative sizes reach the standard exceptions of the allocations; the
// series made before the failure are released (ASan build), and the outputs
// are left alone.
using ThrowCheck = std::function<void(const InputBatch&, OutputBatch&)>;

struct FailingBatch {
    const char* name;
    std::function<InputBatch()> batch;
    ThrowCheck expect_throw;
};

class BiotSavartFailure : public ::testing::TestWithParam<FailingBatch> {};

TEST_P(BiotSavartFailure, ThrowsAndLeavesTheOutputsUnset) {
    const FailingBatch& failing = GetParam();
    OutputBatch result;
    failing.expect_throw(failing.batch(), result);
    EXPECT_TRUE(result.unset());
}

// The standard library's exceptions are asserted by type only: their
// messages belong to the library.
template <typename Exception>
ThrowCheck throws() {
    return [](const InputBatch& batch, OutputBatch& result) {
        EXPECT_THROW(evaluate_into(result, batch), Exception);
    };
}

ThrowCheck throws_invalid_argument(const std::string& message) {
    return [message](const InputBatch& batch, OutputBatch& result) {
        try {
            evaluate_into(result, batch);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), message);
        }
    };
}

InputBatch with_shape_entry(InputBatch batch, size_t entry, int32_t value) {
    batch.shapes[entry] = value;
    return batch;
}

InputBatch one_pair_batch() { return unit_source_at_origin(1, 1, 2).constant_vector(1, 2, 3); }

INSTANTIATE_TEST_SUITE_P(
    Table, BiotSavartFailure,
    ::testing::Values(
        FailingBatch{"negative_source_points", [] { return with_shape_entry(one_pair_batch(), 0, -1); },
                     throws<std::length_error>()},
        FailingBatch{"negative_field_points", [] { return with_shape_entry(one_pair_batch(), 2, -1); },
                     throws<std::length_error>()},
        FailingBatch{"negative_count_after_other_series",
                     [] { return with_shape_entry(one_pair_batch(), 11, -1); },
                     throws<std::bad_array_new_length>()},
        FailingBatch{
            "fewer_dl_vectors_than_sources", [] { return with_shape_entry(one_pair_batch(), 1, 0); },
            throws_invalid_argument("shapes[1] (n_dl_vectors) is 0, fewer than n_source_points (1)")}),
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
TEST(EvaluateFieldRandomized, FailureInsideTheParallelLoopIsRethrownAndStopsTheWork) {
    for_each_random_case(2, [](std::mt19937_64& rng) {
        const long calls_per_pair = multiply_calls_for(unpack(affine_batch(rng, 1, 1, 1)), -1);

        const zyn::detail::FieldInput input = unpack(affine_batch(rng, 4, 50, 1));
        fail_from_call = 3 * calls_per_pair + 5;
        multiply_calls = 0;
        EXPECT_THROW(zyn::detail::evaluate_field(input, failing_multiply), std::bad_alloc);
        // Every pair still running fails at its next product; at most one more
        // pair per thread can start before the failure is seen. Without the skip,
        // each of the ~190 remaining pairs would make a call.
        const long threads = omp_get_max_threads();
        EXPECT_LE(multiply_calls.load(), fail_from_call.load() + 2 * threads);

        const std::vector<zyn::detail::OwnedSeries> fields = zyn::detail::evaluate_field(input, zyn_multiply);
        ASSERT_EQ(fields.size(), 150u);
        for (const zyn::detail::OwnedSeries& field : fields) EXPECT_GT(field->n_terms, 0u);
    });
}

}  // namespace
}  // namespace zyn::test
