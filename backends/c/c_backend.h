// Sparse multivariate power series with complex coefficients, and the
// Biot-Savart field evaluation built on them. C-style interface: plain
// records, free functions, results returned by value and owned by the caller.
#ifndef ZYN_C_BACKEND_H
#define ZYN_C_BACKEND_H

#include <complex>
#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define ZYN_EXPORT __declspec(dllexport)
#else
// The Python module is built with hidden visibility; the kernel stays visible.
#define ZYN_EXPORT __attribute__((visibility("default")))
#endif

using complex_t = std::complex<double>;

// One series. Plain aggregate: copying it copies the pointers, not the terms.
// exponents: n_terms * dimension entries, term after term (null when empty).
// coeffs:    n_terms entries (null when empty).
struct ZynDataC {
    int32_t* exponents;
    complex_t* coeffs;
    size_t n_terms;
    int dimension;
};

ZYN_EXPORT ZynDataC create_zyn_data(int dimension, size_t n_terms);
ZYN_EXPORT void free_zyn_data(ZynDataC* data);
ZYN_EXPORT ZynDataC clone_zyn_data(const ZynDataC* src);
ZYN_EXPORT ZynDataC zyn_negate(const ZynDataC* a);

// memcmp of the little-endian storage: lexicographic by position, and by
// byte-reversed value within a position (256 ranks before 1, -1 ranks last).
ZYN_EXPORT int exponent_compare(const int32_t* exp1, const int32_t* exp2, int dimension);

ZYN_EXPORT ZynDataC zyn_add(const ZynDataC* a, const ZynDataC* b);
ZYN_EXPORT ZynDataC zyn_multiply(const ZynDataC* a, const ZynDataC* b);
ZYN_EXPORT ZynDataC zyn_power(const ZynDataC* a, double exponent);

// Field of current elements at field points; input and output in the flat
// series batch layout. The three result arrays are allocated with new[] and
// belong to the caller after a normal return.
ZYN_EXPORT void biot_savart_c(const int32_t* all_exponents, const complex_t* all_coeffs,
                              const int32_t* shapes, int32_t** result_exps,
                              complex_t** result_coeffs, int32_t** result_shapes,
                              size_t* total_result_terms_out);

#endif  // ZYN_C_BACKEND_H
