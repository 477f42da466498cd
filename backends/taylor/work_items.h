// Sharing a field evaluation out to the threads. Work items are (field point,
// range of sources); the ranges depend on the problem only, never on the
// thread count, and each item adds its sources in order, so the bits of the
// result do not depend on the threads.
#ifndef ZYN_TAYLOR_WORK_ITEMS_H
#define ZYN_TAYLOR_WORK_ITEMS_H

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "parallel_failure.h"
#include "parallel_team.h"

namespace zyn::taylor {

// Sources per slice between two stop checks: a slice stays well under the
// poll interval even at order 0, where a pair takes nanoseconds.
constexpr size_t sources_per_slice = 256;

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

// Runs every item with a kernel per thread (make_kernel()), whose
// add_sources(point, first, last, out) adds sources [first, last) at `point`
// to out; item i writes values_per_item values from i * values_per_item.
template <typename Scalar, typename MakeKernel>
std::vector<Scalar> run_items(const SourceRanges& items, size_t values_per_item, MakeKernel make_kernel,
                              const detail::StopCheck& interrupted) {
    std::vector<Scalar> partials(items.n_items() * values_per_item, Scalar(0));
    detail::ParallelFailure failure;
    detail::StopPoll stop(interrupted, failure);
    std::atomic<size_t> finished{0};
#pragma omp parallel num_threads(detail::team_size())
    {
        std::optional<decltype(make_kernel())> kernel;
        failure.run([&] { kernel.emplace(make_kernel()); });
#pragma omp for schedule(dynamic, 1) nowait
        for (size_t item = 0; item < items.n_items(); ++item) {
            failure.run([&] {
                Scalar* out = &partials[item * values_per_item];
                const size_t point = items.point_of(item), last = items.last_source(item);
                for (size_t first = items.first_source(item); first < last; first += sources_per_slice) {
                    stop.poll();
                    if (!kernel || failure.failed()) break;
                    kernel->add_sources(point, first, std::min(last, first + sources_per_slice), out);
                }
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
