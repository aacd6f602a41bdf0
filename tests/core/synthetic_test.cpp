/*
 * Tests the synthetic data generators (clustered, correlated, low-rank and cell embeddings), their
 * helpers that group and pair centres, the orthonormal basis draw, the noisy query subsample, and
 * knn_recall. GENERATORS wraps each generator behind one four-argument signature, so the shape,
 * label, determinism and refusal tests loop over all four. message_of turns a RoutineError into
 * its message text. The statistical tests copy rows into double with row_of and compute means,
 * leading directions or pivot norms. They compare those against loose thresholds on fixed seeds.
 * Recall is checked both on a hand-made table and against a direct model on random column-major
 * data.
 */
#include "core/synthetic/synthetic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/utils/error.hpp"

namespace brevanta {
namespace {

using Make =
    std::function<SyntheticData(std::uint64_t n, std::uint64_t dim, std::uint64_t k, std::uint64_t seed)>;
// Pairs a printable name with a generator, for SCOPED_TRACE output.
struct Generator {
    const char* name;
    Make make;
};

// Fixes the extra parameters. Correlation strength is 0.5, and the low-rank intrinsic dimension is
// capped at the feature count, because an intrinsic dimension above it is refused.
const Generator GENERATORS[] = {
    {"clustered", [](auto n, auto d, auto k, auto s) { return synth_clustered(n, d, k, s); }},
    {"correlated", [](auto n, auto d, auto k, auto s) { return synth_correlated(n, d, k, 0.5, s); }},
    {"low_rank", [](auto n, auto d, auto k, auto s) { return synth_low_rank(n, d, d < 3 ? d : 3, k, s); }},
    {"cell_embeddings", [](auto n, auto d, auto k, auto s) { return synth_cell_embeddings(n, d, k, s); }},
};

// Returns the RoutineError message, or "<no refusal>" when f returns normally. Any other exception
// type passes through.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const RoutineError& e) {
        return e.what();
    }
    return "<no refusal>";
}

// Copies row i into doubles, so the statistics below add up in double precision.
std::vector<double> row_of(const SyntheticData& d, std::size_t i) {
    std::vector<double> r(d.data.ncols);
    for (std::size_t j = 0; j < r.size(); ++j) r[j] = d.data.at(i, j);
    return r;
}

// Greedy pivoted Gram-Schmidt over the given rows: the residual norm of each
// successive pivot. The (rank + 1)-th pivot of rank-deficient rows is small.
std::vector<double> pivot_norms(std::vector<std::vector<double>> rows, std::size_t count) {
    // Rows are taken by value and deflated in place. Each step picks the largest remaining row,
    // records its norm, and removes its direction from every row, itself included.
    std::vector<double> norms;
    for (std::size_t step = 0; step < count; ++step) {
        std::size_t best = 0;
        // Starting at -1 means that some row is always chosen, even when every residual is zero.
        double best_sq = -1;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            double sq = 0;
            for (double v : rows[i]) sq += v * v;
            if (sq > best_sq) best_sq = sq, best = i;
        }
        norms.push_back(std::sqrt(best_sq));
        std::vector<double> u = rows[best];
        for (double& v : u) v /= std::sqrt(best_sq);
        for (auto& r : rows) {
            double dot = 0;
            for (std::size_t j = 0; j < u.size(); ++j) dot += r[j] * u[j];
            for (std::size_t j = 0; j < u.size(); ++j) r[j] -= dot * u[j];
        }
    }
    return norms;
}

TEST(Synthetic, ShapesAndLabelsOfEveryGenerator) {
    struct Case {
        std::uint64_t n, dim, k;
    };
    for (const Generator& gen : GENERATORS) {
        // The cases include no rows, no features, a single cluster, and more clusters (40) than
        // rows (30).
        for (const Case c : {Case{0, 5, 1}, Case{0, 5, 0}, Case{7, 0, 1}, Case{9, 0, 3}, Case{1, 3, 1},
                             Case{4, 6, 3}, Case{100, 8, 4}, Case{57, 20, 9}, Case{30, 8, 40}}) {
            SCOPED_TRACE(std::string(gen.name) + " n=" + std::to_string(c.n) +
                         " dim=" + std::to_string(c.dim) + " k=" + std::to_string(c.k));
            const SyntheticData d = gen.make(c.n, c.dim, c.k, 11);
            EXPECT_EQ(d.data.nrows, c.n);
            EXPECT_EQ(d.data.ncols, c.dim);
            ASSERT_EQ(d.data.data.size(), c.n * c.dim);
            ASSERT_EQ(d.labels.size(), c.n);
            // Labels lie in 0 to k-1, even when k exceeds n.
            for (auto l : d.labels) ASSERT_LT(l, c.k);
            for (float v : d.data.data) ASSERT_TRUE(std::isfinite(v));
            // With one cluster, every label must be 0.
            if (c.k == 1) {
                for (auto l : d.labels) ASSERT_EQ(l, 0u);
            }
        }
    }
}

