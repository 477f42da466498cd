// The Biot-Savart sum over (field point, source) pairs.
#ifndef ZYN_FIELD_EVALUATION_H
#define ZYN_FIELD_EVALUATION_H

#include <vector>

#include "flat_batch.h"
#include "kernel_internal.h"
#include "owned_series.h"
#include "parallel_failure.h"

namespace zyn::detail {

constexpr double mu_0_4pi = 1e-7;

// mu_0_4pi * (dl_j x r) |r|^-3 with r = fp_i - sp_j, one series per component.
struct FieldContribution {
    OwnedSeries component[3];
};

FieldContribution pair_contribution(const FieldInput& input, size_t field_point, size_t source,
                                    MultiplyFn multiply);

// totals[c] += contribution[c], for the three components of one field point.
void accumulate_contribution(OwnedSeries* totals, const FieldContribution& contribution);

// The 3 * n_field_points field series, entry 3 * i + c for component c at
// point i. Each point sums its sources in ascending order, so the result does
// not depend on the number of threads. A failure on a worker thread stops the
// remaining pairs and is rethrown here.
std::vector<OwnedSeries> evaluate_field(const FieldInput& input, MultiplyFn multiply);

}  // namespace zyn::detail

#endif  // ZYN_FIELD_EVALUATION_H
