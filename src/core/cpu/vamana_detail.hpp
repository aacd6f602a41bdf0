#pragma once
// The steps of the Vamana build, for the build itself and for tests that drive
// them one at a time: the build graph, its seeded start, the medoid, the
// robust prune and one node's insertion.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../utils/flat_graph.hpp"
#include "../utils/heap_structs.hpp"
#include "vamana.hpp"

namespace brevanta {

// The graph while it is built: r slots per node, written only under the
// node's stripe lock and read by searches without one.
using VamanaBuildGraph = FlatGraph;

// Each node's first min(n - 1, r) slots hold distinct random other nodes, drawn
// by a generator seeded from seed + node alone: the same graph whatever the
// number of threads.
void vamana_random_init(VamanaBuildGraph& graph, std::uint64_t seed);

// Under the node's stripe lock: the first r ids, then empty slots.
void vamana_set_neighbours(VamanaBuildGraph& graph, std::size_t node, std::span<const std::uint32_t> ids);

// The slots as the index's `graph`; the lock table goes with the build graph.
std::vector<std::uint32_t> vamana_build_graph_flatten(VamanaBuildGraph&& graph);

// The row nearest to the mean of the rows (cosine distance to the unit mean
// under Cosine, squared Euclidean distance otherwise), the lower id on ties;
// 0 without rows. A parallel reduction in fixed chunks combined left before
// right, so the answer does not depend on the number of workers.
template <Real T> std::uint32_t vamana_medoid(const T* rows, std::size_t n, std::size_t dim, Dist metric);

// At most r ids from the candidates (distance to p, id), nearest first: the
// candidates are sorted by (distance, id) with NaN distances last, p and a
// repeat of the previous id are skipped, and c is dropped when some kept s has
// d(p, c) >= alpha * d(c, s). Sorts `candidates` in place.
template <Real T>
std::vector<std::uint32_t> robust_prune(const VamanaIndex<T>& index, std::size_t p,
                                        std::span<ScoredId<T>> candidates, float alpha, std::size_t r);

// What every insertion of one build pass shares.
template <Real T> struct VamanaPass {
    const VamanaIndex<T>& index;  // rows, dim, n, norms, metric
    std::uint32_t medoid;
    std::size_t width;  // the candidate list width L of the pass
    VamanaBuildGraph& graph;
    float alpha;
    std::size_t r;
};

// Re-links node p: a greedy search from the medoid, p's new list pruned from
// every node the search scored plus p's current neighbours, then p added to
// each new neighbour's list (pruning that list when it is full and p is nearer
// than its farthest entry). Uses the calling thread's build scratch.
template <Real T> void vamana_insert_node(const VamanaPass<T>& pass, std::size_t p);

}  // namespace brevanta
