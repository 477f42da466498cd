/*
 * Expands the field of each coil at each field point as a power series in the point's
 * displacement. segment_field_expansion finds one power-of-two unit for all the lengths and hands
 * the problem to expansion_in_given_unit, which takes the jet kernels up to max_jet_order and the
 * general series kernel above it. Both run over the same SourceRanges with three series per item,
 * so the results are laid out alike. Coefficients found in another unit are then brought back to
 * the caller's, degree by degree.
 */
#include "segment_expansion.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "length_scale.h"
#include "monomial_basis.h"
#include "segment_jet_kernel.h"
#include "segment_kernels.h"
#include "work_items.h"

namespace zyn::taylor {

namespace {

// Constant segments and field points as the series input of the general
// kernel, each field point's coordinate c being f_c + h_c.
SegmentInput<double> constant_segment_input(const MonomialBasis& basis, const double* starts,
                                            const double* ends, const double* currents, size_t n_segments,
                                            const double* points, size_t n_points) {
    // Each value becomes a series of one term, at the constant monomial's index 0. A zero gets its
    // term too, so entry s of the list is always value s.
    const auto constants = [](const double* values, size_t n, SeriesList<double>& list) {
        list.reserve(n);
        for (size_t s = 0; s < n; ++s) {
            list.append([&](std::vector<Term<double>>& terms) { terms.push_back({0, values[s]}); });
        }
    };
    SegmentInput<double> input;
    constants(starts, 3 * n_segments, input.starts);
    constants(ends, 3 * n_segments, input.ends);
    constants(currents, n_segments, input.currents);
    input.field_points.reserve(3 * n_points);
    for (size_t s = 0; s < 3 * n_points; ++s) {
        // For example, s = 7 is coordinate 1 of point 2: the exponents are {0, 1, 0} and the
        // series is points[7] + h_1.
        int32_t exponents[3] = {0, 0, 0};
        exponents[s % 3] = 1;
        const size_t variable = basis.index_of(exponents);
        input.field_points.append([&](std::vector<Term<double>>& terms) {
            terms.push_back({0, points[s]});
            terms.push_back({variable, 1.0});
        });
    }
    return input;
}

template <int N>
std::vector<double> jets_of_order(const JetRows& rows, const SourceRanges& items, const double* points,
                                  const detail::StopCheck& interrupted) {
    return run_items<double>(
        items, 3 * static_cast<size_t>(jet_size(N)), jet_pair_work<N>,
        [&](Checkpoint& checkpoint) {
            // A kernel owns its scratch rows and sums, so each is made with its own checkpoint,
            // but it only refers to rows and points, which must outlive the run.
            return JetKernel<N>(rows, points, segment_block_jets_real(N), checkpoint);
        },
        interrupted);
}

// The expansion of the problem as given, in whatever unit it is in.
std::vector<double> expansion_in_given_unit(const double* starts, const double* ends, const double* currents,
                                            const std::vector<size_t>& coil_bounds, const double* points,
                                            size_t n_points, int order,
                                            const detail::StopCheck& interrupted) {
    const size_t n_segments = coil_bounds.empty() ? 0 : coil_bounds.back();
    const SourceRanges items(n_points, coil_bounds);
    if (order <= max_jet_order) {
        const JetRows rows = segment_jet_rows(starts, ends, currents, n_segments);
        // Turns the run-time order into a template argument; the caller has already refused
        // negative orders, which would otherwise land in the default.
        switch (order) {
            case 0:
                return jets_of_order<0>(rows, items, points, interrupted);
            case 1:
                return jets_of_order<1>(rows, items, points, interrupted);
            case 2:
                return jets_of_order<2>(rows, items, points, interrupted);
            default:
                return jets_of_order<3>(rows, items, points, interrupted);
        }
    }
    const MonomialBasis basis(3, order, MonomialBasis::default_table_entries, interrupted);
    const SegmentInput<double> input =
        constant_segment_input(basis, starts, ends, currents, n_segments, points, n_points);
    return run_items<double>(
        items, 3 * basis.size(), segment_series_pair_work(basis),
        [&](Checkpoint& checkpoint) { return SegmentSeriesKernel<double>(basis, input, checkpoint); },
        interrupted);
}

}  // namespace

size_t expansion_size(int order) { return MonomialBasis::size_of(3, order); }

int expansion_degree(size_t index) {
    // Counts the degrees that end at or before index, as monomials are sorted by degree. Index 5
    // passes jet_size(0) = 1 and jet_size(1) = 4 but not jet_size(2) = 10, so its degree is 2.
    int degree = 0;
    while (static_cast<size_t>(jet_size(degree)) <= index) ++degree;
    return degree;
}

std::vector<double> segment_field_expansion(const double* starts, const double* ends, const double* currents,
                                            const std::vector<size_t>& coil_bounds, const double* points,
                                            size_t n_points, int order,
                                            const detail::StopCheck& interrupted) {
    if (order < 0) throw std::invalid_argument("order must not be negative, got " + std::to_string(order));
    const size_t n_segments = coil_bounds.empty() ? 0 : coil_bounds.back();
    // Starts, ends and points share one exponent, so the geometry keeps its shape. Currents are
    // not lengths and stay as they are.
    const int exponent =
        length_exponent(largest_value({PlainValues{starts, 3 * n_segments}, PlainValues{ends, 3 * n_segments},
                                       PlainValues{points, 3 * n_points}}));
    if (exponent == 0) {
        return expansion_in_given_unit(starts, ends, currents, coil_bounds, points, n_points, order,
                                       interrupted);
    }
    const UnitValues a(starts, 3 * n_segments, exponent), b(ends, 3 * n_segments, exponent),
        p(points, 3 * n_points, exponent);
    std::vector<double> coefficients = expansion_in_given_unit(a.data(), b.data(), currents, coil_bounds,
                                                               p.data(), n_points, order, interrupted);
    // B(f + h) = 2^-e B'(f' + 2^-e h) in the unit 2^e: degree d takes 2^(-e (1 + d)).
    const size_t size = expansion_size(order);
    SerialCheckpoint serial(interrupted);
    for (size_t first = 0; first < coefficients.size(); first += size) {
        serial.checkpoint.spend(size);
        size_t i = first;
        for (int d = 0; d <= order; ++d) {
            // i runs on from one degree to the next, as jet_size(d) is where degree d ends. With
            // exponent 3, entry 0 takes 2^-3 and the quadratic entries 4 to 9 take 2^-9.
            for (const size_t end = first + static_cast<size_t>(jet_size(d)); i < end; ++i) {
                coefficients[i] = times_power_of_two(coefficients[i], -exponent * (1 + d));
            }
        }
    }
    return coefficients;
}

}  // namespace zyn::taylor
