#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>

#include "core/cpu/kd_forest.hpp"
#include "core/utils/rng.hpp"
#include "fixtures.hpp"
#include "tree_helpers.hpp"

namespace brevanta {
namespace {

using testing_trees::brute_force;
using testing_trees::clustered;
using testing_trees::from_rows;
using testing_trees::in_pool;

template <class T> class KdForestTyped : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KdForestTyped, Reals);

// The rows a subtree's leaves hold, in leaf order.
template <Real T> std::vector<std::size_t> subtree_rows(const KdTreeIndex<T>& ix, std::uint32_t v) {
    std::vector<std::size_t> out;
    std::vector<std::uint32_t> stack{v};
    while (!stack.empty()) {
        const KdFlatNode<T>& node = ix.nodes[stack.back()];
        stack.pop_back();
        if (node.n_descendants == 1) {
            for (std::size_t e = node.child_a; e < std::size_t{node.child_a} + node.child_b; ++e)
                out.push_back(ix.leaf_indices[e]);
        } else {
            stack.push_back(node.child_b);
            stack.push_back(node.child_a);
        }
    }
    return out;
}

template <Real T> std::size_t subtree_size(const KdTreeIndex<T>& ix, std::uint32_t v) {
    const KdFlatNode<T>& node = ix.nodes[v];
    if (node.n_descendants == 1) return 1;
    return 1 + subtree_size(ix, node.child_a) + subtree_size(ix, node.child_b);
}

// Every structural promise of a built forest over `data`.
// `small_leaves`: every leaf holds at most 64 rows (data that can always be split).
template <Real T>
void expect_layout(const KdTreeIndex<T>& ix, const RowMatrix<T>& data, Dist metric,
                   bool small_leaves = true) {
    const std::size_t n = data.nrows, dim = data.ncols;
    ASSERT_FALSE(kd_tree_index_problem(ix).has_value()) << *kd_tree_index_problem(ix);
    ASSERT_EQ(ix.roots.size(), ix.n_trees);
    ASSERT_EQ(ix.leaf_indices.size(), n * ix.n_trees);
    // Stored rows are the caller's rows under original_ids, norms follow them.
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t d = 0; d < dim; ++d)
            ASSERT_EQ(ix.vectors_flat[p * dim + d], data.data[ix.original_ids[p] * dim + d]);
    EXPECT_EQ(ix.norms.size(), metric == Dist::Cosine ? n : 0u);
    std::size_t expected_root = 0;
    for (std::size_t t = 0; t < ix.n_trees; ++t) {
        const std::uint32_t root = ix.roots[t];
        EXPECT_EQ(root, expected_root);
        const std::size_t size = subtree_size(ix, root);
        expected_root += size;
        for (std::uint32_t i = root; i < root + size; ++i) {
            const KdFlatNode<T>& node = ix.nodes[i];
            if (node.n_descendants == 1) {
                if (small_leaves) {
                    EXPECT_LE(node.child_b, 64u);
                }
                // Members of a leaf keep ascending caller rows.
                for (std::size_t e = node.child_a + 1; e < std::size_t{node.child_a} + node.child_b; ++e)
                    EXPECT_LT(ix.original_ids[ix.leaf_indices[e - 1]], ix.original_ids[ix.leaf_indices[e]]);
                continue;
            }
            // Pre-order: the first child follows, the second after its subtree.
            EXPECT_EQ(node.child_a, i + 1);
            EXPECT_EQ(node.child_b, i + 1 + subtree_size(ix, node.child_a));
            if (metric == Dist::Cosine) continue;
            for (const std::size_t p : subtree_rows(ix, node.child_a))
                EXPECT_LT(ix.vectors_flat[p * dim + node.split_dim], node.split_val);
            for (const std::size_t p : subtree_rows(ix, node.child_b))
                EXPECT_GE(ix.vectors_flat[p * dim + node.split_dim], node.split_val);
        }
        // Each tree's leaves list every row once; the first tree's in stored order.
        std::vector<std::size_t> rows = subtree_rows(ix, root);
        ASSERT_EQ(rows.size(), n);
        if (t == 0) {
            std::vector<std::size_t> iota(n);
            std::iota(iota.begin(), iota.end(), std::size_t{0});
            EXPECT_EQ(rows, iota);
        }
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(std::adjacent_find(rows.begin(), rows.end()), rows.end());
    }
    EXPECT_EQ(expected_root, ix.nodes.size());
}

