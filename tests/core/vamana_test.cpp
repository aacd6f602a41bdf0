#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

#include "core/cpu/vamana.hpp"
#include "core/cpu/vamana_detail.hpp"
#include "core/utils/dist.hpp"
#include "core/utils/parallelism.hpp"
#include "fixtures.hpp"

namespace brevanta {
namespace {

template <class T> class VamanaTyped : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(VamanaTyped, Reals);

constexpr std::uint32_t E = EMPTY_SLOT;

// An index record over the given rows, without a graph: what the prune and the
// insertion read.
template <Real T> VamanaIndex<T> record(std::vector<std::vector<double>> rows, Dist metric) {
    VamanaIndex<T> ix;
    ix.n = rows.size();
    ix.dim = rows.empty() ? 0 : rows[0].size();
    for (const auto& row : rows)
        for (double v : row) ix.vectors_flat.push_back(static_cast<T>(v));
    ix.metric = metric;
    if (metric == Dist::Cosine) ix.norms = collect_row_norms(ix.vectors_flat.data(), ix.n, ix.dim);
    return ix;
}

template <Real T> std::vector<std::uint32_t> list_of(const VamanaBuildGraph& g, std::size_t node) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < g.width(); ++i) out.push_back(g.load(node, i));
    return out;
}

// ---- Robust prune ----------------------------------------------------------------

TYPED_TEST(VamanaTyped, RobustPruneRules) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    // Points on a line; p = 0 at the origin, distances squared.
    const auto ix = record<T>({{0}, {1}, {2}, {-1.5}, {-1}}, Dist::SquaredEuclidean);
    const struct Case {
        const char* what;
        std::vector<ScoredId<T>> candidates;
        float alpha;
        std::size_t r;
        std::vector<std::uint32_t> want;
    } cases[] = {
        {"empty list", {}, 1.0f, 4, {}},
        {"r = 0", {{1, 1}, {2.25, 3}}, 1.0f, 0, {}},
        {"only p", {{0, 0}, {0, 0}, {0, 0}}, 1.0f, 4, {}},
        {"a point shadowed by a kept one is dropped", {{4, 2}, {1, 1}, {2.25, 3}}, 1.0f, 4, {1, 3}},
        {"a larger alpha keeps it", {{4, 2}, {1, 1}, {2.25, 3}}, 5.0f, 4, {1, 3, 2}},
        {"alpha 0 keeps the nearest only", {{4, 2}, {1, 1}, {2.25, 3}}, 0.0f, 4, {1}},
        {"r stops the walk", {{4, 2}, {1, 1}, {2.25, 3}}, 5.0f, 2, {1, 3}},
        {"ties go to the smaller id", {{1, 4}, {1, 1}}, 1.0f, 1, {1}},
        // NaN distances sort last (then by id), are never rejected, and a
        // consecutive repeat is tested once; a later repeat is tested again.
        {"NaN last, repeats skipped", {{nan, 2}, {nan, 2}, {1, 1}, {nan, 4}}, 1.0f, 4, {1, 2, 4}},
        {"p between two copies does not count", {{1, 1}, {1.5, 0}, {nan, 1}}, 1.0f, 4, {1}},
        {"a later repeat is tested again", {{1, 1}, {2.25, 3}, {nan, 1}}, 1.0f, 4, {1, 3, 1}},
    };
    for (const Case& c : cases) {
        std::vector<ScoredId<T>> cands = c.candidates;
        EXPECT_EQ(robust_prune(ix, 0, std::span<ScoredId<T>>(cands), c.alpha, c.r), c.want) << c.what;
    }
}

