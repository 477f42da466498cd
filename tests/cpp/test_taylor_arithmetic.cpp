// Truncated Taylor arithmetic: the monomial basis and its product indices,
// truncated products against a map of exponent vectors, and identities that
// any correct truncated power satisfies.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "float_checks.h"
#include "monomial_basis.h"
#include "random_cases.h"
#include "series_terms.h"
#include "truncated_series.h"

namespace zyn::test {
namespace {

using taylor::MonomialBasis;
using Exponents = std::vector<int32_t>;
using Complex = std::complex<double>;

// ------------------------------------------------------------ helpers

size_t binomial(int n, int r) {
    // After step i the value is C(n - r + i, i), so each division is exact as long as the
    // multiplication comes first. binomial(5, 2) goes 1 * 4 / 1 = 4, then 4 * 5 / 2 = 10; r = 0
    // skips the loop and gives 1.
    size_t value = 1;
    for (int i = 1; i <= r; ++i) value = value * static_cast<size_t>(n - r + i) / static_cast<size_t>(i);
    return value;
}

// Copies the n_variables consecutive entries behind the basis' pointer into a vector, which can
// then be compared or used as a set or map key.
Exponents exponents_at(const MonomialBasis& basis, size_t index) {
    return Exponents(basis.exponents(index), basis.exponents(index) + basis.n_variables());
}

int degree_of(const Exponents& exponents) {
    int degree = 0;
    for (int32_t e : exponents) degree += e;
    return degree;
}

// Takes the first operand by value and reuses it as the result. The second needs at least as many
// entries.
Exponents sum_of(Exponents a, const Exponents& b) {
    for (size_t v = 0; v < a.size(); ++v) a[v] += b[v];
    return a;
}

// Every exponent vector of degree <= order, by counting in base order + 1.
std::set<Exponents> all_exponents_up_to(int n_variables, int order) {
    std::set<Exponents> all;
    // For 2 variables and order 1 this visits (0,0), (1,0), (0,1), (1,1) and leaves out the last,
    // of degree 2. With no variables the empty vector is inserted once and the loop ends. It makes
    // (order + 1)^n_variables visits, which is why the shapes are kept small.
    Exponents e(n_variables, 0);
    while (true) {
        if (degree_of(e) <= order) all.insert(e);
        // Digits that have reached the order roll over to 0 and the next one is raised; once all
        // have rolled over, every vector has been visited.
        int v = 0;
        while (v < n_variables && e[v] == order) e[v++] = 0;
        if (v == n_variables) return all;
        ++e[v];
    }
}

// Table entries when every monomial keeps its product row.
size_t full_table_entries(const MonomialBasis& basis) {
    // The row of a has one entry for each b whose product with a stays within the order. One
    // variable and order 2 give 3 + 2 + 1 = 6 entries.
    size_t entries = 0;
    for (size_t a = 0; a < basis.size(); ++a) entries += basis.count_up_to(basis.order() - basis.degree(a));
    return entries;
}

struct BasisShape {
    int n_variables, order;
};

std::string describe(const BasisShape& shape) {
    return std::to_string(shape.n_variables) + " variables, order " + std::to_string(shape.order);
}

// Covers no variables and order 0, alone and together. The sizes stay low because the tests visit
// every pair of monomials.
const BasisShape small_shapes[] = {{0, 0}, {0, 4}, {1, 0}, {3, 0}, {1, 9}, {2, 6}, {3, 5}, {4, 4}, {5, 3}};

// ------------------------------------------------------ monomial basis

TEST(TaylorMonomialBasis, SizeIsBinomialOfOrderPlusVariables) {
    struct Case {
        int n_variables, order;
        size_t size;
    };
    // The sizes are written out as numbers, so they do not depend on the binomial helper: 3
    // variables and order 4 give C(7, 3) = 35.
    const Case cases[] = {{0, 0, 1},  {0, 7, 1},  {1, 0, 1},    {4, 0, 1},   {1, 7, 8},
                          {2, 3, 10}, {3, 4, 35}, {3, 10, 286}, {6, 6, 924}, {4, 10, 1001}};
    for (const Case& c : cases) {
        SCOPED_TRACE(describe({c.n_variables, c.order}));
        const MonomialBasis basis(c.n_variables, c.order);
        EXPECT_EQ(basis.size(), c.size);
        // No monomial has a negative degree, and asking for one must give 0 and not fail.
        EXPECT_EQ(basis.count_up_to(-1), 0u);
        // Two variables and d = 1 give C(3, 1) = 3, the monomials 1, x and y.
        for (int d = 0; d <= c.order; ++d) EXPECT_EQ(basis.count_up_to(d), binomial(d + c.n_variables, d));
    }
}

TEST(TaylorMonomialBasis, IndexOfInvertsExponentsOverEveryMonomial) {
    for (const BasisShape& shape : small_shapes) {
        SCOPED_TRACE(describe(shape));
        const MonomialBasis basis(shape.n_variables, shape.order);
        std::set<Exponents> seen;
        for (size_t i = 0; i < basis.size(); ++i) {
            const Exponents e = exponents_at(basis, i);
            // Besides checking the round trip, this rules out duplicates: two equal vectors could
            // not both map back to their own index.
            EXPECT_EQ(basis.index_of(e.data()), i) << "monomial " << zyn::test::describe(e);
            EXPECT_EQ(basis.degree(i), degree_of(e)) << "monomial " << i;
            seen.insert(e);
        }
        // Equality with the separately counted set shows that no monomial is missing and none is
        // extra.
        EXPECT_EQ(seen, all_exponents_up_to(shape.n_variables, shape.order));
    }
}

TEST(TaylorMonomialBasis, DegreesAscendAndDegreeBeginMarksEachDegree) {
    for (const BasisShape& shape : small_shapes) {
        SCOPED_TRACE(describe(shape));
        const MonomialBasis basis(shape.n_variables, shape.order);
        // The loops over b < count_up_to(...) in this document depend on this order, because it
        // makes the monomials up to a given degree a prefix of the indices.
        for (size_t i = 1; i < basis.size(); ++i)
            EXPECT_LE(basis.degree(i - 1), basis.degree(i)) << "index " << i;
        // Without variables the constant is the only monomial, so degree 0 is the top whatever the
        // order.
        const int top_degree = shape.n_variables == 0 ? 0 : shape.order;
        for (int d = 0; d <= top_degree; ++d) {
            const size_t begin = basis.degree_begin(d);
            // Fatal, because the next line reads the basis at this index.
            ASSERT_LT(begin, basis.size()) << "degree " << d;
            EXPECT_EQ(basis.degree(begin), d);
            // Degree 0 starts at index 0 and has no predecessor to look at.
            if (begin > 0) {
                EXPECT_EQ(basis.degree(begin - 1), d - 1);
            }
        }
        // One degree past the top yields the size, so degree_begin(d + 1) serves as the end of
        // degree d for the top degree as well.
        EXPECT_EQ(basis.degree_begin(top_degree + 1), basis.size());
    }
}

// Every pair a, b with degree(a) + degree(b) <= order: the row entry (where
// a row is kept) and the computed index both name the sum of the exponents.
void expect_products_index_exponent_sums(const MonomialBasis& basis) {
    for (size_t a = 0; a < basis.size(); ++a) {
        const Exponents ea = exponents_at(basis, a);
        // Since degrees ascend, the indices below this count are exactly the partners whose
        // product stays within the order. Pairs beyond it have no index in the basis and are never
        // asked for.
        const size_t partners = basis.count_up_to(basis.order() - basis.degree(a));
        for (size_t b = 0; b < partners; ++b) {
            const Exponents sum = sum_of(ea, exponents_at(basis, b));
            const size_t want = basis.index_of(sum.data());
            // Reads the exponents back, so that a wrong index_of cannot serve as the reference for
            // the two checks that follow.
            ASSERT_EQ(exponents_at(basis, want), sum);
            ASSERT_EQ(basis.product_index(a, b), want) << "a = " << a << ", b = " << b;
            // A limited table may lack this row, whereas product_index above has to answer either
            // way.
            if (basis.has_product_row(a)) {
                ASSERT_EQ(basis.product_row(a)[b], want) << "a = " << a << ", b = " << b;
            }
        }
    }
}

TEST(TaylorMonomialBasis, FullTableRowsMatchIndexOfExponentSums) {
    for (const BasisShape& shape : small_shapes) {
        SCOPED_TRACE(describe(shape));
        const MonomialBasis basis(shape.n_variables, shape.order);
        // The default budget must be large enough to hold every row of these small shapes.
        for (size_t a = 0; a < basis.size(); ++a) EXPECT_TRUE(basis.has_product_row(a)) << "monomial " << a;
        expect_products_index_exponent_sums(basis);
    }
}

// Rows kept for the degrees 0 .. D and no others, within the budget.
void expect_rows_for_low_degrees_within(const MonomialBasis& basis, size_t max_table_entries) {
    size_t entries = 0;
    for (size_t a = 0; a < basis.size(); ++a) {
        // A monomial without a row adds nothing to the budget and puts no demand on the others.
        if (!basis.has_product_row(a)) continue;
        entries += basis.count_up_to(basis.order() - basis.degree(a));
        // One kept row of degree d requires the rows of all monomials below degree d. Gaps within
        // degree d itself are not checked here.
        for (size_t lower = 0; lower < basis.degree_begin(basis.degree(a)); ++lower) {
            ASSERT_TRUE(basis.has_product_row(lower)) << "row of " << a << " kept, not that of " << lower;
        }
    }
    EXPECT_LE(entries, max_table_entries);
}

TEST(TaylorMonomialBasis, SmallTableKeepsLowDegreeRowsAndIndicesStayRight) {
    for (const BasisShape& shape : {BasisShape{2, 6}, BasisShape{3, 5}, BasisShape{4, 4}}) {
        // Only the shape of this temporary basis matters, since the entries are counted from
        // degrees and not from its table.
        const size_t full = full_table_entries(MonomialBasis(shape.n_variables, shape.order));
        // Runs from no rows at all, through budgets that can hold only part of the table, to one
        // entry short of everything. The product indices must be the same for each.
        for (size_t budget : {size_t{0}, size_t{1}, size_t{40}, full / 2, full - 1}) {
            SCOPED_TRACE(describe(shape) + ", table of " + std::to_string(budget) + " entries");
            const MonomialBasis basis(shape.n_variables, shape.order, budget);
            expect_rows_for_low_degrees_within(basis, budget);
            expect_products_index_exponent_sums(basis);
        }
        // One entry short of all rows drops exactly the top degree (one entry per row).
        const MonomialBasis almost(shape.n_variables, shape.order, full - 1);
        // The index before degree_begin(order) is the last monomial of degree order - 1, whose row
        // must still fit.
        EXPECT_TRUE(almost.has_product_row(almost.degree_begin(shape.order) - 1));
        EXPECT_FALSE(almost.has_product_row(almost.degree_begin(shape.order)));
    }
}

TEST(TaylorMonomialBasis, MoreThan2To31MonomialsThrowsInvalidArgument) {
    // C(65537, 2) = 2^31 + 32768; C(2^31, 1) = 2^31, where order + variables
    // no longer fits an int.
    const BasisShape too_big[] = {{2, 65535}, {3, 2400}, {6, 200}, {40, 40}, {1, INT32_MAX}, {2, INT32_MAX}};
    // C(80, 40), for the shape {40, 40}, is about 1.1e23 and does not fit 64 bits either, so a
    // count computed in full before the comparison could wrap and pass as a small one.
    for (const BasisShape& shape : too_big) {
        SCOPED_TRACE(describe(shape));
        EXPECT_THROW(MonomialBasis(shape.n_variables, shape.order), std::invalid_argument);
    }
}

// ------------------------------------------------ independent reference

template <typename Scalar>
double magnitude(Scalar value) {
    // std::abs returns a double for real and complex arguments alike, which lets one set of
    // tolerances serve both.
    return std::abs(value);
}

// a * b truncated to the basis' order, computed over exponent vectors.
template <typename Scalar>
std::map<Exponents, Scalar> map_product(const MonomialBasis& basis, const std::vector<Scalar>& a,
                                        const std::vector<Scalar>& b) {
    // The operands are indexed like the basis and must not be longer than it. A new key starts at
    // zero, so += needs no separate insertion; zero operands still create keys, with value 0.
    std::map<Exponents, Scalar> product;
    for (size_t i = 0; i < a.size(); ++i) {
        for (size_t j = 0; j < b.size(); ++j) {
            const Exponents sum = sum_of(exponents_at(basis, i), exponents_at(basis, j));
            // Truncation happens here, by the degree of the sum, without using any product index
            // of the basis.
            if (degree_of(sum) <= basis.order()) product[sum] += a[i] * b[j];
        }
    }
    return product;
}

// The map product laid out over the basis; it must hold nothing else.
template <typename Scalar>
std::vector<Scalar> dense_map_product(const MonomialBasis& basis, const std::vector<Scalar>& a,
                                      const std::vector<Scalar>& b) {
    std::map<Exponents, Scalar> product = map_product(basis, a, b);
    std::vector<Scalar> dense(basis.size(), Scalar(0));
    for (size_t i = 0; i < basis.size(); ++i) {
        const auto it = product.find(exponents_at(basis, i));
        // A monomial that no pair reaches keeps the 0 it was given above.
        if (it == product.end()) continue;
        dense[i] = it->second;
        // Entries that were placed are removed, so whatever is left at the end belongs to no
        // monomial of the basis.
        product.erase(it);
    }
    EXPECT_TRUE(product.empty()) << product.size() << " product terms outside the basis";
    return dense;
}

template <typename Scalar>
std::vector<Scalar> absolute(const std::vector<Scalar>& values) {
    // Keeps the scalar type instead of returning doubles, so that the result can go through the
    // same map product as the operands.
    std::vector<Scalar> result;
    for (Scalar v : values) result.push_back(Scalar(magnitude(v)));
    return result;
}

// |got - want| <= tolerance * scale, coefficient by coefficient.
template <typename Scalar>
void expect_close(const MonomialBasis& basis, const std::vector<Scalar>& got, const std::vector<Scalar>& want,
                  const std::vector<double>& scale, double tolerance) {
    // Guards the indexing of want below. An ASSERT leaves only this helper; the calling test is
    // marked as failed but continues.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // A NaN difference fails as well, because its comparison is false. A scale of 0 demands
        // exact equality.
        ASSERT_LE(magnitude(got[i] - want[i]), tolerance * scale[i])
            << "coefficient " << zyn::test::describe(exponents_at(basis, i)) << ": got " << got[i]
            << ", want " << want[i];
    }
}

// Gives every coefficient the largest magnitude of the series as its scale, so small coefficients
// are held to an absolute error and not to a relative one of their own.
template <typename Scalar>
std::vector<double> uniform_scale(const std::vector<Scalar>& values) {
    return std::vector<double>(values.size(), largest_magnitude(values));
}

// ----------------------------------------------------- random operands

template <typename Scalar>
Scalar random_scalar(std::mt19937_64& rng, double size);

// Has to come before the complex version, which draws both of its parts through it.
template <>
double random_scalar<double>(std::mt19937_64& rng, double size) {
    return std::uniform_real_distribution<double>(-size, size)(rng);
}

template <>
Complex random_scalar<Complex>(std::mt19937_64& rng, double size) {
    // A braced list is evaluated from left to right, so the real part is always drawn first and a
    // given generator state leads to the same number.
    return {random_scalar<double>(rng, size), random_scalar<double>(rng, size)};
}

// Dense coefficients, each zero with probability zero_share.
template <typename Scalar>
std::vector<Scalar> random_dense(std::mt19937_64& rng, size_t size, double zero_share,
                                 double magnitude_limit) {
    std::bernoulli_distribution zero(zero_share);
    std::vector<Scalar> values(size);
    // A zero uses up one draw of the generator and no scalar draw, so the zero share also changes
    // the values that follow.
    for (Scalar& v : values) v = zero(rng) ? Scalar(0) : random_scalar<Scalar>(rng, magnitude_limit);
    return values;
}

// A budget with no rows, one with some low-degree rows, or the default.
size_t random_table_budget(std::mt19937_64& rng, const MonomialBasis& full) {
    switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
        case 0:
            return 0;
        case 1:
            // The upper end is the complete table, so this case can also keep every row; its lower
            // end of 1 may be too small for even the first.
            return std::uniform_int_distribution<size_t>(1, full_table_entries(full))(rng);
        default:
            return MonomialBasis::default_table_entries;
    }
}

