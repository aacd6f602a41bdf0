#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <set>
#include <vector>

#include "core/cpu/annoy.hpp"
#include "core/persist/annoy_record.hpp"
#include "core/utils/dist.hpp"
#include "core/utils/parallelism.hpp"
#include "core/utils/rng.hpp"
#include "fixtures.hpp"

namespace brevanta {
namespace {

// Gaussian clusters: continuous values, so splits almost always succeed.
template <Real T> RowMatrix<T> clusters(std::size_t n, std::size_t dim, std::uint64_t seed) {
    Xoshiro256PlusPlus g(seed);
    std::vector<double> centres(8 * dim);
    for (auto& c : centres) c = 5.0 * standard_normal(g);
    RowMatrix<T> m{std::vector<T>(n * dim), n, dim};
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = static_cast<std::size_t>(uniform_index(g, 8));
        for (std::size_t j = 0; j < dim; ++j)
            m.data[i * dim + j] = static_cast<T>(centres[c * dim + j] + standard_normal(g));
    }
    return m;
}

template <Real T> bool same_index(const AnnoyIndex<T>& a, const AnnoyIndex<T>& b) {
    auto bits_equal = [](const std::vector<T>& x, const std::vector<T>& y) {
        return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](T u, T v) {
                   return std::memcmp(&u, &v, sizeof(T)) == 0;
               });
    };
    return bits_equal(a.vectors_flat, b.vectors_flat) && a.dim == b.dim && a.n == b.n &&
           bits_equal(a.norms, b.norms) && a.metric == b.metric && a.nodes == b.nodes && a.roots == b.roots &&
           bits_equal(a.split_data, b.split_data) && a.leaf_indices == b.leaf_indices &&
           a.n_trees == b.n_trees && a.original_ids == b.original_ids;
}

// The stored positions below a node of a built index, in leaf order.
template <Real T> std::vector<std::uint64_t> members_below(const AnnoyIndex<T>& ix, std::uint32_t node) {
    std::vector<std::uint64_t> out;
    std::vector<std::uint32_t> stack{node};
    while (!stack.empty()) {
        const FlatNode nd = ix.nodes[stack.back()];
        stack.pop_back();
        if (nd.n_descendants == 1) {
            out.insert(out.end(), ix.leaf_indices.begin() + nd.child_a,
                       ix.leaf_indices.begin() + nd.child_a + nd.child_b);
        } else {
            stack.push_back(nd.child_b);
            stack.push_back(nd.child_a);
        }
    }
    return out;
}

