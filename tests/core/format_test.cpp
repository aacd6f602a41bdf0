/*
 * Checks the package's text and parsing helpers, each against fixed expected strings or values.
 * These cover digit grouping, shortest round-trip doubles, durations, metric and precision names,
 * the message of each AnnError variant, and the shape check of matrix_from_flat. No state is
 * shared between the tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/utils/error.hpp"
#include "core/utils/format.hpp"
#include "core/utils/input.hpp"

namespace brevanta {
namespace {

// Groups of three are counted from the last digit, so 1234567 splits as 1_234_567. A number below
// 1000, zero included, gets no separator.
TEST(Format, GroupsDigitsFromTheRight) {
    EXPECT_EQ(group_digits(0), "0");
    EXPECT_EQ(group_digits(999), "999");
    EXPECT_EQ(group_digits(1000), "1_000");
    EXPECT_EQ(group_digits(90000), "90_000");
    EXPECT_EQ(group_digits(12345678), "12_345_678");
    EXPECT_EQ(group_digits(100000), "100_000");
    EXPECT_EQ(group_digits(1234567), "1_234_567");
}

// Whole values keep a trailing ".0", as in 5.0 and 3000000000.0. The exponent form has no plus
// sign or padding. 1e16 and 1e-7 are written with an exponent, while 9.5e15 and 0.0001 stay
// positional.
TEST(Format, ShortestRoundTripDoubles) {
    const std::pair<double, const char*> cases[] = {
        {2.5, "2.5"},
        {3000000000.0, "3000000000.0"},
        {-7.25, "-7.25"},
        {1e20, "1e20"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {0.0001, "0.0001"},
        {1e16, "1e16"},
        {9.5e15, "9500000000000000.0"},
        {0.1, "0.1"},
        {5.0, "5.0"},
        {-2147483648.5, "-2147483648.5"},
    };
    for (auto [v, want] : cases) EXPECT_EQ(format_shortest(v), want) << v;
    EXPECT_EQ(format_shortest(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(format_shortest(-std::numeric_limits<double>::infinity()), "-inf");
    // NaN is spelled "NaN", unlike the lower-case "inf" of the infinities.
    EXPECT_EQ(format_shortest(std::nan("")), "NaN");
}

// Every case prints two decimals.
TEST(Format, DurationsPickTheLargestUnit) {
    using namespace std::chrono;
    EXPECT_EQ(format_duration(milliseconds(1250)), "1.25s");
    EXPECT_EQ(format_duration(microseconds(340500)), "340.50ms");
    EXPECT_EQ(format_duration(nanoseconds(1500)), "1.50\xC2\xB5s");
    EXPECT_EQ(format_duration(nanoseconds(0)), "0.00ns");
    // 1'255'000'000 ns is 1.255 s, which rounds half up to 1.26.
    EXPECT_EQ(format_duration(nanoseconds(1'255'000'000)), "1.26s");  // half up
    // 999'995'000 ns is below one second, so milliseconds are chosen, and the value then rounds to
    // 1000.00ms. The unit is therefore picked before rounding.
    EXPECT_EQ(format_duration(nanoseconds(999'995'000)), "1000.00ms");
}

// The metric names are matched in any case, but only as whole strings. Surrounding whitespace, an
// empty string and the name "squared_euclidean" are all refused.
TEST(Metric, ParsesSpellingsInAnyCase) {
    EXPECT_EQ(parse_metric("EUCLIDEAN"), Dist::SquaredEuclidean);
    EXPECT_EQ(parse_metric("Euclidean"), Dist::SquaredEuclidean);
    EXPECT_EQ(parse_metric("l2"), Dist::SquaredEuclidean);
    EXPECT_EQ(parse_metric("L1"), Dist::Manhattan);
    EXPECT_EQ(parse_metric("COSINE"), Dist::Cosine);
    for (const char* bad : {" cosine", "cosine\n", "squared_euclidean", ""})
        EXPECT_FALSE(parse_metric(bad)) << bad;
}

// Only the exact lower-case "double" selects Double. Any other text, including "Double" and an
// empty string, falls back to Float instead of failing.
TEST(Precision, OnlyExactDoubleSelectsDouble) {
    EXPECT_EQ(parse_precision("double"), Precision::Double);
    for (const char* t : {"float", "Double", "", "DOUBLE"}) EXPECT_EQ(parse_precision(t), Precision::Float);
}

// Each message is checked exactly, values included.
TEST(AnnErrorText, EveryVariantHasItsMessage) {
    using namespace ann_error;
    const std::pair<AnnErrorKind, const char*> cases[] = {
        {DimensionMismatch{5, 3}, "The query dimensions (3) are not equal to the index dimensions (5)."},
        {UnsupportedMetric{Dist::Manhattan}, "Distance metric 'manhattan' is not supported for this method."},
        {Io{"No such file or directory"}, "IO error: No such file or directory"},
        {BitsPerHashOutOfRange{40, 24},
         "bits_per_hash (40) must be between 1 and 24; the LSH bucket table is directly addressed."},
        {TooManySamplesForLsh{5000000000, 4294967295},
         "The LSH index stores bucket members as u32; 5000000000 samples exceeds the limit of 4294967295."},
        {TooFewVectors{10, 3},
         "Cannot train 10 centroids from 3 vectors; there must be at least as many vectors as centroids."},
        {NotAnIndexFile{"/a/%s\"x"}, "'/a/%s\"x' is not an brevanta-core index file."},
        {TruncatedIndexFile{"p"}, "'p' is an brevanta-core index file, but it is truncated."},
        {TrailingBytes{"p"}, "'p' has trailing bytes after the index payload."},
        {UnsupportedVersion{3, 1}, "Index format version 3 is not supported; this build reads version 1."},
        {FileKindMismatch{"hnsw", "vamana"},
         "Index file holds a 'hnsw' index, but a 'vamana' index was requested."},
        {FloatWidthMismatch{8, 4},
         "Index file was written with a 4-byte float, but a 8-byte float was requested."},
        {Encode{"x"}, "Failed to encode the index: x"},
        {Decode{"y"}, "Failed to decode the index: y"},
    };
    for (const auto& [kind, want] : cases) EXPECT_STREQ(AnnError(kind).what(), want);
}

// Ten values cannot fill a 3 x 4 shape, which needs 12. The InternalError must carry both the
// description and the left/right pair of lengths. The same ten values do fit a 2 x 5 shape.
TEST(MatrixFromFlat, RefusesAWrongLength) {
    std::vector<float> v(10, 1.0f);
    try {
        matrix_from_flat(v.data(), v.size(), 3, 4);
        FAIL();
    } catch (const InternalError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("flat input length 10 does not match shape 3 x 4"), std::string::npos);
        EXPECT_NE(msg.find("\n  left: 10\n right: 12"), std::string::npos);
    }
    auto m = matrix_from_flat(v.data(), v.size(), 2, 5);
    EXPECT_EQ(m.nrows, 2u);
    EXPECT_EQ(m.data.size(), 10u);
}

}  // namespace
}  // namespace brevanta
