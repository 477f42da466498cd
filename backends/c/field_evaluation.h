// The Biot-Savart sum over (field point, source) pairs.
#ifndef ZYN_FIELD_EVALUATION_H
#define ZYN_FIELD_EVALUATION_H

#include <stdexcept>
#include <vector>

#include "engine_constants.h"
#include "flat_batch.h"
#include "kernel_internal.h"
#include "owned_series.h"
#include "parallel_failure.h"
#include "parallel_team.h"

namespace zyn::detail {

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
// remaining pairs and is rethrown here. The calling thread asks `stop_check`
// between pairs and while it waits; once it answers true, the remaining pairs
// are skipped and Interrupted is thrown.
std::vector<OwnedSeries> evaluate_field(const FieldInput& input, MultiplyFn multiply,
                                        const StopCheck& stop_check = {});

// biot_savart_c with a stop check, for callers that can be interrupted.
void evaluate_field_batch(const int32_t* all_exponents, const complex_t* all_coeffs, const int32_t* shapes,
                          int32_t** result_exps, complex_t** result_coeffs, int32_t** result_shapes,
                          size_t* total_result_terms_out, const StopCheck& stop_check);

}  // namespace zyn::detail

#endif  // ZYN_FIELD_EVALUATION_H