TEST(Synthetic, SameSeedSameDataOtherSeedOtherData) {
    for (const Generator& gen : GENERATORS) {
        SCOPED_TRACE(gen.name);
        const SyntheticData a = gen.make(300, 12, 5, 42);
        const SyntheticData b = gen.make(300, 12, 5, 42);
        const SyntheticData c = gen.make(300, 12, 5, 43);
        EXPECT_EQ(a.data.data, b.data.data);
        EXPECT_EQ(a.labels, b.labels);
        // A different seed must change the data. Labels alone are not compared here.
        EXPECT_NE(a.data.data, c.data.data);
    }
}

TEST(Synthetic, NoClustersIsRefusedUnlessThereAreNoPoints) {
    for (const Generator& gen : GENERATORS) {
        SCOPED_TRACE(gen.name);
        // Zero clusters with rows present is refused with the sampler's message. With no rows, it
        // gives empty data.
        EXPECT_EQ(message_of([&] { gen.make(3, 4, 0, 1); }), "cannot sample empty range");
        EXPECT_EQ(gen.make(0, 4, 0, 1).data.data.size(), 0u);
    }
}

TEST(Clustered, MainPointsGatherAroundTheirLabel) {
    const std::size_t n = 1000, dim = 16, k = 5;
    const SyntheticData d = synth_clustered(n, dim, k, 5);
    const std::size_t m = n - 200;  // k >= 2 always gives bridge pairs: a fifth of n
    std::vector<std::vector<double>> mean(k, std::vector<double>(dim, 0.0));
    std::vector<std::size_t> count(k, 0);
    for (std::size_t i = 0; i < m; ++i) {
        const auto r = row_of(d, i);
        ++count[d.labels[i]];
        for (std::size_t j = 0; j < dim; ++j) mean[d.labels[i]][j] += r[j];
    }
    for (std::size_t c = 0; c < k; ++c) {
        ASSERT_GT(count[c], 0u);
        for (double& v : mean[c]) v /= static_cast<double>(count[c]);
    }
    const auto nearest = [&](const std::vector<double>& r) {
        std::size_t best = 0;
        double best_d = INFINITY;
        for (std::size_t c = 0; c < k; ++c) {
            double s = 0;
            for (std::size_t j = 0; j < dim; ++j) s += (r[j] - mean[c][j]) * (r[j] - mean[c][j]);
            if (s < best_d) best_d = s, best = c;
        }
        return best;
    };
    std::size_t agree = 0;
    for (std::size_t i = 0; i < m; ++i) agree += nearest(row_of(d, i)) == d.labels[i];
    // More than 97 percent of the 800 main rows must lie nearest their own label's mean; the
    // threshold is 776.
    EXPECT_GT(agree, m * 97 / 100);
}

