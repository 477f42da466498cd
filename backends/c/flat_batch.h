// Reading the flat input batch into series and writing the output batch.
#ifndef ZYN_FLAT_BATCH_H
#define ZYN_FLAT_BATCH_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "c_backend.h"
#include "owned_series.h"

namespace zyn::detail {

struct FieldInput {
    int dimension = 0;
    size_t n_source_points = 0;
    size_t n_field_points = 0;
    // Component c of point or vector p is entry 3 * p + c.
    std::vector<OwnedSeries> source_points;
    std::vector<OwnedSeries> dl_vectors;
    std::vector<OwnedSeries> field_points;
};

FieldInput unpack_field_input(const int32_t* all_exponents, const complex_t* all_coeffs,
                              const int32_t* shapes);

// The output batch: its counts array holds n_field_points, then the term
// count of component c (x, y, z) at field point i at output_count_entry(i, c);
// the terms follow in the same order. Both engines write it.
constexpr size_t output_counts_length(size_t n_field_points) { return 3 * n_field_points + 1; }
constexpr size_t output_count_entry(size_t field_point, size_t component) {
    return 1 + 3 * field_point + component;
}

// Allocates the three output arrays at their exact sizes (never null) and
// hands them out only once all are filled.
void pack_output_batch(const std::vector<OwnedSeries>& fields, size_t n_field_points, int dimension,
                       int32_t** result_exps, complex_t** result_coeffs, int32_t** result_shapes,
                       size_t* total_result_terms_out);

// A flat input batch: a header of counts ending with the dimension, then the
// term counts of each group's series, group by group.
struct BatchGroup {
    const char* name;    // one item, as messages name it: "field point"
    size_t count_entry;  // the header entry holding the number of items
    size_t components;   // series per item: 3 for a vector, 1 for a number
};
struct BatchLayout {
    std::vector<const char*> header_names;
    std::vector<BatchGroup> groups;
};

// The layout of biot_savart_c's input batch.
const BatchLayout& field_batch_layout();

// The checks of a batch against the lengths of its three arrays (in
// elements), before anything is computed; they throw std::invalid_argument
// naming the offending entry. The header first, then the term counts.
void validate_batch_header(const BatchLayout& layout, const int32_t* shapes, size_t shapes_len);
void validate_batch_counts(const BatchLayout& layout, const int32_t* shapes, size_t shapes_len,
                           size_t exponents_len, size_t coeffs_len);

// Checks an input batch against the lengths of its three arrays (in
// elements) before anything is computed; throws std::invalid_argument
// naming the offending entry.
void validate_input_batch(const int32_t* shapes, size_t shapes_len, size_t exponents_len, size_t coeffs_len);

}  // namespace zyn::detail

#endif  // ZYN_FLAT_BATCH_H
