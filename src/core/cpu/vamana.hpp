#pragma once
// The Vamana index: a flat graph of out-degree at most r over the rows in the
// caller's order, searched greedily from one entry point, the medoid. Built
// from a seeded random graph by two refinement passes (a narrow one with the
// first alpha, then the full list width with the second).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../lib.hpp"
#include "../utils/flat_graph.hpp"
#include "../utils/graph_utils.hpp"
#include "../utils/heap_structs.hpp"
#include "../utils/input.hpp"
#include "../utils/striped_locks.hpp"

namespace brevanta {

// Fields in the order the index file stores them.
template <Real T> struct VamanaIndex {
    std::vector<T> vectors_flat;  // n rows of dim values, caller order
    std::size_t dim = 0;
    std::size_t n = 0;
    std::vector<T> norms;  // per-row L2 norms under Cosine, else empty
    Dist metric = Dist::SquaredEuclidean;
    // n * r slots: node i's neighbours from slot i * r, then EMPTY_SLOT.
    std::vector<std::uint32_t> graph;
    std::uint32_t medoid = 0;
    std::size_t r = 0;
    std::size_t l_build = 0;
    std::vector<std::size_t> original_ids;  // always the identity
};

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

// Takes the rows over. pass1_width caps the first pass's list width (16 when
// absent). Refuses more rows than the 31-bit ids of the build can number.
template <Real T>
VamanaIndex<T> build_vamana_index(RowMatrix<T> data, std::size_t r, std::size_t l_build,
                                  std::optional<std::size_t> pass1_width, float alpha_pass1,
                                  float alpha_pass2, std::string_view metric, std::uint64_t seed);

// One query of `width` values: at most k neighbours, ascending distance, from
// a list of width max(k, ef_search or 75). An index without rows answers with
// an empty row.
template <Real T>
KnnRow<T> vamana_search(const VamanaIndex<T>& index, const T* query, std::size_t width, std::size_t k,
                        std::optional<std::size_t> ef_search);

template <Real T>
KnnResult<T> query_vamana_index(const VamanaIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                                std::optional<std::size_t> ef_search, bool return_dist, bool verbose);

// Every stored row searched with its own vector; row i's answer at position i.
template <Real T>
KnnResult<T> query_vamana_self(const VamanaIndex<T>& index, std::size_t k,
                               std::optional<std::size_t> ef_search, bool return_dist, bool verbose);

}  // namespace brevanta
