/*
 * Checks the NN-descent graph builder as a whole and in its parts. Whole builds are measured by
 * recall against brute-force neighbours, by list well-formedness, by equal results across thread
 * counts for one seed, and on tiny, empty and refused inputs. Smaller cases then pin the settings
 * defaults and chunk sizes, list insertion and lookup, candidate sampling with reverse lists and
 * flag clearing, the local join on its pairwise and matrix-product paths, update application,
 * diversification, beam widths, extraction and the saved record's load-time check. The helpers
 * graph_rows, exact_graph and expect_well_formed turn an index into comparable rows and check the
 * list rules every build must keep.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <tuple>

#include "core/cpu/nndescent.hpp"
#include "core/cpu/nndescent_detail.hpp"
#include "core/persist/records.hpp"
#include "core/utils/dist.hpp"
#include "core/utils/gemm.hpp"
#include "core/utils/parallelism.hpp"
#include "fixtures.hpp"

namespace brevanta {
namespace {

// Every TYPED_TEST below runs once for float and once for double.
template <class T> class NnDescentTyped : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(NnDescentTyped, Reals);

// Short alias for the empty-slot id, used in the list literals below.
constexpr std::uint32_t E = EMPTY_NEIGHBOUR;

// The first k graph neighbours of every node as a result, for recall.
template <Real T> KnnResult<T> graph_rows(const NNDescent<T>& ix, std::size_t k) {
    KnnResult<T> out;
    for (std::size_t a = 0; a < ix.n; ++a) {
        auto& row = out.ids.emplace_back();
        // Only filled slots are taken, so a node with fewer than k filled slots yields a shorter
        // row.
        for (std::size_t j = 0; j < ix.k && row.size() < k; ++j)
            if (ix.graph[a * ix.k + j].id != E) row.push_back(ix.graph[a * ix.k + j].id);
    }
    return out;
}

// The k nearest other rows of every row.
template <Real T>
std::vector<std::vector<std::size_t>> exact_graph(const RowMatrix<T>& rows, std::size_t k, Dist metric) {
    // k + 1 results are asked for so that k remain once the row itself is dropped.
    auto truth = fixture::brute_force_knn(rows, rows, k + 1, metric);
    for (std::size_t i = 0; i < truth.size(); ++i) {
        auto& t = truth[i];
        const auto self = std::find(t.begin(), t.end(), i);
        // If ties pushed the row itself out of the results, the farthest result is dropped
        // instead, so every row ends with exactly k ids.
        if (self != t.end())
            t.erase(self);
        else
            t.pop_back();
    }
    return truth;
}

// Every list ascending by (distance, id), no flags, ids below n and not
// repeated, empty slots last.
template <Real T> void expect_well_formed(const NNDescent<T>& ix) {
    // Both the stored graph and the search graph hold exactly k slots for each of the n nodes.
    ASSERT_EQ(ix.graph.size(), ix.n * ix.k);
    ASSERT_EQ(ix.query_graph.size(), ix.n * ix.k);
    for (std::size_t a = 0; a < ix.n; ++a) {
        std::set<std::uint32_t> seen;
        // Once an empty slot is seen in a list, any later filled slot fails the check.
        bool empty_seen = false;
        for (std::size_t j = 0; j < ix.k; ++j) {
            const GraphEntry<T>& e = ix.graph[a * ix.k + j];
            if (e.id == E) {
                empty_seen = true;
                // Empty slots keep the type's maximum as their distance.
                EXPECT_EQ(e.distance, std::numeric_limits<T>::max());
                continue;
            }
            ASSERT_FALSE(empty_seen) << "filled slot after an empty one in list " << a;
            ASSERT_LT(e.id, ix.n);
            EXPECT_TRUE(seen.insert(e.id).second);
            // Order is checked only between neighbouring filled slots; equal distances must be
            // ordered by smaller id.
            if (j > 0 && ix.graph[a * ix.k + j - 1].id != E) {
                const GraphEntry<T>& p = ix.graph[a * ix.k + j - 1];
                EXPECT_TRUE(p.distance < e.distance || (p.distance == e.distance && p.id < e.id));
            }
        }
    }
}

// ---- Whole builds ------------------------------------------------------------------

TYPED_TEST(NnDescentTyped, GraphRecallOnClusteredRows) {
    using T = TypeParam;
    const RowMatrix<T> rows = fixture::generated_rows<T>(5000, 32, 20, 11);
    const auto truth = exact_graph(rows, 10, Dist::SquaredEuclidean);
    // The four nullopt sizes take the defaults, which give k = 30 as checked below.
    NNDescent<T> ix = nndescent_build<T>(rows, Dist::SquaredEuclidean, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt, T(0.001), T(0), 42, false);
    expect_well_formed(ix);
    EXPECT_EQ(ix.k, 30u);
    EXPECT_TRUE(std::holds_alternative<AnnoyIndex<T>>(ix.forest));
    // The index keeps the input rows' values unchanged as its vectors.
    EXPECT_EQ(ix.vectors_flat, rows.data);
    // Without diversification searches walk the graph's own ids.
    for (std::size_t i = 0; i < ix.graph.size(); ++i) ASSERT_EQ(ix.query_graph[i], ix.graph[i].id);
    // The first 10 graph neighbours of each node must match the exact 10 nearest for at least 98
    // percent of entries.
    EXPECT_GE(fixture::recall_at_k(graph_rows(ix, 10), truth, 10), 0.98);
}

TYPED_TEST(NnDescentTyped, MatrixPathGraphRecall) {
    using T = TypeParam;
    // 128 columns and long candidate lists: the local join takes the matrix product.
    const RowMatrix<T> rows = fixture::generated_rows<T>(3000, 128, 15, 5);
    const auto truth = exact_graph(rows, 10, Dist::SquaredEuclidean);
    NNDescent<T> ix = nndescent_build<T>(rows, Dist::SquaredEuclidean, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt, T(0.001), T(0), 3, false);
    expect_well_formed(ix);
    EXPECT_GE(fixture::recall_at_k(graph_rows(ix, 10), truth, 10), 0.98);
}

TYPED_TEST(NnDescentTyped, OtherMetricsAndTheirForests) {
    using T = TypeParam;
    const RowMatrix<T> rows = fixture::generated_rows<T>(1500, 16, 10, 9);
    // Under Manhattan distance the forest is a kd forest; cosine keeps one norm per row and the
    // other metrics keep none.
    for (const Dist metric : {Dist::Cosine, Dist::Manhattan}) {
        SCOPED_TRACE(dist_name(metric));
        NNDescent<T> ix = nndescent_build<T>(rows, metric, 15, std::nullopt, std::nullopt, std::nullopt,
                                             T(0.001), T(0.3), 8, false);
        expect_well_formed(ix);
        EXPECT_EQ(std::holds_alternative<KdTreeIndex<T>>(ix.forest), metric == Dist::Manhattan);
        EXPECT_EQ(ix.norms.size(), metric == Dist::Cosine ? ix.n : 0u);
        EXPECT_GE(fixture::recall_at_k(graph_rows(ix, 10), exact_graph(rows, 10, metric), 10), 0.95);
        // The first 200 rows are also searched as queries and compared with brute force over all
        // rows.
        const RowMatrix<T> queries = fixture::row_range(rows, 0, 200);
        const KnnResult<T> got = query_nndescent_index(ix, queries, 10, std::nullopt, true, false);
        EXPECT_GE(fixture::recall_at_k(got, fixture::brute_force_knn(rows, queries, 10, metric), 10), 0.95);
    }
}

// Searches read rows from the forest's leaf-ordered copy: the answers must be
// those of the index's own rows, bit for bit; a copy that differs is not used.
TYPED_TEST(NnDescentTyped, SearchesOverTheForestCopyAnswerAsOverTheRows) {
    using T = TypeParam;
    const RowMatrix<T> rows = fixture::generated_rows<T>(1200, 12, 8, 5);
    const RowMatrix<T> queries = fixture::generated_rows<T>(100, 12, 8, 6);
    for (const Dist metric : {Dist::SquaredEuclidean, Dist::Cosine, Dist::Manhattan}) {
        SCOPED_TRACE(dist_name(metric));
        NNDescent<T> ix = nndescent_build<T>(rows, metric, 10, std::nullopt, std::nullopt, std::nullopt,
                                             T(0.001), T(0.5), 4, false);
        // The stored copy holds one entry per row, and recomputing it gives the same values.
        ASSERT_EQ(ix.forest_rows.size(), ix.n);
        EXPECT_EQ(nndescent_forest_rows(ix), ix.forest_rows);
        const KnnResult<T> via_forest = query_nndescent_index(ix, queries, 10, 20, true, false);
        // A copy with forest_rows cleared makes searches read the index's own rows.
        NNDescent<T> plain = ix;
        plain.forest_rows.clear();
        const KnnResult<T> via_rows = query_nndescent_index(plain, queries, 10, 20, true, false);
        EXPECT_EQ(via_forest.ids, via_rows.ids);
        // Distances must be equal exactly, not within a tolerance.
        EXPECT_EQ(*via_forest.dists, *via_rows.dists);
        // Changing one value in the forest's copy makes nndescent_forest_rows return nothing, so a
        // copy that no longer matches is not offered.
        std::visit([](auto& f) { f.vectors_flat[5] += T(1); }, plain.forest);
        EXPECT_TRUE(nndescent_forest_rows(plain).empty());
    }
}

TYPED_TEST(NnDescentTyped, SeededBuildDoesNotDependOnThreads) {
    using T = TypeParam;
    const RowMatrix<T> rows = fixture::generated_rows<T>(2000, 24, 10, 2);
    // Each build runs in a pool of the given size with the same seed, 77.
    auto build = [&](long long threads) {
        fixture::PoolSize pool(threads);
        return run_in_pool([&] {
            return nndescent_build<T>(rows, Dist::SquaredEuclidean, 12, std::nullopt, 4, 4, T(0.001), T(0.5),
                                      77, false);
        });
    };
    // Two one-worker builds and a four-worker build; the first is compared with the other two.
    const NNDescent<T> a = build(1), b = build(1), c = build(4);
    for (const NNDescent<T>* other : {&b, &c}) {
        ASSERT_EQ(a.graph.size(), other->graph.size());
        for (std::size_t i = 0; i < a.graph.size(); ++i) {
            ASSERT_EQ(a.graph[i].id, other->graph[i].id) << i;
            // Distances are compared exactly, so any change in accumulation order under more
            // workers would show.
            ASSERT_EQ(a.graph[i].distance, other->graph[i].distance) << i;
        }
        EXPECT_EQ(a.query_graph, other->query_graph);
        EXPECT_EQ(a.converged, other->converged);
    }
}

TYPED_TEST(NnDescentTyped, EdgeBuilds) {
    using T = TypeParam;
    const RowMatrix<T> rows = fixture::generated_rows<T>(5, 3, 2, 1);
    // Fewer rows than slots: every list keeps n - 1 neighbours and empty slots.
    NNDescent<T> ix = nndescent_build<T>(rows, Dist::SquaredEuclidean, 8, std::nullopt, 0, std::nullopt,
                                         T(0.001), T(0.9), 1, false);
    expect_well_formed(ix);
    EXPECT_FALSE(ix.converged);
    // With 5 rows each list holds 4 neighbours, so slot 4 of the 8 is the first empty one.
    for (std::size_t a = 0; a < 5; ++a) EXPECT_EQ(ix.graph[a * 8 + 4].id, E);
    // Without reordering, original ids are the identity.
    EXPECT_EQ(ix.original_ids, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    // No rows at all.
    NNDescent<T> none = nndescent_build<T>(RowMatrix<T>{{}, 0, 3}, Dist::Cosine, std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt, T(0.001), T(0.5), 1, false);
    // No rows give empty graphs and ids, and a self query returns no rows.
    EXPECT_TRUE(none.graph.empty() && none.query_graph.empty() && none.original_ids.empty());
    EXPECT_FALSE(none.converged);
    EXPECT_TRUE(nndescent_query_self(none, 3, std::nullopt, true, false).ids.empty());
    // Zero slots, candidates or trees are refused before any work.
    for (auto [k, mc, trees] :
         {std::tuple<std::size_t, std::size_t, std::size_t>{0, 5, 5}, {5, 0, 5}, {5, 5, 0}})
        EXPECT_THROW(nndescent_build<T>(rows, Dist::SquaredEuclidean, k, mc, 1, trees, T(0), T(0), 1, false),
                     RoutineError);
}

// ---- Defaults and chunk sizes ----------------------------------------------------

TEST(NnDescentSettings, DefaultsTable) {
    // The number of trees and of iterations grows with n while k and max_candidates keep their
    // default of 30; n = 45 and n = 46 mark where the iteration count first rises.
    const struct {
        std::size_t n;
        std::size_t trees, iters;
    } cases[] = {{0, 5, 5},   {1, 5, 5},       {45, 5, 5},        {46, 5, 6},
                 {100, 6, 7}, {10000, 10, 13}, {1000000, 55, 20}, {2000000, 64, 21}};
    for (const auto& c : cases) {
        const NnDescentSettings s =
            nndescent_defaults(c.n, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        EXPECT_EQ(s.n_trees, c.trees) << c.n;
        EXPECT_EQ(s.max_iter, c.iters) << c.n;
        EXPECT_EQ(s.k, 30u);
        EXPECT_EQ(s.max_candidates, 30u);
    }
    // A given k sets max_candidates up to 60: k = 100 gives 60, k = 7 gives 7.
    EXPECT_EQ(nndescent_defaults(10, 100, std::nullopt, std::nullopt, std::nullopt).max_candidates, 60u);
    EXPECT_EQ(nndescent_defaults(10, 7, std::nullopt, std::nullopt, std::nullopt).max_candidates, 7u);
    // Given values are kept as they are, including zero iterations.
    const NnDescentSettings given = nndescent_defaults(10, 4, 9, 0, 2);
    EXPECT_EQ(given.k, 4u);
    EXPECT_EQ(given.max_candidates, 9u);
    EXPECT_EQ(given.max_iter, 0u);
    EXPECT_EQ(given.n_trees, 2u);
}

TEST(NnDescentSettings, ChunkSizes) {
    const std::uint64_t uf = nndescent_update_budget<float>(), ud = nndescent_update_budget<double>();
    EXPECT_EQ(uf, 17476266u);
    EXPECT_EQ(ud, 13107200u);
    // The initial chunk shrinks as k grows and is bounded by n and a floor: 100000 nodes with k =
    // 30 give 6472 for float; n = 5000 caps float at 5000; k = 200 hits the floor of 1024, and n =
    // 500 gives 500, below that floor.
    EXPECT_EQ(nndescent_initial_chunk(uf, 100000, 30), 6472u);
    EXPECT_EQ(nndescent_initial_chunk(ud, 100000, 30), 4854u);
    EXPECT_EQ(nndescent_initial_chunk(uf, 100000, 60), 1618u);
    EXPECT_EQ(nndescent_initial_chunk(ud, 100000, 60), 1213u);
    EXPECT_EQ(nndescent_initial_chunk(uf, 5000, 30), 5000u);
    EXPECT_EQ(nndescent_initial_chunk(ud, 5000, 30), 4854u);
    EXPECT_EQ(nndescent_initial_chunk(uf, 100000, 200), 1024u);
    EXPECT_EQ(nndescent_initial_chunk(uf, 500, 200), 500u);
    // A chunk without updates grows eightfold, up to n and never below the floor.
    EXPECT_EQ(nndescent_next_chunk(uf, 100000, 2000, 2000, 0), 16000u);
    EXPECT_EQ(nndescent_next_chunk(uf, 10000, 2000, 2000, 0), 10000u);
    EXPECT_EQ(nndescent_next_chunk(uf, 100000, 100, 100, 0), 1024u);
    // Otherwise the budget over the observed updates per node, within those bounds.
    EXPECT_EQ(nndescent_next_chunk(uf, 100000, 6472, 6472, 6472u * 1000), 17476u);
    // 1000 updates per node would allow 17476 but is held to eight times the chunk of 1000, 8000.
    EXPECT_EQ(nndescent_next_chunk(uf, 100000, 1000, 1000, 1000u * 1000), 8000u);
    // 100000 updates per node leave the budget at 174, raised to the floor of 1024.
    EXPECT_EQ(nndescent_next_chunk(uf, 100000, 6472, 6472, 6472u * 100000), 1024u);
}

// ---- Lists and candidates ------------------------------------------------------------

TYPED_TEST(NnDescentTyped, ListInsertKeepsOrderAndRefusesRepeatsAndNaN) {
    using T = TypeParam;
    const T M = std::numeric_limits<T>::max(), nan = std::numeric_limits<T>::quiet_NaN();
    using L = std::vector<GraphEntry<T>>;
    const std::uint32_t F = NEW_FLAG;
    // Each case gives the list before, the id and distance to insert, whether insertion should
    // succeed and the list after.
    const struct {
        const char* what;
        L list;
        std::uint32_t u;
        T d;
        bool inserted;
        L want;
    } cases[] = {
        {"into an empty list", {{E, M}, {E, M}, {E, M}}, 4, T(2), true, {{4 | F, T(2)}, {E, M}, {E, M}}},
        {"between two entries", {{1, 1}, {2, 3}, {E, M}}, 5, T(2), true, {{1, 1}, {5 | F, 2}, {2, 3}}},
        {"the last entry drops", {{1, 1}, {2, 3}, {3, 4}}, 5, T(2), true, {{1, 1}, {5 | F, 2}, {2, 3}}},
        {"farther than the last", {{1, 1}, {2, 3}, {3, 4}}, 5, T(5), false, {{1, 1}, {2, 3}, {3, 4}}},
        {"a listed id, flag aside",
         {{1, 1}, {2 | F, 3}, {E, M}},
         2,
         T(0.5),
         false,
         {{1, 1}, {2 | F, 3}, {E, M}}},
        {"equal distance, smaller id first",
         {{1, 1}, {7, 3}, {E, M}},
         5,
         T(3),
         true,
         {{1, 1}, {5 | F, 3}, {7, 3}}},
        {"equal to the last, larger id", {{1, 1}, {2, 3}, {3, 4}}, 9, T(4), false, {{1, 1}, {2, 3}, {3, 4}}},
        {"equal to the last, smaller id",
         {{1, 1}, {2, 3}, {6, 4}},
         4,
         T(4),
         true,
         {{1, 1}, {2, 3}, {4 | F, 4}}},
        {"NaN", {{1, 1}, {E, M}, {E, M}}, 4, nan, false, {{1, 1}, {E, M}, {E, M}}},
    };
    for (const auto& c : cases) {
        L list = c.list;
        // When an entry goes in, the list's last slot falls off and the new entry carries
        // NEW_FLAG.
        EXPECT_EQ(graph_list_insert(std::span<GraphEntry<T>>(list), c.u, c.d), c.inserted) << c.what;
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].id, c.want[i].id) << c.what << " slot " << i;
            EXPECT_EQ(list[i].distance, c.want[i].distance) << c.what << " slot " << i;
        }
    }
}

TYPED_TEST(NnDescentTyped, ListHoldsFindsAnIdAtEveryPlace) {
    using T = TypeParam;
    // Lengths around the test's four-slot steps; ids with and without the
    // new flag.
    for (std::size_t k = 1; k <= 11; ++k) {
        std::vector<GraphEntry<T>> list;
        for (std::size_t s = 0; s < k; ++s)
            list.push_back({static_cast<std::uint32_t>(10 + s) | (s % 2 ? NEW_FLAG : 0u), static_cast<T>(1)});
        const std::span<const GraphEntry<T>> view(list);
        for (std::size_t s = 0; s < k; ++s) EXPECT_TRUE(graph_list_holds(view, 10 + s)) << k << " " << s;
        EXPECT_FALSE(graph_list_holds(view, 9));
        // Ids just below and just past the listed range, and an unrelated small id, are absent.
        EXPECT_FALSE(graph_list_holds(view, static_cast<std::uint32_t>(10 + k)));
        EXPECT_FALSE(graph_list_holds(view, 1));
    }
}

TEST(NnDescentCandidates, PrioritiesAndSelection) {
    // The priority of a pair does not depend on its order but does change with the third argument.
    EXPECT_EQ(nndescent_priority(3, 9, 5), nndescent_priority(9, 3, 5));
    EXPECT_NE(nndescent_priority(3, 9, 5), nndescent_priority(3, 9, 6));
    std::vector<SampledId> few = {{30, 9}, {10, 2}, {20, 5}};
    std::vector<std::uint32_t> row(60, 77);
    // With fewer entries than the cap of 60, all three are kept and written as ids ascending.
    EXPECT_EQ(select_join_candidates(few, 60, row.data()), 3u);
    EXPECT_EQ(std::vector<std::uint32_t>(row.begin(), row.begin() + 3),
              (std::vector<std::uint32_t>{2, 5, 9}));
    // Only as many slots as returned are written; slot 3 keeps its earlier value.
    EXPECT_EQ(row[3], 77u);
    // Of 80 entries the 60 of smallest priority stay, ids ascending.
    std::vector<SampledId> many;
    // Priorities come from nndescent_priority for the pairs (1000, i), so which 60 survive is
    // checked against a sort by priority.
    for (std::uint32_t i = 0; i < 80; ++i) many.push_back({nndescent_priority(1000, i, 1), i});
    std::vector<SampledId> by_priority = many;
    std::sort(by_priority.begin(), by_priority.end(),
              [](const SampledId& a, const SampledId& b) { return a.priority < b.priority; });
    std::vector<std::uint32_t> want;
    for (std::size_t i = 0; i < 60; ++i) want.push_back(by_priority[i].id);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(select_join_candidates(many, 60, row.data()), 60u);
    EXPECT_EQ(row, want);
    std::vector<SampledId> one = {{1, 1}};
    // A cap of zero keeps nothing.
    EXPECT_EQ(select_join_candidates(one, 0, row.data()), 0u);
}

TYPED_TEST(NnDescentTyped, SamplingReverseListsAndMarkOld) {
    using T = TypeParam;
    // Node 7 lists 3 as new; node 3 lists 7 and 5 as new and 6 as old; node 5 lists 3 as old.
    const std::size_t n = 8, k = 3;
    std::vector<GraphEntry<T>> graph = empty_graph<T>(n, k);
    auto set = [&](std::size_t a, std::vector<GraphEntry<T>> list) {
        std::copy(list.begin(), list.end(), graph.begin() + static_cast<std::ptrdiff_t>(a * k));
    };
    set(7, {{3 | NEW_FLAG, 1}, {E, std::numeric_limits<T>::max()}, {E, std::numeric_limits<T>::max()}});
    set(3, {{7 | NEW_FLAG, 1}, {5 | NEW_FLAG, 2}, {6, 3}});
    set(5, {{3, 2}, {E, std::numeric_limits<T>::max()}, {E, std::numeric_limits<T>::max()}});
    // One candidate slot per node and kind, so node 3 can keep only one of its two new neighbours.
    JoinCandidates cand(n, 1);
    nndescent_sample_candidates<T>(graph, n, k, 11, cand);
    EXPECT_EQ(cand.new_counts[7], 1u);
    EXPECT_EQ(cand.new_ids[7], 3u);
    EXPECT_EQ(cand.new_counts[3], 1u);  // one of 7 and 5, by priority
    EXPECT_EQ(cand.old_counts[3], 1u);
    // Node 3's single old neighbour, 6, is its old candidate.
    EXPECT_EQ(cand.old_ids[3], 6u);
    EXPECT_EQ(cand.new_counts[0], 0u);
    EXPECT_EQ(cand.old_counts[0], 0u);
    // Node 3 sampled the other of 7 and 5 than this one, so that the test
    // below meets both ways of losing the flag.
    const std::uint32_t sampled = cand.new_ids[3];
    const std::uint32_t other = sampled == 7 ? 5 : 7;
    // Reverse lists are stored in offset form: node a's reverse candidates lie between
    // rev_new_offsets[a] and rev_new_offsets[a + 1], hence n + 1 offsets.
    build_reverse_candidates(cand.new_ids, cand.new_counts, 1, n, cand.rev_new_offsets, cand.rev_new_ids);
    build_reverse_candidates(cand.old_ids, cand.old_counts, 1, n, cand.rev_old_offsets, cand.rev_old_ids);
    ASSERT_EQ(cand.rev_new_offsets.size(), n + 1);
    EXPECT_EQ(cand.rev_new_offsets[4] - cand.rev_new_offsets[3], 1u);  // 7 sampled 3
    EXPECT_EQ(cand.rev_new_ids[cand.rev_new_offsets[3]], 7u);
    // Node 3 sampled 6 as old, so 6's reverse old list holds 3.
    EXPECT_EQ(cand.rev_old_ids[cand.rev_old_offsets[6]], 3u);
    nndescent_mark_old<T>(std::span<GraphEntry<T>>(graph), k, cand);
    EXPECT_EQ(graph[7 * k].id, 3u);  // sampled by 7 itself
    // In 3's list: the sampled one loses its flag; 7 also does when 3 did
    // not sample it, since 7 sampled 3; 5 keeps it when not sampled.
    for (std::size_t j = 0; j < 2; ++j) {
        // NEIGHBOUR_ID_MASK removes the flag bit to compare the bare id.
        const std::uint32_t id = graph[3 * k + j].id & NEIGHBOUR_ID_MASK;
        const bool still_new = graph[3 * k + j].id & NEW_FLAG;
        EXPECT_EQ(still_new, id == other && other == 5) << id;
    }
    // Gathering merges forward and reverse lists without repeats.
    JoinCandidates g(10, 2);
    // Node 4's forward new candidates are 2 and 5.
    g.new_ids[4 * 2] = 2;
    g.new_ids[4 * 2 + 1] = 5;
    g.new_counts[4] = 2;
    g.rev_new_offsets.assign(11, 0);
    // Offsets are 0 up to node 4 and 3 from node 5 on, so only node 4 owns reverse entries, namely
    // 5, 9 and 2.
    for (std::size_t i = 5; i <= 10; ++i) g.rev_new_offsets[i] = 3;
    g.rev_new_ids = {5, 9, 2};
    std::vector<std::uint32_t> out;
    gather_join_candidates(g, 4, true, out);
    // The merged list holds 2, 5 and 9 once each, ascending, though 2 and 5 come from both lists.
    EXPECT_EQ(out, (std::vector<std::uint32_t>{2, 5, 9}));
}

// Rows 0, 1, 3, 7 on a line.
template <Real T> NNDescent<T> line_record(std::size_t k) {
    NNDescent<T> ix;
    ix.vectors_flat = {T(0), T(1), T(3), T(7)};
    ix.dim = 1;
    ix.n = 4;
    ix.k = k;
    return ix;
}

TYPED_TEST(NnDescentTyped, LocalJoinEmitsEachSideAgainstItsWorst) {
    using T = TypeParam;
    const NNDescent<T> ix = line_record<T>(1);
    std::vector<GraphEntry<T>> graph = empty_graph<T>(4, 1);
    // Node 3 lists 0 at distance 20, which becomes its threshold.
    graph[3] = {0, T(20)};  // node 3's worst: 20
    JoinCandidates cand(4, 2);
    // Node 0 has new candidates 1 and 2 and old candidate 3; pairs form among new ones and between
    // new and old ones.
    cand.new_ids[0] = 1;
    cand.new_ids[1] = 2;
    cand.new_counts[0] = 2;
    cand.old_ids[0] = 3;
    cand.old_counts[0] = 1;
    // Node 1 has only an old candidate: nothing to join.
    cand.old_ids[2] = 0;
    cand.old_counts[1] = 1;
    for (auto* off : {&cand.rev_new_offsets, &cand.rev_old_offsets}) off->assign(5, 0);
    JoinPartial<T> part;
    // Nodes 0 and 1 are folded with one slot per list. The three pairs of node 0 have distances
    // (1,2) = 4, (1,3) = 36 and (2,3) = 16. Nodes 1 and 2 have empty lists, so each receives
    // records for both of its pairs; node 3 receives 2 at 16, within its 20, but not 1 at 36.
    local_join_fold<T>(0, 2, graph, 1, cand, ix, part);
    std::vector<std::tuple<std::uint32_t, std::uint32_t, T>> got;
    for (const auto& u : part.flat()) got.emplace_back(u.target, u.neighbour, u.distance);
    std::sort(got.begin(), got.end());
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, T>> want = {
        {1, 2, T(4)}, {1, 3, T(36)}, {2, 1, T(4)}, {2, 3, T(16)}, {3, 2, T(16)}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(part.pairs_evaluated, 3u);
    EXPECT_EQ(part.nodes_processed, 2u);
    // Candidate lengths are 3 for node 0 and 1 for node 1, summing to 4 with a maximum of 3.
    EXPECT_EQ(part.candidate_len_sum, 4u);
    EXPECT_EQ(part.candidate_len_max, 3u);

    // Sorting groups by target, keeping the order within a target.
    UpdateArray<T> sorted;
    // Records are grouped by target across four nodes.
    sort_updates_by_target(part, 4, sorted);
    ASSERT_EQ(sorted.size(), 5u);
    for (std::size_t i = 1; i < sorted.size(); ++i) EXPECT_LE(sorted[i - 1].target, sorted[i].target);
    EXPECT_EQ(part.emitted, 5u);

    // Node 3 lists node 2 already (worst 16): its record is counted, not stored.
    graph[3] = {2 | NEW_FLAG, T(16)};
    // The pair (3, 2) at 16 equals node 3's worst and is still counted, since the threshold is
    // inclusive, but 2 is already listed and so is not stored.
    local_join_fold<T>(0, 2, graph, 1, cand, ix, part);
    got.clear();
    for (const auto& u : part.flat()) got.emplace_back(u.target, u.neighbour, u.distance);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::tuple<std::uint32_t, std::uint32_t, T>>{
                       {1, 2, T(4)}, {1, 3, T(36)}, {2, 1, T(4)}, {2, 3, T(16)}}));
    // The count stays at 5 while only 4 records are stored.
    EXPECT_EQ(part.emitted, 5u);
}

// On the matrix path the records follow the exact distances of the pairs the
// product lets through: what is counted and what is stored match a pairwise
// reference, with rows far from the origin and worst distances equal to pair
// distances, so that many pairs sit on the threshold.
TYPED_TEST(NnDescentTyped, MatrixPathJoinFollowsExactDistances) {
    using T = TypeParam;
    // Node 0 takes 40 new candidates, rows 1 to 40, and 7 old ones, rows 41 to 47, so it joins
    // with all 47 other rows.
    constexpr std::size_t n = 48, dim = 96, k = 4, fresh = 40;
    NNDescent<T> ix;
    ix.dim = dim;
    ix.n = n;
    ix.k = k;
    ix.metric = Dist::SquaredEuclidean;
    std::mt19937_64 gen(7);
    std::normal_distribution<double> nd;
    // Values centred at 8 keep rows far from the origin, where the product form of the distance
    // loses precision.
    for (std::size_t i = 0; i < n * dim; ++i) ix.vectors_flat.push_back(T(nd(gen) * 0.5 + 8.0));
    const auto dist = [&](std::size_t a, std::size_t b) {
        return kernels<T>().squared_euclidean(ix.vectors_flat.data() + a * dim,
                                              ix.vectors_flat.data() + b * dim, dim);
    };
    std::vector<GraphEntry<T>> graph = empty_graph<T>(n, k);
    for (std::size_t a = 0; a < n; ++a) {
        // Nodes that are multiples of 7 keep all slots empty, so their threshold is the type's
        // maximum.
        if (a % 7 == 0) continue;  // some lists keep their empty slots
        for (std::size_t j = 0; j < k; ++j) {
            // Node a lists the next k rows in cyclic order at their exact distances.
            const std::size_t b = (a + 1 + j) % n;
            graph[a * k + j] = {static_cast<std::uint32_t>(b), dist(a, b)};
        }
        // The worst distance: that of a pair the join forms, listed or not.
        const std::size_t c = (a * 5 + 3) % n == a ? (a + 2) % n : (a * 5 + 3) % n;
        graph[a * k + k - 1].distance = dist(a, c);
    }
    JoinCandidates cand(n, fresh);
    for (std::size_t i = 0; i < fresh; ++i) cand.new_ids[i] = static_cast<std::uint32_t>(1 + i);
    cand.new_counts[0] = fresh;
    for (std::size_t i = 0; i < n - 1 - fresh; ++i)
        cand.old_ids[i] = static_cast<std::uint32_t>(1 + fresh + i);
    cand.old_counts[0] = static_cast<std::uint32_t>(n - 1 - fresh);
    for (auto* off : {&cand.rev_new_offsets, &cand.rev_old_offsets}) off->assign(n + 1, 0);
    JoinPartial<T> part;
    local_join_fold<T>(0, 1, graph, k, cand, ix, part);

    using Rec = std::tuple<std::uint32_t, std::uint32_t, T>;
    std::vector<Rec> want, got;
    std::uint64_t emitted = 0;
    const auto offer = [&](std::uint32_t t, std::uint32_t u, T h) {
        // The reference rule: a record is counted when its exact distance is at most the target's
        // worst, and stored only if the neighbour is not already listed.
        if (!(h <= graph[t * k + k - 1].distance)) return;
        ++emitted;
        for (std::size_t j = 0; j < k; ++j)
            if (graph[t * k + j].id == u) return;
        want.emplace_back(t, u, h);
    };
    // The product's value decides which pairs are tried at all, the exact one the rest.
    const std::size_t m = n - 1;
    std::vector<T> dots(fresh * m), sq(m);
    const T* block = ix.vectors_flat.data() + dim;  // rows 1 .. n - 1, the candidates in order
    // Dot products of the 40 new candidates with all 47 candidates, in one matrix product.
    gemm_abt(fresh, m, dim, block, dim, block, dim, dots.data(), m);
    for (std::size_t i = 0; i < m; ++i) sq[i] = kernels<T>().dot(block + i * dim, block + i * dim, dim);
    // Each new candidate pairs with every later candidate, covering new-new pairs once and all
    // new-old pairs.
    for (std::uint32_t p = 1; p <= fresh; ++p)
        for (std::uint32_t q = p + 1; q < n; ++q) {
            // Squared distance from norms and dot product; values that are not positive, including
            // NaN, are clamped to zero.
            T approx = sq[p - 1] + sq[q - 1] - T(2) * dots[(p - 1) * m + (q - 1)];
            if (!(approx > T(0))) approx = T(0);
            // A pair is skipped only when its approximate distance exceeds both worsts; otherwise
            // the exact distance decides each side separately.
            if (approx > graph[p * k + k - 1].distance && approx > graph[q * k + k - 1].distance) continue;
            const T h = dist(p, q);
            offer(p, q, h);
            offer(q, p, h);
        }
    for (const auto& u : part.flat()) got.emplace_back(u.target, u.neighbour, u.distance);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(part.emitted, emitted);
    EXPECT_EQ(got, want);
    // Some counted records were already listed and not stored, and at least one record was stored.
    EXPECT_GT(emitted, want.size());
    EXPECT_FALSE(want.empty());
}

TYPED_TEST(NnDescentTyped, ApplyInsertsOnceAndCountsAccepted) {
    using T = TypeParam;
    const T M = std::numeric_limits<T>::max();
    // Two slots per node: node 0 holds 1 then an empty slot, node 1 is full with 0 and 3, nodes 2
    // and 3 are empty.
    std::vector<GraphEntry<T>> graph = {{1, 1}, {E, M}, {0, 2}, {3, 5}, {E, M}, {E, M}, {E, M}, {E, M}};
    const std::vector<GraphUpdate<T>> updates = {{0, 2, T(0.5)},  // into an empty slot, at its sorted place
                                                 {0, 2, T(0.5)},  // the same neighbour again: refused
                                                 {1, 2, T(9)},    // farther than a full list's last: refused
                                                 {3, 1, T(1)},
                                                 {3, 0, T(2)}};
    // Three of five updates are accepted: 2 goes in front of 1 in node 0 since 0.5 is below 1, and
    // node 3 gains 1 and 0 in distance order.
    EXPECT_EQ(nndescent_apply_updates<T>(updates, std::span<GraphEntry<T>>(graph), 2), 3u);
    EXPECT_EQ(graph[0].id, 2u | NEW_FLAG);
    EXPECT_EQ(graph[1].id, 1u);
    EXPECT_EQ(graph[2].id, 0u);
    EXPECT_EQ(graph[3].id, 3u);
    EXPECT_EQ(graph[6].id, 1u | NEW_FLAG);
    EXPECT_EQ(graph[7].id, 0u | NEW_FLAG);
    // An empty update list changes nothing and accepts nothing.
    EXPECT_EQ(nndescent_apply_updates<T>({}, std::span<GraphEntry<T>>(graph), 2), 0u);
}

// ---- Diversification ----------------------------------------------------------------

TYPED_TEST(NnDescentTyped, Diversification) {
    using T = TypeParam;
    NNDescent<T> ix;
    // Node 0 at the origin; 1 and 2 close together to its right; 3 below it.
    ix.vectors_flat = {T(0), T(0), T(1), T(0), T(1.1), T(0), T(0), T(-1.5)};
    ix.dim = 2;
    ix.n = 4;
    ix.k = 2;
    // Distances come from point_distance under the index's own metric.
    const auto d = [&](std::uint32_t a, std::uint32_t b) { return point_distance(ix, a, b); };
    const std::vector<GraphEntry<T>> graph = {{1, d(0, 1)}, {2, d(0, 2)}, {2, d(1, 2)}, {0, d(1, 0)},
                                              {1, d(2, 1)}, {0, d(2, 0)}, {0, d(3, 0)}, {1, d(3, 1)}};
    std::vector<std::uint32_t> plain;
    for (const auto& e : graph) plain.push_back(e.id);
    // A probability of zero, a negative one or NaN leaves every list as it is.
    for (const double p : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(nndescent_query_graph<T>(graph, 2, ix, 1, p), plain) << p;
    // At probability 1 every blocked candidate is set aside: 2 lies nearer to
    // the kept 1 than to 0, while 3 does not, so 0 keeps 1 and 3. Node 3 has
    // no candidate to spare and keeps both of its own.
    const std::vector<std::uint32_t> q = nndescent_query_graph<T>(graph, 2, ix, 1, 1.0);
    EXPECT_EQ(std::vector<std::uint32_t>(q.begin(), q.begin() + 2), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(std::vector<std::uint32_t>(q.begin() + 6, q.end()), (std::vector<std::uint32_t>{0, 1}));
}

// ---- Searches and extraction -----------------------------------------------------------

TEST(NnDescentSearch, BeamWidths) {
    // Default widths for a few k: 10 gives 50, 30 gives 60, 150 gives 200, 300 gives 300.
    EXPECT_EQ(nndescent_beam_width(10, std::nullopt), 50u);
    EXPECT_EQ(nndescent_beam_width(30, std::nullopt), 60u);
    EXPECT_EQ(nndescent_beam_width(150, std::nullopt), 200u);
    EXPECT_EQ(nndescent_beam_width(300, std::nullopt), 300u);
    // A given width of 5 with k = 10 yields 10.
    EXPECT_EQ(nndescent_beam_width(10, 5), 10u);
    EXPECT_EQ(nndescent_beam_width(0, 0), 0u);
}

TYPED_TEST(NnDescentTyped, ExtractionRows) {
    using T = TypeParam;
    NNDescent<T> ix = line_record<T>(2);
    const T M = std::numeric_limits<T>::max();
    // Two slots per node: node 0 lists 1 and 2, node 1 lists only 0, node 2 lists 1 and 0, node 3
    // lists 2 and 1.
    ix.graph = {{1, 1}, {2, 9}, {0, 1}, {E, M}, {1, 4}, {0, 9}, {2, 16}, {1, 36}};
    const auto ids = [](const KnnResult<T>& r) { return r.ids; };
    using Rows = std::vector<std::vector<std::size_t>>;
    // With self the node comes first and the count includes it, so k = 3 gives self plus both
    // listed neighbours, and node 1 gives only two ids.
    EXPECT_EQ(ids(nndescent_extract(ix, 3, true, false)), (Rows{{0, 1, 2}, {1, 0}, {2, 1, 0}, {3, 2, 1}}));
    EXPECT_EQ(ids(nndescent_extract(ix, 1, true, false)), (Rows{{0}, {1}, {2}, {3}}));
    EXPECT_EQ(ids(nndescent_extract(ix, 0, true, false)), (Rows{{}, {}, {}, {}}));
    // Without self, asking for 5 gives at most the 2 stored neighbours.
    EXPECT_EQ(ids(nndescent_extract(ix, 5, false, false)), (Rows{{1, 2}, {0}, {1, 0}, {2, 1}}));
    EXPECT_EQ(ids(nndescent_extract(ix, std::nullopt, true, false)),
              (Rows{{0, 1, 2}, {1, 0}, {2, 1, 0}, {3, 2, 1}}));
    const KnnResult<T> with = nndescent_extract(ix, 2, true, true);
    // Node 3's distances: zero for itself, then 16 to row 3.
    EXPECT_EQ((*with.dists)[3], (std::vector<T>{T(0), T(16)}));
    // Without the distance request the result carries no distances.
    EXPECT_FALSE(nndescent_extract(ix, 2, true, false).dists);
}

// ---- The saved record's load-time check ---------------------------------------------

TYPED_TEST(NnDescentTyped, LoadTimeCheckRefusesDamage) {
    using T = TypeParam;
    const RowMatrix<T> rows = fixture::generated_rows<T>(60, 4, 3, 1);
    // A small valid build with 60 rows and 5 slots per list, against which each damage is tried.
    const NNDescent<T> good =
        nndescent_build<T>(rows, Dist::SquaredEuclidean, 5, std::nullopt, 2, 2, T(0.001), T(0), 1, false);
    EXPECT_NO_THROW(RecordCodec<NNDescent<T>>::validate(good));
    const struct {
        const char* what;
        void (*damage)(NNDescent<T>&);
    } cases[] = {
        {"graph id beyond n", [](NNDescent<T>& ix) { ix.graph[7].id = 60; }},
        {"graph id with the flag", [](NNDescent<T>& ix) { ix.graph[7].id |= NEW_FLAG; }},
        {"flagged empty slot", [](NNDescent<T>& ix) { ix.graph[7].id = 0xffffffffu; }},
        {"short graph", [](NNDescent<T>& ix) { ix.graph.pop_back(); }},
        {"query graph id beyond n", [](NNDescent<T>& ix) { ix.query_graph[3] = 61; }},
        {"short query graph", [](NNDescent<T>& ix) { ix.query_graph.pop_back(); }},
        {"k too large", [](NNDescent<T>& ix) { ix.k = 6; }},
        {"original ids", [](NNDescent<T>& ix) { ix.original_ids[0] = 1; }},
        {"forest over other rows", [](NNDescent<T>& ix) { std::get<0>(ix.forest).n = 59; }},
        {"forest of another metric",
         [](NNDescent<T>& ix) {
             // The metric becomes cosine, with norms supplied, while the forest was built for
             // squared Euclidean distance.
             ix.metric = Dist::Cosine;
             ix.norms.assign(ix.n, T(1));
         }},
        {"kd forest under Euclidean distance",
         [](NNDescent<T>& ix) {
             // Replaces the forest with a kd forest built over the same rows.
             ix.forest =
                 Forest<T>(std::in_place_index<1>, kd_forest_build_trees<T>(ix.vectors_flat, ix.n, ix.dim, 1,
                                                                            Dist::SquaredEuclidean, 1));
         }},
        {"forest leaf outside its rows",
         [](NNDescent<T>& ix) { std::get<0>(ix.forest).leaf_indices[0] = 99; }},
    };
    for (const auto& c : cases) {
        // Each damage starts from a fresh copy of the valid record, so only one fault is present
        // at a time.
        NNDescent<T> ix = good;
        c.damage(ix);
        EXPECT_THROW(RecordCodec<NNDescent<T>>::validate(ix), DecodeFailure) << c.what;
    }
}

}  // namespace
}  // namespace brevanta
