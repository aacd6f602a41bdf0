/*
 * Tests the RNN-Descent graph index in two layers: first the per-node steps (random seeding,
 * pruning occluded entries, applying grouped updates, collecting reverse edges) on small hand-made
 * lists and rows, then whole builds and queries. Rows, list_of and ids_of turn plain nested
 * vectors and (id, distance) pairs into the borrowed row view and the fixed-width entry lists
 * those steps read and write. Build-level tests check the stored graph's invariants, recall
 * against brute force, identical graphs across worker counts, the printed pass schedule, size
 * refusals, default tree counts, the breakdown text and query parameter clamping. Most tests are
 * typed and run once for float and once for double.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <string>

#include "core/cpu/rnn_descent.hpp"
#include "core/cpu/rnn_descent_detail.hpp"
#include "core/utils/dist.hpp"
#include "core/utils/error.hpp"
#include "core/utils/heap_structs.hpp"
#include "core/utils/parallelism.hpp"
#include "core/utils/rng.hpp"
#include "fixtures.hpp"

namespace brevanta {
namespace {

// Empty fixture: each TYPED_TEST below is instantiated once per type in Reals.
template <class T> class RnnTyped : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(RnnTyped, Reals);

// Short alias so expected id lists can spell empty slots alongside plain and flagged ids.
constexpr std::uint32_t EMPTY = EMPTY_NEIGHBOUR;

// Rows and their norms, as the per-node steps read them.
template <Real T> struct Rows {
    // Row-major values, each converted to T, so float runs see the same rounding the index would.
    std::vector<T> values;
    // Filled only under cosine distance; for other metrics it stays empty and view() hands on an
    // empty vector's data pointer.
    std::vector<T> norms;
    std::size_t n = 0, dim = 0;
    Dist metric;
    Rows(const std::vector<std::vector<double>>& rows, Dist m) : metric(m) {
        n = rows.size();
        // The width comes from the first row; every row is appended flat, so all rows must share
        // that length.
        dim = rows.empty() ? 0 : rows[0].size();
        for (const auto& row : rows)
            for (double v : row) values.push_back(static_cast<T>(v));
        // Norms are taken from the converted T values, not from the double inputs.
        if (m == Dist::Cosine) norms = collect_row_norms(values.data(), n, dim);
    }
    // The view borrows both vectors, so this Rows must outlive it and must not be changed while it
    // is used.
    RnnRows<T> view() const { return {values.data(), norms.data(), n, dim, metric}; }
};

template <Real T>
std::vector<GraphEntry<T>> list_of(std::vector<std::pair<std::uint32_t, double>> entries, std::size_t r) {
    // Fixed-width list of r slots, filled from the front and padded with empty entries;
    // entries.size() must not exceed r.
    std::vector<GraphEntry<T>> out(r, empty_graph_entry<T>());
    for (std::size_t i = 0; i < entries.size(); ++i)
        out[i] = {entries[i].first, static_cast<T>(entries[i].second)};
    return out;
}

// Ids keep their flag bits, so comparisons against ids_of also check which entries are flagged
// new.
template <Real T> std::vector<std::uint32_t> ids_of(const std::vector<GraphEntry<T>>& list) {
    std::vector<std::uint32_t> out;
    for (const auto& e : list) out.push_back(e.id);
    return out;
}

// Captured standard output of f(), split into lines.
template <class F> std::vector<std::string> stdout_lines(F&& f) {
    ::testing::internal::CaptureStdout();
    // Anything f prints between capture and retrieval lands in the string; getline also keeps a
    // final line with no newline.
    f();
    std::istringstream in(::testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ---- Seed graph -----------------------------------------------------------------

TYPED_TEST(RnnTyped, SeedListsHoldMDistinctNewNeighboursInAscendingOrder) {
    using T = TypeParam;
    const RowMatrix<T> data = fixture::generated_rows<T>(60, 5, 3, 11);
    for (const Dist metric : {Dist::SquaredEuclidean, Dist::Cosine, Dist::Manhattan}) {
        // The rows go through double and back to T, which is exact for float, so Rows sees the
        // generated values unchanged.
        std::vector<double> flat(data.data.begin(), data.data.end());
        std::vector<std::vector<double>> rows;
        for (std::size_t i = 0; i < data.nrows; ++i)
            rows.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(i * 5),
                              flat.begin() + static_cast<std::ptrdiff_t>(i * 5 + 5));
        const Rows<T> rs(rows, metric);
        // Seed counts cover none, one, a middle value and 59, every other node of the 60.
        for (const std::size_t m : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{59}}) {
            for (std::uint32_t i = 0; i < 60; ++i) {
                std::vector<GraphEntry<T>> slots(60, empty_graph_entry<T>());
                // Seed 42 and node i are the only inputs besides the rows; the recomputation below
                // relies on that.
                rnn_random_init_node<T>(i, slots, 42, m, rs.view());
                std::set<std::uint32_t> seen;
                for (std::size_t j = 0; j < m; ++j) {
                    // Every seeded entry is flagged new; the id itself is read with the flag
                    // masked off.
                    ASSERT_NE(slots[j].id & NEW_FLAG, 0u);
                    const std::uint32_t v = slots[j].id & NEIGHBOUR_ID_MASK;
                    ASSERT_LT(v, 60u);
                    ASSERT_NE(v, i);
                    ASSERT_TRUE(seen.insert(v).second);
                    const double want = fixture::exact_distance(rs.values.data() + i * 5,
                                                                rs.values.data() + v * 5, 5, metric);
                    // The tolerance absorbs float rounding against the double reference distance.
                    ASSERT_NEAR(slots[j].distance, want, 1e-4);
                    if (j > 0) {
                        // Seed lists come sorted by ascending distance.
                        ASSERT_LE(slots[j - 1].distance, slots[j].distance);
                    }
                }
                for (std::size_t j = m; j < 60; ++j) ASSERT_EQ(slots[j].id, EMPTY);
                if (m == 59) {
                    // With m = 59 the distinct-id check means every other node was picked once.
                    ASSERT_EQ(seen.size(), 59u);
                }
                // The list depends on the seed and the node alone.
                std::vector<GraphEntry<T>> again(60, empty_graph_entry<T>());
                rnn_random_init_node<T>(i, again, 42, m, rs.view());
                // Compared with flags, so the flag pattern is reproducible too.
                ASSERT_EQ(ids_of(slots), ids_of(again));
            }
        }
    }
    // Two nodes: each one's only neighbour is the other; a zero row under
    // cosine distance is at distance exactly 1.
    const Rows<T> two({{0, 0}, {1, 2}}, Dist::Cosine);
    for (std::uint32_t i = 0; i < 2; ++i) {
        std::vector<GraphEntry<T>> slots(2, empty_graph_entry<T>());
        rnn_random_init_node<T>(i, slots, 7, 1, two.view());
        // 1 - i names the other node: node 0 gets 1 and node 1 gets 0.
        EXPECT_EQ(slots[0].id, (1 - i) | NEW_FLAG);
        EXPECT_EQ(slots[0].distance, T(1));
        EXPECT_EQ(slots[1].id, EMPTY);
    }
}

// ---- Prune -----------------------------------------------------------------------

TYPED_TEST(RnnTyped, PruneDropsOccludedEntriesAndHandsThemOver) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    // Manhattan on the plane: node 0 at the origin, 1 at (1, 0), 2 at (0.5, 0.5)
    // (as far from 0 as from 1), 3 at (3, 0) (behind 1), 4 at (0, -2).
    const Rows<T> rs({{0, 0}, {1, 0}, {0.5, 0.5}, {3, 0}, {0, -2}}, Dist::Manhattan);
    const std::uint32_t N = NEW_FLAG;
    const struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, double>> list;
        // Kept ids come back without NEW_FLAG: a pass clears the flag on what it keeps.
        std::vector<std::uint32_t> want;             // the list's ids afterwards
        std::vector<std::array<double, 3>> updates;  // (target, neighbour, distance)
        // True when the list held no new entry, counted in stats.skipped_passes.
        bool skipped;
    } cases[] = {
        {"no new entry: untouched and skipped", {{1, 1}, {2, 1}, {3, 3}}, {1, 2, 3, EMPTY}, {}, true},
        {"empty list: skipped", {}, {EMPTY, EMPTY, EMPTY, EMPTY}, {}, true},
        {"equality occludes", {{1 | N, 1}, {2 | N, 1}}, {1, EMPTY, EMPTY, EMPTY}, {{1, 2, 1}}, false},
        {"an occluded entry goes to the first occluder",
         {{1 | N, 1}, {2 | N, 1}, {3 | N, 3}},
         {1, EMPTY, EMPTY, EMPTY},
         {{1, 2, 1}, {1, 3, 2}},
         false},
        {"old entries are kept untested", {{1 | N, 1}, {4 | N, 2}, {3, 3}}, {1, 4, 3, EMPTY}, {}, false},
        {"a new entry is tested against old kept ones",
         {{1, 1}, {3 | N, 3}},
         {1, EMPTY, EMPTY, EMPTY},
         {{1, 3, 2}},
         false},
    };
    // Traced rule: a new entry v is dropped when an earlier kept entry u has d(u, v) <= d(0, v),
    // and the update (u, v, d(u, v)) is emitted; e.g. node 3 at 3 from 0 but 2 from 1 becomes
    // update (1, 3, 2).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto list = list_of<T>(c.list, 4);
        // One counter per node; each emitted update bumps its target's counter, checked against
        // the batch below.
        InDegreeCounters counters(5);
        RnnPassStats stats;
        std::vector<GraphUpdate<T>> batch;
        rnn_update_node<T>(0, list, rs.view(), counters, stats, batch);
        EXPECT_EQ(ids_of(list), c.want);
        ASSERT_EQ(batch.size(), c.updates.size());
        std::vector<std::uint32_t> counted(5, 0);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            EXPECT_EQ(batch[i].target, c.updates[i][0]);
            EXPECT_EQ(batch[i].neighbour, c.updates[i][1]);
            EXPECT_EQ(batch[i].distance, static_cast<T>(c.updates[i][2]));
            ++counted[batch[i].target];
        }
        for (std::uint32_t t = 0; t < 5; ++t) EXPECT_EQ(counters[t], counted[t]);
        EXPECT_EQ(stats.node_passes, 1u);
        EXPECT_EQ(stats.skipped_passes, c.skipped ? 1u : 0u);
        // For one pass both totals equal the list's entry count, skipped passes included.
        EXPECT_EQ(stats.adjacency_total, c.list.size());
        EXPECT_EQ(stats.max_adjacency, c.list.size());
    }
    // Under cosine distance a zero row neither occludes nor is occluded (NaN).
    const Rows<T> cos({{1, 0}, {0, 0}, {1, 0.1}, {2, 0.2}}, Dist::Cosine);
    auto list = list_of<T>({{1 | N, 0.0}, {2 | N, 0.5}, {3 | N, 0.5}}, 4);
    InDegreeCounters counters(4);
    RnnPassStats stats;
    std::vector<GraphUpdate<T>> batch;
    rnn_update_node<T>(0, list, cos.view(), counters, stats, batch);
    EXPECT_EQ(ids_of(list), (std::vector<std::uint32_t>{1, 2, EMPTY, EMPTY}));
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].target, 2u);
    EXPECT_EQ(batch[0].neighbour, 3u);
    (void)nan;
}

// ---- Apply ------------------------------------------------------------------------

TYPED_TEST(RnnTyped, ApplyInsertsInOrderAndIgnoresRepeats) {
    using T = TypeParam;
    const std::uint32_t N = NEW_FLAG;
    using U = GraphUpdate<T>;
    // Every update targets node 0 and names neighbour b at distance d.
    const auto u = [](std::uint32_t b, double d) { return U{0, b, static_cast<T>(d)}; };
    const struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, double>> list;
        std::vector<U> run;
        std::vector<std::uint32_t> want;
        std::size_t inserted;
    } cases[] = {
        // A full list whose last entry is (7, 0.5).
        {"an equal distance with a smaller id enters, the last falls off",
         {{1, 0.1}, {4, 0.3}, {7, 0.5}},
         {u(3, 0.5)},
         {1, 4, 3 | N},
         1},
        {"an equal distance with a greater id is skipped",
         {{1, 0.1}, {4, 0.3}, {7, 0.5}},
         {u(9, 0.5)},
         {1, 4, 7},
         0},
        {"beyond a full list is skipped", {{1, 0.1}, {4, 0.3}, {7, 0.5}}, {u(2, 0.6)}, {1, 4, 7}, 0},
        {"the target itself and a present id change nothing",
         {{1, 0.1}, {4, 0.3}},
         {u(0, 0.0), u(4, 0.05), u(1 | 0, 0.2)},
         {1, 4, EMPTY},
         0},
        {"into a short list, in order, new entries flagged",
         {{1 | N, 0.1}, {4, 0.3}},
         {u(5, 0.9), u(2, 0.2)},
         {1 | N, 2 | N, 4},
         2},
        {"an empty list", {}, {u(3, 0.4), u(6, 0.4), u(3, 0.1)}, {3 | N, 6 | N, EMPTY}, 2},
    };
    // Ties rank by id: (3, 0.5) beats (7, 0.5) and pushes it off the full list, while (9, 0.5)
    // loses. In the short-list case 5 enters slot 2, then 2 enters between 1 and 4 and pushes 5
    // off, yet both count as inserted. A second update for an id already present is ignored even
    // when closer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto list = list_of<T>(c.list, 3);
        // Starting at 5 shows the call adds its insert count to the shared total instead of
        // overwriting it.
        std::atomic<std::uint64_t> total{5};
        EXPECT_EQ(rnn_apply_updates<T>(c.run, list, total), c.inserted);
        EXPECT_EQ(total.load(), 5 + c.inserted);
        EXPECT_EQ(ids_of(list), c.want);
    }
    // The list does not depend on the order of the run, NaN distances included.
    const T nan = std::numeric_limits<T>::quiet_NaN();
    // Ties at 0.2, a NaN and distances beyond the width: 50 shuffled orders must all yield the
    // same list.
    std::vector<U> run = {u(3, 0.2), u(8, 0.2), u(5, nan), u(2, 0.7), u(9, 0.05), u(6, 0.2), u(4, 0.3)};
    std::vector<std::uint32_t> first;
    Xoshiro256PlusPlus gen(3);
    for (int trial = 0; trial < 50; ++trial) {
        shuffle(gen, std::span<U>(run));
        auto list = list_of<T>({{1, 0.1}, {7, 0.4}}, 5);
        std::atomic<std::uint64_t> total{0};
        rnn_apply_updates<T>(run, list, total);
        std::vector<std::uint32_t> ids = ids_of(list);
        // No adjacent pair may rank out of order under distance-then-id, flags masked.
        for (std::size_t j = 1; j < list.size(); ++j)
            EXPECT_FALSE(scored_less(list[j].distance, list[j].id & NEIGHBOUR_ID_MASK, list[j - 1].distance,
                                     list[j - 1].id & NEIGHBOUR_ID_MASK));
        if (trial == 0)
            first = ids;
        else
            ASSERT_EQ(ids, first);
    }
    // 9 at 0.05, old 1 at 0.1, then 3, 6 and 8 tied at 0.2 in id order fill the five slots; 4, the
    // old 7, 2 and the NaN 5 fall outside.
    EXPECT_EQ(first, (std::vector<std::uint32_t>{9 | NEW_FLAG, 1, 3 | NEW_FLAG, 6 | NEW_FLAG, 8 | NEW_FLAG}));
}

TYPED_TEST(RnnTyped, ReverseEdgesMirrorTheValidEntries) {
    using T = TypeParam;
    InDegreeCounters counters(6);
    std::vector<GraphUpdate<T>> batch;
    // A list of only empty slots emits nothing.
    rnn_collect_reverse_edges<T>(2, list_of<T>({}, 3), counters, batch);
    EXPECT_TRUE(batch.empty());
    // Each valid entry of node 2 yields an update aimed at that neighbour, flag masked, naming 2
    // at the same distance; counters rise per target.
    rnn_collect_reverse_edges<T>(2, list_of<T>({{4 | NEW_FLAG, 0.5}, {5, 0.75}}, 3), counters, batch);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].target, 4u);
    EXPECT_EQ(batch[0].neighbour, 2u);
    EXPECT_EQ(batch[0].distance, T(0.5));
    EXPECT_EQ(batch[1].target, 5u);
    EXPECT_EQ(counters[4], 1u);
    EXPECT_EQ(counters[5], 1u);
}

// ---- Build ------------------------------------------------------------------------

template <Real T>
RnnDescentIndex<T> build(const RowMatrix<T>& data, Dist metric, RnnDescentParams p, std::uint64_t seed = 1,
                         std::optional<std::size_t> trees = std::nullopt) {
    // The data is copied because the build takes its own RowMatrix; the final false keeps the
    // build from printing its pass lines.
    return rnn_descent_build<T>(RowMatrix<T>(data), metric, p, trees, seed, false);
}

// Every list a prefix of distinct other nodes in ascending true distance,
// then empty slots; no flags.
template <Real T> void expect_stored_graph(const RnnDescentIndex<T>& ix) {
    ASSERT_EQ(ix.graph.size(), ix.n * ix.r);
    for (std::size_t i = 0; i < ix.n; ++i) {
        std::set<std::uint32_t> seen;
        bool ended = false;
        double prev = -1;
        for (std::size_t j = 0; j < ix.r; ++j) {
            const std::uint32_t v = ix.graph[i * ix.r + j];
            // An empty slot ends the prefix; any neighbour after it fails the check below.
            if (v == EMPTY) {
                ended = true;
                continue;
            }
            ASSERT_FALSE(ended) << "a neighbour after an empty slot";
            ASSERT_LT(v, ix.n);
            ASSERT_NE(v, i);
            ASSERT_TRUE(seen.insert(v).second);
            const double d = fixture::exact_distance(ix.vectors_flat.data() + i * ix.dim,
                                                     ix.vectors_flat.data() + v * ix.dim, ix.dim, ix.metric);
            // Ascending order is checked with slack for float rounding.
            ASSERT_GE(d, prev - 1e-4);
            prev = d;
        }
    }
}

TYPED_TEST(RnnTyped, BuiltGraphsKeepTheirInvariantsAndFindNeighbours) {
    using T = TypeParam;
    const RowMatrix<T> all = fixture::generated_rows<T>(1200, 12, 8, 5);
    const RowMatrix<T> data = fixture::row_range(all, 0, 1000);
    const RowMatrix<T> queries = fixture::row_range(all, 1000, 1200);
    for (const Dist metric : {Dist::SquaredEuclidean, Dist::Cosine, Dist::Manhattan}) {
        SCOPED_TRACE(static_cast<int>(metric));
        // Params read as seed count, list width r, outer passes t1 and inner prune passes t2.
        const RnnDescentIndex<T> ix = build(data, metric, {20, 24, 3, 2});
        expect_stored_graph(ix);
        EXPECT_EQ(ix.forest.n, 1000u);
        // Seven trees is the default for n = 1000, matching the DefaultTreeCounts table.
        EXPECT_EQ(ix.forest.n_trees, 7u);
        const auto truth = fixture::brute_force_knn(data, queries, 10, metric);
        const KnnResult<T> got =
            query_rnn_descent_index(ix, RowMatrix<T>(queries), 10, std::nullopt, std::nullopt, true, false);
        // At least 95% of the true 10 nearest neighbours must be found.
        EXPECT_GE(fixture::recall_at_k(got, truth, 10), 0.95);
        for (std::size_t q = 0; q < got.ids.size(); ++q)
            for (std::size_t j = 1; j < got.dists->at(q).size(); ++j)
                EXPECT_LE((*got.dists)[q][j - 1], (*got.dists)[q][j]);
        if (metric != Dist::Cosine) {
            const KnnResult<T> self = rnn_descent_query_self(ix, 1, std::nullopt, std::nullopt, true, false);
            // With k = 1 each row's own id must come back first.
            for (std::size_t i = 0; i < 1000; ++i) EXPECT_EQ(self.ids[i][0], i);
        }
    }
}

TYPED_TEST(RnnTyped, SameGraphWithOneAndFourWorkers) {
    using T = TypeParam;
    const RowMatrix<T> data = fixture::generated_rows<T>(1500, 8, 6, 9);
    std::vector<std::uint32_t> one, four;
    {
        fixture::PoolSize pool(1);
        // Both builds use seed 77; the graphs must match bit for bit whatever the worker count.
        one = run_in_pool([&] { return build(data, Dist::SquaredEuclidean, {12, 16, 3, 2}, 77).graph; });
    }
    {
        fixture::PoolSize pool(4);
        four = run_in_pool([&] { return build(data, Dist::SquaredEuclidean, {12, 16, 3, 2}, 77).graph; });
    }
    EXPECT_EQ(one, four);
    // Changing only the seed to 78 must change the graph, so the seed really drives it.
    EXPECT_NE(one, build(data, Dist::SquaredEuclidean, {12, 16, 3, 2}, 78).graph);
}

TYPED_TEST(RnnTyped, PassSchedulesAndSmallGraphs) {
    using T = TypeParam;
    const RowMatrix<T> data = fixture::generated_rows<T>(300, 4, 3, 2);
    // t1 = 0: the seed graph with the flags cleared, in seed order.
    const RnnDescentIndex<T> seeded = build(data, Dist::SquaredEuclidean, {6, 8, 0, 5}, 4);
    // A null norm pointer is enough here because squared Euclidean does not read norms.
    const RnnRows<T> view{data.data.data(), nullptr, 300, 4, Dist::SquaredEuclidean};
    for (std::uint32_t i = 0; i < 300; ++i) {
        std::vector<GraphEntry<T>> slots(8, empty_graph_entry<T>());
        rnn_random_init_node<T>(i, slots, 4, 6, view);
        // Seed 4 and six seeds per node reproduce the stored graph exactly once flags are masked:
        // t1 = 0 runs no pass.
        for (std::size_t j = 0; j < 8; ++j)
            ASSERT_EQ(seeded.graph[i * 8 + j], slots[j].id & NEIGHBOUR_ID_MASK);
    }
    // n = 1: no seed neighbours, every slot empty.
    const RnnDescentIndex<T> single = build(fixture::row_range(data, 0, 1), Dist::Cosine, {5, 3, 2, 2});
    // A single row has no other node to seed, so all three slots stay empty.
    EXPECT_EQ(single.graph, std::vector<std::uint32_t>(3, EMPTY));
    // n = 0 builds an empty index that answers nothing.
    const RnnDescentIndex<T> none =
        build(fixture::row_range(data, 0, 0), Dist::SquaredEuclidean, {5, 3, 2, 2});
    EXPECT_TRUE(none.graph.empty());
    const std::vector<T> q(4, T(0));
    EXPECT_TRUE(rnn_query_row<T>(none, q, 3, std::nullopt, std::nullopt).ids.empty());

    // The pass lines: t2 prune passes per outer iteration, a reverse-edge
    // pass between outer iterations only.
    const auto pass_lines = [&](std::size_t t1, std::size_t t2) {
        std::vector<std::string> lines = stdout_lines([&] {
            rnn_descent_build<T>(RowMatrix<T>(data), Dist::SquaredEuclidean, {6, 8, t1, t2}, 2, 1, true);
        });
        std::vector<std::string> out;
        // Only pass lines are kept, cut at the first colon so the figures after it do not matter.
        for (const std::string& l : lines)
            if (l.rfind("  t1=", 0) == 0) out.push_back(l.substr(0, l.find(':')));
        return out;
    };
    // t1 = 3, t2 = 0 prints no prune line, just the two reverse-edge passes between its three
    // outer iterations; t1 = 2, t2 = 1 prints prune, reverse, prune.
    EXPECT_EQ(pass_lines(3, 0), (std::vector<std::string>{"  t1=1", "  t1=2"}));
    EXPECT_EQ(pass_lines(1, 2), (std::vector<std::string>{"  t1=1 t2=1", "  t1=1 t2=2"}));
    EXPECT_EQ(pass_lines(2, 1), (std::vector<std::string>{"  t1=1 t2=1", "  t1=1", "  t1=2 t2=1"}));
    EXPECT_TRUE(pass_lines(0, 3).empty());
}

TYPED_TEST(RnnTyped, RefusesSizesTheListsCannotHold) {
    using T = TypeParam;
    const RowMatrix<T> data = fixture::generated_rows<T>(20, 3, 2, 1);
    EXPECT_THROW(build(data, Dist::SquaredEuclidean, {0, 0, 1, 1}), RoutineError);
    EXPECT_THROW(build(data, Dist::SquaredEuclidean, {5, 4, 1, 1}), RoutineError);
    // The seed count is min(n - 1, s): a large s on few rows fits.
    EXPECT_NO_THROW(build(fixture::row_range(data, 0, 4), Dist::SquaredEuclidean, {50, 3, 1, 1}));
    EXPECT_NO_THROW(build(data, Dist::SquaredEuclidean, {4, 4, 1, 1}));
}

TEST(RnnDescent, DefaultTreeCounts) {
    // Pairs on either side of a step pin exactly where the default tree count rises.
    const std::pair<std::size_t, std::size_t> table[] = {{0, 5},       {1, 5},       {100, 6},
                                                         {1000, 7},    {10000, 10},  {65536, 13},
                                                         {234255, 15}, {234256, 16}, {1000000, 16}};
    for (const auto& [n, want] : table) EXPECT_EQ(rnn_default_tree_count(n), want) << n;
}

TEST(RnnDescent, BreakdownTable) {
    RnnDescentBuildStats st;
    st.forest_time = std::chrono::milliseconds(250);
    st.seed_time = std::chrono::milliseconds(250);
    st.prune_time = std::chrono::milliseconds(500);
    st.updates_emitted = 12345;
    st.updates_accepted = 2345;
    // Merging sums adjacency totals (150), node passes (20) and skipped passes (5) and takes the
    // larger max (12), giving mean 7.5 and 5 of 20 skipped.
    st.passes = merge_rnn_stats({100, 10, 4, 9}, {50, 10, 1, 12});
    EXPECT_EQ(st.passes.max_adjacency, 12u);
    // Shares are of the 1.000 s total, e.g. prune 0.5 / 1.0 = 50.0%; acceptance is 2345 / 12345 =
    // 18.99...%, shown as 19.00%, with underscores grouping thousands.
    const std::vector<std::string> want = {"\nRNN-Descent build breakdown (n=1000, R=32):\n",
                                           "  forest build               0.250 s   25.0%\n",
                                           "  seed graph                 0.250 s   25.0%\n",
                                           "  prune                      0.500 s   50.0%\n",
                                           "  group updates              0.000 s    0.0%\n",
                                           "  apply updates              0.000 s    0.0%\n",
                                           "  reverse edges              0.000 s    0.0%\n",
                                           "  total                      1.000 s\n",
                                           "  updates: 12_345 emitted, 2_345 accepted (19.00%)\n",
                                           "  adjacency: mean 7.5, max 12\n",
                                           "  node passes: 5 of 20 skipped as all-old (25.0%)\n"};
    EXPECT_EQ(rnn_breakdown_lines(st, 1000, 32), want);
    // Nothing emitted and no node pass: no share to divide and no pass lines.
    const std::vector<std::string> empty = rnn_breakdown_lines(RnnDescentBuildStats{}, 1, 1);
    // With no node pass the adjacency and node-pass lines are left out, leaving 9 lines; a zero
    // total shows 0.0% shares.
    ASSERT_EQ(empty.size(), 9u);
    EXPECT_EQ(empty[1], "  forest build               0.000 s    0.0%\n");
    EXPECT_EQ(empty[8], "  updates: 0 emitted, 0 accepted (0.00%)\n");
}

// ---- Search ------------------------------------------------------------------------

TYPED_TEST(RnnTyped, QueryDefaultsAndWidths) {
    using T = TypeParam;
    const RowMatrix<T> data = fixture::generated_rows<T>(400, 6, 4, 3);
    const RnnDescentIndex<T> ix = build(data, Dist::SquaredEuclidean, {10, 16, 2, 1});
    // The query is data row 7 itself.
    const std::span<const T> q(data.row(7), 6);
    const auto same = [](const KnnRow<T>& a, const KnnRow<T>& b) {
        return a.ids == b.ids && a.dists == b.dists;
    };
    // No ef_search / k_search: ef = max(k, 100), k_search = min(r, 32) = 16.
    EXPECT_TRUE(same(rnn_query_row<T>(ix, q, 5, std::nullopt, std::nullopt),
                     rnn_descent_search<T>(ix, q.data(), 5, 100, 16)));
    // k_search 0 behaves as 1, above r as r; ef below k as k.
    EXPECT_TRUE(same(rnn_query_row<T>(ix, q, 5, 20, 0), rnn_descent_search<T>(ix, q.data(), 5, 20, 1)));
    EXPECT_TRUE(same(rnn_query_row<T>(ix, q, 5, 20, 500), rnn_descent_search<T>(ix, q.data(), 5, 20, 16)));
    // An ef of 3 below k = 30 is raised to 30.
    EXPECT_TRUE(same(rnn_query_row<T>(ix, q, 30, 3, 4), rnn_descent_search<T>(ix, q.data(), 30, 30, 4)));
    // k = 0 and a beam of 0 answer nothing; k above n answers every row at most once.
    EXPECT_TRUE(rnn_descent_search<T>(ix, q.data(), 0, 0, 4).ids.empty());
    // A beam of 0 is offered the entry points and keeps none.
    EXPECT_TRUE(rnn_descent_search<T>(ix, q.data(), 3, 0, 4).ids.empty());
    const KnnRow<T> many = rnn_query_row<T>(ix, q, 1000, std::nullopt, std::nullopt);
    // k = 1000 exceeds n = 400, so at most 400 distinct ids come back.
    EXPECT_LE(many.ids.size(), 400u);
    EXPECT_EQ(std::set<std::size_t>(many.ids.begin(), many.ids.end()).size(), many.ids.size());
    const std::vector<T> wide(7, T(0));
    // A 7-wide query against a 6-wide index is refused.
    EXPECT_THROW(rnn_query_row<T>(ix, wide, 1, std::nullopt, std::nullopt), AnnError);
}

TYPED_TEST(RnnTyped, TiesRankTheSmallerIdFirstAndAZeroCosineQueryIsAtOne) {
    using T = TypeParam;
    // Six 2-D points; rows 1 to 4 lie at squared distance 1 from the origin, rows 0 and 5 farther.
    RowMatrix<T> data{{T(5), T(5), T(1), T(0), T(-1), T(0), T(0), T(1), T(0), T(-1), T(3), T(3)}, 6, 2};
    const std::vector<T> origin = {T(0), T(0)};
    const RnnDescentIndex<T> ix = build(data, Dist::SquaredEuclidean, {3, 4, 2, 2});
    const KnnRow<T> row = rnn_query_row<T>(ix, origin, 3, std::nullopt, std::nullopt);
    // Four rows tie at distance 1, so the three smallest ids win.
    EXPECT_EQ(row.ids, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(row.dists, (std::vector<T>{1, 1, 1}));
    const RnnDescentIndex<T> cos = build(data, Dist::Cosine, {3, 4, 2, 2});
    const KnnRow<T> flat = rnn_query_row<T>(cos, origin, 6, std::nullopt, std::nullopt);
    // A zero query is at cosine distance exactly 1 from every row, so all six come back in id
    // order.
    EXPECT_EQ(flat.ids, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(flat.dists, std::vector<T>(6, T(1)));
}

}  // namespace
}  // namespace brevanta
