// The vector scans of plain arrays against plain loops, over every length
// up to a few vector steps, so that the vector body, its remainder and the
// lanes' combination all meet each case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "plain_scans.h"

namespace zyn::taylor {
namespace {

std::vector<double> random_values(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> value(-1e3, 1e3);
    std::vector<double> values(n);
    for (double& v : values) v = value(rng);
    return values;
}

TEST(PlainScans, AllFiniteFindsAnyNonFiniteValueAnywhere) {
    const double bad[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()};
    for (size_t n = 0; n <= 27; ++n) {
        std::vector<double> values = random_values(n, static_cast<unsigned>(n));
        if (n > 0) values[0] = std::numeric_limits<double>::max();  // finite, all exponent bits but one
        EXPECT_TRUE(all_finite(values.data(), n)) << n;
        for (size_t at = 0; at < n; ++at) {
            for (double value : bad) {
                std::vector<double> spoiled = values;
                spoiled[at] = value;
                EXPECT_FALSE(all_finite(spoiled.data(), n)) << n << " at " << at;
            }
        }
    }
}

TEST(PlainScans, LargestMagnitudeIsThatOfAPlainLoop) {
    for (size_t n = 0; n <= 27; ++n) {
        for (unsigned seed = 0; seed < 4; ++seed) {
            std::vector<double> values = random_values(n, 100 * seed + static_cast<unsigned>(n));
            // The largest magnitude negative, in every position in turn.
            if (n > 0) values[seed % n] = -5e3;
            double expected = 0;
            for (double v : values) expected = std::max(expected, std::abs(v));
            EXPECT_EQ(largest_magnitude(values.data(), n), expected) << n;
        }
    }
    const double zeros[] = {-0.0, 0.0, -0.0};
    EXPECT_EQ(largest_magnitude(zeros, 3), 0.0);
}

TEST(PlainScans, WidenBoxHoldsEachAxisAsAPlainLoopDoes) {
    for (size_t n_vectors = 0; n_vectors <= 13; ++n_vectors) {
        // A partial vector at the end is not part of the box.
        for (size_t extra = 0; extra < 3; ++extra) {
            const size_t n = 3 * n_vectors + extra;
            const std::vector<double> values = random_values(n, static_cast<unsigned>(n));
            double low[3] = {-1, 5, INFINITY}, high[3] = {1, 5, -INFINITY};
            double expected_low[3], expected_high[3];
            std::copy(low, low + 3, expected_low);
            std::copy(high, high + 3, expected_high);
            for (size_t p = 0; p < n_vectors; ++p) {
                for (size_t axis = 0; axis < 3; ++axis) {
                    expected_low[axis] = std::min(expected_low[axis], values[3 * p + axis]);
                    expected_high[axis] = std::max(expected_high[axis], values[3 * p + axis]);
                }
            }
            widen_box(values.data(), n, low, high);
            for (size_t axis = 0; axis < 3; ++axis) {
                EXPECT_EQ(low[axis], expected_low[axis]) << n << " axis " << axis;
                EXPECT_EQ(high[axis], expected_high[axis]) << n << " axis " << axis;
            }
        }
    }
}

}  // namespace
}  // namespace zyn::taylor