MonomialBasis random_basis(std::mt19937_64& rng, int min_variables) {
    // At most 3 variables and order 6 give C(9, 3) = 84 monomials, hence no more than 7056 pairs
    // in a map product. min_variables must not exceed 3.
    const int n_variables = std::uniform_int_distribution<int>(min_variables, 3)(rng);
    const int order = std::uniform_int_distribution<int>(0, 6)(rng);
    // Built only to measure the full table of this shape; the basis handed back is a second one
    // with the chosen budget.
    const MonomialBasis full(n_variables, order);
    return MonomialBasis(n_variables, order, random_table_budget(rng, full));
}

template <typename Scalar>
taylor::SparseSeries<Scalar> terms_of_dense(const std::vector<Scalar>& dense) {
    taylor::SparseSeries<Scalar> terms;
    // The tests write operands as dense vectors, while multiply_add and power take one operand as
    // a list of terms; this bridges the two.
    taylor::collect_terms(dense, terms);
    return terms;
}

// ------------------------------------------------------- multiply_add

template <typename Scalar>
void check_multiply_add_against_map_product(std::mt19937_64& rng) {
    // Zero variables are allowed here, which leaves a single coefficient and a plain scalar
    // product.
    const MonomialBasis basis = random_basis(rng, 0);
    SCOPED_TRACE(describe({basis.n_variables(), basis.order()}));
    const auto a = random_dense<Scalar>(rng, basis.size(), 0.6, 1.0);
    const auto b = random_dense<Scalar>(rng, basis.size(), 0.3, 1.0);
    const auto initial = random_dense<Scalar>(rng, basis.size(), 0.3, 1.0);
    const Scalar factor = random_scalar<Scalar>(rng, 2.0);

    // Starts from random values and not from zeros, so that overwriting the output instead of
    // adding to it would show.
    std::vector<Scalar> out = initial;
    taylor::multiply_add(basis, terms_of_dense(a), b.data(), factor, out.data());

    const std::vector<Scalar> product = dense_map_product(basis, a, b);
    // The product of the magnitudes bounds the rounding error even where terms cancel: 1 * 1 + 1 *
    // (-1) is 0, yet the error scales with the bound 2.
    const std::vector<Scalar> bound = dense_map_product(basis, absolute(a), absolute(b));
    std::vector<Scalar> want(basis.size());
    std::vector<double> scale(basis.size());
    for (size_t i = 0; i < basis.size(); ++i) {
        want[i] = initial[i] + factor * product[i];
        scale[i] = magnitude(initial[i]) + magnitude(factor) * magnitude(bound[i]);
    }
    expect_close(basis, out, want, scale, 1e-14);
}

