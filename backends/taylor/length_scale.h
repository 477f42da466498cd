// The engine computes in a unit of length of its own, a power of two: the
// problem's own unit while its largest coordinate lies within 2^-64 to 2^64,
// else one near that coordinate. Products of four or six lengths then
// neither overflow nor underflow whatever unit the problem is given in, and
// since scaling by a power of two is exact, the bits are those of the
// problem's own unit wherever that would not have over- or underflowed.
#ifndef ZYN_TAYLOR_LENGTH_SCALE_H
#define ZYN_TAYLOR_LENGTH_SCALE_H

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace zyn::taylor {

// e of the unit 2^e for a problem whose largest coordinate is `largest`.
inline int length_exponent(double largest) {
    if (largest == 0 || (largest >= 0x1p-64 && largest < 0x1p64)) return 0;
    int exponent = 0;
    std::frexp(largest, &exponent);
    return exponent;
}

// value * 2^exponent, exactly unless it leaves the double range.
inline double times_power_of_two(double value, int exponent) { return std::ldexp(value, exponent); }
inline std::complex<double> times_power_of_two(const std::complex<double>& value, int exponent) {
    return {std::ldexp(value.real(), exponent), std::ldexp(value.imag(), exponent)};
}

// n values in the unit 2^exponent: the values themselves in the unit 1,
// without a copy, else scaled copies.
class UnitValues {
public:
    UnitValues(const double* values, size_t n, int exponent) : data_(values) {
        // ldexp costs some nanoseconds a call even by 2^0.
        if (exponent == 0) return;
        scaled_.assign(values, values + n);
        for (double& value : scaled_) value = times_power_of_two(value, -exponent);
        data_ = scaled_.data();
    }
    UnitValues(const UnitValues&) = delete;
    UnitValues& operator=(const UnitValues&) = delete;

    const double* data() const { return data_; }

private:
    std::vector<double> scaled_;
    const double* data_;
};

inline double magnitude_bound(double value) { return std::abs(value); }
// max(|re|, |im|): within a factor sqrt(2) of |value|, without its square root.
inline double magnitude_bound(const std::complex<double>& value) {
    return std::max(std::abs(value.real()), std::abs(value.imag()));
}

}  // namespace zyn::taylor

#endif  // ZYN_TAYLOR_LENGTH_SCALE_H
