// Sharing a field evaluation out to the threads. Work items are (field point,
// range of sources); the ranges depend on the problem only, never on the
// thread count, and each item adds its sources in order, so the bits of the
// result do not depend on the threads.
#ifndef ZYN_TAYLOR_WORK_ITEMS_H
#define ZYN_TAYLOR_WORK_ITEMS_H

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "checkpoint.h"
#include "parallel_failure.h"
#include "parallel_team.h"

namespace zyn::taylor {

// How plan_items (taylor_field.cpp) shares out a call; the Python package
// reads these through the module _taylor. With points_for_whole_point_items
// field points or more, items are whole points. With fewer, each point's
// sources are cut into at most max_source_ranges ranges of at least
// min_range_sources sources, their partial sums (as if for
// points_for_whole_point_items points) within max_partial_sum_bytes.
constexpr size_t points_for_whole_point_items = 16;
constexpr size_t max_source_ranges = 8;
constexpr size_t min_range_sources = 16;
constexpr size_t max_partial_sum_bytes = size_t{256} << 20;

// Every point meets each of the ranges of sources given by consecutive
// `bounds` (n_ranges + 1 ascending source indices). Items are (point, range),
// or, with `whole_points`, whole points that add their ranges one after
// another as the (point, range) items' sums would be added: the bits are the
// same either way.
class SourceRanges {
public:
    SourceRanges(size_t n_points, std::vector<size_t> bounds, bool whole_points = false)
        : n_points_(n_points), bounds_(std::move(bounds)), whole_points_(whole_points) {}

    size_t n_points() const { return n_points_; }
    size_t n_sources() const { return bounds_.back(); }
    size_t n_ranges() const { return bounds_.size() - 1; }
    bool whole_points() const { return whole_points_; }
    size_t n_items() const { return whole_points_ ? n_points_ : n_points_ * n_ranges(); }
    size_t point_of(size_t item) const { return whole_points_ ? item : item / n_ranges(); }
    // The ranges of an item: one, or all of them for a whole point.
    size_t first_range(size_t item) const { return whole_points_ ? 0 : item % n_ranges(); }
    size_t last_range(size_t item) const { return whole_points_ ? n_ranges() : item % n_ranges() + 1; }
    size_t first_source(size_t range) const { return bounds_[range]; }
    size_t last_source(size_t range) const { return bounds_[range + 1]; }

private:
    size_t n_points_;
    std::vector<size_t> bounds_;
    bool whole_points_;
};

// Adds an item's ranges to out; a range after the first is summed on its
// own in `scratch` first, as a (point, range) item would be.
template <typename Scalar, typename Kernel>
void add_item(const SourceRanges& items, size_t item, Kernel& kernel, Scalar* out,
              std::vector<Scalar>& scratch) {
    const size_t point = items.point_of(item), first = items.first_range(item);
    kernel.add_sources(point, items.first_source(first), items.last_source(first), out);
    for (size_t range = first + 1; range < items.last_range(item); ++range) {
        std::fill(scratch.begin(), scratch.end(), Scalar(0));
        kernel.add_sources(point, items.first_source(range), items.last_source(range), scratch.data());
        for (size_t i = 0; i < scratch.size(); ++i) out[i] += scratch[i];
    }
}

// The work that pays for one more thread, in Checkpoint units (about a
// nanosecond). Waking a sleeping thread and joining it costs tens of
// microseconds on a quiet machine, and up to a scheduler time slice when other
// processes keep every core busy; a call with less work runs on the calling
// thread alone, as fast as in a one-thread process. Measured on the 2-core
// development machine: an empty two-thread region takes 35 us, and two threads
// gain 1.2x on 0.09 ms of work, 1.5x on 0.3 ms and 1.9x on 3 ms.
constexpr double work_per_thread = 150e3;

// Threads for `items` at `pair_work` units per (field point, source) pair:
// no more than the work pays for, than there are items, or than OpenMP's count.
inline int threads_for(const SourceRanges& items, size_t pair_work) {
    const double work = static_cast<double>(items.n_points()) * static_cast<double>(items.n_sources()) *
                        static_cast<double>(pair_work);
    const double paid = std::max(1.0, std::floor(work / work_per_thread));
    const double most = static_cast<double>(
        std::min<size_t>(std::max<size_t>(items.n_items(), 1), static_cast<size_t>(detail::team_size())));
    return static_cast<int>(std::min(paid, most));
}

// Runs every item with a kernel per thread (make_kernel(checkpoint)), whose
// add_sources(point, first, last, out) adds sources [first, last) at `point`
// to out and spends its work on the thread's checkpoint, about pair_work a
// pair; item i writes values_per_item values from i * values_per_item.
template <typename Scalar, typename MakeKernel>
std::vector<Scalar> run_items(const SourceRanges& items, size_t values_per_item, size_t pair_work,
                              MakeKernel make_kernel, const detail::StopCheck& interrupted) {
    detail::ParallelFailure failure;
    detail::StopPoll stop(interrupted, failure);
    Checkpoint caller(stop, failure);
    std::vector<Scalar> partials = zeros<Scalar>(items.n_items() * values_per_item, caller);
    std::atomic<size_t> finished{0};
#pragma omp parallel num_threads(threads_for(items, pair_work))
    {
        Checkpoint checkpoint(stop, failure);
        std::optional<decltype(make_kernel(checkpoint))> kernel;
        std::vector<Scalar> scratch;
#pragma omp for schedule(dynamic, 1) nowait
        for (size_t item = 0; item < items.n_items(); ++item) {
            failure.run([&] {
                // Made for the thread's first item: a thread without one
                // allocates nothing.
                if (!kernel) {
                    kernel.emplace(make_kernel(checkpoint));
                    if (items.whole_points() && items.n_ranges() > 1) {
                        scratch = zeros<Scalar>(values_per_item, checkpoint);
                    }
                }
                add_item(items, item, *kernel, &partials[item * values_per_item], scratch);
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
