/*
 * Builds and queries the exact k-means index. Rows are grouped by trained centroids and copied
 * cell by cell into one flat array, with each row's squared distance to its own centroid and each
 * cell's largest such distance recorded. kmknn_search visits cells nearest centroid first and uses
 * those stored distances with the triangle inequality to end the scan, skip a whole cell or skip a
 * single row without computing its distance. Under Cosine, both build and query scale rows to unit
 * length so squared Euclidean distance can serve, and the answers are halved.
 */
#include "kmknn.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "../utils/dist.hpp"
#include "../utils/error.hpp"
#include "../utils/format.hpp"
#include "../utils/heap_structs.hpp"
#include "../utils/parallelism.hpp"

namespace brevanta {

namespace {

// Scales a row to unit length in place; a row whose norm is not above zero is left as it is.
template <Real T> void normalise(T* row, std::size_t dim, const KernelSet<T>& K) {
    const T norm = K.l2_norm(row, dim);
    if (norm > T(0))
        for (std::size_t j = 0; j < dim; ++j) row[j] = row[j] / norm;
}

}  // namespace

template <Real T>
KmknnIndex<T> kmknn_build(RowMatrix<T> data, std::string_view metric, std::optional<std::size_t> nlist,
                          const std::optional<KmeansParams>& params, std::uint64_t seed, bool verbose) {
    KmknnIndex<T> ix;
    ix.metric = resolve_metric(metric);
    if (ix.metric == Dist::Manhattan) throw AnnError(ann_error::UnsupportedMetric{ix.metric});
    const std::size_t n = data.nrows, dim = data.ncols;
    const KernelSet<T>& K = kernels<T>();
    if (ix.metric == Dist::Cosine)
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 4096 == 4095) check_interrupt();
            normalise(data.row(i), dim, K);
        }
    // Centroids are trained and rows assigned in squared Euclidean space even under Cosine, where
    // the rows are unit length by this point.
    const std::size_t cells = kmeans_cell_count(nlist, n);
    ix.centroids =
        train_cell_centroids(data.data.data(), dim, n, cells, Dist::SquaredEuclidean, params, seed, verbose,
                             "Building kMkNN index with " + std::to_string(cells) + " clusters.\n");
    InvertedLists lists = build_inverted_lists(
        assign_to_centroids(data.data.data(), dim, n, ix.centroids.data(), static_cast<const T*>(nullptr),
                            cells, Dist::SquaredEuclidean),
        cells);
    ix.offsets = std::move(lists.offsets);
    // Cell c's run is offsets[c] .. offsets[c + 1], so position p in the copies below holds caller
    // row original_ids[p].
    ix.original_ids = std::move(lists.members);
    ix.vectors_flat.resize(checked_mul(n, dim));
    for (std::size_t p = 0; p < n; ++p) {
        if (p % 4096 == 4095) check_interrupt();
        const T* src = data.row(ix.original_ids[p]);
        std::copy(src, src + dim, ix.vectors_flat.begin() + static_cast<std::ptrdiff_t>(p * dim));
    }
    data = RowMatrix<T>{};
    ix.point_to_centroid_sq.assign(n, T(0));
    ix.cluster_radii_sq.assign(cells, T(0));
    for (std::size_t c = 0; c < cells; ++c) {
        check_interrupt();
        T r = T(0);
        // A cell's radius is the largest squared distance of its rows to its centroid; an empty
        // cell keeps 0.
        for (std::uint64_t p = ix.offsets[c]; p < ix.offsets[c + 1]; ++p) {
            const T d =
                K.squared_euclidean(ix.vectors_flat.data() + p * dim, ix.centroids.data() + c * dim, dim);
            ix.point_to_centroid_sq[p] = d;
            if (d > r) r = d;
        }
        ix.cluster_radii_sq[c] = r;
        if (r > ix.max_cluster_radius_sq) ix.max_cluster_radius_sq = r;
    }
    ix.dim = dim;
    ix.n = n;
    ix.nlist = cells;
    return ix;
}

