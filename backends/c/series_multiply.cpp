// Multiplication without writing every product out. When the exponent box of
// the result is not much larger than the work, products are accumulated into
// a dense accumulator indexed by the mixed-radix position of their exponent
// vector, one cache-sized window of positions at a time; otherwise into a
// hash table keyed by the exponent vector. Only the distinct result terms are
// ever stored, and only they are put into canonical order.
#include "series_multiply.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "kernel_internal.h"
#include "owned_series.h"

// ZYN_SCALAR_PRODUCT builds the portable inner loop, so that tests cover
// what machines without SSE2 run.
#if defined(__SSE2__) && !defined(ZYN_SCALAR_PRODUCT)
#define ZYN_SSE2_PRODUCT
#include <emmintrin.h>
#endif

namespace zyn::detail {

namespace {

// ------------------------------------------------------------ shared steps

bool all_finite(const ZynDataC& s) {
    for (size_t k = 0; k < s.n_terms; ++k) {
        if (!std::isfinite(s.coeffs[k].real()) || !std::isfinite(s.coeffs[k].imag())) return false;
    }
    return true;
}

// Distinct result terms, not yet necessarily in canonical order.
struct TermList {
    std::vector<int32_t> exponents;
    std::vector<complex_t> coeffs;
};

ZynDataC to_canonical_series(const TermList& terms, int dimension, bool already_sorted) {
    const size_t d = static_cast<size_t>(dimension);
    if (already_sorted) return series_from_terms(dimension, terms.exponents, terms.coeffs);
    const size_t n = terms.coeffs.size();
    OwnedSeries owned(create_zyn_data(dimension, n));
    ZynDataC& result = *owned.get_mut();
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    const int32_t* exps = terms.exponents.data();
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return exponent_compare(exps + x * d, exps + y * d, dimension) < 0;
    });
    for (size_t k = 0; k < n; ++k) {
        std::copy_n(exps + order[k] * d, d, result.exponents + k * d);
        result.coeffs[k] = terms.coeffs[order[k]];
    }
    return owned.release();
}

// ------------------------------------------------------------- dense path

struct ExponentBox {
    std::vector<int64_t> low_a, low_b;  // per variable: smallest exponent of each operand
    std::vector<int64_t> extent;        // per variable: size of the result's range
    std::vector<uint64_t> stride;       // mixed radix, variable 0 most significant
    uint64_t slots = 1;
    bool within_byte_range = true;  // all result exponents in 0..255
};

void exponent_range(const ZynDataC& s, size_t v, int64_t& lo, int64_t& hi) {
    const size_t d = static_cast<size_t>(s.dimension);
    lo = hi = s.exponents[v];
    for (size_t k = 1; k < s.n_terms; ++k) {
        const int64_t e = s.exponents[k * d + v];
        lo = std::min(lo, e);
        hi = std::max(hi, e);
    }
}

// Returns false when the result range leaves int32 (the sums would wrap)
// or the box has more than max_slots slots.
bool make_box(const ZynDataC& a, const ZynDataC& b, uint64_t max_slots, ExponentBox& box) {
    const size_t d = static_cast<size_t>(a.dimension);
    box.low_a.resize(d);
    box.low_b.resize(d);
    box.extent.resize(d);
    box.stride.resize(d);
    for (size_t v = 0; v < d; ++v) {
        int64_t hi_a, hi_b;
        exponent_range(a, v, box.low_a[v], hi_a);
        exponent_range(b, v, box.low_b[v], hi_b);
        const int64_t lo = box.low_a[v] + box.low_b[v], hi = hi_a + hi_b;
        if (lo < std::numeric_limits<int32_t>::min() || hi > std::numeric_limits<int32_t>::max()) {
            return false;
        }
        box.extent[v] = hi - lo + 1;
        box.within_byte_range = box.within_byte_range && lo >= 0 && hi <= 255;
        if (static_cast<uint64_t>(box.extent[v]) > max_slots / box.slots) return false;
        box.slots *= static_cast<uint64_t>(box.extent[v]);
    }
    uint64_t stride = 1;
    for (size_t v = d; v-- > 0;) {
        box.stride[v] = stride;
        stride *= static_cast<uint64_t>(box.extent[v]);
    }
    return true;
}