TEST(Clustered, TheLastFifthLiesOnTheBridgeBetweenTwoClusters) {
    // k = 2: one pair, rows 400..499 are bridge points along the segment
    // between the centres, labelled by the nearer end; main points sit at the ends.
    const std::size_t n = 500, dim = 16, m = 400;
    const SyntheticData d = synth_clustered(n, dim, 2, 12);
    std::vector<double> mu[2] = {std::vector<double>(dim, 0.0), std::vector<double>(dim, 0.0)};
    double count[2] = {0, 0};
    for (std::size_t i = 0; i < m; ++i) {
        const auto r = row_of(d, i);
        count[d.labels[i]] += 1;
        for (std::size_t j = 0; j < dim; ++j) mu[d.labels[i]][j] += r[j];
    }
    for (int c : {0, 1})
        for (double& v : mu[c]) v /= count[c];
    double len2 = 0;
    for (std::size_t j = 0; j < dim; ++j) len2 += (mu[1][j] - mu[0][j]) * (mu[1][j] - mu[0][j]);
    // Projects a row onto the segment from mu[0] to mu[1]: t = 0 at mu[0], t = 1 at mu[1], and t =
    // 0.5 halfway.
    const auto position = [&](std::size_t i) {
        const auto r = row_of(d, i);
        double dot = 0;
        for (std::size_t j = 0; j < dim; ++j) dot += (r[j] - mu[0][j]) * (mu[1][j] - mu[0][j]);
        return dot / len2;
    };
    std::size_t main_between = 0, bridge_between = 0, bridge_labelled_by_end = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = position(i);
        // "Between" means the middle 60 percent of the segment.
        const bool between = t > 0.2 && t < 0.8;
        if (i < m) {
            main_between += between;
        } else {
            bridge_between += between;
            bridge_labelled_by_end += d.labels[i] == (t < 0.5 ? 0u : 1u);
        }
    }
    // At most 8 of the 400 main rows may fall in the middle band.
    EXPECT_LE(main_between, m / 50);
    EXPECT_GE(bridge_between, 40u);  // 60 expected of 100
    // The label must match the nearer end, with t below 0.5 meaning cluster 0.
    EXPECT_GE(bridge_labelled_by_end, 90u);
}

TEST(Correlated, CentresThatCannotBePlacedAreRefused) {
    // On a line of length 4, centres must lie 1.6 apart: four never fit.
    EXPECT_EQ(message_of([] { synth_correlated(10, 1, 4, 0.5, 1); }),
              "could not place 4 well-separated cluster centres in 1 dimensions");
    // Two always fit after some redraws.
    EXPECT_EQ(synth_correlated(10, 1, 2, 0.5, 1).labels.size(), 10u);
}

TEST(Correlated, NoFeaturesStillGivesBridgeRowsWithLabels) {
    // With no features the data is empty, yet all 20 rows still get labels below 3.
    const SyntheticData d = synth_correlated(20, 0, 3, 0.5, 9);
    EXPECT_EQ(d.data.data.size(), 0u);
    ASSERT_EQ(d.labels.size(), 20u);
    for (auto l : d.labels) EXPECT_LT(l, 3u);
}

TEST(Correlated, StrengthIsClampedAndNaNPropagates) {
    const auto make = [](double c) { return synth_correlated(120, 6, 3, c, 17); };
    // Strength is clamped to 0 to 1: -0.5 behaves as 0 and 2.0 behaves as 1.
    EXPECT_EQ(make(-0.5).data.data, make(0.0).data.data);
    EXPECT_EQ(make(2.0).data.data, make(1.0).data.data);
    EXPECT_NE(make(0.0).data.data, make(1.0).data.data);
    const SyntheticData nan = make(std::numeric_limits<double>::quiet_NaN());
    // A NaN strength makes every value NaN.
    for (float v : nan.data.data) ASSERT_TRUE(std::isnan(v));
    EXPECT_EQ(nan.labels, make(0.3).labels);  // the weights never change the stream
}

TEST(Correlated, SharedStrengthAlignsTheClustersLeadingDirection) {
    // With cor_strength 1 every cluster spreads mostly along the first shared
    // direction; with 0 along its own first local direction.
    const std::size_t n = 800, dim = 40;
    // Power iteration, 200 steps starting from all ones, on the centred rows of one label among
    // the first 640 rows. The result is the unit leading direction of that label's spread.
    const auto leading = [&](const SyntheticData& d, std::uint64_t label) {
        const std::size_t m = n - 160;
        std::vector<std::vector<double>> rows;
        for (std::size_t i = 0; i < m; ++i)
            if (d.labels[i] == label) rows.push_back(row_of(d, i));
        std::vector<double> mean(dim, 0.0);
        for (auto& r : rows)
            for (std::size_t j = 0; j < dim; ++j) mean[j] += r[j] / static_cast<double>(rows.size());
        for (auto& r : rows)
            for (std::size_t j = 0; j < dim; ++j) r[j] -= mean[j];
        std::vector<double> v(dim, 1.0);
        for (int it = 0; it < 200; ++it) {
            std::vector<double> w(dim, 0.0);
            for (auto& r : rows) {
                double dot = 0;
                for (std::size_t j = 0; j < dim; ++j) dot += r[j] * v[j];
                for (std::size_t j = 0; j < dim; ++j) w[j] += dot * r[j];
            }
            double norm = 0;
            for (double x : w) norm += x * x;
            for (std::size_t j = 0; j < dim; ++j) v[j] = w[j] / std::sqrt(norm);
        }
        return v;
    };
    const auto alignment = [&](double c) {
        const SyntheticData d = synth_correlated(n, dim, 2, c, 23);
        const auto a = leading(d, 0), b = leading(d, 1);
        double dot = 0;
        for (std::size_t j = 0; j < dim; ++j) dot += a[j] * b[j];
        // The absolute value is taken because a leading direction's sign is arbitrary.
        return std::fabs(dot);
    };
    // Full shared strength must align the two clusters' leading directions (above 0.9). Zero
    // strength must not (below 0.6).
    EXPECT_GT(alignment(1.0), 0.9);
    EXPECT_LT(alignment(0.0), 0.6);
}

