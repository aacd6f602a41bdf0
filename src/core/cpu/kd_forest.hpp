#pragma once
// The kd forest: randomised kd trees over the same rows, each split on one of
// the widest coordinates of a small sample at its sample median (or just past
// the minimum when the median ties with it), searched all at once, nearest
// split plane first, within a budget of leaf entries. The rows are stored in
// the leaf order of the first tree.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../lib.hpp"
#include "../utils/heap_structs.hpp"
#include "../utils/input.hpp"
#include "../utils/rng.hpp"

namespace brevanta {

// A node of the flattened forest. A leaf (n_descendants 1) lists child_b
// entries of leaf_indices from child_a; a split (n_descendants 2) sends the
// coordinates below split_val to child_a and the others to child_b.
template <Real T> struct KdFlatNode {
    std::uint32_t n_descendants = 1;
    std::uint32_t child_a = 0;
    std::uint32_t child_b = 0;
    std::uint16_t split_dim = 0;
    std::uint16_t _pad = 0;
    T split_val = T(0);

    friend bool operator==(const KdFlatNode&, const KdFlatNode&) = default;
};

// Fields in the order the index file stores them.
template <Real T> struct KdTreeIndex {
    std::vector<T>
        vectors_flat;  // n rows of dim values, in the first tree's leaf order; raw, also for Cosine
    std::size_t dim = 0;
    std::size_t n = 0;
    std::vector<T> norms;  // per stored row under Cosine, else empty
    Dist metric = Dist::SquaredEuclidean;
    std::vector<KdFlatNode<T>> nodes;       // tree after tree, each in pre-order
    std::vector<std::uint32_t> roots;       // one per tree
    std::vector<std::size_t> leaf_indices;  // stored positions, n per tree
    std::size_t n_trees = 0;
    std::vector<std::size_t> original_ids;  // caller row of each stored position

    friend bool operator==(const KdTreeIndex&, const KdTreeIndex&) = default;
};

// A node of one tree while it is built, in the tree's own pre-order list. A
// leaf holds the run [begin, begin + count) of the tree's item order; a split
// names the list positions of its children.
template <Real T> struct KdTreeNode {
    bool leaf = true;
    std::size_t begin = 0, count = 0;  // leaf
    std::size_t split_dim = 0;         // split
    T split_val = T(0);
    std::size_t left = 0, right = 0;
};

// One built tree: its pre-order node list and the row numbers in the order its
// leaves list them (leaf after leaf, each run ascending).
template <Real T> struct KdTree {
    std::vector<KdTreeNode<T>> nodes;
    std::vector<std::uint32_t> items;
};

// Builds one tree over `items` (ascending row numbers), drawing from `gen`.
// Sets of at most 64 rows are leaves; larger ones sample 128 rows (with
// replacement) above 128, rank the coordinates by spread over the sample
// (equal spreads by column, or past 20 columns by sample variance first), and
// try up to three of the widest in shuffled order at the sample median. When
// each of those medians ties with its sample minimum, one of them splits at
// the sampled value that divides the sample most evenly instead, so only sets
// whose sample holds one value per coordinate stay leaves above 64 rows.
// Built with an explicit stack in pre-order, drawing in the order a
// left-first recursion would.
template <Real T>
KdTree<T> kd_build_tree(const T* rows, std::size_t dim, std::vector<std::uint32_t> items, ChaCha12Rng& gen);

// One tree of a forest: rows 0 .. n - 1 from the tree's own seed.
template <Real T> KdTree<T> kd_tree_task(std::uint64_t seed, const T* rows, std::size_t dim, std::size_t n);

// Takes the rows over. An unknown metric text warns and falls back to squared
// Euclidean distance; all three metrics are accepted. Refuses, before any
// work, forests whose node or leaf offsets would not fit 32 bits and split
// coordinates beyond 16 bits. The same rows, metric, tree count and seed give
// the same record whatever the number of workers.
template <Real T>
KdTreeIndex<T> kd_forest_build(RowMatrix<T> data, std::string_view metric, std::uint64_t n_trees,
                               std::uint64_t seed);

// The same build from rows that stay the caller's (copied first) and a metric
// already parsed: the entry of the descent graphs.
template <Real T>
KdTreeIndex<T> kd_forest_build_trees(std::span<const T> rows, std::size_t n, std::size_t dim,
                                     std::uint64_t n_trees, Dist metric, std::uint64_t seed);

// One query: at most k caller ids with distances, ascending by (distance,
// stored position). search_budget counts leaf entries inspected (default
// k * n_trees * 20, saturating). A query of the wrong width throws
// DimensionMismatch. Uses the calling thread's tree search scratch.
template <Real T>
KnnRow<T> kd_forest_search(const KdTreeIndex<T>& index, std::span<const T> query, std::size_t k,
                           std::optional<std::size_t> search_budget);

// The same search for a caller that holds the same rows in caller order
// (caller_rows, n x dim): rows are read from there, so a search that goes on
// over those rows finds the forest's rows already in cache, and the pairs
// (distance, caller id) are left in `out` (emptied first), which keeps its
// room. Needs fewer than 2^32 rows.
template <Real T>
void kd_forest_search_into(const KdTreeIndex<T>& index, const T* query, std::size_t k, std::uint64_t budget,
                           const T* caller_rows, std::vector<ScoredId<T>>& out);

template <Real T>
KnnResult<T> query_kd_forest_index(const KdTreeIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                                   std::optional<std::size_t> search_budget, bool return_dist, bool verbose);

// Every stored row searched as a query (counted before its search), each
// answer at the row's caller id; k counts the row itself.
template <Real T>
KnnResult<T> kd_forest_query_self(const KdTreeIndex<T>& index, std::size_t k,
                                  std::optional<std::size_t> search_budget, bool return_dist, bool verbose);

// What is wrong with a record that did not come from the build (a loaded
// file), or nothing: sizes, node kinds, children inside the node list and
// each node reached once from its root, leaf runs inside leaf_indices, split
// coordinates below dim, entries below n, one root per tree, original_ids a
// permutation. A record that passes can be searched without reading outside
// its lists.
template <Real T> std::optional<std::string> kd_tree_index_problem(const KdTreeIndex<T>& index);

}  // namespace brevanta
