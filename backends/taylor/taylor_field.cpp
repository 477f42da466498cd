#include "taylor_field.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "batch_layout.h"
#include "monomial_basis.h"
#include "pair_kernels.h"
#include "parallel_team.h"
#include "segment_jet_kernel.h"
#include "segment_kernels.h"
#include "truncated_series.h"
#include "work_items.h"

namespace zyn::taylor {

namespace {

// ---- Reading the batch -------------------------------------------------

// Real problems drop the imaginary parts, which are all zero.
template <typename Scalar>
Scalar scalar_from(const complex_t& value) {
    if constexpr (std::is_same_v<Scalar, double>) {
        return value.real();
    } else {
        return value;
    }
}

// Appends the terms of one input series as basis indices: terms above the
// order are dropped (they cannot reach a lower degree).
template <typename Scalar>
void read_series(const MonomialBasis& basis, const int32_t* exponents, const complex_t* coeffs,
                 size_t n_terms, size_t first_term, SeriesList<Scalar>& list) {
    const size_t k = static_cast<size_t>(basis.n_variables());
    list.append([&](std::vector<Term<Scalar>>& terms) {
        for (size_t t = 0; t < n_terms; ++t) {
            const int32_t* row = exponents + t * k;
            int64_t degree = 0;
            for (size_t v = 0; v < k; ++v) {
                if (row[v] < 0) {
                    throw std::invalid_argument("all_exponents[" + std::to_string((first_term + t) * k + v) +
                                                "] is negative: " + std::to_string(row[v]) +
                                                " (a Taylor series has none)");
                }
                degree += row[v];
            }
            if (degree <= basis.order())
                terms.push_back({basis.index_of(row), scalar_from<Scalar>(coeffs[t])});
        }
    });
}

// One series list per group of the layout, in the layout's order.
template <typename Scalar>
std::vector<SeriesList<Scalar>> read_groups(const MonomialBasis& basis, const detail::BatchLayout& layout,
                                            const int32_t* all_exponents, const complex_t* all_coeffs,
                                            const int32_t* shapes) {
    std::vector<SeriesList<Scalar>> groups(layout.groups.size());
    const int32_t* counts = shapes + layout.header_names.size();
    const size_t k = static_cast<size_t>(basis.n_variables());
    size_t offset = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
        const size_t n_series =
            layout.groups[g].components * static_cast<size_t>(shapes[layout.groups[g].count_entry]);
        groups[g].reserve(n_series);
        for (size_t s = 0; s < n_series; ++s) {
            const size_t n_terms = static_cast<size_t>(*counts++);
            read_series(basis, all_exponents + offset * k, all_coeffs + offset, n_terms, offset, groups[g]);
            offset += n_terms;
        }
    }
    return groups;
}

template <typename Scalar>
InputSeries<Scalar> point_input(std::vector<SeriesList<Scalar>> groups) {
    InputSeries<Scalar> input{std::move(groups[0]), std::move(groups[1]), std::move(groups[2])};
    input.use_own_length_unit();
    return input;
}

template <typename Scalar>
SegmentInput<Scalar> segment_input(std::vector<SeriesList<Scalar>> groups) {
    SegmentInput<Scalar> input{std::move(groups[0]), std::move(groups[1]), std::move(groups[2]),
                               std::move(groups[3])};
    input.use_own_length_unit();
    return input;
}

bool all_real(const complex_t* coeffs, size_t n) {
    return std::all_of(coeffs, coeffs + n, [](const complex_t& c) { return c.imag() == 0; });
}

// ---- Sharing the work out ----------------------------------------------

// With few field points, each point's sources are cut into a few ranges
// so that the threads share them; how many depends on the problem alone.
SourceRanges plan_items(size_t points, size_t sources, size_t coefficients_per_point, size_t scalar_bytes) {
    // The ranges depend on the sources alone, never on the number of points,
    // so that a chunk of the field points gets the bits of the whole run.
    size_t n_ranges = 1;
    if (sources >= 2 * min_range_sources) {
        const size_t partial_bytes = points_for_whole_point_items * coefficients_per_point * scalar_bytes;
        const size_t affordable = std::max<size_t>(1, max_partial_sum_bytes / partial_bytes);
        n_ranges = std::min({max_source_ranges, sources / min_range_sources, affordable});
    }
    const size_t range_size = (sources + n_ranges - 1) / std::max<size_t>(n_ranges, 1);
    std::vector<size_t> bounds(n_ranges + 1);
    for (size_t r = 0; r <= n_ranges; ++r) bounds[r] = std::min(sources, r * range_size);
    return SourceRanges(points, std::move(bounds), points >= points_for_whole_point_items);
}

// Runs every item, then adds each point's ranges in order; returns
// coefficients_per_point values per field point.
template <typename Scalar, typename MakeKernel>
std::vector<Scalar> run_points(const SourceRanges& plan, size_t coefficients_per_point, size_t pair_work,
                               MakeKernel make_kernel, const detail::StopCheck& interrupted) {
    std::vector<Scalar> partials =
        run_items<Scalar>(plan, coefficients_per_point, pair_work, make_kernel, interrupted);
    if (plan.whole_points() || plan.n_ranges() == 1) return partials;  // already one sum per point

    SerialCheckpoint serial(interrupted);
    std::vector<Scalar> fields = zeros<Scalar>(plan.n_points() * coefficients_per_point, serial.checkpoint);
    for (size_t point = 0; point < plan.n_points(); ++point) {
        serial.checkpoint.spend(plan.n_ranges() * coefficients_per_point);
        Scalar* total = &fields[point * coefficients_per_point];
        const Scalar* range = &partials[point * plan.n_ranges() * coefficients_per_point];
        std::copy_n(range, coefficients_per_point, total);
        for (size_t r = 1; r < plan.n_ranges(); ++r) {
            range += coefficients_per_point;
            for (size_t i = 0; i < coefficients_per_point; ++i) total[i] += range[i];
        }
    }
    return fields;
}

// ---- Constant sources at field points moving in their coordinates -----

// Field point coordinate c is its constant plus scale * x_variable, or its
// constant alone (variable < 0), the same for every field point.
struct CoordinateVariable {
    int variable = -1;
    double scale = 0;
};
using CoordinateVariables = std::array<CoordinateVariable, 3>;

bool all_constant(std::initializer_list<const SeriesList<double>*> groups) {
    for (const SeriesList<double>* group : groups) {
        for (size_t s = 0; s < group->size(); ++s) {
            const TermRange<double> series = (*group)[s];
            if (!series.empty() && (series.front().index != 0 || series.end() - series.begin() != 1))
                return false;
        }
    }
    return true;
}

bool has_constant_sources(const SegmentInput<double>& input) {
    return all_constant({&input.starts, &input.ends, &input.currents});
}
bool has_constant_sources(const InputSeries<double>& input) {
    return all_constant({&input.source_points, &input.dl_vectors});
}

// The order of the jets for `basis`: its own, or 0 for a basis of the
// constant alone (no variables), whose higher jets nothing would read.
int jet_order(const MonomialBasis& basis) { return basis.size() == 1 ? 0 : basis.order(); }

// The coordinates' variables when the problem suits the jets of
// segment_jet_kernel.h: sources without variables, field points moving by
// distinct variables, one per coordinate at most, orders up to max_jet_order.
// The jets are expansions in the point's own coordinates, which become the
// variables by one substitution.
template <typename Input>
std::optional<CoordinateVariables> jet_coordinates(const MonomialBasis& basis, const Input& input) {
    if (jet_order(basis) > max_jet_order || input.field_points.size() == 0 || !has_constant_sources(input)) {
        return std::nullopt;
    }
    CoordinateVariables variables;
    for (size_t s = 0; s < input.field_points.size(); ++s) {
        CoordinateVariable found;
        for (const Term<double>& term : input.field_points[s]) {
            if (term.index == 0) continue;
            if (basis.degree(term.index) != 1 || found.variable >= 0) return std::nullopt;
            const int32_t* exponents = basis.exponents(term.index);
            found = {static_cast<int>(std::find(exponents, exponents + basis.n_variables(), 1) - exponents),
                     term.value};
        }
        CoordinateVariable& known = variables[s % 3];
        if (s < 3) known = found;
        if (found.variable != known.variable || found.scale != known.scale) return std::nullopt;
    }
    for (int c = 0; c < 3; ++c) {
        for (int other = 0; other < c; ++other) {
            if (variables[c].variable >= 0 && variables[c].variable == variables[other].variable)
                return std::nullopt;
        }
    }
    return variables;
}

// Constant terms of a group: entry s is that of series s.
std::vector<double> constants_of(const SeriesList<double>& group) {
    std::vector<double> values(group.size());
    for (size_t s = 0; s < group.size(); ++s) values[s] = constant_of(group[s]);
    return values;
}

JetRows jet_rows(const SegmentInput<double>& input) {
    return segment_jet_rows(constants_of(input.starts).data(), constants_of(input.ends).data(),
                            constants_of(input.currents).data(), input.n_sources());
}
JetRows jet_rows(const InputSeries<double>& input) {
    return element_jet_rows(constants_of(input.source_points).data(), constants_of(input.dl_vectors).data(),
                            input.coincident, input.n_sources());
}

JetBlock jet_block(const SegmentInput<double>&, int order) { return segment_block_jets_real(order); }
JetBlock jet_block(const InputSeries<double>&, int order) { return element_block_jets_real(order); }

// The jets of order N at every field point: 3 * jet_size(N) values a point,
// the sources of each point added in the ranges of `plan`, in order.
template <int N>
std::vector<double> point_jets(JetBlock block, const SourceRanges& plan, const JetRows& rows,
                               const double* points, const detail::StopCheck& interrupted) {
    return run_points<double>(
        plan, 3 * static_cast<size_t>(jet_size(N)), jet_pair_work<N>,
        [&](Checkpoint& checkpoint) { return JetKernel<N>(rows, points, block, checkpoint); }, interrupted);
}

// The jets of `rows` (n_sources sources) at field points (n_points, 3),
// 3 * jet_size(order) values a point.
std::vector<double> jets_at_points(const JetRows& rows, JetBlock block, const double* points, size_t n_points,
                                   int order, const detail::StopCheck& interrupted) {
    // The jets' sums have their own size: the ranges are planned by it.
    const size_t jet_values = 3 * static_cast<size_t>(jet_size(order));
    const SourceRanges plan = plan_items(n_points, rows.n, jet_values, sizeof(double));
    switch (order) {
        case 0:
            return point_jets<0>(block, plan, rows, points, interrupted);
        case 1:
            return point_jets<1>(block, plan, rows, points, interrupted);
        case 2:
            return point_jets<2>(block, plan, rows, points, interrupted);
        default:
            return point_jets<3>(block, plan, rows, points, interrupted);
    }
}

// The field over `basis` from the jets: the coefficient of h^a becomes that
// of the variables' monomial, times the product of their scales; monomials
// in a coordinate without a variable are dropped.
std::vector<double> fields_from_jets(const MonomialBasis& basis, const CoordinateVariables& variables,
                                     const std::vector<double>& jets, size_t n_points) {
    const int order = jet_order(basis);
    const size_t m = basis.size(), jet_m = static_cast<size_t>(jet_size(order));
    std::vector<double> fields(n_points * 3 * m, 0.0);
    std::vector<int32_t> exponents(static_cast<size_t>(basis.n_variables()));
    for (int s = 0; s <= order; ++s) {
        for (int a = s; a >= 0; --a) {
            for (int b = s - a; b >= 0; --b) {
                const int powers[3] = {a, b, s - a - b};
                std::fill(exponents.begin(), exponents.end(), 0);
                double scale = 1;
                bool kept = true;
                for (int c = 0; c < 3 && kept; ++c) {
                    if (powers[c] == 0) continue;
                    kept = variables[c].variable >= 0;
                    if (!kept) break;
                    exponents[static_cast<size_t>(variables[c].variable)] = powers[c];
                    scale *= std::pow(variables[c].scale, powers[c]);
                }
                if (!kept) continue;
                const size_t target = basis.index_of(exponents.data());
                const size_t source = static_cast<size_t>(jet_index(a, b, s - a - b));
                for (size_t point = 0; point < n_points; ++point) {
                    for (size_t c = 0; c < 3; ++c) {
                        fields[(point * 3 + c) * m + target] = scale * jets[(point * 3 + c) * jet_m + source];
                    }
                }
            }
        }
    }
    return fields;
}

// The field of constant sources at field points moving in their
// coordinates, by the jets: some thirty times faster a pair than the series.
template <typename Input>
std::vector<double> jet_fields(const MonomialBasis& basis, const Input& input,
                               const CoordinateVariables& variables, size_t n_points,
                               const detail::StopCheck& interrupted) {
    const int order = jet_order(basis);
    const std::vector<double> points = constants_of(input.field_points);
    const std::vector<double> jets =
        jets_at_points(jet_rows(input), jet_block(input, order), points.data(), n_points, order, interrupted);
    return fields_from_jets(basis, variables, jets, n_points);
}

// ---- Plain arrays ------------------------------------------------------

void require_jet_order(int order) {
    if (order < 0 || order > max_jet_order) {
        throw std::invalid_argument("order must be 0 to " + std::to_string(max_jet_order) + ", got " +
                                    std::to_string(order));
    }
}

// Jets computed in units of 2^e back in the given unit, as fields_from_jets
// and pack_fields scale them: degree d by the variables' scales 2^(-e d),
// then the field by 2^-e.
void jets_in_given_unit(std::vector<double>& jets, int order, int exponent) {
    if (exponent == 0) return;
    const size_t size = static_cast<size_t>(jet_size(order));
    for (size_t first = 0; first < jets.size(); first += size) {
        size_t i = first;
        for (int d = 0; d <= order; ++d) {
            for (const size_t end = first + static_cast<size_t>(jet_size(d)); i < end; ++i) {
                jets[i] = times_power_of_two(times_power_of_two(jets[i], -exponent * d), -exponent);
            }
        }
    }
}

// ---- Writing the output ----------------------------------------------

// Appends the monomial `exponents` (k of them) to `out` in `form`.
void append_monomial(const int32_t* exponents, int k, int order, TermForm form, std::vector<int32_t>& out) {
    if (form == TermForm::exponent_rows) {
        out.insert(out.end(), exponents, exponents + k);
        return;
    }
    const size_t end = out.size() + static_cast<size_t>(order);
    for (int v = 0; v < k; ++v) out.insert(out.end(), static_cast<size_t>(exponents[v]), v);
    out.resize(end, k);
}

// Coefficients computed in units of 2^length_exponent are scaled back.
template <typename Scalar>
FlatOutput pack_fields(const MonomialBasis& basis, size_t n_field_points, std::vector<Scalar>& fields,
                       int length_exponent, TermForm form, Checkpoint& checkpoint) {
    const size_t m = basis.size(), k = static_cast<size_t>(basis.n_variables());
    const size_t row = form == TermForm::exponent_rows ? k : static_cast<size_t>(basis.order());
    FlatOutput output;
    output.shapes.reserve(detail::output_counts_length(n_field_points));
    output.shapes.push_back(static_cast<int32_t>(n_field_points));
    const size_t n_series = 3 * n_field_points;
    size_t n_terms = 0;
    for (size_t s = 0; s < n_series; ++s) {
        checkpoint.spend(m);
        for (size_t i = s * m; i < (s + 1) * m; ++i) {
            if (length_exponent != 0) fields[i] = times_power_of_two(fields[i], -length_exponent);
            n_terms += fields[i] != Scalar(0);
        }
    }
    output.coeffs.reserve(n_terms);
    output.exponents.reserve(n_terms * row);
    for (size_t s = 0; s < n_series; ++s) {
        checkpoint.spend(m * (k + 1));
        int32_t count = 0;
        for (size_t i = 0; i < m; ++i) {
            const Scalar value = fields[s * m + i];
            if (value == Scalar(0)) continue;
            output.coeffs.push_back(complex_t(value));
            append_monomial(basis.exponents(i), basis.n_variables(), basis.order(), form, output.exponents);
            ++count;
        }
        output.shapes.push_back(count);
    }
    return output;
}

// ---- The problem -------------------------------------------------------

template <typename Scalar>
ValuePairKernel<Scalar> value_kernel(const InputSeries<Scalar>& input, Checkpoint& checkpoint) {
    return ValuePairKernel<Scalar>(input, checkpoint);
}
template <typename Scalar>
SegmentValueKernel<Scalar> value_kernel(const SegmentInput<Scalar>& input, Checkpoint& checkpoint) {
    return SegmentValueKernel<Scalar>(input, checkpoint);
}
template <typename Scalar>
size_t pair_work(const MonomialBasis& basis, const InputSeries<Scalar>&) {
    return basis.size() == 1 ? value_pair_work : series_pair_work(basis);
}
template <typename Scalar>
size_t pair_work(const MonomialBasis& basis, const SegmentInput<Scalar>&) {
    return basis.size() == 1 ? segment_value_pair_work : segment_series_pair_work(basis);
}
template <typename Scalar>
SeriesPairKernel<Scalar> series_kernel(const MonomialBasis& basis, const InputSeries<Scalar>& input,
                                       Checkpoint& checkpoint) {
    return SeriesPairKernel<Scalar>(basis, input, checkpoint);
}
template <typename Scalar>
SegmentSeriesKernel<Scalar> series_kernel(const MonomialBasis& basis, const SegmentInput<Scalar>& input,
                                          Checkpoint& checkpoint) {
    return SegmentSeriesKernel<Scalar>(basis, input, checkpoint);
}

// Input is InputSeries or SegmentInput of Scalar.
template <typename Scalar, typename Input>
class TaylorProblemOf final : public TaylorProblem {
public:
    TaylorProblemOf(MonomialBasis basis, size_t n_field_points, Input input)
        : basis_(std::move(basis)), n_field_points_(n_field_points), input_(std::move(input)) {}