TEST(LowRank, RowsLieNearASubspaceOfTheIntrinsicDimension) {
    for (std::uint64_t id : {1u, 3u, 5u}) {
        const SyntheticData d = synth_low_rank(300, 12, id, 4, 8);
        std::vector<std::vector<double>> rows;
        for (std::size_t i = 0; i < 300; ++i) rows.push_back(row_of(d, i));
        // Computes one pivot past the intrinsic dimension, so the first pivot beyond the subspace
        // can be checked.
        const auto norms = pivot_norms(rows, id + 1);
        // Every pivot inside the subspace must exceed 1. The next one must stay below 0.2.
        for (std::size_t p = 0; p < id; ++p) EXPECT_GT(norms[p], 1.0) << "intrinsic " << id;
        EXPECT_LT(norms[id], 0.2) << "intrinsic " << id;  // isotropic noise of 0.01 per feature
    }
}

TEST(LowRank, IntrinsicDimensionBoundsAndNoiseOnly) {
    // An intrinsic dimension larger than the feature count is refused, even when there are no
    // rows.
    EXPECT_EQ(message_of([] { synth_low_rank(10, 4, 5, 2, 1); }), "Intrinsic dim must be <= embedding dim");
    EXPECT_EQ(message_of([] { synth_low_rank(0, 0, 1, 0, 1); }), "Intrinsic dim must be <= embedding dim");
    // The bound of 0.06 is six standard deviations of the 0.01 noise.
    const SyntheticData d = synth_low_rank(50, 6, 0, 2, 1);  // no latent space: noise of sd 0.01 only
    for (float v : d.data.data) EXPECT_LT(std::fabs(v), 0.06);
    // An intrinsic dimension equal to the feature count is accepted: 20 rows by 6 gives 120
    // values.
    EXPECT_EQ(synth_low_rank(20, 6, 6, 2, 1).data.data.size(), 120u);
}

TEST(LowRank, TrajectoriesRunBetweenTypesOfOneGroup) {
    // k = 3: groups {0, 2} and {1}; n = 10 gives 8 main cells (at least two of
    // each type) and 2 trajectory cells labelled 0 or 2.
    const SyntheticData d = synth_low_rank(10, 5, 2, 3, 4);
    std::vector<int> count(3, 0);
    for (std::size_t i = 0; i < 8; ++i) ++count[d.labels[i]];
    for (int c : count) EXPECT_GE(c, 2);
    // The two trajectory rows must carry a label of the two-type group, 0 or 2.
    for (std::size_t i = 8; i < 10; ++i) EXPECT_TRUE(d.labels[i] == 0 || d.labels[i] == 2);
}

TEST(GroupPairs, ConsecutiveTypesOfEachGroupInGroupOrder) {
    using synthetic_detail::group_count;
    using synthetic_detail::group_pairs;
    using P = synthetic_detail::Pair;
    // Expected group counts for 0, 1, 3, 5 and 10 types.
    EXPECT_EQ(group_count(0), 1u);
    EXPECT_EQ(group_count(1), 1u);
    EXPECT_EQ(group_count(3), 2u);
    EXPECT_EQ(group_count(5), 3u);
    EXPECT_EQ(group_count(10), 4u);
    // With two types there are no pairs.
    EXPECT_TRUE(group_pairs(2, group_count(2)).empty());
    // Five types in three groups: {0, 3}, {1, 4} and {2}. Only groups of two or more types give
    // pairs.
    EXPECT_EQ(group_pairs(5, 3), (std::vector<P>{{0, 3}, {1, 4}}));
    // Ten types in four groups: {0, 4, 8}, {1, 5, 9}, {2, 6} and {3, 7}. Each pair joins
    // neighbours within a group, and the groups come in order.
    EXPECT_EQ(group_pairs(10, 4), (std::vector<P>{{0, 4}, {4, 8}, {1, 5}, {5, 9}, {2, 6}, {3, 7}}));
}

