/*
 * Tests the SOAR partitioned nearest-neighbour index: how spill rules print, which spill cell each
 * row gets, the record built from given primary and spill cells, search over probed cells that
 * also reads spill lists, and both the checks and the build. Helpers turn nested double rows into
 * row-major matrices or seeded Gaussian draws. They compute primary cells with the same centroid
 * assignment the build uses, then call the spill assignment with row norms that are real only for
 * cosine. Most tests run once for float and once for double through the typed suite, and many loop
 * over both metrics, so each expectation covers every combination.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <set>

#include "core/cpu/ivf.hpp"
#include "core/cpu/kmknn.hpp"
#include "core/cpu/soar.hpp"
#include "core/persist/soar_record.hpp"
#include "core/utils/dist.hpp"
#include "core/utils/error.hpp"
#include "core/utils/k_means_utils.hpp"

namespace brevanta {
namespace {

// Empty fixture; every TYPED_TEST below is instantiated once per type in Reals.
template <class T> class SoarTyped : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SoarTyped, Reals);

using soar_rule::Nearest;
using soar_rule::Orthogonal;
using soar_rule::Shifted;

// Concatenates the rows in order into one row-major buffer, casting each double to T.
template <Real T> std::vector<T> flat(const std::vector<std::vector<double>>& rows) {
    std::vector<T> out;
    for (const auto& r : rows)
        for (double v : r) out.push_back(static_cast<T>(v));
    return out;
}

template <Real T> RowMatrix<T> matrix(const std::vector<std::vector<double>>& rows) {
    // The column count comes from the first row, so an empty list gives a 0 by 0 matrix.
    return RowMatrix<T>{flat<T>(rows), rows.size(), rows.empty() ? 0 : rows[0].size()};
}

// Draws in double and then casts, so with the same seed the float and double suites see the same
// values up to rounding.
template <Real T> RowMatrix<T> gaussian(std::size_t n, std::size_t dim, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    RowMatrix<T> m{std::vector<T>(n * dim), n, dim};
    for (T& v : m.data) v = static_cast<T>(normal(gen));
    return m;
}

// Reference distance for brute-force checks. For cosine it builds the distance from the dot
// product and both L2 norms, as the index would.
template <Real T> T distance(const T* a, const T* b, std::size_t dim, Dist metric) {
    if (metric == Dist::SquaredEuclidean) return squared_euclidean(a, b, dim);
    return cosine_from_dot(dot(a, b, dim), l2_norm(a, dim), l2_norm(b, dim));
}

// The primary cells as the build assigns them.
template <Real T>
std::vector<std::size_t> nearest_cells(const RowMatrix<T>& x, const std::vector<T>& cents, std::size_t nlist,
                                       Dist metric) {
    // assign_to_centroids needs the centroid norms next to the centroids themselves.
    const std::vector<T> cn = collect_row_norms(cents.data(), nlist, x.ncols);
    return assign_to_centroids(x.data.data(), x.ncols, x.nrows, cents.data(), cn.data(), nlist, metric);
}

template <Real T>
std::vector<std::uint32_t> spill_of(const RowMatrix<T>& x, const std::vector<T>& cents, std::size_t nlist,
                                    const std::vector<std::size_t>& primary, const SoarRule& rule,
                                    Dist metric) {
    // Real row norms are computed only for cosine. For squared Euclidean every row is given norm 1
    // instead.
    const std::vector<T> xn = metric == Dist::Cosine ? collect_row_norms(x.data.data(), x.nrows, x.ncols)
                                                     : std::vector<T>(x.nrows, T(1));
    const std::vector<T> cn = collect_row_norms(cents.data(), nlist, x.ncols);
    return assign_spill_centroids(x.data.data(), xn.data(), x.ncols, x.nrows, cents.data(), cn.data(), nlist,
                                  std::span<const std::size_t>(primary), rule, metric);
}

// ---- The rule's text -------------------------------------------------------------

TEST(SoarRule, TextsAndDefaults) {
    // The expected texts show the formatting rules: whole numbers keep a ".0", very small or very
    // large values switch to exponent form, and NaN and the infinities are written as words.
    const std::pair<SoarRule, const char*> cases[] = {
        {Nearest{}, "Nearest"},
        {Shifted{0.5}, "Shifted { mu: 0.5 }"},
        {Orthogonal{1.0}, "Orthogonal { lambda: 1.0 }"},
        {Orthogonal{2}, "Orthogonal { lambda: 2.0 }"},
        {Shifted{-1}, "Shifted { mu: -1.0 }"},
        {Shifted{0.00001}, "Shifted { mu: 1e-5 }"},
        {Shifted{0.25}, "Shifted { mu: 0.25 }"},
        {Orthogonal{2.5e16}, "Orthogonal { lambda: 2.5e16 }"},
        {Orthogonal{std::nan("")}, "Orthogonal { lambda: NaN }"},
        {Shifted{-std::numeric_limits<double>::infinity()}, "Shifted { mu: -inf }"},
    };
    for (const auto& [rule, text] : cases) EXPECT_EQ(fmt_soar_rule(rule), text);
    // The default rule depends only on the metric: Orthogonal with lambda 1 for cosine, Shifted
    // with mu 0.5 for squared Euclidean.
    EXPECT_EQ(fmt_soar_rule(default_soar_rule(Dist::Cosine)), "Orthogonal { lambda: 1.0 }");
    EXPECT_EQ(fmt_soar_rule(default_soar_rule(Dist::SquaredEuclidean)), "Shifted { mu: 0.5 }");
}

// ---- Spill assignment ------------------------------------------------------------

const SoarRule ALL_RULES[] = {Nearest{}, Shifted{0.5}, Shifted{0.0}, Orthogonal{1.0}, Orthogonal{0.0}};

// With one cell there is no other cell, so every row spills into cell 0, its own primary. With two
// cells the spill must be the other cell under every rule and metric.
TYPED_TEST(SoarTyped, SpillCellsOfOneAndTwoCells) {
    using T = TypeParam;
    const RowMatrix<T> x = gaussian<T>(60, 5, 1);
    for (Dist metric : {Dist::SquaredEuclidean, Dist::Cosine})
        for (const SoarRule& rule : ALL_RULES) {
            const std::string info = std::string(dist_name(metric)) + " " + fmt_soar_rule(rule);
            // The first row, its five values, serves as the single centroid.
            const std::vector<T> one(x.data.begin(), x.data.begin() + 5);
            const std::vector<std::size_t> zeros(60, 0);
            const auto spill1 = spill_of(x, one, 1, zeros, rule, metric);
            EXPECT_TRUE(std::all_of(spill1.begin(), spill1.end(), [](std::uint32_t s) { return s == 0; }))
                << info;

            // The first two rows serve as centroids, so each of them sits exactly on its own
            // centroid.
            const std::vector<T> two(x.data.begin(), x.data.begin() + 10);
            const std::vector<std::size_t> primary = nearest_cells(x, two, 2, metric);
            const auto spill2 = spill_of(x, two, 2, primary, rule, metric);
            // Primary 0 expects spill 1 and primary 1 expects spill 0, hence 1 - primary.
            for (std::size_t i = 0; i < 60; ++i) EXPECT_EQ(spill2[i], 1 - primary[i]) << info << " row " << i;
        }
}

// Checks two things: with nine cells a spill never equals the primary, and negative or NaN
// parameters give exactly the spills of a zero parameter.
TYPED_TEST(SoarTyped, SpillCellsDifferFromPrimaryAndNegativeParametersActAsZero) {
    using T = TypeParam;
    const RowMatrix<T> x = gaussian<T>(400, 6, 2);
    const std::size_t nlist = 9;
    // The first nine rows, six values each, serve as the nine centroids.
    const std::vector<T> cents(x.data.begin(), x.data.begin() + nlist * 6);
    for (Dist metric : {Dist::SquaredEuclidean, Dist::Cosine}) {
        const std::vector<std::size_t> primary = nearest_cells(x, cents, nlist, metric);
        const auto run = [&](const SoarRule& rule) {
            return spill_of(x, cents, nlist, primary, rule, metric);
        };
        for (const SoarRule& rule : ALL_RULES) {
            const auto spill = run(rule);
            for (std::size_t i = 0; i < x.nrows; ++i) {
                EXPECT_LT(spill[i], nlist);
                // Holds for every rule, including Nearest and the zero parameters.
                EXPECT_NE(spill[i], primary[i]) << fmt_soar_rule(rule) << " row " << i;
            }
        }
        const std::string info(dist_name(metric));
        // Negative and NaN mu both behave as mu 0, for every row.
        EXPECT_EQ(run(Shifted{-3}), run(Shifted{0})) << info;
        EXPECT_EQ(run(Shifted{std::nan("")}), run(Shifted{0})) << info;
        EXPECT_EQ(run(Orthogonal{-2}), run(Orthogonal{0})) << info;
        EXPECT_EQ(run(Orthogonal{std::nan("")}), run(Orthogonal{0})) << info;
        // The parameters matter once positive.
        EXPECT_NE(run(Shifted{1}), run(Shifted{0})) << info;
        EXPECT_NE(run(Orthogonal{4}), run(Orthogonal{0})) << info;
        // The equality with Nearest is asserted only for squared Euclidean. Under cosine the
        // zero-parameter rules are not required to match Nearest.
        if (metric == Dist::SquaredEuclidean) {
            // With nothing to shift or penalise, both rules pick the nearest other cell.
            EXPECT_EQ(run(Shifted{0}), run(Nearest{}));
            EXPECT_EQ(run(Orthogonal{0}), run(Nearest{}));
        }
    }
}

// Plain squared distances from (0.9, 0) are 1.21 to cell 1 and 1.44 to cell 2, so Nearest and
// Shifted{0.5} pick 1. Cell 1's offset (-1.1, 0) runs parallel to the residual (0.9, 0), while
// cell 2's offset (0, -1.2) is perpendicular to it, so Orthogonal{1} picks 2. Lambda 0 or a
// negative lambda falls back to 1.
TYPED_TEST(SoarTyped, EachRuleOnAHandMadeRow) {
    using T = TypeParam;
    // Row (0.9, 0) in cell 0: cell 1 is the nearer other centroid, but lies
    // along the row's residual; cell 2 lies across it. A row on its own
    // centroid has no residual and ties cells 1 and 2: the lower index wins.
    const std::vector<T> cents = flat<T>({{0, 0}, {2, 0}, {0.9, 1.2}});
    const RowMatrix<T> x = matrix<T>({{0.9, 0}});
    const std::vector<std::size_t> primary = {0};
    const std::vector<T> tie_cents = flat<T>({{1, 0}, {0, 1}, {0, -1}, {-1, 0}});
    // Against tie_cents, the row (1, 0) lies on centroid 0. Cells 1 and 2 are both at squared
    // distance 2 (cosine distance 1), and cell 3 is farther, so index 1 is expected under both
    // metrics.
    const RowMatrix<T> on_centroid = matrix<T>({{1, 0}});
    const std::pair<SoarRule, std::uint32_t> cases[] = {
        {Nearest{}, 1}, {Shifted{0.5}, 1}, {Orthogonal{1}, 2}, {Orthogonal{0}, 1}, {Orthogonal{-1}, 1}};
    for (const auto& [rule, want] : cases) {
        const auto spill = spill_of(x, cents, 3, primary, rule, Dist::SquaredEuclidean);
        EXPECT_EQ(spill[0], want) << fmt_soar_rule(rule);
        for (Dist metric : {Dist::SquaredEuclidean, Dist::Cosine})
            EXPECT_EQ(spill_of(on_centroid, tie_cents, 4, {0}, rule, metric)[0], 1u) << fmt_soar_rule(rule);
    }
}

// An empty matrix gives an empty spill list. A primary cell of 2 when nlist is 2 is out of range
// and raises InternalError instead of being read.
TYPED_TEST(SoarTyped, SpillOfNoRowsAndPrimaryOutOfRange) {
    using T = TypeParam;
    const RowMatrix<T> none{{}, 0, 3};
    const std::vector<T> cents(6, T(1));
    EXPECT_TRUE(spill_of(none, cents, 2, {}, Nearest{}, Dist::SquaredEuclidean).empty());
    const RowMatrix<T> x = matrix<T>({{1, 2, 3}});
    EXPECT_THROW(spill_of(x, cents, 2, {2}, Nearest{}, Dist::SquaredEuclidean), InternalError);
}

// ---- Record and search -----------------------------------------------------------

// Three cells on the axes; rows 1 and 3 lie near the border of cells 0 and 1,
// each spilled into the other's cell.
template <Real T> SoarIndex<T> border_fixture() {
    // Row ids 0 to 5 in order. The primary and spill vectors below give the cell of each row by
    // index.
    const RowMatrix<T> x = matrix<T>({{1, 0}, {4.9, 0}, {9, 0}, {5.1, 0}, {0, 9}, {0, 1}});
    const std::vector<std::size_t> primary = {0, 0, 1, 1, 2, 0};
    const std::vector<std::uint32_t> spill = {2, 1, 2, 0, 0, 2};
    // Builds straight from the given cells with no training. The centroids are (0,0), (10,0) and
    // (0,10).
    return soar_index_from_cells(x, {}, flat<T>({{0, 0}, {10, 0}, {0, 10}}), 3, primary, spill,
                                 Dist::SquaredEuclidean, SoarRule{Nearest{}});
}

TYPED_TEST(SoarTyped, RecordLayout) {
    using T = TypeParam;
    const SoarIndex<T> ix = border_fixture<T>();
    // Cell 0 holds rows 0, 1 and 5, cell 1 holds rows 2 and 3, and cell 2 holds row 4, so the
    // offsets are 0, 3, 5, 6. Rows within a cell keep ascending id order.
    EXPECT_EQ(ix.offsets, (std::vector<std::uint64_t>{0, 3, 5, 6}));
    EXPECT_EQ(ix.original_ids, (std::vector<std::uint64_t>{0, 1, 5, 2, 3, 4}));
    EXPECT_EQ(ix.vectors_flat, flat<T>({{1, 0}, {4.9, 0}, {0, 1}, {9, 0}, {5.1, 0}, {0, 9}}));
    // Spill cells by position: 2, 1, 2, 2, 0, 0.
    EXPECT_EQ(ix.spill_offsets, (std::vector<std::uint64_t>{0, 2, 3, 6}));
    // Spill members are positions in the cell-ordered arrays, not row ids. For example, position 4
    // is row 3.
    EXPECT_EQ(ix.spill_members, (std::vector<std::uint32_t>{4, 5, 1, 0, 2, 3}));
    // Each entry's primary cell, read at the entry's position: position 4 is row 3, whose primary
    // is 1; position 5 is row 4, primary 2; the rest follow the same way.
    EXPECT_EQ(ix.spill_primary, (std::vector<std::uint32_t>{1, 2, 0, 0, 0, 1}));
    EXPECT_NO_THROW(RecordCodec<SoarIndex<T>>::validate(ix));
}

TYPED_TEST(SoarTyped, SpilledRowsAreFoundOnceAcrossTheBorder) {
    using T = TypeParam;
    const SoarIndex<T> ix = border_fixture<T>();
    // Query (6, 0) is nearest to cell 1 (squared distance 16), then cell 0 (36), then cell 2
    // (136).
    const std::vector<T> q = flat<T>({{6, 0}});
    // Only cell 1 is probed: row 1 comes from its spill list.
    KnnRow<T> r = soar_search(ix, q.data(), 2, 2, std::optional<std::size_t>(1));
    // Row 3 at (5.1, 0) gives 0.81 and the spilled row 1 at (4.9, 0) gives 1.21. Row 2 at (9, 0)
    // gives 9, so it ranks third.
    EXPECT_EQ(r.ids, (std::vector<std::size_t>{3, 1}));
    EXPECT_NEAR(r.dists[0], 0.81, 1e-5);
    EXPECT_NEAR(r.dists[1], 1.21, 1e-5);
    // Cells 1 and 0: rows 1 and 3 are measured once each; row 4 comes from
    // cell 0's spill list and is the one left out.
    r = soar_search(ix, q.data(), 2, 5, std::optional<std::size_t>(2));
    // Distances 0.81, 1.21, 9, 25 and 37 fill k = 5. Row 4 at (0, 9) would be 117.
    EXPECT_EQ(r.ids, (std::vector<std::size_t>{3, 1, 2, 0, 5}));
    // Zero cells asked for: the nearest cells until k rows are covered.
    r = soar_search(ix, q.data(), 2, 3, std::optional<std::size_t>(0));
    // The answer equals the three nearest rows: 3, 1 and 2.
    EXPECT_EQ(r.ids, (std::vector<std::size_t>{3, 1, 2}));
    // With k = 0 the result is empty, whatever the probe count.
    EXPECT_TRUE(soar_search(ix, q.data(), 2, 0, std::optional<std::size_t>(0)).ids.empty());
    // k beyond n: every row, once.
    r = soar_search(ix, q.data(), 2, 50, std::nullopt);
    // With no probe count and k larger than n, all six rows appear once, sorted by distance.
    EXPECT_EQ(r.ids, (std::vector<std::size_t>{3, 1, 2, 0, 5, 4}));
    // A query dimension of 1 does not match the index's 2 and raises AnnError.
    EXPECT_THROW(soar_search(ix, q.data(), 1, 1, std::nullopt), AnnError);
}

TYPED_TEST(SoarTyped, AFailedSearchLeavesNoCellMarked) {
    using T = TypeParam;
    const SoarIndex<T> good = border_fixture<T>();
    SoarIndex<T> bad = good;
    // Query (1, 0) probes cell 0 only, so its damaged spill group is reached and the search
    // throws.
    bad.spill_group_primary[0] = 99;  // the first group of cell 0's spill list
    const std::vector<T> near0 = flat<T>({{1, 0}});
    EXPECT_THROW(soar_search(bad, near0.data(), 2, 2, std::optional<std::size_t>(1)), InternalError);
    // The same through the stored lists, when nothing was derived from them.
    bad = good;
    // With spill_vectors empty, the search reads the stored spill lists, so the damaged member is
    // reached on that path.
    bad.spill_vectors.clear();
    bad.spill_members[0] = 99;  // an entry of cell 0's spill list
    EXPECT_THROW(soar_search(bad, near0.data(), 2, 2, std::optional<std::size_t>(1)), InternalError);
    // A bit left set for cell 0 would skip row 1, whose primary cell is 0.
    const std::vector<T> q = flat<T>({{6, 0}});
    EXPECT_EQ(soar_search(good, q.data(), 2, 2, std::optional<std::size_t>(1)).ids,
              (std::vector<std::size_t>{3, 1}));
}

TYPED_TEST(SoarTyped, NanCentroidDistances) {
    using T = TypeParam;
    const SoarIndex<T> ix = border_fixture<T>();
    const std::vector<T> q = {std::numeric_limits<T>::quiet_NaN(), T(0)};
    // A NaN query makes the centroid distances unorderable. Probing fewer than all cells needs
    // that order, so RoutineError is raised.
    EXPECT_THROW(soar_search(ix, q.data(), 2, 2, std::optional<std::size_t>(1)), RoutineError);
    // Every cell probed: nothing to order, the rows enter with NaN distances.
    const KnnRow<T> r = soar_search(ix, q.data(), 2, 2, std::optional<std::size_t>(3));
    EXPECT_EQ(r.ids.size(), 2u);
}

TYPED_TEST(SoarTyped, AllCellsProbedIsExhaustiveAndSelfQueriesKeepCallerOrder) {
    using T = TypeParam;
    for (Dist metric : {Dist::SquaredEuclidean, Dist::Cosine}) {
        const RowMatrix<T> x = gaussian<T>(300, 7, 3);
        const RowMatrix<T> q = gaussian<T>(20, 7, 4);
        const std::size_t nlist = 12;
        const std::vector<T> cents(x.data.begin(), x.data.begin() + nlist * 7);
        const std::vector<std::size_t> primary = nearest_cells(x, cents, nlist, metric);
        const auto spill = spill_of(x, cents, nlist, primary, default_soar_rule(metric), metric);
        // A small index searched first on this thread: the cell bits must grow.
        const SoarIndex<T> small = border_fixture<T>();
        const std::vector<T> q0 = flat<T>({{6, 0}});
        soar_search(small, q0.data(), 2, 2, std::optional<std::size_t>(1));
        const SoarIndex<T> ix =
            soar_index_from_cells(x, {}, cents, nlist, primary, spill, metric, SoarRule{Nearest{}});
        ASSERT_NO_THROW(RecordCodec<SoarIndex<T>>::validate(ix));
        for (std::size_t i = 0; i < q.nrows; ++i) {
            std::vector<std::pair<T, std::size_t>> all;
            for (std::size_t j = 0; j < x.nrows; ++j)
                all.push_back({distance(x.row(j), q.row(i), 7, metric), j});
            std::sort(all.begin(), all.end());
            // Probing all nlist cells must match brute force in ids and order, with distances
            // within 1e-4.
            const KnnRow<T> r = soar_search(ix, q.row(i), 7, 10, std::optional<std::size_t>(nlist));
            ASSERT_EQ(r.ids.size(), 10u);
            for (std::size_t j = 0; j < 10; ++j) {
                EXPECT_EQ(r.ids[j], all[j].second);
                EXPECT_NEAR(r.dists[j], all[j].first, 1e-4);
            }
        }
        // The self query expects each row to be its own first neighbour, with a distance that is
        // never negative.
        const KnnResult<T> self = soar_query_self(ix, 3, std::nullopt, true, false);
        for (std::size_t i = 0; i < x.nrows; ++i) {
            EXPECT_EQ(self.ids[i][0], i);
            EXPECT_GE((*self.dists)[i][0], T(0));
        }
    }
}

// Rows whose bound puts them beyond the k-th candidate are passed over; the
// answers must be those of measuring every row of the probed cells. Whole
// numbers in separated clusters bring both ties and rows that the bound skips.
TYPED_TEST(SoarTyped, PassingOverFarRowsKeepsEveryAnswer) {
    using T = TypeParam;
    // Six centres of spread 12 with noise of sd 2, rounded to whole numbers. Rows 0 to 599 are
    // indexed and the last 40 serve as queries.
    const std::size_t dim = 9, n = 600;
    std::mt19937_64 gen(17);
    std::normal_distribution<double> normal;
    std::vector<std::vector<double>> centres(6, std::vector<double>(dim));
    for (auto& c : centres)
        for (double& v : c) v = 12.0 * normal(gen);
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i < n + 40; ++i) {
        std::vector<double> r = centres[i % centres.size()];
        for (double& v : r) v = std::round(v + 2.0 * normal(gen));
        rows.push_back(r);
    }
    const RowMatrix<T> x = matrix<T>({rows.begin(), rows.begin() + n});
    const RowMatrix<T> q = matrix<T>({rows.begin() + n, rows.end()});
    for (const SoarRule& rule : {SoarRule{Shifted{0.5}}, SoarRule{Nearest{}}}) {
        // Builds 24 trained cells with seed 3. The bound fields must then have one entry per row,
        // and the spill vectors one row per row.
        const SoarIndex<T> ix = build_soar_index(x, 24, rule, std::nullopt, "euclidean", 3, false);
        ASSERT_EQ(ix.residual_norms.size(), n);
        ASSERT_EQ(ix.spill_residual_norms.size(), n);
        ASSERT_EQ(ix.spill_vectors.size(), n * dim);
        // Every row measured, spilled rows read where the primary cells hold
        // them.
        SoarIndex<T> full = ix;
        full.residual_norms.clear();
        full.spill_vectors.clear();
        for (std::size_t nprobe : {1, 2, 5, 24})
            for (std::size_t k : {1, 10, 40}) {
                for (std::size_t i = 0; i < q.nrows; ++i) {
                    const KnnRow<T> a = soar_search(ix, q.row(i), dim, k, nprobe);
                    const KnnRow<T> b = soar_search(full, q.row(i), dim, k, nprobe);
                    // Both paths must agree exactly, in ids and in distances, for each probe count
                    // and k, including k = 40 with one probed cell.
                    ASSERT_EQ(a.ids, b.ids) << "nprobe " << nprobe << " k " << k << " query " << i;
                    ASSERT_EQ(a.dists, b.dists);
                }
            }
        // A load derives the same fields from the stored ones; a damaged
        // record derives none.
        SoarIndex<T> back = full;
        back.spill_residual_norms.clear();
        back.cell_residual_min.clear();
        soar_set_search_fields(back);
        EXPECT_EQ(back.spill_vectors, ix.spill_vectors);
        EXPECT_EQ(back.spill_positions, ix.spill_positions);
        EXPECT_EQ(back.spill_group_primary, ix.spill_group_primary);
        EXPECT_EQ(back.spill_group_begin, ix.spill_group_begin);
        EXPECT_EQ(back.spill_group_offsets, ix.spill_group_offsets);
        EXPECT_EQ(back.residual_norms, ix.residual_norms);
        EXPECT_EQ(back.spill_residual_norms, ix.spill_residual_norms);
        EXPECT_EQ(back.cell_residual_min, ix.cell_residual_min);
        EXPECT_EQ(back.cell_residual_max, ix.cell_residual_max);
        // A spill_primary equal to nlist is out of range. soar_set_search_fields then leaves every
        // derived field empty, not partly filled.
        back.spill_primary[3] = static_cast<std::uint32_t>(ix.nlist);
        soar_set_search_fields(back);
        EXPECT_TRUE(back.spill_vectors.empty() && back.spill_positions.empty() &&
                    back.spill_group_offsets.empty() && back.residual_norms.empty() &&
                    back.spill_residual_norms.empty() && back.cell_residual_min.empty() &&
                    back.cell_residual_max.empty());
    }
    // Cosine answers do not use the bound.
    const SoarIndex<T> cos = build_soar_index(x, 24, std::nullopt, std::nullopt, "cosine", 3, false);
    EXPECT_TRUE(cos.residual_norms.empty());
    SoarIndex<T> cos_plain = cos;
    cos_plain.spill_vectors.clear();
    for (std::size_t i = 0; i < q.nrows; ++i) {
        const KnnRow<T> a = soar_search(cos, q.row(i), dim, 10, 3);
        const KnnRow<T> b = soar_search(cos_plain, q.row(i), dim, 10, 3);
        ASSERT_EQ(a.ids, b.ids) << "query " << i;
        ASSERT_EQ(a.dists, b.dists);
    }
}

TYPED_TEST(SoarTyped, BuildInvariants) {
    using T = TypeParam;
    const RowMatrix<T> x = gaussian<T>(100, 20, 5);
    struct Case {
        std::optional<std::size_t> nlist;
        std::size_t want_cells;
        Dist metric;
        std::optional<SoarRule> rule;
    };
    // 100 rows and no cell count give 10 cells. A count of 0 gives 1 cell, and explicit counts are
    // kept.
    const Case cases[] = {{std::nullopt, 10, Dist::SquaredEuclidean, std::nullopt},
                          {0, 1, Dist::Cosine, std::nullopt},
                          {2, 2, Dist::SquaredEuclidean, SoarRule{Orthogonal{1}}},
                          {7, 7, Dist::Cosine, SoarRule{Shifted{0.5}}},
                          {9, 9, Dist::SquaredEuclidean, SoarRule{Nearest{}}}};
    for (const Case& cs : cases) {
        const char* metric = cs.metric == Dist::Cosine ? "cosine" : "euclidean";
        const SoarIndex<T> ix = build_soar_index(x, cs.nlist, cs.rule, std::nullopt, metric, 11, false);
        ASSERT_EQ(ix.nlist, cs.want_cells);
        ASSERT_NO_THROW(RecordCodec<SoarIndex<T>>::validate(ix));
        // With no rule given, the index takes the metric's default rule.
        EXPECT_EQ(fmt_soar_rule(ix.rule), fmt_soar_rule(cs.rule.value_or(default_soar_rule(cs.metric))));
        std::vector<std::uint64_t> ids = ix.original_ids;
        std::sort(ids.begin(), ids.end());
        // After sorting, the original ids must be exactly 0 to n-1, so each row is stored once.
        for (std::size_t i = 0; i < ix.n; ++i) EXPECT_EQ(ids[i], i);
        for (std::size_t c = 0; c < ix.nlist; ++c) {
            for (std::size_t p = ix.offsets[c]; p < ix.offsets[c + 1]; ++p) {
                // Each stored vector must equal the input row that its original id names.
                EXPECT_TRUE(std::equal(x.row(ix.original_ids[p]), x.row(ix.original_ids[p]) + 20,
                                       ix.vectors_flat.data() + p * 20));
                if (p + 1 < ix.offsets[c + 1]) {
                    // Rows inside a cell are in ascending id order.
                    EXPECT_LT(ix.original_ids[p], ix.original_ids[p + 1]);
                }
            }
            for (std::size_t e = ix.spill_offsets[c]; e < ix.spill_offsets[c + 1]; ++e) {
                const std::uint32_t pos = ix.spill_members[e];
                const std::uint32_t primary = ix.spill_primary[e];
                // Each spill entry's position must fall inside the range of its primary cell.
                EXPECT_TRUE(ix.offsets[primary] <= pos && pos < ix.offsets[primary + 1]);
                // With a single cell, the spill cell equals the primary, so the test checks the
                // difference only when there are two or more cells.
                if (ix.nlist >= 2) {
                    EXPECT_NE(primary, c);
                }
                if (e + 1 < ix.spill_offsets[c + 1]) {
                    // Spill entries within a cell are in ascending position order.
                    EXPECT_LT(pos, ix.spill_members[e + 1]);
                }
            }
        }
    }
    // Asking for 101 cells from 100 rows is refused.
    EXPECT_THROW(build_soar_index(x, 101, std::nullopt, std::nullopt, "l2", 1, false), AnnError);
    EXPECT_THROW(build_soar_index(x, std::nullopt, std::nullopt, std::nullopt, "manhattan", 1, false),
                 AnnError);
    // An empty matrix is refused even when the metric and the counts are left open.
    EXPECT_THROW(
        build_soar_index(RowMatrix<T>{{}, 0, 3}, std::nullopt, std::nullopt, std::nullopt, "l2", 1, false),
        AnnError);
}

// The partition kinds train their cells alike: from the same rows and seed
// SOAR, IVF and kMkNN get the same centroids, all finite although rows hold
// NaN and infinity, and a finite query probing few cells is answered.
TYPED_TEST(SoarTyped, CellsTrainedAsIvfAndKmknnTrainThem) {
    using T = TypeParam;
    const std::size_t dim = 20;
    RowMatrix<T> x = gaussian<T>(300, dim, 9);
    // One NaN and one infinity are planted in the training rows. The centroids must still come out
    // finite and identical across the index kinds.
    x.row(7)[3] = std::numeric_limits<T>::quiet_NaN();
    x.row(100)[0] = std::numeric_limits<T>::infinity();
    const RowMatrix<T> q = gaussian<T>(5, dim, 10);
    for (const char* metric : {"euclidean", "cosine"}) {
        const IvfIndex<T> ivf = ivf_build(x, 6, std::nullopt, metric, 3, false);
        const SoarIndex<T> soar = build_soar_index(x, 6, std::nullopt, std::nullopt, metric, 3, false);
        EXPECT_EQ(soar.centroids, ivf.centroids) << metric;
        EXPECT_TRUE(std::all_of(soar.centroids.begin(), soar.centroids.end(), [](T v) {
            return std::isfinite(v);
        })) << metric;
        for (std::size_t i = 0; i < q.nrows; ++i)
            EXPECT_EQ(soar_search(soar, q.row(i), dim, 5, 2).ids.size(), 5u) << metric;
        if (std::string(metric) == "euclidean") {
            // kMkNN's centroids are compared only under the Euclidean metric.
            EXPECT_EQ(kmknn_build(x, metric, 6, std::nullopt, 3, false).centroids, ivf.centroids);
        }
    }
}

TYPED_TEST(SoarTyped, ValidationNamesTheBrokenField) {
    using T = TypeParam;
    const SoarIndex<T> good = border_fixture<T>();
    // Each case breaks one field of a valid record. The expected text must appear in the
    // DecodeFailure message.
    const std::pair<std::function<void(SoarIndex<T>&)>, const char*> cases[] = {
        {[](SoarIndex<T>& ix) { ix.metric = Dist::Manhattan; }, "metric is not supported"},
        {[](SoarIndex<T>& ix) { ix.offsets[1] = 6; }, "offsets does not rise"},
        {[](SoarIndex<T>& ix) { ix.offsets[3] = 5; }, "offsets does not rise"},
        {[](SoarIndex<T>& ix) { ix.spill_offsets.pop_back(); }, "spill_offsets does not rise"},
        {[](SoarIndex<T>& ix) { ix.spill_members[2] = 6; }, "spill_members does not hold"},
        {[](SoarIndex<T>& ix) { ix.spill_primary[0] = 3; }, "spill_primary does not hold"},
        {[](SoarIndex<T>& ix) { ix.original_ids[5] = 6; }, "original_ids does not hold"},
        {[](SoarIndex<T>& ix) { ix.vectors_flat.pop_back(); }, "vectors_flat"},
        {[](SoarIndex<T>& ix) { ix.norms.push_back(T(1)); }, "norms"},
        {[](SoarIndex<T>& ix) { ix.centroids.pop_back(); }, "centroids does not hold"},
        {[](SoarIndex<T>& ix) { ix.nlist = 0; }, "at least one cell"},
    };
    for (const auto& [breakit, text] : cases) {
        SoarIndex<T> ix = good;
        breakit(ix);
        try {
            RecordCodec<SoarIndex<T>>::validate(ix);
            // Reached only when validate accepts the broken record.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const DecodeFailure& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace brevanta
