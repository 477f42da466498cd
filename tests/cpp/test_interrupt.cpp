#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <initializer_list>
#include <thread>
#include <utility>
#include <vector>

#include "field_evaluation.h"
#include "flat_batch.h"
#include "flat_batches.h"
#include "monomial_basis.h"
#include "taylor_field.h"
#include "thread_count.h"

namespace zyn::test {
namespace {

using Clock = std::chrono::steady_clock;

// The process's CPU time, all threads together: the clock of the checks on
// work that burns CPU, which a machine loaded by other work, leaving these
// threads waiting for a core, does not stretch.
struct ProcessCpuClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ProcessCpuClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept {
        timespec spent{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
        return time_point(std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec));
    }
};

// Sources on a unit circle, field points 3 + x0 above them in z.
InputBatch circle_batch(int32_t n_sources, int32_t n_field_points) {
    InputBatch batch(n_sources, n_sources, n_field_points, 1);
    for (int32_t s = 0; s < n_sources; ++s) {
        const double phi = 2 * M_PI * s / n_sources;
        batch.constant_vector(std::cos(phi), std::sin(phi), 0.0);
    }
    for (int32_t s = 0; s < n_sources; ++s) {
        const double phi = 2 * M_PI * s / n_sources;
        batch.constant_vector(-std::sin(phi), std::cos(phi), 0.0);
    }
    for (int32_t p = 0; p < n_field_points; ++p) {
        batch.series({{{0}, 0.1 * p}}).series({}).series({{{0}, 3.0}, {{1}, 1.0}});
    }
    return batch;
}

// A multiplication that is slow on the workers, and slow enough on the
// calling thread that a call outlasts the stop at 100 ms even when a loaded
// machine leaves the calling thread to do every item alone.
ZynDataC slowest_on_workers(const ZynDataC* a, const ZynDataC* b) {
    std::this_thread::sleep_for(std::chrono::microseconds(omp_get_thread_num() == 0 ? 1000 : 2000));
    return zyn_multiply(a, b);
}

using TwoThreads = WithThreads<2>;

struct Schedule {
    const char* name;
    int32_t n_sources, n_field_points;
};
// Eight points for two threads share out whole points; one point its pairs.
const Schedule schedules[] = {{"WholePoints", 20, 8}, {"Pairs", 160, 1}};

TEST_F(TwoThreads, ACheckThatNeverStopsLeavesTheBitsAlone) {
    for (const Schedule& schedule : schedules) {
        SCOPED_TRACE(schedule.name);
        const zyn::detail::FieldInput input =
            unpack(circle_batch(schedule.n_sources, schedule.n_field_points));
        const auto plain = zyn::detail::evaluate_field(input, zyn_multiply);
        std::atomic<int> checks{0};
        const auto checked =
            zyn::detail::evaluate_field(input, zyn_multiply, [&] { return ++checks, false; });
        ASSERT_EQ(plain.size(), checked.size());
        size_t total_terms = 0;
        for (size_t s = 0; s < plain.size(); ++s) {
            ASSERT_EQ(plain[s]->n_terms, checked[s]->n_terms);
            total_terms += plain[s]->n_terms;
            for (size_t t = 0; t < plain[s]->n_terms; ++t) {
                ASSERT_EQ(plain[s]->coeffs[t], checked[s]->coeffs[t]);
                ASSERT_EQ(plain[s]->exponents[t], checked[s]->exponents[t]);
            }
        }
        EXPECT_GT(total_terms, 50u);
        EXPECT_GE(checks.load(), 1);
    }
}

// The workers hold a whole point (or many pairs) each: without the calling
// thread polling while it waits for them, the stop would be seen only after
// they finish everything they hold, more than a second later.
TEST_F(TwoThreads, AStopIsSeenWhileTheCallingThreadWaitsAndOnlyThere) {
    for (const Schedule& schedule : schedules) {
        SCOPED_TRACE(schedule.name);
        const zyn::detail::FieldInput input =
            unpack(circle_batch(schedule.n_sources, schedule.n_field_points));
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> checks_elsewhere{0}, checks{0};
        const auto start = Clock::now();
        const auto stop_after_100ms = [&] {
            ++checks;
            if (std::this_thread::get_id() != caller) ++checks_elsewhere;
            return Clock::now() - start > std::chrono::milliseconds(100);
        };
        EXPECT_THROW(zyn::detail::evaluate_field(input, slowest_on_workers, stop_after_100ms),
                     zyn::detail::Interrupted);
        const auto elapsed = Clock::now() - start;
        EXPECT_LT(elapsed, std::chrono::milliseconds(600));
        EXPECT_EQ(checks_elsewhere.load(), 0);
        // At most one check per poll interval (20 ms), plus the first. No
        // lower bound beyond the one the throw implies: a loaded machine may
        // leave the calling thread unscheduled for the whole 100 ms.
        const auto intervals = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 20;
        EXPECT_LE(checks.load(), intervals + 2);
    }
}

TEST_F(TwoThreads, AfterAStopTheNextEvaluationIsComplete) {
    const zyn::detail::FieldInput input = unpack(circle_batch(20, 8));
    const auto expected = zyn::detail::evaluate_field(input, zyn_multiply);
    EXPECT_THROW(zyn::detail::evaluate_field(input, zyn_multiply, [] { return true; }),
                 zyn::detail::Interrupted);
    const auto again = zyn::detail::evaluate_field(input, zyn_multiply);
    ASSERT_EQ(again.size(), expected.size());
    for (size_t s = 0; s < again.size(); ++s) {
        ASSERT_EQ(again[s]->n_terms, expected[s]->n_terms);
        for (size_t t = 0; t < again[s]->n_terms; ++t) ASSERT_EQ(again[s]->coeffs[t], expected[s]->coeffs[t]);
    }
}

// The truncated engine: one straight segment and two field points moving in
// x0, x1, x2 at order 70, each pair seconds of work, one pair per thread.
struct SegmentPairs {
    std::vector<int32_t> shapes{1, 2, 3}, exponents;
    std::vector<complex_t> coeffs;

