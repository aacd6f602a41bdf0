#pragma once
// The inverted-file index: rows grouped into the Voronoi cells of k-means
// centroids and stored cell after cell; a query scans only the rows of the
// cells nearest to it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../lib.hpp"
#include "../utils/heap_structs.hpp"
#include "../utils/input.hpp"
#include "../utils/k_means_utils.hpp"

namespace brevanta {

template <Real T> struct IvfIndex {
    std::vector<T> vectors_flat;  // row-major, cell by cell
    std::size_t dim = 0;
    std::size_t n = 0;
    std::vector<T> norms;  // per stored row, under Cosine only
    Dist metric = Dist::SquaredEuclidean;
    std::vector<T> centroids;                // nlist x dim, never normalised
    std::vector<T> centroids_norm;           // under Cosine only
    std::vector<std::uint64_t> all_indices;  // always empty; kept for the file layout
    std::vector<std::uint64_t> offsets;      // nlist + 1: cell c holds positions [offsets[c], offsets[c + 1])
    std::size_t nlist = 0;
    std::vector<std::uint64_t> original_ids;  // the caller's row of every position
};

// The cells of a partition index as a query sees them; SOAR's search reads
// its primary cells through the same view.
template <Real T> struct CellView {
    const T* centroids;
    const T* centroids_norm;  // L2 norms under Cosine, else unread
    const std::uint64_t* offsets;
    std::size_t nlist;
    std::size_t dim;
    Dist metric;
};

template <Real T> CellView<T> cell_view(const IvfIndex<T>& ix) {
    return {ix.centroids.data(), ix.centroids_norm.data(), ix.offsets.data(), ix.nlist, ix.dim, ix.metric};
}

// max(1, floor(sqrt(nlist))), the root taken in double precision.
std::size_t default_nprobe(std::size_t nlist);

// The cells one query probes, nearest first: min(nprobe, nlist) of them (the
// default when absent), and more while they hold fewer than min_rows rows. A
// NaN cell distance fails the query when the nearest cells must be picked.
// The query's distance to every cell is left in cell_distances (indexed by
// cell) when it is given.
template <Real T>
std::vector<std::uint64_t> probe_cells_for_query(const CellView<T>& cells, const T* query, T query_norm,
                                                 std::optional<std::size_t> nprobe, std::size_t min_rows,
                                                 std::vector<T>* cell_distances = nullptr);

// Offers the stored rows at positions [begin, end) to the heap, four at a
// time, in ascending position: squared Euclidean distance, or cosine distance
// from the stored norms and the query's norm.
template <Real T>
void scan_positions(const T* vectors, const T* norms, std::size_t dim, Dist metric, const T* query,
                    T query_norm, std::size_t begin, std::size_t end, BoundedMaxHeap<T>& heap);

// Takes the rows over. Refuses Manhattan, a matrix without rows, and more
// cells than training rows.
template <Real T>
IvfIndex<T> ivf_build(RowMatrix<T> data, std::optional<std::size_t> nlist,
                      const std::optional<KmeansParams>& params, std::string_view metric, std::uint64_t seed,
                      bool verbose);

// The min(k, n) nearest rows among the probed cells, ascending by (distance,
// position), as caller ids.
template <Real T>
KnnRow<T> ivf_search(const IvfIndex<T>& index, std::span<const T> query, std::size_t k,
                     std::optional<std::size_t> nprobe);

template <Real T>
KnnResult<T> query_ivf_index(const IvfIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                             std::optional<std::size_t> nprobe, bool return_dist, bool verbose);

// Every stored row searched as a query (k counts the row itself), answers in
// the caller's row order.
template <Real T>
KnnResult<T> ivf_query_self(const IvfIndex<T>& index, std::size_t k, std::optional<std::size_t> nprobe,
                            bool return_dist, bool verbose);

}  // namespace brevanta