TEST(TaylorMultiplyAddRandomized, RealMatchesMapProduct) {
    for_each_random_case(200,
                         [](std::mt19937_64& rng) { check_multiply_add_against_map_product<double>(rng); });
}

TEST(TaylorMultiplyAddRandomized, ComplexMatchesMapProduct) {
    for_each_random_case(200,
                         [](std::mt19937_64& rng) { check_multiply_add_against_map_product<Complex>(rng); });
}

TEST(TaylorMultiplyAdd, TinyProductsAreKept) {
    // Budget 0 leaves no product rows and the default keeps them, so both ways of finding an index
    // are covered.
    for (size_t budget : {size_t{0}, MonomialBasis::default_table_entries}) {
        SCOPED_TRACE("table of " + std::to_string(budget) + " entries");
        const MonomialBasis basis(2, 3, budget);
        std::vector<double> a(basis.size(), 0.0), b(basis.size(), 0.0), out(basis.size(), 0.0);
        // Degrees 1 and 2 add up to 3, exactly the order, so the product is one of the highest
        // terms that survive truncation.
        a[basis.degree_begin(1)] = 1e-30;
        b[basis.degree_begin(2)] = 3e-30;
        taylor::multiply_add(basis, terms_of_dense(a), b.data(), 1.0, out.data());
        const size_t product = basis.product_index(basis.degree_begin(1), basis.degree_begin(2));
        // Compared relative to 3e-60, so a cutoff that treats tiny products as zero would fail; an
        // absolute tolerance of ordinary size would let it pass.
        EXPECT_DOUBLE_EQ(out[product], 3e-60);
    }
}

