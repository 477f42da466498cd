/*
 * Sizes thread teams, and lets the calling thread turn a stop request into a recorded failure that
 * the other threads notice. A fork handler sets a flag in the child, which then gets teams of one.
 */
#include "parallel_team.h"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <thread>

namespace zyn::detail {

namespace {

std::atomic<bool> forked{false};

void mark_fork_child() { forked.store(true, std::memory_order_relaxed); }

// At load time, so that a fork before the first call is seen too.
const bool fork_handler_registered = pthread_atfork(nullptr, nullptr, mark_fork_child) == 0;

}  // namespace

bool in_fork_child() { return forked.load(std::memory_order_relaxed); }

int team_size() { return in_fork_child() ? 1 : std::max(1, omp_get_max_threads()); }

void StopPoll::poll() {
    // The thread test guards next_poll_, a plain field that only thread 0 may touch.
    if (!check_ || omp_get_thread_num() != 0 || failure_.failed()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_poll_) return;
    next_poll_ = now + poll_interval;
    failure_.run([&] {
        if (check_()) throw Interrupted();
    });
}

void wait_for_items(const std::atomic<size_t>& finished, size_t n_items, const ParallelFailure& failure,
                    StopPoll& stop) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    while (finished.load() < n_items && !failure.failed()) {
        stop.poll();
        const auto waited = duration_cast<microseconds>(steady_clock::now() - start);
        // After 1 ms of waiting the sleep is 62 microseconds; it reaches the 2 ms cap after 32 ms.
        std::this_thread::sleep_for(std::clamp(waited / 16, microseconds(10), microseconds(2000)));
    }
}

}  // namespace zyn::detail
