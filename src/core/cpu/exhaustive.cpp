#include "exhaustive.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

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

// Storage that is always written before it is read: it grows without the
// zero fill a vector would do, and keeps its size for the next use.
template <Real T> class OverwriteBuffer {
public:
    T* get(std::size_t n) {
        if (n > capacity_) {
            data_ = std::make_unique_for_overwrite<T[]>(n);
            capacity_ = n;
        }
        return data_.get();
    }

private:
    std::unique_ptr<T[]> data_;
    std::size_t capacity_ = 0;
};

// A block task's scratch, kept per thread: the block's centred queries, its
// dot products with one chunk, and the exact scores of one query's candidates.
template <Real T> struct BlockScratch {
    OverwriteBuffer<T> queries;
    OverwriteBuffer<T> dots;
    std::vector<ScoredId<T>> scored;
};
template <Real T> BlockScratch<T>& block_scratch() {
    thread_local BlockScratch<T> scratch;
    return scratch;
}

// The exact distance of stored row j to a query, as the scan computes it. A
// NaN norm product (a missing value) gives NaN rather than the value of a
// zero row.
template <Real T> T cosine_distance(T dot, T norm_product) {
    if (norm_product > T(0)) return T(1) - dot / norm_product;
    return norm_product != norm_product ? norm_product : T(1);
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

template <Real T> KnnRow<T> scan_query(const Batch<T>& b, std::size_t qi) {
    const ExhaustiveIndex<T>& ix = b.index;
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
        for (std::size_t j = 0; j < ix.n; ++j, row += dim)
            heap.push(cosine_distance(K.dot(row, q, dim), ix.norms[j] * qn), j);
        break;
    }
    }
    return heap_to_row(heap);
}

template <Real T> KnnRow<T> scan_one(const Batch<T>& b, std::size_t qi) {
    if (b.verbose) b.progress.advance(1);
    return scan_query(b, qi);
}

// What the matrix-product path knows about one call.
template <Real T> struct ProductPlan {
    bool cosine = false;
    std::vector<T> mean;         // of the stored rows (squared Euclidean), else empty
    std::vector<T> stored_side;  // squared norms of the centred rows, or the rows' norms
    std::vector<T> query_side;   // the same for the queries
    std::size_t n_cand = 0, k_eff = 0;
    // Bound on the relative rounding of an estimate against the exact score.
    T slack = 0;
};

// The mean of the stored rows in double, summed in fixed chunks and combined
// in order, so that it does not depend on the number of workers.
template <Real T> std::vector<T> row_mean(const T* rows, std::size_t n, std::size_t dim) {
    std::vector<double> sum = ordered_reduce(
        n, CHUNK_ROWS, std::vector<double>(dim, 0.0),
        [&](std::size_t b, std::size_t e) {
            std::vector<double> part(dim, 0.0);
            for (std::size_t i = b; i < e; ++i)
                for (std::size_t j = 0; j < dim; ++j) part[j] += static_cast<double>(rows[i * dim + j]);
            return part;
        },
        [](std::vector<double> acc, std::vector<double> part) {
            for (std::size_t j = 0; j < acc.size(); ++j) acc[j] += part[j];
            return acc;
        });
    std::vector<T> mean(dim);
    for (std::size_t j = 0; j < dim; ++j) mean[j] = static_cast<T>(sum[j] / static_cast<double>(n));
    return mean;
}

// Per query, in parallel: its L2 norm (cosine) or the squared norm of the
// query centred on the stored rows' mean.
template <Real T> std::vector<T> query_values(const Batch<T>& b, const ProductPlan<T>& plan) {
    const KernelSet<T>& K = kernels<T>();
    const std::size_t dim = b.index.dim;
    std::vector<T> out(b.nq);
    parallel_for_ranges(b.nq, 64, [&](std::size_t lo, std::size_t hi) {
        std::vector<T> centred(plan.cosine ? 0 : dim);
        for (std::size_t i = lo; i < hi; ++i) {
            const T* q = b.queries + i * dim;
            if (plan.cosine) {
                out[i] = K.l2_norm(q, dim);
            } else {
                centre_rows(q, 1, dim, plan.mean.data(), centred.data());
                out[i] = K.dot(centred.data(), centred.data(), dim);
            }
        }
    });
    return out;
}