    void series(std::initializer_list<std::pair<std::vector<int32_t>, double>> terms) {
        shapes.push_back(static_cast<int32_t>(terms.size()));
        for (const auto& [term_exponents, coeff] : terms) {
            exponents.insert(exponents.end(), term_exponents.begin(), term_exponents.end());
            coeffs.push_back(coeff);
        }
    }
    SegmentPairs() {
        series({});  // start (0, 0, 0)
        series({});
        series({});
        series({{{0, 0, 0}, 1.0}});  // end (1, 0, 0)
        series({});
        series({});
        series({{{0, 0, 0}, 1.0}});  // current
        for (const double y : {0.3, -0.4}) {
            series({{{0, 0, 0}, 0.5}, {{1, 0, 0}, 1.0}});
            series({{{0, 0, 0}, y}, {{0, 1, 0}, 1.0}});
            series({{{0, 0, 0}, 0.1}, {{0, 0, 1}, 1.0}});
        }
    }
};

// Only the calling thread asks the stop check; the worker's costly pair must
// still stop midway, not seconds of work later when it is done. In CPU time
// of the two threads: half a second on each on a quiet machine.
TEST_F(TwoThreads, ACostlyTaylorPairOnAWorkerStopsMidway) {
    const SegmentPairs batch;
    const auto problem = taylor::read_segment_problem(taylor::MonomialBasis(3, 70), batch.exponents.data(),
                                                      batch.coeffs.data(), batch.shapes.data());
    const auto start = ProcessCpuClock::now();
    EXPECT_THROW(
        problem->evaluate([&] { return ProcessCpuClock::now() - start > std::chrono::milliseconds(100); },
                          taylor::TermForm::exponent_rows),
        zyn::detail::Interrupted);
    EXPECT_LT(ProcessCpuClock::now() - start, std::chrono::milliseconds(1200));
}

TEST(TaylorBasis, ALargeBasisStopsWhileItIsBuilt) {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> checks_elsewhere{0};
    const auto start = ProcessCpuClock::now();
    const auto stop_after_50ms = [&] {
        if (std::this_thread::get_id() != caller) ++checks_elsewhere;
        return ProcessCpuClock::now() - start > std::chrono::milliseconds(50);
    };
    // 9.4 million monomials: about half a second of work to build.
    EXPECT_THROW(taylor::MonomialBasis(6, 40, taylor::MonomialBasis::default_table_entries, stop_after_50ms),
                 zyn::detail::Interrupted);
    EXPECT_LT(ProcessCpuClock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(checks_elsewhere.load(), 0);
}

}  // namespace
}  // namespace zyn::test
