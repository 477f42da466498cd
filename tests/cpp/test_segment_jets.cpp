// The compile-time jet tables of the vector kernel against the monomial basis
// of the series engine: the two must agree on every index, or the expansions
// would be read back in the wrong monomials.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monomial_basis.h"
#include "segment_jets.h"
#include "truncated_series.h"

namespace zyn::taylor {
namespace {

template <int N>
void expect_tables_match_basis() {
    SCOPED_TRACE("order " + std::to_string(N));
    const MonomialBasis basis(3, N);
    ASSERT_EQ(static_cast<size_t>(JetTables<N>::size), basis.size());
    for (int i = 0; i < JetTables<N>::size; ++i) {
        for (int v = 0; v < 3; ++v) EXPECT_EQ(JetTables<N>::exponents[i][v], basis.exponents(i)[v]) << i;
    }
    int count = 0;
    for (const auto& p : JetTables<N>::products) {
        EXPECT_EQ(static_cast<size_t>(p.target), basis.product_index(p.left, p.right));
        EXPECT_EQ(p.left_degree, basis.degree(p.left));
        EXPECT_EQ(p.target_degree, basis.degree(p.target));
        ++count;
    }
    // Every pair of monomials whose degrees add up to at most N, once.
    int pairs = 0;
    for (size_t a = 0; a < basis.size(); ++a) {
        for (size_t b = 0; b < basis.size(); ++b) pairs += basis.degree(a) + basis.degree(b) <= N;
    }
    EXPECT_EQ(count, pairs);
}

TEST(SegmentJets, TablesMatchTheMonomialBasis) {
    expect_tables_match_basis<0>();
    expect_tables_match_basis<1>();
    expect_tables_match_basis<2>();
    expect_tables_match_basis<3>();
}

// (1 + x + 2y)^(-1/2) by the jet recurrence against the basis' own power.
TEST(SegmentJets, PowerMatchesTheSeriesPower) {
    constexpr int N = 3;
    const MonomialBasis basis(3, N);
    Jet<N> u{}, g{};
    SparseSeries<double> terms = {{0, 1.0}, {1, 1.0}, {2, 2.0}};
    for (const auto& term : terms) u.c[term.index] = Lanes{} + term.value;
    power(u, -0.5, Lanes{} + 1.0, g);
    std::vector<double> expected(basis.size());
    zyn::taylor::power(basis, terms, 1.0, -0.5, expected);
    for (size_t i = 0; i < basis.size(); ++i) {
        for (size_t l = 0; l < jet_lanes; ++l) EXPECT_DOUBLE_EQ(g.c[i][l], expected[i]) << i;
    }
}

}  // namespace
}  // namespace zyn::taylor