// Every structural promise of a built forest.
template <Real T> void expect_layout(const AnnoyIndex<T>& ix, const RowMatrix<T>& caller) {
    const std::size_t n = ix.n, dim = ix.dim;
    ASSERT_EQ(ix.roots.size(), ix.n_trees);
    ASSERT_EQ(ix.leaf_indices.size(), n * ix.n_trees);
    ASSERT_EQ(ix.original_ids.size(), n);
    // Stored rows are the caller's rows under original_ids, and a permutation of them.
    std::vector<std::uint64_t> ids = ix.original_ids;
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(ids[i], i);
    for (std::size_t p = 0; p < n; ++p) {
        ASSERT_TRUE(std::equal(ix.vectors_flat.begin() + p * dim, ix.vectors_flat.begin() + (p + 1) * dim,
                               caller.row(ix.original_ids[p])));
        if (ix.metric == Dist::Cosine) {
            ASSERT_EQ(ix.norms[p], l2_norm(caller.row(ix.original_ids[p]), dim));
        }
    }
    if (ix.metric != Dist::Cosine) {
        EXPECT_TRUE(ix.norms.empty());
    }

    std::uint32_t next_split = 0;
    std::uint64_t next_leaf_start = 0;
    for (std::size_t t = 0; t < ix.n_trees; ++t) {
        const std::uint32_t begin = ix.roots[t];
        const std::size_t end = t + 1 < ix.n_trees ? ix.roots[t + 1] : ix.nodes.size();
        if (t == 0) {
            EXPECT_EQ(begin, 0u);
        }
        // A pre-order walk (node, child_a subtree, child_b subtree) meets the
        // tree's nodes at consecutive indices, and they fill [begin, end).
        std::uint32_t expected = begin;
        std::vector<std::uint32_t> stack{begin};
        std::vector<bool> seen_member(n, false);
        while (!stack.empty()) {
            const std::uint32_t at = stack.back();
            stack.pop_back();
            ASSERT_EQ(at, expected++);
            const FlatNode nd = ix.nodes[at];
            if (nd.n_descendants == 1) {
                EXPECT_EQ(nd.split_idx, 0u);
                ASSERT_EQ(nd.child_a, next_leaf_start) << "leaves are numbered in node order";
                next_leaf_start += nd.child_b;
                std::uint64_t last_caller = 0;
                for (std::uint32_t i = 0; i < nd.child_b; ++i) {
                    const std::uint64_t p = ix.leaf_indices[nd.child_a + i];
                    ASSERT_LT(p, n);
                    ASSERT_FALSE(seen_member[p]) << "a row in two leaves of one tree";
                    seen_member[p] = true;
                    if (i > 0) {
                        EXPECT_GT(ix.original_ids[p], last_caller) << "leaf members ascend by caller id";
                    }
                    last_caller = ix.original_ids[p];
                }
                continue;
            }
            ASSERT_EQ(nd.n_descendants, 2u);
            ASSERT_EQ(nd.split_idx, next_split++);
            ASSERT_GT(nd.child_a, at);
            ASSERT_GT(nd.child_b, at);
            stack.push_back(nd.child_b);
            stack.push_back(nd.child_a);
            // Each side is where the hyperplane puts it, and the split is balanced.
            const T* plane = ix.split_data.data() + std::size_t{nd.split_idx} * (dim + 1);
            if (ix.metric == Dist::Cosine) {
                EXPECT_EQ(plane[dim], T(0));
            }
            const auto left = members_below(ix, nd.child_a), right = members_below(ix, nd.child_b);
            for (auto p : left) ASSERT_GT(dot(ix.vectors_flat.data() + p * dim, plane, dim), plane[dim]);
            for (auto p : right) ASSERT_FALSE(dot(ix.vectors_flat.data() + p * dim, plane, dim) > plane[dim]);
            const double f =
                static_cast<double>(left.size()) / static_cast<double>(left.size() + right.size());
            EXPECT_GE(f, 0.05);
            EXPECT_LE(f, 0.95);
        }
        EXPECT_EQ(expected, end);
        EXPECT_TRUE(std::all_of(seen_member.begin(), seen_member.end(), [](bool b) { return b; }));
    }
    EXPECT_EQ(ix.split_data.size(), std::size_t{next_split} * (dim + 1));
    // The first tree's leaves read 0, 1, ..., n - 1: rows are stored in its leaf order.
    for (std::size_t p = 0; p < n && ix.n_trees > 0; ++p) ASSERT_EQ(ix.leaf_indices[p], p);
}

template <class T> class Annoy : public ::testing::Test {};
using RealTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Annoy, RealTypes);

TYPED_TEST(Annoy, ForestLayoutHoldsEveryInvariant) {
    using T = TypeParam;
    for (const char* metric : {"euclidean", "cosine"}) {
        SCOPED_TRACE(metric);
        const RowMatrix<T> x = clusters<T>(3000, 7, 11);
        AnnoyIndex<T> ix = annoy_build<T>(x, metric, 4, 99);
        expect_layout(ix, x);
        EXPECT_GT(ix.nodes.size(), 4u * 3);
        // Leaf ids: tree 0 from its last leaf to its first, by caller id.
        const auto leaves = annoy_tree_leaf_ids(ix, 0);
        std::vector<std::uint32_t> flat;
        for (auto it = leaves.rbegin(); it != leaves.rend(); ++it)
            flat.insert(flat.end(), it->begin(), it->end());
        ASSERT_EQ(flat.size(), x.nrows);
        for (std::size_t p = 0; p < x.nrows; ++p) EXPECT_EQ(flat[p], ix.original_ids[p]);
    }
}

TYPED_TEST(Annoy, SmallAndDegenerateForests) {
    using T = TypeParam;
    struct Case {
        std::size_t n, dim, trees;
        const char* metric;
        bool equal_rows;
    };
    const Case cases[] = {
        {0, 3, 3, "euclidean", false},    // one empty leaf per tree
        {64, 3, 2, "cosine", false},      // at most 64 rows: one leaf, rows unmoved
        {500, 3, 0, "euclidean", false},  // no trees: caller order kept
        {300, 3, 2, "euclidean", true},   // equal rows cannot be split
        {300, 3, 2, "cosine", true},     {300, 0, 2, "euclidean", false},  // no columns: every attempt lost
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.n << " x " << c.dim << ", " << c.trees << " trees, " << c.metric);
        RowMatrix<T> x = clusters<T>(c.n, c.dim, 3);
        if (c.equal_rows) std::fill(x.data.begin(), x.data.end(), T(2));
        const AnnoyIndex<T> ix = annoy_build<T>(x, c.metric, c.trees, 5);
        expect_layout(ix, x);
        EXPECT_EQ(ix.vectors_flat, x.data);
        for (std::size_t p = 0; p < c.n; ++p) EXPECT_EQ(ix.original_ids[p], p);
        EXPECT_TRUE(ix.split_data.empty());
        ASSERT_EQ(ix.nodes.size(), c.trees);
        for (std::size_t t = 0; t < c.trees; ++t) {
            EXPECT_EQ(ix.roots[t], t);
            EXPECT_EQ(ix.nodes[t],
                      (FlatNode{1, static_cast<std::uint32_t>(t * c.n), static_cast<std::uint32_t>(c.n), 0}));
        }
    }
    // Zero rows under cosine are never a split's pole either.
    RowMatrix<T> zeros{std::vector<T>(200 * 4, T(0)), 200, 4};
    const AnnoyIndex<T> z = annoy_build<T>(zeros, "cosine", 1, 1);
    EXPECT_EQ(z.nodes.size(), 1u);
    EXPECT_EQ(z.norms, std::vector<T>(200, T(0)));
}

