// What one (field point, straight segment) pair adds to the field: the exact
// field of a current I from a to b,
//   B = 1e-7 I (r1 x r2) (|r1| + |r2|) / (|r1| |r2| (|r1| |r2| + r1.r2)),
// r1 = p - a, r2 = p - b. Beside the segment (r1.r2 < 0) the last factor
// cancels badly, and |r1||r2| (|r1||r2| + r1.r2) = |r1||r2| |r1 x r2|^2 /
// (|r1||r2| - r1.r2) is used instead: both forms are exact, each is stable
// where it is used. On the segment's line outside it, r1 x r2 = 0 and so is
// the field; a field point on the segment itself, ends included (closer than
// 1e-8 of its length), gets nothing from it.
#ifndef ZYN_TAYLOR_SEGMENT_KERNELS_H
#define ZYN_TAYLOR_SEGMENT_KERNELS_H

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include "monomial_basis.h"
#include "pair_kernels.h"
#include "truncated_series.h"

namespace zyn::taylor {

// Squared distance from the wire, relative to the squared length, below
// which a field point counts as on the segment.
constexpr double on_segment_tolerance = 1e-16;

// The work of one (field point, segment) pair, as value_pair_work and
// series_pair_work (pair_kernels.h) are for elements.
constexpr size_t segment_value_pair_work = 12;
inline size_t segment_series_pair_work(const MonomialBasis& basis) { return 700 + 150 * basis.size(); }

// The input series of a segment batch: components of vectors at 3 * i + c.
template <typename Scalar>
struct SegmentInput {
    SeriesList<Scalar> starts;
    SeriesList<Scalar> ends;
    SeriesList<Scalar> currents;
    SeriesList<Scalar> field_points;
    // Lengths are in units of 2^length_exponent (length_scale.h).
    int length_exponent = 0;

    size_t n_sources() const { return currents.size(); }