TYPED_TEST(KdForestTyped, BuiltForestsKeepTheirLayout) {
    using T = TypeParam;
    for (const char* metric : {"euclidean", "cosine", "manhattan"}) {
        SCOPED_TRACE(metric);
        const RowMatrix<T> data = clustered<T>(1500, 7, 6, 1);
        const KdTreeIndex<T> ix = kd_forest_build(RowMatrix<T>(data), metric, 4, 9);
        const Dist m = *parse_metric(metric);
        EXPECT_EQ(ix.metric, m);
        EXPECT_GT(ix.nodes.size(), 4u * 20);
        expect_layout(ix, data, m);
    }
}

TYPED_TEST(KdForestTyped, SmallAndEmptyForests) {
    using T = TypeParam;
    const RowMatrix<T> few = clustered<T>(64, 3, 2, 2);
    struct Case {
        RowMatrix<T> data;
        std::uint64_t trees;
        std::size_t nodes;
    };
    const std::vector<Case> cases = {
        {few, 3, 3},                         // at most 64 rows: one leaf per tree
        {RowMatrix<T>{{}, 0, 4}, 2, 2},      // no rows: one empty leaf per tree
        {RowMatrix<T>{{}, 100, 0}, 2, 2},    // no columns: nothing to split on
        {clustered<T>(300, 3, 3, 3), 0, 0},  // no trees: the caller's order
    };
    for (const Case& c : cases) {
        const KdTreeIndex<T> ix = kd_forest_build(RowMatrix<T>(c.data), "cosine", c.trees, 5);
        expect_layout(ix, c.data, Dist::Cosine, c.data.ncols > 0);
        EXPECT_EQ(ix.nodes.size(), c.nodes);
        std::vector<std::size_t> iota(c.data.nrows);
        std::iota(iota.begin(), iota.end(), std::size_t{0});
        if (c.nodes <= c.trees) {
            EXPECT_EQ(ix.original_ids, iota);
            EXPECT_EQ(ix.vectors_flat, c.data.data);
        }
        for (const KdFlatNode<T>& node : ix.nodes) {
            if (node.n_descendants == 1) {
                EXPECT_EQ(node.split_dim, 0);
            }
        }
        // A forest without trees answers nothing; otherwise k rows when there are k.
        const std::vector<T> q(c.data.ncols, T(1));
        EXPECT_EQ(kd_forest_search(ix, std::span<const T>(q), 3, 1000).ids.size(),
                  std::min<std::size_t>(3, c.trees > 0 ? c.data.nrows : 0));
    }
}

// One tree over rows of a single coordinate (or more): the root node.
template <Real T> KdTree<T> tree_of(const std::vector<std::vector<double>>& rows, std::uint64_t seed = 3) {
    const RowMatrix<T> m = from_rows<T>(rows);
    return kd_tree_task<T>(seed, m.data.data(), m.ncols, m.nrows);
}

std::vector<std::vector<double>> column(const std::vector<double>& values) {
    std::vector<std::vector<double>> rows;
    for (double v : values) rows.push_back({v});
    return rows;
}

