#include "field_evaluation.h"

namespace zyn::detail {

namespace {

const ZynDataC* component_of(const std::vector<OwnedSeries>& group, size_t item, size_t c) {
    return group[3 * item + c].get();
}

// a * b - c * d, as a product, a negated product and their sum.
OwnedSeries difference_of_products(const ZynDataC* a, const ZynDataC* b, const ZynDataC* c,
                                   const ZynDataC* d, MultiplyFn multiply) {
    const OwnedSeries first(multiply(a, b));
    const OwnedSeries second(multiply(c, d));
    const OwnedSeries negated(zyn_negate(second.get()));
    return OwnedSeries(zyn_add(first.get(), negated.get()));
}

void scale_coefficients(ZynDataC& series, double factor) {
    for (size_t k = 0; k < series.n_terms; ++k) {
        series.coeffs[k] = complex_t(series.coeffs[k].real() * factor,
                                     series.coeffs[k].imag() * factor);
    }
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
        const OwnedSeries cross = difference_of_products(
            component_of(input.dl_vectors, source, next), r[after].get(),
            component_of(input.dl_vectors, source, after), r[next].get(), multiply);
        contribution.component[c] = OwnedSeries(multiply(cross.get(), inv_r3.get()));
        scale_coefficients(*contribution.component[c].get_mut(), mu_0_4pi);
    }
    return contribution;
}

void accumulate_contribution(OwnedSeries* totals, const FieldContribution& contribution) {
    for (size_t c = 0; c < 3; ++c) {
        totals[c] = OwnedSeries(zyn_add(totals[c].get(), contribution.component[c].get()));
    }
}

std::vector<OwnedSeries> evaluate_field(const FieldInput& input, MultiplyFn multiply) {
    const size_t n_points = input.n_field_points;
    const size_t n_sources = input.n_source_points;
    std::vector<OwnedSeries> fields(3 * n_points);
    for (OwnedSeries& field : fields) field = OwnedSeries(create_zyn_data(input.dimension, 0));

    // Pairs run in parallel, also those of a single field point; each
    // contribution is added to its point in pair order, so that every point
    // sums its sources in ascending order whatever the number of threads,
    // and a thread holds one contribution at a time.
    const size_t n_pairs = n_points * n_sources;
    ParallelFailure failure;
#pragma omp parallel for ordered schedule(dynamic, 1)
    for (size_t pair = 0; pair < n_pairs; ++pair) {
        const size_t point = pair / n_sources;
        FieldContribution contribution;
        failure.run([&] { contribution = pair_contribution(input, point, pair % n_sources, multiply); });
#pragma omp ordered
        failure.run([&] { accumulate_contribution(&fields[3 * point], contribution); });
    }
    failure.rethrow_if_failed();
    return fields;
}

bool ParallelFailure::failed() const { return failed_.load(std::memory_order_relaxed); }

void ParallelFailure::record(std::exception_ptr error) noexcept {
#pragma omp critical(zyn_parallel_failure)
    {
        if (!error_) error_ = error;
        failed_.store(true, std::memory_order_relaxed);
    }
}

void ParallelFailure::rethrow_if_failed() {
    if (error_) std::rethrow_exception(error_);
}

}  // namespace zyn::detail
