// Internal seams of the kernel: the power and field algorithms take the
// multiplication as a parameter so that the straightforward reference method
// can run through exactly the same steps.
#ifndef ZYN_KERNEL_INTERNAL_H
#define ZYN_KERNEL_INTERNAL_H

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

}  // namespace zyn::detail

#endif  // ZYN_KERNEL_INTERNAL_H
