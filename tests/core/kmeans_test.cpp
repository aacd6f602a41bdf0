/*
 * Checks the k-means utilities against reference answers computed in double. It covers assignment
 * in direct, pruned and GEMM-with-bounds form, the centroid update and reseeding of starved
 * clusters, training refusals, mode resolution, identical results across thread counts, k-means||
 * initialisation, the training sample, inverted lists, probe selection and cell and sample sizing.
 * The helpers blobs, dist_of, brute_labels and inertia build seeded data and the double-precision
 * expectations that the typed tests compare against. Each typed test runs once for float and once
 * for double.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "core/utils/dist.hpp"
#include "core/utils/error.hpp"
#include "core/utils/k_means_utils.hpp"
#include "core/utils/parallelism.hpp"

namespace brevanta {
namespace {

// Empty fixture: TYPED_TEST_SUITE instantiates each TYPED_TEST below once per type in Reals.
template <class T> class KmeansTyped : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KmeansTyped, Reals);

// Gaussian clusters around centres spread by `spread`.
template <Real T>
std::vector<T> blobs(std::size_t n, std::size_t dim, std::size_t clusters, double spread, unsigned seed,
                     std::vector<std::size_t>* which = nullptr) {
    // A fixed seed makes every call with the same arguments return the same rows, so each test is
    // reproducible.
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    std::vector<double> centres(clusters * dim);
    // Centres are standard normal draws scaled by spread, so a larger spread separates the
    // clusters more relative to the unit noise.
    for (double& c : centres) c = spread * normal(gen);
    std::vector<T> out(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        // Each row picks its cluster independently, so cluster sizes vary and clusters must be
        // nonzero.
        const std::size_t c = gen() % clusters;
        // Labels are appended, not assigned, so the caller passes an empty vector to get exactly
        // one entry per row.
        if (which) which->push_back(c);
        for (std::size_t j = 0; j < dim; ++j)
            out[i * dim + j] = static_cast<T>(centres[c * dim + j] + normal(gen));
    }
    return out;
}

// Distance of the assignment (squared Euclidean or cosine), in double.
double dist_of(const double* x, const double* c, std::size_t dim, Dist m) {
    // All four sums are gathered in one pass so that both metrics share the loop.
    double s = 0, xx = 0, cc = 0, xc = 0;
    for (std::size_t j = 0; j < dim; ++j) {
        s += (x[j] - c[j]) * (x[j] - c[j]);
        xx += x[j] * x[j];
        cc += c[j] * c[j];
        xc += x[j] * c[j];
    }
    // Squared Euclidean is the raw sum with no square root, which matches how inertia and the
    // Lloyd reference measure cost.
    if (m == Dist::SquaredEuclidean) return s;
    const double p = std::sqrt(xx) * std::sqrt(cc);
    // Cosine distance is 1 - cos: x=(1,0), c=(0,1) gives 1 and c=(-1,0) gives 2; a zero vector on
    // either side yields 1 instead of dividing by zero.
    return p > 0 ? 1 - xc / p : 1;
}

// Argmin in double over all centroids; the strict < keeps the first minimum, so a duplicated
// centroid never beats the lower index it copies.
template <Real T>
std::vector<std::size_t> brute_labels(const std::vector<T>& data, const std::vector<T>& cen, std::size_t dim,
                                      Dist m) {
    // Row and centroid counts come from the flat sizes divided by dim, so both vectors must hold
    // whole rows.
    const std::size_t n = data.size() / dim, k = cen.size() / dim;
    std::vector<double> x(data.begin(), data.end()), c(cen.begin(), cen.end());
    std::vector<std::size_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < k; ++j) {
            const double d = dist_of(&x[i * dim], &c[j * dim], dim, m);
            if (d < best) best = d, out[i] = j;
        }
    }
    return out;
}

// Sum over rows of the squared Euclidean distance to the nearest centroid, used to compare final
// clusterings whatever mode produced them.
double inertia(const std::vector<double>& data, const std::vector<double>& cen, std::size_t dim) {
    const std::size_t n = data.size() / dim, k = cen.size() / dim;
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < k; ++j)
            best = std::min(best, dist_of(&data[i * dim], &cen[j * dim], dim, Dist::SquaredEuclidean));
        total += best;
    }
    return total;
}

// ---- Assignment ------------------------------------------------------------------

// Across the direct, product and pruned widths, both metrics: every label is
// the brute-force argmin, and two equal centroids give the lower index.
TYPED_TEST(KmeansTyped, LabelsAreTheBruteForceArgmin) {
    using T = TypeParam;
    // Widths sit either side of 16 and 256, where AutomaticModeChoice shows the assignment mode
    // changing, so each code path is exercised.
    for (std::size_t dim : {1, 15, 16, 33, 255, 256, 300}) {
        for (Dist m : {Dist::SquaredEuclidean, Dist::Cosine}) {
            const std::size_t n = 700, k = 9;
            // The seed varies with dim so each width gets different data.
            std::vector<T> data = blobs<T>(n, dim, 6, 3.0, 7 + static_cast<unsigned>(dim));
            // The first k rows serve as centroids, so some rows coincide exactly with a centroid.
            std::vector<T> cen(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(k * dim));
            // Centroid 5 repeats centroid 2: ties must go to 2.
            std::copy(cen.begin() + 2 * dim, cen.begin() + 3 * dim, cen.begin() + 5 * dim);
            // Norms are computed from the final centroids, after the duplicate is copied in;
            // computing them earlier would leave centroid 5 with the old norm.
            const std::vector<T> norms = kmeans_row_norms(cen.data(), dim, k);
            const auto got = assign_to_centroids(data.data(), dim, n, cen.data(), norms.data(), k, m);
            const auto want = brute_labels(data, cen, dim, m);
            std::size_t mismatches = 0;
            for (std::size_t i = 0; i < n; ++i) {
                // Centroid 5 equals centroid 2, so the lower-index rule means 5 may never be
                // returned.
                EXPECT_NE(got[i], 5u);
                if (got[i] != want[i]) {
                    // Only a near-tie may differ by rounding.
                    std::vector<double> x(data.begin() + i * dim, data.begin() + (i + 1) * dim);
                    std::vector<double> c(cen.begin(), cen.end());
                    const double a = dist_of(x.data(), &c[got[i] * dim], dim, m);
                    const double b = dist_of(x.data(), &c[want[i] * dim], dim, m);
                    // A label may differ from the reference only when its distance is within a
                    // relative 1e-4 of the best one.
                    EXPECT_NEAR(a, b, 1e-4 * (1 + std::abs(b))) << "dim " << dim << " row " << i;
                    ++mismatches;
                }
            }
            // In one dimension every cosine distance is 0 or 2: all ties.
            if (dim > 1 || m != Dist::Cosine) {
                // At most two near-tie rows in 700 may disagree in each configuration.
                EXPECT_LE(mismatches, 2u) << "dim " << dim;
            }
        }
    }
}

// Every label is the cell that a search for the row probes first: the
// lowest of centroid_distances, the lower index among equals. Near the origin
// and far from it, where 2<x, c> - |c|^2 cancels in single precision; across
// the direct and product widths and both metrics; 37 centroids, so that some
// are measured one by one.
TYPED_TEST(KmeansTyped, LabelsAreTheCellsASearchProbesFirst) {
    using T = TypeParam;
    // An offset of 1000 moves all data far from the origin, where large norms make the expanded
    // distance lose digits in float.
    for (const double offset : {0.0, 1000.0}) {
        for (const std::size_t dim : {3, 15, 16, 40, 300}) {
            for (const Dist m : {Dist::SquaredEuclidean, Dist::Cosine}) {
                const std::size_t n = 2000, k = 37;
                std::vector<T> data = blobs<T>(n, dim, 12, 3.0, 11 + static_cast<unsigned>(dim));
                for (T& v : data) v = static_cast<T>(v + offset);
                std::vector<T> cen(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(k * dim));
                // Centroid 9 repeats centroid 4, so exact ties occur and must resolve to 4 both
                // here and in the search order.
                std::copy(cen.begin() + 4 * dim, cen.begin() + 5 * dim, cen.begin() + 9 * dim);
                const std::vector<T> norms = kmeans_row_norms(cen.data(), dim, k);
                const auto got = assign_to_centroids(data.data(), dim, n, cen.data(), norms.data(), k, m);
                std::vector<T> d(k);
                std::size_t wrong = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    const T* x = data.data() + i * dim;
                    // Only cosine needs the row norm; squared Euclidean passes 0.
                    const T xn = m == Dist::Cosine ? l2_norm(x, dim) : T(0);
                    // centroid_distances fills d with the same quantity a search ranks cells by.
                    centroid_distances(x, xn, cen.data(), norms.data(), k, dim, m, d.data());
                    wrong +=
                        got[i] != static_cast<std::size_t>(std::min_element(d.begin(), d.end()) - d.begin());
                }
                EXPECT_EQ(wrong, 0u) << "offset " << offset << " dim " << dim << " cosine "
                                     << (m == Dist::Cosine);
            }
        }
    }
}

// The bounds pass must return, per row, the nearest label and the nearest and second-nearest
// distances.
TYPED_TEST(KmeansTyped, BoundsGemmGivesNearestAndSecondDistances) {
    using T = TypeParam;
    const std::size_t n = 300, dim = 20, k = 7;
    for (Dist m : {Dist::SquaredEuclidean, Dist::Cosine}) {
        std::vector<T> data = blobs<T>(n, dim, 4, 2.0, 3);
        // Centroids are the last k rows, so their rows sit at distance near zero, where the
        // norm-based formula is least precise.
        std::vector<T> cen(data.end() - static_cast<std::ptrdiff_t>(k * dim), data.end());
        const bool cos = m == Dist::Cosine;
        // Cosine takes plain norms and squared Euclidean takes squared norms, matching what the
        // pass is given in each metric.
        const auto dn =
            cos ? kmeans_row_norms(data.data(), dim, n) : kmeans_row_sq_norms(data.data(), dim, n);
        const auto cn = cos ? kmeans_row_norms(cen.data(), dim, k) : kmeans_row_sq_norms(cen.data(), dim, k);
        std::vector<std::uint64_t> labels(n);
        std::vector<T> best(n), second(n);
        // Passing nullptr for the previous labels runs the full scored pass; the pruned test below
        // passes real labels instead.
        assign_with_bounds_gemm(data.data(), dn.data(), dim, n, cen.data(), cn.data(), k, m, nullptr,
                                labels.data(), best.data(), second.data());
        std::vector<double> x(data.begin(), data.end()), c(cen.begin(), cen.end());
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<double> d(k);
            for (std::size_t j = 0; j < k; ++j) d[j] = dist_of(&x[i * dim], &c[j * dim], dim, m);
            // Euclidean reference distances are square-rooted because best and second are compared
            // as plain distances, not squares.
            if (!cos)
                for (double& v : d) v = std::sqrt(v);
            std::vector<double> s = d;
            std::sort(s.begin(), s.end());
            // Tolerance grows with the second distance so that large distances get proportionally
            // looser checks.
            const double tol = 2e-3 * (1 + s[1]);
            EXPECT_NEAR(best[i], s[0], tol);
            EXPECT_NEAR(second[i], s[1], tol);
            // The chosen label need only be within tolerance of the minimum, allowing ties.
            EXPECT_NEAR(d[labels[i]], s[0], tol);
        }
    }
}

// The prefix-pruned pass finds the same labels as the scored pass whatever the
// previous labels, and its second distance is a lower bound.
TYPED_TEST(KmeansTyped, PrunedPassAgreesWithTheScoredPass) {
    using T = TypeParam;
    // Width 256 is the pruned width named in the assignment test's comment.
    const std::size_t n = 900, dim = 256, k = 12;
    std::vector<std::size_t> which;
    std::vector<T> data = blobs<T>(n, dim, k, 5.0, 11, &which);
    // One row of each cluster as its centroid.
    std::vector<T> cen(k * dim);
    for (std::size_t c = 0; c < k; ++c) {
        // Index of the first row drawn from cluster c; its values become centroid c.
        const std::size_t r =
            static_cast<std::size_t>(std::find(which.begin(), which.end(), c) - which.begin());
        std::copy(data.begin() + r * dim, data.begin() + (r + 1) * dim, cen.begin() + c * dim);
    }
    const auto dn = kmeans_row_sq_norms(data.data(), dim, n);
    const auto cn = kmeans_row_sq_norms(cen.data(), dim, k);
    // exact comes from the full pass, prev is built from it, and pruned must reproduce exact.
    std::vector<std::uint64_t> exact(n), pruned(n), prev(n);
    std::vector<T> b1(n), s1(n), b2(n), s2(n);
    assign_with_bounds_gemm(data.data(), dn.data(), dim, n, cen.data(), cn.data(), k, Dist::SquaredEuclidean,
                            nullptr, exact.data(), b1.data(), s1.data());
    // One row in 25 starts in the wrong cell: the trial still accepts a prefix.
    for (std::size_t i = 0; i < n; ++i) prev[i] = (exact[i] + (i % 25 == 0)) % k;
    assign_with_bounds_gemm(data.data(), dn.data(), dim, n, cen.data(), cn.data(), k, Dist::SquaredEuclidean,
                            prev.data(), pruned.data(), b2.data(), s2.data());
    bool some_bound_below = false;
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(pruned[i], exact[i]) << i;
        // The scored pass derives distances from norms and loses precision
        // near zero; compare squares against the row's squared norm.
        EXPECT_NEAR(b2[i] * b2[i], b1[i] * b1[i], 1e-4 * (1 + dn[i]));
        // The pruned second distance may only be at or below the scored one, within tolerance,
        // because it is a lower bound.
        EXPECT_LE(s2[i], s1[i] * (1 + 1e-4) + 1e-4);
        // At least one second distance falls 0.1% below, which shows pruning actually took effect.
        some_bound_below |= s2[i] < s1[i] * 0.999;
    }
    EXPECT_TRUE(some_bound_below) << "the pruned pass did not run";
}

// ---- Update and reseed ----------------------------------------------------------

TYPED_TEST(KmeansTyped, ReseedExamples) {
    using T = TypeParam;
    // Row i of data is (2i, 2i+1), so any coordinate names its row.
    const std::size_t n = 100, dim = 2, k = 10;
    std::vector<T> data(n * dim);
    for (std::size_t i = 0; i < n * dim; ++i) data[i] = static_cast<T>(i);
    // Cluster 0 empty, cluster 1 with 2 points (starved), cluster 2 with 7
    // points, cluster 3 with 11 (the only donor), the rest 80 / 6.
    std::vector<std::uint64_t> labels(n);
    std::size_t i = 0;
    // Rows 0 and 1 go to cluster 1; rows 2 to 8 to cluster 2; rows 9 to 19 to cluster 3; then ten
    // rows each to clusters 4 to 9, and the last 20 rows also to cluster 9, giving it 30.
    for (std::size_t c : {1, 1}) labels[i++] = c;
    for (int r = 0; r < 7; ++r) labels[i++] = 2;
    for (int r = 0; r < 11; ++r) labels[i++] = 3;
    for (std::size_t c = 4; c < k; ++c)
        for (int r = 0; r < 10; ++r) labels[i++] = c;
    while (i < n) labels[i++] = 9;
    std::vector<std::uint64_t> counts(k, 0);
    for (auto l : labels) ++counts[l];
    // Guards the count layout that the expected donors rely on.
    ASSERT_EQ(counts[3], 11u);
    // Every centroid starts at 1000, so a moved centroid is easy to tell from an unmoved one.
    std::vector<T> cen(k * dim, T(1000));
    const std::vector<T> before = cen;
    const std::uint64_t moved =
        reseed_starved_centroids(cen.data(), dim, k, data.data(), n, labels.data(), counts.data(), 7);
    // Cluster 9 holds the last 30 points: 3 and 9 are the donors.
    EXPECT_EQ(moved, 2u);
    // Centroid 0 (no points) becomes its donor row exactly.
    bool found = false;
    // Centroid 0 must equal exactly some row of cluster 3 or 9.
    for (std::size_t r = 0; r < n; ++r)
        if ((labels[r] == 3 || labels[r] == 9) && cen[0] == data[r * dim] && cen[1] == data[r * dim + 1])
            found = true;
    EXPECT_TRUE(found);
    // Centroid 1 (2 points) moves a third of the way: (1000 * 2 + x) / 3.
    EXPECT_NE(cen[2], before[2]);
    // With 2 prior points, (2000 + x) / 3 times 3 minus 2000 recovers x; since x is an integer
    // data value, the result must be near an integer. For example x=57 gives 685.67, then 57.
    EXPECT_NEAR(static_cast<double>(cen[2]) * 3 - 2000, std::round(static_cast<double>(cen[2]) * 3 - 2000),
                1e-2);
    // Centroids 2 to 9 keep their first coordinate: 2 to 9 are either not starved or donors.
    for (std::size_t c = 2; c < k; ++c) EXPECT_EQ(cen[c * dim], before[c * dim]) << c;

    // One cluster is never starved.
    std::vector<std::uint64_t> one(n, 0), cnt1{n};
    std::vector<T> c1(dim, T(5));
    EXPECT_EQ(reseed_starved_centroids(c1.data(), dim, 1, data.data(), n, one.data(), cnt1.data(), 0), 0u);
}

// Cluster 0 averages (1,2,3) and (3,2,1) into (2,2,2); cluster 1 has no rows and keeps (7,8,9);
// cluster 2 is (10,10,10).
TYPED_TEST(KmeansTyped, EmptyClusterKeepsItsCentroidAndGetsAFreshNorm) {
    using T = TypeParam;
    const std::size_t dim = 3, k = 3;
    const std::vector<T> data = {1, 2, 3, 3, 2, 1, 10, 10, 10};
    const std::vector<std::uint64_t> labels = {0, 0, 2};
    std::vector<T> cen = {0, 0, 0, 7, 8, 9, 0, 0, 0};
    // Norms start at -1 so any entry left unwritten would show in the comparison.
    std::vector<T> norms(k, T(-1));
    update_centroids(data.data(), dim, 3, labels.data(), cen.data(), norms.data(), k, false, false, 0);
    EXPECT_EQ(cen, (std::vector<T>{2, 2, 2, 7, 8, 9, 10, 10, 10}));
    // The norms are squared: 4+4+4=12, 49+64+81=194, 100*3=300, so the empty cluster's norm is
    // recomputed too.
    EXPECT_EQ(norms, (std::vector<T>{12, 194, 300}));
}

// ---- Training ------------------------------------------------------------------

TYPED_TEST(KmeansTyped, RefusalsComeFirstAndInOrder) {
    using T = TypeParam;
    // 8 values are 4 rows of width 2.
    const std::vector<T> data(8, T(1));
    try {
        // Manhattan with 9 centroids from 4 rows breaks both rules; the metric message must be the
        // one thrown.
        train_kmeans(data.data(), 2, 4, 9, Dist::Manhattan, std::nullopt, 0, false);
        FAIL();
    } catch (const AnnError& e) {
        EXPECT_STREQ(e.what(), "Distance metric 'manhattan' is not supported for this method.");
    }
    try {
        // 5 centroids from 4 rows fails the count check.
        train_kmeans(data.data(), 2, 4, 5, Dist::SquaredEuclidean, std::nullopt, 0, false);
        FAIL();
    } catch (const AnnError& e) {
        EXPECT_STREQ(
            e.what(),
            "Cannot train 5 centroids from 4 vectors; there must be at least as many vectors as centroids.");
    }
    // k equal to n is accepted and returns k*dim = 8 values.
    EXPECT_EQ(train_kmeans(data.data(), 2, 4, 4, Dist::SquaredEuclidean, std::nullopt, 0, false).size(), 8u);
}

// Squared Euclidean picks DirectSimd below width 16, HamerlyGemm from 16 to 255 and GemmOnly from
// 256; cosine picks DirectSimd below 16 and GemmOnly from 16, and explicit Hamerly requests under
// cosine are replaced by their non-Hamerly form. Explicit squared Euclidean requests stand
// whatever the width.
TEST(Kmeans, AutomaticModeChoice) {
    using M = AssignMode;
    const struct {
        Dist metric;
        std::size_t dim;
        M requested, want;
    } cases[] = {
        {Dist::SquaredEuclidean, 15, M::AutoSelect, M::DirectSimd},
        {Dist::SquaredEuclidean, 16, M::AutoSelect, M::HamerlyGemm},
        {Dist::SquaredEuclidean, 255, M::AutoSelect, M::HamerlyGemm},
        {Dist::SquaredEuclidean, 256, M::AutoSelect, M::GemmOnly},
        {Dist::Cosine, 15, M::AutoSelect, M::DirectSimd},
        {Dist::Cosine, 16, M::AutoSelect, M::GemmOnly},
        {Dist::Cosine, 40, M::HamerlyGemm, M::GemmOnly},
        {Dist::Cosine, 40, M::HamerlySimd, M::DirectSimd},
        {Dist::SquaredEuclidean, 4, M::HamerlySimd, M::HamerlySimd},
        {Dist::SquaredEuclidean, 400, M::DirectSimd, M::DirectSimd},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_assign_mode(c.requested, c.metric, c.dim), c.want) << c.dim;
}

// With no iterations, training must return exactly what the chosen initialiser returns for the
// same seed, in every mode.
TYPED_TEST(KmeansTyped, ZeroIterationsReturnTheStartingCentroids) {
    using T = TypeParam;
    const std::size_t n = 200, dim = 20, k = 5;
    const std::vector<T> data = blobs<T>(n, dim, 5, 4.0, 5);
    // Row norms feed k-means|| so the direct call matches what training computes.
    const auto l2 = kmeans_row_norms(data.data(), dim, n);
    for (AssignMode mode :
         {AssignMode::HamerlyGemm, AssignMode::HamerlySimd, AssignMode::GemmOnly, AssignMode::DirectSimd}) {
        KmeansParams p;
        p.max_iters = 0;
        p.assign_mode = mode;
        EXPECT_EQ(train_kmeans(data.data(), dim, n, k, Dist::SquaredEuclidean, p, 9, false),
                  init_kmeans_parallel(data.data(), dim, n, k, Dist::SquaredEuclidean, l2.data(), 9, false));
        // With init off, the start is seeded random rows instead of k-means||.
        p.init = false;
        EXPECT_EQ(train_kmeans(data.data(), dim, n, k, Dist::SquaredEuclidean, p, 9, false),
                  init_random_rows(data.data(), dim, n, k, 9, false));
    }
}

// Every mode ends near the inertia of plain Lloyd from the same start.
TYPED_TEST(KmeansTyped, EveryModeReachesLloydsInertia) {
    using T = TypeParam;
    // Widths 8, 24 and 260 fall under DirectSimd, HamerlyGemm and GemmOnly by the automatic rule.
    for (std::size_t dim : {8, 24, 260}) {
        const std::size_t n = 2000, k = 10;
        const std::vector<T> data = blobs<T>(n, dim, k, 2.0, 21 + static_cast<unsigned>(dim));
        const std::vector<double> xd(data.begin(), data.end());
        const auto l2 = kmeans_row_norms(data.data(), dim, n);
        const std::vector<T> start =
            init_kmeans_parallel(data.data(), dim, n, k, Dist::SquaredEuclidean, l2.data(), 4, false);
        std::vector<double> ref(start.begin(), start.end());
        // Plain Lloyd in double from the same k-means|| start serves as the reference.
        for (int it = 0; it < 100; ++it) {
            std::vector<double> sum(k * dim, 0);
            std::vector<double> cnt(k, 0);
            for (std::size_t i = 0; i < n; ++i) {
                std::size_t best = 0;
                double bd = std::numeric_limits<double>::infinity();
                for (std::size_t c = 0; c < k; ++c) {
                    const double d = dist_of(&xd[i * dim], &ref[c * dim], dim, Dist::SquaredEuclidean);
                    // Strict < gives ties to the lower index, as the library's assignment does.
                    if (d < bd) bd = d, best = c;
                }
                cnt[best] += 1;
                for (std::size_t j = 0; j < dim; ++j) sum[best * dim + j] += xd[i * dim + j];
            }
            // A cluster with no rows keeps its previous centroid.
            for (std::size_t c = 0; c < k; ++c)
                if (cnt[c] > 0)
                    for (std::size_t j = 0; j < dim; ++j) ref[c * dim + j] = sum[c * dim + j] / cnt[c];
        }
        const double want = inertia(xd, ref, dim);
        for (AssignMode mode : {AssignMode::HamerlyGemm, AssignMode::HamerlySimd, AssignMode::GemmOnly,
                                AssignMode::DirectSimd}) {
            KmeansParams p;
            p.assign_mode = mode;
            p.max_iters = 100;
            const std::vector<T> got =
                train_kmeans(data.data(), dim, n, k, Dist::SquaredEuclidean, p, 4, false);
            const double have = inertia(xd, std::vector<double>(got.begin(), got.end()), dim);
            // Each mode must land within 1% of the reference inertia, not on identical centroids.
            EXPECT_NEAR(have, want, 0.01 * want) << "dim " << dim << " mode " << static_cast<int>(mode);
        }
    }
}

// A seed gives the same centroids on one worker and on eight, in every mode,
// with either start, balanced or not.
TYPED_TEST(KmeansTyped, SameCentroidsForAnyThreadCount) {
    using T = TypeParam;
    const std::size_t n = 3000, k = 12;
    for (std::size_t dim : {6, 40, 280}) {
        const std::vector<T> data = blobs<T>(n, dim, 8, 1.0, 31);
        for (Dist m : {Dist::SquaredEuclidean, Dist::Cosine})
            for (AssignMode mode : {AssignMode::AutoSelect, AssignMode::HamerlySimd, AssignMode::GemmOnly,
                                    AssignMode::DirectSimd})
                for (bool init : {true, false}) {
                    KmeansParams p;
                    p.assign_mode = mode;
                    p.init = init;
                    // balanced is set opposite to init, so each start is checked with one balance
                    // setting.
                    p.balanced = !init;
                    p.max_iters = 8;
                    std::vector<std::vector<T>> out;
                    for (long long threads : {1, 8}) {
                        // The same seed runs once with 1 worker and once with 8 inside the pool.
                        set_pool_threads(threads);
                        out.push_back(run_in_pool(
                            [&] { return train_kmeans(data.data(), dim, n, k, m, p, 77, false); }));
                    }
                    // Resets the pool to 0 so later tests do not inherit 8 threads.
                    set_pool_threads(0);
                    // Equality is exact, so reductions must not depend on how rows are split among
                    // workers.
                    EXPECT_EQ(out[0], out[1]) << "dim " << dim << " mode " << static_cast<int>(mode);
                }
    }
}

// Cosine k-means|| on rows that repeat: distances that round below zero never
// push a draw outside the rows, and k centroids always come back.
TYPED_TEST(KmeansTyped, KmeansParallelUnderCosineWithRepeatedRows) {
    using T = TypeParam;
    for (std::size_t dim : {3, 20}) {
        std::vector<T> data;
        // Each value depends on j and r % 3, so only three distinct rows exist, each repeated 20
        // times.
        for (int r = 0; r < 60; ++r)
            for (std::size_t j = 0; j < dim; ++j)
                data.push_back(static_cast<T>(0.1 + 0.37 * static_cast<double>((j * 7 + (r % 3)) % 5)));
        const std::size_t n = 60;
        const auto l2 = kmeans_row_norms(data.data(), dim, n);
        for (std::uint64_t seed = 0; seed < 20; ++seed) {
            // Asking 8 centroids from 3 distinct rows forces repeated draws among duplicates,
            // across 20 seeds.
            const auto c = init_kmeans_parallel(data.data(), dim, n, 8, Dist::Cosine, l2.data(), seed, false);
            ASSERT_EQ(c.size(), 8 * dim);
            for (T v : c) EXPECT_TRUE(std::isfinite(v));
        }
    }
    // All rows equal under squared Euclidean: every centroid is that row.
    const std::vector<T> same(40, T(2));
    const auto l2 = kmeans_row_norms(same.data(), 4, 10);
    EXPECT_EQ(init_kmeans_parallel(same.data(), 4, 10, 3, Dist::SquaredEuclidean, l2.data(), 1, false),
              std::vector<T>(12, T(2)));
}

// ---- Sample, lists, probes ------------------------------------------------------

TEST(Kmeans, TrainingSampleIsAPrefixOfOneShuffle) {
    // Single-value rows equal their index, so a sampled row's value identifies it.
    std::vector<float> f(50);
    std::vector<double> d(50);
    for (int i = 0; i < 50; ++i) f[i] = static_cast<float>(i), d[i] = i;
    const auto sf = sample_training_rows(f.data(), 1, 50, 20, 123);
    // Asking 80 from 50 rows returns all 50.
    const auto sd = sample_training_rows(d.data(), 1, 50, 80, 123);
    // The same seed gives one shuffle for float and double, and a smaller sample is its prefix.
    EXPECT_EQ(sf.indices, std::vector<std::uint64_t>(sd.indices.begin(), sd.indices.begin() + 20));
    ASSERT_EQ(sd.indices.size(), 50u);
    std::vector<std::uint64_t> sorted = sd.indices;
    std::sort(sorted.begin(), sorted.end());
    // Sorted, the full sample is 0..49, so it is a permutation without repeats.
    for (std::uint64_t i = 0; i < 50; ++i) EXPECT_EQ(sorted[i], i);
    // Sampled rows are copied in the order of their indices.
    for (std::size_t j = 0; j < 20; ++j) EXPECT_EQ(sf.rows[j], static_cast<float>(sf.indices[j]));
    EXPECT_TRUE(sample_training_rows(f.data(), 1, 50, 0, 1).rows.empty());
    // With one row the sample is that row even when 5 are asked.
    EXPECT_EQ(sample_training_rows(f.data(), 1, 1, 5, 1).indices, std::vector<std::uint64_t>{0});
}

TEST(Kmeans, InvertedLists) {
    // Labels {2,0,2,3,0} over 5 lists give counts 2,0,2,1,0, so offsets are their running sums and
    // members list rows by list, in row order.
    const auto one = build_inverted_lists({2, 0, 2, 3, 0}, 5);
    EXPECT_EQ(one.offsets, (std::vector<std::uint64_t>{0, 2, 2, 4, 5, 5}));
    EXPECT_EQ(one.members, (std::vector<std::uint64_t>{1, 4, 0, 2, 3}));
    const std::vector<std::uint32_t> labels = {1, 1, 0, 2, 1, 0};
    // Three rows with two labels each: row 0 has (1,1), row 1 has (0,2), row 2 has (1,0). List 1
    // holds row 0 twice, so repeated labels are kept.
    const auto multi = build_multi_inverted_lists(labels.data(), 3, 2, 3);
    EXPECT_EQ(multi.offsets, (std::vector<std::uint64_t>{0, 2, 5, 6}));
    EXPECT_EQ(multi.members, (std::vector<std::uint32_t>{1, 2, 0, 0, 2, 1}));
    // A label equal to the list count is out of range and throws.
    EXPECT_THROW(build_inverted_lists({0, 3}, 3), InternalError);
}

TEST(Kmeans, ProbeSelection) {
    // Cells 0..4 at distances 4, 1, 3, 0, 2 with 3, 0, 2, 1, 5 rows.
    const std::vector<std::uint64_t> offsets = {0, 3, 3, 5, 6, 11};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        std::vector<double> dists;
        std::size_t nprobe, min_candidates;
        std::vector<std::uint64_t> want;
    } cases[] = {
        {{4, 1, 3, 0, 2}, 2, 0, {3, 1}},
        {{4, 1, 3, 0, 2}, 9, 0, {3, 1, 4, 2, 0}},
        {{4, 1, 3, 0, 2}, 0, 0, {}},
        {{4, 1, 3, 0, 2}, 0, 4, {3, 1, 4}},
        {{4, 1, 3, 0, 2}, 2, 2, {3, 1, 4}},  // the empty cell 1 counts towards nprobe only
        {{4, 1, 3, 0, 2}, 1, 100, {3, 1, 4, 2, 0}},
        {{4, nan, 3, 0, 2}, 5, 0, {3, 4, 2, 0, 1}},  // NaN last
        {{2, 1, 2, 1, 0}, 3, 0, {4, 1, 3}},          // equal distances in cell order
        {{nan, 1, nan, 0, 2}, 4, 0, {3, 1, 4, 0}},
    };
    for (const auto& c : cases) {
        std::vector<ProbePair<double>> pairs;
        for (std::size_t i = 0; i < c.dists.size(); ++i) pairs.push_back({c.dists[i], i});
        EXPECT_EQ(select_probe_cells(pairs, offsets.data(), c.nprobe, c.min_candidates), c.want)
            << c.nprobe << " " << c.min_candidates;
    }
    // Many cells with many equal distances: every nprobe picks the prefix of
    // the (distance, cell) order.
    std::vector<std::uint64_t> wide(301);
    // Every cell holds 2 rows; min_candidates is 0, so only nprobe limits the result.
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = 2 * i;
    std::vector<ProbePair<double>> base;
    // Every seventh cell, at i % 7 == 3, is NaN, and the rest take only 11 values, so ties are
    // common.
    for (std::size_t i = 0; i < 300; ++i) base.push_back({i % 7 == 3 ? nan : double((i * 37) % 11), i});
    std::vector<ProbePair<double>> order = base;
    // The stable sort orders by distance, then cell, with NaN last, which is the order the
    // selection must follow.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return !std::isnan(a.distance) && (std::isnan(b.distance) || a.distance < b.distance);
    });
    for (std::size_t nprobe : {1, 2, 5, 16, 17, 40}) {
        std::vector<std::uint64_t> want;
        for (std::size_t i = 0; i < nprobe; ++i) want.push_back(order[i].cell);
        std::vector<ProbePair<double>> pairs = base;
        // A fresh copy is passed each time, since the pairs argument is not const.
        EXPECT_EQ(select_probe_cells(pairs, wide.data(), nprobe, 0), want) << nprobe;
    }
}

TEST(Kmeans, CellCountAndSampleSize) {
    // 1000 rows give 31 cells and 4097*4097-1 rows give 4097. sqrt(1000) is about 31.6 and
    // sqrt(4097*4097-1) is just under 4097, which fits rounding to the nearest integer.
    EXPECT_EQ(kmeans_cell_count(std::nullopt, 1000), 31u);
    // No rows, or an explicit request of 0, still give one cell.
    EXPECT_EQ(kmeans_cell_count(std::nullopt, 0), 1u);
    EXPECT_EQ(kmeans_cell_count(std::size_t{0}, 50), 1u);
    EXPECT_EQ(kmeans_cell_count(std::nullopt, 4097ull * 4097 - 1), 4097u);
    // 10 cells over 100 rows give a sample of 100, all the rows.
    EXPECT_EQ(kmeans_sample_size(10, 100), 100u);
    EXPECT_EQ(kmeans_sample_size(1000, 1000000), 250000u);
    EXPECT_EQ(kmeans_sample_size(3, 10000), 768u);
    // One cell over no rows still gives 1.
    EXPECT_EQ(kmeans_sample_size(1, 0), 1u);
}

}  // namespace
}  // namespace brevanta
