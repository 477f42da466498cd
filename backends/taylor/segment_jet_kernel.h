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

// Segments' rows as segment_row_values orders them, but for the current
// the field's scale mu_0 / 4 pi times it, and for |a - b|^2 the |r|^2 at or
// below which a point is on the segment (on_segment_tolerance times it),
// both formed once here, not at each pair; and one row more: how many of
// the following segments continue a polyline unbroken from this one, each
// starting where the one before ends, bit for bit. Along a polyline the
// next segment's r1 is this one's r2.
constexpr size_t segment_jet_rows_count = segment_rows + 1;
constexpr size_t scale_row = 6, tolerance_row = 7, chain_row = segment_rows;

inline bool ends_at(const double* ends, const double* starts) {
    return std::memcmp(ends, starts, 3 * sizeof(double)) == 0;
}

inline JetRows segment_jet_rows(const double* starts, const double* ends, const double* currents,
                                size_t n_segments) {
    JetRows rows{n_segments, segment_jet_rows_count,
                 std::vector<double>(segment_jet_rows_count * n_segments)};
    for (size_t j = 0; j < n_segments; ++j) {
        const std::array<double, 3> a{starts[3 * j], starts[3 * j + 1], starts[3 * j + 2]};
        const std::array<double, 3> b{ends[3 * j], ends[3 * j + 1], ends[3 * j + 2]};
        auto row_values = segment_row_values(a, b, currents[j]);
        row_values[scale_row] *= mu_0_4pi;
        row_values[tolerance_row] *= on_segment_tolerance;
        for (size_t row = 0; row < segment_rows; ++row) rows.values[row * n_segments + j] = row_values[row];
    }
    double* chain = &rows.values[chain_row * n_segments];
    for (size_t j = n_segments; j-- > 1;) {
        chain[j - 1] = ends_at(ends + 3 * (j - 1), starts + 3 * j) ? chain[j] + 1 : 0;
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

inline Lanes dot(const Lanes (&a)[3], const Lanes (&b)[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Lanes squared_length(const Lanes (&r)[3]) { return dot(r, r); }

// The jet of (r1 + h).(r2 + h) for constant r1, r2.
template <int N>
void dot_plus_h(const Lanes (&r1)[3], const Lanes (&r2)[3], Jet<N>& out) {
    set_zero(out);
    out.c[0] = dot(r1, r2);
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
        const Lanes length2 = squared_length(e);
        for (int i = 0; i < 3; ++i) {
            for (int j = i; j < 3; ++j) {
                out.c[quadratic_index(i, j)] = i == j ? length2 - e[i] * e[i] : -2 * e[i] * e[j];
            }
        }
    }
}

inline bool any_lane(LaneMask mask) {
    bool any = false;
    for (size_t l = 0; l < jet_lanes; ++l) any |= mask[l] != 0;
    return any;
}

// The scalar factor of the field, (|r1| + |r2|) / (p (p + d)) with
// p = |r1||r2|, or beside the segment, where p + d cancels,
// (|r1| + |r2|) (p - d) / (p |c|^2). Lanes choose by `beside`; a form that
// no lane needs is skipped.
template <int N>
void segment_factor(const Jet<N>& u1, const Jet<N>& u2, const Jet<N>& d, const Jet<N>& cc, LaneMask beside,
                    Jet<N>& factor) {
    const bool any_beside = any_lane(beside), all_beside = !any_lane(~beside);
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

// A scalar in h to degree 2: its value, gradient and Hessian (both halves).
struct Quadratic {
    Lanes value, gradient[3], hessian[3][3];
};

// A block of segments up to its two square roots and one division (the
// head that run_blocks forms). `inverse` = 1 / (n1 n2 denominator), 0 where
// the pair adds nothing, so that every value formed from it is 0, not NaN.
struct SegmentHead {
    Lanes r1[3], r2[3], e[3], c[3], d, n1, n2, numerator, denominator, inverse, scale;
    LaneMask beside;
};

inline LaneMask idle_lanes(size_t n_lanes) {
    LaneMask lane_index;
    for (size_t l = 0; l < jet_lanes; ++l) lane_index[l] = static_cast<int64_t>(l);
    return lane_index >= static_cast<int64_t>(n_lanes);
}

// |r|^2 and |r| of a segment's end.
struct EndDistance {
    Lanes squared, root;
};

inline EndDistance end_distance(const Lanes (&r)[3]) {
    const Lanes squared = squared_length(r);
    return {squared, square_root(squared)};
}

// |r1|^2 and |r1| of a block's segments, their starts' distances from f.
inline EndDistance start_distances(const double* __restrict rows, size_t stride, const double (&f)[3]) {
    Lanes r1[3];
    for (int k = 0; k < 3; ++k) r1[k] = f[k] - load_lanes(rows + k * stride);
    return end_distance(r1);
}

// The head of segments in rows as segment_jet_rows lays them out, `stride`
// apart, at field point f, for the first n_lanes lanes, given the distances
// of their starts and, as end_distances(r2) gives them, of their ends.
template <typename EndDistances>
inline SegmentHead segment_head(const double* __restrict rows, size_t stride, const double (&f)[3],
                                size_t n_lanes, const EndDistance& start, EndDistances end_distances) {
    SegmentHead h;
    for (int k = 0; k < 3; ++k) {
        const Lanes a = load_lanes(rows + k * stride), b = load_lanes(rows + (3 + k) * stride);
        h.r1[k] = f[k] - a;
        h.r2[k] = f[k] - b;
        h.e[k] = a - b;
    }
    for (int k = 0; k < 3; ++k) {
        const int next = (k + 1) % 3, after = (k + 2) % 3;
        h.c[k] = h.r1[next] * h.e[after] - h.r1[after] * h.e[next];
    }
    const EndDistance end = end_distances(h.r2);
    const Lanes tolerance = load_lanes(rows + tolerance_row * stride);
    const Lanes inverse_length = load_lanes(rows + 8 * stride);
    h.d = dot(h.r1, h.r2);
    h.beside = h.d < 0;
    h.n1 = start.root;
    h.n2 = end.root;
    const Lanes p = h.n1 * h.n2;
    // On the segment, or in an idle lane: nothing.
    LaneMask skipped = (start.squared <= tolerance) | (end.squared <= tolerance) | idle_lanes(n_lanes);
    h.numerator = broadcast(1.0);
    h.denominator = p + h.d;
    // Few points lie beside a segment (within the sphere it spans): the
    // beside form only for a block that has one.
    if (any_lane(h.beside)) {
        const Lanes cc = squared_length(h.c);
        skipped |=
            h.beside & (squared_distance_from_line(h.c[0], h.c[1], h.c[2], inverse_length) <= tolerance);
        h.numerator = h.beside ? p - h.d : h.numerator;
        h.denominator = h.beside ? cc : h.denominator;
    }
    h.inverse = skipped ? Lanes{} : 1.0 / (p * h.denominator);
    h.scale = load_lanes(rows + scale_row * stride);
    return h;
}

// Whether each segment of the block ends where the next begins.
inline bool block_chained(const double* __restrict rows, size_t stride) {
    return rows[chain_row * stride] >= static_cast<double>(jet_lanes);
}

// Lanes 1 to 3 of `lanes`, then lane 0 of `next`.
inline Lanes shifted_in(Lanes lanes, Lanes next) {
    static_assert(jet_lanes == 4);
    return __builtin_shufflevector(lanes, next, 1, 2, 3, 4);
}

// The segments' field factor F = (s1 + s2) q to degree 2, times the
// current's scale, in closed form: s_i = 1 / |r_i + h|, and
// q = 1 / (n1 n2 + d) or, beside the segment, where that cancels,
// (n1 n2 - d) / |c|^2 (n_i = 1 / s_i). With the unit vectors u_i = s_i r_i,
// d(n1 n2 + d) = (n1 + n2)(u1 + u2), d(n1 n2 - d) = (n2 - n1)(u1 - u2) and
// d|c|^2 = 2 e x c, and in both forms q's Hessian is
// alpha w w^T + beta1 u1 u1^T + beta2 u2 u2^T + gamma I
// (+ zeta (q' g^T + g q'^T) + eta e e^T beside, g = 2 e x c): one formula
// for every lane, its scalars chosen by lane.
template <int N>
Quadratic segment_field_factor(const SegmentHead& h) {
    const auto& [r1, r2, e, c, d, n1, n2, numerator, denominator, inverse, scale, beside] = h;
    const bool any_beside = any_lane(beside);
    const Lanes p = n1 * n2;
    Quadratic f;
    // The value is formed as the jets of order 3 form it, so that it does
    // not depend on the order.
    f.value = (n1 + n2) * numerator * inverse * scale;
    if constexpr (N >= 1) {
        const Lanes inverse_denominator = p * inverse, q = numerator * inverse_denominator;
        const Lanes s1 = n2 * denominator * inverse, s2 = n1 * denominator * inverse;
        const Lanes sum = scale * (s1 + s2);
        const Lanes k = n2 - n1, m = n1 + n2, q2m = q * q * m;
        const Lanes lambda = beside ? k * inverse_denominator : -q2m;
        const Lanes mu = -q * inverse_denominator;
        const Lanes a1 = scale * s1 * s1, a2 = scale * s2 * s2;
        // g = d|c|^2 = 2 e x c where beside, else 0.
        const auto beside_g = [&](int v) {
            const int next = (v + 1) % 3, after = (v + 2) % 3;
            return beside ? 2.0 * (e[next] * c[after] - e[after] * c[next]) : Lanes{};
        };
        if constexpr (N == 1) {
            // F' = q sum' + sum q' with sum' = -(a1 u1 + a2 u2) and
            // q' = lambda (u1 +- u2) (+ mu g beside) is (sum lambda - q a1)
            // s1 r1 + (+-sum lambda - q a2) s2 r2 (+ sum mu g): two products
            // a coordinate, 8 % faster than the pieces order 2 needs.
            const Lanes sum_lambda = sum * lambda;
            const Lanes g1 = s1 * (sum_lambda - q * a1);
            const Lanes g2 = s2 * ((beside ? -sum_lambda : sum_lambda) - q * a2);
            for (int v = 0; v < 3; ++v) f.gradient[v] = g1 * r1[v] + g2 * r2[v];
            if (any_beside) {
                const Lanes sum_mu = sum * mu;
                for (int v = 0; v < 3; ++v) f.gradient[v] += sum_mu * beside_g(v);
            }
        } else {
            Lanes u1[3], u2[3], w[3], g[3], sum_gradient[3], q_gradient[3];
            for (int v = 0; v < 3; ++v) {
                u1[v] = s1 * r1[v];
                u2[v] = s2 * r2[v];
                w[v] = beside ? u1[v] - u2[v] : u1[v] + u2[v];
                sum_gradient[v] = -(a1 * u1[v] + a2 * u2[v]);
                q_gradient[v] = lambda * w[v];
            }
            if (any_beside) {
                for (int v = 0; v < 3; ++v) {
                    g[v] = beside_g(v);
                    q_gradient[v] += mu * g[v];
                }
            }
            for (int v = 0; v < 3; ++v) f.gradient[v] = sum_gradient[v] * q + sum * q_gradient[v];
            const Lanes t1 = a1 * s1, t2 = a2 * s2;
            const Lanes alpha = beside ? -inverse_denominator : q * q * (2.0 * q * m * m - 1.0);
            const Lanes beta1 = beside ? -k * s1 * inverse_denominator : q2m * s1;
            const Lanes beta2 = beside ? k * s2 * inverse_denominator : q2m * s2;
            const Lanes length2 = squared_length(e);
            const Lanes gamma =
                beside ? (k * (s1 - s2) - 2.0 * q * length2) * inverse_denominator : -q2m * (s1 + s2);
            const Lanes c1 = 3.0 * t1 * q + sum * beta1, c2 = 3.0 * t2 * q + sum * beta2;
            const Lanes cw = sum * alpha, diagonal = sum * gamma - (t1 + t2) * q;
            Lanes p1[3], p2[3], pw[3];
            for (int v = 0; v < 3; ++v) {
                p1[v] = c1 * u1[v];
                p2[v] = c2 * u2[v];
                pw[v] = cw * w[v];
            }
            for (int v = 0; v < 3; ++v) {
                for (int x = v; x < 3; ++x) {
                    Lanes value = p1[v] * u1[x] + p2[v] * u2[x] + pw[v] * w[x] +
                                  sum_gradient[v] * q_gradient[x] + sum_gradient[x] * q_gradient[v];
                    if (v == x) value += diagonal;
                    f.hessian[v][x] = f.hessian[x][v] = value;
                }
            }
            if (any_beside) {
                const Lanes zeta = beside ? -sum * inverse_denominator : Lanes{};
                const Lanes eta = beside ? 2.0 * sum * q * inverse_denominator : Lanes{};
                for (int v = 0; v < 3; ++v) {
                    for (int x = v; x < 3; ++x) {
                        f.hessian[v][x] +=
                            zeta * (q_gradient[v] * g[x] + q_gradient[x] * g[v]) + eta * e[v] * e[x];
                        f.hessian[x][v] = f.hessian[v][x];
                    }
                }
            }
        }
    }
    return f;
}

// Adds, for orders 0 to 2, the coefficients of component c of (X + D h) F
// to sums, X = c0_c and D_v the coefficient of h_v in c_c, F a Quadratic
// already scaled.
template <int N, int c>
inline void add_linear_times(Lanes x, const Lanes (&d)[3], const Quadratic& f, double* __restrict sums) {
    constexpr int size = jet_size(N);
    // D_c is 0: its products are left out, not formed.
    const auto plus_d = [&](int v, Lanes value, Lanes factor) {
        return v == c ? value : value + d[v] * factor;
    };
    Lanes terms[size];
    terms[0] = x * f.value;
    if constexpr (N >= 1) {
#pragma GCC unroll 3
        for (int v = 0; v < 3; ++v) terms[linear_index(v)] = plus_d(v, x * f.gradient[v], f.value);
    }
    if constexpr (N >= 2) {
#pragma GCC unroll 3
        for (int v = 0; v < 3; ++v) {
            terms[quadratic_index(v, v)] = plus_d(v, 0.5 * x * f.hessian[v][v], f.gradient[v]);
#pragma GCC unroll 3
            for (int w = v + 1; w < 3; ++w) {
                terms[quadratic_index(v, w)] =
                    plus_d(w, plus_d(v, x * f.hessian[v][w], f.gradient[w]), f.gradient[v]);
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

// Component c of X + sign h x v, times F, to sums: X, and the coefficients
// sign v_(c+2) of h_(c+1) and -sign v_(c+1) of h_(c+2). Segments have
// c0 + h x e, elements dl x (r + h) = dl x r - h x dl.
template <int N, int c, int sign>
inline void add_cross_component(Lanes x, const Lanes (&v)[3], const Quadratic& f, double* __restrict sums) {
    constexpr int next = (c + 1) % 3, after = (c + 2) % 3;
    Lanes d[3];
    d[c] = Lanes{};
    if constexpr (sign > 0) {
        d[next] = v[after];
        d[after] = -v[next];
    } else {
        d[next] = -v[after];
        d[after] = v[next];
    }
    add_linear_times<N, c>(x, d, f, sums);
}

// Adds to sums[(c * size + i) * jet_lanes + l] coefficient i of B_c from the
// segment in lane l of the head's block, orders up to 2.
template <int N>
inline void segment_tail(const SegmentHead& h, double* __restrict sums) {
    const Quadratic factor = segment_field_factor<N>(h);
    // Components as template arguments: their indices are then constants.
    add_cross_component<N, 0, 1>(h.c[0], h.e, factor, sums);
    add_cross_component<N, 1, 1>(h.c[1], h.e, factor, sums);
    add_cross_component<N, 2, 1>(h.c[2], h.e, factor, sums);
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
    const Lanes scale = load_lanes(rows + scale_row * stride),
                tolerance = load_lanes(rows + tolerance_row * stride);
    const Lanes inverse_length = load_lanes(rows + 8 * stride);
    Jet<N> u1, u2, d, cross[3], cc, factor, component;
    dot_plus_h(r1, r1, u1);
    dot_plus_h(r2, r2, u2);
    dot_plus_h(r1, r2, d);
    for (int c = 0; c < 3; ++c) cross_component(r1, e, c, cross[c]);
    squared_cross(cross, e, cc);
    const LaneMask beside = d.c[0] < 0;
    // On the segment, or in an idle lane: nothing. A select, not a product:
    // 0 * NaN would be NaN.
    const Lanes distance2 =
        squared_distance_from_line(cross[0].c[0], cross[1].c[0], cross[2].c[0], inverse_length);
    const LaneMask skipped = (u1.c[0] <= tolerance) | (u2.c[0] <= tolerance) |
                             (beside & (distance2 <= tolerance)) | idle_lanes(n_lanes);
    segment_factor(u1, u2, d, cc, beside, factor);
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

// 1e-7 g to degree 2, g = (r + h).(r + h)^(-3/2), from s = 1 / |r| (0
// where the pair adds nothing): g0 = 1e-7 s^3, gradient a r with
// a = -3 s^2 g0, Hessian b r r^T + a I with b = -5 s^2 a. One square root
// and one division a pair.
template <int N>
inline Quadratic element_factor(const Lanes (&r)[3], Lanes s) {
    Quadratic f;
    const Lanes w = s * s;
    f.value = mu_0_4pi * s * w;
    if constexpr (N >= 1) {
        const Lanes a = -3.0 * w * f.value;
        for (int v = 0; v < 3; ++v) f.gradient[v] = a * r[v];
        if constexpr (N >= 2) {
            const Lanes b = -5.0 * w * a;
            for (int v = 0; v < 3; ++v) {
                const Lanes br = b * r[v];
                f.hessian[v][v] = br * r[v] + a;
                for (int x = v + 1; x < 3; ++x) f.hessian[v][x] = f.hessian[x][v] = br * r[x];
            }
        }
    }
    return f;
}

// A block of current elements up to 1 / |r| (0 where the pair adds
// nothing: coincident, or an idle lane), as SegmentHead is for segments; rows
// as element_jet_rows lays them out.
struct ElementHead {
    Lanes r[3], dl[3], s;
};

inline ElementHead element_head(const double* __restrict rows, size_t stride, const double (&f)[3],
                                size_t n_lanes) {
    ElementHead h;
    for (int c = 0; c < 3; ++c) {
        h.r[c] = f[c] - load_lanes(rows + c * stride);
        h.dl[c] = load_lanes(rows + (3 + c) * stride);
    }
    const Lanes u0 = squared_length(h.r);
    const LaneMask skipped = (u0 <= load_lanes(rows + 6 * stride)) | idle_lanes(n_lanes);
    // A select, since 0 * inf is NaN.
    h.s = skipped ? Lanes{} : 1.0 / square_root(u0);
    return h;
}

// As segment_tail, for current elements: 1e-7 dl x r (r.r)^(-3/2),
// r = f + h - s, by the closed form of element_factor.
template <int N>
inline void element_tail(const ElementHead& h, double* __restrict sums) {
    const Quadratic factor = element_factor<N>(h.r, h.s);
    const Lanes(&r)[3] = h.r;
    const Lanes(&dl)[3] = h.dl;
    add_cross_component<N, 0, -1>(dl[1] * r[2] - dl[2] * r[1], dl, factor, sums);
    add_cross_component<N, 1, -1>(dl[2] * r[0] - dl[0] * r[2], dl, factor, sums);
    add_cross_component<N, 2, -1>(dl[0] * r[1] - dl[1] * r[0], dl, factor, sums);
}

// As segment_block_jets, for current elements, by the jet recurrence.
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
    const LaneMask skipped = (squared_length(r) <= load_lanes(rows + 6 * stride)) | idle_lanes(n_lanes);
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

// Adds n_blocks blocks of sources one after another, `tail` of each block's
// head (make_head(its rows)). `ahead`: the next block's head, whose square
// roots and division take long, is formed before this block's tail, so that
// the processor overlaps the two. That pays for elements above order 0
// (1.2x at order 2), not for segments, whose larger head then spills, nor at
// order 0, whose tail is short. With `in_memory`, an empty asm keeps the
// sums in memory from block to block: hoisted into registers, their dozens
// of vectors would spill and crowd out the block's own arithmetic. The three
// sums of elements at order 0 stay in registers (6 % faster); those of
// segments, whose head is larger, in memory.
template <bool ahead, bool in_memory, typename MakeHead, typename Tail>
inline void run_blocks(const double* __restrict rows, size_t n_blocks, double* __restrict sums,
                       MakeHead make_head, Tail tail) {
    if constexpr (ahead) {
        if (n_blocks == 0) return;
        auto head = make_head(rows);
        for (size_t block = 0; block < n_blocks; ++block) {
            auto next = head;
            if (block + 1 < n_blocks) next = make_head(rows + (block + 1) * jet_lanes);
            tail(head, sums);
            head = next;
            asm volatile("" : "+r"(sums)::"memory");
        }
    } else {
        for (size_t block = 0; block < n_blocks; ++block) {
            tail(make_head(rows + block * jet_lanes), sums);
            if constexpr (in_memory) asm volatile("" : "+r"(sums)::"memory");
        }
    }
}

// Segments' blocks of orders 1 and 2 in closed form. A block's start distances
// are formed two blocks ahead, so that their square roots are ready when
// needed; where its segments run on into the next block's, its end
// distances are the next block's start distances a lane on: a polyline's
// pair takes one square root, not two, with the same bits, since the shared
// vertex is the same point.
template <int N>
inline void chained_segment_blocks(const double* __restrict rows, size_t stride, const double (&f)[3],
                                   size_t n_blocks, size_t n_lanes, double* __restrict sums) {
    const auto start_distances_of = [&](size_t block) {
        return block < n_blocks ? start_distances(rows + block * jet_lanes, stride, f) : EndDistance{};
    };
    EndDistance start = start_distances_of(0), next_start = start_distances_of(1);
    for (size_t block = 0; block < n_blocks; ++block) {
        const double* block_rows = rows + block * jet_lanes;
        const EndDistance after_next_start = start_distances_of(block + 2);
        const bool chained = block + 1 < n_blocks && block_chained(block_rows, stride);
        const auto end_distances = [&](const Lanes(&r2)[3]) {
            if (chained) {
                return EndDistance{shifted_in(start.squared, next_start.squared),
                                   shifted_in(start.root, next_start.root)};
            }
            return end_distance(r2);
        };
        segment_tail<N>(segment_head(block_rows, stride, f, n_lanes, start, end_distances), sums);
        start = next_start;
        next_start = after_next_start;
        asm volatile("" : "+r"(sums)::"memory");
    }
}

// The blocks of a block function (JetBlock) of order N: orders up to 2 in
// closed form, order 3 by the jets, whose "head" is the block's rows.
template <int N>
inline void segment_blocks(const double* __restrict rows, size_t stride, double fx, double fy, double fz,
                           size_t n_blocks, size_t n_lanes, double* __restrict sums) {
    const double f[3] = {fx, fy, fz};
    if constexpr (N <= 2) {
        // Segments apart keep the registers that the distances carried
        // ahead would take (8-10 % at orders 1 and 2), and so does order 0,
        // whose pairs wait on their division more than on the square roots
        // (3 % faster without the shared distances).
        if (N > 0 && n_blocks > 1 && block_chained(rows, stride)) {
            chained_segment_blocks<N>(rows, stride, f, n_blocks, n_lanes, sums);
            return;
        }
        run_blocks<false, true>(
            rows, n_blocks, sums,
            [&](const double* block) {
                return segment_head(block, stride, f, n_lanes, start_distances(block, stride, f),
                                    [](const Lanes(&r2)[3]) { return end_distance(r2); });
            },
            [](const SegmentHead& head, double* out) { segment_tail<N>(head, out); });
    } else {
        run_blocks<false, true>(
            rows, n_blocks, sums, [](const double* block) { return block; },
            [&](const double* block, double* out) {
                segment_block_jets<N>(block, stride, fx, fy, fz, n_lanes, out);
            });
    }
}

template <int N>
inline void element_blocks(const double* __restrict rows, size_t stride, double fx, double fy, double fz,
                           size_t n_blocks, size_t n_lanes, double* __restrict sums) {
    const double f[3] = {fx, fy, fz};
    if constexpr (N <= 2) {
        run_blocks<(N > 0), (N > 0)>(
            rows, n_blocks, sums,
            [&](const double* block) { return element_head(block, stride, f, n_lanes); },
            [](const ElementHead& head, double* out) { element_tail<N>(head, out); });
    } else {
        run_blocks<false, true>(
            rows, n_blocks, sums, [](const double* block) { return block; },
            [&](const double* block, double* out) {
                element_block_jets<N>(block, stride, fx, fy, fz, n_lanes, out);
            });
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
    static constexpr size_t max_rows = std::max(segment_jet_rows_count, element_rows);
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