TYPED_TEST(Annoy, SplitBalanceLimitsAtSixtyFiveRows) {
    using T = TypeParam;
    const RowMatrix<T> x = clusters<T>(65, 2, 8);
    const std::vector<T> rows = x.data;
    std::set<std::size_t> lefts;
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        ChaCha12Rng rng(seed);
        std::vector<std::uint64_t> items(65);
        std::iota(items.begin(), items.end(), 0);
        // Leaf starts count from the base, as they would in a later tree.
        const auto tree = annoy_build_tree<T>(rows, 2, items, 650, rng, Dist::SquaredEuclidean);
        const FlatNode root = tree.nodes[0];
        if (root.n_descendants == 1) {
            ASSERT_EQ(tree.nodes.size(), 1u);
            EXPECT_EQ(root, (FlatNode{1, 650, 65, 0}));
            continue;
        }
        ASSERT_EQ(tree.nodes.size(), 3u);
        EXPECT_EQ(root, (FlatNode{2, 1, 2, 0}));
        ASSERT_EQ(annoy_tree_splits(tree, 2), 1u);
        std::vector<T> plane(3);
        annoy_tree_split_rows<T>(rows, 2, tree, plane);
        const FlatNode left = tree.nodes[1], right = tree.nodes[2];
        EXPECT_EQ(left.n_descendants, 1u);
        EXPECT_EQ(right.n_descendants, 1u);
        EXPECT_EQ(left.child_a, 650u);
        EXPECT_EQ(right.child_a, 650u + left.child_b);
        EXPECT_EQ(left.child_b + right.child_b, 65u);
        // Each side keeps the items' order and lies where the hyperplane puts it.
        const auto split = items.begin() + left.child_b;
        EXPECT_TRUE(std::is_sorted(items.begin(), split));
        EXPECT_TRUE(std::is_sorted(split, items.end()));
        for (auto it = items.begin(); it != items.end(); ++it)
            EXPECT_EQ(dot(rows.data() + *it * 2, plane.data(), 2) > plane[2], it < split);
        lefts.insert(left.child_b);
    }
    ASSERT_FALSE(lefts.empty());
    EXPECT_GE(*lefts.begin(), 4u);
    EXPECT_LE(*lefts.rbegin(), 61u);
}

TYPED_TEST(Annoy, SameIndexForEveryWorkerCountAndPrefixOfLargerForests) {
    using T = TypeParam;
    const RowMatrix<T> x = clusters<T>(4000, 6, 21);
    for (const char* metric : {"euclidean", "cosine"}) {
        SCOPED_TRACE(metric);
        std::vector<AnnoyIndex<T>> built;
        for (long long threads : {1, 2, 4}) {
            set_pool_threads(threads);
            built.push_back(run_in_pool([&] { return annoy_build<T>(x, metric, 6, 0xFFFFFFFFFFFFFFFFull); }));
        }
        set_pool_threads(0);
        EXPECT_TRUE(same_index(built[0], built[1]));
        EXPECT_TRUE(same_index(built[0], built[2]));
        // A larger forest from the same seed starts with the same trees.
        const AnnoyIndex<T> more = annoy_build<T>(x, metric, 9, 0xFFFFFFFFFFFFFFFFull);
        EXPECT_EQ(more.vectors_flat, built[0].vectors_flat);
        EXPECT_TRUE(std::equal(built[0].nodes.begin(), built[0].nodes.end(), more.nodes.begin()));
        EXPECT_TRUE(std::equal(built[0].leaf_indices.begin(), built[0].leaf_indices.end(),
                               more.leaf_indices.begin()));
    }
}