TYPED_TEST(KdForestTyped, SplitRules) {
    using T = TypeParam;
    const auto count = [](std::size_t n) {
        std::vector<double> v(n);
        std::iota(v.begin(), v.end(), 0.0);
        return v;
    };
    {  // 64 rows are a leaf; 65 and 128 rows split on the median of all rows.
        EXPECT_EQ(tree_of<T>(column(count(64))).nodes.size(), 1u);
        for (const std::size_t m : {65u, 128u}) {
            const KdTree<T> t = tree_of<T>(column(count(m)));
            ASSERT_FALSE(t.nodes[0].leaf);
            EXPECT_EQ(t.nodes[0].split_val, static_cast<T>(m / 2));
            EXPECT_EQ(t.nodes[t.nodes[0].left].count, m / 2);
        }
    }
    {  // 1, 2, 3, 4 in blocks of 25: the threshold is 3, ones and twos go left.
        std::vector<double> v;
        for (double x : {1.0, 2.0, 3.0, 4.0}) v.insert(v.end(), 25, x);
        const KdTree<T> t = tree_of<T>(column(v));
        EXPECT_EQ(t.nodes[0].split_val, T(3));
        const KdTreeNode<T>& left = t.nodes[t.nodes[0].left];
        ASSERT_TRUE(left.leaf);
        EXPECT_EQ(left.count, 50u);
        EXPECT_TRUE(std::is_sorted(t.items.begin(), t.items.begin() + 50));
        EXPECT_EQ(t.items[0], 0u);
    }
    {  // Equal rows cannot be split, whatever their number.
        const KdTree<T> t = tree_of<T>(std::vector<std::vector<double>>(500, {1.0, -2.0, 3.0}));
        ASSERT_EQ(t.nodes.size(), 1u);
        EXPECT_EQ(t.nodes[0].count, 500u);
    }
    {  // NaN coordinates neither widen a spread nor go left.
        std::vector<double> v = count(200);
        for (std::size_t i = 0; i < 200; i += 3) v[i] = std::numeric_limits<double>::quiet_NaN();
        const KdTree<T> t = tree_of<T>(column(v));
        ASSERT_FALSE(t.nodes[0].leaf);
        std::size_t leaves_rows = 0;
        for (const KdTreeNode<T>& node : t.nodes) leaves_rows += node.leaf ? node.count : 0;
        EXPECT_EQ(leaves_rows, 200u);
    }
}

// Where the right subtree's items start: the left child's row count.
template <Real T> std::size_t left_count(const KdTree<T>& t) {
    std::size_t v = t.nodes[0].right;
    while (!t.nodes[v].leaf) v = t.nodes[v].left;
    return t.nodes[v].begin;
}

TYPED_TEST(KdForestTyped, TiedMediansSplitPastTheTie) {
    using T = TypeParam;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<std::vector<double>> rows;
        std::vector<std::size_t> dims;  // the coordinates it may split on
        double split_val;
        std::size_t left;
    };
    std::vector<Case> cases;
    {
        std::vector<double> v(60, 0.0);
        v.insert(v.end(), 20, 1.0);
        cases.push_back({"60 zeros and 20 ones", column(v), {0}, 1, 60});
    }
    {
        std::vector<std::vector<double>> rows;
        for (int i = 0; i < 80; ++i) {
            const double big = i < 60 ? 0.0 : 100.0;
            rows.push_back({big, big, big, static_cast<double>(i)});
        }
        cases.push_back({"the narrower fourth coordinate is never tried", rows, {0, 1, 2}, 100, 60});
    }
    {
        std::vector<std::vector<double>> rows;
        for (int i = 0; i < 100; ++i) {
            const double x = i;
            rows.push_back({i < 70 ? 0 : x, i < 55 ? 0 : x, i < 80 ? 0 : x});
        }
        cases.push_back({"the most even of three tied coordinates", rows, {1}, 55, 55});
        for (auto& r : rows) std::swap(r[0], r[1]);
        cases.push_back({"the same, moved first", rows, {0}, 55, 55});
    }
    {
        std::vector<double> v(60, nan);
        for (int i = 1; i <= 40; ++i) v.push_back(i);
        cases.push_back({"a median of NaN: the numbers divide", column(v), {0}, 40, 39});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const KdTree<T> t = tree_of<T>(c.rows);
        ASSERT_FALSE(t.nodes[0].leaf);
        EXPECT_NE(std::find(c.dims.begin(), c.dims.end(), t.nodes[0].split_dim), c.dims.end());
        EXPECT_EQ(t.nodes[0].split_val, static_cast<T>(c.split_val));
        EXPECT_EQ(left_count(t), c.left);
        for (std::size_t i = 0; i < t.items.size(); ++i)
            EXPECT_EQ(i < c.left, c.rows[t.items[i]][t.nodes[0].split_dim] < c.split_val) << i;
    }
}

// Every column 0 or 255, so every spread is 255: most columns are 255 in one
// row of 20, the last three in every other row. Up to 20 columns the tie
// keeps the first three; past 20 it goes to the columns that vary most.
TYPED_TEST(KdForestTyped, EqualSpreadsPastTwentyColumnsGoToTheMostVaried) {
    using T = TypeParam;
    for (const std::size_t dim : {20u, 24u}) {
        SCOPED_TRACE(dim);
        std::vector<std::vector<double>> rows(100, std::vector<double>(dim));
        for (std::size_t i = 0; i < rows.size(); ++i)
            for (std::size_t d = 0; d < dim; ++d)
                rows[i][d] = (d + 3 < dim ? (i + d) % 20 == 0 : (i + d) % 2 == 0) ? 255 : 0;
        const KdTree<T> t = tree_of<T>(rows);
        ASSERT_FALSE(t.nodes[0].leaf);
        if (dim == 20)
            EXPECT_LT(t.nodes[0].split_dim, 3u);
        else
            EXPECT_GE(t.nodes[0].split_dim, dim - 3);
    }
}

