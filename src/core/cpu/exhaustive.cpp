#include "exhaustive.hpp"

#include <algorithm>
#include <cmath>

#include "../utils/dist.hpp"
#include "../utils/gemm.hpp"
#include "../utils/heap_structs.hpp"
#include "../utils/parallelism.hpp"

namespace brevanta {

namespace {

// Stored rows per matrix product: a block's scratch never exceeds 256 x 1024.
constexpr std::size_t CHUNK_ROWS = 1024;

template <Real T> std::vector<T> row_norms(const T* rows, std::size_t n, std::size_t dim) {
    const KernelSet<T>& K = kernels<T>();
    std::vector<T> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = K.l2_norm(rows + i * dim, dim);
    return out;
}

// Per row, in parallel: its L2 norm (cosine) or its dot product with itself.
template <Real T> std::vector<T> side_values(const T* rows, std::size_t n, std::size_t dim, bool l2) {
    const KernelSet<T>& K = kernels<T>();
    std::vector<T> out(n);
    parallel_for_ranges(n, 64, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const T* r = rows + i * dim;
            out[i] = l2 ? K.l2_norm(r, dim) : K.dot(r, r, dim);
        }
    });
    return out;
}

// Ascending by distance, then id, NaN last: a strict weak order that gives
// the (distance, id) order on NaN-free input.
template <Real T> bool nan_last_less(const ScoredId<T>& a, const ScoredId<T>& b) noexcept {
    const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
    if (an != bn) return bn;
    if (!an && a.distance != b.distance) return a.distance < b.distance;
    return a.id < b.id;
}

template <Real T> KnnRow<T> heap_to_row(BoundedMaxHeap<T>& heap) {
    auto [ids, dists] = heap.into_sorted();
    return KnnRow<T>{std::move(ids), std::move(dists)};
}

template <Real T> struct Batch {
    const ExhaustiveIndex<T>& index;
    const T* queries;
    std::size_t nq;
    std::size_t k;
    bool verbose;
    ProgressCounter& progress;
};

template <Real T> KnnRow<T> scan_one(const Batch<T>& b, std::size_t qi) {
    const ExhaustiveIndex<T>& ix = b.index;
    if (b.verbose) b.progress.advance(1);
    const std::size_t dim = ix.dim;
    const T* q = b.queries + qi * dim;
    const KernelSet<T>& K = kernels<T>();
    BoundedMaxHeap<T> heap(std::min(b.k, ix.n));
    const T* row = ix.vectors_flat.data();
    switch (ix.metric) {
    case Dist::SquaredEuclidean:
        for (std::size_t j = 0; j < ix.n; ++j, row += dim) heap.push(K.squared_euclidean(row, q, dim), j);
        break;
    case Dist::Manhattan:
        for (std::size_t j = 0; j < ix.n; ++j, row += dim) heap.push(K.manhattan(row, q, dim), j);
        break;
    case Dist::Cosine: {
        const T qn = K.l2_norm(q, dim);
        for (std::size_t j = 0; j < ix.n; ++j, row += dim) {
            const T p = ix.norms[j] * qn;
            heap.push(p > T(0) ? T(1) - K.dot(row, q, dim) / p : T(1), j);
        }
        break;
    }
    }
    return heap_to_row(heap);
}