// Walks the box positions in order, a row at a time: a row is the run of
// positions that differ only in the last variable, so that exponents come
// without divisions and the other variables change once per row.
class BoxCursor {
public:
    explicit BoxCursor(const ExponentBox& box)
        : extent_(box.extent), offset_(box.extent.size(), 0), row_(box.extent.size()) {
        for (size_t v = 0; v < offset_.size(); ++v) low_.push_back(box.low_a[v] + box.low_b[v]);
        update_row();
    }

    // Positions from the current one to the end of its row.
    uint64_t row_remaining() const {
        return offset_.empty() ? 1 : static_cast<uint64_t>(extent_.back() - offset_.back());
    }

    // Moves on by n positions, n at most row_remaining().
    void advance(uint64_t n) {
        if (offset_.empty()) return;
        offset_.back() += static_cast<int64_t>(n);
        for (size_t v = offset_.size(); v-- > 0 && offset_[v] == extent_[v];) {
            offset_[v] = 0;
            if (v > 0) ++offset_[v - 1];
        }
        update_row();
    }

    // The exponent vector of the position `step` places on within the row
    // (not a plain copy, which would become a library call per term).
    int32_t* write_exponents(int32_t* out, uint64_t step) const {
        const size_t d = row_.size();
        // Summed in 64 bits: the row start may be far below zero and the step
        // past 2^31 while their sum, a result exponent, fits in 32 bits.
        for (size_t v = 0; v < d; ++v) {
            const int64_t along_row = v + 1 == d ? static_cast<int64_t>(step) : 0;
            out[v] = static_cast<int32_t>(row_[v] + along_row);
        }
        return out + d;
    }

    void append_exponents(std::vector<int32_t>& out, uint64_t step) const {
        const size_t used = out.size();
        out.resize(used + row_.size());
        write_exponents(out.data() + used, step);
    }

private:
    // The exponent vector of the current position.
    void update_row() {
        for (size_t v = 0; v < row_.size(); ++v) row_[v] = static_cast<int32_t>(low_[v] + offset_[v]);
    }

    std::vector<int64_t> extent_;
    std::vector<int64_t> low_;
    std::vector<int64_t> offset_;
    std::vector<int32_t> row_;
};

// One operand's terms as box positions, ascending (ties in stored order),
// with their coefficients; the positions end in a sentinel above the box.
struct PositionedTerms {
    std::vector<uint64_t> position;
    std::vector<complex_t> coeff;
    // run[j]: how many terms from j on have consecutive positions, set when
    // runs are long enough to add whole (`in_runs`): a dense series' terms
    // lie in runs along its last variable.
    std::vector<uint32_t> run;
    bool in_runs = false;
    // The fewest positions left out between one run and the next.
    uint64_t min_gap = std::numeric_limits<uint64_t>::max();
};

// Runs shorter than this on average are added term by term: a run's
// bookkeeping would cost more than its vector loop saves.
constexpr double min_mean_run = 4;

// Sets run lengths on `terms` when their mean is at least min_mean_run.
void find_runs(PositionedTerms& terms) {
    const size_t n = terms.coeff.size();
    std::vector<uint32_t> run(n);
    size_t n_runs = 0;
    for (size_t j = n; j-- > 0;) {
        const bool joins_next = j + 1 < n && terms.position[j + 1] == terms.position[j] + 1 &&
                                run[j + 1] < std::numeric_limits<uint32_t>::max();
        run[j] = joins_next ? run[j + 1] + 1 : 1;
        n_runs += !joins_next;
    }
    if (static_cast<double>(n) < min_mean_run * static_cast<double>(n_runs)) return;
    for (size_t j = 0; j + run[j] < n; j += run[j]) {
        const uint64_t run_end = terms.position[j] + run[j], next = terms.position[j + run[j]];
        terms.min_gap = std::min(terms.min_gap, next > run_end ? next - run_end : 0);
    }
    terms.run = std::move(run);
    terms.in_runs = true;
}

