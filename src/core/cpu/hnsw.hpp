#pragma once
// The hierarchical navigable small-world index: every node's top layer drawn in
// advance, nodes inserted layer bucket by layer bucket from the top, and
// searches that descend greedily through the upper layers before a beam search
// on layer 0.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "../lib.hpp"
#include "../utils/input.hpp"

namespace brevanta {

template <Real T> struct HnswIndex {
    std::vector<T> vectors_flat;
    std::size_t dim = 0;
    std::size_t n = 0;
    std::vector<T> norms;  // per-row L2 norms under Cosine, else empty
    Dist metric = Dist::SquaredEuclidean;
    std::vector<std::uint8_t> layer_assignments;  // each node's top layer, 0 to 15
    // Node u owns m * (top layer + 2) slots from neighbour_offsets[u]: its
    // layer-0 list of 2m, then m for each layer 1 .. top. An empty slot is
    // 0xFFFFFFFF and ends its list.
    std::vector<std::uint32_t> neighbours_flat;
    std::vector<std::uint64_t> neighbour_offsets;  // n entries, no closing one
    std::uint32_t entry_point = 0;
    std::uint8_t max_layer = 0;
    std::size_t m = 0;
    std::size_t ef_construction = 0;
    std::vector<std::uint64_t> original_ids;  // 0 .. n - 1: rows stay in caller order
};

struct HnswParams {
    std::size_t m = 16;
    std::size_t ef_construction = 200;
    std::uint64_t seed = 0;
};

// Takes the rows over. An unknown metric text warns and falls back to squared
// Euclidean distance. The graph is the same for a seed whenever every layer
// bucket holds at most 100 nodes; larger buckets are inserted in parallel.
template <Real T>
HnswIndex<T> build_hnsw_index(RowMatrix<T> data, std::string_view metric, const HnswParams& params,
                              bool verbose);

// The k nearest stored rows to one query with a beam of max(k, ef_search) on
// layer 0, ascending by (distance, id). A query of the wrong width throws
// DimensionMismatch; an index without rows answers with an empty row.
template <Real T>
KnnRow<T> hnsw_search(const HnswIndex<T>& index, std::span<const T> query, std::size_t k,
                      std::size_t ef_search);

template <Real T>
KnnResult<T> query_hnsw_index(const HnswIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                              std::size_t ef_search, bool return_dist, bool verbose);

// Every stored row searched as a query; k counts the row itself.
template <Real T>
KnnResult<T> query_hnsw_self(const HnswIndex<T>& index, std::size_t k, std::size_t ef_search,
                             bool return_dist, bool verbose);

}  // namespace brevanta
