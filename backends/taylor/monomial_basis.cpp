#include "monomial_basis.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "checkpoint.h"

namespace zyn::taylor {

namespace {

// C(order + k, k), or anything above INT32_MAX once it is that large. The
// product runs over the smaller of the two, so it stays short.
uint64_t basis_size(uint64_t order, uint64_t k) {
    const uint64_t steps = std::min(order, k), other = std::max(order, k);
    unsigned __int128 size = 1;
    for (uint64_t i = 1; i <= steps && size <= INT32_MAX; ++i) size = size * (other + i) / i;
    return size > INT32_MAX ? uint64_t{INT32_MAX} + 1 : static_cast<uint64_t>(size);
}

// The next exponent vector of the same degree in graded order (a larger
// exponent of an earlier variable first); false after the last.
bool next_of_same_degree(std::vector<int32_t>& exponents) {
    const size_t k = exponents.size();
    size_t v = k < 2 ? 0 : k - 1;
    while (v > 0 && exponents[v - 1] == 0) --v;
    if (v == 0) return false;
    // exponents[v - 1] is the last non-zero one before the last variable.
    const int32_t tail = exponents[k - 1];
    exponents[k - 1] = 0;
    --exponents[v - 1];
    exponents[v] = tail + 1;
    return true;
}

}  // namespace

size_t MonomialBasis::size_of(int n_variables, int order) {
    // Without variables every degree above 0 is empty: the order is moot.
    if (n_variables < 0 || order < 0) {
        throw std::invalid_argument("a monomial basis needs a non-negative dimension and order");
    }
    const uint64_t size =
        basis_size(n_variables == 0 ? 0 : static_cast<uint64_t>(order), static_cast<uint64_t>(n_variables));
    if (size > INT32_MAX) {
        throw std::invalid_argument("order " + std::to_string(order) + " in " + std::to_string(n_variables) +
                                    " variables needs more than 2^31 coefficients per series");
    }
    return static_cast<size_t>(size);
}

MonomialBasis::MonomialBasis(int n_variables, int order, size_t max_table_entries,
                             const detail::StopCheck& interrupted)
    : n_variables_(n_variables), order_(n_variables == 0 ? 0 : order) {
    size_of(n_variables, order);
    SerialCheckpoint serial(interrupted);
    // below_[m][s]: monomials of degree < s in m variables; the counts fit,
    // since the whole basis does.
    below_.assign(static_cast<size_t>(n_variables) + 1,
                  std::vector<size_t>(static_cast<size_t>(order_) + 2, 0));
    std::fill(below_[0].begin() + 1, below_[0].end(), 1);
    for (size_t m = 1; m < below_.size(); ++m) {
        for (size_t s = 1; s < below_[m].size(); ++s) below_[m][s] = below_[m][s - 1] + below_[m - 1][s];
    }
    enumerate_monomials(serial.checkpoint);
    build_product_rows(max_table_entries, serial.checkpoint);
}

size_t MonomialBasis::index_of(const int32_t* exponents) const { return index_of_sum(exponents, nullptr); }

size_t MonomialBasis::product_index(size_t a, size_t b) const {
    return index_of_sum(exponents(a), exponents(b));
}

size_t MonomialBasis::index_of_sum(const int32_t* first, const int32_t* second) const {
    // Suffix sums S_j = e_j + ... + e_k; the monomials before this one are
    // those with a smaller S_j and equal S_1 .. S_(j-1), for some j.
    size_t index = 0;
    int suffix = 0;
    for (int j = n_variables_ - 1; j >= 0; --j) {
        suffix += first[j] + (second ? second[j] : 0);
        const int m = n_variables_ - j;  // variables j .. k-1
        index += below_[static_cast<size_t>(m)][static_cast<size_t>(suffix)];
    }
    return index;
}

// In graded order, so that the tables fill front to back: no pass of zeros
// first over memory that a large basis takes seconds to touch.
void MonomialBasis::enumerate_monomials(Checkpoint& checkpoint) {
    const size_t k = static_cast<size_t>(n_variables_);
    exponents_.reserve(size() * k);
    degrees_.reserve(size());
    std::vector<int32_t> current(k, 0);
    for (int degree = 0; degree <= order_; ++degree) {
        std::fill(current.begin(), current.end(), 0);
        if (k > 0) current[0] = degree;
        do {
            checkpoint.spend(k + 1);
            exponents_.insert(exponents_.end(), current.begin(), current.end());
            degrees_.push_back(degree);
        } while (next_of_same_degree(current));
    }
}

void MonomialBasis::build_product_rows(size_t max_table_entries, Checkpoint& checkpoint) {
    // The largest degree whose rows, and those of all lower degrees, fit.
    size_t entries = 0;
    for (int d = 0; d <= order_; ++d) {
        const size_t row_entries = (count_up_to(d) - count_up_to(d - 1)) * count_up_to(order_ - d);
        if (entries + row_entries > max_table_entries) break;
        entries += row_entries;
        row_degree_ = d;
    }
    const size_t rows = count_up_to(row_degree_);
    row_start_.assign(rows, 0);
    product_table_.resize(entries);
    size_t offset = 0;
    for (size_t a = 0; a < rows; ++a) {
        row_start_[a] = offset;
        const size_t row_length = count_up_to(order_ - degrees_[a]);
        checkpoint.spend(row_length * static_cast<size_t>(n_variables_));
        for (size_t b = 0; b < row_length; ++b) {
            product_table_[offset + b] = static_cast<uint32_t>(product_index(a, b));
        }
        offset += row_length;
    }
}

}  // namespace zyn::taylor