PositionedTerms by_position(const ZynDataC& s, const ExponentBox& box, const std::vector<int64_t>& low) {
    const size_t d = static_cast<size_t>(s.dimension);
    std::vector<uint64_t> unsorted(s.n_terms);
    for (size_t k = 0; k < s.n_terms; ++k) {
        uint64_t p = 0;
        for (size_t v = 0; v < d; ++v) {
            p += static_cast<uint64_t>(s.exponents[k * d + v] - low[v]) * box.stride[v];
        }
        unsorted[k] = p;
    }
    std::vector<size_t> order(s.n_terms);
    std::iota(order.begin(), order.end(), size_t{0});
    // Canonical operands within the byte range come sorted already.
    if (!std::is_sorted(unsorted.begin(), unsorted.end())) {
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t x, size_t y) { return unsorted[x] < unsorted[y]; });
    }
    PositionedTerms sorted;
    sorted.position.resize(s.n_terms + 1);
    sorted.coeff.resize(s.n_terms);
    for (size_t k = 0; k < s.n_terms; ++k) {
        sorted.position[k] = unsorted[order[k]];
        sorted.coeff[k] = s.coeffs[order[k]];
    }
    sorted.position[s.n_terms] = std::numeric_limits<uint64_t>::max();
    find_runs(sorted);
    return sorted;
}

#if defined(ZYN_SSE2_PRODUCT)
// Two complex numbers at once; GCC lowers it to whatever vector unit the
// function is compiled for.
using ComplexPair = double __attribute__((vector_size(4 * sizeof(double))));
using SwapMask = long long __attribute__((vector_size(4 * sizeof(long long))));

// a * (br, bi) formed as ar (br, bi) + (-ai, ai) (bi, br): bit for bit the
// standard complex product of finite values, ar br - ai bi and ar bi + ai br
// (a negated factor negates a product exactly), with no copy of i b to load.
__m128d complex_product(__m128d real_a, __m128d signed_imag_a, __m128d b) {
    return _mm_add_pd(_mm_mul_pd(real_a, b), _mm_mul_pd(signed_imag_a, _mm_shuffle_pd(b, b, 1)));
}

// sums[k] += a * b[k] for n consecutive slots, each product formed as
// complex_product forms it and added to its slot alone: the bits are those
// of the term-by-term loop. One clone per vector width, none with fused
// multiply-adds, which would round differently.
__attribute__((target_clones("avx2", "default"))) void add_run(double* __restrict sums,
                                                               const double* __restrict b, double ar,
                                                               double ai, size_t n) {
    const ComplexPair real_a = {ar, ar, ar, ar}, signed_imag_a = {-ai, ai, -ai, ai};
    const SwapMask swap = {1, 0, 3, 2};
    size_t k = 0;
    for (; k + 2 <= n; k += 2) {
        ComplexPair sum, factor;
        std::memcpy(&sum, sums + 2 * k, sizeof sum);
        std::memcpy(&factor, b + 2 * k, sizeof factor);
        sum = sum + (real_a * factor + signed_imag_a * __builtin_shuffle(factor, swap));
        std::memcpy(sums + 2 * k, &sum, sizeof sum);
    }
    if (k < n) {
        const __m128d product =
            complex_product(_mm_set1_pd(ar), _mm_set_pd(ai, -ai), _mm_loadu_pd(b + 2 * k));
        _mm_storeu_pd(sums + 2 * k, _mm_add_pd(_mm_loadu_pd(sums + 2 * k), product));
    }
}

// Up to this many consecutive outer terms are added together, each slot
// loaded and stored once for all of them.
constexpr size_t block_terms = 4;

// Slot t of a block's run (t = 0 where the block's first term meets the
// run's first term) plus the products a[u] b[t - u] that reach it, u
// ascending, as complex_product forms them: the order in which the terms
// one by one would add them. sums points at slot t.
__attribute__((always_inline)) inline void add_block_slot(double* sums, const complex_t* a, size_t n_a,
                                                          const double* b, size_t n_b, size_t t) {
    const size_t u_first = t + 1 > n_b ? t + 1 - n_b : 0, u_end = std::min(n_a, t + 1);
    __m128d sum = _mm_loadu_pd(sums);
    for (size_t u = u_first; u < u_end; ++u) {
        const __m128d real_a = _mm_set1_pd(a[u].real()),
                      signed_imag_a = _mm_set_pd(a[u].imag(), -a[u].imag());
        sum = _mm_add_pd(sum, complex_product(real_a, signed_imag_a, _mm_loadu_pd(b + 2 * (t - u))));
    }
    _mm_storeu_pd(sums, sum);
}

