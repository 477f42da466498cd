// Random input batches for biot_savart_c whose field points keep well away
// from the sources, so that every separation has a sizeable constant term.
#ifndef ZYN_TEST_SUPPORT_RANDOM_FIELD_BATCHES_H
#define ZYN_TEST_SUPPORT_RANDOM_FIELD_BATCHES_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "c_backend.h"
#include "flat_batches.h"
#include "series_terms.h"

namespace zyn::test {

// A coordinate: empty, or a constant plus up to two random terms of degree 1
// to max_degree.
inline Terms sparse_coordinate(std::mt19937_64& rng, int dimension, int max_degree, double constant_value) {
    std::uniform_real_distribution<double> part(-0.3, 0.3);
    const int extra = std::uniform_int_distribution<int>(0, 2)(rng);
    if (constant_value == 0.0 && extra == 0) return {};
    Terms terms{{zero_exponents(dimension), complex_t(constant_value, 0.0)}};
    for (int t = 0; t < extra && dimension > 0; ++t) {
        std::vector<int32_t> v = zero_exponents(dimension);
        const size_t variable = std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng);
        v[variable] = std::uniform_int_distribution<int32_t>(1, max_degree)(rng);
        const bool repeated =
            std::any_of(terms.begin(), terms.end(), [&](const Term& term) { return term.exponents == v; });
        if (!repeated) terms.push_back({v, {part(rng), part(rng)}});
    }
    return terms;
}

// Sources near the origin with sparse terms, field points on a shell of
// radius 2 to 3.
inline InputBatch shell_batch(std::mt19937_64& rng, int32_t n_sources, int32_t n_field_points, int dimension,
                              int max_degree) {
    InputBatch batch(n_sources, n_sources, n_field_points, dimension);
    std::uniform_real_distribution<double> near(-0.5, 0.5), direction(-1.0, 1.0), radius(2.0, 3.0);
    for (int32_t item = 0; item < 2 * n_sources; ++item) {
        for (int c = 0; c < 3; ++c) batch.series(sparse_coordinate(rng, dimension, max_degree, near(rng)));
    }
    for (int32_t i = 0; i < n_field_points; ++i) {
        double p[3] = {direction(rng), direction(rng), direction(rng)};
        const double scale = radius(rng) / std::max(1e-3, std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
        for (double x : p) batch.series(sparse_coordinate(rng, dimension, max_degree, scale * x));
    }
    return batch;
}

// A complex constant and a real linear term in every variable, in canonical order.
inline Terms affine_coordinate(std::mt19937_64& rng, int dimension, double constant_value) {
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    Terms terms{{zero_exponents(dimension), complex_t(constant_value, 0.1 * value(rng))}};
    for (int v = dimension - 1; v >= 0; --v) {
        std::vector<int32_t> exponents = zero_exponents(dimension);
        exponents[static_cast<size_t>(v)] = 1;
        terms.push_back({exponents, complex_t(0.1 * value(rng), 0.0)});
    }
    return terms;
}

// Sources and dl vectors within the unit cube, field points 2 to 4 along
// each axis: every coordinate affine in every variable.
inline InputBatch affine_batch(std::mt19937_64& rng, int32_t n_sources, int32_t n_field_points,
                               int dimension) {
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    InputBatch batch(n_sources, n_sources, n_field_points, dimension);
    for (int32_t s = 0; s < 6 * n_sources; ++s) batch.series(affine_coordinate(rng, dimension, value(rng)));
    for (int32_t s = 0; s < 3 * n_field_points; ++s) {
        batch.series(affine_coordinate(rng, dimension, 3.0 + value(rng)));
    }
    return batch;
}

}  // namespace zyn::test

#endif  // ZYN_TEST_SUPPORT_RANDOM_FIELD_BATCHES_H