    FlatOutput evaluate(const detail::StopCheck& interrupted, TermForm form) const override {
        std::vector<Scalar> fields = field_coefficients(interrupted);
        SerialCheckpoint serial(interrupted);
        return pack_fields(basis_, n_field_points_, fields, input_.length_exponent, form, serial.checkpoint);
    }

private:
    // 3 * basis_.size() coefficients per field point: by the jets where the
    // problem suits them, by the kernels of pair_kernels.h and
    // segment_kernels.h otherwise.
    std::vector<Scalar> field_coefficients(const detail::StopCheck& interrupted) const {
        if constexpr (std::is_same_v<Scalar, double>) {
            if (const auto variables = jet_coordinates(basis_, input_)) {
                return jet_fields(basis_, input_, *variables, n_field_points_, interrupted);
            }
        }
        const size_t per_point = 3 * basis_.size();
        const SourceRanges plan = plan_items(n_field_points_, input_.n_sources(), per_point, sizeof(Scalar));
        const size_t work = pair_work(basis_, input_);
        if (basis_.size() == 1) {
            return run_points<Scalar>(
                plan, per_point, work,
                [&](Checkpoint& checkpoint) { return value_kernel(input_, checkpoint); }, interrupted);
        }
        return run_points<Scalar>(
            plan, per_point, work,
            [&](Checkpoint& checkpoint) { return series_kernel(basis_, input_, checkpoint); }, interrupted);
    }

