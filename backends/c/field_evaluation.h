// The Biot-Savart sum over (field point, source) pairs.
#ifndef ZYN_FIELD_EVALUATION_H
#define ZYN_FIELD_EVALUATION_H

#include <atomic>
#include <exception>
#include <vector>

#include "flat_batch.h"
#include "kernel_internal.h"
#include "owned_series.h"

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

// Carries the first exception out of an OpenMP region, which cannot be
// unwound through; later iterations check `failed` and skip their work.
class ParallelFailure {
public:
    template <typename Work>
    void run(Work&& work) noexcept {
        if (failed()) return;
        try {
            work();
        } catch (...) {
            record(std::current_exception());
        }
    }
    bool failed() const;
    void rethrow_if_failed();

private:
    void record(std::exception_ptr error) noexcept;
    std::exception_ptr error_;
    std::atomic<bool> failed_{false};
};

}  // namespace zyn::detail

#endif  // ZYN_FIELD_EVALUATION_H
