// Helpers for the series kernel tests: building and reading series, exact
// comparison, random operands, and an independent reference that keeps a
// series as a map ordered by the little-endian bytes of its exponents.
#ifndef ZYN_SERIES_TEST_SUPPORT_H
#define ZYN_SERIES_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "c_backend.h"
#include "owned_series.h"

namespace zyn::test {

using zyn::detail::OwnedSeries;

struct Term {
    std::vector<int32_t> exponents;
    complex_t coeff;
};
using Terms = std::vector<Term>;

// A kernel series holding exactly these terms, in this order.
inline OwnedSeries make_series(int dimension, const Terms& terms) {
    OwnedSeries series(create_zyn_data(dimension, terms.size()));
    for (size_t k = 0; k < terms.size(); ++k) {
        for (int v = 0; v < dimension; ++v) {
            series.get_mut()->exponents[k * dimension + v] = terms[k].exponents.at(v);
        }
        series.get_mut()->coeffs[k] = terms[k].coeff;
    }
    return series;
}

// One variable: {exponent, coefficient} pairs in the given order.
inline Terms one_variable(const std::vector<std::pair<int32_t, complex_t>>& terms) {
    Terms list;
    for (const auto& [exponent, coeff] : terms) list.push_back({{exponent}, coeff});
    return list;
}

inline Terms terms_of(const ZynDataC& s) {
    Terms terms(s.n_terms);
    const size_t d = static_cast<size_t>(s.dimension);
    for (size_t k = 0; k < s.n_terms; ++k) {
        terms[k].exponents.assign(s.exponents + k * d, s.exponents + (k + 1) * d);
        terms[k].coeff = s.coeffs[k];
    }
    return terms;
}

inline bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

inline bool same_bits(complex_t x, complex_t y) {
    return same_bits(x.real(), y.real()) && same_bits(x.imag(), y.imag());
}

// Equal values: 0 equals -0, and NaN equals NaN.
inline bool same_value(double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); }

inline bool same_value(complex_t x, complex_t y) {
    return same_value(x.real(), y.real()) && same_value(x.imag(), y.imag());
}

// Copies must reproduce every bit; computed coefficients carry signs of
// zero that only the arithmetic fixes.
enum class Match { bits, values };

inline std::string describe(const std::vector<int32_t>& exponents) {
    std::string text = "(";
    for (size_t v = 0; v < exponents.size(); ++v) {
        text += (v ? ", " : "") + std::to_string(exponents[v]);
    }
    return text + ")";
}

inline void expect_empty(const ZynDataC& s, int dimension) {
    EXPECT_EQ(s.n_terms, 0u);
    EXPECT_EQ(s.exponents, nullptr);
    EXPECT_EQ(s.coeffs, nullptr);
    EXPECT_EQ(s.dimension, dimension);
}

// Same dimension, same terms in the same order.
inline void expect_terms(const ZynDataC& got, int dimension, const Terms& want, Match match = Match::bits) {
    ASSERT_EQ(got.dimension, dimension);
    ASSERT_EQ(got.n_terms, want.size());
    if (want.empty()) {
        expect_empty(got, dimension);
        return;
    }
    ASSERT_NE(got.exponents, nullptr);
    ASSERT_NE(got.coeffs, nullptr);
    const Terms terms = terms_of(got);
    for (size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE("term " + std::to_string(k));
        EXPECT_EQ(terms[k].exponents, want[k].exponents);
        EXPECT_TRUE(match == Match::bits ? same_bits(terms[k].coeff, want[k].coeff)
                                         : same_value(terms[k].coeff, want[k].coeff))
            << "got " << terms[k].coeff << ", want " << want[k].coeff;
    }
}

inline void expect_same_series(const ZynDataC& got, const ZynDataC& want, Match match = Match::bits) {
    expect_terms(got, want.dimension, terms_of(want), match);
}

// Names parameterized cases after their `name` field.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

// Iterations of the randomized comparisons; ZYN_TEST_ITERATIONS overrides.
inline int test_iterations() {
    const char* text = std::getenv("ZYN_TEST_ITERATIONS");
    return text ? std::atoi(text) : 200;
}

// Runs body once per seed, naming the seed in failures; stops at the first
// failing seed.
template <typename Body>
void for_each_seed(Body body) {
    const int iterations = test_iterations();
    for (int seed = 0; seed < iterations && !::testing::Test::HasFailure(); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        body(rng);
    }
}

// (-1/2 choose n) = (-1)^n (2n choose n) / 4^n, exact in double for n < 16.
inline double isqrt_binomial(int n) {
    uint64_t central = 1;  // (2n choose n), built as (2k choose k) = (2k-2 choose k-1) (4k-2) / k
    for (int k = 1; k <= n; ++k) central = central * (4 * k - 2) / k;
    return (n % 2 ? -1.0 : 1.0) * std::ldexp(static_cast<double>(central), -2 * n);
}

// ------------------------------------------------------------ reference