TYPED_TEST(Annoy, AdversarialDataBuildsWithoutDeepRecursion) {
    using T = TypeParam;
    // Geometric spacing along one axis, then a block of duplicates: every
    // split is lopsided or impossible.
    const std::size_t n = 60000;
    RowMatrix<T> x{std::vector<T>(n * 2), n, 2};
    for (std::size_t i = 0; i < n / 2; ++i)
        x.data[2 * i] = static_cast<T>(std::pow(1.001, static_cast<double>(i % 20000)));
    for (std::size_t i = n / 2; i < n; ++i) x.data[2 * i + 1] = T(1);
    for (const char* metric : {"euclidean", "cosine"}) {
        SCOPED_TRACE(metric);
        const AnnoyIndex<T> ix = annoy_build<T>(x, metric, 2, 4);
        ASSERT_EQ(ix.leaf_indices.size(), 2 * n);
        EXPECT_EQ(ix.leaf_indices[n - 1], n - 1);
        ForestSearchScratch<T> s;
        annoy_search<T>(ix, std::span<const T>(x.row(7), 2), 3, std::nullopt, s);
        EXPECT_FALSE(s.candidates.empty());
    }
}

TYPED_TEST(Annoy, SearchBudgetsScratchAndTies) {
    using T = TypeParam;
    const RowMatrix<T> x = clusters<T>(1500, 5, 31);
    const AnnoyIndex<T> ix = annoy_build<T>(x, "euclidean", 3, 7);
    ForestSearchScratch<T> s;
    const std::span<const T> q(x.row(42), 5);

    // A budget of the whole forest finds the exact answer under the caller's ids.
    annoy_search<T>(ix, q, 10, 3 * 1500, s);
    std::vector<std::pair<T, std::uint64_t>> truth;
    for (std::size_t i = 0; i < x.nrows; ++i) truth.push_back({squared_euclidean(x.row(i), q.data(), 5), i});
    std::sort(truth.begin(), truth.end());
    ASSERT_EQ(s.candidates.size(), 10u);
    for (std::size_t j = 0; j < 10; ++j) EXPECT_EQ(s.candidates[j].id, truth[j].second);
    EXPECT_TRUE(std::all_of(s.visited.begin(), s.visited.end(), [](std::uint64_t w) { return w == 0; }));

    // A budget of 1 still scores the whole first leaf of every tree reached: the
    // query's own leaf in tree 0.
    annoy_search<T>(ix, q, 1500, 1, s);
    const auto leaves = annoy_tree_leaf_ids(ix, 0);
    const auto own = std::find_if(leaves.begin(), leaves.end(), [](const auto& l) {
        return std::find(l.begin(), l.end(), 42u) != l.end();
    });
    ASSERT_NE(own, leaves.end());
    EXPECT_EQ(s.candidates.size(), own->size());
    EXPECT_EQ(s.candidates[0].id, 42u);

    // Budget 0, and k = 0 with nothing scored, answer nothing; k = 0 with a
    // scored point is an internal failure that leaves the scratch clean.
    annoy_search<T>(ix, q, 5, 0, s);
    EXPECT_TRUE(s.candidates.empty());
    annoy_search<T>(ix, q, 0, std::nullopt, s);
    EXPECT_TRUE(s.candidates.empty());
    EXPECT_THROW(annoy_search<T>(ix, q, 0, 10, s), InternalError);
    EXPECT_TRUE(std::all_of(s.visited.begin(), s.visited.end(), [](std::uint64_t w) { return w == 0; }));
    EXPECT_TRUE(s.node_queue.empty());

    // The wrong width is refused and the last answer stays.
    annoy_search<T>(ix, q, 4, std::nullopt, s);
    const auto before = s.candidates.size();
    const std::vector<T> wide(6, T(0));
    EXPECT_THROW(annoy_search<T>(ix, std::span<const T>(wide), 4, std::nullopt, s), AnnError);
    EXPECT_EQ(s.candidates.size(), before);

    // Default budgets: k * n_trees * 20, saturating.
    EXPECT_EQ(forest_default_budget(10, 5), 1000u);
    EXPECT_EQ(forest_default_budget(std::numeric_limits<std::size_t>::max() / 4, 3),
              std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(forest_default_budget(std::size_t{1} << 60, 16), std::numeric_limits<std::size_t>::max());
}

TYPED_TEST(Annoy, NanDistancesRankLastAndEqualDistancesByCallerId) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    // One leaf: rows 0 and 3 tie, row 2 is NaN.
    RowMatrix<T> x{{T(1), T(0), nan, T(-1), T(5)}, 5, 1};
    const AnnoyIndex<T> ix = annoy_build<T>(x, "euclidean", 2, 1);
    ForestSearchScratch<T> s;
    const T q[] = {T(0)};
    annoy_search<T>(ix, std::span<const T>(q, 1), 5, std::nullopt, s);
    std::vector<std::uint64_t> ids;
    for (const auto& c : s.candidates) ids.push_back(c.id);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 0, 3, 4, 2}));
    EXPECT_TRUE(std::isnan(s.candidates.back().distance));
    annoy_search<T>(ix, std::span<const T>(q, 1), 2, std::nullopt, s);
    ASSERT_EQ(s.candidates.size(), 2u);
    EXPECT_EQ(s.candidates[1].id, 0u);
}