// ------------------------------------------- term lists and differences

// Terms with indices from a pool of 12, repeats allowed, in random order.
taylor::SparseSeries<Complex> random_term_list(std::mt19937_64& rng) {
    // Zero terms are possible, which makes empty lists part of every test that draws from here.
    taylor::SparseSeries<Complex> terms(std::uniform_int_distribution<size_t>(0, 10)(rng));
    for (taylor::Term<Complex>& term : terms) {
        term = {std::uniform_int_distribution<size_t>(0, 11)(rng), random_scalar<Complex>(rng, 1.0)};
    }
    return terms;
}

// Sums in input order, as an exact reference for terms added left to right.
std::map<size_t, Complex> summed_by_index(const taylor::SparseSeries<Complex>& terms) {
    std::map<size_t, Complex> sums;
    for (const taylor::Term<Complex>& term : terms) sums[term.index] += term.value;
    return sums;
}

template <typename Range>
std::map<size_t, Complex> as_map(const Range& terms) {
    // Filling a map would silently overwrite repeated indices and hide a wrong order, so strictly
    // ascending indices are checked on the way in.
    std::map<size_t, Complex> map;
    size_t previous = 0;
    bool first = true;
    for (const taylor::Term<Complex>& term : terms) {
        // The flag is needed because the first index may be 0, which is not greater than the
        // initial previous value of 0.
        EXPECT_TRUE(first || term.index > previous) << "index " << term.index << " after " << previous;
        map[term.index] = term.value;
        previous = term.index;
        first = false;
    }
    return map;
}

