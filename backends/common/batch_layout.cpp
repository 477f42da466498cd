/*
 * Describes the two flat input batches as tables of header names and series groups, and checks a
 * batch against its table before anything is computed. A check runs in two stages, header then
 * term counts, because the number of term counts is itself computed from the header. Failures
 * leave through reject as std::invalid_argument, with a message naming the entry or array at
 * fault. The field batch has one more test between the stages, on its dl vectors.
 */
#include "batch_layout.h"

#include <stdexcept>
#include <string>

namespace zyn::detail {

namespace {

constexpr int64_t max_point_count = 715827882;  // keeps 3 * count + 1 within int32
constexpr const char component_names[3] = {'x', 'y', 'z'};

[[noreturn]] void reject(const std::string& message) { throw std::invalid_argument(message); }

// The count is widened to size_t before it reaches any product. A negative count would become a
// huge size, so the header must have passed validation first.
size_t group_series(const BatchGroup& group, const int32_t* shapes) {
    return group.components * static_cast<size_t>(shapes[group.count_entry]);
}

// Walks the groups, subtracting each size until the entry falls inside one. With a field header of
// 2, 2, 1, 3, entry 11 is series 7; the 6 source series leave 1, so it names dl vector 0,
// component y. Only header values are read, so the entry may lie past the end of shapes, but it
// must not lie inside the header, or the subtraction wraps.
std::string count_entry_name(const BatchLayout& layout, const int32_t* shapes, size_t entry) {
    size_t series = entry - layout.header_names.size();
    for (const BatchGroup& group : layout.groups) {
        const size_t group_size = group_series(group, shapes);
        if (series < group_size) {
            std::string name = "shapes[" + std::to_string(entry) + "] (term count of " + group.name + " " +
                               std::to_string(series / group.components);
            if (group.components > 1) name += std::string(", component ") + component_names[series % 3];
            return name + ")";
        }
        series -= group_size;
    }
    return "shapes[" + std::to_string(entry) + "]";
}

// The header first: once it passes, the group sizes it announces are sane.
void validate_batch_header(const BatchLayout& layout, const int32_t* shapes, size_t shapes_len) {
    const size_t header_len = layout.header_names.size();
    if (shapes_len < header_len) {
        std::string names;
        for (const char* name : layout.header_names) names += (names.empty() ? "" : ", ") + std::string(name);
        reject("shapes has " + std::to_string(shapes_len) + " entries; the header needs " +
               std::to_string(header_len) + " (" + names + ")");
    }
    for (size_t k = 0; k < header_len; ++k) {
        const std::string entry = "shapes[" + std::to_string(k) + "] (" + layout.header_names[k] + ")";
        if (shapes[k] < 0) reject(entry + " is negative: " + std::to_string(shapes[k]));
        // The last header entry, the dimension, is exempt from this cap, which bounds item counts
        // only.
        if (k + 1 < header_len && shapes[k] > max_point_count) {
            reject(entry + " is " + std::to_string(shapes[k]) + ", more than the layout allows (" +
                   std::to_string(max_point_count) + ")");
        }
    }
}

void validate_batch_counts(const BatchLayout& layout, const int32_t* shapes, size_t shapes_len,
                           size_t exponents_len, size_t coeffs_len) {
    const size_t header_len = layout.header_names.size();
    const size_t needed_counts = header_len + series_count(layout, shapes);
    if (shapes_len < needed_counts) {
        // Counts are stored in order, so index shapes_len is the first one missing.
        reject(count_entry_name(layout, shapes, shapes_len) + " is missing: shapes has " +
               std::to_string(shapes_len) + " entries, its header announces " +
               std::to_string(needed_counts));
    }
    size_t total_terms = 0;  // at most 10 * 715827882 * INT32_MAX: fits in size_t
    for (size_t k = header_len; k < needed_counts; ++k) {
        if (shapes[k] < 0) {
            reject(count_entry_name(layout, shapes, k) + " is negative: " + std::to_string(shapes[k]));
        }
        total_terms += static_cast<size_t>(shapes[k]);
    }
    // Both layouts end their header with the dimension, which is the number of exponents per term.
    const size_t d = static_cast<size_t>(shapes[header_len - 1]);
    // Dividing avoids the overflow being tested for, and makes the product below exact. Dimension
    // 0 needs no exponents and must not reach the division.
    if (d != 0 && total_terms > SIZE_MAX / d) {
        reject("the term counts add up to " + std::to_string(total_terms) +
               " terms, more exponents than can be addressed");
    }
    // Only a shortfall is refused here and below; longer arrays pass.
    if (exponents_len < total_terms * d) {
        reject("all_exponents has " + std::to_string(exponents_len) + " entries; the term counts need " +
               std::to_string(total_terms * d) + " (" + std::to_string(total_terms) + " terms of dimension " +
               std::to_string(d) + ")");
    }
    if (coeffs_len < total_terms) {
        reject("all_coeffs has " + std::to_string(coeffs_len) + " entries; the term counts need " +
               std::to_string(total_terms));
    }
}

}  // namespace

const BatchLayout& field_batch_layout() {
    // Each group is its name, the header index of its item count, and its series per item.
    static const BatchLayout layout{{"n_source_points", "n_dl_vectors", "n_field_points", "dimension"},
                                    {{"source point", 0, 3}, {"dl vector", 1, 3}, {"field point", 2, 3}}};
    return layout;
}

const BatchLayout& segment_batch_layout() {
    static const BatchLayout layout{
        {"n_segments", "n_field_points", "dimension"},
        {{"segment start", 0, 3}, {"segment end", 0, 3}, {"current", 0, 1}, {"field point", 1, 3}}};
    return layout;
}

size_t series_count(const BatchLayout& layout, const int32_t* shapes) {
    size_t n_series = 0;
    for (const BatchGroup& group : layout.groups) n_series += group_series(group, shapes);
    return n_series;
}

void require_dl_vector_per_source(int64_t n_source_points, int64_t n_dl_vectors) {
    // Surplus dl vectors are accepted.
    if (n_dl_vectors < n_source_points) {
        reject("shapes[1] (n_dl_vectors) is " + std::to_string(n_dl_vectors) +
               ", fewer than n_source_points (" + std::to_string(n_source_points) + ")");
    }
}

void validate_input_batch(const int32_t* shapes, size_t shapes_len, size_t exponents_len, size_t coeffs_len) {
    const BatchLayout& layout = field_batch_layout();
    validate_batch_header(layout, shapes, shapes_len);
    // Must follow the header check, which guarantees that both entries exist and are not negative.
    require_dl_vector_per_source(shapes[0], shapes[1]);
    validate_batch_counts(layout, shapes, shapes_len, exponents_len, coeffs_len);
}

void validate_segment_batch(const int32_t* shapes, size_t shapes_len, size_t exponents_len,
                            size_t coeffs_len) {
    const BatchLayout& layout = segment_batch_layout();
    validate_batch_header(layout, shapes, shapes_len);
    validate_batch_counts(layout, shapes, shapes_len, exponents_len, coeffs_len);
}

}  // namespace zyn::detail
