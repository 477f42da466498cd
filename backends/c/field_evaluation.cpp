#include "field_evaluation.h"

#include <omp.h>

#include <atomic>

#include "in_order_sum.h"

namespace zyn::detail {

namespace {

const ZynDataC* component_of(const std::vector<OwnedSeries>& group, size_t item, size_t c) {
    return group[3 * item + c].get();
}

// a * b - c * d, as a product, a negated product and their sum.
OwnedSeries difference_of_products(const ZynDataC* a, const ZynDataC* b, const ZynDataC* c, const ZynDataC* d,
                                   MultiplyFn multiply) {
    const OwnedSeries first(multiply(a, b));
    const OwnedSeries second(multiply(c, d));
    const OwnedSeries negated(zyn_negate(second.get()));
    return OwnedSeries(zyn_add(first.get(), negated.get()));
}

}  // namespace

FieldContribution pair_contribution(const FieldInput& input, size_t field_point, size_t source,
                                    MultiplyFn multiply) {
    OwnedSeries r[3];
    for (size_t c = 0; c < 3; ++c) {
        const OwnedSeries neg_sp(zyn_negate(component_of(input.source_points, source, c)));
        r[c] = OwnedSeries(zyn_add(component_of(input.field_points, field_point, c), neg_sp.get()));
    }
    const OwnedSeries r2(multiply(r[0].get(), r[0].get()));
    const OwnedSeries r2y(multiply(r[1].get(), r[1].get()));
    const OwnedSeries r2z(multiply(r[2].get(), r[2].get()));
    const OwnedSeries r2_sum1(zyn_add(r2.get(), r2y.get()));
    const OwnedSeries r2_sum2(zyn_add(r2_sum1.get(), r2z.get()));
    const OwnedSeries r_inv(power_with(r2_sum2.get(), -0.5, multiply));
    const OwnedSeries r_inv2(multiply(r_inv.get(), r_inv.get()));
    const OwnedSeries inv_r3(multiply(r_inv2.get(), r_inv.get()));

    FieldContribution contribution;
    for (size_t c = 0; c < 3; ++c) {
        // Component c of dl x r is dl_{c+1} r_{c+2} - dl_{c+2} r_{c+1}.
        const size_t next = (c + 1) % 3, after = (c + 2) % 3;
        const OwnedSeries cross =
            difference_of_products(component_of(input.dl_vectors, source, next), r[after].get(),
                                   component_of(input.dl_vectors, source, after), r[next].get(), multiply);
        contribution.component[c] = OwnedSeries(multiply(cross.get(), inv_r3.get()));
        scale_by_real(*contribution.component[c].get_mut(), mu_0_4pi);
    }
    return contribution;
}

void accumulate_contribution(OwnedSeries* totals, const FieldContribution& contribution) {
    for (size_t c = 0; c < 3; ++c) {
        totals[c] = OwnedSeries(zyn_add(totals[c].get(), contribution.component[c].get()));
    }
}

namespace {

constexpr size_t parked_pairs_per_thread = 4;

// Each thread sums whole field points: no thread ever waits for another
// until the end, which matters on a loaded machine.
void sum_by_field_point(const FieldInput& input, MultiplyFn multiply, std::vector<OwnedSeries>& fields,
                        ParallelFailure& failure, StopPoll& stop, int n_threads) {
    const size_t n_sources = input.n_source_points;
    std::atomic<size_t> finished{0};
#pragma omp parallel num_threads(n_threads)
    {
#pragma omp for schedule(dynamic, 1) nowait
        for (size_t point = 0; point < input.n_field_points; ++point) {
            for (size_t source = 0; source < n_sources && !failure.failed(); ++source) {
                stop.poll();
                failure.run([&] {
                    accumulate_contribution(&fields[3 * point],
                                            pair_contribution(input, point, source, multiply));
                });
            }
            finished.fetch_add(1);
        }
        if (omp_get_thread_num() == 0) wait_for_items(finished, input.n_field_points, failure, stop);
    }
}

// Pairs (field point, source), numbered point by point, run in parallel,
// also those of a single field point, and are added in pair order: every
// point sums its sources in ascending order whatever the number of threads.
void sum_by_pair(const FieldInput& input, MultiplyFn multiply, std::vector<OwnedSeries>& fields,
                 ParallelFailure& failure, StopPoll& stop, int n_threads) {
    const size_t n_sources = input.n_source_points;
    const auto compute = [&](size_t pair) {
        return pair_contribution(input, pair / n_sources, pair % n_sources, multiply);
    };
    const auto add = [&](size_t pair, const FieldContribution& contribution) {
        accumulate_contribution(&fields[3 * (pair / n_sources)], contribution);
    };
    sum_in_order<FieldContribution>(input.n_field_points * n_sources, n_threads, parked_pairs_per_thread,
                                    compute, add, failure, stop);
}

// With this many field points per thread, whole points balance the load
// well enough; with fewer, the sources of a point are shared out too.
constexpr size_t field_points_per_thread_for_point_schedule = 4;

}  // namespace

std::vector<OwnedSeries> evaluate_field(const FieldInput& input, MultiplyFn multiply,
                                        const StopCheck& stop_check) {
    std::vector<OwnedSeries> fields(3 * input.n_field_points);
    for (OwnedSeries& field : fields) field = OwnedSeries(create_zyn_data(input.dimension, 0));

    const int n_threads = team_size();
    ParallelFailure failure;
    StopPoll stop(stop_check, failure);
    // A stop requested before the call ends it before any work: otherwise,
    // on a loaded machine, the workers may finish every item before the
    // calling thread first polls.
    stop.poll();
    if (input.n_field_points >= field_points_per_thread_for_point_schedule * static_cast<size_t>(n_threads)) {
        sum_by_field_point(input, multiply, fields, failure, stop, n_threads);
    } else {
        sum_by_pair(input, multiply, fields, failure, stop, n_threads);
    }
    failure.rethrow_if_failed();
    return fields;
}

void evaluate_field_batch(const int32_t* all_exponents, const complex_t* all_coeffs, const int32_t* shapes,
                          int32_t** result_exps, complex_t** result_coeffs, int32_t** result_shapes,
                          size_t* total_result_terms_out, const StopCheck& stop_check) {
    const FieldInput input = unpack_field_input(all_exponents, all_coeffs, shapes);
    const std::vector<OwnedSeries> fields = evaluate_field(input, zyn_multiply, stop_check);
    pack_output_batch(fields, input.n_field_points, input.dimension, result_exps, result_coeffs,
                      result_shapes, total_result_terms_out);
}

}  // namespace zyn::detail
