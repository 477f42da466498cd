// The field of constant straight segments as a Taylor expansion in the three
// coordinates of the field point, p = f + h, to a low order N known at
// compile time, in vector code: a jet is the dense array of its coefficients
// in (h_x, h_y, h_z), each coefficient a row of lanes, one lane per segment.
//
// With constant sources the inputs of the closed form are short polynomials
// in h: |r1|^2, |r2|^2 and r1.r2 are quadratic, and r1 x r2 = (r1 + h) x
// (a - b) is linear. The rest is products and two powers, by the same
// recurrence as the general series; both branches of the segment formula are
// computed and one is selected per lane, so no lane ever branches.
#ifndef ZYN_TAYLOR_SEGMENT_JETS_H
#define ZYN_TAYLOR_SEGMENT_JETS_H

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace zyn::taylor {

constexpr size_t jet_lanes = 4;
constexpr int max_jet_order = 3;

// Monomials of degree <= n in three variables.
constexpr int jet_size(int n) { return (n + 1) * (n + 2) * (n + 3) / 6; }

// The monomial's place in the graded order of MonomialBasis: lower degrees
// first, then a larger exponent of an earlier variable first.
constexpr int jet_index(int a, int b, int c) {
    const int s = a + b + c;
    int index = s * (s + 1) * (s + 2) / 6;
    for (int larger = s; larger > a; --larger) index += s - larger + 1;
    return index + (s - a) - b;
}

template <int N>
struct JetTables {
    static constexpr int size = jet_size(N);
    struct Product {
        int left, right, target, left_degree, target_degree;
    };
    static constexpr std::array<std::array<int, 3>, size> make_exponents() {
        std::array<std::array<int, 3>, size> exponents{};
        for (int s = 0; s <= N; ++s) {
            for (int a = s; a >= 0; --a) {
                for (int b = s - a; b >= 0; --b) exponents[jet_index(a, b, s - a - b)] = {a, b, s - a - b};
            }
        }
        return exponents;
    }
    static constexpr std::array<std::array<int, 3>, size> exponents = make_exponents();

    static constexpr int degree(int i) { return exponents[i][0] + exponents[i][1] + exponents[i][2]; }

    static constexpr int count_products() {
        int count = 0;
        for (int i = 0; i < size; ++i) count += jet_size(N - degree(i));
        return count;
    }
    static constexpr int n_products = count_products();

    // Every product of two monomials of degree <= N, by ascending degree of
    // the product, so that a recurrence over degrees can walk it once.
    static constexpr std::array<Product, n_products> make_products() {
        std::array<Product, n_products> products{};
        int next = 0;
        for (int d = 0; d <= N; ++d) {
            for (int i = 0; i < size; ++i) {
                for (int k = 0; k < size; ++k) {
                    if (degree(i) + degree(k) != d) continue;
                    const auto& a = exponents[i];
                    const auto& b = exponents[k];
                    products[next++] = {i, k, jet_index(a[0] + b[0], a[1] + b[1], a[2] + b[2]), degree(i), d};
                }
            }
        }
        return products;
    }
    static constexpr std::array<Product, n_products> products = make_products();

    // For each entry, whether it is the first with its target, in the order
    // of `products`, among those whose left factor has a degree in [low, high].
    template <int low, int high>
    static constexpr std::array<bool, n_products> make_first_writes() {
        std::array<bool, n_products> first{};
        for (int entry = 0; entry < n_products; ++entry) {
            first[entry] = true;
            for (int e = 0; e < entry; ++e) {
                const Product& p = products[e];
                if (p.target == products[entry].target && p.left_degree >= low && p.left_degree <= high) {
                    first[entry] = false;
                }
            }
        }
        return first;
    }
    template <int low, int high>
    static constexpr std::array<bool, n_products> first_writes = make_first_writes<low, high>();
};

// Where h_c and h_c h_k sit in the graded order.
constexpr int linear_index(int c) { return jet_index(c == 0, c == 1, c == 2); }
constexpr int quadratic_index(int c, int k) {
    return jet_index((c == 0) + (k == 0), (c == 1) + (k == 1), (c == 2) + (k == 2));
}

// One value per lane; GCC's vector extension lowers it to whatever vector
// unit the function is compiled for.
using Lanes = double __attribute__((vector_size(jet_lanes * sizeof(double))));
using LaneMask = int64_t __attribute__((vector_size(jet_lanes * sizeof(int64_t))));

inline Lanes broadcast(double value) {
    Lanes lanes;
    for (size_t l = 0; l < jet_lanes; ++l) lanes[l] = value;
    return lanes;
}

inline Lanes square_root(Lanes value) {
    for (size_t l = 0; l < jet_lanes; ++l) value[l] = std::sqrt(value[l]);
    return value;
}

template <int N>
struct Jet {
    static constexpr int size = jet_size(N);
    Lanes c[size];
};

template <int N>
void set_zero(Jet<N>& out) {
#pragma GCC unroll 64
    for (Lanes& coefficient : out.c) coefficient = Lanes{};
}

// out = a * b, truncated, for an `a` of degree <= ADegree. Each target's
// first product assigns, so that out needs no clearing.
template <int N, int ADegree = N>
void multiply(const Jet<N>& a, const Jet<N>& b, Jet<N>& __restrict out) {
    constexpr auto& products = JetTables<N>::products;
#pragma GCC unroll 256
    for (int e = 0; e < JetTables<N>::n_products; ++e) {
        const auto& p = products[e];
        if (p.left_degree > ADegree) continue;
        const Lanes term = a.c[p.left] * b.c[p.right];
        out.c[p.target] = p.left == 0 ? term : out.c[p.target] + term;
    }
}

// out = a + sign * b.
template <int N>
void add(const Jet<N>& a, const Jet<N>& b, double sign, Jet<N>& out) {
    for (int i = 0; i < Jet<N>::size; ++i) out.c[i] = a.c[i] + sign * b.c[i];
}

// out = where ? yes : no, lane by lane.
template <int N>
void select(LaneMask where, const Jet<N>& yes, const Jet<N>& no, Jet<N>& out) {
    for (int i = 0; i < Jet<N>::size; ++i) out.c[i] = where ? yes.c[i] : no.c[i];
}

// g = u^alpha given g0 = u0^alpha, for a `u` of degree <= UDegree, by
// u D(g) = alpha D(u) g with the degree operator D:
//   d u0 g_d = sum_{j >= 1} (alpha j - (d - j)) u_j g_(d-j).
template <int N, int UDegree = N>
void power(const Jet<N>& u, double alpha, Lanes g0, Jet<N>& __restrict g) {
    g.c[0] = g0;
    const Lanes inverse_u0 = 1.0 / u.c[0];
    // Degree d is complete once the walk reaches products of degree d + 1.
    const auto finish_degree = [&](int d) {
        const Lanes scale = inverse_u0 * (1.0 / d);
        for (int i = jet_size(d - 1); i < jet_size(d); ++i) g.c[i] *= scale;
    };
    constexpr auto& products = JetTables<N>::products;
    int finished = 0;
#pragma GCC unroll 256
    for (int e = 0; e < JetTables<N>::n_products; ++e) {
        const auto& p = products[e];
        if (p.target_degree > finished + 1) finish_degree(++finished);
        if (p.left_degree == 0 || p.left_degree > UDegree) continue;
        const double weight = alpha * p.left_degree - (p.target_degree - p.left_degree);
        const Lanes term = weight * u.c[p.left] * g.c[p.right];
        g.c[p.target] = JetTables<N>::template first_writes<1, UDegree>[e] ? term : g.c[p.target] + term;
    }
    if (N > finished) finish_degree(N);
}

}  // namespace zyn::taylor

#endif  // ZYN_TAYLOR_SEGMENT_JETS_H