// Image-like rows on a blank background: 20 x 20 pixels, most of them 0, each
// row one of six bars of textured values, shifted by up to a pixel either way.
// No two rows are equal.
template <Real T> RowMatrix<T> blank_background(std::size_t n) {
    constexpr std::size_t side = 20;
    RowMatrix<T> m{std::vector<T>(n * side * side, T(0)), n, side * side};
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t shape = i % 6, shift = (i / 6) % 3;
        const std::size_t top = 2 + 2 * shape + shift, left = 3 + shape + (i / 18) % 3;
        for (std::size_t y = top; y < top + 4; ++y)
            for (std::size_t x = left; x < left + 8 + shape; ++x)
                m.data[i * side * side + y * side + x] = static_cast<T>(1 + (x * 37 + y * 11 + i * 7) % 255);
    }
    return m;
}

TYPED_TEST(KdForestTyped, BlankBackgroundsGiveSmallLeaves) {
    using T = TypeParam;
    const RowMatrix<T> data = blank_background<T>(3000);
    std::size_t zeros = 0;
    for (const T v : data.data) zeros += v == T(0);
    ASSERT_GT(zeros, data.data.size() * 8 / 10);
    const RowMatrix<T> queries = blank_background<T>(3020);
    const RowMatrix<T> held_out{std::vector<T>(queries.data.end() - 20 * 400, queries.data.end()), 20, 400};
    for (const char* metric : {"euclidean", "cosine", "manhattan"}) {
        SCOPED_TRACE(metric);
        const KdTreeIndex<T> ix = kd_forest_build(RowMatrix<T>(data), metric, 3, 4);
        expect_layout(ix, data, *parse_metric(metric));
        // The bound alone stops an unlimited search: the exact distances.
        const KnnResult<T> want = brute_force(data, held_out, 5, metric);
        const KnnResult<T> got = query_kd_forest_index(ix, RowMatrix<T>(held_out), 5, 1u << 30, true, false);
        for (std::size_t q = 0; q < held_out.nrows; ++q)
            for (std::size_t j = 0; j < 5; ++j) EXPECT_NEAR((*got.dists)[q][j], (*want.dists)[q][j], 1e-3);
    }
}

// A whole tree against one part of another, its nodes from `node_base` and
// its items from `item_base` on.
template <Real T>
void expect_part(const KdTree<T>& whole, std::size_t node_base, std::size_t item_base,
                 const KdTree<T>& part) {
    ASSERT_LE(node_base + part.nodes.size(), whole.nodes.size());
    for (std::size_t j = 0; j < part.nodes.size(); ++j) {
        const KdTreeNode<T>& w = whole.nodes[node_base + j];
        const KdTreeNode<T>& p = part.nodes[j];
        ASSERT_EQ(w.leaf, p.leaf) << j;
        if (w.leaf) {
            EXPECT_EQ(w.begin - item_base, p.begin) << j;
            EXPECT_EQ(w.count, p.count) << j;
        } else {
            EXPECT_EQ(w.split_dim, p.split_dim) << j;
            EXPECT_EQ(w.split_val, p.split_val) << j;
            EXPECT_EQ(w.left - node_base, p.left) << j;
            EXPECT_EQ(w.right - node_base, p.right) << j;
        }
    }
    EXPECT_TRUE(std::equal(part.items.begin(), part.items.end(), whole.items.begin() + item_base));
}

