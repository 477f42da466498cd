// The monomials of total degree <= order in n variables, in graded order, and
// the index of a product of two of them.
#ifndef ZYN_TAYLOR_MONOMIAL_BASIS_H
#define ZYN_TAYLOR_MONOMIAL_BASIS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "parallel_team.h"

namespace zyn::taylor {

class Checkpoint;

// Index of a monomial: all monomials of lower total degree come first; within
// one degree, a larger exponent of an earlier variable comes first. The rank
// is a sum of binomial coefficients, so any index can be computed directly;
// a table of product indices makes the frequent case a lookup.
class MonomialBasis {
public:
    // Product-table entries kept by default (4 bytes each); past this,
    // products of two high-degree monomials compute their index instead.
    static constexpr size_t default_table_entries = size_t{8} << 20;

    // Throws std::invalid_argument when the basis would not fit in 32-bit
    // indices (the output counts are 32-bit as well), detail::Interrupted
    // once `interrupted` (asked on the calling thread while the tables are
    // built, which takes seconds for large bases) returns true.
    MonomialBasis(int n_variables, int order, size_t max_table_entries = default_table_entries,
                  const detail::StopCheck& interrupted = {});

    // The number of monomials without building the basis; the same checks.
    static size_t size_of(int n_variables, int order);

    int n_variables() const { return n_variables_; }
    int order() const { return order_; }
    size_t size() const { return count_up_to(order_); }
    // Number of monomials of total degree <= degree (0 for a negative one).
    size_t count_up_to(int degree) const {
        if (degree < 0) return 0;
        return below_.back()[static_cast<size_t>(std::min(degree, order_)) + 1];
    }
    size_t degree_begin(int degree) const { return count_up_to(degree - 1); }
    int degree(size_t index) const { return degrees_[index]; }
    const int32_t* exponents(size_t index) const {
        return exponents_.data() + index * static_cast<size_t>(n_variables_);
    }
    // Index of the monomial with these exponents; its degree must be <= order.
    size_t index_of(const int32_t* exponents) const;

    // Indices of a * b for every b of degree <= order - degree(a), where such
    // a table row is kept (see has_product_row); b indexes the row.
    bool has_product_row(size_t a) const { return degrees_[a] <= row_degree_; }
    const uint32_t* product_row(size_t a) const { return product_table_.data() + row_start_[a]; }
    // Index of a * b without the table: degree(a) + degree(b) <= order.
    size_t product_index(size_t a, size_t b) const;

private:
    // Index of the monomial first + second (second may be null).
    size_t index_of_sum(const int32_t* first, const int32_t* second) const;
    void enumerate_monomials(Checkpoint& checkpoint);
    void build_product_rows(size_t max_table_entries, Checkpoint& checkpoint);

    int n_variables_;
    int order_;
    // below_[m][s] = C(s - 1 + m, m), the monomials in m variables of degree
    // < s, for m <= n_variables and s <= order + 1.
    std::vector<std::vector<size_t>> below_;
    std::vector<int32_t> exponents_;
    std::vector<int> degrees_;
    int row_degree_ = -1;  // rows are kept for monomials of degree <= row_degree_
    std::vector<size_t> row_start_;
    std::vector<uint32_t> product_table_;
};

}  // namespace zyn::taylor

#endif  // ZYN_TAYLOR_MONOMIAL_BASIS_H