// Whole numbers 0..15 in clusters, about half of them 0 as on a blank
// background: partitions tie often. Squared Euclidean splits are exact sums at
// every instruction level; cosine centroids are not, so their digests are
// pinned per level.
template <Real T> RowMatrix<T> sparse_integers(std::size_t n, std::size_t dim, std::uint64_t seed) {
    Xoshiro256PlusPlus g(seed);
    std::vector<std::uint64_t> centres(6 * dim);
    for (auto& c : centres) c = uniform_index(g, 2) == 0 ? 0 : 1 + uniform_index(g, 12);
    RowMatrix<T> m{std::vector<T>(n * dim), n, dim};
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = static_cast<std::size_t>(uniform_index(g, 6));
        for (std::size_t j = 0; j < dim; ++j) {
            const std::uint64_t centre = centres[c * dim + j];
            const std::uint64_t v = centre == 0 ? (uniform_index(g, 4) == 0 ? 1 + uniform_index(g, 3) : 0)
                                                : centre + uniform_index(g, 4);
            m.data[i * dim + j] = static_cast<T>(v);
        }
    }
    return m;
}

template <Real T> std::uint64_t record_digest(const AnnoyIndex<T>& ix) {
    fixture::Digest d;
    d.add(ix.dim);
    d.add(ix.n);
    d.add(static_cast<std::uint64_t>(ix.metric));
    d.add(ix.n_trees);
    for (const auto* values : {&ix.vectors_flat, &ix.norms, &ix.split_data}) {
        d.add(values->size());
        for (T v : *values) d.add_real(v);
    }
    d.add(ix.nodes.size());
    for (const FlatNode& f : ix.nodes) {
        d.add(f.n_descendants);
        d.add(f.child_a);
        d.add(f.child_b);
        d.add(f.split_idx);
    }
    for (const auto* ids : {&ix.leaf_indices, &ix.original_ids}) {
        d.add(ids->size());
        for (std::uint64_t v : *ids) d.add(v);
    }
    d.add(ix.roots.size());
    for (std::uint32_t r : ix.roots) d.add(r);
    return d.h;
}

// A pinned digest per precision, and one of those per instruction level.
struct Pin {
    std::uint64_t f32, f64;
};
using ByLevel = std::array<Pin, 4>;  // scalar, SSE, AVX2, AVX-512

// Built forests pinned field by field, from a pool of three workers: a change
// to the splits, to the draws of a tree's generator, to the node order, to the
// flattening or to the reorder changes a digest.
TEST(AnnoyForest, BuiltForestsArePinned) {
    struct Case {
        const char* metric;
        std::size_t n, dim, trees;
        std::uint64_t seed;
        ByLevel want;
    };
    const auto every_level = [](Pin p) { return ByLevel{p, p, p, p}; };
    const Case cases[] = {
        {"euclidean", 3000, 20, 6, 1, every_level({0xc50d14742ee9ab4cull, 0x6b80dedc68fb6321ull})},
        {"euclidean", 2000, 131, 3, ~0ull, every_level({0x15f2893112c618c7ull, 0xe595daa182d4c54bull})},
        {"cosine", 3000, 20, 5, 7,
         ByLevel{{{0xa552e064d404d99aull, 0xabad3c832d374ff3ull},
                  {0x0a90c926152e375eull, 0x65d856f33318beeaull},
                  {0x67a7f0949607185cull, 0x4b20ec7c4cf644adull},
                  {0xfedf4c0f66a19203ull, 0xa7095a690338951cull}}}},
        {"cosine", 1500, 131, 3, 99,
         ByLevel{{{0x3b60f463d6d23a36ull, 0xceca2c686bbd8eadull},
                  {0x221119114808cd2eull, 0x5b5f7a37d1bce606ull},
                  {0x2bca2cfd63095074ull, 0xad0d4e6c9a46b51cull},
                  {0x3915ced68f746441ull, 0x885c74a36cc07cbdull}}}},
    };
    const auto level = static_cast<std::size_t>(current_simd_level());
    const fixture::PoolSize pool(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.metric << " " << c.n << " x " << c.dim << " at "
                                        << simd_level_name(current_simd_level()));
        const AnnoyIndex<float> xf = run_in_pool([&] {
            return annoy_build<float>(sparse_integers<float>(c.n, c.dim, c.seed + 5), c.metric, c.trees,
                                      c.seed);
        });
        const AnnoyIndex<double> xd = run_in_pool([&] {
            return annoy_build<double>(sparse_integers<double>(c.n, c.dim, c.seed + 5), c.metric, c.trees,
                                       c.seed);
        });
        EXPECT_GT(xf.nodes.size(), 10 * c.trees);
        EXPECT_EQ(record_digest(xf), c.want[level].f32) << std::hex << record_digest(xf);
        EXPECT_EQ(record_digest(xd), c.want[level].f64) << std::hex << record_digest(xd);
    }
}