namespace reference {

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
    return Series{dimension, {{byte_key(std::vector<int32_t>(dimension, 0)), Coeff{1.0, 1.0}}}};
}

inline Series integer_power(const TermList& a, int dimension, int exponent) {
    Series result = constant_one(dimension);
    for (int k = 0; k < exponent; ++k) result = multiply(term_list(result), a, dimension);
    return result;
}

// Binomial series of (c (1 + x))^(-1/2) up to x^15, for a canonical a.
inline Series inverse_sqrt(const Series& a) {
    const auto constant = a.terms.find(byte_key(std::vector<int32_t>(a.dimension, 0)));
    if (constant == a.terms.end() || magnitude(constant->second.value) < 1e-16) return Series{a.dimension, {}};
    const complex_t c = constant->second.value;
    Series x{a.dimension, {}};
    for (const auto& [key, coeff] : a.terms) {
        if (key != constant->first) x.terms.emplace(key, Coeff{coeff.value / c, std::abs(coeff.value / c)});
    }
    Series result = constant_one(a.dimension);
    Series x_power = x;
    for (int n = 1; n < 16; ++n) {
        result = add(result, scaled(x_power, isqrt_binomial(n)));
        if (n < 15) x_power = multiply(term_list(x_power), term_list(x), a.dimension);
    }
    return scaled(result, 1.0 / std::sqrt(c));
}

inline bool close_value(double got, double want, double tolerance) {
    if (std::isnan(want)) return std::isnan(got);
    if (std::isinf(want)) return got == want;
    return std::abs(got - want) <= tolerance;
}

// Exponent vectors and their order exactly; each coefficient within
// relative_tolerance of the magnitude that went into it; non-finite parts equal.
inline void expect_matches(const ZynDataC& got, const Series& want, double relative_tolerance) {
    ASSERT_EQ(got.dimension, want.dimension);
    ASSERT_EQ(got.n_terms, want.terms.size());
    const Terms terms = terms_of(got);
    size_t k = 0;
    for (const auto& [key, coeff] : want.terms) {
        const double tolerance = relative_tolerance * coeff.magnitude;
        const complex_t value = terms[k].coeff;
        EXPECT_EQ(terms[k].exponents, exponents_of(key)) << "term " << k;
        EXPECT_TRUE(close_value(value.real(), coeff.value.real(), tolerance) &&
                    close_value(value.imag(), coeff.value.imag(), tolerance))
            << "term " << k << " " << describe(terms[k].exponents) << ": got " << value << ", want "
            << coeff.value << " within " << tolerance;
        ++k;
    }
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

}  // namespace reference

// ------------------------------------------------------- random operands

// Exponents mostly small, so that products coincide, with now and then a
// value whose bytes order differently from its number.
inline int32_t random_exponent(std::mt19937_64& rng) {
    static const int32_t unusual[] = {-1, -2, 255, 256, 257, 300, 512, 65536, INT32_MAX, INT32_MIN};
    std::uniform_int_distribution<int> pick(0, 9);
    if (std::uniform_int_distribution<int>(0, 5)(rng) == 0) return unusual[pick(rng)];
    return std::uniform_int_distribution<int32_t>(0, 3)(rng);
}

// Parts in [-1, 1]; now and then an exact zero or a real number.
inline complex_t random_coeff(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> part(-1.0, 1.0);
    switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
        case 0: return 0.0;
        case 1: return part(rng);
        default: return {part(rng), part(rng)};
    }
}

// Up to max_terms terms whose exponent vectors come from a small pool, so
// that repeats occur, in random order.
inline Terms random_terms(std::mt19937_64& rng, int dimension, size_t max_terms) {
    std::vector<std::vector<int32_t>> pool(1 + max_terms / 2);
    for (auto& exponents : pool) {
        for (int v = 0; v < dimension; ++v) exponents.push_back(random_exponent(rng));
    }
    Terms terms(std::uniform_int_distribution<size_t>(0, max_terms)(rng));
    for (Term& t : terms) {
        t.exponents = pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)];
        t.coeff = random_coeff(rng);
    }
    return terms;
}

// Canonical order, each exponent vector once (the first occurrence kept).
inline Terms canonical(const Terms& terms) {
    std::map<reference::ByteKey, Term> by_key;
    for (const Term& t : terms) by_key.emplace(reference::byte_key(t.exponents), t);
    Terms sorted;
    for (const auto& entry : by_key) sorted.push_back(entry.second);
    return sorted;
}

inline reference::Series reference_series(int dimension, const Terms& canonical_terms) {
    reference::Series s{dimension, {}};
    for (const auto& [key, coeff] : reference::term_list(canonical_terms)) s.terms.emplace(key, coeff);
    return s;
}

inline int random_dimension(std::mt19937_64& rng) { return std::uniform_int_distribution<int>(0, 3)(rng); }

}  // namespace zyn::test

#endif  // ZYN_SERIES_TEST_SUPPORT_H
