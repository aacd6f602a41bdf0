/*
 * Tests for building and searching an NSG graph index over float and double rows. The helpers make
 * an index record without a graph, the exact kNN graph the build steps read, and a reachability
 * check over adjacency lists. The build steps are tested one at a time, in the order a build runs
 * them: the start list and navigating node, pruning, reverse insertion and top-up, the
 * connectivity fix, and flattening into a fixed-width graph. The last tests build whole indexes
 * from an exact kNN graph and check their answers, then check the saved record's byte layout and
 * the load-time validation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <functional>
#include <set>
#include <unistd.h>

#include "core/cpu/nsg.hpp"
#include "core/cpu/nsg_detail.hpp"
#include "core/persist/nsg_record.hpp"
#include "core/utils/dist.hpp"
#include "core/utils/graph_utils.hpp"
#include "core/utils/heap_structs.hpp"
#include "core/utils/parallelism.hpp"
#include "fixtures.hpp"

namespace brevanta {
namespace {

// Empty typed fixture, so that each TYPED_TEST runs once for float and once for double.
template <class T> class NsgTyped : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(NsgTyped, Reals);

// The three kernels that the per-metric tests loop over; each test checks its expectation under
// each of them.
constexpr Dist METRICS[] = {Dist::SquaredEuclidean, Dist::Cosine, Dist::Manhattan};

// An index record over the rows, without a graph: what the build steps read.
template <Real T>
NsgIndex<T> record(const RowMatrix<T>& m, Dist metric, std::size_t r, std::size_t l_build, std::size_t c) {
    NsgIndex<T> ix;
    ix.vectors_flat = m.data;
    ix.n = m.nrows;
    ix.dim = m.ncols;
    ix.metric = metric;
    // Row norms are filled in only under Cosine; the load check further down refuses a record
    // whose norms do not match its metric.
    if (metric == Dist::Cosine) ix.norms = collect_row_norms(ix.vectors_flat.data(), ix.n, ix.dim);
    // max_degree starts equal to r; nsg_flatten raises it when some list is longer than r.
    ix.r = ix.max_degree = r;
    ix.l_build = l_build;
    ix.c = c;
    return ix;
}

template <Real T> RowMatrix<T> rows_of(std::vector<std::vector<double>> rows) {
    // The width comes from the first row and values are appended row by row, so the flat row-major
    // layout is only right when every row has that length.
    RowMatrix<T> m{{}, rows.size(), rows.empty() ? 0 : rows[0].size()};
    for (const auto& row : rows)
        for (double v : row) m.data.push_back(static_cast<T>(v));
    return m;
}

// The exact kNN graph the NN-Descent build approximates: each row's k nearest
// other rows by (distance, id), distances under the index's kernels, empty
// slots last.
template <Real T> std::vector<GraphEntry<T>> exact_knn_graph(const NsgIndex<T>& ix, std::size_t k) {
    // Row-major n*k layout: slot j of row i sits at i*k+j. Slots start empty, so a row with fewer
    // than k other rows (for example n = 1) keeps empty slots at its end.
    std::vector<GraphEntry<T>> g(ix.n * k, empty_graph_entry<T>());
    std::vector<ScoredId<T>> all;
    for (std::size_t i = 0; i < ix.n; ++i) {
        all.clear();
        for (std::size_t j = 0; j < ix.n; ++j)
            if (j != i) all.push_back({point_distance(ix, i, j), static_cast<std::uint32_t>(j)});
        // scored_less orders by distance and then by id, so equal distances put the smaller id
        // first.
        std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return scored_less(a, b); });
        // min(k, all.size()) stops at n-1 entries when there are fewer other rows than k.
        for (std::size_t j = 0; j < std::min(k, all.size()); ++j) g[i * k + j] = {all[j].id, all[j].distance};
    }
    return g;
}

// The nodes reachable from `from` over the lists.
template <class Lists> std::vector<bool> reachable(const Lists& lists, std::size_t from) {
    // Iterative depth-first search with an explicit stack. A node is marked when it is pushed, so
    // it is pushed at most once. Every id in the lists must be below lists.size().
    std::vector<bool> seen(lists.size(), false);
    std::vector<std::size_t> stack{from};
    seen[from] = true;
    while (!stack.empty()) {
        const std::size_t u = stack.back();
        stack.pop_back();
        for (const auto& e : lists[u])
            if (!seen[e.id]) seen[e.id] = true, stack.push_back(e.id);
    }
    return seen;
}

// ---- Start draw and navigating node ------------------------------------------------

TEST(Nsg, StartListIsReproducibleDistinctAndBounded) {
    // Seed 42 draws 50 of 1000 ids; the checks below cover repeatability, distinct ids, range and
    // sensitivity to the seed.
    const std::vector<std::uint32_t> a = nsg_start_list(42, 1000, 50);
    ASSERT_EQ(a.size(), 50u);
    EXPECT_EQ(nsg_start_list(42, 1000, 50), a);
    {
        // The scoped pool of three workers must give the same list, so the draw does not depend on
        // the number of workers.
        fixture::PoolSize pool(3);
        EXPECT_EQ(nsg_start_list(42, 1000, 50), a);
    }
    EXPECT_NE(nsg_start_list(43, 1000, 50), a);
    EXPECT_EQ(std::set<std::uint32_t>(a.begin(), a.end()).size(), 50u);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](std::uint32_t id) { return id < 1000; }));
    // The constant mixes into the low 32 bits only: a seed differing from 42
    // above bit 31 draws another list.
    EXPECT_NE(nsg_start_list(42 | (std::uint64_t{1} << 40), 1000, 50), a);
    // A wider list begins like a narrower one; l_build >= n takes every node.
    const std::vector<std::uint32_t> wide = nsg_start_list(42, 1000, 80);
    // The first 50 ids of an 80-id draw equal the 50-id draw with the same seed.
    EXPECT_TRUE(std::equal(a.begin(), a.end(), wide.begin()));
    // Asking for 100 ids from n = 30 gives exactly the ids 0..29 once each; the sorted list is
    // compared position by position.
    std::vector<std::uint32_t> all = nsg_start_list(7, 30, 100);
    std::sort(all.begin(), all.end());
    for (std::uint32_t i = 0; i < 30; ++i) EXPECT_EQ(all[i], i);
    // An empty list when n is 0 or when the requested length is 0; with n = 1 even the all-ones
    // seed gives {0}.
    EXPECT_TRUE(nsg_start_list(7, 0, 10).empty());
    EXPECT_TRUE(nsg_start_list(7, 10, 0).empty());
    EXPECT_EQ(nsg_start_list(~std::uint64_t{0}, 1, 5), std::vector<std::uint32_t>{0});
}

// With l_build equal to n, every row is a start, so the search must find the exact row nearest to
// the mean. A brute-force scan checks this.
TYPED_TEST(NsgTyped, NavigatingNodeIsTheRowNearestToTheMeanWhenEveryRowStarts) {
    using T = TypeParam;
    const RowMatrix<T> m = fixture::generated_rows<T>(300, 6, 4, 11);
    for (const Dist metric : METRICS) {
        // r = 8, l_build = 300 = n, c = 50; the kNN view below has width 5.
        const NsgIndex<T> ix = record(m, metric, 8, 300, 50);
        const std::vector<GraphEntry<T>> knn = exact_knn_graph(ix, 5);
        const std::vector<T> mean = nsg_data_mean(ix.vectors_flat.data(), ix.n, ix.dim);
        const std::vector<std::uint32_t> starts = nsg_start_list(3, ix.n, ix.l_build);
        const std::uint32_t got =
            nsg_find_navigating_node(ix, std::span<const std::uint32_t>(starts), mean.data(), ix.l_build,
                                     KnnGraphView<T>{knn.data(), 5});
        std::size_t best = 0;
        double best_d = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < ix.n; ++i) {
            const double d = fixture::exact_distance(m.row(i), mean.data(), ix.dim, metric);
            // Strict < keeps the lowest index on equal distances, which matches the (distance, id)
            // order.
            if (d < best_d) best = i, best_d = d;
        }
        // The metric is printed as an int in the failure message.
        EXPECT_EQ(got, best) << static_cast<int>(metric);
    }
}

TYPED_TEST(NsgTyped, NavigatingNodeEdgeCases) {
    using T = TypeParam;
    // Points on a line; the mean is 2.
    const NsgIndex<T> ix = record(rows_of<T>({{0}, {1}, {2}, {3}, {4}}), Dist::SquaredEuclidean, 2, 1, 5);
    const std::vector<T> mean = nsg_data_mean(ix.vectors_flat.data(), ix.n, ix.dim);
    EXPECT_EQ(mean, std::vector<T>{T(2)});
    // A chain 0 -> 1 -> ... with an empty slot and an id beyond n in every row.
    const GraphEntry<T> E = empty_graph_entry<T>();
    std::vector<GraphEntry<T>> knn;
    for (std::uint32_t i = 0; i < 5; ++i) {
        knn.push_back(E);
        // In each kNN row slot 0 is empty and slot 1 holds the next node, or 99 (beyond n = 5) for
        // the last row. The search has to skip both kinds of bad slot.
        knn.push_back({i + 1 < 5 ? i + 1 : 99, T(1)});
    }
    const KnnGraphView<T> view{knn.data(), 2};
    const std::uint32_t from0[] = {0};
    // Starting from 0 with a list length of 1, the walk follows the chain 0 -> 1 -> 2 and returns
    // 2, which is at distance 0 from the mean 2.
    EXPECT_EQ(nsg_find_navigating_node(ix, from0, mean.data(), 1, view), 2u);
    // knn_k = 0: the nearest start.
    const std::uint32_t starts[] = {4, 1};
    // With width 0 no edge is followed. Of starts 4 (squared distance 4) and 1 (distance 1), node
    // 1 is returned.
    EXPECT_EQ(nsg_find_navigating_node(ix, starts, mean.data(), 2, KnnGraphView<T>{knn.data(), 0}), 1u);
    // An empty start list is refused with RoutineError.
    EXPECT_THROW(nsg_find_navigating_node(ix, std::span<const std::uint32_t>(), mean.data(), 1, view),
                 RoutineError);
    // Cosine with an all-zero mean: every distance is 1, the smallest start wins.
    const NsgIndex<T> cos = record(rows_of<T>({{1, 0}, {-1, 0}, {0, 1}, {0, -1}}), Dist::Cosine, 2, 4, 4);
    const std::vector<T> zero = nsg_data_mean(cos.vectors_flat.data(), cos.n, cos.dim);
    const std::uint32_t three[] = {3, 2, 1};
    // All three starts tie at distance 1 and the smallest id, 1, wins even though it is listed
    // last.
    EXPECT_EQ(nsg_find_navigating_node(cos, three, zero.data(), 4, KnnGraphView<T>{knn.data(), 0}), 1u);
}

// ---- Prune, reverse insertion, top-up ------------------------------------------------

TYPED_TEST(NsgTyped, PruneKeepsTheMrngSelection) {
    using T = TypeParam;
    // Collects the ids of a list in order, so that whole selections can be compared.
    const auto ids = [](const std::vector<GraphEntry<T>>& l) {
        std::vector<std::uint32_t> out;
        for (const auto& e : l) out.push_back(e.id);
        return out;
    };
    // p = 0 at the origin; squared distances to p: 1 -> 1, 5 -> 1, 4 -> 2,
    // 2 -> 4, 3 -> 4. 1 is kept, then 5 (4 away from 1); 4 and 2 lie nearer to
    // 1 than to p; 3 is 5 away from both 1 and 5, so it is kept.
    const NsgIndex<T> ix = record(rows_of<T>({{0, 0}, {1, 0}, {2, 0}, {0, 2}, {1, 1}, {-1, 0}}),
                                  Dist::SquaredEuclidean, 4, 10, 10);
    const std::vector<GraphEntry<T>> knn = exact_knn_graph(ix, 5);
    const KnnGraphView<T> view{knn.data(), 5};
    const auto sel = nsg_prune_node(ix, 0, 0, view, 10, 10, 4);
    EXPECT_EQ(ids(sel), (std::vector<std::uint32_t>{1, 5, 3}));
    // Stored distances are to p: node 3 at (0,2) is 2^2 = 4 from the origin.
    EXPECT_EQ(sel[2].distance, T(4));
    // With r = 2 the selection stops after the two kept nodes 1 and 5.
    EXPECT_EQ(ids(nsg_prune_node(ix, 0, 3, view, 10, 10, 2)),
              (std::vector<std::uint32_t>{1, 5}));                                              // r stops it
    EXPECT_TRUE(nsg_prune_node(ix, 0, 0, view, 10, 0, 4).empty());                              // c = 0
    EXPECT_TRUE(nsg_prune_node(ix, 0, 0, view, 10, 10, 0).empty());                             // r = 0
    // With c = 1 only one candidate is considered. Nodes 1 and 5 tie at distance 1, and the
    // smaller id, 1, is the one taken.
    EXPECT_EQ(ids(nsg_prune_node(ix, 0, 0, view, 10, 1, 4)), (std::vector<std::uint32_t>{1}));  // c = 1
    // A candidate exactly as far from a kept node as from p is kept (Manhattan
    // distances are exact here: every pair is 2 apart).
    const NsgIndex<T> eq = record(rows_of<T>({{0, 0}, {2, 0}, {1, 1}}), Dist::Manhattan, 4, 10, 10);
    const std::vector<GraphEntry<T>> knn3 = exact_knn_graph(eq, 2);
    // Nodes 1 and 2 tie at distance 2 from p, so 1 comes first by id. Node 2 is then exactly 2
    // from 1 as well and is still kept, so only a strictly nearer kept node drops a candidate.
    EXPECT_EQ(ids(nsg_prune_node(eq, 0, 1, KnnGraphView<T>{knn3.data(), 2}, 10, 10, 4)),
              (std::vector<std::uint32_t>{1, 2}));
    // A single node lists nothing.
    const NsgIndex<T> one = record(rows_of<T>({{5, 5}}), Dist::SquaredEuclidean, 4, 10, 10);
    // A kNN row of three empty slots gives no candidates at all.
    const std::vector<GraphEntry<T>> knn1(3, empty_graph_entry<T>());
    EXPECT_TRUE(nsg_prune_node(one, 0, 0, KnnGraphView<T>{knn1.data(), 3}, 10, 10, 4).empty());
}

TYPED_TEST(NsgTyped, ReverseInsertionRules) {
    using T = TypeParam;
    NsgBuildGraph<T> g(10, 3, 2);
    // List 1 is full at r = 3, and its two farthest entries tie at 7.
    g.lists[1] = {{2, T(5)}, {3, T(7)}, {4, T(7)}};
    const auto ids = [&](std::size_t u) {
        std::vector<std::uint32_t> out;
        for (const auto& e : g.lists[u]) out.push_back(e.id);
        return out;
    };
    // nsg_inter_insert(g, src, entries) offers src to the list of each entry's id, together with
    // that entry's distance.
    const GraphEntry<T> to1_eq[] = {{1, T(7)}};
    nsg_inter_insert(g, 5, std::span<const GraphEntry<T>>(to1_eq));  // as far as the farthest: unchanged
    EXPECT_EQ(ids(1), (std::vector<std::uint32_t>{2, 3, 4}));
    const GraphEntry<T> to1[] = {{1, T(6)}};
    // 6 beats the farthest distance 7. The first of the two farthest (node 3, slot 1) is replaced
    // in place, so the list is not re-sorted.
    nsg_inter_insert(g, 5, std::span<const GraphEntry<T>>(to1));  // the first of two farthest goes
    EXPECT_EQ(ids(1), (std::vector<std::uint32_t>{2, 5, 4}));
    const GraphEntry<T> again[] = {{1, T(0)}};
    // Node 2 is already in list 1, so nothing changes, and its distance of 5 is kept even though 0
    // is offered.
    nsg_inter_insert(g, 2, std::span<const GraphEntry<T>>(again));  // already listed
    EXPECT_EQ(ids(1), (std::vector<std::uint32_t>{2, 5, 4}));
    EXPECT_EQ(g.lists[1][0].distance, T(5));
    const GraphEntry<T> to6[] = {{6, T(1)}, {7, T(2)}};
    // Lists 6 and 7 are empty, below r, so node 1 is appended to both.
    nsg_inter_insert(g, 1, std::span<const GraphEntry<T>>(to6));  // below r: appended
    EXPECT_EQ(ids(6), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(ids(7), (std::vector<std::uint32_t>{1}));
    // A NaN distance is the farthest of all.
    g.lists[8] = {{2, std::numeric_limits<T>::quiet_NaN()}, {3, T(9)}, {4, T(1)}};
    const GraphEntry<T> to8[] = {{8, T(100)}};
    nsg_inter_insert(g, 9, std::span<const GraphEntry<T>>(to8));
    EXPECT_EQ(ids(8), (std::vector<std::uint32_t>{9, 3, 4}));

    // Top-up: from the kNN row, skipping the node, empties, ids >= n and repeats.
    const GraphEntry<T> E = empty_graph_entry<T>();
    // Row of node 0, width 6: the node itself, 7 (already listed), an empty slot, 42 (not below n
    // = 10), 8 and 9. Only 8 and 9 are usable.
    const std::vector<GraphEntry<T>> knn = {{0, T(0)}, {7, T(3)}, {E}, {42, T(1)}, {8, T(4)}, {9, T(5)}};
    g.lists[0] = {{7, T(1)}};
    // Top-up fills list 0 up to r = 3 in kNN row order, giving 7, 8, 9.
    nsg_knn_top_up(g, 0, KnnGraphView<T>{knn.data(), 6});
    EXPECT_EQ(ids(0), (std::vector<std::uint32_t>{7, 8, 9}));
    // The added entry takes its distance from the kNN row (4 for node 8).
    EXPECT_EQ(g.lists[0][1].distance, T(4));
}

TYPED_TEST(NsgTyped, ListsAfterStepTwoHoldAtMostRDistinctOtherNodes) {
    using T = TypeParam;
    // Four workers, so pruning, insertion and top-up all run in parallel.
    fixture::PoolSize pool(4);
    const RowMatrix<T> m = fixture::generated_rows<T>(400, 8, 5, 21);
    for (const Dist metric : METRICS) {
        // r = 6, l_build = 20, c = 30, over an exact kNN graph of width 10.
        const NsgIndex<T> ix = record(m, metric, 6, 20, 30);
        const std::vector<GraphEntry<T>> knn = exact_knn_graph(ix, 10);
        const KnnGraphView<T> view{knn.data(), 10};
        NsgBuildGraph<T> g(ix.n, ix.r, current_workers());
        std::vector<std::vector<GraphEntry<T>>> pruned(ix.n);
        parallel_for_each(ix.n, [&](std::size_t p) {
            // Each worker writes only pruned[p] and g.lists[p] for its own p. The separate copy is
            // kept because reverse insertion later changes g.lists.
            pruned[p] = nsg_prune_node(ix, p, 0, view, ix.l_build, ix.c, ix.r);
            g.lists[p] = pruned[p];
        });
        // The selection depends on the node alone, not on which worker pruned it.
        {
            // The same pruning is recomputed with one worker, and the ids must match slot for
            // slot.
            fixture::PoolSize one(1);
            std::vector<std::vector<GraphEntry<T>>> serial(ix.n);
            parallel_for_each(ix.n, [&](std::size_t p) {
                serial[p] = nsg_prune_node(ix, p, 0, view, ix.l_build, ix.c, ix.r);
            });
            for (std::size_t p = 0; p < ix.n; ++p) {
                ASSERT_EQ(serial[p].size(), pruned[p].size());
                for (std::size_t i = 0; i < serial[p].size(); ++i)
                    EXPECT_EQ(serial[p][i].id, pruned[p][i].id);
            }
        }
        for (std::size_t p = 0; p < ix.n; ++p) {
            ASSERT_LE(pruned[p].size(), ix.r);
            // Every kNN row holds 10 distinct other nodes, so every selection keeps at least the
            // nearest one.
            ASSERT_FALSE(pruned[p].empty());
            for (std::size_t i = 1; i < pruned[p].size(); ++i)
                EXPECT_LE(pruned[p][i - 1].distance, pruned[p][i].distance);
        }
        parallel_for_each(ix.n, [&](std::size_t p) {
            // Many nodes p may insert into the same list at once; the checks after top-up cover
            // the degree bound, self edges, id range and duplicates.
            nsg_inter_insert(g, static_cast<std::uint32_t>(p), std::span<const GraphEntry<T>>(pruned[p]));
        });
        // Top-up runs only after every reverse insertion has finished.
        parallel_for_each(ix.n, [&](std::size_t i) { nsg_knn_top_up(g, i, view); });
        for (std::size_t p = 0; p < ix.n; ++p) {
            const auto& l = g.lists[p];
            EXPECT_LE(l.size(), ix.r);
            std::set<std::uint32_t> seen;
            for (const auto& e : l) {
                EXPECT_NE(e.id, p);
                EXPECT_LT(e.id, ix.n);
                EXPECT_TRUE(seen.insert(e.id).second) << "duplicate " << e.id << " in " << p;
            }
            // Every list is topped up to r from a full kNN row of 10 distinct others.
            EXPECT_EQ(l.size(), ix.r);
        }
    }
}

// ---- Connectivity fix and flattening -------------------------------------------------------

TYPED_TEST(NsgTyped, ConnectivityFixPatchesTheLowestUnreachedNodes) {
    using T = TypeParam;
    // Two components besides the navigating node's: {2, 3} and {5, 6}; node 4
    // has no incoming edge. Node 0 is the navigating node.
    NsgIndex<T> ix =
        record(rows_of<T>({{0}, {1}, {10}, {11}, {2}, {20}, {21}}), Dist::SquaredEuclidean, 2, 4, 4);
    // nsg_dfs_fix reads the navigating node from the record, so it is set by hand here.
    ix.navigating_node = 0;
    std::vector<std::vector<GraphEntry<T>>> lists(7);
    lists[0] = {{1, T(1)}};
    lists[1] = {{0, T(1)}};
    lists[2] = {{3, T(1)}};
    lists[3] = {{2, T(1)}};
    lists[5] = {{6, T(1)}};
    lists[6] = {{5, T(1)}};
    // Node 4 has an edge out to 1, but no edge comes into 4.
    lists[4] = {{1, T(1)}};
    // The return value is the number of patches. Node 6 needs no patch, because linking to 5
    // reaches it over 5 -> 6.
    EXPECT_EQ(nsg_dfs_fix(ix, lists), 3u);
    // 2 is patched first, from the reached node nearest to it (1); then 4,
    // again from 1; then 5, from 3.
    EXPECT_EQ(lists[1].size(), 3u);
    EXPECT_EQ(lists[1][1].id, 2u);
    // 81 = (10 - 1)^2: the patch stores the distance from the anchor 1 to the patched node 2. List
    // 1 grows past r = 2.
    EXPECT_EQ(lists[1][1].distance, T(81));
    EXPECT_EQ(lists[1][2].id, 4u);
    ASSERT_EQ(lists[3].size(), 2u);
    // Among the reached coordinates 0, 1, 10, 11 and 2, the one nearest to 20 is 11, which is node
    // 3.
    EXPECT_EQ(lists[3][1].id, 5u);
    const std::vector<bool> seen = reachable(lists, 0);
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
    // Nothing to patch the second time.
    const auto before = lists;
    EXPECT_EQ(nsg_dfs_fix(ix, lists), 0u);
    EXPECT_EQ(lists.size(), before.size());
    for (std::size_t u = 0; u < lists.size(); ++u) EXPECT_EQ(lists[u].size(), before[u].size());
}

TYPED_TEST(NsgTyped, ConnectivityFixPatchesTheSameWhateverTheBatch) {
    using T = TypeParam;
    // Edges only into every third row leave the others without an incoming
    // edge: hundreds of patches, whose anchors often lie in lists that earlier
    // patches of the same batch have grown.
    const RowMatrix<T> rows = fixture::generated_rows<T>(900, 6, 5, 3);
    NsgIndex<T> ix = record(rows, Dist::SquaredEuclidean, 4, 16, 16);
    ix.navigating_node = 0;
    std::vector<std::vector<GraphEntry<T>>> lists(ix.n);
    for (std::size_t u = 0; u < ix.n; ++u)
        for (std::size_t e = 1; e <= 3; ++e) {
            // v = ((u*7 + e*131) % 300) * 3 is always a multiple of 3 below 900, so two rows in
            // three get no incoming edge. Self edges are skipped.
            const auto v = static_cast<std::uint32_t>((u * 7 + e * 131) % (ix.n / 3) * 3);
            if (v != u) lists[u].push_back({v, point_distance(ix, u, v)});
        }
    // Runs the fix on a copy of the lists, with the given pool size and batch, and returns the
    // patch count together with the patched lists.
    auto fix = [&](long long threads, std::size_t batch) {
        fixture::PoolSize pool(threads);
        auto out = lists;
        const std::size_t patched = run_in_pool([&] { return nsg_dfs_fix(ix, out, batch); });
        return std::make_pair(patched, out);
    };
    // The reference run uses one thread and a batch of 1.
    const auto one = fix(1, 1);
    // More than 300 patches ensures that many batches, and anchors inside lists grown earlier, are
    // exercised.
    EXPECT_GT(one.first, 300u);
    // Batches of 64, 7 and 0 must give the same count and the same ids in the same order in every
    // list.
    for (const auto& [threads, batch] : {std::pair<long long, std::size_t>{4, 64}, {4, 7}, {2, 0}}) {
        const auto other = fix(threads, batch);
        EXPECT_EQ(other.first, one.first);
        for (std::size_t u = 0; u < ix.n; ++u) {
            ASSERT_EQ(other.second[u].size(), one.second[u].size()) << u;
            for (std::size_t i = 0; i < one.second[u].size(); ++i)
                EXPECT_EQ(other.second[u][i].id, one.second[u][i].id);
        }
    }
}

TYPED_TEST(NsgTyped, FlatteningSizesRowsByTheLongestListAndAtLeastR) {
    using T = TypeParam;
    NsgIndex<T> ix = record(rows_of<T>({{0}, {1}, {2}, {3}}), Dist::SquaredEuclidean, 2, 4, 4);
    {
        NsgBuildGraph<T> g(4, 2, 1);
        // List 0 holds three entries, one more than r = 2.
        g.lists[0] = {{1, T(1)}, {2, T(4)}, {3, T(9)}};
        g.lists[2] = {{0, T(4)}};
        // The graph is written row-major with max_degree = 3 (the longest list, above r), and rows
        // are padded with EMPTY_SLOT: 4 * 3 = 12 slots.
        nsg_flatten(ix, std::move(g));
        constexpr std::uint32_t E = EMPTY_SLOT;
        EXPECT_EQ(ix.max_degree, 3u);
        EXPECT_EQ(ix.graph, (std::vector<std::uint32_t>{1, 2, 3, E, E, E, 0, E, E, E, E, E}));
    }
    {
        NsgBuildGraph<T> g(4, 2, 1);
        g.lists[1] = {{0, T(1)}};
        // The same record is flattened again. The longest list is 1, below r, so max_degree drops
        // back to 2 and the graph has 4 * 2 = 8 slots.
        nsg_flatten(ix, std::move(g));
        EXPECT_EQ(ix.max_degree, 2u);
        EXPECT_EQ(ix.graph.size(), 8u);
    }
}

TEST(Nsg, QueryEntrySequenceExamples) {
    const struct {
        // Each case gives n and the expected entry count m and stride of the entry plan.
        std::size_t n, m, stride;
    } cases[] = {{1, 1, 1},          {10, 10, 1},          {100, 64, 1}, {5000, 70, 71},
                 {300000, 512, 585}, {1000000, 512, 1953}, {0, 0, 1}};
    for (const auto& c : cases) {
        const NsgEntryPlan plan = nsg_entry_plan(c.n);
        EXPECT_EQ(plan.m, c.m) << c.n;
        EXPECT_EQ(plan.stride, c.stride) << c.n;
        // For n = 0, m is 0 and plan.m - 1 would wrap around as an unsigned value, so the range
        // check is skipped.
        if (c.n > 0) {
            // The last entry (m-1)*stride must be a valid row; for n = 5000, 69 * 71 = 4899 <
            // 5000.
            EXPECT_LT((plan.m - 1) * plan.stride, c.n);
        }
    }
    // The last entry for a million rows: 511 * 1953 = 997983.
    EXPECT_EQ(nsg_entry_plan(1000000).stride * 511, 997983u);
}

// ---- Whole refinement and search -------------------------------------------------------------

TYPED_TEST(NsgTyped, RefinedGraphIsConnectedAndAnswersQueries) {
    using T = TypeParam;
    fixture::PoolSize pool(4);
    // 2100 generated rows of width 16: the first 2000 are indexed and the last 100 are queries.
    const RowMatrix<T> all = fixture::generated_rows<T>(2100, 16, 8, 5);
    const RowMatrix<T> data = fixture::row_range(all, 0, 2000);
    const RowMatrix<T> queries = fixture::row_range(all, 2000, 2100);
    for (const Dist metric : METRICS) {
        // Used only for the exact kNN distances and the cosine norms. Its r, l_build and c are 0
        // because the build takes its own parameters.
        const NsgIndex<T> base = record(data, metric, 0, 0, 0);
        const std::size_t knn_k = 20;
        const std::vector<GraphEntry<T>> knn = exact_knn_graph(base, knn_k);
        const NsgIndex<T> ix = nsg_index_from_knn(data.data, data.nrows, data.ncols, base.norms, metric,
                                                  std::span<const GraphEntry<T>>(knn), knn_k,
                                                  NsgParams{16, 40, 100, knn_k}, 9, false);
        ASSERT_EQ(ix.graph.size(), ix.n * ix.max_degree);
        // max_degree is at least r because flattening only raises it for longer lists.
        EXPECT_GE(ix.max_degree, ix.r);
        EXPECT_LT(ix.navigating_node, ix.n);
        for (std::size_t i = 0; i < ix.n; ++i) EXPECT_EQ(ix.original_ids[i], i);
        // Every node reachable over the flat graph, empty slots only at row ends.
        std::vector<std::vector<GraphEntry<T>>> rows(ix.n);
        for (std::size_t u = 0; u < ix.n; ++u) {
            // Once an empty slot has been seen in a row, a later real id fails the check, so empty
            // slots may only trail.
            bool ended = false;
            for (std::size_t s = 0; s < ix.max_degree; ++s) {
                const std::uint32_t v = ix.graph[u * ix.max_degree + s];
                if (v == EMPTY_SLOT) {
                    ended = true;
                    continue;
                }
                ASSERT_FALSE(ended);
                ASSERT_LT(v, ix.n);
                // Distances play no part in reachability, so 0 is stored.
                rows[u].push_back({v, T(0)});
            }
        }
        const std::vector<bool> seen = reachable(rows, ix.navigating_node);
        // Every one of the n nodes has to be reachable from the navigating node.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(ix.n));

        // Brute-force top 10 is the ground truth; recall must reach 0.95 under each metric.
        const auto truth = fixture::brute_force_knn(data, queries, 10, metric);
        const KnnResult<T> got = query_nsg_index(ix, queries, 10, std::nullopt, true, false);
        EXPECT_GE(fixture::recall_at_k(got, truth, 10), 0.95) << static_cast<int>(metric);
        // Each query's distances come back in ascending order.
        for (const auto& d : *got.dists) EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));

        const KnnResult<T> self = query_nsg_self(ix, 1, std::nullopt, true, false);
        // Under Cosine the first self-result is not checked; under the other two metrics each row
        // must find itself first.
        if (metric != Dist::Cosine) {
            for (std::size_t i = 0; i < ix.n; ++i) EXPECT_EQ(self.ids[i][0], i);
        }
    }
}

TYPED_TEST(NsgTyped, SearchEdgeCases) {
    using T = TypeParam;
    const RowMatrix<T> data = rows_of<T>({{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}});
    const NsgIndex<T> base = record(data, Dist::SquaredEuclidean, 0, 0, 0);
    const std::vector<GraphEntry<T>> knn = exact_knn_graph(base, 3);
    // Ten points on a line with an exact kNN graph of width 3.
    const NsgIndex<T> ix =
        nsg_index_from_knn(data.data, 10, 1, {}, Dist::SquaredEuclidean, std::span<const GraphEntry<T>>(knn),
                           3, NsgParams{2, 5, 10, 3}, 1, false);
    const T q[] = {T(4.5)};
    // Ten rows: every row is an entry, so the answer is exact; ties by the smaller id.
    const KnnRow<T> row = nsg_search_tls(ix, q, 4, 100);
    EXPECT_EQ(row.ids, (std::vector<std::size_t>{4, 5, 3, 6}));
    // Asking for 30 with only 10 rows returns all 10.
    EXPECT_EQ(nsg_search_tls(ix, q, 30, 100).ids.size(), 10u);  // k > n
    EXPECT_TRUE(nsg_search_tls(ix, q, 0, 0).ids.empty());
    EXPECT_TRUE(nsg_search_from_tls(ix, q, 0, 5, 0).ids.empty());
    // The call with 2 and 1 is refused with AnnError, while 1 and 1 answers 4, the nearest row.
    EXPECT_THROW(nsg_query_one(ix, q, 2, 1, std::nullopt), AnnError);
    EXPECT_EQ(nsg_query_one(ix, q, 1, 1, std::nullopt).ids, std::vector<std::size_t>{4});
    // Zero query rows: an empty answer, whatever the width.
    const KnnResult<T> none = query_nsg_index(ix, RowMatrix<T>{{}, 0, 7}, 3, std::nullopt, true, false);
    EXPECT_TRUE(none.ids.empty());
}

TYPED_TEST(NsgTyped, SingleRowIndex) {
    using T = TypeParam;
    // The single row has no neighbours, so its kNN row of width 4 is all empty.
    const std::vector<GraphEntry<T>> knn(4, empty_graph_entry<T>());
    const NsgIndex<T> ix =
        nsg_index_from_knn(std::vector<T>{T(1), T(2)}, 1, 2, {}, Dist::Manhattan,
                           std::span<const GraphEntry<T>>(knn), 4, NsgParams{3, 10, 10, 4}, 5, false);
    EXPECT_EQ(ix.navigating_node, 0u);
    // One row of max_degree 3, and every slot is empty.
    EXPECT_EQ(ix.max_degree, 3u);
    EXPECT_EQ(ix.graph, std::vector<std::uint32_t>(3, EMPTY_SLOT));
    // Asked for 2, the self query can only return the row itself.
    const KnnResult<T> self = query_nsg_self(ix, 2, std::nullopt, true, false);
    EXPECT_EQ(self.ids[0], std::vector<std::size_t>{0});
    // One row of width 1, but the same four-entry kNN span passed with width 3; the build refuses
    // it with InternalError.
    EXPECT_THROW(nsg_index_from_knn(std::vector<T>{T(1)}, 1, 1, {}, Dist::Manhattan,
                                    std::span<const GraphEntry<T>>(knn), 3, NsgParams{3, 10, 10, 3}, 5,
                                    false),
                 InternalError);
}

// ---- Saved record -------------------------------------------------------------------------------

TEST(Nsg, RecordWritesNBeforeDimAndTheLoadCheckRefusesWhatASearchCannotRead) {
    using T = float;
    NsgIndex<T> ix;
    ix.n = 1000;
    ix.dim = 16;
    ix.vectors_flat.assign(ix.n * ix.dim, 0.5f);
    ix.graph.assign(ix.n * 2, EMPTY_SLOT);
    // One real neighbour id, 999, below n; the other slots are empty.
    ix.graph[0] = 999;
    ix.max_degree = ix.r = 2;
    ix.l_build = ix.c = 8;
    // 70000 is not below n. It is still encoded and decoded, but validate refuses it.
    ix.navigating_node = 70000;
    ix.original_ids.resize(ix.n);
    for (std::size_t i = 0; i < ix.n; ++i) ix.original_ids[i] = i;

    // The writer is scoped and flushed before the bytes are read back through the same descriptor.
    std::FILE* f = std::tmpfile();
    {
        PayloadWriter w(fileno(f));
        RecordCodec<NsgIndex<T>>::encode(w, ix);
        w.flush();
    }
    // The record size is taken from seeking to the end, and the descriptor is rewound before
    // reading.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(::lseek(fileno(f), 0, SEEK_END)));
    ::lseek(fileno(f), 0, SEEK_SET);
    ASSERT_EQ(::read(fileno(f), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // After the count (FB 80 3E: 16000) and 16000 floats: n (FB E8 03), then dim.
    const std::size_t at = 3 + 4 * ix.vectors_flat.size();
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + at, bytes.begin() + at + 4),
              (std::vector<unsigned char>{0xFB, 0xE8, 0x03, 0x10}));
    ::lseek(fileno(f), 0, SEEK_SET);
    {
        // The reader is limited to the record's byte count.
        PayloadReader r(fileno(f), bytes.size());
        const NsgIndex<T> back = RecordCodec<NsgIndex<T>>::decode(r);
        EXPECT_EQ(back.graph, ix.graph);
        // Decoding keeps the out-of-range navigating node; checking it is left to validate.
        EXPECT_EQ(back.navigating_node, 70000u);
        EXPECT_EQ(back.n, ix.n);
        EXPECT_EQ(back.dim, ix.dim);
    }
    std::fclose(f);

    // The load-time check: the record above is refused for its navigating node alone.
    const struct Case {
        const char* what;
        // Each case damages a copy of the record. All but the first also set navigating_node = 0,
        // so the named defect alone must cause the refusal.
        std::function<void(NsgIndex<T>&)> damage;
    } cases[] = {
        {"navigating node beyond n", [](NsgIndex<T>&) {}},
        {"no rows", [](NsgIndex<T>& x) { x = NsgIndex<T>{}; }},
        {"a neighbour id of n", [](NsgIndex<T>& x) { x.navigating_node = 0, x.graph[5] = 1000; }},
        {"graph one slot short", [](NsgIndex<T>& x) { x.navigating_node = 0, x.graph.pop_back(); }},
        {"max_degree off", [](NsgIndex<T>& x) { x.navigating_node = 0, x.max_degree = 3; }},
        {"norms under another metric",
         [](NsgIndex<T>& x) { x.navigating_node = 0, x.norms.assign(x.n, 1.0f); }},
        {"row ids missing", [](NsgIndex<T>& x) { x.navigating_node = 0, x.original_ids.pop_back(); }},
    };
    for (const Case& c : cases) {
        NsgIndex<T> bad = ix;
        c.damage(bad);
        EXPECT_THROW(RecordCodec<NsgIndex<T>>::validate(bad), DecodeFailure) << c.what;
    }
    // With the navigating node in range (999 < n) the same record passes validation.
    ix.navigating_node = 999;
    EXPECT_NO_THROW(RecordCodec<NsgIndex<T>>::validate(ix));
}

}  // namespace
}  // namespace brevanta
