// The engine computes in a unit of length of its own, a power of two near the
// problem's largest coordinate: products of four or six lengths then neither
// overflow nor underflow whatever unit the problem is given in, and since
// scaling by a power of two is exact, the bits are those of the problem's
// own unit wherever that would not have over- or underflowed.
#ifndef ZYN_TAYLOR_LENGTH_SCALE_H
#define ZYN_TAYLOR_LENGTH_SCALE_H

#include <algorithm>
#include <cmath>
#include <complex>

namespace zyn::taylor {

// e such that largest / 2^e lies in [0.5, 1); 0 for 0.
inline int length_exponent(double largest) {
    int exponent = 0;
    std::frexp(largest, &exponent);
    return exponent;
}

// value * 2^exponent, exactly unless it leaves the double range.
inline double times_power_of_two(double value, int exponent) { return std::ldexp(value, exponent); }
inline std::complex<double> times_power_of_two(const std::complex<double>& value, int exponent) {
    return {std::ldexp(value.real(), exponent), std::ldexp(value.imag(), exponent)};
}

inline double magnitude_bound(double value) { return std::abs(value); }
// max(|re|, |im|): within a factor sqrt(2) of |value|, without its square root.
inline double magnitude_bound(const std::complex<double>& value) {
    return std::max(std::abs(value.real()), std::abs(value.imag()));
}

}  // namespace zyn::taylor

#endif  // ZYN_TAYLOR_LENGTH_SCALE_H
