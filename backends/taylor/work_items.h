// Sharing a field evaluation out to the threads. Work items are (field point,
// range of sources); the ranges depend on the problem only, never on the
// thread count, and each item adds its sources in order, so the bits of the
// result do not depend on the threads.
#ifndef ZYN_TAYLOR_WORK_ITEMS_H
#define ZYN_TAYLOR_WORK_ITEMS_H

#include <omp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "checkpoint.h"
#include "parallel_failure.h"
#include "parallel_team.h"

namespace zyn::taylor {

// Items (point, range): every point meets each of the ranges given by
// consecutive `bounds` (n_ranges + 1 ascending source indices).
class SourceRanges {
public:
    SourceRanges(size_t n_points, std::vector<size_t> bounds)
        : n_points_(n_points), bounds_(std::move(bounds)) {}

    size_t n_points() const { return n_points_; }
    size_t n_ranges() const { return bounds_.size() - 1; }
    size_t n_items() const { return n_points_ * n_ranges(); }
    size_t point_of(size_t item) const { return item / n_ranges(); }
    size_t first_source(size_t item) const { return bounds_[item % n_ranges()]; }
    size_t last_source(size_t item) const { return bounds_[item % n_ranges() + 1]; }

private:
    size_t n_points_;
    std::vector<size_t> bounds_;
};

// Runs every item with a kernel per thread (make_kernel(checkpoint)), whose
// add_sources(point, first, last, out) adds sources [first, last) at `point`
// to out and spends its work on the thread's checkpoint; item i writes
// values_per_item values from i * values_per_item.
template <typename Scalar, typename MakeKernel>
std::vector<Scalar> run_items(const SourceRanges& items, size_t values_per_item, MakeKernel make_kernel,
                              const detail::StopCheck& interrupted) {
    detail::ParallelFailure failure;
    detail::StopPoll stop(interrupted, failure);
    Checkpoint caller(stop, failure);
    std::vector<Scalar> partials = zeros<Scalar>(items.n_items() * values_per_item, caller);
    std::atomic<size_t> finished{0};
#pragma omp parallel num_threads(detail::team_size())
    {
        Checkpoint checkpoint(stop, failure);
        std::optional<decltype(make_kernel(checkpoint))> kernel;
        failure.run([&] { kernel.emplace(make_kernel(checkpoint)); });
#pragma omp for schedule(dynamic, 1) nowait
        for (size_t item = 0; item < items.n_items(); ++item) {
            failure.run([&] {
                kernel->add_sources(items.point_of(item), items.first_source(item), items.last_source(item),
                                    &partials[item * values_per_item]);
            });
            finished.fetch_add(1);
        }
        // The calling thread keeps answering stop requests until all is done.
        if (omp_get_thread_num() == 0) detail::wait_for_items(finished, items.n_items(), failure, stop);
    }
    failure.rethrow_if_failed();
    return partials;
}

}  // namespace zyn::taylor

#endif  // ZYN_TAYLOR_WORK_ITEMS_H
