#include "flat_batch.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace zyn::detail {

namespace {

constexpr int64_t max_point_count = 715827882;  // keeps 3 * count + 1 within int32
constexpr const char component_names[3] = {'x', 'y', 'z'};

// The working array of one group: 3 * n_items zeroed records. A negative
// count becomes a huge size and fails with std::length_error.
std::vector<OwnedSeries> working_group(int64_t n_items) {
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
        if (n_terms == 0) continue;
        ZynDataC& series = *slot.get_mut();
        // copy_n, not memcpy: with dimension 0 the exponent array may be null.
        std::copy_n(all_exponents + offset * d, n_terms * d, series.exponents);
        std::copy_n(all_coeffs + offset, n_terms, series.coeffs);
        offset += n_terms;
    }
    return counts;
}

[[noreturn]] void reject(const std::string& message) { throw std::invalid_argument(message); }

// Each source reads its dl vector by index; without one it would read past
// the dl group.
void require_dl_vector_per_source(int64_t n_source_points, int64_t n_dl_vectors) {
    if (n_dl_vectors < n_source_points) {
        reject("shapes[1] (n_dl_vectors) is " + std::to_string(n_dl_vectors) +
               ", fewer than n_source_points (" + std::to_string(n_source_points) + ")");
    }
}

std::string count_entry_name(const BatchLayout& layout, const int32_t* shapes, size_t entry) {
    size_t series = entry - layout.header_names.size();
    for (const BatchGroup& group : layout.groups) {
        const size_t group_size = group.components * static_cast<size_t>(shapes[group.count_entry]);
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
    require_dl_vector_per_source(n_source_points, n_dl_vectors);

    size_t offset = 0;
    const int32_t* counts = shapes + 4;
    for (std::vector<OwnedSeries>* group : {&input.source_points, &input.dl_vectors, &input.field_points}) {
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
        if (series->n_terms > static_cast<size_t>(INT32_MAX)) {
            throw std::length_error("a field series has more terms than a count entry can hold");
        }
        total_terms += series->n_terms;
    }
    if (d != 0 && total_terms > SIZE_MAX / d) throw std::bad_array_new_length();

    std::unique_ptr<int32_t[]> exps(new int32_t[total_terms * d]);
    std::unique_ptr<complex_t[]> coeffs(new complex_t[total_terms]);
    std::unique_ptr<int32_t[]> counts(new int32_t[output_counts_length(n_field_points)]);
    counts[0] = static_cast<int32_t>(n_field_points);
    size_t offset = 0;
    for (size_t s = 0; s < fields.size(); ++s) {
        const ZynDataC& series = *fields[s];
        counts[output_count_entry(s / 3, s % 3)] = static_cast<int32_t>(series.n_terms);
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
        if (k + 1 < header_len && shapes[k] > max_point_count) {
            reject(entry + " is " + std::to_string(shapes[k]) + ", more than the layout allows (" +
                   std::to_string(max_point_count) + ")");
        }
    }
}

void validate_batch_counts(const BatchLayout& layout, const int32_t* shapes, size_t shapes_len,
                           size_t exponents_len, size_t coeffs_len) {
    const size_t header_len = layout.header_names.size();
    size_t needed_counts = header_len;
    for (const BatchGroup& group : layout.groups) {
        needed_counts += group.components * static_cast<size_t>(shapes[group.count_entry]);
    }
    if (shapes_len < needed_counts) {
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
    const size_t d = static_cast<size_t>(shapes[header_len - 1]);
    if (d != 0 && total_terms > SIZE_MAX / d) {
        reject("the term counts add up to " + std::to_string(total_terms) +
               " terms, more exponents than can be addressed");
    }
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

const BatchLayout& field_batch_layout() {
    static const BatchLayout layout{{"n_source_points", "n_dl_vectors", "n_field_points", "dimension"},
                                    {{"source point", 0, 3}, {"dl vector", 1, 3}, {"field point", 2, 3}}};
    return layout;
}

void validate_input_batch(const int32_t* shapes, size_t shapes_len, size_t exponents_len, size_t coeffs_len) {
    const BatchLayout& layout = field_batch_layout();
    validate_batch_header(layout, shapes, shapes_len);
    require_dl_vector_per_source(shapes[0], shapes[1]);
    validate_batch_counts(layout, shapes, shapes_len, exponents_len, coeffs_len);
}

}  // namespace zyn::detail