// Search answers pinned over budgets from one leaf to the whole forest, on
// whole numbers where margins and distances tie often: the order in which the
// walk pops tied nodes, the leaves it reaches, the points it scores and the
// order of tied answers all reach a digest. Squared Euclidean sums are exact at
// every instruction level; cosine products are not, so their digests are
// pinned per level.
template <Real T> std::uint64_t answers_digest(const char* metric, std::size_t dim) {
    const AnnoyIndex<T> ix = annoy_build<T>(sparse_integers<T>(2500, dim, 17), metric, 7, 23);
    RowMatrix<T> queries = sparse_integers<T>(40, dim, 18);
    // A stored row, a row of zeros, a far point and a query with a NaN coordinate.
    std::copy_n(ix.vectors_flat.begin() + 5 * dim, dim, queries.row(0));
    std::fill_n(queries.row(1), dim, T(0));
    std::fill_n(queries.row(2), dim, T(100));
    queries.row(3)[dim / 2] = std::numeric_limits<T>::quiet_NaN();
    fixture::Digest d;
    ForestSearchScratch<T> s;
    const std::optional<std::size_t> budgets[] = {1, 60, 400, 1500, 6000, 20000, std::nullopt};
    for (const auto& budget : budgets) {
        for (std::size_t k : {1, 10, 60}) {
            for (std::size_t i = 0; i < queries.nrows; ++i) {
                annoy_search<T>(ix, std::span<const T>(queries.row(i), dim), k, budget, s);
                d.add(s.candidates.size());
                for (const auto& c : s.candidates) {
                    d.add(c.id);
                    d.add_real(c.distance);
                }
            }
        }
    }
    const KnnResult<T> self = annoy_query_self(ix, 6, std::size_t{300}, true, false);
    for (std::size_t i = 0; i < ix.n; ++i) {
        d.add(self.ids[i].size());
        for (std::size_t j = 0; j < self.ids[i].size(); ++j) {
            d.add(self.ids[i][j]);
            d.add_real((*self.dists)[i][j]);
        }
    }
    return d.h;
}

TEST(AnnoySearch, AnswersArePinned) {
    struct Case {
        const char* metric;
        std::size_t dim;
        ByLevel want;
    };
    const auto every_level = [](Pin p) { return ByLevel{p, p, p, p}; };
    const Case cases[] = {
        {"euclidean", 24, every_level({0xec8d4a3fe981c604ull, 0x1db2839eca03bf7eull})},
        {"euclidean", 131, every_level({0xf5d4cc7bce6fb4edull, 0x6e203ef7bc6a03e9ull})},
        {"cosine", 24,
         ByLevel{{{0xfef48595e27730bbull, 0x684bdea382b4621eull},
                  {0xf9aae6bb70970086ull, 0x684bdea382b4621eull},
                  {0xa94fb6ad5dab4599ull, 0x684bdea382b4621eull},
                  {0xa94fb6ad5dab4599ull, 0x684bdea382b4621eull}}}},
    };
    const auto level = static_cast<std::size_t>(current_simd_level());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.metric << " x " << c.dim << " at " << simd_level_name(current_simd_level()));
        const std::uint64_t f = answers_digest<float>(c.metric, c.dim);
        const std::uint64_t g = answers_digest<double>(c.metric, c.dim);
        EXPECT_EQ(f, c.want[level].f32) << std::hex << f;
        EXPECT_EQ(g, c.want[level].f64) << std::hex << g;
    }
}

// The leaves a plain best-first walk reaches before the budget runs out: one
// node at a time from the queue, each descended to its leaf with its siblings
// queued.
template <Real T>
std::vector<std::uint32_t> plain_walk(const AnnoyIndex<T>& ix, const T* q, std::size_t budget) {
    NodeQueue queue;
    for (std::uint32_t r : ix.roots) queue.push({std::numeric_limits<double>::max(), r});
    std::vector<std::uint32_t> reached;
    std::size_t inspected = 0;
    while (auto top = queue.pop()) {
        std::uint32_t at = top->node;
        while (ix.nodes[at].n_descendants != 1) {
            const FlatNode& nd = ix.nodes[at];
            const T* plane = ix.split_data.data() + std::size_t{nd.split_idx} * (ix.dim + 1);
            const T u = kernels<T>().dot(q, plane, ix.dim) - plane[ix.dim];
            queue.push({static_cast<double>(-std::fabs(u)), u > T(0) ? nd.child_b : nd.child_a});
            at = u > T(0) ? nd.child_a : nd.child_b;
        }
        reached.push_back(at);
        inspected += ix.nodes[at].child_b;
        if (inspected >= budget) break;
    }
    return reached;
}