TYPED_TEST(VamanaTyped, RobustPruneTestsGroupsOfFourAndTheRemainder) {
    using T = TypeParam;
    // Five directions 72 degrees apart, at slightly growing radii, are all kept
    // (their mutual distances exceed their distances to p). Row 6 sits next to
    // row 1 and is rejected within the group of four; row 7 sits next to row 5
    // alone and is rejected by the remainder.
    std::vector<std::vector<double>> rows = {{0, 0}};
    for (int i = 0; i < 5; ++i) {
        const double a = 2 * std::numbers::pi * i / 5, rad = 1.0 + 0.01 * i;
        rows.push_back({rad * std::cos(a), rad * std::sin(a)});
    }
    rows.push_back({2.0, 0.1});
    const double a4 = 2 * std::numbers::pi * 4 / 5;
    rows.push_back({1.2 * std::cos(a4), 1.2 * std::sin(a4)});
    const auto ix = record<T>(rows, Dist::SquaredEuclidean);
    std::vector<ScoredId<T>> cands;
    for (std::size_t id = 1; id < rows.size(); ++id)
        cands.push_back({point_distance(ix, 0, id), static_cast<std::uint32_t>(id)});
    EXPECT_EQ(robust_prune(ix, 0, std::span<ScoredId<T>>(cands), 1.0f, 10),
              (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
}

TYPED_TEST(VamanaTyped, RobustPruneCosineZeroRowIsAtDistanceOne) {
    using T = TypeParam;
    // Row 5 lies at cosine distance 1.5 from p and from every unit axis, so only
    // the zero row 4 (distance exactly 1, not NaN) rejects it under alpha 1.2:
    // within the group of four, and in the remainder.
    const auto ix =
        record<T>({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}, {-1, -1, -1, -1}},
                  Dist::Cosine);
    for (const auto& [ids, want] :
         {std::pair{std::vector<std::size_t>{1, 2, 3, 4, 5}, std::vector<std::uint32_t>{1, 2, 3, 4}},
          std::pair{std::vector<std::size_t>{1, 2, 4, 5}, std::vector<std::uint32_t>{1, 2, 4}}}) {
        std::vector<ScoredId<T>> cands;
        for (std::size_t id : ids)
            cands.push_back({point_distance(ix, 0, id), static_cast<std::uint32_t>(id)});
        EXPECT_EQ(robust_prune(ix, 0, std::span<ScoredId<T>>(cands), 1.2f, 10), want);
    }
}

// ---- Medoid ----------------------------------------------------------------------

TYPED_TEST(VamanaTyped, MedoidIsNearestToTheMeanWithTheLowerIdOnTies) {
    using T = TypeParam;
    // 3000 rows at distance 3 from the (exactly zero) mean, then pairs at
    // distance 1: the first of those wins, across chunks, with 1 or 4 workers.
    std::vector<T> rows;
    for (int i = 0; i < 3000; ++i) rows.insert(rows.end(), {T(i % 2 ? -3 : 3), T(0)});
    for (int i = 0; i < 2000; ++i) rows.insert(rows.end(), {T(0), T(i % 2 ? -1 : 1)});
    for (int threads : {1, 4}) {
        fixture::PoolSize pool(threads);
        EXPECT_EQ(run_in_pool([&] { return vamana_medoid(rows.data(), 5000, 2, Dist::SquaredEuclidean); }),
                  3000u);
    }

    const struct {
        const char* what;
        std::vector<T> rows;
        Dist metric;
        std::uint32_t want;
    } cases[] = {
        {"single row", {T(5), T(5)}, Dist::SquaredEuclidean, 0},
        {"cosine ignores the rows' lengths", {2, 0, 0, 3, 1, 1}, Dist::Cosine, 2},
        {"cosine zero rows: every row at distance 1", {0, 0, 1, 1, -1, -1}, Dist::Cosine, 0},
        // Row 1 is nearer in L1 (2.25 against 3), row 0 in squared L2 (4.5 against 5.0625).
        {"manhattan picks by squared Euclidean distance",
         {1.5, 1.5, 2.25, 0, -3.75, -1.5},
         Dist::Manhattan,
         0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vamana_medoid(c.rows.data(), c.rows.size() / 2, 2, c.metric), c.want) << c.what;
    EXPECT_EQ(vamana_medoid<T>(nullptr, 0, 2, Dist::Cosine), 0u);
}

// ---- Initial graph -----------------------------------------------------------------

TEST(VamanaBuildGraph, RandomInitDependsOnTheSeedNotTheThreads) {
    const auto init = [](std::size_t n, std::size_t r, std::uint64_t seed, int threads) {
        fixture::PoolSize pool(threads);
        return run_in_pool([&] {
            VamanaBuildGraph g(n, r, current_workers());
            vamana_random_init(g, seed);
            return std::move(g).take_slots();
        });
    };
    const auto one = init(3000, 12, 42, 1);
    EXPECT_EQ(init(3000, 12, 42, 4), one);
    EXPECT_EQ(init(3000, 12, 42, 7), one);
    EXPECT_NE(init(3000, 12, 43, 4), one);
    for (std::size_t p = 0; p < 3000; ++p) {
        std::vector<std::uint32_t> ids(one.begin() + p * 12, one.begin() + (p + 1) * 12);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "repeat in node " << p;
        EXPECT_FALSE(std::binary_search(ids.begin(), ids.end(), static_cast<std::uint32_t>(p)));
        EXPECT_LT(ids.back(), 3000u);
    }

    // r >= n - 1: all other nodes, then empty slots.
    VamanaBuildGraph small(4, 5, 1);
    vamana_random_init(small, std::uint64_t(-1));
    for (std::size_t p = 0; p < 4; ++p) {
        auto ids = list_of<float>(small, p);
        EXPECT_EQ(ids[3], E);
        EXPECT_EQ(ids[4], E);
        std::sort(ids.begin(), ids.begin() + 3);
        std::vector<std::uint32_t> others;
        for (std::uint32_t q = 0; q < 4; ++q)
            if (q != p) others.push_back(q);
        EXPECT_TRUE(std::equal(others.begin(), others.end(), ids.begin()));
    }
    // n < 2 or r = 0: nothing drawn.
    VamanaBuildGraph single(1, 3, 1), none(5, 0, 1);
    vamana_random_init(single, 1);
    vamana_random_init(none, 1);
    EXPECT_EQ(std::move(single).take_slots(), std::vector<std::uint32_t>(3, E));
    EXPECT_TRUE(std::move(none).take_slots().empty());
}

TEST(VamanaBuildGraph, SetNeighboursFillsWithEmptySlots) {
    VamanaBuildGraph g(3, 4, 1);
    const std::uint32_t ids[] = {2, 1, 0, 2, 1, 0};
    vamana_set_neighbours(g, 1, std::span<const std::uint32_t>(ids, 2));
    EXPECT_EQ(list_of<float>(g, 1), (std::vector<std::uint32_t>{2, 1, E, E}));
    vamana_set_neighbours(g, 1, std::span<const std::uint32_t>(ids, 6));  // beyond r: ignored
    EXPECT_EQ(list_of<float>(g, 1), (std::vector<std::uint32_t>{2, 1, 0, 2}));
    EXPECT_THROW(vamana_set_neighbours(g, 3, {}), InternalError);
    vamana_set_neighbours(g, 2, {});  // the lock was released by the failure
    EXPECT_EQ(list_of<float>(g, 2), std::vector<std::uint32_t>(4, E));
}

// ---- Insertion -----------------------------------------------------------------------

TYPED_TEST(VamanaTyped, InsertionReverseEdges) {
    using T = TypeParam;
    // p = 0 far out at 5; nodes 1-3 a tight group around 0; node 4 at 4 with an
    // empty list. Alpha 2 keeps node 4 and node 2 for p.
    const auto ix = record<T>({{5}, {0}, {0.1}, {-0.1}, {4}}, Dist::SquaredEuclidean);
    VamanaBuildGraph g(5, 2, 1);
    const std::uint32_t l1[] = {2, 4}, l2[] = {1, 3}, l3[] = {1, 2};
    vamana_set_neighbours(g, 1, l1);
    vamana_set_neighbours(g, 2, l2);
    vamana_set_neighbours(g, 3, l3);
    const VamanaPass<T> pass{ix, 1, 10, g, 2.0f, 2};
    vamana_insert_node(pass, 0);
    EXPECT_EQ(list_of<T>(g, 0), (std::vector<std::uint32_t>{4, 2}));
    // Node 4 had room and gains p.
    EXPECT_EQ(list_of<T>(g, 4), (std::vector<std::uint32_t>{0, E}));
    // Node 2's list is full and both entries are nearer than p: unchanged.
    EXPECT_EQ(list_of<T>(g, 2), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(list_of<T>(g, 1), (std::vector<std::uint32_t>{2, 4}));
    EXPECT_EQ(list_of<T>(g, 3), (std::vector<std::uint32_t>{1, 2}));
    // Inserting again: node 4 already holds p and keeps it once.
    vamana_insert_node(pass, 0);
    EXPECT_EQ(list_of<T>(g, 0), (std::vector<std::uint32_t>{4, 2}));
    EXPECT_EQ(list_of<T>(g, 4), (std::vector<std::uint32_t>{0, E}));
}

TYPED_TEST(VamanaTyped, InsertionOfTheMedoidAndFullListsThatGainP) {
    using T = TypeParam;
    // Medoid 0 at the origin; nodes 1 and 2 hold full lists of the far nodes 3, 4.
    const auto ix = record<T>({{0}, {1}, {-1}, {10}, {-10}}, Dist::SquaredEuclidean);
    VamanaBuildGraph g(5, 2, 1);
    const std::uint32_t l0[] = {1, 2}, far[] = {3, 4};
    vamana_set_neighbours(g, 0, l0);
    vamana_set_neighbours(g, 1, far);
    vamana_set_neighbours(g, 2, far);
    const VamanaPass<T> pass{ix, 0, 10, g, 1.0f, 2};
    vamana_insert_node(pass, 0);
    // p = the medoid never lists itself.
    EXPECT_EQ(list_of<T>(g, 0), (std::vector<std::uint32_t>{1, 2}));
    // p is nearer than their farthest entry: each list is pruned with p and
    // keeps p and its nearer far node.
    EXPECT_EQ(list_of<T>(g, 1), (std::vector<std::uint32_t>{0, 3}));
    EXPECT_EQ(list_of<T>(g, 2), (std::vector<std::uint32_t>{0, 4}));
}

TYPED_TEST(VamanaTyped, SingleRowAndZeroDegreeBuilds) {
    using T = TypeParam;
    auto one =
        build_vamana_index<T>(RowMatrix<T>{{T(1), T(2)}, 1, 2}, 3, 10, std::nullopt, 1.0f, 1.2f, "l2", 7);
    EXPECT_EQ(one.medoid, 0u);
    EXPECT_EQ(one.graph, std::vector<std::uint32_t>(3, E));
    const T q[] = {T(0), T(0)};
    const KnnRow<T> row = vamana_search(one, q, 2, 5, std::nullopt);
    EXPECT_EQ(row.ids, std::vector<std::size_t>{0});
    EXPECT_EQ(row.dists, std::vector<T>{T(5)});

    // r = 0: no edges at all, so a search finds only the medoid.
    auto flat = build_vamana_index<T>(fixture::generated_rows<T>(200, 4, 3, 1), 0, 10, std::nullopt, 1.0f,
                                      1.2f, "cosine", 7);
    EXPECT_TRUE(flat.graph.empty());
    EXPECT_EQ(flat.norms.size(), 200u);
    EXPECT_EQ(vamana_search(flat, flat.vectors_flat.data(), 4, 10, 50).ids,
              std::vector<std::size_t>{flat.medoid});
}

// Inserts from plain threads (whose start and join the thread sanitizer sees)
// into one graph: lists are written under their stripe lock and read without
// one, and must stay well formed.
TEST(VamanaConcurrency, PlainThreadsInsertIntoOneGraph) {
    RowMatrix<float> rows = fixture::generated_rows<float>(3000, 8, 10, 4);
    VamanaIndex<float> ix;
    ix.n = rows.nrows;
    ix.dim = rows.ncols;
    ix.vectors_flat = rows.data;
    constexpr std::size_t R = 12, THREADS = 4;
    VamanaBuildGraph g(ix.n, R, THREADS);
    // The set-up runs on this thread alone (a pool of one), so that only the
    // plain threads below share the graph.
    {
        fixture::PoolSize pool(1);
        run_in_pool([&] {
            ix.medoid = vamana_medoid(ix.vectors_flat.data(), ix.n, ix.dim, ix.metric);
            vamana_random_init(g, 9);
        });
    }
    for (const auto& [width, alpha] : {std::pair{std::size_t{16}, 1.0f}, std::pair{std::size_t{40}, 1.2f}}) {
        const VamanaPass<float> pass{ix, ix.medoid, width, g, alpha, R};
        std::vector<std::thread> workers;
        for (std::size_t t = 0; t < THREADS; ++t)
            workers.emplace_back([&, t] {
                for (std::size_t p = t; p < ix.n; p += THREADS) vamana_insert_node(pass, p);
            });
        for (auto& w : workers) w.join();
    }
    for (std::size_t p = 0; p < ix.n; ++p) {
        const auto list = list_of<float>(g, p);
        const auto end = std::find(list.begin(), list.end(), E);
        EXPECT_TRUE(std::all_of(end, list.end(), [](std::uint32_t v) { return v == E; }))
            << "gap in node " << p;
        std::vector<std::uint32_t> ids(list.begin(), end);
        EXPECT_GT(ids.size(), 0u);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "repeat in node " << p;
        EXPECT_FALSE(std::binary_search(ids.begin(), ids.end(), static_cast<std::uint32_t>(p)));
        EXPECT_LT(ids.back(), ix.n);
    }
    ix.r = R;
    ix.graph = vamana_build_graph_flatten(std::move(g));
    std::size_t found_self = 0;
    for (std::size_t i = 0; i < ix.n; i += 10)
        found_self += vamana_search(ix, ix.vectors_flat.data() + i * ix.dim, ix.dim, 1, 20).ids.at(0) == i;
    EXPECT_GE(found_self, 295u);
}

// ---- Search ---------------------------------------------------------------------------

TYPED_TEST(VamanaTyped, ZeroRowIndex) {
    using T = TypeParam;
    auto ix = build_vamana_index<T>(RowMatrix<T>{{}, 0, 3}, 8, 20, std::nullopt, 1.0f, 1.2f, "cosine", 1);
    EXPECT_EQ(ix.n, 0u);
    EXPECT_EQ(ix.medoid, 0u);
    EXPECT_TRUE(ix.graph.empty());
    EXPECT_TRUE(ix.norms.empty());
    const T q[] = {T(1), T(2), T(3)};
    const KnnRow<T> row = vamana_search(ix, q, 3, 5, std::nullopt);
    EXPECT_TRUE(row.ids.empty() && row.dists.empty());
    auto res = query_vamana_index(ix, RowMatrix<T>{std::vector<T>(6, T(1)), 2, 3}, 4, 10, true, false);
    ASSERT_EQ(res.ids.size(), 2u);
    EXPECT_TRUE(res.ids[0].empty() && res.ids[1].empty());
    EXPECT_TRUE(query_vamana_self(ix, 4, std::nullopt, true, false).ids.empty());
    // The width is still checked first.
    EXPECT_THROW(vamana_search(ix, q, 2, 5, std::nullopt), AnnError);
}

TYPED_TEST(VamanaTyped, SearchWidthAndDimensionChecks) {
    using T = TypeParam;
    auto ix = build_vamana_index<T>(fixture::generated_rows<T>(300, 5, 4, 2), 16, 40, std::nullopt, 1.0f,
                                    1.2f, "euclidean", 3);
    const T* q = ix.vectors_flat.data();
    // k above ef_search widens the list to k; a small k gets k entries.
    EXPECT_EQ(vamana_search(ix, q, 5, 200, 5).ids.size(), 200u);
    EXPECT_EQ(vamana_search(ix, q, 5, 10, 5).ids.size(), 10u);
    EXPECT_EQ(vamana_search(ix, q, 5, 0, 0).ids.size(), 0u);
    EXPECT_EQ(vamana_search(ix, q, 5, 500, std::nullopt).ids.size(), 300u);
    try {
        query_vamana_index(ix, RowMatrix<T>{std::vector<T>(8), 2, 4}, 3, std::nullopt, true, false);
        FAIL();
    } catch (const AnnError& e) {
        EXPECT_STREQ(e.what(), "The query dimensions (4) are not equal to the index dimensions (5).");
    }
}

// A narrow search (ef_search 20) separates a refined graph (recall near 0.99)
// from a barely refined one (near 0.85).
TYPED_TEST(VamanaTyped, RecallAgainstBruteForceInEveryMetric) {
    using T = TypeParam;
    fixture::PoolSize pool(4);
    // 4000 indexed rows and 200 held-out queries from the same clusters.
    const RowMatrix<T> all = fixture::generated_rows<T>(4200, 16, 20, 11);
    const RowMatrix<T> data = fixture::row_range(all, 0, 4000);
    const RowMatrix<T> held = fixture::row_range(all, 4000, 4200);
    for (const char* metric : {"euclidean", "cosine", "manhattan"}) {
        const auto ix = run_in_pool(
            [&] { return build_vamana_index<T>(data, 24, 64, std::nullopt, 1.0f, 1.2f, metric, 5); });
        EXPECT_EQ(ix.graph.size(), 4000u * 24);
        for (std::size_t p = 0; p < ix.n; ++p)
            for (std::size_t s = 0; s < ix.r && ix.graph[p * ix.r + s] != E; ++s)
                ASSERT_NE(ix.graph[p * ix.r + s], p) << "self loop";
        const auto res = run_in_pool([&] { return query_vamana_index(ix, held, 10, 20, true, false); });
        EXPECT_GE(fixture::recall_at_k(res, fixture::brute_force_knn(data, held, 10, ix.metric), 10), 0.95)
            << metric;
        for (std::size_t i = 0; i < res.ids.size(); ++i)
            EXPECT_TRUE(std::is_sorted(res.dists->at(i).begin(), res.dists->at(i).end()));

        const auto self = run_in_pool([&] { return query_vamana_self(ix, 10, 20, false, false); });
        EXPECT_GE(fixture::recall_at_k(self, fixture::brute_force_knn(data, data, 10, ix.metric), 10), 0.95)
            << metric << " self";
        EXPECT_FALSE(self.dists.has_value());
    }
}

}  // namespace
}  // namespace brevanta