    void use_own_length_unit() {
        using Terms = ConstantTerms<Scalar>;
        length_exponent =
            zyn::taylor::length_exponent(largest_value({Terms{&starts}, Terms{&ends}, Terms{&field_points}}));
        for (SeriesList<Scalar>* lengths : {&starts, &ends, &field_points}) lengths->scale(-length_exponent);
    }
};

inline double real_part(double value) { return value; }
inline double real_part(const std::complex<double>& value) { return value.real(); }

// 1 / |a - b| (0 for a segment of no length) from |a - b|^2.
template <typename Scalar>
Scalar inverse_length(Scalar length2) {
    return length2 == Scalar(0) ? Scalar(0) : Scalar(1) / std::sqrt(length2);
}

// The squared distance from the segment's line, |c|^2 / |a - b|^2 for
// c = r1 x (a - b), with c scaled before it is squared: the on-segment tests
// compare squared lengths, never fourth powers, which over- or underflow
// where squares do not.
template <typename T>
T squared_distance_from_line(T cx, T cy, T cz, T inverse_length) {
    const T x = cx * inverse_length, y = cy * inverse_length, z = cz * inverse_length;
    return x * x + y * y + z * z;
}

// Order 0, a block of segments at one field point. Segment data come as rows
// of one array (row k at data + k * stride, as segment_row_values orders
// them), read in place, and the contributions go to out + c * out_stride, so
// that two restrict pointers are all the loop needs to become vector code.
constexpr size_t segment_rows = 9;

// A segment's rows: ax ay az bx by bz current |a - b|^2 1 / |a - b|.
template <typename Scalar>
std::array<Scalar, segment_rows> segment_row_values(const std::array<Scalar, 3>& a,
                                                    const std::array<Scalar, 3>& b, Scalar current) {
    Scalar length2(0);
    for (size_t c = 0; c < 3; ++c) length2 += (a[c] - b[c]) * (a[c] - b[c]);
    return {a[0], a[1], a[2], b[0], b[1], b[2], current, length2, inverse_length(length2)};
}

template <typename Scalar>
inline void segment_block_contributions(const Scalar* __restrict data, size_t stride, Scalar fx, Scalar fy,
                                        Scalar fz, size_t n, Scalar* __restrict out, size_t out_stride) {
    for (size_t j = 0; j < n; ++j) {
        const Scalar r1x = fx - data[j], r1y = fy - data[stride + j], r1z = fz - data[2 * stride + j];
        const Scalar r2x = fx - data[3 * stride + j], r2y = fy - data[4 * stride + j],
                     r2z = fz - data[5 * stride + j];
        const Scalar ex = data[j] - data[3 * stride + j], ey = data[stride + j] - data[4 * stride + j],
                     ez = data[2 * stride + j] - data[5 * stride + j];
        const Scalar current = data[6 * stride + j], length2 = data[7 * stride + j];
        const Scalar u1 = r1x * r1x + r1y * r1y + r1z * r1z;
        const Scalar u2 = r2x * r2x + r2y * r2y + r2z * r2z;
        const Scalar d = r1x * r2x + r1y * r2y + r1z * r2z;
        // r1 x r2 = r1 x (a - b), which does not cancel far along the line.
        const Scalar cx = r1y * ez - r1z * ey, cy = r1z * ex - r1x * ez, cz = r1x * ey - r1y * ex;
        const Scalar cc = cx * cx + cy * cy + cz * cz;
        const Scalar p = std::sqrt(u1) * std::sqrt(u2);
        const Scalar sum = std::sqrt(u1) + std::sqrt(u2);
        const bool beside = real_part(d) < 0;
        const double tolerance = on_segment_tolerance * std::abs(length2);
        const Scalar distance2 = squared_distance_from_line(cx, cy, cz, data[8 * stride + j]);
        const bool on_segment = std::abs(u1) <= tolerance || std::abs(u2) <= tolerance ||
                                (beside && std::abs(distance2) <= tolerance);
        const Scalar numerator = beside ? sum * (p - d) : sum;
        const Scalar denominator = beside ? p * cc : p * (p + d);
        const Scalar scale = (on_segment ? Scalar(0) : Scalar(mu_0_4pi) * current * numerator) /
                             (on_segment ? Scalar(1) : denominator);
        out[j] = cx * scale;
        out[out_stride + j] = cy * scale;
        out[2 * out_stride + j] = cz * scale;
    }
}

// The real case, compiled for the widest vector unit the processor has.
void segment_block_contributions_real(const double* __restrict data, size_t stride, double fx, double fy,
                                      double fz, size_t n, double* __restrict out, size_t out_stride);

template <typename Scalar>
class SegmentValueKernel {
public:
    static constexpr size_t block = 64;

    SegmentValueKernel(const SegmentInput<Scalar>& input, Checkpoint& checkpoint)
        : checkpoint_(checkpoint), n_(input.n_sources()) {
        rows_.assign(segment_rows * n_, Scalar(0));
        for (size_t j = 0; j < n_; ++j) {
            std::array<Scalar, 3> a, b;
            for (size_t c = 0; c < 3; ++c) {
                a[c] = constant_of(input.starts[3 * j + c]);
                b[c] = constant_of(input.ends[3 * j + c]);
            }
            const auto values = segment_row_values(a, b, constant_of(input.currents[j]));
            for (size_t row = 0; row < segment_rows; ++row) rows_[row * n_ + j] = values[row];
        }
        for (size_t c = 0; c < 3; ++c) {
            field_points_[c].assign(input.field_points.size() / 3, Scalar(0));
            for (size_t i = 0; i < field_points_[c].size(); ++i) {
                field_points_[c][i] = constant_of(input.field_points[3 * i + c]);
            }
        }
    }

