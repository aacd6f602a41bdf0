#pragma once
// The steps of the NSG build after its kNN graph, for the build itself and for
// tests that drive them one at a time: the start draw and the navigating node,
// the MRNG prune, the reverse insertion, the kNN top-up, the connectivity fix,
// the flattening, and the entry sample of a query search.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../utils/neighbour_lists.hpp"
#include "../utils/striped_locks.hpp"
#include "nsg.hpp"

namespace brevanta {

// The kNN graph the refinement reads: n rows of k entries, nearest first, as
// the NN-Descent build leaves them. An id at or above n (the empty mark among
// them) is skipped by every reader.
template <Real T> struct KnnGraphView {
    const GraphEntry<T>* entries;
    std::size_t k;

    std::span<const GraphEntry<T>> row(std::size_t u) const noexcept { return {entries + u * k, k}; }
};

// The neighbour lists while they are refined: (id, distance to the owner),
// reverse insertion writing a list only under its owner's stripe.
template <Real T> struct NsgBuildGraph {
    std::vector<std::vector<GraphEntry<T>>> lists;
    StripedLocks locks;
    std::size_t r;

    // n empty lists with room for min(r, n) entries each: no list can hold more
    // distinct other nodes than that before the connectivity fix.
    NsgBuildGraph(std::size_t n, std::size_t r, std::size_t workers);
};

// min(n, l_build) distinct node ids in draw order, from a xoshiro256++
// generator seeded with seed ^ 0xA5A55A5A: the same list for the same three
// values, whatever the number of workers.
std::vector<std::uint32_t> nsg_start_list(std::uint64_t seed, std::size_t n, std::size_t l_build);

// The element-wise mean of the n rows, summed in row order in T and scaled by
// 1 / n; all zeros without rows or columns.
template <Real T> std::vector<T> nsg_data_mean(const T* rows, std::size_t n, std::size_t dim);

// The node nearest to `mean` found by a best-first search of width l_build
// over the kNN graph from the start nodes (every start enters the list); the
// smaller id on ties. Refuses an empty start list.
template <Real T>
std::uint32_t nsg_find_navigating_node(const NsgIndex<T>& index, std::span<const std::uint32_t> starts,
                                       const T* mean, std::size_t l_build, KnnGraphView<T> knn);

// Node p's MRNG selection: the pool of every node a search of width l_build
// from the navigating node over the kNN graph evaluated, plus p's own kNN
// neighbours (p itself never), cut to the c nearest; a candidate is kept
// unless nearer to an already kept neighbour than to p, up to r of them,
// ascending by distance.
template <Real T>
std::vector<GraphEntry<T>> nsg_prune_node(const NsgIndex<T>& index, std::size_t p, std::uint32_t navigating,
                                          KnnGraphView<T> knn, std::size_t l_build, std::size_t c,
                                          std::size_t r);

// Every edge p -> q of p's selection offers q -> p (with the same distance) to
// q's list under q's stripe: appended below r entries, else it replaces the
// first farthest entry when strictly nearer; an edge already there stays.
template <Real T>
void nsg_inter_insert(NsgBuildGraph<T>& graph, std::uint32_t p, std::span<const GraphEntry<T>> selection);

// A list below r entries filled from node i's kNN row, in row order, skipping
// i, the empty mark, ids at or above n and ids already listed.
template <Real T> void nsg_knn_top_up(NsgBuildGraph<T>& graph, std::size_t i, KnnGraphView<T> knn);

// Makes every node reachable from the navigating node: an iterative walk, and
// for the lowest unreached node an edge from the reached node nearest to it
// (a search of width l_build over the lists), appended beyond r if need be.
// Returns the number of nodes patched. The anchors of up to `batch` rows are
// searched at once (0: by the pool's size); the patches do not depend on it.
template <Real T>
std::size_t nsg_dfs_fix(const NsgIndex<T>& index, std::vector<std::vector<GraphEntry<T>>>& lists,
                        std::size_t batch = 0);

// The lists as the index's graph: max_degree = max(r, the longest list) slots
// per node, empty slots last. Releases the lists and their locks.
template <Real T> void nsg_flatten(NsgIndex<T>& index, NsgBuildGraph<T>&& graph);

// Steps 1 to 4 on an index that holds its rows, norms, metric and options:
// the navigating node, the refined lists and the flat graph.
template <Real T> void nsg_refine(NsgIndex<T>& index, KnnGraphView<T> knn, std::uint64_t seed, bool verbose);

// Items 5 to 8 of step 0 and steps 1 to 4: an index over the rows (taken
// over) and the kNN graph of n * knn_k entries.
template <Real T>
NsgIndex<T> nsg_index_from_knn(std::vector<T> vectors_flat, std::size_t n, std::size_t dim,
                               std::vector<T> norms, Dist metric, std::span<const GraphEntry<T>> knn_graph,
                               std::size_t knn_k, const NsgParams& params, std::uint64_t seed, bool verbose);

// The entries of a query search besides the navigating node: m rows at a
// stride, m = min(max(floor(sqrt(n)), 64), n, 512), stride = max(1, n / m).
struct NsgEntryPlan {
    std::size_t m;
    std::size_t stride;
};
NsgEntryPlan nsg_entry_plan(std::size_t n) noexcept;

}  // namespace brevanta
