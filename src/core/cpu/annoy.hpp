#pragma once
// The Annoy forest: random hyperplane trees over the same rows, searched all at
// once, best first by how near the query lies to each hyperplane. All trees are
// flattened into one node array; the rows are stored in the leaf order of the
// first tree, so each of its leaves is one contiguous block of rows.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../lib.hpp"
#include "../utils/heap_structs.hpp"
#include "../utils/input.hpp"
#include "../utils/rng.hpp"

namespace brevanta {

// A leaf (n_descendants 1) holds child_a = the start of its members in
// leaf_indices and child_b = their count; a split (n_descendants 2) holds the
// nodes of its positive side (child_a) and of the rest (child_b), and its row in
// split_data.
struct FlatNode {
    std::uint32_t n_descendants = 1;
    std::uint32_t child_a = 0;
    std::uint32_t child_b = 0;
    std::uint32_t split_idx = 0;
    friend bool operator==(const FlatNode&, const FlatNode&) = default;
};

template <Real T> struct AnnoyIndex {
    std::vector<T> vectors_flat;  // n rows of dim values, in stored order
    std::size_t dim = 0;
    std::size_t n = 0;
    std::vector<T> norms;  // per stored row under Cosine, else empty
    Dist metric = Dist::SquaredEuclidean;
    std::vector<FlatNode> nodes;              // tree after tree, each in pre-order
    std::vector<std::uint32_t> roots;         // each tree's root in nodes
    std::vector<T> split_data;                // dim + 1 values per split: the normal, then the offset
    std::vector<std::uint64_t> leaf_indices;  // stored positions, leaf by leaf, n per tree
    std::size_t n_trees = 0;
    std::vector<std::uint64_t> original_ids;  // stored position -> caller row
};

// One tree as its job leaves it. Its nodes are in pre-order, root first, as
// FlatNode values whose split children and split_idx count within this tree
// only; its leaves already point into the forest's leaf_indices, where the job
// left their members. Its splits' hyperplanes, in node order, are kept as the
// two rows each one bisects (squared Euclidean distance) or as their rows of
// dim + 1 values (cosine distance).
template <Real T> struct AnnoyTree {
    std::vector<FlatNode> nodes;
    std::vector<std::uint64_t> poles;  // two row numbers per split
    std::vector<T> split_data;         // the normal, then the offset, per split
};

// The number of split nodes of a tree.
template <Real T> std::size_t annoy_tree_splits(const AnnoyTree<T>& tree, std::size_t dim) {
    return tree.poles.size() / 2 + tree.split_data.size() / (dim + 1);
}

// Writes the tree's split rows (normal, then offset), in node order, into
// `out`, which holds exactly that many values; `rows` are those it was grown on.
template <Real T>
void annoy_tree_split_rows(std::span<const T> rows, std::size_t dim, const AnnoyTree<T>& tree,
                           std::span<T> out);

// Grows one tree over `items` (row numbers), drawing from `rng` in pre-order.
// The items are reordered in place so that each leaf's members are one
// contiguous run, leaf after leaf in node order, each run in the order the
// items came; a leaf's start is items_base plus its run's offset.
template <Real T>
AnnoyTree<T> annoy_build_tree(std::span<const T> rows, std::size_t dim, std::span<std::uint64_t> items,
                              std::uint64_t items_base, ChaCha12Rng& rng, Dist metric);

// The L2 norm of each of the n rows, in row order.
template <Real T> std::vector<T> annoy_row_norms(std::span<const T> rows, std::size_t dim, std::size_t n);

// The job of one tree: its own generator from the tree seed, over the rows
// 0 .. items.size() - 1, whose leaf members it writes into `items`.
template <Real T>
AnnoyTree<T> annoy_tree_task(std::span<const T> rows, std::size_t dim, Dist metric, std::uint64_t tree_seed,
                             std::span<std::uint64_t> items, std::uint64_t items_base);

// Refuses, before any tree is grown, a forest whose leaf entries (n per tree)
// or nodes could not be numbered in 32 bits.
void annoy_check_widths(std::size_t n, std::size_t n_trees);

// Joins the trees (consumed, in tree order) into the record's nodes, roots and
// split_data; their leaf members are already in leaf_indices. A forest of 2^32
// nodes or more is refused.
template <Real T> void annoy_flatten(AnnoyIndex<T>& index, std::vector<AnnoyTree<T>> trees);

// Moves the rows (and norms) into the leaf order of the first tree and renumbers
// leaf_indices; returns stored position -> previous row, which the caller keeps
// as original_ids. Without trees or rows nothing moves.
template <Real T> std::vector<std::uint64_t> annoy_reorder_by_leaves(AnnoyIndex<T>& index);

// The leaves of tree t as lists of caller row ids (low 32 bits), from the last
// leaf of the tree in node order to the first.
template <Real T>
std::vector<std::vector<std::uint32_t>> annoy_tree_leaf_ids(const AnnoyIndex<T>& index, std::size_t t);

// A forest over rows taken over (n x dim, row-major) with the metric settled:
// the rows end up in the leaf order of the first tree.
template <Real T>
AnnoyIndex<T> annoy_forest_from_rows(std::vector<T> values, std::size_t n, std::size_t dim, Dist metric,
                                     std::size_t n_trees, std::uint64_t seed);

// Takes the rows over. An unknown metric text warns and falls back to squared
// Euclidean distance; Manhattan is refused with UnsupportedMetric.
template <Real T>
AnnoyIndex<T> annoy_build(RowMatrix<T> data, std::string_view metric, std::size_t n_trees,
                          std::uint64_t seed);

// The reusable state of the forest searches. It only grows; between searches
// every visited bit is clear and the queue is empty.
template <Real T> struct ForestSearchScratch {
    struct Candidate {
        T distance;
        std::uint64_t id;
    };
    std::vector<Candidate> candidates;  // after a search: at most k (distance, caller id), ascending
    NodeQueue node_queue;
    std::vector<std::uint64_t> visited;  // bit p: stored position p scored in this search
    std::size_t visited_bits = 0;
    std::vector<std::uint32_t> leaves;  // the leaves reached, in order
    // Per tree: the queue entries its first descent pushes, and the leaf it
    // reaches (the largest u32 before it descends).
    std::vector<std::vector<NodePriority>> descents;
    std::vector<std::uint32_t> descent_leaf;
    std::vector<std::uint32_t> root_order;  // the trees in the order the walk takes their roots
    std::vector<std::uint64_t> keys;        // the candidates as sortable words, when they fit
};

template <Real T> ForestSearchScratch<T> forest_search_scratch_new() { return {}; }

// The default budget of the forest searches: k * n_trees * 20, saturating.
std::size_t forest_default_budget(std::size_t k, std::size_t n_trees) noexcept;

// One query: leaves the answer in scratch.candidates. A query of the wrong width
// throws DimensionMismatch and leaves the scratch as it was; k = 0 with a
// scored point is an internal failure.
template <Real T>
void annoy_search(const AnnoyIndex<T>& index, std::span<const T> query, std::size_t k,
                  std::optional<std::size_t> search_budget, ForestSearchScratch<T>& scratch);

template <Real T>
KnnResult<T> query_annoy_index(RowMatrix<T> queries, const AnnoyIndex<T>& index, std::size_t k,
                               std::optional<std::size_t> search_budget, bool return_dist, bool verbose);

// Every stored row searched as a query; row i of the result belongs to caller
// row i, and k counts the row itself.
template <Real T>
KnnResult<T> annoy_query_self(const AnnoyIndex<T>& index, std::size_t k,
                              std::optional<std::size_t> search_budget, bool return_dist, bool verbose);

}  // namespace brevanta