// However the search walks and scores (leaf by leaf for small budgets, or
// gathering the leaves first with roots descended in batches), it answers
// from the points of the leaves a plain walk reaches: the exact k nearest of
// them, equal distances by caller id. Whole numbers keep every distance exact.
// Forty trees make the budgets end inside and past the roots' batches; a NaN
// coordinate ties margins with the roots, out of the order the batches expect.
TYPED_TEST(Annoy, EverySearchPathAnswersFromThePlainWalksLeaves) {
    using T = TypeParam;
    const std::size_t dim = 300, k = 15;
    const RowMatrix<T> x = sparse_integers<T>(3000, dim, 41);
    const AnnoyIndex<T> ix = annoy_build<T>(x, "euclidean", 40, 9);
    RowMatrix<T> queries = sparse_integers<T>(12, dim, 42);
    queries.row(1)[7] = std::numeric_limits<T>::quiet_NaN();
    ForestSearchScratch<T> s;
    for (std::size_t budget : {1, 60, 300, 800, 1500, 2500, 4000, 9000}) {
        for (std::size_t i = 0; i < queries.nrows; ++i) {
            SCOPED_TRACE(testing::Message() << "budget " << budget << ", query " << i);
            const T* q = queries.row(i);
            std::vector<std::pair<T, std::uint64_t>> want;
            std::set<std::uint64_t> seen;
            for (std::uint32_t leaf : plain_walk(ix, q, budget)) {
                const FlatNode& nd = ix.nodes[leaf];
                for (std::uint32_t j = 0; j < nd.child_b; ++j) {
                    const std::uint64_t id = ix.original_ids[ix.leaf_indices[nd.child_a + j]];
                    if (seen.insert(id).second) want.push_back({squared_euclidean(x.row(id), q, dim), id});
                }
            }
            std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
                const bool a_nan = std::isnan(a.first), b_nan = std::isnan(b.first);
                if (a_nan != b_nan) return b_nan;
                return (!a_nan && a.first != b.first) ? a.first < b.first : a.second < b.second;
            });
            want.resize(std::min(want.size(), k));
            annoy_search<T>(ix, std::span<const T>(q, dim), k, budget, s);
            ASSERT_EQ(s.candidates.size(), want.size());
            for (std::size_t j = 0; j < want.size(); ++j) {
                EXPECT_EQ(s.candidates[j].id, want[j].second) << j;
                if (!std::isnan(want[j].first)) {
                    EXPECT_EQ(s.candidates[j].distance, want[j].first) << j;
                }
            }
        }
    }
}

// The query driver searches the rows in an order of its own: every answer
// still lands in its query's row, the same as a search of that row alone.
TEST(AnnoySearch, DriverAnswersEveryRowInItsPlace) {
    const std::size_t dim = 24;
    const AnnoyIndex<float> ix =
        annoy_build<float>(sparse_integers<float>(2500, dim, 17), "euclidean", 7, 23);
    RowMatrix<float> queries = sparse_integers<float>(300, dim, 19);
    queries.row(7)[3] = std::numeric_limits<float>::quiet_NaN();
    const RowMatrix<float> copy = queries;
    const KnnResult<float> got =
        run_in_pool([&] { return query_annoy_index<float>(queries, ix, 10, std::size_t{400}, true, false); });
    ASSERT_EQ(got.ids.size(), copy.nrows);
    ForestSearchScratch<float> s;
    for (std::size_t i = 0; i < copy.nrows; ++i) {
        annoy_search<float>(ix, std::span<const float>(copy.row(i), dim), 10, std::size_t{400}, s);
        ASSERT_EQ(got.ids[i].size(), s.candidates.size()) << i;
        for (std::size_t j = 0; j < s.candidates.size(); ++j) {
            EXPECT_EQ(got.ids[i][j], s.candidates[j].id) << i;
            EXPECT_EQ(std::bit_cast<std::uint32_t>((*got.dists)[i][j]),
                      std::bit_cast<std::uint32_t>(s.candidates[j].distance))
                << i;
        }
    }
    EXPECT_THROW(query_annoy_index<float>(RowMatrix<float>{std::vector<float>(5 * 23), 5, 23}, ix, 10,
                                          std::nullopt, true, false),
                 AnnError);
}

