/*
 * Scans arrays of doubles for non-finite values, for the largest magnitude and for the bounding
 * box of 3-vectors. Each scan keeps running results per lane over whole steps of four or twelve
 * values, folds the lanes into scalars, then handles the remaining values one at a time. Empty
 * input gives true, 0 and an unchanged box.
 */
#include "plain_scans.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace zyn::taylor {

namespace {

// Four values a step, as vector arithmetic the compiler keeps in registers
// whatever the width of the clone.
constexpr size_t quad = 4;
using Quad = double __attribute__((vector_size(quad * sizeof(double))));
using QuadBits = uint64_t __attribute__((vector_size(quad * sizeof(uint64_t))));

Quad load_quad(const double* values) {
    Quad q;
    // memcpy allows any alignment of values; dereferencing a Quad pointer would require that of
    // the vector type.
    std::memcpy(&q, values, sizeof(q));
    return q;
}

Quad broadcast_quad(double value) { return Quad{} + value; }

constexpr uint64_t exponent_bits = 0x7ff0000000000000;

bool finite(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    // Infinities and NaNs are exactly the doubles whose exponent bits are all ones.
    return (bits & exponent_bits) != exponent_bits;
}

}  // namespace

// By the exponent bits, without an exit from the loop.
__attribute__((target_clones("avx512f", "arch=x86-64-v3", "default"))) bool all_finite(const double* values,
                                                                                       size_t n) {
    QuadBits not_finite{};
    size_t i = 0;
    for (; i + quad <= n; i += quad) {
        QuadBits bits;
        std::memcpy(&bits, values + i, sizeof(bits));
        // A lane comparison yields all ones or zero, so one non-finite value leaves its lane
        // non-zero for good.
        not_finite |= (bits & exponent_bits) == exponent_bits;
    }
    bool all = true;
    for (size_t l = 0; l < quad; ++l) all &= not_finite[l] == 0;
    for (; i < n; ++i) all &= finite(values[i]);
    return all;
}

__attribute__((target_clones("avx512f", "arch=x86-64-v3", "default"))) double largest_magnitude(
    const double* values, size_t n) {
    Quad largest{};
    size_t i = 0;
    for (; i + quad <= n; i += quad) {
        const Quad value = load_quad(values + i);
        const Quad magnitude = value < 0 ? -value : value;
        // A NaN compares false and keeps the old maximum, so NaNs are skipped; the std::max
        // argument order below does the same.
        largest = largest < magnitude ? magnitude : largest;
    }
    double result = 0;
    for (size_t l = 0; l < quad; ++l) result = std::max(result, largest[l]);
    for (; i < n; ++i) result = std::max(result, std::abs(values[i]));
    return result;
}

// Three quads a step: 4 vectors of 3, so that lane l of quad k always meets
// axis (4 k + l) % 3.
__attribute__((target_clones("avx512f", "arch=x86-64-v3", "default"))) void widen_box(const double* vectors,
                                                                                      size_t n_values,
                                                                                      double (&low)[3],
                                                                                      double (&high)[3]) {
    constexpr size_t step = 3 * quad;
    Quad lows[3], highs[3];
    for (size_t k = 0; k < 3; ++k) {
        lows[k] = broadcast_quad(INFINITY);
        highs[k] = broadcast_quad(-INFINITY);
    }
    size_t i = 0;
    for (; i + step <= n_values; i += step) {
        for (size_t k = 0; k < 3; ++k) {
            const Quad value = load_quad(vectors + i + quad * k);
            lows[k] = value < lows[k] ? value : lows[k];
            highs[k] = highs[k] < value ? value : highs[k];
        }
    }
    for (size_t k = 0; k < 3; ++k) {
        for (size_t l = 0; l < quad; ++l) {
            // For k = 1 and l = 2 this is 6 % 3 = 0: value 6 of a step is the first component of
            // its third vector.
            const size_t axis = (quad * k + l) % 3;
            low[axis] = std::min(low[axis], lows[k][l]);
            high[axis] = std::max(high[axis], highs[k][l]);
        }
    }
    // With n_values = 32, the quads cover 24 values, this loop six more, and the incomplete last
    // vector is ignored.
    for (; i + 3 <= n_values; i += 3) {
        for (size_t axis = 0; axis < 3; ++axis) {
            low[axis] = std::min(low[axis], vectors[i + axis]);
            high[axis] = std::max(high[axis], vectors[i + axis]);
        }
    }
}

}  // namespace zyn::taylor
