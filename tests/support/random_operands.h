// Random operands for the series kernel: few exponent vectors, so that
// products and sums meet, and exponents whose bytes order unlike their values.
#ifndef ZYN_TEST_SUPPORT_RANDOM_OPERANDS_H
#define ZYN_TEST_SUPPORT_RANDOM_OPERANDS_H

#include <cstdint>
#include <random>
#include <vector>

#include "c_backend.h"
#include "series_terms.h"

namespace zyn::test {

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
        case 0:
            return 0.0;
        case 1:
            return part(rng);
        default:
            return {part(rng), part(rng)};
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

inline int random_dimension(std::mt19937_64& rng) { return std::uniform_int_distribution<int>(0, 3)(rng); }

}  // namespace zyn::test

#endif  // ZYN_TEST_SUPPORT_RANDOM_OPERANDS_H