// A window of the accumulator and the inner operand's runs, as the block
// kernels see them.
struct BlockTarget {
    double* sums;            // the window's first slot
    unsigned char* touched;  // its mark
    uint64_t window_start, end;
    const uint64_t* position;  // the inner terms', ending in the sentinel
    const uint32_t* run;
    const double* b;  // the inner coefficients
};

// Slots t_first to t_end - 1 of the products of N consecutive outer terms
// with a run of n_b inner terms b, as add_block_slot adds them; sums points
// at slot t_first. Where every outer term meets the run, two slots at a
// time with real_a and signed_imag_a the outer terms' factors.
template <size_t N>
__attribute__((always_inline)) inline void add_block_to_run(double* __restrict sums, const complex_t* a,
                                                            const ComplexPair* real_a,
                                                            const ComplexPair* signed_imag_a,
                                                            const double* __restrict b, size_t n_b,
                                                            size_t t_first, size_t t_end) {
    const SwapMask swap = {1, 0, 3, 2};
    // Slots before full_first miss some outer terms, those from full_end on
    // some inner terms.
    const size_t full_first = std::min(std::max(t_first, N - 1), t_end);
    size_t t = t_first;
    for (; t < full_first; ++t) add_block_slot(sums + 2 * (t - t_first), a, N, b, n_b, t);
    const size_t full_end = std::max(t, std::min(t_end, n_b));
    for (; t + 2 <= full_end; t += 2) {
        ComplexPair sum;
        double* slot = sums + 2 * (t - t_first);
        std::memcpy(&sum, slot, sizeof sum);
        for (size_t u = 0; u < N; ++u) {
            ComplexPair factor;
            std::memcpy(&factor, b + 2 * (t - u), sizeof factor);
            sum = sum + (real_a[u] * factor + signed_imag_a[u] * __builtin_shuffle(factor, swap));
        }
        std::memcpy(slot, &sum, sizeof sum);
    }
    for (; t < t_end; ++t) add_block_slot(sums + 2 * (t - t_first), a, N, b, n_b, t);
}

// The products of N consecutive outer terms a, from position outer_position
// on, with the inner runs from the one at `j` on, where they fall into the
// target's window; returns the first run not finished in this window.
// Inlined into each clone of add_block, with N known to the compiler.
template <size_t N>
__attribute__((always_inline)) inline size_t add_block_of(const BlockTarget& target, const complex_t* a,
                                                          uint64_t outer_position, size_t j) {
    ComplexPair real_a[N], signed_imag_a[N];
    for (size_t u = 0; u < N; ++u) {
        const double ar = a[u].real(), ai = a[u].imag();
        real_a[u] = ComplexPair{ar, ar, ar, ar};
        signed_imag_a[u] = ComplexPair{-ai, ai, -ai, ai};
    }
    // The sentinel at the end of the positions lies above every limit.
    for (; target.position[j] < target.end - outer_position; j += target.run[j]) {
        const uint64_t first_slot = outer_position + target.position[j];
        const size_t n_b = target.run[j], n_slots = n_b + N - 1;
        const size_t t_first =
            first_slot < target.window_start ? static_cast<size_t>(target.window_start - first_slot) : 0;
        const size_t t_end = static_cast<size_t>(std::min<uint64_t>(n_slots, target.end - first_slot));
        const size_t k = static_cast<size_t>(first_slot + t_first - target.window_start);
        add_block_to_run<N>(target.sums + 2 * k, a, real_a, signed_imag_a, target.b + 2 * j, n_b, t_first,
                            t_end);
        std::fill_n(target.touched + k, t_end - t_first, 1);
        if (t_end < n_slots) break;  // goes on in the next window
    }
    return j;
}