TEST(TaylorSeriesListRandomized, AppendSortsAndAddsRepeatedIndices) {
    for_each_random_case(200, [](std::mt19937_64& rng) {
        taylor::SeriesList<Complex> list;
        std::vector<taylor::SparseSeries<Complex>> inputs(std::uniform_int_distribution<int>(0, 5)(rng));
        for (auto& input : inputs) {
            input = random_term_list(rng);
            // The callback adds its terms at the end and leaves alone whatever the vector already
            // holds.
            list.append([&](std::vector<taylor::Term<Complex>>& terms) {
                terms.insert(terms.end(), input.begin(), input.end());
            });
        }
        // Series without terms count too, so the positions in the list match those of the inputs.
        ASSERT_EQ(list.size(), inputs.size());
        for (size_t s = 0; s < inputs.size(); ++s) {
            // The comparison is exact. Floating-point sums depend on their order, so with three or
            // more terms of one index, append has to add them in input order to match.
            EXPECT_EQ(as_map(list[s]), summed_by_index(inputs[s])) << "series " << s;
        }
    });
}

// A difference and its operands over the pool of indices, both sorted; b
// sometimes repeats a coefficient of a, so that it cancels exactly.
TEST(TaylorSubtractTermsRandomized, MatchesDifferenceWithoutExactZeros) {
    for_each_random_case(200, [](std::mt19937_64& rng) {
        // Summing through a map leaves each index once and in ascending order, as the difference
        // expects its operands.
        const std::map<size_t, Complex> a = summed_by_index(random_term_list(rng));
        std::map<size_t, Complex> b = summed_by_index(random_term_list(rng));
        for (const auto& [index, value] : a) {
            if (std::bernoulli_distribution(0.3)(rng)) b[index] = value;
        }
        const auto sorted_terms = [](const std::map<size_t, Complex>& map) {
            taylor::SparseSeries<Complex> terms;
            for (const auto& [index, value] : map) terms.push_back({index, value});
            return terms;
        };
        taylor::SparseSeries<Complex> difference = {{99, 1.0}};  // replaced, not appended to
        taylor::subtract_terms(sorted_terms(a), sorted_terms(b), difference);

        std::map<size_t, Complex> want = a;
        // An index found only in b starts from 0 and becomes the negated value.
        for (const auto& [index, value] : b) want[index] -= value;
        // Erasing returns the next position, so the loop must not advance again after it. Only
        // exact zeros go, and -0.0 counts as one.
        for (auto it = want.begin(); it != want.end();)
            it = it->second == Complex(0) ? want.erase(it) : std::next(it);
        // Exact equality is fair, because each coefficient comes from a single subtraction.
        EXPECT_EQ(as_map(difference), want);
    });
}

