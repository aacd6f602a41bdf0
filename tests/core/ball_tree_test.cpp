/*
 * Tests the CPU ball-tree index: the layout a build stores, inputs refused before any work, how a
 * node is split and how many random values it draws, identical results under different worker
 * counts, data that makes a very deep tree, exact search against brute force, search budgets, and
 * detection of damaged records. The helpers subtree_size and subtree_run rely on a preorder node
 * array, where a subtree of v fills nodes [v, v+size) and a leaf stores its first position in
 * child_a and its row count in child_b. expect_layout checks that layout rule by rule, and the
 * tests draw data and worker pools from the tree_helpers functions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>

#include "core/cpu/ball_tree.hpp"
#include "core/utils/dist.hpp"
#include "tree_helpers.hpp"

namespace brevanta {
namespace {

using testing_trees::brute_force;
using testing_trees::clustered;
using testing_trees::from_rows;
using testing_trees::in_pool;

// An empty typed fixture, so each TYPED_TEST runs once for float and once for double.
template <class T> class BallTreeTyped : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(BallTreeTyped, Reals);

// Counts the nodes under v, v included, by recursing through both children; a node with
// n_descendants equal to 1 is a leaf, so the recursion goes as deep as the tree.
template <Real T> std::size_t subtree_size(const BallTreeIndex<T>& ix, std::uint32_t v) {
    const BallNode<T>& node = ix.nodes[v];
    if (node.n_descendants == 1) return 1;
    return 1 + subtree_size(ix, node.child_a) + subtree_size(ix, node.child_b);
}

// [first, end) stored positions of a subtree: its leaves are one run.
template <Real T>
std::pair<std::size_t, std::size_t> subtree_run(const BallTreeIndex<T>& ix, std::uint32_t v) {
    // Because the subtree fills nodes v..v+size-1, scanning that range visits exactly its leaves;
    // a leaf with child_a 64 and child_b 10 widens the run to cover [64, 74).
    const std::size_t size = subtree_size(ix, v);
    std::size_t lo = std::numeric_limits<std::size_t>::max(), hi = 0;
    for (std::uint32_t i = v; i < v + size; ++i)
        if (ix.nodes[i].n_descendants == 1) {
            lo = std::min<std::size_t>(lo, ix.nodes[i].child_a);
            hi = std::max<std::size_t>(hi, std::size_t{ix.nodes[i].child_a} + ix.nodes[i].child_b);
        }
    return {lo, hi};
}

// Checks a built index against the rows it came from: storage sizes per metric, the permutation of
// rows, mean centres, radii that hold every row, and the preorder and leaf tiling rules.
template <Real T> void expect_layout(const BallTreeIndex<T>& ix, const RowMatrix<T>& data, Dist metric) {
    const std::size_t n = data.nrows, dim = data.ncols;
    // The streamed message is evaluated only when the assertion fails, so it dereferences the
    // optional only when it holds a problem.
    ASSERT_FALSE(ball_tree_index_problem(ix).has_value()) << *ball_tree_index_problem(ix);
    EXPECT_EQ(ix.root, 0u);
    EXPECT_EQ(ix.centers_data.size(), ix.nodes.size() * dim);
    // Only Cosine keeps one norm per centre and one per row; other metrics keep none.
    EXPECT_EQ(ix.centers_data_norm.size(), metric == Dist::Cosine ? ix.nodes.size() : 0u);
    EXPECT_EQ(ix.norms.size(), metric == Dist::Cosine ? n : 0u);
    for (std::size_t p = 0; p < n; ++p) {
        EXPECT_EQ(ix.leaf_indices[p], p);
        for (std::size_t d = 0; d < dim; ++d)
            ASSERT_EQ(ix.vectors_flat[p * dim + d], data.data[ix.original_ids[p] * dim + d]);
    }
    EXPECT_EQ(subtree_size(ix, 0), ix.nodes.size());
    std::size_t next_leaf = 0;
    const KernelSet<T>& K = kernels<T>();
    for (std::uint32_t i = 0; i < ix.nodes.size(); ++i) {
        const BallNode<T>& node = ix.nodes[i];
        EXPECT_EQ(node.center_idx, i);
        const auto [lo, hi] = subtree_run(ix, i);
        // The centre is the mean of the node's rows; every row lies inside the ball.
        const T* c = ix.centers_data.data() + std::size_t{i} * dim;
        for (std::size_t d = 0; d < dim; ++d) {
            // Starting scale at 1 keeps the tolerance at least 1e-4 absolute and lets it grow with
            // large coordinates.
            double mean = 0, scale = 1;
            for (std::size_t p = lo; p < hi; ++p) {
                const double v = static_cast<double>(ix.vectors_flat[p * dim + d]);
                mean += v;
                scale = std::max(scale, std::abs(v));
            }
            EXPECT_NEAR(static_cast<double>(c[d]), mean / static_cast<double>(hi - lo), 1e-4 * scale);
        }
        for (std::size_t p = lo; p < hi; ++p) {
            const T* x = ix.vectors_flat.data() + p * dim;
            // Under Euclidean the radius is compared with a squared distance, so radii are stored
            // in squared units.
            const T dist = metric == Dist::Cosine
                               ? cosine_from_dot(K.dot(c, x, dim), K.l2_norm(c, dim), K.l2_norm(x, dim))
                               : K.squared_euclidean(c, x, dim);
            EXPECT_LE(dist, node.radius);
        }
        if (node.n_descendants == 1) {
            // Leaves tile the stored positions in node order, rows ascending inside.
            EXPECT_EQ(node.child_a, next_leaf);
            // A leaf holds between 1 and 64 rows.
            EXPECT_GE(node.child_b, 1u);
            EXPECT_LE(node.child_b, 64u);
            next_leaf += node.child_b;
            for (std::size_t p = node.child_a + 1; p < next_leaf; ++p)
                EXPECT_LT(ix.original_ids[p - 1], ix.original_ids[p]);
        } else {
            // Preorder: the first child follows its parent directly, and the second follows the
            // first child's whole subtree.
            EXPECT_EQ(node.child_a, i + 1);
            EXPECT_EQ(node.child_b, i + 1 + subtree_size(ix, node.child_a));
        }
    }
    // The leaves together cover all n stored positions exactly once.
    EXPECT_EQ(next_leaf, n);
}

TYPED_TEST(BallTreeTyped, BuiltTreesKeepTheirLayout) {
    using T = TypeParam;
    for (const char* metric : {"euclidean", "cosine"}) {
        SCOPED_TRACE(metric);
        const RowMatrix<T> data = clustered<T>(2500, 5, 7, 1);
        const BallTreeIndex<T> ix = ball_tree_build(RowMatrix<T>(data), metric, 3);
        expect_layout(ix, data, *parse_metric(metric));
        // Leaves hold at most 64 rows, so 2500 rows need at least 40 leaves and 79 nodes; integer
        // arithmetic gives 5000/64 - 1 = 77 as the bound.
        EXPECT_GT(ix.nodes.size(), 2 * 2500 / 64 - 1);
    }
    // At most 64 rows: one leaf and the caller's order; 65 rows: a split.
    const RowMatrix<T> few = clustered<T>(64, 3, 2, 2);
    const BallTreeIndex<T> leaf = ball_tree_build(RowMatrix<T>(few), "euclidean", 1);
    ASSERT_EQ(leaf.nodes.size(), 1u);
    EXPECT_EQ(leaf.nodes[0].child_b, 64u);
    // A single leaf keeps the rows in the order they were given.
    EXPECT_EQ(leaf.vectors_flat, few.data);
    // 65 rows exceed one leaf, giving a root and two leaves.
    EXPECT_EQ(ball_tree_build(clustered<T>(65, 3, 2, 2), "euclidean", 1).nodes.size(), 3u);
    // No rows: one empty leaf whose centre is the mean of nothing.
    const BallTreeIndex<T> none = ball_tree_build(RowMatrix<T>{{}, 0, 3}, "cosine", 1);
    ASSERT_EQ(none.nodes.size(), 1u);
    // The only node is a leaf over zero rows with radius zero; its centre is NaN because the mean
    // divides zero by zero.
    EXPECT_EQ(none.nodes[0], (BallNode<T>{1, 0, 0, 0, T(0)}));
    EXPECT_TRUE(std::isnan(none.centers_data[0]));
}

// The metric is checked first: "L1" is refused and reported as manhattan even though the matrix
// also has zero columns.
TYPED_TEST(BallTreeTyped, RefusalsComeBeforeAnyWork) {
    using T = TypeParam;
    try {
        ball_tree_build(RowMatrix<T>{{}, 3, 0}, "L1", 1);
        ADD_FAILURE();
    } catch (const AnnError& e) {
        EXPECT_STREQ(e.what(), "Distance metric 'manhattan' is not supported for this method.");
    }
    // Zero columns are refused, and so are 2^31 rows, before any data is read.
    EXPECT_THROW(ball_tree_build(RowMatrix<T>{{}, 3, 0}, "euclidean", 1), RoutineError);
    EXPECT_THROW(ball_tree_build(RowMatrix<T>{{}, std::size_t{1} << 31, 1}, "euclidean", 1), RoutineError);
}

// The next output of a generator after `draws` consumed the same values.
template <class F> std::uint64_t next_after(std::uint64_t seed, F&& draws) {
    // Replays the given draws on a fresh generator from the same seed, so comparing its next
    // output with the tested generator's shows how many values the code under test consumed.
    ChaCha12Rng g(seed);
    draws(g);
    return g.next_u64();
}

TYPED_TEST(BallTreeTyped, SplitRulesAndDrawOrder) {
    using T = TypeParam;
    const std::vector<T> no_norms;
    // Item ids 0..m-1 in ascending order.
    const auto items_of = [](std::size_t m) {
        std::vector<std::uint32_t> v(m);
        std::iota(v.begin(), v.end(), 0u);
        return v;
    };
    {  // Zero rows under squared Euclidean: halves, no draw for the second pivot.
        // All 100 two-dimensional rows are zero, so every distance ties and the split gives items
        // 0..49 to the first side.
        const std::vector<T> rows(100 * 2, T(0));
        ChaCha12Rng g(5);
        const BallSplit<T> s =
            ball_split_node(rows.data(), 2, items_of(100), Dist::SquaredEuclidean, no_norms, g);
        EXPECT_EQ(s.first, std::vector<std::uint32_t>(items_of(50)));
        EXPECT_EQ(s.second.front(), 50u);
        EXPECT_EQ(s.radius, T(0));
        // Only the draw for the first pivot was consumed.
        EXPECT_EQ(g.next_u64(), next_after(5, [](ChaCha12Rng& r) { uniform_index(r, 100); }));
    }
    {  // Zero rows under Cosine: every distance is 1, so a 64-bit value is drawn.
        const std::vector<T> rows(100 * 2, T(0));
        const std::vector<T> norms(100, T(0));
        ChaCha12Rng g(5);
        const BallSplit<T> s = ball_split_node(rows.data(), 2, items_of(100), Dist::Cosine, norms, g);
        EXPECT_EQ(s.first.size(), 50u);
        // One draw for the first pivot plus one raw 64-bit value.
        EXPECT_EQ(g.next_u64(), next_after(5, [](ChaCha12Rng& r) {
                      uniform_index(r, 100);
                      r.next_u64();
                  }));
    }
    // Around 500 items: the proportional pivot (one more 64-bit draw) up to
    // 500, the farthest row (no draw) above.
    for (const std::size_t m : {499u, 500u, 501u, 502u}) {
        std::vector<T> rows(m);
        // Even i maps to 3i and odd i to i, so for example i=2 gives 6 and i=3 gives 3, which
        // spreads the one-dimensional rows unevenly.
        for (std::size_t i = 0; i < m; ++i) rows[i] = static_cast<T>(i % 2 ? i : 3 * i);
        ChaCha12Rng g(8);
        const BallSplit<T> s =
            ball_split_node(rows.data(), 1, items_of(m), Dist::SquaredEuclidean, no_norms, g);
        EXPECT_EQ(s.first.size() + s.second.size(), m);
        const bool proportional = m <= 500;
        // The number of values drawn changes between 500 and 501 items, as the comment above
        // describes.
        EXPECT_EQ(g.next_u64(), next_after(8,
                                           [&](ChaCha12Rng& r) {
                                               uniform_index(r, m);
                                               if (proportional) r.next_u64();
                                           }))
            << m;
    }
    {  // Two separated groups end up on two sides, each side in item order.
        std::vector<T> rows;
        // Even items lie at 0..198 and odd items at 1001..1199, two groups far apart.
        for (int i = 0; i < 200; ++i) rows.push_back(static_cast<T>(i % 2 ? 1000 + i : i));
        ChaCha12Rng g(1);
        const BallSplit<T> s =
            ball_split_node(rows.data(), 1, items_of(200), Dist::SquaredEuclidean, no_norms, g);
        const auto low = [&](std::uint32_t x) { return rows[x] < T(500); };
        // The first side holds only one group, whichever it is.
        EXPECT_TRUE(std::all_of(s.first.begin(), s.first.end(), low) ||
                    std::none_of(s.first.begin(), s.first.end(), low));
        EXPECT_EQ(s.first.size(), 100u);
        EXPECT_TRUE(std::is_sorted(s.first.begin(), s.first.end()));
        EXPECT_TRUE(std::is_sorted(s.second.begin(), s.second.end()));
    }
}

// The whole index must compare equal whether it is built on 1, 2 or 4 workers, while a different
// seed must change the stored order.
TYPED_TEST(BallTreeTyped, SameRecordUnderOneTwoAndFourWorkers) {
    using T = TypeParam;
    const RowMatrix<T> data = clustered<T>(4000, 4, 9, 4);
    for (const char* metric : {"euclidean", "cosine"}) {
        const auto build = [&] { return ball_tree_build(RowMatrix<T>(data), metric, 21); };
        const BallTreeIndex<T> one = in_pool(1, build);
        EXPECT_EQ(in_pool(2, build), one);
        EXPECT_EQ(in_pool(4, build), one);
        EXPECT_NE(ball_tree_build(RowMatrix<T>(data), metric, 22).original_ids, one.original_ids);
    }
}

TYPED_TEST(BallTreeTyped, AdversarialDataBuildsWithoutDeepRecursion) {
    using T = TypeParam;
    // Geometric spacing splits off a few rows at a time; duplicates beside a
    // few distinct rows tie in every partition.
    constexpr bool single = std::is_same_v<T, float>;
    // float takes fewer geometric rows because its range is smaller.
    const std::size_t n = single ? 1400 : 9000;
    // For float, 1.06^1400 is about 2.7e35, scaled to 2.7e17, and its square of about 7e34 stays
    // below float's maximum of about 3.4e38.
    const double scale = single ? 1e-18 : 1e-150;  // keeps the squares inside the type's range
    RowMatrix<T> geometric{{}, n, 1};
    for (std::size_t i = 0; i < n; ++i)
        geometric.data.push_back(static_cast<T>(scale * std::pow(1.06, static_cast<double>(i))));
    RowMatrix<T> duplicates{std::vector<T>(50000 * 2, T(1)), 50000, 2};
    // Only the first 2000 rows get distinct x values, so row 1 and rows 2000..49999 are all (1,1):
    // 48001 identical rows.
    for (std::size_t i = 0; i < 2000; ++i) duplicates.data[i * 2] = static_cast<T>(i);
    for (const RowMatrix<T>* data : {&geometric, &duplicates}) {
        const BallTreeIndex<T> ix =
            in_pool(2, [&] { return ball_tree_build(RowMatrix<T>(*data), "euclidean", 1); });
        expect_layout(ix, *data, Dist::SquaredEuclidean);
        std::size_t depth = 0;
        // An explicit stack of (node, depth) pairs measures the deepest level.
        std::vector<std::pair<std::uint32_t, std::size_t>> stack{{0, 0}};
        while (!stack.empty()) {
            auto [v, d] = stack.back();
            stack.pop_back();
            depth = std::max(depth, d);
            if (ix.nodes[v].n_descendants != 1) {
                stack.push_back({ix.nodes[v].child_a, d + 1});
                stack.push_back({ix.nodes[v].child_b, d + 1});
            }
        }
        // The geometric rows make a tree far deeper than a balanced one.
        if (data == &geometric) {
            // Balanced leaves of 64 rows would need only about 5 levels for 1400 rows, so a depth
            // above 60 shows the tree is far from balanced yet builds.
            EXPECT_GT(depth, 60u);
        }
    }
}

TYPED_TEST(BallTreeTyped, SearchesMatchBruteForce) {
    using T = TypeParam;
    const RowMatrix<T> data = clustered<T>(3000, 6, 10, 5);
    const RowMatrix<T> queries = clustered<T>(40, 6, 10, 6);
    for (const char* metric : {"euclidean", "cosine"}) {
        SCOPED_TRACE(metric);
        const BallTreeIndex<T> ix = ball_tree_build(RowMatrix<T>(data), metric, 11);
        const KnnResult<T> want = brute_force(data, queries, 10, metric);
        // A budget of 2^30 covers all 3000 rows, so the search must return exactly the brute-force
        // neighbours.
        const KnnResult<T> got = query_ball_tree_index(ix, RowMatrix<T>(queries), 10, 1u << 30, true, false);
        EXPECT_EQ(got.ids, want.ids);
        for (std::size_t q = 0; q < queries.nrows; ++q)
            for (std::size_t j = 0; j < 10; ++j) EXPECT_NEAR((*got.dists)[q][j], (*want.dists)[q][j], 1e-4);
    }
}

TYPED_TEST(BallTreeTyped, BudgetsAndSelfQuery) {
    using T = TypeParam;
    struct Budget {
        std::size_t n;
        std::uint64_t budget;
    };
    // The expected budgets follow n / 20 in integer division: 12345 / 20 = 617 and 19 / 20 = 0.
    for (const Budget b : {Budget{0, 0}, {19, 0}, {20, 1}, {39, 1}, {40, 2}, {1000, 50}, {12345, 617}})
        EXPECT_EQ(ball_tree_default_budget(b.n), b.budget) << b.n;
    const RowMatrix<T> small = clustered<T>(19, 2, 2, 3);
    const BallTreeIndex<T> tiny = ball_tree_build(RowMatrix<T>(small), "euclidean", 1);
    const std::span<const T> q0(small.data.data(), 2);
    // With 19 rows the default budget is 0, so no row is scored.
    EXPECT_TRUE(ball_tree_search(tiny, q0, 3, std::nullopt).ids.empty());
    // A huge k takes no more room than the rows: every row once.
    EXPECT_EQ(ball_tree_search(tiny, q0, std::size_t{1} << 62, 1).ids.size(), 19u);
    // k of 0 with budget 0 returns nothing, while k of 0 with a positive budget throws
    // InternalError.
    EXPECT_TRUE(ball_tree_search(tiny, q0, 0, 0).ids.empty());
    EXPECT_THROW(ball_tree_search(tiny, q0, 0, 5), InternalError);

    RowMatrix<T> data = clustered<T>(900, 3, 4, 8);
    // Row 600 becomes a copy of row 5, giving two equal rows.
    std::copy_n(data.row(5), 3, data.row(600));
    const BallTreeIndex<T> ix = ball_tree_build(RowMatrix<T>(data), "euclidean", 4);
    // The default budget of 45 scores the one leaf the descent reaches.
    const KnnRow<T> one = ball_tree_search(ix, std::span<const T>(data.row(9), 3), 100, std::nullopt);
    EXPECT_GE(one.ids.size(), 1u);
    EXPECT_LE(one.ids.size(), 64u);
    // The query is row 9 itself, at distance zero.
    EXPECT_EQ(one.ids[0], 9u);
    // With k of 2 each row's nearest is itself, except row 600, which ties with row 5.
    const KnnResult<T> self = ball_tree_query_self(ix, 2, 1u << 20, true, false);
    for (std::size_t i = 0; i < 900; ++i) {
        if (i != 600) {
            EXPECT_EQ(self.ids[i][0], i);
        }
    }
    // Equal rows: the one stored first leads both answers.
    const auto stored = [&](std::size_t id) {
        return std::find(ix.original_ids.begin(), ix.original_ids.end(), id) - ix.original_ids.begin();
    };
    // The tie goes to whichever of the two equal rows comes first in stored order.
    const std::size_t first = stored(5) < stored(600) ? 5 : 600;
    EXPECT_EQ(self.ids[600][0], first);
    EXPECT_EQ(self.ids[5][0], first);
    try {
        // A 4-value query against a 3-dimensional index must be refused with both sizes named.
        ball_tree_search(ix, std::span<const T>(data.data.data(), 4), 1, std::nullopt);
        ADD_FAILURE();
    } catch (const AnnError& e) {
        EXPECT_STREQ(e.what(), "The query dimensions (4) are not equal to the index dimensions (3).");
    }
}

TYPED_TEST(BallTreeTyped, DamagedRecordsAreNamed) {
    using T = TypeParam;
    // A 500-row cosine build whose root must be internal, so damaging its children is meaningful.
    const BallTreeIndex<T> good = ball_tree_build(clustered<T>(500, 3, 3, 9), "cosine", 1);
    ASSERT_FALSE(ball_tree_index_problem(good).has_value());
    ASSERT_EQ(good.nodes[0].n_descendants, 2u);
    std::uint32_t leaf = 0;
    while (good.nodes[leaf].n_descendants != 1) ++leaf;
    const std::vector<std::pair<std::string, std::function<void(BallTreeIndex<T>&)>>> cases = {
        {"child outside",
         [&](auto& ix) { ix.nodes[0].child_b = static_cast<std::uint32_t>(ix.nodes.size()); }},
        {"cycle", [&](auto& ix) { ix.nodes[0].child_a = 0; }},
        {"shared subtree", [&](auto& ix) { ix.nodes[0].child_b = ix.nodes[0].child_a; }},
        {"leaf run outside", [&](auto& ix) { ix.nodes[leaf].child_a = 499; }},
        {"centre outside",
         [&](auto& ix) { ix.nodes[leaf].center_idx = static_cast<std::uint32_t>(ix.nodes.size()); }},
        {"root outside", [&](auto& ix) { ix.root = static_cast<std::uint32_t>(ix.nodes.size()); }},
        {"entry outside", [&](auto& ix) { ix.leaf_indices[7] = 500; }},
        {"ids", [&](auto& ix) { ix.original_ids[3] = 500; }},
        {"metric", [&](auto& ix) { ix.metric = Dist::Manhattan; }},
        {"centre norms", [&](auto& ix) { ix.centers_data_norm.pop_back(); }},
        {"centres", [&](auto& ix) { ix.centers_data.pop_back(); }},
    };
    for (const auto& [name, damage] : cases) {
        // Each case damages a fresh copy of the good index, so one problem is tested at a time.
        BallTreeIndex<T> ix = good;
        damage(ix);
        EXPECT_TRUE(ball_tree_index_problem(ix).has_value()) << name;
    }
}

}  // namespace
}  // namespace brevanta