// add_block_of<n_a> for n_a from 1 to N.
template <size_t N>
__attribute__((always_inline)) inline size_t add_block_up_to(const BlockTarget& target, const complex_t* a,
                                                             size_t n_a, uint64_t outer_position, size_t j) {
    if constexpr (N > 1) {
        if (n_a < N) return add_block_up_to<N - 1>(target, a, n_a, outer_position, j);
    }
    return add_block_of<N>(target, a, outer_position, j);
}

// add_block_of for n_a from 1 to block_terms. One clone per vector width,
// none with fused multiply-adds.
__attribute__((target_clones("avx2", "default"))) size_t add_block(const BlockTarget& target,
                                                                   const complex_t* a, size_t n_a,
                                                                   uint64_t outer_position, size_t j) {
    return add_block_up_to<block_terms>(target, a, n_a, outer_position, j);
}
#endif

// Accumulator for one window of consecutive box positions. Slots start at
// -0 + -0i, the identity of addition, so that a sum equals the plain sum of
// its products also in the sign of zero; `touched` tells the terms that
// exist (zero coefficients are kept) from the slots no product reached.
class DenseWindow {
public:
    explicit DenseWindow(size_t n_slots) : sums_(2 * n_slots, -0.0), touched_(n_slots, 0) {}

    size_t size() const { return touched_.size(); }

    // Adds a_coeff times every inner term from `j` on whose position plus
    // outer_position lies below `end`; returns the first inner term not added.
    size_t add_products(complex_t a_coeff, uint64_t outer_position, uint64_t window_start, uint64_t end,
                        const PositionedTerms& inner, size_t j) {
        // The position list ends in a sentinel above every limit.
        const uint64_t* position = inner.position.data();
        const double* b = reinterpret_cast<const double*>(inner.coeff.data());
        const uint64_t limit = end - outer_position;
        // Products before the window were added in earlier windows, so the
        // slot index never goes below 0; the sum wraps modulo 2^64 on purpose.
        const uint64_t shift = outer_position - window_start;
        double* sums = sums_.data();
        unsigned char* touched = touched_.data();
#if defined(ZYN_SSE2_PRODUCT)
        // The coefficients come from operator new, aligned for 16-byte loads.
        if (inner.in_runs) {
            // Consecutive positions reach consecutive slots: a run is added
            // as one vector loop, the slots in the same order as below.
            while (position[j] < limit) {
                const uint64_t k = position[j] + shift;
                const size_t n = static_cast<size_t>(std::min<uint64_t>(inner.run[j], limit - position[j]));
                add_run(sums + 2 * k, b + 2 * j, a_coeff.real(), a_coeff.imag(), n);
                std::fill_n(touched + k, n, 1);
                j += n;
            }
            return j;
        }
        const __m128d real_a = _mm_set1_pd(a_coeff.real());
        const __m128d signed_imag_a = _mm_set_pd(a_coeff.imag(), -a_coeff.imag());
        for (; position[j] < limit; ++j) {
            const uint64_t k = position[j] + shift;
            const __m128d product = complex_product(real_a, signed_imag_a, _mm_load_pd(b + 2 * j));
            _mm_storeu_pd(sums + 2 * k, _mm_add_pd(_mm_loadu_pd(sums + 2 * k), product));
            touched[k] = 1;
        }
#else
        const double ar = a_coeff.real(), ai = a_coeff.imag();
        for (; position[j] < limit; ++j) {
            const uint64_t k = position[j] + shift;
            const double br = b[2 * j], bi = b[2 * j + 1];
            sums[2 * k] += ar * br - ai * bi;
            sums[2 * k + 1] += ar * bi + ai * br;
            touched[k] = 1;
        }
#endif
        return j;
    }

#if defined(ZYN_SSE2_PRODUCT)
    // Adds the products of n_a consecutive outer terms a, from position
    // outer_position on, with the inner runs from the one at `j` on, where
    // they fall into the window [window_start, end); returns the first run
    // not finished in this window.
    size_t add_block_products(const complex_t* a, size_t n_a, uint64_t outer_position, uint64_t window_start,
                              uint64_t end, const PositionedTerms& inner, size_t j) {
        const BlockTarget target{sums_.data(),
                                 touched_.data(),
                                 window_start,
                                 end,
                                 inner.position.data(),
                                 inner.run.data(),
                                 reinterpret_cast<const double*>(inner.coeff.data())};
        return add_block(target, a, n_a, outer_position, j);
    }
#endif

