// Internal seams of the kernel: the power and field algorithms take the
// multiplication as a parameter so that the straightforward reference method
// can run through exactly the same steps.
#ifndef ZYN_KERNEL_INTERNAL_H
#define ZYN_KERNEL_INTERNAL_H

#include <vector>

#include "c_backend.h"

namespace zyn::detail {

using MultiplyFn = ZynDataC (*)(const ZynDataC*, const ZynDataC*);
// Product of two series that both have terms and share one dimension.
using TermsProductFn = ZynDataC (*)(const ZynDataC&, const ZynDataC&);

// The null, empty and dimension rules of multiplication around a product kernel.
ZynDataC multiply_with(const ZynDataC* a, const ZynDataC* b, TermsProductFn terms_product);

ZynDataC power_with(const ZynDataC* a, double exponent, MultiplyFn multiply);

// Throws std::invalid_argument when both operands have terms but their
// dimensions differ: the merge and the products would read past the
// shorter exponent vectors.
void require_same_dimension(const ZynDataC& a, const ZynDataC& b, const char* operation);

// Multiplies the real and the imaginary part of every coefficient by factor.
void scale_by_real(ZynDataC& series, double factor);

// A new series holding these terms as they stand (exponents: terms x dimension).
ZynDataC series_from_terms(int dimension, const std::vector<int32_t>& exponents,
                           const std::vector<complex_t>& coeffs);

}  // namespace zyn::detail

#endif  // ZYN_KERNEL_INTERNAL_H