    MonomialBasis basis_;
    size_t n_field_points_;
    Input input_;
};

size_t total_terms(const detail::BatchLayout& layout, const int32_t* shapes) {
    const int32_t* counts = shapes + layout.header_names.size();
    return std::accumulate(counts, counts + detail::series_count(layout, shapes), size_t{0});
}

// Reads a batch of `layout` into the input `make_input` builds from its
// groups, in real arithmetic when every coefficient is real.
template <template <typename> class Input, typename MakeInput>
std::unique_ptr<TaylorProblem> read_problem(MonomialBasis basis, const detail::BatchLayout& layout,
                                            const int32_t* all_exponents, const complex_t* all_coeffs,
                                            const int32_t* shapes, MakeInput make_input) {
    const size_t n_field_points = static_cast<size_t>(shapes[layout.groups.back().count_entry]);
    if (all_real(all_coeffs, total_terms(layout, shapes))) {
        auto input = make_input(read_groups<double>(basis, layout, all_exponents, all_coeffs, shapes));
        return std::make_unique<TaylorProblemOf<double, Input<double>>>(std::move(basis), n_field_points,
                                                                        std::move(input));
    }
    auto input = make_input(read_groups<complex_t>(basis, layout, all_exponents, all_coeffs, shapes));
    return std::make_unique<TaylorProblemOf<complex_t, Input<complex_t>>>(std::move(basis), n_field_points,
                                                                          std::move(input));
}

}  // namespace