TEST(NearestCentrePairs, EachPairOnceWhereFirstFoundLowestIndexOnTies) {
    using P = synthetic_detail::Pair;
    // Points on a line at 0, 1, 5, 6, 20: 0<->1 mutual, 2<->3 mutual, 4 -> 3.
    const std::vector<double> line{0, 1, 5, 6, 20};
    // Arguments are the coordinates, the centre count and the dimension. Pair {3, 4} appears once,
    // although 3's nearest centre is 2.
    EXPECT_EQ(synthetic_detail::nearest_centre_pairs(line, 5, 1), (std::vector<P>{{0, 1}, {2, 3}, {3, 4}}));
    // Without coordinates every distance ties: 0 -> 1, everyone else -> 0.
    EXPECT_EQ(synthetic_detail::nearest_centre_pairs({}, 3, 0), (std::vector<P>{{0, 1}, {0, 2}}));
    // A single centre has no neighbour, so no pairs.
    EXPECT_TRUE(synthetic_detail::nearest_centre_pairs({1.0}, 1, 1).empty());
}

TEST(CellEmbeddings, FourRogueDimensionsAndNoTrajectoryForALoneType) {
    const std::size_t n = 400, dim = 64;
    const SyntheticData d = synth_cell_embeddings(n, dim, 5, 2);
    std::vector<double> var(dim);
    for (std::size_t j = 0; j < dim; ++j) {
        double s = 0, s2 = 0;
        for (std::size_t i = 0; i < n; ++i)
            s += d.data.at(i, j), s2 += double(d.data.at(i, j)) * d.data.at(i, j);
        // Population variance per column, computed as the mean of squares minus the squared mean.
        var[j] = s2 / n - (s / n) * (s / n);
    }
    std::vector<double> sorted = var;
    std::sort(sorted.begin(), sorted.end());
    // The median is the 33rd of the 64 sorted variances.
    const double median = sorted[dim / 2];
    // Exactly four columns must have variance above ten times the median.
    EXPECT_EQ(std::count_if(var.begin(), var.end(), [&](double v) { return v > 10 * median; }), 4);
    // k = 5: lineages {0, 3}, {1, 4}, {2}; a quarter of the rows are trajectories.
    for (std::size_t i = 300; i < n; ++i) EXPECT_NE(d.labels[i], 2u);
}

TEST(OrthonormalBasis, OrthonormalColumnsAndExactDrawCount) {
    struct Case {
        std::size_t d, r, cols;
    };
    for (const Case c :
         {Case{20, 5, 5}, Case{6, 6, 6}, Case{4, 9, 4}, Case{1, 3, 1}, Case{0, 3, 0}, Case{5, 0, 0}}) {
        ChaCha12Rng g(77), model(77);
        const ColumnMatrix q = random_orthonormal_basis(g, c.d, c.r);
        ASSERT_EQ(q.nrows, c.d);
        ASSERT_EQ(q.ncols, c.cols);
        for (std::size_t a = 0; a < c.cols; ++a)
            for (std::size_t b = 0; b < c.cols; ++b) {
                double dot = 0;
                for (std::size_t i = 0; i < c.d; ++i) dot += double(q.at(i, a)) * q.at(i, b);
                // Column dot products must form the identity within 1e-5.
                EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-5);
            }
        for (std::size_t i = 0; i < c.d * c.cols; ++i) standard_normal(model);
        // The model draws d times cols standard normals from the same seed. Matching next outputs
        // means the basis used exactly that many draws.
        EXPECT_EQ(g.next_u64(), model.next_u64()) << "d=" << c.d << " r=" << c.r;
    }
    ChaCha12Rng g(5), first(5);
    const ColumnMatrix one = random_orthonormal_basis(g, 1, 2);
    // With d = 1 the single entry is plus or minus one, and its sign is that of the first normal
    // draw.
    EXPECT_EQ(one.data[0], standard_normal(first) > 0 ? 1.0f : -1.0f);
}

