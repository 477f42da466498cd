// Stop checks placed by the work done, not by items: work reports what it
// computes, and every work_between_checks units the stop is polled (by the
// calling thread) and a failure recorded by any thread ends the work, so a
// single costly pair stops as soon as a cheap one.
#ifndef ZYN_TAYLOR_CHECKPOINT_H
#define ZYN_TAYLOR_CHECKPOINT_H

#include <algorithm>
#include <cstddef>
#include <vector>

#include "parallel_failure.h"
#include "parallel_team.h"

namespace zyn::taylor {

// One per thread. A unit of work is about a nanosecond: one multiply-add of
// coefficients, or one pair at order 0.
class Checkpoint {
public:
    static constexpr size_t work_between_checks = size_t{1} << 16;

    Checkpoint(detail::StopPoll& stop, const detail::ParallelFailure& failure)
        : stop_(stop), failure_(failure) {}

    // Throws detail::Interrupted once the work has failed or was asked to stop.
    void spend(size_t work) {
        if (work < remaining_) {
            remaining_ -= work;
            return;
        }
        remaining_ = work_between_checks;
        stop_.poll();
        if (failure_.failed()) throw detail::Interrupted();
    }

private:
    detail::StopPoll& stop_;
    const detail::ParallelFailure& failure_;
    size_t remaining_ = work_between_checks;
};

// A checkpoint for work on the calling thread outside any parallel region.
struct SerialCheckpoint {
    explicit SerialCheckpoint(const detail::StopCheck& interrupted)
        : stop(interrupted, failure), checkpoint(stop, failure) {}

    detail::ParallelFailure failure;
    detail::StopPoll stop;
    Checkpoint checkpoint;
};

// The end of the step of work [begin, end) within [begin, last), its length
// spent: at most work_between_checks. A plain loop over the steps, not a
// callback, keeps the inner loops as fast as without them.
inline size_t step_end(Checkpoint& checkpoint, size_t begin, size_t last) {
    const size_t end = std::min(last, begin + Checkpoint::work_between_checks);
    checkpoint.spend(end - begin);
    return end;
}

// n zeros, written in steps: a large series takes a while to touch.
template <typename Scalar>
std::vector<Scalar> zeros(size_t n, Checkpoint& checkpoint) {
    std::vector<Scalar> values;
    values.reserve(n);
    for (size_t end = 0; end < n;) values.resize(end = step_end(checkpoint, end, n), Scalar(0));
    return values;
}

}  // namespace zyn::taylor

#endif  // ZYN_TAYLOR_CHECKPOINT_H