void require_finite_coefficients(const detail::BatchLayout& layout, const complex_t* all_coeffs,
                                 const int32_t* shapes) {
    const size_t n_terms = total_terms(layout, shapes);
    for (size_t t = 0; t < n_terms; ++t) {
        const complex_t& coeff = all_coeffs[t];
        if (std::isfinite(coeff.real()) && std::isfinite(coeff.imag())) continue;
        throw std::invalid_argument("all_coeffs[" + std::to_string(t) + "] is not finite (" +
                                    std::to_string(coeff.real()) + ", " + std::to_string(coeff.imag()) +
                                    "): the engine takes finite numbers only");
    }
}

std::unique_ptr<TaylorProblem> read_taylor_problem(MonomialBasis basis, const int32_t* all_exponents,
                                                   const complex_t* all_coeffs, const int32_t* shapes) {
    return read_problem<InputSeries>(std::move(basis), detail::field_batch_layout(), all_exponents,
                                     all_coeffs, shapes,
                                     [](auto groups) { return point_input(std::move(groups)); });
}

std::unique_ptr<TaylorProblem> read_segment_problem(MonomialBasis basis, const int32_t* all_exponents,
                                                    const complex_t* all_coeffs, const int32_t* shapes) {
    return read_problem<SegmentInput>(std::move(basis), detail::segment_batch_layout(), all_exponents,
                                      all_coeffs, shapes,
                                      [](auto groups) { return segment_input(std::move(groups)); });
}