TYPED_TEST(KdForestTyped, SplittingPastATieDrawsNothingExtra) {
    using T = TypeParam;
    // Three columns mostly 0 (65, 75 and 85 % of rows), otherwise 1..1000:
    // every sample median of the root is 0, its minimum.
    constexpr std::size_t n = 1000, dim = 3;
    std::vector<T> rows(n * dim);
    std::uint64_t state = 5;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t d = 0; d < dim; ++d) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const std::uint64_t r = state >> 33;
            rows[i * dim + d] = r % 100 < 65 + 10 * d ? T(0) : static_cast<T>(1 + (r >> 7) % 1000);
        }
    const std::uint64_t seed = 21;
    const KdTree<T> whole = kd_tree_task<T>(seed, rows.data(), dim, n);
    const KdTreeNode<T>& root = whole.nodes[0];
    ASSERT_FALSE(root.leaf);
    // The tie at 0 went left whole, with the few unsampled values below the
    // smallest sampled one above it.
    const std::size_t n_left = left_count(whole);
    std::size_t zeros = 0;
    for (std::size_t i = 0; i < n; ++i) zeros += rows[i * dim + root.split_dim] == T(0);
    ASSERT_GT(zeros, n / 2);
    ASSERT_LT(n_left, zeros + n / 20);
    ASSERT_GT(n - n_left, 128u);

    // The root draws its 128 sample rows and the shuffle of its three
    // coordinates; then each child is a tree of its own rows built from the
    // generator where the draws before it left off, the left child first.
    ChaCha12Rng gen(seed);
    for (int i = 0; i < 128; ++i) uniform_index(gen, n);
    uniform_index(gen, 3);
    uniform_index(gen, 2);
    // Each child receives its rows in ascending order.
    std::vector<std::uint32_t> left_items(whole.items.begin(), whole.items.begin() + n_left);
    std::vector<std::uint32_t> right_items(whole.items.begin() + n_left, whole.items.end());
    std::sort(left_items.begin(), left_items.end());
    std::sort(right_items.begin(), right_items.end());
    const KdTree<T> left = kd_build_tree<T>(rows.data(), dim, left_items, gen);
    const KdTree<T> right = kd_build_tree<T>(rows.data(), dim, right_items, gen);
    EXPECT_EQ(root.left, 1u);
    EXPECT_EQ(root.right, 1 + left.nodes.size());
    EXPECT_EQ(whole.nodes.size(), 1 + left.nodes.size() + right.nodes.size());
    expect_part(whole, 1, 0, left);
    expect_part(whole, root.right, n_left, right);
}

TYPED_TEST(KdForestTyped, SameRecordUnderOneTwoAndFourWorkers) {
    using T = TypeParam;
    const RowMatrix<T> data = clustered<T>(3000, 5, 8, 4);
    for (const char* metric : {"euclidean", "cosine"}) {
        const auto build = [&] { return kd_forest_build(RowMatrix<T>(data), metric, 6, 77); };
        const KdTreeIndex<T> one = in_pool(1, build);
        EXPECT_EQ(in_pool(2, build), one);
        EXPECT_EQ(in_pool(4, build), one);
        // Another seed gives another forest.
        EXPECT_NE(kd_forest_build(RowMatrix<T>(data), metric, 6, 78).nodes, one.nodes);
    }
    // The entry of the descent graphs builds the same record from a parsed metric.
    EXPECT_EQ(kd_forest_build_trees<T>(data.data, data.nrows, data.ncols, 6, Dist::Cosine, 77),
              kd_forest_build(RowMatrix<T>(data), "cosine", 6, 77));
    EXPECT_THROW(kd_forest_build_trees<T>(data.data, data.nrows + 1, data.ncols, 6, Dist::Cosine, 77),
                 InternalError);
}

TYPED_TEST(KdForestTyped, AdversarialDataBuildsWithoutDeepRecursion) {
    using T = TypeParam;
    // Geometric spacing and a heap of duplicates beside a few distinct rows.
    RowMatrix<T> geometric{{}, 0, 2};
    for (int i = 0; i < 4000; ++i) {
        const double x = std::pow(1.02, i);
        geometric.data.push_back(static_cast<T>(x));
        geometric.data.push_back(static_cast<T>(i % 7 == 0 ? x : -x));
    }
    geometric.nrows = 4000;
    RowMatrix<T> duplicates{std::vector<T>(60000 * 2, T(1)), 60000, 2};
    for (std::size_t i = 0; i < 3000; ++i) duplicates.data[i * 2] = static_cast<T>(i);
    // One-hot rows: each split on a column peels off the one row holding its 1.
    RowMatrix<T> one_hot{std::vector<T>(700 * 700, T(0)), 700, 700};
    for (std::size_t i = 0; i < 700; ++i) one_hot.data[i * 700 + i] = T(1);
    for (const RowMatrix<T>* data : {&geometric, &duplicates, &one_hot}) {
        const KdTreeIndex<T> ix =
            in_pool(2, [&] { return kd_forest_build(RowMatrix<T>(*data), "euclidean", 3, 1); });
        // The heap of duplicates ends as one leaf: samples of it hold one value.
        expect_layout(ix, *data, Dist::SquaredEuclidean, data != &duplicates);
    }
}