// Offers every row of one chunk to the heaps of one block of queries, from the
// block's dot products with the chunk (q x rows, row-major). Estimates keep
// their sign and their NaN: the order of the heaps puts NaN last.
template <Real T>
void select_candidates(const ProductPlan<T>& plan, std::size_t q0, std::size_t q, std::size_t c0,
                       std::size_t rows, const T* dots_all, std::vector<BoundedMaxHeap<T>>& heaps) {
    const T* sv = plan.stored_side.data() + c0;
    for (std::size_t i = 0; i < q; ++i) {
        BoundedMaxHeap<T>& heap = heaps[q0 + i];
        const T* dots = dots_all + i * rows;
        const T qv = plan.query_side[q0 + i];
        // A full heap refuses a value above its worst without looking further.
        if (plan.cosine) {
            for (std::size_t j = 0; j < rows; ++j) {
                const T v = cosine_distance(dots[j], sv[j] * qv);
                if (heap.size() < heap.k || v <= heap.worst) heap.push(v, c0 + j);
            }
        } else {
            for (std::size_t j = 0; j < rows; ++j) {
                const T v = (sv[j] + qv) - T(2) * dots[j];
                if (heap.size() < heap.k || v <= heap.worst) heap.push(v, c0 + j);
            }
        }
    }
}

// The lowest exact score that a row left out of the candidates could have,
// given that its estimate was at least `worst`. The estimate of a row x from
// query q differs from its exact score by at most slack * (e + |x|^2 + |q|^2)
// (squared Euclidean, centred; |x|^2 <= 2e + 2|q|^2) or by slack (cosine).
template <Real T> T lowest_left_out(const ProductPlan<T>& plan, T worst, T query_value) {
    if (plan.cosine) return worst - T(2) * plan.slack;
    return worst - plan.slack * (T(3) * std::max(worst, T(0)) + T(3) * query_value);
}

// Scores the candidates of query i exactly. The answer is exact when no row
// left out of the candidates can reach the k-th exact score; otherwise (a
// near tie at the edge, or NaN) the query is scanned.
template <Real T>
KnnRow<T> rerank(const Batch<T>& b, const ProductPlan<T>& plan, std::size_t qi, BoundedMaxHeap<T>& heap,
                 std::vector<ScoredId<T>>& scored) {
    const ExhaustiveIndex<T>& ix = b.index;
    const std::size_t dim = ix.dim;
    const T* q = b.queries + qi * dim;
    const KernelSet<T>& K = kernels<T>();
    const bool all_rows = heap.size() == ix.n;
    heap.sort();
    const T worst = heap.dists.empty() ? T(0) : heap.dists.back();
    scored.clear();
    for (std::size_t c = 0; c < heap.size(); ++c) {
        const std::size_t id = heap.ids[c];
        const T* row = ix.vectors_flat.data() + id * dim;
        const T d = plan.cosine ? cosine_distance(K.dot(row, q, dim), plan.query_side[qi] * ix.norms[id])
                                : K.squared_euclidean(row, q, dim);
        scored.push_back({d, static_cast<std::uint32_t>(id)});
    }
    std::sort(scored.begin(), scored.end(),
              [](const ScoredId<T>& x, const ScoredId<T>& y) { return scored_less(x, y); });
    const std::size_t keep = std::min(plan.k_eff, scored.size());
    if (!all_rows && keep > 0 &&
        !(lowest_left_out(plan, worst, plan.query_side[qi]) > scored[keep - 1].distance))
        return scan_query(b, qi);
    KnnRow<T> out;
    out.ids.reserve(keep);
    out.dists.reserve(keep);
    for (std::size_t c = 0; c < keep; ++c) {
        out.ids.push_back(scored[c].id);
        out.dists.push_back(scored[c].distance);
    }
    return out;
}

