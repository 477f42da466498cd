// Along a polyline the segment kernels take each vertex's distance from the
// one segment's start for the other's end. The chain row that allows it must
// mark exactly the segments that end where the next begins, bit for bit,
// and the field with the shared distances must be the field without them,
// bit for bit, for any range of sources.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "checkpoint.h"
#include "segment_jet_kernel.h"

namespace zyn::taylor {
namespace {

struct Polylines {
    std::vector<double> starts, ends, currents;
    size_t size() const { return currents.size(); }
    void add(const std::vector<std::array<double, 3>>& vertices, double current) {
        for (size_t k = 0; k + 1 < vertices.size(); ++k) {
            starts.insert(starts.end(), vertices[k].begin(), vertices[k].end());
            ends.insert(ends.end(), vertices[k + 1].begin(), vertices[k + 1].end());
            currents.push_back(current);
        }
    }
};

std::vector<std::array<double, 3>> helix(size_t n_segments, double radius, bool closed) {
    std::vector<std::array<double, 3>> vertices;
    for (size_t k = 0; k <= n_segments; ++k) {
        const double phi = 2 * M_PI * static_cast<double>(closed ? k % n_segments : k) / n_segments;
        vertices.push_back({radius * std::cos(phi), radius * std::sin(phi), 0.1 * std::sin(3 * phi)});
    }
    return vertices;
}

// A closed coil of 37 segments, an open one of 10 whose fourth vertex is
// one ulp off where the third segment ends, and a closed square of 4.
Polylines polylines() {
    Polylines lines;
    lines.add(helix(37, 1.0, true), 1e5);
    auto open = helix(10, 0.6, false);
    lines.add(open, -2e4);
    const size_t broken_end = 3 * (37 + 2) + 1;  // y of the end of its third segment
    lines.ends[broken_end] = std::nextafter(lines.ends[broken_end], 1.0);
    lines.add({{0.2, 0.2, -0.3}, {-0.2, 0.2, -0.3}, {-0.2, -0.2, -0.3}, {0.2, -0.2, -0.3}, {0.2, 0.2, -0.3}},
              3e4);
    return lines;
}

// How many following segments each continues unbroken, counted naively.
std::vector<double> expected_chains(const Polylines& lines) {
    std::vector<double> chains(lines.size(), 0);
    for (size_t j = 0; j < lines.size(); ++j) {
        for (size_t k = j; k + 1 < lines.size(); ++k) {
            if (std::memcmp(&lines.ends[3 * k], &lines.starts[3 * (k + 1)], 3 * sizeof(double)) != 0) break;
            chains[j] += 1;
        }
    }
    return chains;
}

TEST(SegmentChains, ChainRowCountsTheSegmentsThatContinueUnbroken) {
    const Polylines lines = polylines();
    const JetRows rows =
        segment_jet_rows(lines.starts.data(), lines.ends.data(), lines.currents.data(), lines.size());
    const std::vector<double> chains(rows.values.begin() + static_cast<long>(chain_row * rows.n),
                                     rows.values.begin() + static_cast<long>((chain_row + 1) * rows.n));
    EXPECT_EQ(chains, expected_chains(lines));
    EXPECT_EQ(chains[0], 36);  // the closed coil runs on to its end...
    EXPECT_EQ(chains[36], 0);  // ...but not into the open one
    EXPECT_EQ(chains[37], 2);  // the open coil's first three segments...
    EXPECT_EQ(chains[39], 0);  // ...end one ulp from the fourth's start
}

template <int N>
std::vector<double> sums_of(const JetRows& rows, const double (&point)[3], size_t first, size_t last) {
    const detail::StopCheck never = [] { return false; };
    SerialCheckpoint serial(never);
    JetKernel<N> kernel(rows, point, segment_block_jets_real(N), serial.checkpoint);
    std::vector<double> out(3 * static_cast<size_t>(jet_size(N)), 0.0);
    kernel.add_sources(0, first, last, out.data());
    return out;
}

template <int N>
void expect_shared_distances_keep_the_bits(const JetRows& chained, const JetRows& apart) {
    // Inside the coils, beside a segment, on a vertex (its pairs add
    // nothing) and far away.
    const double points[][3] = {{0.1, -0.05, 0.02}, {1.0, 0.001, 0.0}, {1.0, 0.0, 0.0}, {7.0, -3.0, 2.0}};
    const size_t ranges[][2] = {{0, chained.n}, {1, chained.n}, {3, 42}, {36, chained.n - 1}, {5, 9}};
    for (const auto& point : points) {
        for (const auto& range : ranges) {
            SCOPED_TRACE("order " + std::to_string(N) + ", sources " + std::to_string(range[0]) + " to " +
                         std::to_string(range[1]) + ", point x " + std::to_string(point[0]));
            const auto shared = sums_of<N>(chained, point, range[0], range[1]);
            const auto separate = sums_of<N>(apart, point, range[0], range[1]);
            ASSERT_EQ(std::memcmp(shared.data(), separate.data(), shared.size() * sizeof(double)), 0);
            for (double value : shared) EXPECT_TRUE(std::isfinite(value));
        }
    }
}

TEST(SegmentChains, SharedVertexDistancesKeepTheBits) {
    const Polylines lines = polylines();
    const JetRows chained =
        segment_jet_rows(lines.starts.data(), lines.ends.data(), lines.currents.data(), lines.size());
    JetRows apart = chained;
    std::fill_n(apart.values.begin() + static_cast<long>(chain_row * apart.n), apart.n, 0.0);
    expect_shared_distances_keep_the_bits<0>(chained, apart);
    expect_shared_distances_keep_the_bits<1>(chained, apart);
    expect_shared_distances_keep_the_bits<2>(chained, apart);
}

}  // namespace
}  // namespace zyn::taylor
