// Multiplication without writing every product out. When the exponent box of
// the result is small enough, products are accumulated into a dense array
// indexed by the mixed-radix position of their exponent vector; otherwise into
// a hash table keyed by the exponent vector. Only the distinct result terms are
// ever stored, and only they are put into canonical order.
#include "series_multiply.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <vector>

namespace zyn::detail {

namespace {

// ------------------------------------------------------------ shared steps

bool all_finite(const ZynDataC& s) {
    for (size_t k = 0; k < s.n_terms; ++k) {
        if (!std::isfinite(s.coeffs[k].real()) || !std::isfinite(s.coeffs[k].imag())) return false;
    }
    return true;
}

// Distinct result terms, not yet in canonical order.
struct TermList {
    std::vector<int32_t> exponents;
    std::vector<complex_t> coeffs;
};

ZynDataC to_canonical_series(const TermList& terms, int dimension, bool already_sorted) {
    const size_t d = static_cast<size_t>(dimension);
    const size_t n = terms.coeffs.size();
    ZynDataC result = create_zyn_data(dimension, n);
    if (already_sorted) {
        std::memcpy(result.exponents, terms.exponents.data(), n * d * sizeof(int32_t));
        std::memcpy(result.coeffs, terms.coeffs.data(), n * sizeof(complex_t));
        return result;
    }
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    const int32_t* exps = terms.exponents.data();
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return exponent_compare(exps + x * d, exps + y * d, dimension) < 0;
    });
    for (size_t k = 0; k < n; ++k) {
        std::memcpy(result.exponents + k * d, exps + order[k] * d, d * sizeof(int32_t));
        result.coeffs[k] = terms.coeffs[order[k]];
    }
    return result;
}

// ------------------------------------------------------------- dense path

struct ExponentBox {
    std::vector<int64_t> low;      // per variable: smallest exponent of the operand
    std::vector<int64_t> extent;   // per variable: size of the result's range
    std::vector<uint64_t> stride;  // mixed radix, variable 0 most significant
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
bool make_box(const ZynDataC& a, const ZynDataC& b, uint64_t max_slots, ExponentBox& box,
              std::vector<int64_t>& low_b) {
    const size_t d = static_cast<size_t>(a.dimension);
    box.low.resize(d);
    box.extent.resize(d);
    box.stride.resize(d);
    low_b.resize(d);
    for (size_t v = 0; v < d; ++v) {
        int64_t lo_a, hi_a, lo_b, hi_b;
        exponent_range(a, v, lo_a, hi_a);
        exponent_range(b, v, lo_b, hi_b);
        const int64_t lo = lo_a + lo_b, hi = hi_a + hi_b;
        if (lo < std::numeric_limits<int32_t>::min() || hi > std::numeric_limits<int32_t>::max()) {
            return false;
        }
        box.low[v] = lo_a;
        low_b[v] = lo_b;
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

std::vector<uint64_t> box_positions(const ZynDataC& s, const ExponentBox& box,
                                    const std::vector<int64_t>& low) {
    const size_t d = static_cast<size_t>(s.dimension);
    std::vector<uint64_t> positions(s.n_terms);
    for (size_t k = 0; k < s.n_terms; ++k) {
        uint64_t p = 0;
        for (size_t v = 0; v < d; ++v) {
            p += static_cast<uint64_t>(s.exponents[k * d + v] - low[v]) * box.stride[v];
        }
        positions[k] = p;
    }
    return positions;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Zeroed memory from calloc: large requests come as fresh pages, so only
// the slots that products reach are ever touched.
template <typename T>
std::unique_ptr<T, FreeDeleter> zeroed_array(size_t n) {
    void* p = std::calloc(n == 0 ? 1 : n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return std::unique_ptr<T, FreeDeleter>(static_cast<T*>(p));
}

// Returns false when an accumulated coefficient is NaN: only the exact
// complex multiplication's rules for infinities decide those.
bool multiply_dense(const ZynDataC& a, const ZynDataC& b, const ExponentBox& box,
                    const std::vector<int64_t>& low_b, TermList& out) {
    const std::vector<uint64_t> pos_a = box_positions(a, box, box.low);
    const std::vector<uint64_t> pos_b = box_positions(b, box, low_b);
    std::vector<double> b_re(b.n_terms), b_im(b.n_terms);
    for (size_t j = 0; j < b.n_terms; ++j) {
        b_re[j] = b.coeffs[j].real();
        b_im[j] = b.coeffs[j].imag();
    }
    auto sums = zeroed_array<double>(2 * box.slots);
    auto hit = zeroed_array<unsigned char>(box.slots);
    double* acc = sums.get();
    unsigned char* touched = hit.get();
    const uint64_t* pb = pos_b.data();
    const double* br = b_re.data();
    const double* bi = b_im.data();
    const size_t nb = b.n_terms;
    for (size_t i = 0; i < a.n_terms; ++i) {
        const double ar = a.coeffs[i].real(), ai = a.coeffs[i].imag();
        double* base = acc + 2 * pos_a[i];
        unsigned char* base_hit = touched + pos_a[i];
        for (size_t j = 0; j < nb; ++j) {
            const uint64_t k = pb[j];
            base[2 * k] += ar * br[j] - ai * bi[j];
            base[2 * k + 1] += ar * bi[j] + ai * br[j];
            base_hit[k] = 1;
        }
    }

    const size_t d = box.low.size();
    std::vector<int64_t> low(d);
    for (size_t v = 0; v < d; ++v) low[v] = box.low[v] + low_b[v];
    for (uint64_t slot = 0; slot < box.slots; ++slot) {
        if (!touched[slot]) continue;
        const complex_t coeff(acc[2 * slot], acc[2 * slot + 1]);
        if (std::isnan(coeff.real()) || std::isnan(coeff.imag())) return false;
        uint64_t rest = slot;
        for (size_t v = 0; v < d; ++v) {
            out.exponents.push_back(static_cast<int32_t>(low[v] + static_cast<int64_t>(rest / box.stride[v])));
            rest %= box.stride[v];
        }
        out.coeffs.push_back(coeff);
    }
    return true;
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
            if (std::memcmp(terms_.exponents.data() + term * d_, exps, d_ * sizeof(int32_t)) == 0) {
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
// work of the products; the cap bounds the scratch memory per call.
constexpr uint64_t max_dense_slots = uint64_t{1} << 22;
constexpr uint64_t dense_slots_per_product = 8;

}  // namespace

ZynDataC multiply_terms(const ZynDataC& a, const ZynDataC& b) {
    const uint64_t products = static_cast<uint64_t>(a.n_terms) * b.n_terms;
    const uint64_t max_slots = std::min(max_dense_slots, std::max<uint64_t>(4096, dense_slots_per_product * products));
    ExponentBox box;
    std::vector<int64_t> low_b;
    if (all_finite(a) && all_finite(b) && make_box(a, b, max_slots, box, low_b)) {
        TermList dense;
        if (multiply_dense(a, b, box, low_b, dense)) {
            return to_canonical_series(dense, a.dimension, box.within_byte_range);
        }
    }
    return to_canonical_series(multiply_hashed(a, b), a.dimension, false);
}

}  // namespace zyn::detail
