// Truncated Taylor arithmetic: a series is the dense array of its
// coefficients over a MonomialBasis, everything above the basis' order
// dropped. Coefficients are double (real problems) or complex_t.
//
// Dense because a Taylor series to order N in k variables is dense in
// practice once one division or power is involved; the graded order makes
// "degree <= d" a prefix, so a product reads contiguous runs of its dense
// operand through one row of precomputed indices per term of its sparse one.
#ifndef ZYN_TAYLOR_TRUNCATED_SERIES_H
#define ZYN_TAYLOR_TRUNCATED_SERIES_H

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include "checkpoint.h"
#include "length_scale.h"
#include "monomial_basis.h"

namespace zyn::taylor {

// One non-zero coefficient of a series held sparsely.
template <typename Scalar>
struct Term {
    size_t index;
    Scalar value;
};

template <typename Scalar>
using SparseSeries = std::vector<Term<Scalar>>;

// A read-only run of terms in index order.
template <typename Scalar>
struct TermRange {
    const Term<Scalar>* first;
    const Term<Scalar>* last;
    const Term<Scalar>* begin() const { return first; }
    const Term<Scalar>* end() const { return last; }
    bool empty() const { return first == last; }
    const Term<Scalar>& front() const { return *first; }
};

// Many sparse series in one allocation: series s is the terms from
// offsets[s] to offsets[s + 1].
template <typename Scalar>
class SeriesList {
public:
    size_t size() const { return offsets_.size() - 1; }
    TermRange<Scalar> operator[](size_t s) const {
        return {terms_.data() + offsets_[s], terms_.data() + offsets_[s + 1]};
    }
    void reserve(size_t n_series) { offsets_.reserve(n_series + 1); }
    // Terms in any order, repeated indices allowed; they are sorted and
    // repeated indices added up.
    template <typename Fill>
    void append(Fill fill) {
        const size_t start = offsets_.back();
        fill(terms_);
        const auto first = terms_.begin() + static_cast<std::ptrdiff_t>(start);
        const auto by_index = [](const Term<Scalar>& a, const Term<Scalar>& b) { return a.index < b.index; };
        // Most series come in order: the sort's buffer would cost them more
        // than their reading (measured: half of what a call of 5,000
        // elements costs beside its pairs).
        if (!std::is_sorted(first, terms_.end(), by_index)) std::stable_sort(first, terms_.end(), by_index);
        size_t kept = start;
        for (size_t t = start; t < terms_.size(); ++t) {
            if (kept > start && terms_[kept - 1].index == terms_[t].index) {
                terms_[kept - 1].value += terms_[t].value;
            } else {
                terms_[kept++] = terms_[t];
            }
        }
        terms_.resize(kept);
        offsets_.push_back(kept);
    }
    // Every coefficient times 2^exponent.
    void scale(int exponent) {
        if (exponent == 0) return;
        for (Term<Scalar>& term : terms_) term.value = times_power_of_two(term.value, exponent);
    }

private:
    std::vector<Term<Scalar>> terms_;
    std::vector<size_t> offsets_{0};
};

// The constant term of a series held by its terms.
template <typename Scalar>
Scalar constant_of(const TermRange<Scalar>& terms) {
    return !terms.empty() && terms.front().index == 0 ? terms.front().value : Scalar(0);
}

// The non-zero coefficients of a dense series, in index order.
template <typename Scalar>
void collect_terms(const std::vector<Scalar>& dense, SparseSeries<Scalar>& terms) {
    terms.clear();
    for (size_t i = 0; i < dense.size(); ++i) {
        if (dense[i] != Scalar(0)) terms.push_back({i, dense[i]});
    }
}

// difference = a - b for two series held by their terms in index order;
// coefficients that cancel exactly are left out.
template <typename Scalar, typename TermsA, typename TermsB>
void subtract_terms(const TermsA& a, const TermsB& b, SparseSeries<Scalar>& difference) {
    difference.clear();
    auto next_a = a.begin(), next_b = b.begin();
    while (next_a != a.end() || next_b != b.end()) {
        Term<Scalar> term;
        if (next_b == b.end() || (next_a != a.end() && next_a->index < next_b->index)) {
            term = *next_a++;
        } else if (next_a == a.end() || next_b->index < next_a->index) {
            term = {next_b->index, -next_b->value};
            ++next_b;
        } else {
            term = {next_a->index, next_a->value - next_b->value};
            ++next_a;
            ++next_b;
        }
        if (term.value != Scalar(0)) difference.push_back(term);
    }
}

// Where the arithmetic of one pair checks for stops: inside its products and
// powers over bases of more than a few thousand coefficients, whose pairs
// take milliseconds to minutes; not at all (null) over smaller ones, whose
// pairs take microseconds and are checked between pairs, since a check in
// every term would cost them a sixth of their time (measured).
inline Checkpoint* inner_checkpoint(const MonomialBasis& basis, Checkpoint& checkpoint) {
    constexpr size_t largest_unchecked_basis = 4096;
    return basis.size() > largest_unchecked_basis ? &checkpoint : nullptr;
}

// out[a * b_j] += scaled * b[j] for j in [first, last); a and b_j are
// monomials, and b may be out (then the two ranges do not meet).
template <typename Scalar>
inline void multiply_add_range(const MonomialBasis& basis, size_t a, Scalar scaled, const Scalar* b,
                               Scalar* out, size_t first, size_t last) {
    if (basis.has_product_row(a)) {
        const uint32_t* row = basis.product_row(a);
        for (size_t j = first; j < last; ++j) out[row[j]] += scaled * b[j];
    } else {
        for (size_t j = first; j < last; ++j) {
            if (b[j] != Scalar(0)) out[basis.product_index(a, j)] += scaled * b[j];
        }
    }
}

// multiply_add_range, checked in steps or not, by a compile-time switch: a
// run-time test in every term costs small bases a tenth of their time
// (measured).
template <bool checked, typename Scalar>
inline void multiply_add_steps(const MonomialBasis& basis, size_t a, Scalar scaled, const Scalar* b,
                               Scalar* out, size_t first, size_t last, Checkpoint* checkpoint) {
    if constexpr (checked) {
        for (size_t end; first < last; first = end) {
            end = step_end(*checkpoint, first, last);
            multiply_add_range(basis, a, scaled, b, out, first, end);
        }
    } else {
        multiply_add_range(basis, a, scaled, b, out, first, last);
    }
}

// Out of line: inlined into a kernel, its inner loop loses its registers
// (measured a fifth slower).
template <bool checked, typename Scalar, typename Terms>
[[gnu::noinline]] void multiply_add_terms(const MonomialBasis& basis, const Terms& a, const Scalar* b,
                                          Scalar factor, Scalar* out, Checkpoint* checkpoint) {
    for (const Term<Scalar>& term : a) {
        const size_t n = basis.count_up_to(basis.order() - basis.degree(term.index));
        multiply_add_steps<checked>(basis, term.index, factor * term.value, b, out, 0, n, checkpoint);
    }
}

// out += factor * a * b, truncated; a is given by its terms.
template <typename Scalar, typename Terms>
void multiply_add(const MonomialBasis& basis, const Terms& a, const Scalar* b, Scalar factor, Scalar* out,
                  Checkpoint* checkpoint = nullptr) {
    if (checkpoint) {
        multiply_add_terms<true>(basis, a, b, factor, out, checkpoint);
    } else {
        multiply_add_terms<false>(basis, a, b, factor, out, checkpoint);
    }
}

// u0^alpha on the principal branch. For half-integer alpha it goes through
// the square root, as 1/sqrt(u0) cubed does for -3/2.
template <typename Scalar>
Scalar principal_power(Scalar u0, double alpha) {
    const double twice = 2 * alpha;
    if (twice != std::round(twice) || std::abs(twice) > 64) return std::pow(u0, alpha);
    const Scalar root = std::sqrt(u0);
    const Scalar base = twice < 0 ? Scalar(1) / root : root;
    Scalar result(1);
    for (int n = 0; n < static_cast<int>(std::abs(twice)); ++n) result *= base;
    return result;
}

// g = u^alpha, truncated, for u with a non-zero constant term. With the
// degree operator D (x . grad), u D(g) = alpha D(u) g; its part of degree d is
//   d u0 g_d = sum_{j >= 1} (alpha j - (d - j)) u_j g_(d-j),
// so each degree costs one pass over the terms of u, which are few: no power
// series of u is ever formed.
template <bool checked, typename Scalar>
[[gnu::noinline]] void power_terms(const MonomialBasis& basis, const SparseSeries<Scalar>& u_terms, Scalar u0,
                                   double alpha, std::vector<Scalar>& g, Checkpoint* checkpoint) {
    std::fill(g.begin(), g.end(), Scalar(0));
    g[0] = principal_power(u0, alpha);
    for (int d = 1; d <= basis.order(); ++d) {
        for (const Term<Scalar>& term : u_terms) {
            const int j = basis.degree(term.index);
            if (j == 0 || j > d) continue;
            const Scalar weight = (alpha * j - (d - j)) * term.value;
            multiply_add_steps<checked>(basis, term.index, weight, g.data(), g.data(),
                                        basis.degree_begin(d - j), basis.degree_begin(d - j + 1), checkpoint);
        }
        const Scalar inverse = Scalar(1) / (static_cast<double>(d) * u0);
        for (size_t s = basis.degree_begin(d); s < basis.degree_begin(d + 1); ++s) g[s] *= inverse;
    }
}

template <typename Scalar>
void power(const MonomialBasis& basis, const SparseSeries<Scalar>& u_terms, Scalar u0, double alpha,
           std::vector<Scalar>& g, Checkpoint* checkpoint = nullptr) {
    if (checkpoint) {
        power_terms<true>(basis, u_terms, u0, alpha, g, checkpoint);
    } else {
        power_terms<false>(basis, u_terms, u0, alpha, g, checkpoint);
    }
}

}  // namespace zyn::taylor

#endif  // ZYN_TAYLOR_TRUNCATED_SERIES_H
