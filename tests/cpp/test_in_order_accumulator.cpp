// The in-order sum under random delays: every item is added once, in item
// order, whatever thread finishes first; a failure at a random item stops
// the adding there, nothing deadlocks and nothing parked is leaked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "in_order_sum.h"
#include "random_cases.h"

namespace {

using zyn::detail::ParallelFailure;
using zyn::detail::StopCheck;
using zyn::detail::StopPoll;

std::atomic<int> live_probes{0};

// Counts itself, so that a parked item never released shows up.
struct Probe {
    explicit Probe(size_t index) : index(index) { live_probes.fetch_add(1); }
    ~Probe() { live_probes.fetch_sub(1); }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    size_t index;
};
using Item = std::unique_ptr<Probe>;

enum class FailingStep { none, compute, add };

struct Workload {
    size_t n_items;
    size_t parked_per_thread;
    size_t fail_at;
    std::vector<int> delay_us;  // mostly short, now and then long
};

Workload random_workload(std::mt19937_64& rng) {
    Workload work;
    work.n_items = std::uniform_int_distribution<size_t>(1, 150)(rng);
    work.parked_per_thread = std::uniform_int_distribution<size_t>(1, 4)(rng);
    work.fail_at = std::uniform_int_distribution<size_t>(0, work.n_items - 1)(rng);
    std::uniform_int_distribution<int> delay(0, 300);
    for (size_t k = 0; k < work.n_items; ++k) {
        work.delay_us.push_back(rng() % 8 == 0 ? 10 * delay(rng) : delay(rng) / 10);
    }
    return work;
}

struct Outcome {
    std::vector<size_t> added;
    bool failed = false;
};

// `failing` says which step of item work.fail_at throws.
Outcome sum_workload(const Workload& work, int n_threads, FailingStep failing) {
    Outcome outcome;
    const auto compute = [&](size_t index) {
        std::this_thread::sleep_for(std::chrono::microseconds(work.delay_us[index]));
        if (failing == FailingStep::compute && index == work.fail_at) throw std::runtime_error("compute");
        return std::make_unique<Probe>(index);
    };
    // Only one thread adds at a time: `added` needs no lock.
    const auto add = [&](size_t index, const Item& item) {
        if (failing == FailingStep::add && index == work.fail_at) throw std::runtime_error("add");
        EXPECT_TRUE(item && item->index == index) << "item " << index << " added without being computed";
        outcome.added.push_back(index);
    };
    ParallelFailure failure;
    const StopCheck no_stop;
    StopPoll stop(no_stop, failure);
    zyn::detail::sum_in_order<Item>(work.n_items, n_threads, work.parked_per_thread, compute, add, failure,
                                    stop);
    outcome.failed = failure.failed();
    return outcome;
}

void expect_ascending_prefix(const std::vector<size_t>& added) {
    for (size_t k = 0; k < added.size(); ++k) ASSERT_EQ(added[k], k) << "added out of order";
}

class InOrderSumRandomized : public ::testing::TestWithParam<int> {};

TEST_P(InOrderSumRandomized, AddsEveryItemOnceInOrder) {
    zyn::test::for_each_random_case(20, [&](std::mt19937_64& rng) {
        const Workload work = random_workload(rng);
        const Outcome outcome = sum_workload(work, GetParam(), FailingStep::none);
        EXPECT_FALSE(outcome.failed);
        EXPECT_EQ(outcome.added.size(), work.n_items);
        expect_ascending_prefix(outcome.added);
        EXPECT_EQ(live_probes.load(), 0);
    });
}

// A failed computation may leave items before it parked and never added; a
// failed add comes after every item before it.
TEST_P(InOrderSumRandomized, AFailureStopsTheAddingAtItsItem) {
    for (const FailingStep step : {FailingStep::compute, FailingStep::add}) {
        SCOPED_TRACE(step == FailingStep::compute ? "failing computation" : "failing add");
        zyn::test::for_each_random_case(20, [&](std::mt19937_64& rng) {
            const Workload work = random_workload(rng);
            const Outcome outcome = sum_workload(work, GetParam(), step);
            EXPECT_TRUE(outcome.failed);
            expect_ascending_prefix(outcome.added);
            if (step == FailingStep::add) {
                EXPECT_EQ(outcome.added.size(), work.fail_at);
            } else {
                EXPECT_LE(outcome.added.size(), work.fail_at);
            }
            EXPECT_EQ(live_probes.load(), 0);
        });
    }
}

// More threads than cores too: descheduled threads are what parking is for.
INSTANTIATE_TEST_SUITE_P(Threads, InOrderSumRandomized, ::testing::Values(1, 2, 3, 5),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Threads";
                         });

}  // namespace