    // Only marks the slots that add_products would reach.
    size_t mark_products(uint64_t outer_position, uint64_t window_start, uint64_t end,
                         const PositionedTerms& inner, size_t j) {
        const uint64_t* position = inner.position.data();
        const uint64_t limit = end - outer_position;
        const uint64_t shift = outer_position - window_start;
        unsigned char* touched = touched_.data();
        if (inner.in_runs) {
            while (position[j] < limit) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(inner.run[j], limit - position[j]));
                std::fill_n(touched + position[j] + shift, n, 1);
                j += n;
            }
            return j;
        }
        for (; position[j] < limit; ++j) touched[position[j] + shift] = 1;
        return j;
    }

    // Counts the marked slots among the first `used` and clears them.
    size_t count_and_reset(size_t used) {
        size_t count = 0;
        for (size_t k = 0; k < used; ++k) {
            count += touched_[k];
            touched_[k] = 0;
        }
        return count;
    }

    // Hands the terms of the first `used` slots to `sink`, in position
    // order, and resets them.
    template <typename Sink>
    void drain(size_t used, BoxCursor& cursor, Sink& sink) {
        for (size_t k = 0; k < used;) {
            const size_t run = static_cast<size_t>(std::min<uint64_t>(used - k, cursor.row_remaining()));
            for (size_t step = 0; step < run; ++step) {
                const size_t slot = k + step;
                if (!touched_[slot]) continue;
                sink.add(cursor, step, complex_t(sums_[2 * slot], sums_[2 * slot + 1]));
                sums_[2 * slot] = sums_[2 * slot + 1] = -0.0;
                touched_[slot] = 0;
            }
            cursor.advance(run);
            k += run;
        }
    }

private:
    std::vector<double> sums_;
    std::vector<unsigned char> touched_;
};

struct ListSink {
    TermList& list;
    void add(const BoxCursor& cursor, uint64_t step, complex_t coeff) {
        cursor.append_exponents(list.exponents, step);
        list.coeffs.push_back(coeff);
    }
};

// Writes into a series created at its final size.
struct SeriesSink {
    int32_t* exponents;
    complex_t* coeffs;
    void add(const BoxCursor& cursor, uint64_t step, complex_t coeff) {
        exponents = cursor.write_exponents(exponents, step);
        *coeffs++ = coeff;
    }
};

// Window size: the accumulator stays in the second-level cache.
constexpr uint64_t window_slots = 16384;

// The operands of a dense product, the outer one preferably the shorter:
// each window visits every outer term whose products may fall into it.
struct DenseOperands {
    const ExponentBox& box;
    PositionedTerms outer, inner;
};

// Consecutive outer terms that go through a window together: single terms,
// or blocks of a run's terms.
struct OuterBlock {
    size_t first, size;
};

std::vector<OuterBlock> single_terms(const PositionedTerms& outer) {
    std::vector<OuterBlock> blocks(outer.coeff.size());
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = {i, 1};
    return blocks;
}

// Calls visit(window, block, start, end, j) for every outer block that has
// products in the window [start, end), j being where the block's previous
// visit stopped (0 at first; visit returns the next one), then
// finish(window, start, end) once the window is complete.
template <typename Visit, typename Finish>
void sweep_windows(const DenseOperands& operands, const std::vector<OuterBlock>& blocks, Visit visit,
                   Finish finish) {
    const PositionedTerms& a = operands.outer;
    const PositionedTerms& b = operands.inner;
    const uint64_t slots = operands.box.slots;
    const uint64_t b_first = b.position.front(), b_last = b.position[b.coeff.size() - 1];
    std::vector<size_t> next(blocks.size(), 0);
    DenseWindow window(static_cast<size_t>(std::min(slots, window_slots)));
    size_t first_open = 0;  // blocks before it have all their products
    for (uint64_t start = 0; start < slots; start += window.size()) {
        const uint64_t end = std::min(slots, start + window.size());
        for (size_t k = first_open; k < blocks.size() && a.position[blocks[k].first] + b_first < end; ++k) {
            next[k] = visit(window, blocks[k], start, end, next[k]);
        }
        while (first_open < blocks.size() &&
               a.position[blocks[first_open].first + blocks[first_open].size - 1] + b_last < end) {
            ++first_open;
        }
        finish(window, start, end);
    }
}

