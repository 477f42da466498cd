// The straightforward method: every product written out, sorted, combined.
// Tests compare the kernel against it and the benchmark measures both.
#ifndef ZYN_REFERENCE_METHOD_H
#define ZYN_REFERENCE_METHOD_H

#include "c_backend.h"

namespace zyn::reference {

ZynDataC multiply(const ZynDataC* a, const ZynDataC* b);
ZynDataC power(const ZynDataC* a, double exponent);

// Same contract as biot_savart_c; parallel over field points only.
void biot_savart(const int32_t* all_exponents, const complex_t* all_coeffs, const int32_t* shapes,
                 int32_t** result_exps, complex_t** result_coeffs, int32_t** result_shapes,
                 size_t* total_result_terms_out);

}  // namespace zyn::reference

#endif  // ZYN_REFERENCE_METHOD_H