// -------------------------------------------------------------- power

// u with a constant term of magnitude 1 to 2 away from the negative real
// axis, the other coefficients small enough that coefficients decay.
std::vector<Complex> random_base(std::mt19937_64& rng, const MonomialBasis& basis) {
    std::vector<Complex> u = random_dense<Complex>(rng, basis.size(), 0.4, 0.3);
    // Index 0 is the constant term, the only monomial of degree 0. The angle stays within 2.5 of
    // zero, short of pi, so rounding cannot carry it across the cut.
    u[0] = std::polar(std::uniform_real_distribution<double>(1.0, 2.0)(rng),
                      std::uniform_real_distribution<double>(-2.5, 2.5)(rng));
    return u;
}

std::vector<Complex> power_of(const MonomialBasis& basis, const std::vector<Complex>& u, double alpha) {
    // The output has its full size before the call. The constant term is passed separately as well
    // as within the terms built from u.
    std::vector<Complex> g(basis.size());
    taylor::power(basis, terms_of_dense(u), u[0], alpha, g);
    return g;
}

std::vector<Complex> constant_one(const MonomialBasis& basis) {
    std::vector<Complex> one(basis.size(), 0.0);
    one[0] = 1.0;
    return one;
}

// Half the time a multiple of 1/2, which may take the square root's path.
double random_exponent(std::mt19937_64& rng) {
    const double alpha = std::uniform_real_distribution<double>(-2.5, 2.5)(rng);
    // Rounding twice the value and halving it gives the nearest half: 1.3 becomes 2.6, then 3,
    // then 1.5. The result stays within -2.5 to 2.5.
    return std::bernoulli_distribution(0.5)(rng) ? std::round(2 * alpha) / 2 : alpha;
}