#if defined(ZYN_SSE2_PRODUCT)
// Each outer run cut into blocks of at most block_terms terms.
std::vector<OuterBlock> run_blocks(const PositionedTerms& outer) {
    std::vector<OuterBlock> blocks;
    for (size_t i = 0; i < outer.coeff.size(); i += outer.run[i]) {
        for (size_t first = i; first < i + outer.run[i]; first += block_terms) {
            blocks.push_back({first, std::min(block_terms, i + outer.run[i] - first)});
        }
    }
    return blocks;
}

// A block keeps each slot's products in outer-term order only if no slot
// gets its products from two inner runs: the runs must lie at least
// block_terms - 1 positions apart.
bool blocks_apply(const DenseOperands& operands) {
    return operands.outer.in_runs && operands.inner.in_runs && operands.inner.min_gap >= block_terms - 1;
}
#endif

template <typename Sink>
void accumulate_into(const DenseOperands& operands, Sink& sink) {
    BoxCursor cursor(operands.box);
    const auto finish = [&](DenseWindow& window, uint64_t start, uint64_t end) {
        window.drain(static_cast<size_t>(end - start), cursor, sink);
    };
    const PositionedTerms& outer = operands.outer;
#if defined(ZYN_SSE2_PRODUCT)
    if (blocks_apply(operands)) {
        sweep_windows(
            operands, run_blocks(outer),
            [&](DenseWindow& window, OuterBlock block, uint64_t start, uint64_t end, size_t j) {
                return window.add_block_products(&outer.coeff[block.first], block.size,
                                                 outer.position[block.first], start, end, operands.inner, j);
            },
            finish);
        return;
    }
#endif
    sweep_windows(
        operands, single_terms(outer),
        [&](DenseWindow& window, OuterBlock block, uint64_t start, uint64_t end, size_t j) {
            return window.add_products(outer.coeff[block.first], outer.position[block.first], start, end,
                                       operands.inner, j);
        },
        finish);
}

size_t count_result_terms(const DenseOperands& operands) {
    size_t count = 0;
    sweep_windows(
        operands, single_terms(operands.outer),
        [&](DenseWindow& window, OuterBlock block, uint64_t start, uint64_t end, size_t j) {
            return window.mark_products(operands.outer.position[block.first], start, end, operands.inner, j);
        },
        [&](DenseWindow& window, uint64_t start, uint64_t end) {
            count += window.count_and_reset(static_cast<size_t>(end - start));
        });
    return count;
}

// Counting first costs a fraction of the products; going through a growing
// term list costs a copy and fresh pages per result term. Count first when
// the result may be large next to the products.
bool worth_counting_first(const ExponentBox& box, uint64_t products) {
    return box.within_byte_range && 8 * std::min(box.slots, products) >= products;
}

ZynDataC multiply_dense(const ZynDataC& outer, const ZynDataC& inner, const ExponentBox& box) {
    const DenseOperands operands{box, by_position(outer, box, box.low_a), by_position(inner, box, box.low_b)};
    if (worth_counting_first(box, static_cast<uint64_t>(outer.n_terms) * inner.n_terms)) {
        OwnedSeries result(create_zyn_data(outer.dimension, count_result_terms(operands)));
        SeriesSink sink{result.get_mut()->exponents, result.get_mut()->coeffs};
        accumulate_into(operands, sink);
        return result.release();
    }
    TermList terms;
    ListSink sink{terms};
    accumulate_into(operands, sink);
    return to_canonical_series(terms, outer.dimension, box.within_byte_range);
}

