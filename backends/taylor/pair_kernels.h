// What one (field point, source) pair adds to the field at that point:
// 1e-7 * dl x r * (r.r)^(-3/2) with r = field point - source point.
#ifndef ZYN_TAYLOR_PAIR_KERNELS_H
#define ZYN_TAYLOR_PAIR_KERNELS_H

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "checkpoint.h"
#include "engine_constants.h"
#include "length_scale.h"
#include "monomial_basis.h"
#include "plain_scans.h"
#include "truncated_series.h"

namespace zyn::taylor {

// A pair whose r.r has a constant term of at most this fraction of the
// problem's squared extent (a field point on its source, to 1e-8 of the
// extent) contributes nothing.
constexpr double on_element_tolerance = 1e-16;

// The constant terms of a series list, read as values[s].
template <typename Scalar>
struct ConstantTerms {
    const SeriesList<Scalar>* list;
    size_t size() const { return list->size(); }
    Scalar operator[](size_t s) const { return constant_of((*list)[s]); }
};

// Plain numbers, read as values[s].
struct PlainValues {
    const double* values;
    size_t n;
    size_t size() const { return n; }
    double operator[](size_t s) const { return values[s]; }
};

// The largest magnitude among groups of values.
template <typename Values>
double largest_value(std::initializer_list<Values> groups) {
    double largest = 0;
    for (const Values& group : groups) {
        for (size_t s = 0; s < group.size(); ++s) largest = std::max(largest, magnitude_bound(group[s]));
    }
    return largest;
}

// The squared diagonal of the box around groups of vectors' values
// (components c at 3 * p + c), real and imaginary parts alike, a vector a
// step.
template <typename Values>
double squared_extent(std::initializer_list<Values> groups) {
    double low[6], high[6];
    std::fill(low, low + 6, INFINITY);
    std::fill(high, high + 6, -INFINITY);
    for (const Values& group : groups) {
        for (size_t s = 0; s + 3 <= group.size(); s += 3) {
            for (size_t axis = 0; axis < 3; ++axis) {
                const std::complex<double> value(group[s + axis]);
                low[axis] = std::min(low[axis], value.real());
                high[axis] = std::max(high[axis], value.real());
                low[3 + axis] = std::min(low[3 + axis], value.imag());
                high[3 + axis] = std::max(high[3 + axis], value.imag());
            }
        }
    }
    double squared = 0;
    for (size_t axis = 0; axis < 6; ++axis) {
        if (high[axis] > low[axis]) squared += (high[axis] - low[axis]) * (high[axis] - low[axis]);
    }
    return squared;
}

// The same for plain numbers, by the vector scans of plain_scans.h.
inline double largest_value(std::initializer_list<PlainValues> groups) {
    double largest = 0;
    for (const PlainValues& group : groups)
        largest = std::max(largest, largest_magnitude(group.values, group.n));
    return largest;
}

inline double squared_extent(std::initializer_list<PlainValues> groups) {
    double low[3] = {INFINITY, INFINITY, INFINITY}, high[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (const PlainValues& group : groups) widen_box(group.values, group.n, low, high);
    double squared = 0;
    for (size_t axis = 0; axis < 3; ++axis) {
        if (high[axis] > low[axis]) squared += (high[axis] - low[axis]) * (high[axis] - low[axis]);
    }
    return squared;
}

// The input series of one batch: component c of item p is entry 3 * p + c.
template <typename Scalar>
struct InputSeries {
    SeriesList<Scalar> source_points;
    SeriesList<Scalar> dl_vectors;
    SeriesList<Scalar> field_points;
    // Lengths are in units of 2^length_exponent (length_scale.h), dl too
    // (a current times a length).
    int length_exponent = 0;
    // A pair whose |r.r| is at most this, in those units, adds nothing.
    double coincident = 0;

    size_t n_sources() const { return source_points.size() / 3; }

    void use_own_length_unit() {
        using Terms = ConstantTerms<Scalar>;
        length_exponent =
            zyn::taylor::length_exponent(largest_value({Terms{&source_points}, Terms{&field_points}}));
        for (SeriesList<Scalar>* lengths : {&source_points, &dl_vectors, &field_points}) {
            lengths->scale(-length_exponent);
        }
        coincident = on_element_tolerance * squared_extent({Terms{&source_points}, Terms{&field_points}});
    }
};

// The work of one pair in Checkpoint units (about a nanosecond), measured on
// one core: plain numbers at order 0, and series, whose pairs cost a fixed
// part and a part per coefficient.
constexpr size_t value_pair_work = 8;
inline size_t series_pair_work(const MonomialBasis& basis) { return 300 + 35 * basis.size(); }

// Order 0, one block of sources at one field point (fx, fy, fz): c?[j] is
// the contribution of source j. Coordinates come as separate arrays, every
// pointer restrict, so that the loop compiles to vector code.
#define ZYN_BLOCK_CONTRIBUTIONS_PARAMETERS(Scalar)                                                        \
    const Scalar *__restrict sx, const Scalar *__restrict sy, const Scalar *__restrict sz,                \
        const Scalar *__restrict dx, const Scalar *__restrict dy, const Scalar *__restrict dz, Scalar fx, \
        Scalar fy, Scalar fz, double coincident, size_t n, Scalar *__restrict cx, Scalar *__restrict cy,  \
        Scalar *__restrict cz

template <typename Scalar>
inline void block_contributions(ZYN_BLOCK_CONTRIBUTIONS_PARAMETERS(Scalar)) {
    for (size_t j = 0; j < n; ++j) {
        const Scalar rx = fx - sx[j], ry = fy - sy[j], rz = fz - sz[j];
        const Scalar r2 = rx * rx + ry * ry + rz * rz;
        // (r.r)^(-3/2) on the principal branch is 1 / (r2 sqrt(r2)). Selects,
        // not a branch, keep the loop vector code.
        const bool apart = std::abs(r2) > coincident;
        const Scalar denominator = apart ? r2 * std::sqrt(r2) : Scalar(1);
        const Scalar scale = (apart ? Scalar(mu_0_4pi) : Scalar(0)) / denominator;
        cx[j] = (dy[j] * rz - dz[j] * ry) * scale;
        cy[j] = (dz[j] * rx - dx[j] * rz) * scale;
        cz[j] = (dx[j] * ry - dy[j] * rx) * scale;
    }
}

// The real case, compiled for the widest vector unit the processor has.
void block_contributions_real(ZYN_BLOCK_CONTRIBUTIONS_PARAMETERS(double));

// Order 0: plain numbers, no series at all. Each block's contributions are
// added one after another, in source order.
template <typename Scalar>
class ValuePairKernel {
public:
    static constexpr size_t block = 64;

    ValuePairKernel(const InputSeries<Scalar>& input, Checkpoint& checkpoint)
        : checkpoint_(checkpoint),
          coincident_(input.coincident),
          sources_(coordinates(input.source_points)),
          dl_(coordinates(input.dl_vectors)),
          field_points_(coordinates(input.field_points)) {}

    // out[c] += the contributions of sources [first, last) at `point`.
    void add_sources(size_t point, size_t first, size_t last, Scalar* out) const {
        const Scalar fx = field_points_[0][point], fy = field_points_[1][point], fz = field_points_[2][point];
        Scalar cx[block], cy[block], cz[block];
        for (size_t start = first; start < last; start += block) {
            const size_t n = std::min(block, last - start);
            checkpoint_.spend(n * value_pair_work);
            const Scalar *sx = &sources_[0][start], *sy = &sources_[1][start], *sz = &sources_[2][start];
            const Scalar *dx = &dl_[0][start], *dy = &dl_[1][start], *dz = &dl_[2][start];
            if constexpr (std::is_same_v<Scalar, double>) {
                block_contributions_real(sx, sy, sz, dx, dy, dz, fx, fy, fz, coincident_, n, cx, cy, cz);
            } else {
                block_contributions(sx, sy, sz, dx, dy, dz, fx, fy, fz, coincident_, n, cx, cy, cz);
            }
            for (size_t j = 0; j < n; ++j) {
                out[0] += cx[j];
                out[1] += cy[j];
                out[2] += cz[j];
            }
        }
    }

private:
    // Coordinate c of every item, from the constant terms of its series.
    static std::array<std::vector<Scalar>, 3> coordinates(const SeriesList<Scalar>& group) {
        std::array<std::vector<Scalar>, 3> values;
        for (size_t c = 0; c < 3; ++c) values[c].assign(group.size() / 3, Scalar(0));
        for (size_t s = 0; s < group.size(); ++s) values[s % 3][s / 3] = constant_of(group[s]);
        return values;
    }

    Checkpoint& checkpoint_;
    double coincident_;
    std::array<std::vector<Scalar>, 3> sources_, dl_, field_points_;
};

// Order >= 1: truncated series over `basis`. One instance per thread: it
// owns the scratch series of a pair.
template <typename Scalar>
class SeriesPairKernel {
public:
    // The dense series of basis.size() coefficients it holds, which the
    // memory estimates count.
    static constexpr size_t scratch_series = 6;

    SeriesPairKernel(const MonomialBasis& basis, const InputSeries<Scalar>& input, Checkpoint& checkpoint)
        : basis_(basis), input_(input), checkpoint_(checkpoint), inner_(inner_checkpoint(basis, checkpoint)) {
        const std::array series{&r_[0], &r_[1], &r_[2], &u_, &g_, &cross_};
        static_assert(std::tuple_size_v<decltype(series)> == scratch_series);
        for (std::vector<Scalar>* dense : series) *dense = zeros<Scalar>(basis.size(), checkpoint);
    }

    size_t coefficients() const { return basis_.size(); }

    // out[c * size + i] += coefficient i of component c, for sources [first, last).
    void add_sources(size_t point, size_t first, size_t last, Scalar* out) {
        for (size_t j = first; j < last; ++j) {
            checkpoint_.spend(series_pair_work(basis_));
            add_pair(point, j, out);
        }
    }

private:
    void add_pair(size_t point, size_t source, Scalar* out) {
        form_separation(point, source);
        std::fill(u_.begin(), u_.end(), Scalar(0));
        for (size_t c = 0; c < 3; ++c) {
            multiply_add(basis_, r_terms_[c], r_[c].data(), Scalar(1), u_.data(), inner_);
        }
        if (std::abs(u_[0]) > input_.coincident) {
            collect_terms(u_, u_terms_);
            power(basis_, u_terms_, u_[0], -1.5, g_, inner_);
            for (size_t c = 0; c < 3; ++c) add_cross_component(source, c, out + c * basis_.size());
        }
        clear_separation();
    }

    void form_separation(size_t point, size_t source) {
        for (size_t c = 0; c < 3; ++c) {
            subtract_terms(input_.field_points[3 * point + c], input_.source_points[3 * source + c],
                           r_terms_[c]);
            for (const Term<Scalar>& term : r_terms_[c]) r_[c][term.index] = term.value;
        }
    }

    void clear_separation() {
        for (size_t c = 0; c < 3; ++c) {
            for (const Term<Scalar>& term : r_terms_[c]) r_[c][term.index] = Scalar(0);
        }
    }

    // Component c of dl x r is dl_(c+1) r_(c+2) - dl_(c+2) r_(c+1).
    void add_cross_component(size_t source, size_t c, Scalar* out) {
        const size_t next = (c + 1) % 3, after = (c + 2) % 3;
        std::fill(cross_.begin(), cross_.end(), Scalar(0));
        multiply_add(basis_, input_.dl_vectors[3 * source + next], r_[after].data(), Scalar(1), cross_.data(),
                     inner_);
        multiply_add(basis_, input_.dl_vectors[3 * source + after], r_[next].data(), Scalar(-1),
                     cross_.data(), inner_);
        collect_terms(cross_, cross_terms_);
        multiply_add(basis_, cross_terms_, g_.data(), Scalar(mu_0_4pi), out, inner_);
    }

    const MonomialBasis& basis_;
    const InputSeries<Scalar>& input_;
    Checkpoint& checkpoint_;
    Checkpoint* inner_;
    std::vector<Scalar> r_[3];
    SparseSeries<Scalar> r_terms_[3];
    std::vector<Scalar> u_, g_, cross_;
    SparseSeries<Scalar> u_terms_, cross_terms_;
};

}  // namespace zyn::taylor

#endif  // ZYN_TAYLOR_PAIR_KERNELS_H
