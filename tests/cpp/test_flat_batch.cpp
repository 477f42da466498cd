/*
 * Checks the flat layout that carries a batch of series as one shapes array plus end-to-end
 * exponents and coefficients. Unpacking is fed a small batch whose terms encode their own
 * position, so each series can be traced back to the slice it was cut from. Packing runs the other
 * way, from owned series to output arrays, and is held to contiguous order, allocated empty
 * results and no output on failure. Validation is table driven: one parameterized test body serves
 * both the element and the segment layout, with the validator carried in each case. The validators
 * get lengths only, so impossible sizes can be tested without allocating them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch_layout.h"
#include "flat_batch.h"
#include "flat_batches.h"

namespace zyn::test {
namespace {

using zyn::detail::FieldInput;
using zyn::detail::OwnedSeries;
using zyn::detail::pack_output_batch;
using zyn::detail::unpack_field_input;
using zyn::detail::validate_input_batch;
using zyn::detail::validate_segment_batch;

// Term position t holds exponents (100 + 2t, 101 + 2t) and coefficient (t, -t),
// so every term read back tells where it came from.
struct WorkedExample {
    // Four header entries come first: one source point, one dl vector, one field point, dimension
    // 2. Then follow three term counts (x, y, z) per vector, in that group order: source 1, 1, 2;
    // dl 1, 0, 0; field point 1, 1, 1.
    std::vector<int32_t> shapes{1, 1, 1, 2, 1, 1, 2, 1, 0, 0, 1, 1, 1};
    std::vector<int32_t> exponents;
    std::vector<complex_t> coeffs;

    // The bound 8 is the sum of the nine counts in shapes, and dimension 2 makes that 16
    // exponents. A change to the counts or the dimension has to be matched here, or unpacking
    // would read beyond these vectors.
    WorkedExample() {
        for (int t = 0; t < 8; ++t) {
            exponents.push_back(100 + 2 * t);
            exponents.push_back(101 + 2 * t);
            coeffs.emplace_back(t, -t);
        }
    }
};

// Checks that a series consists of exactly the terms at the given positions of WorkedExample, in
// that order. Position 3, for instance, must show exponents 106 and 107 and coefficient (3, -3). A
// failed ASSERT leaves this helper only; the calling test goes on with its next series.
void expect_term_positions(const OwnedSeries& series, const std::vector<int>& positions) {
    ASSERT_EQ(series->dimension, 2);
    ASSERT_EQ(series->n_terms, positions.size());
    // A series without terms must hold null arrays, not zero-length allocations.
    if (positions.empty()) {
        EXPECT_EQ(series->exponents, nullptr);
        EXPECT_EQ(series->coeffs, nullptr);
    }
    // The term count was asserted above, so k stays within the series' arrays.
    for (size_t k = 0; k < positions.size(); ++k) {
        const int t = positions[k];
        EXPECT_EQ(series->exponents[2 * k], 100 + 2 * t) << "term " << k;
        EXPECT_EQ(series->exponents[2 * k + 1], 101 + 2 * t) << "term " << k;
        EXPECT_EQ(series->coeffs[k], complex_t(t, -t)) << "term " << k;
    }
}

TEST(FlatBatchUnpack, WorkedExampleRunsOneTermPositionAcrossGroups) {
    const WorkedExample example;
    const FieldInput input =
        unpack_field_input(example.exponents.data(), example.coeffs.data(), example.shapes.data());
    EXPECT_EQ(input.dimension, 2);
    EXPECT_EQ(input.n_source_points, 1u);
    EXPECT_EQ(input.n_field_points, 1u);
    // Each group is a flat list with three series per vector, so index 3 * i + component finds
    // one. The sizes are asserted because the lines below index into the lists.
    ASSERT_EQ(input.source_points.size(), 3u);
    ASSERT_EQ(input.dl_vectors.size(), 3u);
    ASSERT_EQ(input.field_points.size(), 3u);
    expect_term_positions(input.source_points[0], {0});
    expect_term_positions(input.source_points[1], {1});
    // The first series with two terms: it takes positions 2 and 3, so everything after it starts
    // one position later than its series index.
    expect_term_positions(input.source_points[2], {2, 3});
    expect_term_positions(input.dl_vectors[0], {4});
    // Empty series use up no position. The dl vector's x took position 4, and the field point's x
    // carries on at 5.
    expect_term_positions(input.dl_vectors[1], {});
    expect_term_positions(input.dl_vectors[2], {});
    expect_term_positions(input.field_points[0], {5});
    expect_term_positions(input.field_points[1], {6});
    expect_term_positions(input.field_points[2], {7});
}

// With dimension 0 a term is a bare coefficient, so a null exponent pointer must be accepted even
// though there are terms. The counts 2, 0, 1 belong to the single field point.
TEST(FlatBatchUnpack, DimensionZeroReadsNoExponents) {
    const std::vector<int32_t> shapes{0, 0, 1, 0, 2, 0, 1};
    const std::vector<complex_t> coeffs{{1, 0}, {2, 0}, {3, 0}};
    const FieldInput input = unpack_field_input(nullptr, coeffs.data(), shapes.data());
    ASSERT_EQ(input.field_points.size(), 3u);
    EXPECT_EQ(input.field_points[0]->n_terms, 2u);
    EXPECT_EQ(input.field_points[0]->coeffs[1], complex_t(2, 0));
    EXPECT_EQ(input.field_points[1]->n_terms, 0u);
    // The empty y series in between must not advance the coefficient position: z starts at index
    // 2, right after the two terms of x.
    EXPECT_EQ(input.field_points[2]->coeffs[0], complex_t(3, 0));
}

// Negative sizes fail before anything is read: the working arrays of all
// three groups are made first. A negative term count fails in the series it
// belongs to, after earlier series were made (released again: ASan build).
TEST(FlatBatchUnpack, NegativeSizesThrowTheStandardExceptions) {
    const WorkedExample example;
    std::vector<int32_t> shapes = example.shapes;
    shapes[2] = -1;
    shapes[4] = -5;  // would fail later, in unpacking
    // Both entries are bad, and the exception type tells which was met first: length_error comes
    // from the negative field point count, while a negative term count gives bad_array_new_length,
    // as checked below.
    EXPECT_THROW(unpack_field_input(example.exponents.data(), example.coeffs.data(), shapes.data()),
                 std::length_error);

    // Starts again from the valid shapes; with the negative header entry still in place, the term
    // count would never be reached.
    shapes = example.shapes;
    shapes[11] = -1;  // field point y
    EXPECT_THROW(unpack_field_input(example.exponents.data(), example.coeffs.data(), shapes.data()),
                 std::bad_array_new_length);
}

// Two sources but one dl vector. The nine zero counts match 3 * (2 + 1 + 0), so the shortage is
// the only thing wrong, and with no terms announced the null arrays hold nothing to read.
TEST(FlatBatchUnpack, FewerDlVectorsThanSourcesIsRejected) {
    const std::vector<int32_t> shapes{2, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    try {
        unpack_field_input(nullptr, nullptr, shapes.data());
        // Reached only if nothing was thrown. An exception of another type passes the handler
        // below and fails the test as well.
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "shapes[1] (n_dl_vectors) is 1, fewer than n_source_points (2)");
    }
}

// Runs pack_output_batch on the four output pointers that OutputBatch::receive hands to the
// callback. The dimension is given separately because an empty list of fields has no series to
// take it from. Exceptions from packing reach the caller, which the test of an overlong series
// relies on.
void pack_into(OutputBatch& packed, const std::vector<OwnedSeries>& fields, size_t n_field_points,
               int dimension) {
    packed.receive(
        dimension, [&](int32_t** exponents, complex_t** coeffs, int32_t** counts, size_t* total_terms) {
            pack_output_batch(fields, n_field_points, dimension, exponents, coeffs, counts, total_terms);
        });
}

// Builds a series of dimension 2 whose term for position p has exponents (p, -p) and coefficient
// (p / 2, 1), so a packed term shows which position it came from. An empty list gives a series
// with zero terms.
OwnedSeries series_of_positions(const std::vector<int>& positions) {
    OwnedSeries series(create_zyn_data(2, positions.size()));
    for (size_t k = 0; k < positions.size(); ++k) {
        series.get_mut()->exponents[2 * k] = positions[k];
        series.get_mut()->exponents[2 * k + 1] = -positions[k];
        series.get_mut()->coeffs[k] = complex_t(0.5 * positions[k], 1.0);
    }
    return series;
}

TEST(FlatBatchPack, SeriesFollowEachOtherWithoutGaps) {
    std::vector<OwnedSeries> fields;
    // Six series make two field points of three components. The empty ones sit in the middle, at
    // the end of the first point and at the start of the second, and the positions rise from 0 to
    // 5 across the series.
    for (const std::vector<int>& positions :
         std::vector<std::vector<int>>{{0, 1}, {}, {2}, {}, {}, {3, 4, 5}}) {
        fields.push_back(series_of_positions(positions));
    }
    OutputBatch packed;
    pack_into(packed, fields, 2, 2);
    ASSERT_EQ(packed.total_terms(), 6u);
    // The leading 2 is the number of field points; the term counts follow, x, y, z of the first
    // point and then of the second.
    EXPECT_EQ(packed.counts(), (std::vector<int32_t>{2, 2, 0, 1, 0, 0, 3}));
    std::vector<int32_t> exponents;
    std::vector<complex_t> coeffs;
    // Since the positions were dealt out in rising order, gapless packing must give back terms 0
    // to 5 in sequence.
    for (int t = 0; t < 6; ++t) {
        exponents.insert(exponents.end(), {t, -t});
        coeffs.emplace_back(0.5 * t, 1.0);
    }
    EXPECT_EQ(packed.exponents(), exponents);
    EXPECT_EQ(packed.coeffs(), coeffs);
}

// No terms is still a result: the arrays must be allocated, unlike the unset outputs after a
// failure, and the counts hold just the number of field points, 0.
TEST(FlatBatchPack, NoFieldPointsGivesAllocatedEmptyArrays) {
    OutputBatch packed;
    pack_into(packed, {}, 0, 3);
    EXPECT_EQ(packed.total_terms(), 0u);
    ASSERT_TRUE(packed.allocated());
    EXPECT_EQ(packed.counts(), std::vector<int32_t>{0});
}

// A count entry is 32 bits; a longer series must not be written with a
// wrapped count. The fake series is never read, only its count (and its
// null arrays are safe to release).
TEST(FlatBatchPack, SeriesLongerThanACountEntryThrows) {
    std::vector<OwnedSeries> fields(3);
    // One more than an entry can hold: 2147483648 against INT32_MAX = 2147483647. The addition is
    // done in size_t because it would overflow in int.
    fields[1] = OwnedSeries(ZynDataC{nullptr, nullptr, size_t{INT32_MAX} + 1, 1});
    OutputBatch packed;
    EXPECT_THROW(pack_into(packed, fields, 1, 1), std::length_error);
    // The count has to be rejected before any output pointer is handed over, so the caller has
    // nothing to release.
    EXPECT_TRUE(packed.unset());
}

using Validator = void (*)(const int32_t*, size_t, size_t, size_t);

// One row of the validation tables. The two lengths are plain numbers with no arrays behind them.
// The validator comes last and has a default, so element rows leave it out, while segment rows
// must name validate_segment_batch or their header would be read as the four-entry one.
struct ValidationCase {
    const char* name;
    std::vector<int32_t> shapes;
    size_t exponents_len;
    size_t coeffs_len;
    const char* message;  // null: the batch is valid
    Validator validate = validate_input_batch;
};

class ValidateBatch : public ::testing::TestWithParam<ValidationCase> {};

// Compares the whole message, not just the exception type, so the index, the name and the numbers
// in it are all part of what is tested. Rewording a message in a validator means changing the
// tables below.
TEST_P(ValidateBatch, AcceptsOrNamesTheOffendingEntry) {
    const ValidationCase& c = GetParam();
    if (c.message == nullptr) {
        EXPECT_NO_THROW(c.validate(c.shapes.data(), c.shapes.size(), c.exponents_len, c.coeffs_len));
        return;
    }
    try {
        c.validate(c.shapes.data(), c.shapes.size(), c.exponents_len, c.coeffs_len);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), c.message);
    }
}

// The same shapes as in WorkedExample: 13 entries, 8 terms and 16 exponents. Entries 4 to 6 count
// the source point's terms, 7 to 9 the dl vector's and 10 to 12 the field point's.
const std::vector<int32_t> worked_shapes{1, 1, 1, 2, 1, 1, 2, 1, 0, 0, 1, 1, 1};

// Takes the shapes by value, so the shared constants stay unchanged from row to row.
std::vector<int32_t> with_entry(std::vector<int32_t> shapes, size_t entry, int32_t value) {
    shapes[entry] = value;
    return shapes;
}

std::vector<int32_t> worked_with(size_t entry, int32_t value) {
    return with_entry(worked_shapes, entry, value);
}

// A group may have at most 715827882 vectors: three times that is 2147483646, which fits in an
// int32, while one vector more gives 2147483649. Announced lengths are 4 + 3 * (sources + dl
// vectors + field points), so 1000 field points give 4 + 3 * 1002 = 3010. In the huge_count row
// the other counts still add 7, giving 2147483654 terms and twice as many exponents, a total that
// 32 bits cannot hold.
INSTANTIATE_TEST_SUITE_P(
    ElementBatch, ValidateBatch,
    ::testing::Values(
        ValidationCase{"worked_example", worked_shapes, 16, 8, nullptr},
        ValidationCase{"surplus_entries_ignored",
                       [] {
                           auto s = worked_shapes;
                           // The header announces 13 entries, so this fourteenth is not a term
                           // count and its negative value must not be reported. The exponent and
                           // coefficient lengths, 20 and 9, are likewise above the 16 and 8
                           // needed.
                           s.push_back(-7);
                           return s;
                       }(),
                       20, 9, nullptr},
        ValidationCase{"surplus_dl_vectors", {0, 1, 0, 1, 1, 0, 2}, 3, 3, nullptr},
        ValidationCase{"dimension_zero", {0, 0, 1, 0, 1, 2, 3}, 0, 6, nullptr},
        ValidationCase{"header_cut_short",
                       {1, 1, 1},
                       0,
                       0,
                       "shapes has 3 entries; the header needs 4 (n_source_points, n_dl_vectors, "
                       "n_field_points, dimension)"},
        ValidationCase{"negative_source_points", worked_with(0, -1), 16, 8,
                       "shapes[0] (n_source_points) is negative: -1"},
        ValidationCase{"negative_dl_vectors", worked_with(1, -2), 16, 8,
                       "shapes[1] (n_dl_vectors) is negative: -2"},
        ValidationCase{"negative_field_points", worked_with(2, -3), 16, 8,
                       "shapes[2] (n_field_points) is negative: -3"},
        ValidationCase{"negative_dimension", worked_with(3, -1), 16, 8,
                       "shapes[3] (dimension) is negative: -1"},
        ValidationCase{"source_points_past_range",
                       {715827883, 715827883, 0, 1},
                       0,
                       0,
                       "shapes[0] (n_source_points) is 715827883, more than the layout allows "
                       "(715827882)"},
        ValidationCase{"field_points_past_range",
                       {0, 0, 715827883, 1},
                       0,
                       0,
                       "shapes[2] (n_field_points) is 715827883, more than the layout allows "
                       "(715827882)"},
        ValidationCase{"fewer_dl_vectors_than_sources", worked_with(1, 0), 16, 8,
                       "shapes[1] (n_dl_vectors) is 0, fewer than n_source_points (1)"},
        ValidationCase{"last_count_missing",
                       std::vector<int32_t>(worked_shapes.begin(), worked_shapes.end() - 1), 16, 8,
                       "shapes[12] (term count of field point 0, component z) is missing: shapes "
                       "has 12 entries, its header announces 13"},
        ValidationCase{"header_announces_more_points", worked_with(2, 1000), 16, 8,
                       "shapes[13] (term count of field point 1, component x) is missing: shapes "
                       "has 13 entries, its header announces 3010"},
        ValidationCase{"all_counts_missing",
                       {2, 2, 0, 1},
                       0,
                       0,
                       "shapes[4] (term count of source point 0, component x) is missing: shapes "
                       "has 4 entries, its header announces 16"},
        ValidationCase{"negative_source_count", worked_with(6, -3), 16, 8,
                       "shapes[6] (term count of source point 0, component z) is negative: -3"},
        ValidationCase{"negative_dl_count", worked_with(8, -1), 16, 8,
                       "shapes[8] (term count of dl vector 0, component y) is negative: -1"},
        ValidationCase{"negative_source_count_of_second_point",
                       {2, 2, 0, 1, 0, 0, 0, -4, 0, 0, 0, 0, 0, 0, 0, 0},
                       0,
                       0,
                       "shapes[7] (term count of source point 1, component x) is negative: -4"},
        ValidationCase{"exponents_short", worked_shapes, 15, 8,
                       "all_exponents has 15 entries; the term counts need 16 (8 terms of "
                       "dimension 2)"},
        ValidationCase{"coefficients_short", worked_shapes, 16, 7,
                       "all_coeffs has 7 entries; the term counts need 8"},
        ValidationCase{"huge_count", worked_with(10, INT32_MAX), 16, 8,
                       "all_exponents has 16 entries; the term counts need 4294967308 (2147483654 "
                       "terms of dimension 2)"},
        ValidationCase{"exponent_count_overflows",
                       [] {
                           std::vector<int32_t> s{1, 1, 1, INT32_MAX};
                           // Fills all nine counts with INT32_MAX. Their sum, 19327352823, still
                           // fits in 64 bits, but multiplied by the dimension it is about 4.15e19,
                           // beyond 2^64 (about 1.84e19). The product must be caught as an
                           // overflow, not compared after wrapping.
                           s.resize(13, INT32_MAX);
                           return s;
                       }(),
                       0, 0,
                       "the term counts add up to 19327352823 terms, more exponents than can be "
                       "addressed"}),
    [](const ::testing::TestParamInfo<ValidationCase>& info) { return info.param.name; });

// One segment and one field point of dimension 2, one term per series: ten
// series.
const std::vector<int32_t> segment_shapes{1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// The segment header has three entries, and each segment brings seven counts: two points of three
// components and a single one for its current. One segment and one field point thus announce 3 + 7
// + 3 = 13 entries, with the segment end at 6 to 8, the current at 9 and the field point at 10 to
// 12. Two segments without field points need 3 + 14 = 17, and at dimension 0 their two current
// terms need coefficients but no exponents.
INSTANTIATE_TEST_SUITE_P(
    SegmentBatch, ValidateBatch,
    ::testing::Values(
        ValidationCase{"valid", segment_shapes, 20, 10, nullptr, validate_segment_batch},
        ValidationCase{"no_field_points_dimension_zero",
                       {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1},
                       0,
                       2,
                       nullptr,
                       validate_segment_batch},
        ValidationCase{"header_cut_short",
                       {1, 1},
                       0,
                       0,
                       "shapes has 2 entries; the header needs 3 (n_segments, n_field_points, dimension)",
                       validate_segment_batch},
        ValidationCase{"segments_past_range",
                       {715827883, 0, 1},
                       0,
                       0,
                       "shapes[0] (n_segments) is 715827883, more than the layout allows (715827882)",
                       validate_segment_batch},
        ValidationCase{"negative_dimension", with_entry(segment_shapes, 2, -1), 20, 10,
                       "shapes[2] (dimension) is negative: -1", validate_segment_batch},
        ValidationCase{"negative_end_count", with_entry(segment_shapes, 7, -2), 20, 10,
                       "shapes[7] (term count of segment end 0, component y) is negative: -2",
                       validate_segment_batch},
        ValidationCase{"negative_current_count", with_entry(segment_shapes, 9, -1), 20, 10,
                       "shapes[9] (term count of current 0) is negative: -1", validate_segment_batch},
        ValidationCase{"last_count_missing",
                       std::vector<int32_t>(segment_shapes.begin(), segment_shapes.end() - 1), 20, 10,
                       "shapes[12] (term count of field point 0, component z) is missing: shapes "
                       "has 12 entries, its header announces 13",
                       validate_segment_batch},
        ValidationCase{"exponents_short", segment_shapes, 19, 10,
                       "all_exponents has 19 entries; the term counts need 20 (10 terms of "
                       "dimension 2)",
                       validate_segment_batch},
        ValidationCase{"coefficients_short", segment_shapes, 20, 9,
                       "all_coeffs has 9 entries; the term counts need 10", validate_segment_batch}),
    [](const ::testing::TestParamInfo<ValidationCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zyn::test
