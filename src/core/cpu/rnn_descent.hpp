#pragma once
// The relative NN-Descent index: a graph of at most r out-neighbours per node,
// grown from a seeded random graph by prune passes (a candidate is dropped
// when a kept neighbour is at least as close to it as the node is, and handed
// to that neighbour) and reverse-edge passes, plus a kd forest over the same
// rows that supplies the entry points of every search.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../lib.hpp"
#include "../utils/input.hpp"
#include "kd_forest.hpp"

namespace brevanta {

// Fields in the order the index file stores them.
template <Real T> struct RnnDescentIndex {
    std::vector<T> vectors_flat;  // n rows of dim values, caller order
    std::size_t dim = 0;
    std::size_t n = 0;
    std::size_t r = 0;  // slots per node: the largest out-degree
    Dist metric = Dist::SquaredEuclidean;
    std::vector<T> norms;  // per-row L2 norms under Cosine, else empty
    // n * r ids: node i's neighbours from slot i * r, nearest first, then
    // EMPTY_NEIGHBOUR (0x7fffffff); no id carries the new flag.
    std::vector<std::uint32_t> graph;
    KdTreeIndex<T> forest;                  // searched for the entry points of queries
    std::vector<std::size_t> original_ids;  // always the identity
};

struct RnnDescentParams {
    std::size_t s = 0;   // random neighbours per node in the seed graph
    std::size_t r = 0;   // slots per node
    std::size_t t1 = 0;  // outer iterations
    std::size_t t2 = 0;  // prune passes per outer iteration
};

// The counters of the prune passes.
struct RnnPassStats {
    std::uint64_t adjacency_total = 0;  // valid entries at the start of each node pass
    std::uint64_t node_passes = 0;
    std::uint64_t skipped_passes = 0;  // passes over lists without a new entry
    std::uint32_t max_adjacency = 0;
};

RnnPassStats merge_rnn_stats(const RnnPassStats& a, const RnnPassStats& b) noexcept;

struct RnnDescentBuildStats {
    RnnPassStats passes;
    std::uint64_t updates_emitted = 0;
    std::uint64_t updates_accepted = 0;
    std::chrono::nanoseconds forest_time{0}, seed_time{0}, prune_time{0}, group_time{0}, apply_time{0},
        reverse_time{0};
};

// The lines of the breakdown table, each ending in a newline (the first also
// opens with one).
std::vector<std::string> rnn_breakdown_lines(const RnnDescentBuildStats& stats, std::size_t n, std::size_t r);
// Writes those lines to standard output.
void print_rnn_breakdown(const RnnDescentBuildStats& stats, std::size_t n, std::size_t r);

// The forest's tree count when the caller names none: min(0.5 n^0.25 + 5, 16),
// truncated.
std::size_t rnn_default_tree_count(std::size_t n);

// Takes the rows over. An unknown metric text warns and falls back to squared
// Euclidean distance. Refuses, before any work, r = 0, a seed count
// min(n - 1, s) above r and more rows than 31-bit ids can number. The same
// rows, parameters and seed give the same graph whatever the number of workers.
template <Real T>
RnnDescentIndex<T> build_rnn_descent_index(RowMatrix<T> data, std::string_view metric,
                                           const RnnDescentParams& params, std::optional<std::size_t> n_trees,
                                           std::uint64_t seed, bool verbose);

// The same build with the metric parsed.
template <Real T>
RnnDescentIndex<T> rnn_descent_build(RowMatrix<T> data, Dist metric, const RnnDescentParams& params,
                                     std::optional<std::size_t> n_trees, std::uint64_t seed, bool verbose);

// One query with settled sizes: a beam of width ef from the forest's
// min(n, max(ef / 2, 2k)) nearest rows, expanding the first k_search slots
// of each list. At most k ids, ascending by (distance, id).
template <Real T>
KnnRow<T> rnn_descent_search(const RnnDescentIndex<T>& index, const T* query, std::size_t k, std::size_t ef,
                             std::size_t k_search);

// One query of query.size() values with the defaults settled: ef = max(k,
// ef_search or 100), k_search = max(1, min(r, k_search or 32)). A query of the
// wrong width throws DimensionMismatch.
template <Real T>
KnnRow<T> rnn_query_row(const RnnDescentIndex<T>& index, std::span<const T> query, std::size_t k,
                        std::optional<std::size_t> ef_search, std::optional<std::size_t> k_search);

template <Real T>
KnnResult<T> query_rnn_descent_index(const RnnDescentIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                                     std::optional<std::size_t> ef_search,
                                     std::optional<std::size_t> k_search, bool return_dist, bool verbose);

// Every stored row searched as a query (counted before its search); k counts
// the row itself.
template <Real T>
KnnResult<T> rnn_descent_query_self(const RnnDescentIndex<T>& index, std::size_t k,
                                    std::optional<std::size_t> ef_search, std::optional<std::size_t> k_search,
                                    bool return_dist, bool verbose);

}  // namespace brevanta