    void add_sources(size_t point, size_t first, size_t last, Scalar* out) {
        const Scalar fx = field_points_[0][point], fy = field_points_[1][point], fz = field_points_[2][point];
        for (size_t start = first; start < last; start += block) {
            const size_t n = std::min(block, last - start);
            checkpoint_.spend(n * segment_value_pair_work);
            const Scalar* rows = &rows_[start];
            if constexpr (std::is_same_v<Scalar, double>) {
                segment_block_contributions_real(rows, n_, fx, fy, fz, n, contributions_.data(), block);
            } else {
                segment_block_contributions(rows, n_, fx, fy, fz, n, contributions_.data(), block);
            }
            for (size_t j = 0; j < n; ++j) {
                for (size_t c = 0; c < 3; ++c) out[c] += contributions_[c * block + j];
            }
        }
    }

private:
    Checkpoint& checkpoint_;
    size_t n_;
    std::vector<Scalar> rows_;
    std::array<std::vector<Scalar>, 3> field_points_;
    std::array<Scalar, 3 * block> contributions_{};
};

// Order >= 1: the same formula in truncated series over `basis`; one
// instance per thread, owning the scratch series of a pair.
template <typename Scalar>
class SegmentSeriesKernel {
public:
    // Its dense series of basis.size() coefficients; the memory estimates
    // count them and the sparse terms of one (index and value: two more).
    static constexpr size_t dense_series = 23;
    static constexpr size_t scratch_series = dense_series + 2;

    SegmentSeriesKernel(const MonomialBasis& basis, const SegmentInput<Scalar>& input, Checkpoint& checkpoint)
        : basis_(basis), input_(input), checkpoint_(checkpoint), inner_(inner_checkpoint(basis, checkpoint)) {
        const std::array series{&r1_[0],     &r1_[1],    &r1_[2], &r2_[0], &r2_[1],  &r2_[2],
                                &c_[0],      &c_[1],     &c_[2],  &u1_,    &u2_,     &d_,
                                &cc_,        &n1_,       &n2_,    &p_,     &den_,    &inverse_,
                                &numerator_, &quotient_, &sum_,   &f_,     &scratch_};
        static_assert(std::tuple_size_v<decltype(series)> == dense_series);
        for (std::vector<Scalar>* dense : series) *dense = zeros<Scalar>(basis.size(), checkpoint);
    }

    void add_sources(size_t point, size_t first, size_t last, Scalar* out) {
        for (size_t j = first; j < last; ++j) {
            checkpoint_.spend(segment_series_pair_work(basis_));
            add_pair(point, j, out);
        }
    }

private:
    using Dense = std::vector<Scalar>;

    void add_pair(size_t point, size_t segment, Scalar* out) {
        form_separations(point, segment);
        dot(r1_terms_, r1_, u1_);
        dot(r2_terms_, r2_, u2_);
        dot(r1_terms_, r2_, d_);
        Scalar length2(0);
        for (size_t c = 0; c < 3; ++c) {
            const Scalar ab =
                constant_of(input_.ends[3 * segment + c]) - constant_of(input_.starts[3 * segment + c]);
            length2 += ab * ab;
        }
        const double tolerance = on_segment_tolerance * std::abs(length2);
        if (std::abs(u1_[0]) > tolerance && std::abs(u2_[0]) > tolerance) {
            form_cross_product(segment);
            const bool beside = real_part(d_[0]) < 0;
            if (!beside || std::abs(squared_distance_from_line(c_[0][0], c_[1][0], c_[2][0],
                                                               inverse_length(length2))) > tolerance) {
                form_factor(beside);
                add_field(segment, out);
            }
        }
        clear_separations();
    }

    void form_separations(size_t point, size_t segment) {
        for (size_t c = 0; c < 3; ++c) {
            const TermRange<Scalar> field_point = input_.field_points[3 * point + c];
            subtract_terms(field_point, input_.starts[3 * segment + c], r1_terms_[c]);
            subtract_terms(field_point, input_.ends[3 * segment + c], r2_terms_[c]);
            for (const Term<Scalar>& term : r1_terms_[c]) r1_[c][term.index] = term.value;
            for (const Term<Scalar>& term : r2_terms_[c]) r2_[c][term.index] = term.value;
        }
    }

    void clear_separations() {
        for (size_t c = 0; c < 3; ++c) {
            for (const Term<Scalar>& term : r1_terms_[c]) r1_[c][term.index] = Scalar(0);
            for (const Term<Scalar>& term : r2_terms_[c]) r2_[c][term.index] = Scalar(0);
        }
    }

