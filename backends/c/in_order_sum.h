// Items computed in parallel and added in item order, so that a sum does not
// depend on which thread finished first.
#ifndef ZYN_IN_ORDER_SUM_H
#define ZYN_IN_ORDER_SUM_H

#include <omp.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "parallel_failure.h"
#include "parallel_team.h"

namespace zyn::detail {

// Adds items 0, 1, ... in that order, whichever thread computed them. A
// finished item that cannot be added yet is parked, and its thread moves on
// instead of waiting for a slower or descheduled one; only a thread that runs
// `capacity` items ahead of the oldest item not yet added waits, which bounds
// the items held at once. That wait ends only if the older items are already
// handed out to threads: items must be handed out in ascending order.
template <typename Item, typename Add>
class InOrderAccumulator {
public:
    InOrderAccumulator(size_t capacity, Add add, ParallelFailure& failure)
        : parked_(capacity),
          ready_(new std::atomic<bool>[capacity]),
          add_(std::move(add)),
          failure_(failure) {
        for (size_t k = 0; k < capacity; ++k) ready_[k] = false;
    }

    // `poll` runs on every turn, so that the calling thread keeps answering
    // stop requests while it waits.
    template <typename Poll>
    void wait_for_room(size_t index, Poll poll) const {
        while (index >= next_.load() + parked_.size()) {
            poll();
            std::this_thread::yield();
        }
    }

    // Parks item `index` (empty when its work failed) and adds whatever is
    // ready unless another thread is adding already. That thread looks again
    // after it stops, so no item is left behind.
    void deliver(size_t index, Item item) {
        parked_[index % parked_.size()] = std::move(item);
        ready_[index % parked_.size()].store(true);
        while (!adding_.exchange(true)) {
            add_ready();
            adding_.store(false);
            if (!ready_[next_.load() % parked_.size()].load()) return;
        }
    }

private:
    void add_ready() {
        for (size_t index = next_.load(); ready_[index % parked_.size()].load(); ++index) {
            const size_t slot = index % parked_.size();
            failure_.run([&] { add_(index, parked_[slot]); });
            parked_[slot] = Item();
            ready_[slot].store(false);
            next_.store(index + 1);
        }
    }

    std::vector<Item> parked_;
    std::unique_ptr<std::atomic<bool>[]> ready_;
    Add add_;
    std::atomic<size_t> next_{0};      // the oldest item not yet added
    std::atomic<bool> adding_{false};  // one thread adds at a time
    ParallelFailure& failure_;
};

// Computes items 0 to n_items - 1 on n_threads threads and adds them in item
// order: add(index, item) for each. A failure of compute or add is kept in
// `failure`, and the remaining work is skipped; the caller rethrows it.
template <typename Item, typename Compute, typename Add>
void sum_in_order(size_t n_items, int n_threads, size_t parked_per_thread, Compute compute, Add add,
                  ParallelFailure& failure, StopPoll& stop) {
    InOrderAccumulator<Item, Add> sums(parked_per_thread * static_cast<size_t>(n_threads), std::move(add),
                                       failure);
    std::atomic<size_t> finished{0};
#pragma omp parallel num_threads(n_threads)
    {
        // monotonic: the accumulator's wait relies on ascending hand-out.
#pragma omp for schedule(monotonic : dynamic, 1) nowait
        for (size_t index = 0; index < n_items; ++index) {
            sums.wait_for_room(index, [&] { stop.poll(); });
            stop.poll();
            Item item;
            failure.run([&] { item = compute(index); });
            sums.deliver(index, std::move(item));
            finished.fetch_add(1);
        }
        if (omp_get_thread_num() == 0) wait_for_items(finished, n_items, failure, stop);
    }
}

}  // namespace zyn::detail

#endif  // ZYN_IN_ORDER_SUM_H