// The plain arrays are read as the batch's series would be: the same unit
// of length and the same rows, without building series.
std::vector<double> element_point_jets(const double* source_points, const double* dl_vectors,
                                       size_t n_elements, const double* field_points, size_t n_points,
                                       int order, const detail::StopCheck& interrupted) {
    require_jet_order(order);
    const size_t n = 3 * n_elements, m = 3 * n_points;
    const int exponent =
        length_exponent(largest_value({PlainValues{source_points, n}, PlainValues{field_points, m}}));
    const UnitValues sources(source_points, n, exponent), dl(dl_vectors, n, exponent),
        points(field_points, m, exponent);
    const double coincident = on_element_tolerance *
                              squared_extent({PlainValues{sources.data(), n}, PlainValues{points.data(), m}});
    std::vector<double> jets =
        jets_at_points(element_jet_rows(sources.data(), dl.data(), coincident, n_elements),
                       element_block_jets_real(order), points.data(), n_points, order, interrupted);
    jets_in_given_unit(jets, order, exponent);
    return jets;
}

std::vector<double> segment_point_jets(const double* starts, const double* ends, const double* currents,
                                       size_t n_segments, const double* field_points, size_t n_points,
                                       int order, const detail::StopCheck& interrupted) {
    require_jet_order(order);
    const size_t n = 3 * n_segments, m = 3 * n_points;
    const int exponent = length_exponent(
        largest_value({PlainValues{starts, n}, PlainValues{ends, n}, PlainValues{field_points, m}}));
    const UnitValues a(starts, n, exponent), b(ends, n, exponent), points(field_points, m, exponent);
    std::vector<double> jets =
        jets_at_points(segment_jet_rows(a.data(), b.data(), currents, n_segments),
                       segment_block_jets_real(order), points.data(), n_points, order, interrupted);
    jets_in_given_unit(jets, order, exponent);
    return jets;
}

}  // namespace zyn::taylor