TYPED_TEST(KdForestTyped, SearchesMatchBruteForce) {
    using T = TypeParam;
    const RowMatrix<T> data = clustered<T>(2000, 6, 10, 5);
    const RowMatrix<T> queries = clustered<T>(40, 6, 10, 6);
    for (const char* metric : {"euclidean", "cosine", "manhattan"}) {
        SCOPED_TRACE(metric);
        const KdTreeIndex<T> ix = kd_forest_build(RowMatrix<T>(data), metric, 3, 11);
        const KnnResult<T> want = brute_force(data, queries, 10, metric);
        // Without a budget limit the bound alone stops the search: exact.
        const KnnResult<T> got = query_kd_forest_index(ix, RowMatrix<T>(queries), 10, 1u << 30, true, false);
        EXPECT_EQ(got.ids, want.ids);
        for (std::size_t q = 0; q < queries.nrows; ++q)
            for (std::size_t j = 0; j < 10; ++j) EXPECT_NEAR((*got.dists)[q][j], (*want.dists)[q][j], 1e-4);
        // The default budget finds most of them.
        const KnnResult<T> fast =
            query_kd_forest_index(ix, RowMatrix<T>(queries), 10, std::nullopt, true, false);
        std::size_t hits = 0;
        for (std::size_t q = 0; q < queries.nrows; ++q)
            for (std::size_t id : fast.ids[q])
                hits += std::find(want.ids[q].begin(), want.ids[q].end(), id) != want.ids[q].end();
        EXPECT_GE(hits, 0.75 * 400);
    }
}