// Relative to the largest coefficient wanted, through uniform_scale.
const double power_tolerance = 1e-12;

void expect_near_series(const MonomialBasis& basis, const std::vector<Complex>& got,
                        const std::vector<Complex>& want) {
    expect_close(basis, got, want, uniform_scale(want), power_tolerance);
}

void check_power_identities(std::mt19937_64& rng) {
    // At least one variable; an order of 0 can still reduce the series to its constant term.
    const MonomialBasis basis = random_basis(rng, 1);
    SCOPED_TRACE(describe({basis.n_variables(), basis.order()}));
    const std::vector<Complex> u = random_base(rng, basis);
    const double alpha = random_exponent(rng), beta = random_exponent(rng);
    {
        // The exponents go into the trace because they are random and a failure could not be read
        // without them.
        SCOPED_TRACE("u^a u^b = u^(a + b), a = " + std::to_string(alpha) + ", b = " + std::to_string(beta));
        expect_near_series(basis,
                           dense_map_product(basis, power_of(basis, u, alpha), power_of(basis, u, beta)),
                           power_of(basis, u, alpha + beta));
    }
    {
        SCOPED_TRACE("u^(-1/2) u^(-1/2) u = 1");
        // The products in this identity come from the map reference, so an error shared by power
        // and the library's own multiplication cannot cancel out.
        const std::vector<Complex> root = power_of(basis, u, -0.5);
        expect_near_series(basis, dense_map_product(basis, dense_map_product(basis, root, root), u),
                           constant_one(basis));
    }
    {
        SCOPED_TRACE("u^2 = u u");
        expect_near_series(basis, power_of(basis, u, 2.0), dense_map_product(basis, u, u));
    }
    {
        SCOPED_TRACE("u^1 = u");
        // Exponents 1 and 0 have results known in advance, so these two checks need no product at
        // all.
        expect_near_series(basis, power_of(basis, u, 1.0), u);
    }
    {
        SCOPED_TRACE("u^0 = 1");
        expect_near_series(basis, power_of(basis, u, 0.0), constant_one(basis));
    }
}

TEST(TaylorPowerRandomized, SatisfiesPowerIdentities) { for_each_random_case(200, check_power_identities); }

TEST(TaylorPower, OneVariableGivesBinomialCoefficients) {
    const int order = 30;
    const double alpha = -1.5;
    for (size_t budget : {size_t{0}, MonomialBasis::default_table_entries}) {
        SCOPED_TRACE("table of " + std::to_string(budget) + " entries");
        const MonomialBasis basis(1, order, budget);
        std::vector<Complex> u(basis.size(), 0.0);
        u[0] = 1.0;
        u[basis.degree_begin(1)] = 1.0;
        const std::vector<Complex> g = power_of(basis, u, alpha);
        double binomial_coefficient = 1;  // binom(alpha, n), built as binom(alpha, n - 1) (alpha - n + 1) / n
        for (int n = 0; n <= order; ++n) {
            // For alpha = -1.5 the coefficients run 1, -1.5, then -1.5 * (-2.5) / 2 = 1.875, then
            // 1.875 * (-3.5) / 3 = -2.1875.
            if (n > 0) binomial_coefficient *= (alpha - n + 1) / n;
            const Complex got = g[basis.degree_begin(n)];
            // The tolerance follows each coefficient's own size, which is stricter than the
            // uniform scale of the random tests.
            EXPECT_NEAR(got.real(), binomial_coefficient, 1e-13 * std::abs(binomial_coefficient))
                << "x^" << n;
            // Real input must leave no imaginary rounding residue, hence the exact comparison.
            EXPECT_EQ(got.imag(), 0.0) << "x^" << n;
        }
    }
}

