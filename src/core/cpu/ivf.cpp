/*
 * Builds and searches the inverted-file index. The build trains k-means centroids and assigns each
 * row to its nearest one. It then copies the rows, and their norms under cosine, into cell order,
 * with original_ids mapping each position back to the caller's row. A search measures the query
 * against every centroid, chooses the cells to probe, and feeds their rows through scan_positions
 * into a bounded max-heap of min(k, n) entries. The heap's sorted positions are then mapped to
 * caller ids. Manhattan distance is refused both when building and when searching.
 */
#include "ivf.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "../utils/dist.hpp"
#include "../utils/error.hpp"
#include "../utils/format.hpp"
#include "../utils/graph_search.hpp"
#include "../utils/parallelism.hpp"

namespace brevanta {

namespace {

// The query's distance to rows or centroids t[0..3] at once.
template <Real T>
void distances_x4(const KernelSet<T>& K, Dist metric, const T* q, T qn, const T* const* t, const T* tn,
                  std::size_t dim, T* out) {
    // Cosine distance is derived from four dot products plus the stored and query norms; squared
    // Euclidean needs no norms.
    if (metric == Dist::Cosine) {
        K.dot_x4(q, t, dim, out);
        for (int j = 0; j < 4; ++j) out[j] = cosine_from_dot(out[j], tn[j], qn);
    } else {
        K.squared_euclidean_x4(q, t, dim, out);
    }
}

template <Real T>
T distance_1(const KernelSet<T>& K, Dist metric, const T* q, T qn, const T* x, T xn, std::size_t dim) {
    if (metric == Dist::Cosine) return cosine_from_dot(K.dot(x, q, dim), xn, qn);
    return K.squared_euclidean(x, q, dim);
}

void refuse_manhattan(Dist metric) {
    // Only Manhattan is refused here; cosine and squared Euclidean pass.
    if (metric == Dist::Manhattan) throw AnnError(ann_error::UnsupportedMetric{metric});
}

}  // namespace

std::size_t default_nprobe(std::size_t nlist) {
    // For example, nlist = 1000 gives sqrt ≈ 31.6, truncated to 31. nlist = 0 gives 1.
    const auto r = static_cast<std::size_t>(std::sqrt(static_cast<double>(nlist)));
    return std::max<std::size_t>(r, 1);
}

template <Real T>
void scan_positions(const T* vectors, const T* norms, std::size_t dim, Dist metric, const T* query,
                    T query_norm, std::size_t begin, std::size_t end, BoundedMaxHeap<T>& heap) {
    const KernelSet<T>& K = kernels<T>();
    const bool cosine = metric == Dist::Cosine;
    // Under squared Euclidean the kernel is handed these zeros, because norms may then be empty.
    const T zero[4] = {};
    std::size_t p = begin;
    for (; p + 4 <= end; p += 4) {
        // The rows two steps ahead: a cell is one block, but a fresh one for
        // the stream prefetcher, which would ramp up over its first rows.
        if (p + 12 <= end) prefetch_lines(vectors + (p + 8) * dim, 4 * dim * sizeof(T));
        const T* t[4] = {vectors + p * dim, vectors + (p + 1) * dim, vectors + (p + 2) * dim,
                         vectors + (p + 3) * dim};
        T d[4];
        distances_x4(K, metric, query, query_norm, t, cosine ? norms + p : zero, dim, d);
        // Most rows lie beyond the k-th so far: refused here, without a call.
        for (std::size_t j = 0; j < 4; ++j)
            if (!(d[j] > heap.worst)) heap.push(d[j], static_cast<std::uint32_t>(p + j));
    }
    // The last 0 to 3 rows are scored one at a time and pushed without the early check.
    for (; p < end; ++p)
        heap.push(distance_1(K, metric, query, query_norm, vectors + p * dim, cosine ? norms[p] : T(0), dim),
                  static_cast<std::uint32_t>(p));
}

template <Real T>
std::vector<std::uint64_t> probe_cells_for_query(const CellView<T>& cells, const T* query, T query_norm,
                                                 std::optional<std::size_t> nprobe, std::size_t min_rows,
                                                 std::vector<T>* cell_distances) {
    refuse_manhattan(cells.metric);
    const std::size_t nlist = cells.nlist;
    std::vector<T> local;
    // Writes into the caller's vector when one is given, else into a local one.
    std::vector<T>& dists = cell_distances ? *cell_distances : local;
    dists.resize(nlist);
    centroid_distances(query, query_norm, cells.centroids, cells.centroids_norm, nlist, cells.dim,
                       cells.metric, dists.data());
    std::vector<ProbePair<T>> pairs(nlist);
    for (std::size_t c = 0; c < nlist; ++c) pairs[c] = {dists[c], c};
    // Without nprobe, floor(sqrt(nlist)) cells, and at least 1.
    const std::size_t want = nprobe ? *nprobe : default_nprobe(nlist);
    // The NaN check applies only when fewer than all cells are picked, because only then does the
    // ranking decide anything.
    if (std::min(want, nlist) < nlist && nlist >= 2)
        for (const auto& pr : pairs)
            if (std::isnan(pr.distance))
                throw RoutineError(
                    "Cannot choose the cells to probe: a distance from the query to a centroid is NaN.");
    return select_probe_cells(pairs, cells.offsets, want, min_rows);
}

template <Real T>
IvfIndex<T> ivf_build(RowMatrix<T> data, std::optional<std::size_t> nlist,
                      const std::optional<KmeansParams>& params, std::string_view metric, std::uint64_t seed,
                      bool verbose) {
    IvfIndex<T> ix;
    ix.metric = resolve_metric(metric);
    refuse_manhattan(ix.metric);
    const std::size_t n = data.nrows, dim = data.ncols;
    const bool cosine = ix.metric == Dist::Cosine;
    std::vector<T> norms;
    // The norms are taken in caller row order and reordered with the rows further down.
    if (cosine) norms = collect_row_norms(data.data.data(), n, dim);
    const std::size_t cells = kmeans_cell_count(nlist, n);
    ix.centroids =
        train_cell_centroids(data.data.data(), dim, n, cells, ix.metric, params, seed, verbose,
                             "Generating IVF index with " + std::to_string(cells) + " Voronoi cells.\n");
    // Centroid norms are computed once here so that cosine probes can use them directly.
    if (cosine) {
        ix.centroids_norm.resize(cells);
        for (std::size_t c = 0; c < cells; ++c) {
            T s = T(0);
            for (std::size_t j = 0; j < dim; ++j) s += ix.centroids[c * dim + j] * ix.centroids[c * dim + j];
            ix.centroids_norm[c] = std::sqrt(s);
        }
    }
    // The assignments become cell-by-cell member lists. offsets bounds each cell, and the members
    // are caller row ids.
    InvertedLists lists =
        build_inverted_lists(assign_to_centroids(data.data.data(), dim, n, ix.centroids.data(),
                                                 ix.centroids_norm.data(), cells, ix.metric),
                             cells);
    ix.offsets = std::move(lists.offsets);
    ix.original_ids = std::move(lists.members);
    // n · dim is checked for overflow before the buffer is sized.
    ix.vectors_flat.resize(checked_mul(n, dim));
    for (std::size_t p = 0; p < n; ++p) {
        // Checks for an interrupt once every 4096 rows.
        if (p % 4096 == 4095) check_interrupt();
        // Position p takes the row of its caller id, so vectors_flat follows cell order.
        const T* src = data.data.data() + ix.original_ids[p] * dim;
        std::copy(src, src + dim, ix.vectors_flat.begin() + static_cast<std::ptrdiff_t>(p * dim));
    }
    if (cosine) {
        ix.norms.resize(n);
        for (std::size_t p = 0; p < n; ++p) ix.norms[p] = norms[ix.original_ids[p]];
    }
    // Releases the caller-order rows; only the reordered copy stays in the index.
    data = RowMatrix<T>{};
    ix.dim = dim;
    ix.n = n;
    ix.nlist = cells;
    return ix;
}

template <Real T>
KnnRow<T> ivf_search(const IvfIndex<T>& index, std::span<const T> query, std::size_t k,
                     std::optional<std::size_t> nprobe) {
    if (query.size() != index.dim) throw AnnError(ann_error::DimensionMismatch{index.dim, query.size()});
    refuse_manhattan(index.metric);
    // min_rows = kk lets probing take in more cells until they hold enough rows to fill the heap.
    // With k > n, all n rows can come back.
    const std::size_t kk = std::min(k, index.n);
    const T qn = index.metric == Dist::Cosine ? kernels<T>().l2_norm(query.data(), index.dim) : T(0);
    const std::vector<std::uint64_t> cells =
        probe_cells_for_query(cell_view(index), query.data(), qn, nprobe, kk);
    BoundedMaxHeap<T> heap(kk);
    // k = 0 or an empty index skips the scan, and the empty heap gives an empty row.
    if (kk > 0)
        for (const std::uint64_t c : cells)
            scan_positions(index.vectors_flat.data(), index.norms.data(), index.dim, index.metric,
                           query.data(), qn, index.offsets[c], index.offsets[c + 1], heap);
    auto [pos, dists] = heap.into_sorted();
    KnnRow<T> row;
    row.ids.reserve(pos.size());
    // The heap holds storage positions; original_ids turns them into caller rows.
    for (const auto p : pos) row.ids.push_back(index.original_ids[p]);
    row.dists = std::move(dists);
    return row;
}

template <Real T>
KnnResult<T> query_ivf_index(const IvfIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                             std::optional<std::size_t> nprobe, bool return_dist, bool verbose) {
    return query_rows<T>(std::move(queries), return_dist, verbose, CountRow::AfterSearch,
                         [&](std::span<const T> row) { return ivf_search(index, row, k, nprobe); });
}

template <Real T>
KnnResult<T> ivf_query_self(const IvfIndex<T>& index, std::size_t k, std::optional<std::size_t> nprobe,
                            bool return_dist, bool verbose) {
    KnnResult<T> res = self_query_rows<T>(
        index.vectors_flat.data(), index.n, index.dim, return_dist, verbose, CountRow::BeforeSearch,
        [&](std::span<const T> row) { return ivf_search(index, row, k, nprobe); });
    // The self queries run in storage (cell) order, so their answers are rearranged into caller
    // row order through original_ids.
    return into_caller_order(std::move(res), index.original_ids);
}

#define INSTANTIATE(T)                                                                                       \
    template std::vector<std::uint64_t> probe_cells_for_query<T>(                                            \
        const CellView<T>&, const T*, T, std::optional<std::size_t>, std::size_t, std::vector<T>*);          \
    template void scan_positions<T>(const T*, const T*, std::size_t, Dist, const T*, T, std::size_t,         \
                                    std::size_t, BoundedMaxHeap<T>&);                                        \
    template IvfIndex<T> ivf_build<T>(RowMatrix<T>, std::optional<std::size_t>,                              \
                                      const std::optional<KmeansParams>&, std::string_view, std::uint64_t,   \
                                      bool);                                                                 \
    template KnnRow<T> ivf_search<T>(const IvfIndex<T>&, std::span<const T>, std::size_t,                    \
                                     std::optional<std::size_t>);                                            \
    template KnnResult<T> query_ivf_index<T>(const IvfIndex<T>&, RowMatrix<T>, std::size_t,                  \
                                             std::optional<std::size_t>, bool, bool);                        \
    template KnnResult<T> ivf_query_self<T>(const IvfIndex<T>&, std::size_t, std::optional<std::size_t>,     \
                                            bool, bool);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace brevanta