template <Real T> KnnRow<T> kmknn_search(const KmknnIndex<T>& index, const T* query, std::size_t k) {
    // Asking for more neighbours than rows returns all n rows; a k or n of zero gives an empty
    // row.
    const std::size_t kk = std::min(k, index.n);
    if (kk == 0) return {};
    if (index.metric == Dist::Manhattan) throw AnnError(ann_error::UnsupportedMetric{index.metric});
    const KernelSet<T>& K = kernels<T>();
    const std::size_t dim = index.dim;
    std::vector<ScoredId<T>> order(index.nlist);
    for (std::size_t c = 0; c < index.nlist; ++c)
        order[c] = {K.squared_euclidean(query, index.centroids.data() + c * dim, dim),
                    static_cast<std::uint32_t>(c)};
    // With one cell there is nothing to order. The NaN check guards the sort, whose comparisons
    // need numbers, and stable_sort keeps equal distances in cell order.
    if (order.size() > 1) {
        for (const auto& o : order)
            if (std::isnan(o.distance))
                throw RoutineError(
                    "Cannot order the clusters: a distance from the query to a centroid is NaN.");
        std::stable_sort(order.begin(), order.end(),
                         [](const ScoredId<T>& a, const ScoredId<T>& b) { return a.distance < b.distance; });
    }
    BoundedMaxHeap<T> heap(kk);
    const T max_radius = std::sqrt(index.max_cluster_radius_sq);
    const T* rows = index.vectors_flat.data();
    for (const auto& o : order) {
        const std::size_t c = o.id;
        const T u = std::sqrt(o.distance);
        T radius = std::sqrt(heap.worst);
        // Cells come in ascending u, so u - max_radius only grows: once the current k-th distance
        // is at or below it, no row of this cell or any later cell can be nearer.
        if (radius <= u - max_radius) break;
        // Every row of cell c lies at least u - r_c from the query. For example, u = 5, cell
        // radius 2 and current radius 3 give 3 <= 3, so the cell is skipped.
        if (radius <= u - std::sqrt(index.cluster_radii_sq[c])) continue;
        for (std::uint64_t p = index.offsets[c]; p < index.offsets[c + 1]; ++p) {
            // By the triangle inequality this row is at least |u - its distance to the centroid|
            // away, so it can be skipped without computing its distance.
            if (radius <= std::abs(u - std::sqrt(index.point_to_centroid_sq[p]))) continue;
            const T d = K.squared_euclidean(query, rows + p * dim, dim);
            // A full heap takes only a strictly nearer row.
            if (heap.size() < kk || d < heap.worst) {
                heap.push(d, static_cast<std::uint32_t>(p));
                radius = std::sqrt(heap.worst);
            }
        }
    }
    auto [pos, dists] = heap.into_sorted();
    KnnRow<T> row;
    row.ids.reserve(pos.size());
    for (const auto p : pos) row.ids.push_back(index.original_ids[p]);
    // For unit rows the squared distance is 2 - 2cos, so half of it is 1 - cos.
    if (index.metric == Dist::Cosine)
        for (T& d : dists) d = d * T(0.5);
    row.dists = std::move(dists);
    return row;
}

template <Real T>
KnnResult<T> query_kmknn_index(const KmknnIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                               bool return_dist, bool verbose) {
    if (queries.nrows > 0 && queries.ncols != index.dim)
        throw AnnError(ann_error::DimensionMismatch{index.dim, queries.ncols});
    const bool cosine = index.metric == Dist::Cosine;
    return query_rows<T>(std::move(queries), return_dist, verbose, CountRow::AfterSearch,
                         [&](std::span<const T> row) {
                             if (!cosine) return kmknn_search(index, row.data(), k);
                             // The query is normalised on a copy, so the caller's matrix stays
                             // unchanged.
                             std::vector<T> copy(row.begin(), row.end());
                             normalise(copy.data(), copy.size(), kernels<T>());
                             return kmknn_search(index, copy.data(), k);
                         });
}

template <Real T>
KnnResult<T> kmknn_query_self(const KmknnIndex<T>& index, std::size_t k, bool return_dist, bool verbose) {
    // Stored rows are already unit length under Cosine, so they are searched as they stand; the
    // answers, made in stored order, are rearranged by original_ids.
    KnnResult<T> res = self_query_rows<T>(
        index.vectors_flat.data(), index.n, index.dim, return_dist, verbose, CountRow::BeforeSearch,
        [&](std::span<const T> row) { return kmknn_search(index, row.data(), k); });
    return into_caller_order(std::move(res), index.original_ids);
}

// The definitions live in this file, so only the float and double forms listed here exist for
// callers.
#define INSTANTIATE(T)                                                                                       \
    template KmknnIndex<T> kmknn_build<T>(RowMatrix<T>, std::string_view, std::optional<std::size_t>,        \
                                          const std::optional<KmeansParams>&, std::uint64_t, bool);          \
    template KnnRow<T> kmknn_search<T>(const KmknnIndex<T>&, const T*, std::size_t);                         \
    template KnnResult<T> query_kmknn_index<T>(const KmknnIndex<T>&, RowMatrix<T>, std::size_t, bool, bool); \
    template KnnResult<T> kmknn_query_self<T>(const KmknnIndex<T>&, std::size_t, bool, bool);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace brevanta