// -------------------------------------------------------------- hash path

class ExponentTable {
public:
    ExponentTable(size_t dimension, size_t expected_terms) : d_(dimension) {
        size_t capacity = 16;
        while (capacity < 2 * expected_terms) capacity *= 2;
        slots_.assign(capacity, empty_slot);
    }

    // Adds coeff to the term of this exponent vector, creating it if new.
    void add(const int32_t* exps, complex_t coeff) {
        const size_t mask = slots_.size() - 1;
        for (size_t s = hash(exps) & mask;; s = (s + 1) & mask) {
            const size_t term = slots_[s];
            if (term == empty_slot) {
                slots_[s] = terms_.coeffs.size();
                terms_.exponents.insert(terms_.exponents.end(), exps, exps + d_);
                terms_.coeffs.push_back(coeff);
                if (2 * terms_.coeffs.size() > slots_.size()) grow();
                return;
            }
            if (std::equal(exps, exps + d_,
                           terms_.exponents.begin() + static_cast<std::ptrdiff_t>(term * d_))) {
                terms_.coeffs[term] += coeff;
                return;
            }
        }
    }

    TermList& terms() { return terms_; }

private:
    static constexpr size_t empty_slot = std::numeric_limits<size_t>::max();

    uint64_t hash(const int32_t* exps) const {
        uint64_t h = 0x9E3779B97F4A7C15ull;
        for (size_t v = 0; v < d_; ++v) {
            h = (h ^ static_cast<uint32_t>(exps[v])) * 0xBF58476D1CE4E5B9ull;
            h ^= h >> 31;
        }
        return h;
    }

    void grow() {
        std::vector<size_t> bigger(2 * slots_.size(), empty_slot);
        const size_t mask = bigger.size() - 1;
        for (size_t term = 0; term < terms_.coeffs.size(); ++term) {
            size_t s = hash(terms_.exponents.data() + term * d_) & mask;
            while (bigger[s] != empty_slot) s = (s + 1) & mask;
            bigger[s] = term;
        }
        slots_.swap(bigger);
    }

    size_t d_;
    std::vector<size_t> slots_;
    TermList terms_;
};

TermList multiply_hashed(const ZynDataC& a, const ZynDataC& b) {
    const size_t d = static_cast<size_t>(a.dimension);
    ExponentTable table(d, std::max(a.n_terms, b.n_terms));
    std::vector<int32_t> exps(d);
    for (size_t i = 0; i < a.n_terms; ++i) {
        for (size_t j = 0; j < b.n_terms; ++j) {
            for (size_t v = 0; v < d; ++v) {
                // 32-bit wrapping sum, as the product of exponents is defined.
                exps[v] = static_cast<int32_t>(static_cast<uint32_t>(a.exponents[i * d + v]) +
                                               static_cast<uint32_t>(b.exponents[j * d + v]));
            }
            table.add(exps.data(), a.coeffs[i] * b.coeffs[j]);
        }
    }
    return std::move(table.terms());
}

// A dense box is worth its scan only when it is not much larger than the
// work of the products; its memory is one window whatever its size.
constexpr uint64_t dense_slots_per_product = 8;
constexpr uint64_t min_dense_slots = 4096;

}  // namespace

ZynDataC multiply_terms(const ZynDataC& a, const ZynDataC& b) {
    const bool a_outer = a.n_terms <= b.n_terms;
    const ZynDataC& outer = a_outer ? a : b;
    const ZynDataC& inner = a_outer ? b : a;
    const uint64_t products = static_cast<uint64_t>(a.n_terms) * b.n_terms;
    const uint64_t max_slots = std::max(min_dense_slots, dense_slots_per_product * products);
    // Finite operands only: for them the plain product formula below is the
    // standard complex product (its special rules need an infinite or NaN
    // factor), overflowing products included.
    ExponentBox box;
    if (all_finite(a) && all_finite(b) && make_box(outer, inner, max_slots, box)) {
        return multiply_dense(outer, inner, box);
    }
    return to_canonical_series(multiply_hashed(a, b), a.dimension, false);
}

}  // namespace zyn::detail
