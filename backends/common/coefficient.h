// The coefficient type of the flat batches. The same alias as c_backend.h's,
// for the Taylor engine, which does not depend on the untruncated kernel.
#ifndef ZYN_COEFFICIENT_H
#define ZYN_COEFFICIENT_H

#include <complex>

using complex_t = std::complex<double>;

#endif  // ZYN_COEFFICIENT_H
