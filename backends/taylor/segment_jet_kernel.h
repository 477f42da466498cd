// What a block of constant sources adds to the Taylor expansion of the field
// in the field point's coordinates, for orders up to max_jet_order, in jets
// (segment_jets.h): straight segments by the closed form of
// segment_kernels.h, current elements by that of pair_kernels.h.
#ifndef ZYN_TAYLOR_SEGMENT_JET_KERNEL_H
#define ZYN_TAYLOR_SEGMENT_JET_KERNEL_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <vector>

#include "checkpoint.h"
#include "pair_kernels.h"
#include "segment_jets.h"
#include "segment_kernels.h"

namespace zyn::taylor {

// Constant sources as rows of one array: row k of source j at k * n + j.
struct JetRows {
    size_t n = 0;
    size_t n_rows = 0;
    std::vector<double> values;
};

// Segments' rows, as segment_row_values orders them.
inline JetRows segment_jet_rows(const double* starts, const double* ends, const double* currents,
                                size_t n_segments) {
    JetRows rows{n_segments, segment_rows, std::vector<double>(segment_rows * n_segments)};
    for (size_t j = 0; j < n_segments; ++j) {
        const std::array<double, 3> a{starts[3 * j], starts[3 * j + 1], starts[3 * j + 2]};
        const std::array<double, 3> b{ends[3 * j], ends[3 * j + 1], ends[3 * j + 2]};
        const auto row_values = segment_row_values(a, b, currents[j]);
        for (size_t row = 0; row < segment_rows; ++row) rows.values[row * n_segments + j] = row_values[row];
    }
    return rows;
}

// Elements' rows: the point, dl, and the |r.r| at or below which a pair adds
// nothing (InputSeries::coincident).
constexpr size_t element_rows = 7;
inline JetRows element_jet_rows(const double* points, const double* dl, double coincident,
                                size_t n_elements) {
    JetRows rows{n_elements, element_rows, std::vector<double>(element_rows * n_elements)};
    for (size_t j = 0; j < n_elements; ++j) {
        for (size_t c = 0; c < 3; ++c) {
            rows.values[c * n_elements + j] = points[3 * j + c];
            rows.values[(3 + c) * n_elements + j] = dl[3 * j + c];
        }
        rows.values[6 * n_elements + j] = coincident;
    }
    return rows;
}

// The jet of (r1 + h).(r2 + h) for constant r1, r2.
template <int N>
void dot_plus_h(const Lanes (&r1)[3], const Lanes (&r2)[3], Jet<N>& out) {
    set_zero(out);
    out.c[0] = r1[0] * r2[0] + r1[1] * r2[1] + r1[2] * r2[2];
    if constexpr (N >= 1) {
        for (int c = 0; c < 3; ++c) out.c[linear_index(c)] = r1[c] + r2[c];
    }
    if constexpr (N >= 2) {
        for (int c = 0; c < 3; ++c) out.c[quadratic_index(c, c)] = broadcast(1.0);
    }
}

// Component c of (r1 + h) x e, e = a - b, which is r1 x r2: linear in h.
template <int N>
void cross_component(const Lanes (&r1)[3], const Lanes (&e)[3], int c, Jet<N>& out) {
    const int next = (c + 1) % 3, after = (c + 2) % 3;
    set_zero(out);
    out.c[0] = r1[next] * e[after] - r1[after] * e[next];
    if constexpr (N >= 1) {
        out.c[linear_index(next)] = e[after];
        out.c[linear_index(after)] = -e[next];
    }
}

// |(r1 + h) x e|^2 = |c0|^2 + 2 h.(e x c0) + |h|^2 |e|^2 - (h.e)^2, c0 = r1 x e.
template <int N>
void squared_cross(const Jet<N> (&cross)[3], const Lanes (&e)[3], Jet<N>& out) {
    set_zero(out);
    for (int c = 0; c < 3; ++c) out.c[0] += cross[c].c[0] * cross[c].c[0];
    if constexpr (N >= 1) {
        for (int k = 0; k < 3; ++k) {
            const int next = (k + 1) % 3, after = (k + 2) % 3;
            out.c[linear_index(k)] = 2 * (e[next] * cross[after].c[0] - e[after] * cross[next].c[0]);
        }
    }
    if constexpr (N >= 2) {
        const Lanes length2 = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
        for (int i = 0; i < 3; ++i) {
            for (int j = i; j < 3; ++j) {
                out.c[quadratic_index(i, j)] = i == j ? length2 - e[i] * e[i] : -2 * e[i] * e[j];
            }
        }
    }
}

// The scalar factor of the field, (|r1| + |r2|) / (p (p + d)) with
// p = |r1||r2|, or beside the segment, where p + d cancels,
// (|r1| + |r2|) (p - d) / (p |c|^2). Lanes choose by `beside`; a form that
// no lane needs is skipped.
template <int N>
void segment_factor(const Jet<N>& u1, const Jet<N>& u2, const Jet<N>& d, const Jet<N>& cc, LaneMask beside,
                    Jet<N>& factor) {
    bool any_beside = false, all_beside = true;
    for (size_t l = 0; l < jet_lanes; ++l) {
        any_beside |= beside[l] != 0;
        all_beside &= beside[l] != 0;
    }
    Jet<N> n1, n2, p, sum, scratch, numerator, denominator, beside_numerator, beside_denominator, inverse;
    power<N, 2>(u1, 0.5, square_root(u1.c[0]), n1);
    power<N, 2>(u2, 0.5, square_root(u2.c[0]), n2);
    multiply(n1, n2, p);
    add(n1, n2, 1.0, sum);
    if (!all_beside) {
        add(p, d, 1.0, scratch);
        multiply(p, scratch, denominator);
    }
    if (any_beside) {
        add(p, d, -1.0, scratch);
        multiply(sum, scratch, beside_numerator);
        multiply(p, cc, beside_denominator);
    }
    if (any_beside && !all_beside) {
        select(beside, beside_numerator, sum, numerator);
        select(beside, beside_denominator, denominator, scratch);
    }
    const Jet<N>& chosen_numerator = all_beside ? beside_numerator : any_beside ? numerator : sum;
    const Jet<N>& chosen_denominator = all_beside ? beside_denominator : any_beside ? scratch : denominator;
    power(chosen_denominator, -1.0, 1.0 / chosen_denominator.c[0], inverse);
    multiply(chosen_numerator, inverse, factor);
}

inline Lanes load_lanes(const double* values) {
    Lanes lanes;
    std::memcpy(&lanes, values, sizeof(lanes));
    return lanes;
}

// Adds to sums[(c * size + i) * jet_lanes + l] coefficient i of B_c from the
// segment in lane l at field point f, for the first n_lanes lanes; rows as
// segment_jet_rows lays them out, `stride` apart.
template <int N>
inline void segment_block_jets(const double* __restrict rows, size_t stride, double fx, double fy, double fz,
                               size_t n_lanes, double* __restrict sums) {
    constexpr int size = jet_size(N);
    const double f[3] = {fx, fy, fz};
    Lanes r1[3], r2[3], e[3];
    for (int c = 0; c < 3; ++c) {
        const Lanes a = load_lanes(rows + c * stride), b = load_lanes(rows + (3 + c) * stride);
        r1[c] = f[c] - a;
        r2[c] = f[c] - b;
        e[c] = a - b;
    }
    const Lanes current = load_lanes(rows + 6 * stride), length2 = load_lanes(rows + 7 * stride);
    const Lanes inverse_length = load_lanes(rows + 8 * stride);
    Jet<N> u1, u2, d, cross[3], cc, factor, component;
    dot_plus_h(r1, r1, u1);
    dot_plus_h(r2, r2, u2);
    dot_plus_h(r1, r2, d);
    for (int c = 0; c < 3; ++c) cross_component(r1, e, c, cross[c]);
    squared_cross(cross, e, cc);
    const LaneMask beside = d.c[0] < 0;
    const Lanes tolerance = on_segment_tolerance * length2;
    LaneMask lane_index;
    for (size_t l = 0; l < jet_lanes; ++l) lane_index[l] = static_cast<int64_t>(l);
    // On the segment, or in an idle lane: nothing. A select, not a product:
    // 0 * NaN would be NaN.
    const Lanes distance2 =
        squared_distance_from_line(cross[0].c[0], cross[1].c[0], cross[2].c[0], inverse_length);
    const LaneMask skipped = (u1.c[0] <= tolerance) | (u2.c[0] <= tolerance) |
                             (beside & (distance2 <= tolerance)) |
                             (lane_index >= static_cast<int64_t>(n_lanes));
    segment_factor(u1, u2, d, cc, beside, factor);
    const Lanes scale = mu_0_4pi * current;
    for (int i = 0; i < size; ++i) factor.c[i] *= scale;
    for (int c = 0; c < 3; ++c) {
        multiply<N, 1>(cross[c], factor, component);
        for (int i = 0; i < size; ++i) {
            double* sum = sums + (c * size + i) * jet_lanes;
            const Lanes total = load_lanes(sum) + (skipped ? Lanes{} : component.c[i]);
            std::memcpy(sum, &total, sizeof(total));
        }
    }
}

// The jets of component c of dl x (r + h), linear in h: (dl x r)_c, and the
// coefficients dl_(c+1) of h_(c+2) and -dl_(c+2) of h_(c+1).
template <int N>
void element_cross_component(const Lanes (&dl)[3], const Lanes (&r)[3], int c, Jet<N>& out) {
    const int next = (c + 1) % 3, after = (c + 2) % 3;
    set_zero(out);
    out.c[0] = dl[next] * r[after] - dl[after] * r[next];
    if constexpr (N >= 1) {
        out.c[linear_index(after)] = dl[next];
        out.c[linear_index(next)] = -dl[after];
    }
}

// The Taylor coefficients to degree 2 of 1e-7 g, g = (r + h).(r + h)^(-3/2),
// from s = 1 / |r| (0 where the pair adds nothing): g0 = 1e-7 s^3, the
// coefficients g_v = a r_v of h_v, a = -3 s^2 g0, and those of h_v h_w,
// b r_v r_w + [v = w] a / 2 with b = -5 s^2 a, halved on the diagonal. One
// square root and one division a pair; few values, so that they stay in
// registers.
struct ElementPowers {
    Lanes g0, half_a, b, g[3];
};

inline ElementPowers element_powers(const Lanes (&r)[3], Lanes s) {
    ElementPowers p;
    const Lanes w = s * s;
    p.g0 = mu_0_4pi * s * w;
    const Lanes a = -3.0 * w * p.g0;
    for (int v = 0; v < 3; ++v) p.g[v] = a * r[v];
    p.half_a = 0.5 * a;
    p.b = -5.0 * w * a;
    return p;
}

// Adds, for orders 0 to 2, the coefficients of component c of (X + D h) g
// to sums, X = (dl x r)_c and D h = (dl x h)_c, whose coefficients of h_c,
// h_next, h_after are 0, -dl_after, dl_next.
template <int N, int c>
inline void add_element_component(const Lanes (&dl)[3], const Lanes (&r)[3], const ElementPowers& p,
                                  double* __restrict sums) {
    constexpr int size = jet_size(N), next = (c + 1) % 3, after = (c + 2) % 3;
    const Lanes x = dl[next] * r[after] - dl[after] * r[next];
    Lanes d[3];
    d[c] = Lanes{};
    d[next] = -dl[after];
    d[after] = dl[next];
    Lanes terms[size];
    terms[0] = x * p.g0;
    if constexpr (N >= 1) {
#pragma GCC unroll 3
        for (int v = 0; v < 3; ++v) terms[linear_index(v)] = x * p.g[v] + d[v] * p.g0;
    }
    if constexpr (N >= 2) {
        const Lanes xb = x * p.b, x_half_a = x * p.half_a;
#pragma GCC unroll 3
        for (int v = 0; v < 3; ++v) {
            const Lanes xbr = xb * r[v];
            terms[quadratic_index(v, v)] = 0.5 * xbr * r[v] + x_half_a + d[v] * p.g[v];
#pragma GCC unroll 3
            for (int k = v + 1; k < 3; ++k) {
                terms[quadratic_index(v, k)] = xbr * r[k] + d[v] * p.g[k] + d[k] * p.g[v];
            }
        }
    }
#pragma GCC unroll 16
    for (int i = 0; i < size; ++i) {
        double* sum = sums + (c * size + i) * jet_lanes;
        const Lanes total = load_lanes(sum) + terms[i];
        std::memcpy(sum, &total, sizeof(total));
    }
}

// As segment_block_jets, for current elements in rows as element_jet_rows
// lays them out: 1e-7 dl x r (r.r)^(-3/2), r = f + h - s. Orders up to 2
// by the closed form of element_powers, order 3 by the jet recurrence.
template <int N>
inline void element_block_jets(const double* __restrict rows, size_t stride, double fx, double fy, double fz,
                               size_t n_lanes, double* __restrict sums) {
    constexpr int size = jet_size(N);
    const double f[3] = {fx, fy, fz};
    Lanes r[3], dl[3];
    for (int c = 0; c < 3; ++c) {
        r[c] = f[c] - load_lanes(rows + c * stride);
        dl[c] = load_lanes(rows + (3 + c) * stride);
    }
    const Lanes coincident = load_lanes(rows + 6 * stride);
    const Lanes u0 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    LaneMask lane_index;
    for (size_t l = 0; l < jet_lanes; ++l) lane_index[l] = static_cast<int64_t>(l);
    // A coincident pair or an idle lane adds nothing.
    const LaneMask skipped = (u0 <= coincident) | (lane_index >= static_cast<int64_t>(n_lanes));
    if constexpr (N <= 2) {
        // s = 0 where the pair adds nothing: a select, since 0 * inf is NaN.
        const Lanes inverse_root = 1.0 / square_root(u0);
        const ElementPowers powers = element_powers(r, skipped ? Lanes{} : inverse_root);
        // Components as template arguments: their indices are then constants.
        add_element_component<N, 0>(dl, r, powers, sums);
        add_element_component<N, 1>(dl, r, powers, sums);
        add_element_component<N, 2>(dl, r, powers, sums);
    } else {
        Jet<N> u, g, cross, component;
        dot_plus_h(r, r, u);
        // u0^(-3/2) as 1/sqrt(u0) cubed, as principal_power forms it; g is
        // selected away, not multiplied by 0, since 0 * NaN would be NaN.
        const Lanes inverse_root = 1.0 / square_root(u.c[0]);
        power<N, 2>(u, -1.5, inverse_root * inverse_root * inverse_root, g);
        // Once here, not in every sum: dl x r is finite in every lane.
        for (int i = 0; i < size; ++i) g.c[i] = skipped ? Lanes{} : g.c[i] * mu_0_4pi;
        for (int c = 0; c < 3; ++c) {
            element_cross_component(dl, r, c, cross);
            multiply<N, 1>(cross, g, component);
            for (int i = 0; i < size; ++i) {
                double* sum = sums + (c * size + i) * jet_lanes;
                const Lanes total = load_lanes(sum) + component.c[i];
                std::memcpy(sum, &total, sizeof(total));
            }
        }
    }
}

// A block function: adds to sums[(c * size + i) * jet_lanes + l] coefficient
// i of B_c from the source in lane l at field point f, for the first n_lanes
// lanes, in each of n_blocks blocks of jet_lanes sources one after another;
// rows `stride` apart.
using JetBlock = void (*)(const double* __restrict rows, size_t stride, double fx, double fy, double fz,
                          size_t n_blocks, size_t n_lanes, double* __restrict sums);

// The real case of each order, compiled for the widest vector unit the
// processor has.
JetBlock segment_block_jets_real(int order);
JetBlock element_block_jets_real(int order);

// The work of one (field point, source) pair in jets of order N, as
// segment_value_pair_work is at order 0 (segment_kernels.h): measured for
// segments and elements alike.
template <int N>
constexpr size_t jet_pair_work = 8 + 3 * JetTables<N>::n_products / 4;

// Adds, for a field point, the jets of sources [first, last): lane l sums
// the sources first + l, first + l + jet_lanes, ..., then the lanes are
// added in order, so the sum depends on the sources alone.
template <int N>
class JetKernel {
public:
    static constexpr int size = jet_size(N);

