#pragma once
// The NN-Descent index: an approximate k-nearest-neighbour graph over the rows
// in the caller's order, seeded from a forest (Annoy, or kd under Manhattan
// distance), refined by local joins of sampled candidates in memory-bounded
// chunks until few updates are accepted, optionally diversified into the graph
// that searches walk, and searched best first from entry points the forest
// supplies.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../lib.hpp"
#include "../utils/input.hpp"
#include "../utils/neighbour_lists.hpp"
#include "forest.hpp"

namespace brevanta {

// Fields in the order the index file stores them.
template <Real T> struct NNDescent {
    std::vector<T> vectors_flat;  // n rows of dim values, caller order
    std::size_t dim = 0, n = 0, k = 0;
    std::vector<T> norms;  // per-row L2 norms under Cosine, else empty
    Dist metric = Dist::SquaredEuclidean;
    Forest<T> forest;
    // n * k entries, each list ascending by (distance, id), empty slots last;
    // no entry carries NEW_FLAG.
    std::vector<GraphEntry<T>> graph;
    // n * k ids that searches walk: the diversified lists, or graph's ids.
    std::vector<std::uint32_t> query_graph;
    bool converged = false;
    std::vector<std::size_t> original_ids;  // always the identity
    // Not stored: derived by nndescent_forest_rows after a build or a load.
    std::vector<std::uint32_t> forest_rows;
};

// Where each node's row lies in the seed forest's own copy of the rows, when
// that copy holds exactly the index's rows (a built forest always does); else
// empty. Searches read rows there: the entry points were just scored from that
// copy, and its leaf order keeps near rows near in memory. The values are the
// same, so are the distances.
template <Real T> std::vector<std::uint32_t> nndescent_forest_rows(const NNDescent<T>& index);

// Advises 2 MiB pages for the arrays that searches read at random (rows, lists,
// the forest's trees); for an index that will be searched, after its build or
// load. Changes no value.
template <Real T> void nndescent_advise_search_memory(const NNDescent<T>& index) noexcept;

// The driver. Absent values take their defaults: k 30, max_candidates
// min(k, 60), max_iter max(5, round(log2 n)), n_trees min(round(sqrt(n) / 20)
// + 5, 64). Takes the rows over. Refuses k, max_candidates or n_trees of 0 and
// more rows than 31-bit ids can number, before any work. Prints its stages and
// the breakdown table when verbose.
template <Real T>
NNDescent<T> nndescent_build(RowMatrix<T> data, Dist metric, std::optional<std::size_t> k,
                             std::optional<std::size_t> max_candidates, std::optional<std::size_t> max_iter,
                             std::optional<std::size_t> n_trees, T delta, T diversify_prob,
                             std::uint64_t seed, bool verbose);

// The build from a metric text: an unknown text warns and falls back to
// squared Euclidean distance.
template <Real T>
NNDescent<T> build_nndescent_index(RowMatrix<T> data, std::string_view metric, T delta, T diversify_prob,
                                   std::optional<std::size_t> k, std::optional<std::size_t> max_iter,
                                   std::optional<std::size_t> max_candidates,
                                   std::optional<std::size_t> n_trees, std::uint64_t seed, bool verbose);

// The beam width of a search for k' = min(k, n) neighbours: ef_search, or
// 2k' held between 50 and 200; never below k'.
std::size_t nndescent_beam_width(std::size_t k_eff, std::optional<std::size_t> ef_search) noexcept;

// One query: at most k ids with distances, ascending, from a beam of width ef
// over query_graph started at forest entry points. query_norm is read under
// Cosine only. k = 0 or ef = 0 gives an empty row. Uses the calling thread's
// search state.
template <Real T>
KnnRow<T> nndescent_search(const NNDescent<T>& index, std::span<const T> query, std::size_t k, std::size_t ef,
                           T query_norm);

template <Real T>
KnnResult<T> query_nndescent_index(const NNDescent<T>& index, RowMatrix<T> queries, std::size_t k,
                                   std::optional<std::size_t> ef_search, bool return_dist, bool verbose);

// Every row searched with its own vector (counted before its search); k
// counts the row itself.
template <Real T>
KnnResult<T> nndescent_query_self(const NNDescent<T>& index, std::size_t k,
                                  std::optional<std::size_t> ef_search, bool return_dist, bool verbose);

// The converged graph row by row: the node first at distance 0 when
// include_self, then at most min(degree, k - 1 or k) neighbours. Rows never
// hold more than k ids (k = 0 gives empty rows); without k, degree (+ 1).
template <Real T>
KnnResult<T> nndescent_extract(const NNDescent<T>& index, std::optional<std::size_t> k, bool include_self,
                               bool return_dist);

}  // namespace brevanta
