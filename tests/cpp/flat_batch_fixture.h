// Input batches built series by series, and an owner for the output arrays
// of biot_savart_c.
#ifndef ZYN_TESTS_FLAT_BATCH_FIXTURE_H
#define ZYN_TESTS_FLAT_BATCH_FIXTURE_H

#include <cstdint>
#include <utility>
#include <vector>

#include "c_backend.h"

namespace zyn::testing {

// One term: its exponent vector and coefficient.
using Term = std::pair<std::vector<int32_t>, complex_t>;
using Terms = std::vector<Term>;

// Series are appended group by group (source points, dl vectors, field
// points), three components per item, exactly as the flat layout orders them.
struct InputBatch {
    std::vector<int32_t> shapes;
    std::vector<int32_t> exponents;
    std::vector<complex_t> coeffs;

    InputBatch(int32_t n_source_points, int32_t n_dl_vectors, int32_t n_field_points,
               int32_t dimension)
        : shapes{n_source_points, n_dl_vectors, n_field_points, dimension} {}

    InputBatch& series(const Terms& terms) {
        shapes.push_back(static_cast<int32_t>(terms.size()));
        for (const Term& term : terms) {
            exponents.insert(exponents.end(), term.first.begin(), term.first.end());
            coeffs.push_back(term.second);
        }
        return *this;
    }

    // A vector of three constant series; zero components are empty series.
    InputBatch& constant_vector(double x, double y, double z, int dimension) {
        for (const double value : {x, y, z}) {
            series(value == 0.0 ? Terms{}
                                : Terms{{std::vector<int32_t>(static_cast<size_t>(dimension), 0),
                                         complex_t(value, 0.0)}});
        }
        return *this;
    }
};

struct FieldResult {
    int32_t* exponents = nullptr;
    complex_t* coeffs = nullptr;
    int32_t* shapes = nullptr;
    size_t total_terms = 0;

    FieldResult() = default;
    FieldResult(const FieldResult&) = delete;
    FieldResult& operator=(const FieldResult&) = delete;
    ~FieldResult() {
        delete[] exponents;
        delete[] coeffs;
        delete[] shapes;
    }
};

inline void run_biot_savart(const InputBatch& batch, FieldResult& result) {
    biot_savart_c(batch.exponents.data(), batch.coeffs.data(), batch.shapes.data(),
                  &result.exponents, &result.coeffs, &result.shapes, &result.total_terms);
}

}  // namespace zyn::testing

#endif  // ZYN_TESTS_FLAT_BATCH_FIXTURE_H