    JetKernel(const JetRows& sources, const double* points, JetBlock block, Checkpoint& checkpoint)
        : sources_(sources), points_(points), block_(block), checkpoint_(checkpoint) {}

    // out[c * size + i] += coefficient i of B_c.
    void add_sources(size_t point, size_t first, size_t last, double* out) {
        const double* f = points_ + 3 * point;
        std::fill(std::begin(sums_), std::end(sums_), 0.0);
        size_t start = first;
        while (last - start >= jet_lanes) {
            const size_t n_blocks = std::min(blocks_per_call, (last - start) / jet_lanes);
            checkpoint_.spend(n_blocks * jet_lanes * jet_pair_work<N>);
            block_(&sources_.values[start], sources_.n, f[0], f[1], f[2], n_blocks, jet_lanes, sums_);
            start += n_blocks * jet_lanes;
        }
        if (start < last) {
            checkpoint_.spend(jet_lanes * jet_pair_work<N>);
            block_(tail_rows(start), stride(start), f[0], f[1], f[2], 1, last - start, sums_);
        }
        for (int i = 0; i < 3 * size; ++i) {
            for (size_t l = 0; l < jet_lanes; ++l) out[i] += sums_[i * jet_lanes + l];
        }
    }

private:
    static constexpr size_t max_rows = std::max(segment_rows, element_rows);
    // Whole blocks go to the block function this many at a time, so that a
    // stop request is heard within some microseconds.
    static constexpr size_t blocks_per_call = 64;

    // A last block is read in place if the rows hold it; else copied, the
    // idle lanes repeating the last source.
    bool in_place(size_t start) const { return start + jet_lanes <= sources_.n; }
    size_t stride(size_t start) const { return in_place(start) ? sources_.n : jet_lanes; }
    const double* tail_rows(size_t start) {
        if (in_place(start)) return &sources_.values[start];
        const size_t n = sources_.n - start;
        for (size_t row = 0; row < sources_.n_rows; ++row) {
            const double* source = &sources_.values[row * sources_.n + start];
            for (size_t l = 0; l < jet_lanes; ++l) rows_[row * jet_lanes + l] = source[std::min(l, n - 1)];
        }
        return rows_;
    }

    const JetRows& sources_;
    const double* points_;
    JetBlock block_;
    Checkpoint& checkpoint_;
    alignas(64) double rows_[max_rows * jet_lanes];
    alignas(64) double sums_[3 * size * jet_lanes];
};

}  // namespace zyn::taylor

#endif  // ZYN_TAYLOR_SEGMENT_JET_KERNEL_H