TYPED_TEST(KdForestTyped, BudgetsAndShortAnswers) {
    using T = TypeParam;
    const RowMatrix<T> data = clustered<T>(1000, 4, 5, 7);
    const KdTreeIndex<T> ix = kd_forest_build(RowMatrix<T>(data), "euclidean", 4, 2);
    const std::span<const T> q(data.data.data(), 4);
    EXPECT_TRUE(kd_forest_search(ix, q, 5, 0).ids.empty());
    EXPECT_TRUE(kd_forest_search(ix, q, 0, std::nullopt).ids.empty());  // default budget 0
    EXPECT_THROW(kd_forest_search(ix, q, 0, 10), InternalError);
    // A budget of 1 scores exactly the query's leaf in the first tree popped.
    const KnnRow<T> one = kd_forest_search(ix, q, 1000, 1);
    EXPECT_GE(one.ids.size(), 1u);
    EXPECT_LE(one.ids.size(), 64u);
    EXPECT_EQ(one.ids[0], 0u);
    // More neighbours than rows: every row once, not padded.
    const KnnRow<T> all = kd_forest_search(ix, q, 5000, std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(all.ids.size(), 1000u);
    EXPECT_TRUE(std::is_sorted(all.dists.begin(), all.dists.end()));
    // A huge k with the default budget saturates instead of wrapping to a small budget.
    EXPECT_EQ(kd_forest_search(ix, q, std::size_t{1} << 62, std::nullopt).ids.size(), 1000u);
    try {
        kd_forest_search(ix, std::span<const T>(data.data.data(), 5), 1, std::nullopt);
        ADD_FAILURE();
    } catch (const AnnError& e) {
        EXPECT_STREQ(e.what(), "The query dimensions (5) are not equal to the index dimensions (4).");
    }
    // A cosine query of zeros: every distance 1, the first points scored by stored position.
    const KdTreeIndex<T> cos = kd_forest_build(RowMatrix<T>(data), "cosine", 2, 2);
    const std::vector<T> zero(4, T(0));
    const KnnRow<T> z = kd_forest_search(cos, std::span<const T>(zero), 3, std::nullopt);
    ASSERT_EQ(z.ids.size(), 3u);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(z.dists[j], T(1));
}

TYPED_TEST(KdForestTyped, SelfQueryAnswersAtCallerIds) {
    using T = TypeParam;
    RowMatrix<T> data = clustered<T>(700, 3, 4, 8);
    // Rows 5 and 600 are equal: the one stored first leads both answers.
    std::copy_n(data.row(5), 3, data.row(600));
    const KdTreeIndex<T> ix = kd_forest_build(RowMatrix<T>(data), "euclidean", 3, 4);
    const KnnResult<T> self = kd_forest_query_self(ix, 2, 1u << 20, true, false);
    ASSERT_EQ(self.ids.size(), 700u);
    for (std::size_t i = 0; i < 700; ++i) {
        if (i == 5 || i == 600) continue;
        EXPECT_EQ(self.ids[i][0], i);
        EXPECT_EQ((*self.dists)[i][0], T(0));
    }
    const auto stored = [&](std::size_t id) {
        return std::find(ix.original_ids.begin(), ix.original_ids.end(), id) - ix.original_ids.begin();
    };
    const std::size_t first = stored(5) < stored(600) ? 5 : 600;
    EXPECT_EQ(self.ids[5][0], first);
    EXPECT_EQ(self.ids[600][0], first);
    EXPECT_FALSE(kd_forest_query_self(ix, 2, std::nullopt, false, false).dists.has_value());
}

TYPED_TEST(KdForestTyped, DamagedRecordsAreNamed) {
    using T = TypeParam;
    const KdTreeIndex<T> good = kd_forest_build(clustered<T>(400, 3, 3, 9), "cosine", 2, 1);
    ASSERT_FALSE(kd_tree_index_problem(good).has_value());
    const std::uint32_t split = 0;  // the first tree's root splits
    ASSERT_EQ(good.nodes[split].n_descendants, 2u);
    std::uint32_t leaf = 0;
    while (good.nodes[leaf].n_descendants != 1) ++leaf;
    const std::vector<std::pair<std::string, std::function<void(KdTreeIndex<T>&)>>> cases = {
        {"child outside",
         [&](auto& ix) { ix.nodes[split].child_b = static_cast<std::uint32_t>(ix.nodes.size()); }},
        {"cycle", [&](auto& ix) { ix.nodes[split].child_a = split; }},
        {"shared subtree", [&](auto& ix) { ix.nodes[split].child_b = ix.nodes[split].child_a; }},
        {"leaf run outside",
         [&](auto& ix) { ix.nodes[leaf].child_b = static_cast<std::uint32_t>(1u << 30); }},
        {"split coordinate", [&](auto& ix) { ix.nodes[split].split_dim = 3; }},
        {"entry outside", [&](auto& ix) { ix.leaf_indices[7] = 400; }},
        {"root count", [&](auto& ix) { ix.n_trees = 3; }},
        {"root outside", [&](auto& ix) { ix.roots[1] = 1u << 31; }},
        {"ids", [&](auto& ix) { ix.original_ids[3] = ix.original_ids[4]; }},
        {"norms", [&](auto& ix) { ix.norms.pop_back(); }},
        {"rows", [&](auto& ix) { ix.vectors_flat.pop_back(); }},
    };
    for (const auto& [name, damage] : cases) {
        KdTreeIndex<T> ix = good;
        damage(ix);
        EXPECT_TRUE(kd_tree_index_problem(ix).has_value()) << name;
    }
}

using fixture::Digest;

// Clustered whole numbers from a fixed integer hash: spread wide enough that
// no sample median ties with its minimum, and small enough that every squared
// norm is exact in float, so cosine's unit rows are the same at every
// instruction level. Stretched, coordinate d is scaled by (64 + d) / 64
// (exactly), so that no two coordinates share a spread either.
template <Real T>
RowMatrix<T> wide_integers(std::size_t n, std::size_t dim, std::uint64_t seed, bool stretched = false) {
    std::uint64_t state = seed;
    const auto next = [&state] {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    };
    std::vector<long> centres(5 * dim);
    for (long& c : centres) c = static_cast<long>(next() % 601) - 300;
    RowMatrix<T> m{std::vector<T>(n * dim), n, dim};
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = next() % 5;
        for (std::size_t d = 0; d < dim; ++d)
            m.data[i * dim + d] =
                static_cast<T>(centres[c * dim + d] + static_cast<long>(next() % 201) - 100);
    }
    if (stretched)
        for (std::size_t i = 0; i < n * dim; ++i) m.data[i] *= static_cast<T>(64 + i % dim) / T(64);
    return m;
}

