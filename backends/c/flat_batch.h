// Reading the flat element batch into series and writing the output batch.
#ifndef ZYN_FLAT_BATCH_H
#define ZYN_FLAT_BATCH_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "batch_layout.h"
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

// Allocates the three output arrays at their exact sizes (never null) and
// hands them out only once all are filled.
void pack_output_batch(const std::vector<OwnedSeries>& fields, size_t n_field_points, int dimension,
                       int32_t** result_exps, complex_t** result_coeffs, int32_t** result_shapes,
                       size_t* total_result_terms_out);

}  // namespace zyn::detail

#endif  // ZYN_FLAT_BATCH_H
