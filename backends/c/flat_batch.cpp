/*
 * Converts between the flat batch arrays and one series per vector component, in both directions.
 * Reading sizes three groups from the header, then fills them in the order source, dl, field, with
 * a single term offset running through all three. Writing measures the field series first, then
 * allocates and joins them end to end. Both directions copy the terms, so series and flat arrays
 * share no memory. Reading sees no array lengths and relies on the counts matching the data.
 */
#include "flat_batch.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace zyn::detail {

namespace {

// The working array of one group: 3 * n_items zeroed records. A negative
// count becomes a huge size and fails with std::length_error.
std::vector<OwnedSeries> working_group(int64_t n_items) {
    // The product is taken in 64 bits, where three times an int32 count fits; in 32 bits 3 *
    // 715827883 would already overflow.
    return std::vector<OwnedSeries>(static_cast<size_t>(3 * n_items));
}

// Fills the series of one group in count order; `offset` is the running term
// position, carried across the groups.
const int32_t* read_group(std::vector<OwnedSeries>& group, const int32_t* counts, int dimension,
                          const int32_t* all_exponents, const complex_t* all_coeffs, size_t& offset) {
    const size_t d = static_cast<size_t>(dimension);
    for (OwnedSeries& slot : group) {
        // A negative count becomes a huge size: create_zyn_data rejects it.
        const size_t n_terms = static_cast<size_t>(static_cast<int64_t>(*counts++));
        slot = OwnedSeries(create_zyn_data(dimension, n_terms));
        // An empty series has no arrays to fill and takes no room in the batch, so the offset
        // stays.
        if (n_terms == 0) continue;
        ZynDataC& series = *slot.get_mut();
        // copy_n, not memcpy: with dimension 0 the exponent array may be null.
        std::copy_n(all_exponents + offset * d, n_terms * d, series.exponents);
        std::copy_n(all_coeffs + offset, n_terms, series.coeffs);
        // Counts 2, 0, 1 in dimension 3 read terms from offsets 0 and 2, that is, exponents from
        // entries 0 and 6.
        offset += n_terms;
    }
    // Now points at the first count of the next group.
    return counts;
}

}  // namespace

FieldInput unpack_field_input(const int32_t* all_exponents, const complex_t* all_coeffs,
                              const int32_t* shapes) {
    const int64_t n_source_points = shapes[0];
    const int64_t n_dl_vectors = shapes[1];
    const int64_t n_field_points = shapes[2];
    FieldInput input;
    input.dimension = shapes[3];
    input.source_points = working_group(n_source_points);
    input.dl_vectors = working_group(n_dl_vectors);
    input.field_points = working_group(n_field_points);
    input.n_source_points = static_cast<size_t>(n_source_points);
    input.n_field_points = static_cast<size_t>(n_field_points);
    // Each source is later paired with the dl vector of the same index. Running after the
    // allocations lets a negative count fail there first, as std::length_error.
    require_dl_vector_per_source(n_source_points, n_dl_vectors);

    size_t offset = 0;
    const int32_t* counts = shapes + 4;
    for (std::vector<OwnedSeries>* group : {&input.source_points, &input.dl_vectors, &input.field_points}) {
        // Surplus dl vectors are unpacked too, because the field-point terms lie behind them.
        counts = read_group(*group, counts, input.dimension, all_exponents, all_coeffs, offset);
    }
    return input;
}

void pack_output_batch(const std::vector<OwnedSeries>& fields, size_t n_field_points, int dimension,
                       int32_t** result_exps, complex_t** result_coeffs, int32_t** result_shapes,
                       size_t* total_result_terms_out) {
    const size_t d = static_cast<size_t>(dimension);
    size_t total_terms = 0;
    for (const OwnedSeries& series : fields) {
        // Count entries are int32, so a larger size would not survive the cast below. Testing
        // before any allocation leaves nothing to undo.
        if (series->n_terms > static_cast<size_t>(INT32_MAX)) {
            throw std::length_error("a field series has more terms than a count entry can hold");
        }
        total_terms += series->n_terms;
    }
    if (d != 0 && total_terms > SIZE_MAX / d) throw std::bad_array_new_length();

    // If a later allocation throws, the arrays already made are freed on the way out. A size of 0
    // still gives a non-null pointer.
    std::unique_ptr<int32_t[]> exps(new int32_t[total_terms * d]);
    std::unique_ptr<complex_t[]> coeffs(new complex_t[total_terms]);
    std::unique_ptr<int32_t[]> counts(new int32_t[output_counts_length(n_field_points)]);
    counts[0] = static_cast<int32_t>(n_field_points);
    size_t offset = 0;
    for (size_t s = 0; s < fields.size(); ++s) {
        const ZynDataC& series = *fields[s];
        // Series 7, for example, is component 1 of point 2.
        counts[output_count_entry(s / 3, s % 3)] = static_cast<int32_t>(series.n_terms);
        // Skips the null pointers of an empty series, which memcpy must not be given.
        if (series.n_terms == 0) continue;
        std::memcpy(exps.get() + offset * d, series.exponents, series.n_terms * d * sizeof(int32_t));
        std::memcpy(coeffs.get() + offset, series.coeffs, series.n_terms * sizeof(complex_t));
        offset += series.n_terms;
    }
    *total_result_terms_out = total_terms;
    *result_exps = exps.release();
    *result_coeffs = coeffs.release();
    *result_shapes = counts.release();
}

}  // namespace zyn::detail
