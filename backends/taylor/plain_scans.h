// Scans of the plain arrays a call of constant sources starts with: whether
// they are finite, their largest magnitude, the box around their vectors.
// Thousands of sources a call pass through them, so they are compiled per
// vector width (plain_scans.cpp).
#ifndef ZYN_TAYLOR_PLAIN_SCANS_H
#define ZYN_TAYLOR_PLAIN_SCANS_H

#include <cstddef>

namespace zyn::taylor {

bool all_finite(const double* values, size_t n);

// The largest |value|; 0 for none.
double largest_magnitude(const double* values, size_t n);

// Widens low and high to hold each axis of vectors (components c at
// 3 * p + c) of n_values values, finite.
void widen_box(const double* vectors, size_t n_values, double (&low)[3], double (&high)[3]);

}  // namespace zyn::taylor

#endif  // ZYN_TAYLOR_PLAIN_SCANS_H