// The constant term on either side of the cut along the negative axis.
TEST(TaylorPower, ConstantTermFollowsPrincipalBranch) {
    struct Case {
        Complex u0;
        double alpha;
        Complex power;
    };
    const double sqrt3 = std::sqrt(3.0);
    // The sign of the zero imaginary part selects the side of the cut. -4 + 0i has angle pi, so
    // the power -1/2 has magnitude 1/2 and angle -pi/2, which is -0.5i; -4 - 0i has angle -pi and
    // gives +0.5i. The cube root of -8 + 0i is 2 at angle pi/3, or 1 + sqrt(3)i, and not the real
    // root -2.
    const Case cases[] = {
        {{-4.0, 0.0}, -0.5, {0.0, -0.5}},
        {{-4.0, -0.0}, -0.5, {0.0, 0.5}},
        {{-4.0, 0.0}, -1.5, {0.0, 0.125}},
        {{-4.0, -0.0}, -1.5, {0.0, -0.125}},
        {{-4.0, 0.0}, 0.5, {0.0, 2.0}},
        {{-4.0, -0.0}, 0.5, {0.0, -2.0}},
        {{-8.0, 0.0}, 1.0 / 3, {1.0, sqrt3}},
        {{-8.0, -0.0}, 1.0 / 3, {1.0, -sqrt3}},
        {{0.0, 4.0}, -0.5, {std::sqrt(0.125), -std::sqrt(0.125)}},
    };
    const MonomialBasis basis(1, 2);
    for (const Case& c : cases) {
        // The sign is printed from the sign bit, since the two sides of the cut differ only by 0.0
        // and -0.0.
        SCOPED_TRACE("(" + std::to_string(c.u0.real()) + (std::signbit(c.u0.imag()) ? " - " : " + ") +
                     std::to_string(std::abs(c.u0.imag())) + "i)^" + std::to_string(c.alpha));
        std::vector<Complex> u(basis.size(), 0.0);
        u[0] = c.u0;
        // A linear term makes this a true series; the constant coefficient of the result must not
        // depend on it.
        u[basis.degree_begin(1)] = 1.0;
        const Complex got = power_of(basis, u, c.alpha)[0];
        // Scaled by the magnitude of the whole power, because one part is often 0 and would
        // otherwise allow no error.
        EXPECT_NEAR(got.real(), c.power.real(), 1e-15 * std::abs(c.power)) << "got " << got;
        EXPECT_NEAR(got.imag(), c.power.imag(), 1e-15 * std::abs(c.power)) << "got " << got;
    }
}

TEST(TaylorPower, TinyCoefficientsAreKept) {
    const MonomialBasis basis(2, 3);
    const size_t x = basis.degree_begin(1);
    {
        SCOPED_TRACE("(1 + 1e-30 x)^(-3/2)");
        std::vector<Complex> u(basis.size(), 0.0);
        u[0] = 1.0;
        u[x] = 1e-30;
        const std::vector<Complex> g = power_of(basis, u, -1.5);
        // x3 has degree 3, equal to the order, so it is the last power of x that is kept.
        const size_t x2 = basis.product_index(x, x), x3 = basis.product_index(x, x2);
        // The expected values are the binomial coefficients -1.5, 1.875 and -2.1875 times 1e-30,
        // 1e-60 and 1e-90. Each tolerance is roughly 1e-14 of its value, so a coefficient dropped
        // to zero fails.
        EXPECT_NEAR(g[x].real(), -1.5e-30, 1e-44);
        EXPECT_NEAR(g[x2].real(), 1.875e-60, 1e-74);
        EXPECT_NEAR(g[x3].real(), -2.1875e-90, 1e-104);
    }
    {
        SCOPED_TRACE("(1e-30 (1 + x))^2");
        std::vector<Complex> u(basis.size(), 0.0);
        u[0] = 1e-30;
        u[x] = 1e-30;
        const std::vector<Complex> g = power_of(basis, u, 2.0);
        // The square is 1e-60 (1 + 2x + x^2). Here the constant term is tiny too, so a cutoff on
        // u[0] itself would also show.
        EXPECT_NEAR(g[0].real(), 1e-60, 1e-74);
        EXPECT_NEAR(g[x].real(), 2e-60, 1e-74);
        EXPECT_NEAR(g[basis.product_index(x, x)].real(), 1e-60, 1e-74);
    }
}

}  // namespace
}  // namespace zyn::test