// Scores the candidates exactly and keeps the best min(k', count).
template <Real T>
KnnRow<T> rerank(const Batch<T>& b, std::size_t qi, T query_norm, std::vector<std::size_t> ids,
                 std::size_t k_eff) {
    const ExhaustiveIndex<T>& ix = b.index;
    const std::size_t dim = ix.dim;
    const T* q = b.queries + qi * dim;
    const KernelSet<T>& K = kernels<T>();
    std::vector<ScoredId<T>> scored;
    scored.reserve(ids.size());
    for (std::size_t id : ids) {
        const T* row = ix.vectors_flat.data() + id * dim;
        T d;
        if (ix.metric == Dist::Cosine) {
            const T p = query_norm * ix.norms[id];
            d = p > T(0) ? T(1) - K.dot(row, q, dim) / p : T(1);
        } else {
            d = K.squared_euclidean(row, q, dim);
        }
        scored.push_back({d, static_cast<std::uint32_t>(id)});
    }
    std::sort(scored.begin(), scored.end(), nan_last_less<T>);
    scored.resize(std::min(k_eff, scored.size()));
    KnnRow<T> out;
    out.ids.reserve(scored.size());
    out.dists.reserve(scored.size());
    for (const auto& s : scored) {
        out.ids.push_back(s.id);
        out.dists.push_back(s.distance);
    }
    return out;
}

// Offers every row of one chunk to the heaps of one block of queries, from the
// block's dot products with the chunk (q x rows, row-major).
template <Real T>
void select_candidates(const Batch<T>& b, std::size_t q0, std::size_t q, std::size_t c0, std::size_t rows,
                       const T* dots_all, const std::vector<T>& stored_side, const std::vector<T>& query_side,
                       std::vector<BoundedMaxHeap<T>>& heaps) {
    const bool cosine = b.index.metric == Dist::Cosine;
    const T* sv = stored_side.data() + c0;
    for (std::size_t i = 0; i < q; ++i) {
        BoundedMaxHeap<T>& heap = heaps[q0 + i];
        const T* dots = dots_all + i * rows;
        const T qv = query_side[q0 + i];
        // A full heap refuses a value above its worst without looking further.
        if (cosine) {
            for (std::size_t j = 0; j < rows; ++j) {
                const T p = sv[j] * qv;
                const T v = p > T(0) ? T(1) - dots[j] / p : T(1);
                if (heap.size() < heap.k || v <= heap.worst) heap.push(v, c0 + j);
            }
        } else {
            for (std::size_t j = 0; j < rows; ++j) {
                const T s = (sv[j] + qv) - T(2) * dots[j];
                const T v = s > T(0) ? s : T(0);
                if (heap.size() < heap.k || v <= heap.worst) heap.push(v, c0 + j);
            }
        }
    }
}

// The matrix of one block's dot products with one chunk, reused by the blocks
// a worker takes.
template <Real T> std::vector<T>& dot_scratch() {
    thread_local std::vector<T> scratch;
    return scratch;
}

template <Real T>
std::vector<KnnRow<T>> gemm_search(const Batch<T>& b, std::size_t block, std::size_t n_cand,
                                   std::size_t k_eff) {
    const ExhaustiveIndex<T>& ix = b.index;
    const std::size_t dim = ix.dim, nq = b.nq;
    const bool cosine = ix.metric == Dist::Cosine;
    const std::vector<T> stored_side =
        cosine ? ix.norms : side_values(ix.vectors_flat.data(), ix.n, dim, false);
    const std::vector<T> query_side = side_values(b.queries, nq, dim, cosine);
    std::vector<BoundedMaxHeap<T>> heaps;
    heaps.reserve(nq);
    for (std::size_t i = 0; i < nq; ++i) heaps.emplace_back(n_cand);

    // Chunk by chunk, each chunk packed once for the products of every block
    // of queries; each heap still sees the stored rows in ascending order.
    const std::size_t blocks = (nq + block - 1) / block;
    PackedRows<T> packed;
    for (std::size_t c0 = 0; c0 < ix.n; c0 += CHUNK_ROWS) {
        const std::size_t rows = std::min(CHUNK_ROWS, ix.n - c0);
        gemm_pack_rows<T>(rows, dim, ix.vectors_flat.data() + c0 * dim, dim, packed);
        parallel_for_each(blocks, [&](std::size_t bi) {
            const std::size_t q0 = bi * block, q = std::min(block, nq - q0);
            std::vector<T>& scratch = dot_scratch<T>();
            if (scratch.size() != q * rows) scratch.assign(q * rows, T(0));
            gemm_abt_packed<T>(q, b.queries + q0 * dim, dim, packed, scratch.data(), rows);
            select_candidates(b, q0, q, c0, rows, scratch.data(), stored_side, query_side, heaps);
        });
    }

    std::vector<KnnRow<T>> out(nq);
    parallel_for_each(blocks, [&](std::size_t bi) {
        const std::size_t q0 = bi * block, q1 = std::min(q0 + block, nq);
        if (b.verbose) b.progress.advance(q1 - q0);
        for (std::size_t i = q0; i < q1; ++i) {
            auto [ids, dists] = heaps[i].into_sorted();
            out[i] = rerank(b, i, cosine ? query_side[i] : T(0), std::move(ids), k_eff);
        }
    });
    return out;
}

}  // namespace

