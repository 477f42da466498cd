#ifndef ZYN_SERIES_MULTIPLY_H
#define ZYN_SERIES_MULTIPLY_H

#include "c_backend.h"

namespace zyn::detail {

// Product of two series of one dimension, both with terms, in any order and
// possibly with repeated exponent vectors. The result is in canonical order,
// equal exponent vectors combined, zero coefficients kept.
ZynDataC multiply_terms(const ZynDataC& a, const ZynDataC& b);

}  // namespace zyn::detail

#endif  // ZYN_SERIES_MULTIPLY_H
