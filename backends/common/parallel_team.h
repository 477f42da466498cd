// Running an OpenMP team for a caller that may ask it to stop, in a process
// that may be a fork child. Shared by both engines.
#ifndef ZYN_PARALLEL_TEAM_H
#define ZYN_PARALLEL_TEAM_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>

#include "parallel_failure.h"

namespace zyn::detail {

// Threads for a parallel region: OpenMP's count, or 1 in a process forked
// from this one. libgomp's thread team does not survive fork (its threads
// are gone but it still waits for them), and a team of one never touches it.
int team_size();

// True in a process created by fork after this library was loaded.
bool in_fork_child();

// Thrown by an evaluation that its stop check stopped.
class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("the field evaluation was interrupted") {}
};

// Asked on the calling thread while the work runs; true asks it to stop.
using StopCheck = std::function<bool()>;

// Puts a stop request into the work's failure as an Interrupted, so that
// every thread skips the rest as it would after an error. Only the calling
// thread (OpenMP thread 0, the one that may talk to the interpreter) asks the
// check, at most once per poll interval; on other threads poll() does nothing.
class StopPoll {
public:
    StopPoll(const StopCheck& check, ParallelFailure& failure) : check_(check), failure_(failure) {}

    void poll();

private:
    static constexpr std::chrono::milliseconds poll_interval{20};
    const StopCheck& check_;
    ParallelFailure& failure_;
    std::chrono::steady_clock::time_point next_poll_{};
};

// For the calling thread once its own share of the items is done: polls
// until every item is finished or the work failed, sleeping in steps that
// grow with the time waited (short calls do not wait on a long sleep, long
// ones do not spin).
void wait_for_items(const std::atomic<size_t>& finished, size_t n_items, const ParallelFailure& failure,
                    StopPoll& stop);

}  // namespace zyn::detail

#endif  // ZYN_PARALLEL_TEAM_H
