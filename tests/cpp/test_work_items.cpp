// The truncated engine's team: as many threads as the work pays for, never
// more than there are items or than OpenMP's count.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "thread_count.h"
#include "work_items.h"

namespace zyn::taylor {
namespace {

using EightThreads = test::WithThreads<8>;

// n_points points meeting n_sources sources in `ranges` equal ranges.
SourceRanges ranges_of(size_t n_points, size_t n_sources, size_t ranges, bool whole_points) {
    std::vector<size_t> bounds;
    for (size_t r = 0; r <= ranges; ++r) bounds.push_back(r * n_sources / ranges);
    return SourceRanges(n_points, bounds, whole_points);
}

constexpr size_t paid = static_cast<size_t>(work_per_thread);

TEST_F(EightThreads, ACallBelowTheWorkOfTwoThreadsHasNoTeam) {
    EXPECT_EQ(threads_for(ranges_of(1, 1, 1, false), 8), 1);
    EXPECT_EQ(threads_for(ranges_of(100, 64, 4, true), paid / 6400 - 1), 1);
    EXPECT_EQ(threads_for(ranges_of(0, 64, 4, true), paid), 1);
}

TEST_F(EightThreads, ThreadsGrowWithTheWorkUpToOpenMPsCount) {
    EXPECT_EQ(threads_for(ranges_of(100, 10, 1, true), 2 * paid / 1000), 2);
    EXPECT_EQ(threads_for(ranges_of(100, 10, 1, true), 5 * paid / 1000), 5);
    EXPECT_EQ(threads_for(ranges_of(100, 10, 1, true), 100 * paid), 8);
}

TEST_F(EightThreads, NeverMoreThreadsThanItems) {
    EXPECT_EQ(threads_for(ranges_of(1, 1, 1, false), 100 * paid), 1);
    EXPECT_EQ(threads_for(ranges_of(3, 40, 1, true), 100 * paid), 3);
    EXPECT_EQ(threads_for(ranges_of(1, 40, 4, false), 100 * paid), 4);
    EXPECT_EQ(threads_for(ranges_of(1, 40, 4, true), 100 * paid), 1);
}

}  // namespace
}  // namespace zyn::taylor