template <Real T>
std::vector<KnnRow<T>> gemm_search(const Batch<T>& b, std::size_t block, std::size_t n_cand,
                                   std::size_t k_eff) {
    const ExhaustiveIndex<T>& ix = b.index;
    const std::size_t dim = ix.dim, nq = b.nq;
    const KernelSet<T>& K = kernels<T>();
    ProductPlan<T> plan;
    plan.cosine = ix.metric == Dist::Cosine;
    plan.n_cand = n_cand;
    plan.k_eff = k_eff;
    plan.slack = static_cast<T>(2 * dim + 32) * std::numeric_limits<T>::epsilon();
    // Squared Euclidean distances do not change when rows and queries move by
    // the same vector; centred on the stored rows' mean, the norms in the
    // estimate stay small and so does its rounding, whatever the offset.
    if (!plan.cosine) plan.mean = row_mean(ix.vectors_flat.data(), ix.n, dim);
    plan.stored_side.resize(ix.n);
    if (plan.cosine) plan.stored_side = ix.norms;
    plan.query_side = query_values(b, plan);
    std::vector<BoundedMaxHeap<T>> heaps;
    heaps.reserve(nq);
    for (std::size_t i = 0; i < nq; ++i) heaps.emplace_back(n_cand);

    // Chunk by chunk, each chunk (centred) packed once for the products of
    // every block of queries; each heap still sees the stored rows in
    // ascending order.
    const std::size_t blocks = (nq + block - 1) / block;
    PackedRows<T> packed;
    std::vector<T> centred_chunk(plan.cosine ? 0 : std::min(CHUNK_ROWS, ix.n) * dim);
    for (std::size_t c0 = 0; c0 < ix.n; c0 += CHUNK_ROWS) {
        check_interrupt();
        const std::size_t rows = std::min(CHUNK_ROWS, ix.n - c0);
        const T* chunk = ix.vectors_flat.data() + c0 * dim;
        if (!plan.cosine) {
            centre_rows(chunk, rows, dim, plan.mean.data(), centred_chunk.data());
            chunk = centred_chunk.data();
            for (std::size_t j = 0; j < rows; ++j)
                plan.stored_side[c0 + j] = K.dot(chunk + j * dim, chunk + j * dim, dim);
        }
        gemm_pack_rows<T>(rows, dim, chunk, dim, packed);
        parallel_for_each(blocks, [&](std::size_t bi) {
            const std::size_t q0 = bi * block, q = std::min(block, nq - q0);
            BlockScratch<T>& scratch = block_scratch<T>();
            const T* block_queries = b.queries + q0 * dim;
            if (!plan.cosine) {
                T* centred = scratch.queries.get(q * dim);
                centre_rows(block_queries, q, dim, plan.mean.data(), centred);
                block_queries = centred;
            }
            // The product overwrites every entry it is given.
            T* dots = scratch.dots.get(q * rows);
            gemm_abt_packed<T>(q, block_queries, dim, packed, dots, rows);
            select_candidates(plan, q0, q, c0, rows, dots, heaps);
        });
    }

    std::vector<KnnRow<T>> out(nq);
    parallel_for_each(blocks, [&](std::size_t bi) {
        const std::size_t q0 = bi * block, q1 = std::min(q0 + block, nq);
        if (b.verbose) b.progress.advance(q1 - q0);
        std::vector<ScoredId<T>>& scored = block_scratch<T>().scored;
        for (std::size_t i = q0; i < q1; ++i) {
            out[i] = rerank(b, plan, i, heaps[i], scored);
            heaps[i] = BoundedMaxHeap<T>();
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
