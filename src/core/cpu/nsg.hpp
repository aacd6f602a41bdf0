#pragma once
// The NSG index (navigating spreading-out graph): a flat graph over the rows
// in the caller's order, refined from an NN-Descent kNN graph by MRNG pruning,
// reverse insertion, a top-up from the kNN lists and a connectivity fix, and
// searched from one navigating node (the row nearest to the data mean).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "../lib.hpp"
#include "../utils/input.hpp"

namespace brevanta {

// Fields in the order the index file stores them (n before dim).
template <Real T> struct NsgIndex {
    std::vector<T> vectors_flat;  // n rows of dim values, caller order
    std::size_t n = 0;
    std::size_t dim = 0;
    std::vector<T> norms;  // per-row L2 norms under Cosine, else empty
    Dist metric = Dist::SquaredEuclidean;
    // n * max_degree slots: node u's neighbours from slot u * max_degree, then
    // EMPTY_SLOT to the end of its row.
    std::vector<std::uint32_t> graph;
    std::size_t max_degree = 0;  // max(r, the longest list after the connectivity fix)
    std::size_t r = 0;
    std::size_t l_build = 0;
    std::size_t c = 0;
    std::uint32_t navigating_node = 0;
    std::vector<std::size_t> original_ids;  // always the identity
};

struct NsgParams {
    std::size_t r;  // out-degree of the pruned lists
    std::size_t
        l_build;        // candidate list width of the build's searches; random starts of the centroid search
    std::size_t c;      // candidate pool kept per node before pruning
    std::size_t knn_k;  // neighbours per node of the kNN graph
};

// The build from the R routine: the metric text parsed (an unknown one warns
// and means squared Euclidean), then nsg_build.
template <Real T>
NsgIndex<T> build_nsg_index(RowMatrix<T> data, std::size_t r, std::size_t l_build, std::size_t c,
                            std::size_t knn_k, std::string_view metric, std::uint64_t seed, bool verbose);

// Takes the rows over: the kNN graph by NN-Descent, then the refinement.
// Refuses zero rows and l_build = 0 before any work.
template <Real T>
NsgIndex<T> nsg_build(RowMatrix<T> data, Dist metric, const NsgParams& params, std::uint64_t seed,
                      bool verbose);

// One query of dim values from the navigating node and a strided sample of
// rows, with a candidate list of width ef (>= k): at most k neighbours,
// ascending distance.
template <Real T>
KnnRow<T> nsg_search_tls(const NsgIndex<T>& index, const T* query, std::size_t k, std::size_t ef);

// The same search from one entry node only (the self-query's own row).
template <Real T>
KnnRow<T> nsg_search_from_tls(const NsgIndex<T>& index, const T* query, std::size_t k, std::size_t ef,
                              std::uint32_t entry);

// The query's width checked, ef = max(ef_search or 100, k), then nsg_search_tls.
template <Real T>
KnnRow<T> nsg_query_one(const NsgIndex<T>& index, const T* query, std::size_t width, std::size_t k,
                        std::optional<std::size_t> ef_search);

template <Real T>
KnnResult<T> query_nsg_index(const NsgIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                             std::optional<std::size_t> ef_search, bool return_dist, bool verbose);

// Every stored row searched from its own node; row i's answer at position i.
template <Real T>
KnnResult<T> query_nsg_self(const NsgIndex<T>& index, std::size_t k, std::optional<std::size_t> ef_search,
                            bool return_dist, bool verbose);

}  // namespace brevanta