    // out = a . b for vectors of series, a given by its terms.
    void dot(const SparseSeries<Scalar> (&a)[3], const Dense (&b)[3], Dense& out) {
        std::fill(out.begin(), out.end(), Scalar(0));
        for (size_t c = 0; c < 3; ++c) multiply_add(basis_, a[c], b[c].data(), Scalar(1), out.data(), inner_);
    }

    // c = r1 x (a - b), which is r1 x r2 without its cancellation far along
    // the line, and cc = c . c.
    void form_cross_product(size_t segment) {
        for (size_t c = 0; c < 3; ++c) {
            subtract_terms(input_.starts[3 * segment + c], input_.ends[3 * segment + c], edge_terms_[c]);
        }
        for (size_t c = 0; c < 3; ++c) {
            const size_t next = (c + 1) % 3, after = (c + 2) % 3;
            std::fill(c_[c].begin(), c_[c].end(), Scalar(0));
            multiply_add(basis_, edge_terms_[after], r1_[next].data(), Scalar(1), c_[c].data(), inner_);
            multiply_add(basis_, edge_terms_[next], r1_[after].data(), Scalar(-1), c_[c].data(), inner_);
            collect_terms(c_[c], c_terms_[c]);
        }
        dot(c_terms_, c_, cc_);
    }

    // f = (|r1| + |r2|) / (|r1||r2| (|r1||r2| + d)), or beside the segment
    // (|r1| + |r2|) (|r1||r2| - d) / (|r1||r2| |c|^2).
    void form_factor(bool beside) {
        root(u1_, n1_);
        root(u2_, n2_);
        product(n1_, n2_, p_);
        if (beside) {
            product(p_, cc_, den_);
            for (size_t i = 0; i < p_.size(); ++i) numerator_[i] = p_[i] - d_[i];
        } else {
            for (size_t i = 0; i < p_.size(); ++i) numerator_[i] = p_[i] + d_[i];
            product(p_, numerator_, den_);
            std::fill(numerator_.begin(), numerator_.end(), Scalar(0));
            numerator_[0] = Scalar(1);
        }
        collect_terms(den_, terms_);
        power(basis_, terms_, den_[0], -1.0, inverse_, inner_);
        product(numerator_, inverse_, quotient_);
        for (size_t i = 0; i < p_.size(); ++i) sum_[i] = n1_[i] + n2_[i];
        product(sum_, quotient_, f_);
    }

    void root(const Dense& u, Dense& out) {
        collect_terms(u, terms_);
        power(basis_, terms_, u[0], 0.5, out, inner_);
    }

    void product(const Dense& a, const Dense& b, Dense& out) {
        collect_terms(a, terms_);
        std::fill(out.begin(), out.end(), Scalar(0));
        multiply_add(basis_, terms_, b.data(), Scalar(1), out.data(), inner_);
    }

    // out_c += 1e-7 I c_c f.
    void add_field(size_t segment, Scalar* out) {
        std::fill(scratch_.begin(), scratch_.end(), Scalar(0));
        multiply_add(basis_, input_.currents[segment], f_.data(), Scalar(mu_0_4pi), scratch_.data(), inner_);
        for (size_t c = 0; c < 3; ++c) {
            multiply_add(basis_, c_terms_[c], scratch_.data(), Scalar(1), out + c * basis_.size(), inner_);
        }
    }

    const MonomialBasis& basis_;
    const SegmentInput<Scalar>& input_;
    Checkpoint& checkpoint_;
    Checkpoint* inner_;
    Dense r1_[3], r2_[3], c_[3];
    SparseSeries<Scalar> r1_terms_[3], r2_terms_[3], edge_terms_[3], c_terms_[3], terms_;
    Dense u1_, u2_, d_, cc_, n1_, n2_, p_, den_, inverse_, numerator_, quotient_, sum_, f_, scratch_;
};

}  // namespace zyn::taylor

#endif  // ZYN_TAYLOR_SEGMENT_KERNELS_H