TEST(QuerySubsample, PrefixPropertyAndEveryRowOnce) {
    const std::size_t nrow = 40, ncol = 3;
    std::vector<double> x(nrow * ncol);
    for (std::size_t i = 0; i < nrow; ++i)
        for (std::size_t j = 0; j < ncol; ++j)
            x[i + j * nrow] = static_cast<double>(i) * 10.0 + static_cast<double>(j);
    // An all-ones 64-bit count asks for every row.
    const ColumnMatrix all = synth_query_subsample(x.data(), nrow, ncol, ~std::uint64_t{0}, 5);  // n = -1
    ASSERT_EQ(all.nrows, nrow);
    std::set<long> seen;
    for (std::size_t t = 0; t < nrow; ++t) {
        // Rounding column 0 divided by 10 recovers the source row. The 0.35 tolerance is seven
        // standard deviations of the noise.
        const long row = std::lround(all.at(t, 0) / 10.0);
        seen.insert(row);
        for (std::size_t j = 0; j < ncol; ++j) EXPECT_NEAR(all.at(t, j), row * 10.0 + j, 0.35);
    }
    // All 40 rows appear once, so the output is a shuffle, not a draw with repeats.
    EXPECT_EQ(seen.size(), nrow);
    // Any count gives exactly the first min(n, nrow) rows of the full output, noise included, for
    // the same seed.
    for (std::uint64_t n : {0u, 1u, 7u, 40u, 1000u}) {
        const ColumnMatrix part = synth_query_subsample(x.data(), nrow, ncol, n, 5);
        ASSERT_EQ(part.nrows, std::min<std::uint64_t>(n, nrow));
        ASSERT_EQ(part.ncols, ncol);
        for (std::size_t t = 0; t < part.nrows; ++t)
            for (std::size_t j = 0; j < ncol; ++j) ASSERT_EQ(part.at(t, j), all.at(t, j));
    }
    EXPECT_NE(synth_query_subsample(x.data(), nrow, ncol, 40, 6).data, all.data);
}

TEST(QuerySubsample, EdgeShapesAndSpecialValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double x[] = {1.0, nan, INFINITY, 1e300};
    // A single row is returned without a shuffle, with noise added, and NaN and infinity pass
    // through.
    const ColumnMatrix one = synth_query_subsample(x, 1, 4, 3, 0);  // one row: no shuffle
    ASSERT_EQ(one.nrows, 1u);
    EXPECT_NEAR(one.data[0], 1.0, 0.35);
    EXPECT_TRUE(std::isnan(one.data[1]));
    EXPECT_EQ(one.data[2], INFINITY);
    // 1e300 does not fit in single precision and becomes infinity.
    EXPECT_EQ(one.data[3], INFINITY);  // too large for single precision
    EXPECT_EQ(synth_query_subsample(x, 0, 4, 3, 0).data.size(), 0u);
    // No columns: the row count is still min(3, 4), but there is no data.
    const ColumnMatrix no_cols = synth_query_subsample(x, 4, 0, 3, 0);
    EXPECT_EQ(no_cols.nrows, 3u);
    EXPECT_EQ(no_cols.data.size(), 0u);

    // The same values given in single or double precision give the same result.
    const float xf[] = {1.5f, -2.25f, 3.0f, 0.125f, 8.0f, 9.5f};
    const double xd[] = {1.5, -2.25, 3.0, 0.125, 8.0, 9.5};
    // Every value here is exact in float, so both input types must give identical output.
    EXPECT_EQ(synth_query_subsample(xf, 3, 2, 3, 4).data, synth_query_subsample(xd, 3, 2, 3, 4).data);
}

TEST(QuerySubsample, NoiseHasStandardDeviationFiveHundredths) {
    const std::size_t nrow = 2000, ncol = 20;
    std::vector<float> x(nrow * ncol, 0.0f);
    // All-zero input leaves only the noise, so the mean is near 0 and the root mean square near
    // 0.05.
    const ColumnMatrix out = synth_query_subsample(x.data(), nrow, ncol, nrow, 1);
    double s = 0, s2 = 0;
    for (float v : out.data) s += v, s2 += double(v) * v;
    const double count = static_cast<double>(out.data.size());
    EXPECT_NEAR(s / count, 0.0, 0.002);
    EXPECT_NEAR(std::sqrt(s2 / count), 0.05, 0.002);
}