TEST(AnnoyWidths, ForestsBeyondThirtyTwoBitsAreRefusedBeforeBuilding) {
    EXPECT_NO_THROW(annoy_check_widths(65536, 65535));
    EXPECT_THROW(annoy_check_widths(65536, 65536), RoutineError);
    EXPECT_THROW(annoy_check_widths(0, std::size_t{1} << 32), RoutineError);
    EXPECT_THROW(annoy_check_widths(std::size_t{1} << 40, std::size_t{1} << 40), RoutineError);
    RowMatrix<float> x{std::vector<float>(1u << 17), 1u << 16, 2};
    EXPECT_THROW(annoy_build<float>(std::move(x), "euclidean", 1u << 16, 1), RoutineError);
    RowMatrix<float> y{std::vector<float>(4), 2, 2};
    EXPECT_THROW(annoy_build<float>(std::move(y), "L1", 1, 1), AnnError);
}

}  // namespace
}  // namespace brevanta

namespace brevanta {
namespace {

TEST(AnnoyValidate, RefusesEveryBrokenRecordItNamesAndAcceptsBuiltOnes) {
    const RowMatrix<float> x = clusters<float>(400, 3, 2);
    const AnnoyIndex<float> good = annoy_build<float>(x, "cosine", 3, 5);
    EXPECT_NO_THROW(RecordCodec<AnnoyIndex<float>>::validate(good));
    EXPECT_NO_THROW(RecordCodec<AnnoyIndex<float>>::validate(annoy_build<float>(x, "euclidean", 0, 5)));
    EXPECT_NO_THROW(RecordCodec<AnnoyIndex<float>>::validate(
        annoy_build<float>(RowMatrix<float>{{}, 0, 3}, "euclidean", 2, 5)));
    const auto first_split =
        static_cast<std::size_t>(std::find_if(good.nodes.begin(), good.nodes.end(),
                                              [](const FlatNode& f) { return f.n_descendants != 1; }) -
                                 good.nodes.begin());
    const auto first_leaf =
        static_cast<std::size_t>(std::find_if(good.nodes.begin(), good.nodes.end(),
                                              [](const FlatNode& f) { return f.n_descendants == 1; }) -
                                 good.nodes.begin());
    ASSERT_LT(first_split, good.nodes.size());
    using Break = void (*)(AnnoyIndex<float>&, std::size_t, std::size_t);
    const Break breaks[] = {
        [](AnnoyIndex<float>& ix, std::size_t, std::size_t) { ix.vectors_flat.pop_back(); },
        [](AnnoyIndex<float>& ix, std::size_t, std::size_t) { ix.n = std::size_t{1} << 62; },
        [](AnnoyIndex<float>& ix, std::size_t, std::size_t) { ix.norms.clear(); },
        [](AnnoyIndex<float>& ix, std::size_t, std::size_t) { ix.metric = Dist::Manhattan; },
        [](AnnoyIndex<float>& ix, std::size_t, std::size_t) { ix.n_trees = 4; },
        [](AnnoyIndex<float>& ix, std::size_t, std::size_t) { ix.original_ids[3] = ix.original_ids[4]; },
        [](AnnoyIndex<float>& ix, std::size_t, std::size_t) { ix.original_ids[0] = 400; },
        [](AnnoyIndex<float>& ix, std::size_t, std::size_t) { ix.split_data.pop_back(); },
        [](AnnoyIndex<float>& ix, std::size_t s, std::size_t) { ix.nodes[s].child_b = 1u << 30; },
        [](AnnoyIndex<float>& ix, std::size_t s, std::size_t) { ix.nodes[s].child_b = ix.nodes[s].child_a; },
        [](AnnoyIndex<float>& ix, std::size_t s, std::size_t) {
            ix.nodes[s].child_a = static_cast<std::uint32_t>(s);
        },
        [](AnnoyIndex<float>& ix, std::size_t s, std::size_t) { ix.nodes[s].split_idx = 1u << 20; },
        [](AnnoyIndex<float>& ix, std::size_t, std::size_t l) { ix.nodes[l].child_b = 0xFFFFFFFFu; },
        [](AnnoyIndex<float>& ix, std::size_t, std::size_t) { ix.leaf_indices[5] = 400; },
        [](AnnoyIndex<float>& ix, std::size_t, std::size_t) { ix.roots[1] = ix.roots[0]; },
        [](AnnoyIndex<float>& ix, std::size_t, std::size_t) {
            ix.nodes.push_back({1, 0, 0, 0});
        },
    };
    for (std::size_t b = 0; b < std::size(breaks); ++b) {
        AnnoyIndex<float> bad = good;
        breaks[b](bad, first_split, first_leaf);
        EXPECT_THROW(RecordCodec<AnnoyIndex<float>>::validate(bad), DecodeFailure) << "break " << b;
    }
}

}  // namespace
}  // namespace brevanta
