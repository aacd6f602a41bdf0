#pragma once
// The exact k-means index: rows stored cell by cell with their squared
// distances to their cell's centroid, so that a search can stop, skip a cell
// or skip a row by the triangle inequality. Cosine is served by unit-length
// rows in squared Euclidean space, halved on output.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "../lib.hpp"
#include "../utils/input.hpp"
#include "../utils/k_means_utils.hpp"

namespace brevanta {

template <Real T> struct KmknnIndex {
    std::vector<T> vectors_flat;  // row-major, cell by cell; unit length under Cosine (zero rows kept)
    std::size_t dim = 0;
    std::size_t n = 0;
    Dist metric = Dist::SquaredEuclidean;
    std::vector<T> centroids;            // nlist x dim, as trained
    std::vector<std::uint64_t> offsets;  // nlist + 1
    std::size_t nlist = 0;
    std::vector<std::uint64_t> original_ids;
    std::vector<T> point_to_centroid_sq;  // per position, to its own cell's centroid
    std::vector<T> cluster_radii_sq;      // per cell, the largest of its rows' (0 when empty)
    T max_cluster_radius_sq = T(0);
};

// Takes the rows over (normalised in place under Cosine). Refuses Manhattan,
// a matrix without rows, and more cells than training rows.
template <Real T>
KmknnIndex<T> kmknn_build(RowMatrix<T> data, std::string_view metric, std::optional<std::size_t> nlist,
                          const std::optional<KmeansParams>& params, std::uint64_t seed, bool verbose);

// The exact min(k, n) nearest stored rows to a query of dim values (unit
// length under Cosine), ascending, as caller ids. A query whose distance to a
// centroid is NaN fails when there are cells to order.
template <Real T> KnnRow<T> kmknn_search(const KmknnIndex<T>& index, const T* query, std::size_t k);

template <Real T>
KnnResult<T> query_kmknn_index(const KmknnIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                               bool return_dist, bool verbose);

template <Real T>
KnnResult<T> kmknn_query_self(const KmknnIndex<T>& index, std::size_t k, bool return_dist, bool verbose);

}  // namespace brevanta
