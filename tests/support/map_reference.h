// An independent reference for the series kernel: a series kept as a map
// ordered by the little-endian bytes of its exponents, each coefficient with
// the sum of the magnitudes that went into it.
#ifndef ZYN_TEST_SUPPORT_MAP_REFERENCE_H
#define ZYN_TEST_SUPPORT_MAP_REFERENCE_H

#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "c_backend.h"
#include "series_checks.h"
#include "series_terms.h"

namespace zyn::test {

// (-1/2 choose n) = (-1)^n (2n choose n) / 4^n, exact in double for n < 16.
inline double isqrt_binomial(int n) {
    uint64_t central = 1;  // (2n choose n), built as (2k choose k) = (2k-2 choose k-1) (4k-2) / k
    for (int k = 1; k <= n; ++k) central = central * (4 * k - 2) / k;
    return (n % 2 ? -1.0 : 1.0) * std::ldexp(static_cast<double>(central), -2 * n);
}

namespace map_reference {

// The exponents' storage order: each exponent's bytes least significant
// first, compared as unsigned values.
using ByteKey = std::vector<uint8_t>;

inline ByteKey byte_key(const std::vector<int32_t>& exponents) {
    ByteKey key;
    for (int32_t e : exponents) {
        const auto bits = static_cast<uint32_t>(e);
        for (int shift = 0; shift < 32; shift += 8) key.push_back(static_cast<uint8_t>(bits >> shift));
    }
    return key;
}

inline std::vector<int32_t> exponents_of(const ByteKey& key) {
    std::vector<int32_t> exponents(key.size() / 4);
    for (size_t v = 0; v < exponents.size(); ++v) {
        uint32_t bits = 0;
        for (int b = 3; b >= 0; --b) bits = (bits << 8) | key[4 * v + b];
        exponents[v] = static_cast<int32_t>(bits);
    }
    return exponents;
}

// A coefficient and the sum of the magnitudes of everything summed into it,
// which bounds its rounding error whatever the summation order.
struct Coeff {
    complex_t value;
    double magnitude;
};

// Terms in canonical order; every exponent vector at most once.
struct Series {
    int dimension = 0;
    std::map<ByteKey, Coeff> terms;
};

// Terms may repeat an exponent vector: multiplication accepts any operand.
using TermList = std::vector<std::pair<ByteKey, Coeff>>;

inline TermList term_list(const Terms& terms) {
    TermList list;
    for (const Term& t : terms) list.push_back({byte_key(t.exponents), {t.coeff, std::abs(t.coeff)}});
    return list;
}

inline TermList term_list(const Series& s) { return TermList(s.terms.begin(), s.terms.end()); }

// Canonical order, each exponent vector once (the first occurrence kept).
inline Terms canonical(const Terms& terms) {
    std::map<ByteKey, Term> by_key;
    for (const Term& t : terms) by_key.emplace(byte_key(t.exponents), t);
    Terms sorted;
    for (const auto& entry : by_key) sorted.push_back(entry.second);
    return sorted;
}

inline Series series_of(int dimension, const Terms& canonical_terms) {
    Series s{dimension, {}};
    for (const auto& [key, coeff] : term_list(canonical_terms)) s.terms.emplace(key, coeff);
    return s;
}

// Exponents of one variable added as 32-bit two's complement (wrapping).
inline ByteKey key_of_product(const ByteKey& a, const ByteKey& b) {
    std::vector<int32_t> ea = exponents_of(a);
    const std::vector<int32_t> eb = exponents_of(b);
    for (size_t v = 0; v < ea.size(); ++v) {
        ea[v] = static_cast<int32_t>(static_cast<uint32_t>(ea[v]) + static_cast<uint32_t>(eb[v]));
    }
    return byte_key(ea);
}

inline Series multiply(const TermList& a, const TermList& b, int dimension) {
    Series product{dimension, {}};
    for (const auto& [key_a, coeff_a] : a) {
        for (const auto& [key_b, coeff_b] : b) {
            const auto [it, fresh] = product.terms.try_emplace(key_of_product(key_a, key_b), Coeff{0.0, 0.0});
            Coeff& c = it->second;
            const complex_t term = coeff_a.value * coeff_b.value;
            c.value = fresh ? term : c.value + term;
            c.magnitude += coeff_a.magnitude * coeff_b.magnitude;
        }
    }
    return product;
}

inline double magnitude(complex_t z) { return std::hypot(z.real(), z.imag()); }

inline bool is_kept_sum(complex_t sum) { return magnitude(sum) > 1e-16; }

// Sum of two canonical series: paired terms are added and kept only above
// the threshold, unpaired terms pass unchanged.
inline Series add(const Series& a, const Series& b) {
    Series sum = a;
    for (const auto& [key, coeff_b] : b.terms) {
        const auto it = sum.terms.find(key);
        if (it == sum.terms.end()) {
            sum.terms.emplace(key, coeff_b);
            continue;
        }
        const Coeff paired{it->second.value + coeff_b.value, it->second.magnitude + coeff_b.magnitude};
        if (is_kept_sum(paired.value)) {
            it->second = paired;
        } else {
            sum.terms.erase(it);
        }
    }
    return sum;
}

// Factor is double (both parts scaled) or complex_t (complex product).
template <typename Factor>
Series scaled(Series s, Factor factor) {
    for (auto& [key, coeff] : s.terms) {
        coeff.value *= factor;
        coeff.magnitude *= std::abs(factor);
    }
    return s;
}

inline Series constant_one(int dimension) {
    return Series{dimension, {{byte_key(zero_exponents(dimension)), Coeff{1.0, 1.0}}}};
}

inline Series integer_power(const TermList& a, int dimension, int exponent) {
    Series result = constant_one(dimension);
    for (int k = 0; k < exponent; ++k) result = multiply(term_list(result), a, dimension);
    return result;
}

// Binomial series of (c (1 + x))^(-1/2) up to x^15, for a canonical a.
inline Series inverse_sqrt(const Series& a) {
    const auto constant_term = a.terms.find(byte_key(zero_exponents(a.dimension)));
    if (constant_term == a.terms.end() || magnitude(constant_term->second.value) < 1e-16) {
        return Series{a.dimension, {}};
    }
    const complex_t c = constant_term->second.value;
    Series x{a.dimension, {}};
    for (const auto& [key, coeff] : a.terms) {
        if (key != constant_term->first)
            x.terms.emplace(key, Coeff{coeff.value / c, std::abs(coeff.value / c)});
    }
    Series result = constant_one(a.dimension);
    Series x_power = x;
    for (int n = 1; n < 16; ++n) {
        result = add(result, scaled(x_power, isqrt_binomial(n)));
        if (n < 15) x_power = multiply(term_list(x_power), term_list(x), a.dimension);
    }
    return scaled(result, 1.0 / std::sqrt(c));
}

// Exponent vectors and their order exactly; each coefficient within
// relative_tolerance of the magnitude that went into it; non-finite parts equal.
inline void expect_matches(const ZynDataC& got, const Series& want, double relative_tolerance) {
    Terms terms;
    std::vector<double> tolerance;
    for (const auto& [key, coeff] : want.terms) {
        terms.push_back({exponents_of(key), coeff.value});
        tolerance.push_back(relative_tolerance * coeff.magnitude);
    }
    expect_close_terms(got, want.dimension, terms, tolerance);
}

// Another method's result as the expected values, with the reference's
// magnitudes as the scale of rounding; a vector the reference lacks gets scale 0.
inline Series as_expected(const ZynDataC& method, const Series& scale) {
    Series expected{method.dimension, {}};
    for (const Term& t : terms_of(method)) {
        const ByteKey key = byte_key(t.exponents);
        const auto it = scale.terms.find(key);
        expected.terms[key] = Coeff{t.coeff, it == scale.terms.end() ? 0.0 : it->second.magnitude};
    }
    return expected;
}

}  // namespace map_reference
}  // namespace zyn::test

#endif  // ZYN_TEST_SUPPORT_MAP_REFERENCE_H