// The definition itself: each non-NA approx entry found anywhere in its truth row.
double recall_model(const std::vector<std::int32_t>& truth, const std::vector<std::int32_t>& approx,
                    std::size_t nq, std::size_t k) {
    // Entry j of query r sits at r + j*nq. Hits are divided by all nq*k slots, so a NA entry
    // counts as a miss, and repeated ids each count.
    std::uint64_t hits = 0;
    for (std::size_t r = 0; r < nq; ++r)
        for (std::size_t j = 0; j < k; ++j) {
            const std::int32_t a = approx[r + j * nq];
            // Skipping NA also means a NA in truth never matches.
            if (a == INTEGER_NA) continue;
            for (std::size_t t = 0; t < k; ++t)
                if (truth[r + t * nq] == a) {
                    ++hits;
                    break;
                }
        }
    return static_cast<double>(hits) / static_cast<double>(nq * k);
}

TEST(Recall, TableOfCases) {
    const std::int32_t NA = INTEGER_NA;
    struct Case {
        const char* what;
        std::size_t nq, k;
        std::vector<std::int32_t> truth, approx;  // column-major
        double want;
    };
    // Column-major: with nq = 2, the values {1, 4, 2, 5, 3, 6} mean query 0 holds 1, 2, 3 and
    // query 1 holds 4, 5, 6.
    const Case cases[] = {
        {"identical", 2, 3, {1, 4, 2, 5, 3, 6}, {1, 4, 2, 5, 3, 6}, 1.0},
        {"other order in a row", 2, 3, {1, 4, 2, 5, 3, 6}, {3, 6, 1, 5, 2, 4}, 1.0},
        {"approx all NA", 2, 2, {1, 2, 3, 4}, {NA, NA, NA, NA}, 0.0},
        {"truth all NA", 2, 2, {NA, NA, NA, NA}, {1, 2, 3, 4}, 0.0},
        {"NA never matches NA", 1, 2, {NA, 7}, {NA, 7}, 0.5},
        {"repeats count each time", 1, 3, {5, 6, 7}, {5, 5, 5}, 1.0},
        {"a missing neighbour is a miss", 1, 4, {1, 2, 3, 4}, {1, 2, 3, NA}, 0.75},
        {"other rows do not count", 2, 1, {1, 2}, {2, 1}, 0.0},
        {"zero and negative ids compare plainly", 1, 2, {0, -3}, {-3, 0}, 1.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(knn_recall(c.truth.data(), c.nq, c.k, c.approx.data(), c.nq, c.k), c.want) << c.what;
    }
    // With zero queries or zero k the ratio is 0/0, which must be NaN.
    EXPECT_TRUE(std::isnan(knn_recall(nullptr, 0, 5, nullptr, 0, 5)));
    EXPECT_TRUE(std::isnan(knn_recall(nullptr, 10, 0, nullptr, 10, 0)));
    const std::vector<std::int32_t> m(50, 1);
    // Each approx shape differs from truth's 10 by 5 and is refused, even when the element counts
    // match.
    for (auto [ar, ac] : {std::pair<std::size_t, std::size_t>{10, 4}, {5, 10}})
        EXPECT_EQ(message_of([&] { knn_recall(m.data(), 10, 5, m.data(), ar, ac); }),
                  "truth and approx must have the same shape");
}

TEST(Recall, ManyRowsWideRowsAndSparseIdsAgreeWithTheDefinition) {
    // Short rows, long rows over ids of a narrow range and over ids spread
    // across the whole 32-bit range; ten percent NA in approx.
    ChaCha12Rng g(4);
    // Stride 1 gives ids in 0 to 2k-1, with many repeats. Stride 30011, minus 2000000, spreads the
    // ids and makes some negative.
    for (std::size_t k : {1u, 10u, 32u, 33u, 150u}) {
        for (std::int64_t stride : {1, 30011}) {
            const std::size_t nq = 3000;
            const auto id = [&] {
                return static_cast<std::int32_t>(static_cast<std::int64_t>(uniform_index(g, 2 * k)) * stride -
                                                 (stride > 1 ? 2000000 : 0));
            };
            std::vector<std::int32_t> truth(nq * k), approx(nq * k);
            for (auto& v : truth) v = id();
            // About one approx entry in ten is NA.
            for (auto& v : approx) v = uniform_index(g, 10) == 0 ? INTEGER_NA : id();
            EXPECT_EQ(knn_recall(truth.data(), nq, k, approx.data(), nq, k),
                      recall_model(truth, approx, nq, k))
                << "k = " << k << ", stride " << stride;
        }
    }
}

}  // namespace
}  // namespace brevanta