template <Real T> std::size_t largest_leaf(const KdTreeIndex<T>& ix) {
    std::size_t most = 0;
    for (const KdFlatNode<T>& node : ix.nodes)
        if (node.n_descendants == 1) most = std::max<std::size_t>(most, node.child_b);
    return most;
}

template <Real T> std::uint64_t record_digest(const KdTreeIndex<T>& ix) {
    Digest h;
    for (const KdFlatNode<T>& node : ix.nodes) {
        h.add(node.n_descendants);
        h.add(node.child_a);
        h.add(node.child_b);
        h.add(node.split_dim);
        h.add_real(node.split_val);
    }
    for (const std::uint32_t r : ix.roots) h.add(r);
    for (const std::size_t e : ix.leaf_indices) h.add(e);
    for (const std::size_t id : ix.original_ids) h.add(id);
    for (const T v : ix.vectors_flat) h.add_real(v);
    return h.h;
}

// Forests over data without heavy ties, pinned: a change to the split rule,
// to the draws from a tree's generator or to the node order changes them.
TEST(KdForest, TreesOfUntiedDataArePinned) {
    struct Case {
        const char* metric;
        std::size_t n, dim;
        std::uint64_t trees, seed, data_seed;
        std::uint64_t want_float, want_double;
        bool stretched = false;
    };
    const Case cases[] = {
        {"euclidean", 3000, 6, 4, 1, 11, 0xabb6bef23682a609ull, 0x651f75f178d5d90bull},
        {"cosine", 2500, 5, 3, 7, 12, 0xbc90aff496764894ull, 0xa9879d849f6ac608ull},
        {"manhattan", 4000, 3, 2, 12345, 13, 0x2517b98bfa27471cull, 0x577b9dee29f52100ull},
        // Above 20 coordinates, where equal spreads would be ordered by variance.
        {"euclidean", 1000, 25, 1, 99, 14, 0x9aebb479528c2de5ull, 0x9e15546eeda92e65ull, true},
        {"cosine", 1500, 2, 2, 5, 15, 0x9670cc80b679dff2ull, 0xd22926cede7884c7ull},
        {"manhattan", 900, 1, 3, 3, 16, 0x6875b6f2fec71401ull, 0xf46c257e23da39d4ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.metric) + " " + std::to_string(c.n) + " x " + std::to_string(c.dim));
        const KdTreeIndex<float> xf = kd_forest_build(
            wide_integers<float>(c.n, c.dim, c.data_seed, c.stretched), c.metric, c.trees, c.seed);
        const KdTreeIndex<double> xd = kd_forest_build(
            wide_integers<double>(c.n, c.dim, c.data_seed, c.stretched), c.metric, c.trees, c.seed);
        // Every node above 64 rows split at its sample median: no leaf is large.
        EXPECT_LE(largest_leaf(xf), 64u);
        EXPECT_LE(largest_leaf(xd), 64u);
        const std::uint64_t f = record_digest(xf), d = record_digest(xd);
        EXPECT_EQ(f, c.want_float) << std::hex << "0x" << f << "ull, 0x" << d << "ull";
        EXPECT_EQ(d, c.want_double) << std::hex << "0x" << f << "ull, 0x" << d << "ull";
    }
}

TEST(KdForest, OversizedForestsAreRefusedBeforeBuilding) {
    // 2^31 rows in 2 trees would number 2^33 nodes: refused before any row is read.
    EXPECT_THROW(kd_forest_build(RowMatrix<float>{{}, std::size_t{1} << 31, 0}, "euclidean", 2, 1),
                 RoutineError);
    EXPECT_THROW(kd_forest_build(RowMatrix<float>{{}, 0, 1}, "euclidean", std::uint64_t{1} << 32, 1),
                 RoutineError);
    RowMatrix<float> wide{std::vector<float>(65 * 65537, 0.5f), 65, 65537};
    EXPECT_THROW(kd_forest_build(std::move(wide), "euclidean", 1, 1), RoutineError);
    RowMatrix<float> narrow_enough{std::vector<float>(64 * 65537, 0.5f), 64, 65537};
    EXPECT_NO_THROW(kd_forest_build(std::move(narrow_enough), "euclidean", 1, 1));
}

}  // namespace
}  // namespace brevanta
