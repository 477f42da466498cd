// The flat batch layouts both engines read and write, and their checks.
#ifndef ZYN_BATCH_LAYOUT_H
#define ZYN_BATCH_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zyn::detail {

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

// The element batch (biot_savart_c's input): shapes = n_source_points,
// n_dl_vectors, n_field_points, dimension, then the term counts of the 3P
// source, 3L dl and 3F field-point series (x, y, z of each item).
const BatchLayout& field_batch_layout();

// The segment batch: shapes = n_segments, n_field_points, dimension, then the
// term counts of the segments' start points (x, y, z each), their end points,
// their currents (one series each) and the field points.
const BatchLayout& segment_batch_layout();

// The number of series a batch of `layout` announces in its header.
size_t series_count(const BatchLayout& layout, const int32_t* shapes);

// The output batch: its counts array holds n_field_points, then the term
// count of component c (x, y, z) at field point i at output_count_entry(i, c);
// the terms follow in the same order. Both engines write it.
constexpr size_t output_counts_length(size_t n_field_points) { return 3 * n_field_points + 1; }
constexpr size_t output_count_entry(size_t field_point, size_t component) {
    return 1 + 3 * field_point + component;
}

// Each source reads its dl vector by index; without one it would read past
// the dl group. Throws std::invalid_argument.
void require_dl_vector_per_source(int64_t n_source_points, int64_t n_dl_vectors);

// Check a batch against the lengths of its three arrays (in elements) before
// anything is computed; they throw std::invalid_argument naming the
// offending entry.
void validate_input_batch(const int32_t* shapes, size_t shapes_len, size_t exponents_len, size_t coeffs_len);
void validate_segment_batch(const int32_t* shapes, size_t shapes_len, size_t exponents_len,
                            size_t coeffs_len);

}  // namespace zyn::detail

#endif  // ZYN_BATCH_LAYOUT_H
