// The flat batches of biot_savart_c: input batches built series by series,
// and an owner of the output arrays that reads them through the kernel's
// layout of the counts.
#ifndef ZYN_TEST_SUPPORT_FLAT_BATCHES_H
#define ZYN_TEST_SUPPORT_FLAT_BATCHES_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "batch_layout.h"
#include "c_backend.h"
#include "flat_batch.h"
#include "series_terms.h"

namespace zyn::test {

// Series are appended group by group (source points, dl vectors, field
// points), three components per item, exactly as the flat layout orders them.
struct InputBatch {
    std::vector<int32_t> shapes;
    std::vector<int32_t> exponents;
    std::vector<complex_t> coeffs;

    InputBatch(int32_t n_source_points, int32_t n_dl_vectors, int32_t n_field_points, int32_t dimension)
        : shapes{n_source_points, n_dl_vectors, n_field_points, dimension} {}

    int dimension() const { return shapes[3]; }

    InputBatch& series(const Terms& terms) {
        shapes.push_back(static_cast<int32_t>(terms.size()));
        for (const Term& term : terms) {
            exponents.insert(exponents.end(), term.exponents.begin(), term.exponents.end());
            coeffs.push_back(term.coeff);
        }
        return *this;
    }

    // Three constant series; zero components are empty series.
    InputBatch& constant_vector(double x, double y, double z) {
        for (const double value : {x, y, z}) series(constant(value, dimension()));
        return *this;
    }
};

// The batch as the kernel reads it.
inline zyn::detail::FieldInput unpack(const InputBatch& batch) {
    return zyn::detail::unpack_field_input(batch.exponents.data(), batch.coeffs.data(), batch.shapes.data());
}

// biot_savart_c and every function with its contract.
using FieldEngine = void (*)(const int32_t*, const complex_t*, const int32_t*, int32_t**, complex_t**,
                             int32_t**, size_t*);

// The three new[]-allocated arrays of an output batch, which belong to the
// caller of the function that wrote them.
class OutputBatch {
public:
    OutputBatch() = default;
    OutputBatch(OutputBatch&& other) noexcept { take(other); }
    OutputBatch& operator=(OutputBatch&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    OutputBatch(const OutputBatch&) = delete;
    OutputBatch& operator=(const OutputBatch&) = delete;
    ~OutputBatch() { release(); }

    // writer(&exponents, &coeffs, &counts, &total_terms) fills the arrays,
    // as biot_savart_c's last four arguments; terms have `dimension` exponents.
    template <typename Writer>
    void receive(int dimension, Writer&& writer) {
        release();
        dimension_ = dimension;
        writer(&exponents_, &coeffs_, &counts_, &total_terms_);
    }

    // As before any writer ran, or after one that threw.
    bool unset() const {
        return exponents_ == nullptr && coeffs_ == nullptr && counts_ == nullptr && total_terms_ == 0;
    }
    bool allocated() const { return exponents_ != nullptr && coeffs_ != nullptr && counts_ != nullptr; }

    size_t total_terms() const { return total_terms_; }
    size_t n_field_points() const { return static_cast<size_t>(counts_[0]); }
    std::vector<int32_t> counts() const {
        return {counts_, counts_ + zyn::detail::output_counts_length(n_field_points())};
    }
    size_t term_count(size_t point, size_t component) const {
        return static_cast<size_t>(counts_[zyn::detail::output_count_entry(point, component)]);
    }
    std::vector<int32_t> exponents() const {
        return {exponents_, exponents_ + total_terms_ * static_cast<size_t>(dimension_)};
    }
    std::vector<complex_t> coeffs() const { return {coeffs_, coeffs_ + total_terms_}; }

    // A view of one field series, valid while this owner holds the arrays.
    ZynDataC series(size_t point, size_t component) const {
        const size_t entry = zyn::detail::output_count_entry(point, component);
        size_t offset = 0;
        for (size_t e = zyn::detail::output_count_entry(0, 0); e < entry; ++e) {
            offset += static_cast<size_t>(counts_[e]);
        }
        return {exponents_ + offset * static_cast<size_t>(dimension_), coeffs_ + offset,
                static_cast<size_t>(counts_[entry]), dimension_};
    }

private:
    void release() {
        delete[] exponents_;
        delete[] coeffs_;
        delete[] counts_;
        exponents_ = nullptr;
        coeffs_ = nullptr;
        counts_ = nullptr;
        total_terms_ = 0;
    }
    void take(OutputBatch& other) {
        exponents_ = std::exchange(other.exponents_, nullptr);
        coeffs_ = std::exchange(other.coeffs_, nullptr);
        counts_ = std::exchange(other.counts_, nullptr);
        total_terms_ = std::exchange(other.total_terms_, 0);
        dimension_ = other.dimension_;
    }

    int32_t* exponents_ = nullptr;
    complex_t* coeffs_ = nullptr;
    int32_t* counts_ = nullptr;
    size_t total_terms_ = 0;
    int dimension_ = 0;
};

inline void evaluate_into(OutputBatch& output, const InputBatch& batch, FieldEngine engine = biot_savart_c) {
    output.receive(batch.dimension(),
                   [&](int32_t** exponents, complex_t** coeffs, int32_t** counts, size_t* total_terms) {
                       engine(batch.exponents.data(), batch.coeffs.data(), batch.shapes.data(), exponents,
                              coeffs, counts, total_terms);
                   });
}

inline OutputBatch evaluate(const InputBatch& batch, FieldEngine engine = biot_savart_c) {
    OutputBatch output;
    evaluate_into(output, batch, engine);
    return output;
}

}  // namespace zyn::test

#endif  // ZYN_TEST_SUPPORT_FLAT_BATCHES_H
