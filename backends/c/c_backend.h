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

// Every operation below returns a new series that the caller owns and
// releases once with free_zyn_data; operands are only read, may be the same
// series, and may be read by other threads at the same time. None keeps
// state, catches an exception or reports errors by return value. Exponents
// are any int32 values: sums of exponents wrap without a test.

// n_terms == 0: both pointers null, nothing allocated. Otherwise an exponent
// array of n_terms * dimension entries (allocated even when that is 0, left
// unwritten) and n_terms coefficients 0 + 0i. Throws std::bad_array_new_length
// when the entry count does not fit (a negative dimension with terms, or a
// wrapping product) before allocating anything; std::bad_alloc.
ZYN_EXPORT ZynDataC create_zyn_data(int dimension, size_t n_terms);
// Null: no effect. Releases both arrays and leaves the record's fields stale.
ZYN_EXPORT void free_zyn_data(ZynDataC* data);
// src non-null. A bit-for-bit copy in src's term order; an empty src gives
// the empty series of its dimension. Throws what create_zyn_data throws.
ZYN_EXPORT ZynDataC clone_zyn_data(const ZynDataC* src);
// a non-null. The copy with every coefficient negated (IEEE: 0 becomes -0);
// no term is added or dropped.
ZYN_EXPORT ZynDataC zyn_negate(const ZynDataC* a);

// memcmp of the little-endian storage: lexicographic by position, and by
// byte-reversed value within a position (256 ranks before 1, -1 ranks last).
// This order is every series' canonical order. dimension <= 0 gives 0.
ZYN_EXPORT int exponent_compare(const int32_t* exp1, const int32_t* exp2, int dimension);

// One merge of two series in canonical order into one in canonical order
// (operands out of order are merged as they stand, unsorted). Terms with
// equal exponents are summed and the sum is dropped when |sum| <= 1e-16 (NaN
// sums too; infinite sums stay); terms without a partner are copied as they
// are, zero coefficients included.
// Null a or b: the empty series of dimension 0. An empty operand: a copy of
// the other, whatever the dimensions. Both with terms and different
// dimensions: std::invalid_argument naming both.
ZYN_EXPORT ZynDataC zyn_add(const ZynDataC* a, const ZynDataC* b);
// Every product of a term of a and a term of b, combined by exponent, in
// canonical order; operands in any order, repeated exponents allowed. No
// coefficient is tested for size: a cancelled sum stays as a zero term.
// a null: the empty series of b's dimension (0 if b is null too); b null or
// either operand empty: the empty series of a's dimension. Both with terms
// and different dimensions: std::invalid_argument naming both.
// std::bad_alloc when memory runs out, std::length_error when a working array
// would pass what can be addressed.
ZYN_EXPORT ZynDataC zyn_multiply(const ZynDataC* a, const ZynDataC* b);
// Accepted exponents: integral values 0 to 2^31 - 1 (repeated products; 0
// gives the constant 1 of a's dimension, also for an empty a; 1 an exact copy
// of a), and exactly -0.5: c^(-1/2) * sum_{n<16} (-1/2 choose n) x^n about
// the first all-zero-exponent term c, on the principal branch. Every other
// exponent (fractional, negative, NaN, infinite, >= 2^31), a missing constant
// term or |c| < 1e-16 gives the empty series of a's dimension. A null a gives
// the empty series of dimension 0. Throws what the products throw; a negative
// dimension with terms on the -0.5 path throws std::length_error.
ZYN_EXPORT ZynDataC zyn_power(const ZynDataC* a, double exponent);

// Field of current elements at field points; input and output in the flat
// series batch layout:
//   shapes: n_source_points P, n_dl_vectors L, n_field_points F, dimension d,
//   then the term counts of the 3P source, 3L dl and 3F field-point series
//   (x, y, z of each item); the terms lie in all_exponents (d entries each)
//   and all_coeffs in that order.
// Output: result_shapes holds F, then the 3F counts of the field series (x, y,
// z of each point), the terms in that order; *total_result_terms_out is their
// sum. The three arrays are allocated with new[] at exact size (never null)
// and belong to the caller after a normal return; on an exception nothing is
// handed out and nothing leaks.
// The arrays carry no lengths, so their being as long as the counts say is
// the caller's duty (the Python module checks it against the NumPy sizes
// first). What is checked here: L < P throws std::invalid_argument; negative
// point or term counts, or a negative dimension with terms, throw
// std::length_error or std::bad_array_new_length before anything is
// computed. A failure on a worker thread (std::bad_alloc, ...) stops the
// remaining pairs and is rethrown here.
ZYN_EXPORT void biot_savart_c(const int32_t* all_exponents, const complex_t* all_coeffs,
                              const int32_t* shapes, int32_t** result_exps, complex_t** result_coeffs,
                              int32_t** result_shapes, size_t* total_result_terms_out);

#endif  // ZYN_C_BACKEND_H
