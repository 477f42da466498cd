// Special values and the comparisons of doubles that tests share.
#ifndef ZYN_TEST_SUPPORT_FLOAT_CHECKS_H
#define ZYN_TEST_SUPPORT_FLOAT_CHECKS_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "c_backend.h"

namespace zyn::test {

inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();
inline constexpr double inf = std::numeric_limits<double>::infinity();

inline bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

inline bool same_bits(complex_t x, complex_t y) {
    return same_bits(x.real(), y.real()) && same_bits(x.imag(), y.imag());
}

inline bool same_bits(const std::vector<complex_t>& x, const std::vector<complex_t>& y) {
    return x.size() == y.size() &&
           (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(complex_t)) == 0);
}

// Equal values: 0 equals -0, and NaN equals NaN.
inline bool same_value(double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); }

inline bool same_value(complex_t x, complex_t y) {
    return same_value(x.real(), y.real()) && same_value(x.imag(), y.imag());
}

// Within tolerance of a finite want; a NaN or infinite want must be matched exactly.
inline bool close_value(double got, double want, double tolerance) {
    if (std::isnan(want)) return std::isnan(got);
    if (std::isinf(want)) return got == want;
    return std::abs(got - want) <= tolerance;
}

inline bool close_value(complex_t got, complex_t want, double tolerance) {
    return close_value(got.real(), want.real(), tolerance) && close_value(got.imag(), want.imag(), tolerance);
}

template <typename Scalar>
double largest_magnitude(const std::vector<Scalar>& values) {
    double largest = 0.0;
    for (const Scalar& v : values) largest = std::max(largest, static_cast<double>(std::abs(v)));
    return largest;
}

// For results built in many steps: relative to each value, with a floor
// relative to the largest one for values that nearly cancel.
template <typename Scalar>
std::vector<double> relative_tolerances(const std::vector<Scalar>& want, double relative, double floor) {
    const double largest = largest_magnitude(want);
    std::vector<double> tolerance;
    for (const Scalar& v : want) tolerance.push_back(relative * std::abs(v) + floor * largest);
    return tolerance;
}

}  // namespace zyn::test

#endif  // ZYN_TEST_SUPPORT_FLOAT_CHECKS_H
