#pragma once
// The ball tree: one binary tree of balls (the mean of a node's rows and the
// largest distance from it), split around two pivots refined by the means of
// the two sides, searched best first by the gap between the query and each
// ball. The rows are stored in leaf order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../lib.hpp"
#include "../utils/input.hpp"
#include "../utils/rng.hpp"

namespace brevanta {

// A node of the flattened tree. A leaf (n_descendants 1) lists child_b
// entries of leaf_indices from child_a; an internal node (n_descendants 2)
// names its two children. Every node's centre is row center_idx of
// centers_data; radius is in the metric's own units (squared for squared
// Euclidean distance).
template <Real T> struct BallNode {
    std::uint32_t n_descendants = 1;
    std::uint32_t child_a = 0;
    std::uint32_t child_b = 0;
    std::uint32_t center_idx = 0;
    T radius = T(0);

    friend bool operator==(const BallNode&, const BallNode&) = default;
};

// Fields in the order the index file stores them.
template <Real T> struct BallTreeIndex {
    std::vector<T> vectors_flat;  // n rows of dim values, in leaf order
    std::size_t dim = 0;
    std::size_t n = 0;
    std::vector<T> norms;  // per stored row under Cosine, else empty
    Dist metric = Dist::SquaredEuclidean;
    std::vector<BallNode<T>> nodes;  // pre-order, root first
    std::uint32_t root = 0;
    std::vector<T> centers_data;            // one row of dim values per node
    std::vector<T> centers_data_norm;       // one per node under Cosine, else empty
    std::vector<std::size_t> leaf_indices;  // 0 .. n - 1
    std::vector<std::size_t> original_ids;  // caller row of each stored position

    friend bool operator==(const BallTreeIndex&, const BallTreeIndex&) = default;
};

// The two sides of one split node (runs of the node's items, each in item
// order), its centre and its radius. Exposed for tests of the split rules.
template <Real T> struct BallSplit {
    std::vector<std::uint32_t> first, second;
    std::vector<T> center;
    T radius = T(0);
};

// Splits the rows `items` (more than 64 of them) with the node's generator:
// a uniform first pivot; the second drawn in proportion to the distance to the
// first up to 500 items, the farthest row (squared Euclidean) above; sides by
// the nearer pivot, halves when one is empty; then up to 5 (or 1) rounds of
// re-partition by the two side means. `row_norms` holds the caller-order row
// norms under Cosine.
template <Real T>
BallSplit<T> ball_split_node(const T* rows, std::size_t dim, const std::vector<std::uint32_t>& items,
                             Dist metric, const std::vector<T>& row_norms, ChaCha12Rng& gen);

// Takes the rows over. An unknown metric text warns and falls back to squared
// Euclidean distance; Manhattan is refused with UnsupportedMetric before
// anything is computed, and so are data without columns and more rows than
// 32-bit node numbers can cover. Subtrees fork on the worker pool down to
// depth ceil(log2 threads); every node draws from a generator seeded by its
// parent, so the record does not depend on the number of workers.
template <Real T>
BallTreeIndex<T> ball_tree_build(RowMatrix<T> data, std::string_view metric, std::uint64_t seed);

// The default budget: floor(0.05 * n) in single precision.
std::uint64_t ball_tree_default_budget(std::size_t n) noexcept;

// One query: at most k caller ids with distances, ascending by (distance,
// stored position). search_budget counts leaf entries inspected. A query of
// the wrong width throws DimensionMismatch. Uses the calling thread's tree
// search scratch.
template <Real T>
KnnRow<T> ball_tree_search(const BallTreeIndex<T>& index, std::span<const T> query, std::size_t k,
                           std::optional<std::size_t> search_budget);

template <Real T>
KnnResult<T> query_ball_tree_index(const BallTreeIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                                   std::optional<std::size_t> search_budget, bool return_dist, bool verbose);

// Every stored row searched as a query (counted before its search), each
// answer at the row's caller id; k counts the row itself.
template <Real T>
KnnResult<T> ball_tree_query_self(const BallTreeIndex<T>& index, std::size_t k,
                                  std::optional<std::size_t> search_budget, bool return_dist, bool verbose);

// What is wrong with a record that did not come from the build (a loaded
// file), or nothing: sizes, metric, children inside the node list and each
// node reached once from the root, leaf runs inside leaf_indices, centre rows
// inside centers_data, entries below n, original_ids a permutation.
template <Real T> std::optional<std::string> ball_tree_index_problem(const BallTreeIndex<T>& index);

}  // namespace brevanta