template <Real T> ExhaustiveIndex<T> build_exhaustive_index(RowMatrix<T> data, std::string_view metric) {
    ExhaustiveIndex<T> ix;
    ix.metric = resolve_metric(metric);
    ix.dim = data.ncols;
    ix.n = data.nrows;
    ix.vectors_flat = std::move(data.data);
    if (ix.metric == Dist::Cosine) ix.norms = row_norms(ix.vectors_flat.data(), ix.n, ix.dim);
    return ix;
}

template <Real T>
std::vector<KnnRow<T>> exhaustive_query_batch(const ExhaustiveIndex<T>& index, const T* queries,
                                              std::size_t nq, std::size_t width, std::size_t k,
                                              bool verbose) {
    if (nq == 0) return {};
    if (width != index.dim) throw AnnError(ann_error::DimensionMismatch{index.dim, width});
    ProgressCounter progress(nq);
    const Batch<T> b{index, queries, nq, k, verbose, progress};
    const std::size_t workers = current_workers();
    if (index.metric == Dist::Manhattan || index.n == 0 || nq < 16 * std::max<std::size_t>(workers, 1))
        return collect_rows(nq, [&](std::size_t i) { return scan_one(b, i); });

    const std::size_t k_eff = std::min(index.n, k);
    const std::size_t n_cand = std::min(index.n, 3 * k_eff - (3 * k_eff) / 2);
    const std::size_t per_worker = std::max<std::size_t>(4 * workers, 1);
    const std::size_t block =
        std::min<std::size_t>(std::max<std::size_t>((nq + per_worker - 1) / per_worker, 32), 256);
    return gemm_search(b, block, n_cand, k_eff);
}

template <Real T>
KnnResult<T> query_exhaustive_index(const ExhaustiveIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                                    bool return_dist, bool verbose) {
    auto rows = exhaustive_query_batch(index, queries.data.data(), queries.nrows, queries.ncols, k, verbose);
    queries = RowMatrix<T>{};
    return into_result(std::move(rows), return_dist);
}

template <Real T>
KnnResult<T> query_exhaustive_self(const ExhaustiveIndex<T>& index, std::size_t k, bool return_dist,
                                   bool verbose) {
    auto rows = exhaustive_query_batch(index, index.vectors_flat.data(), index.n, index.dim, k, verbose);
    return into_result(std::move(rows), return_dist);
}

#define INSTANTIATE(T)                                                                                       \
    template ExhaustiveIndex<T> build_exhaustive_index<T>(RowMatrix<T>, std::string_view);                   \
    template std::vector<KnnRow<T>> exhaustive_query_batch<T>(const ExhaustiveIndex<T>&, const T*,           \
                                                              std::size_t, std::size_t, std::size_t, bool);  \
    template KnnResult<T> query_exhaustive_index<T>(const ExhaustiveIndex<T>&, RowMatrix<T>, std::size_t,    \
                                                    bool, bool);                                             \
    template KnnResult<T> query_exhaustive_self<T>(const ExhaustiveIndex<T>&, std::size_t, bool, bool);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace brevanta
