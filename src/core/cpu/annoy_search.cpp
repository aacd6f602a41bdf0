#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#include "../utils/dist.hpp"
#include "../utils/error.hpp"
#include "../utils/graph_search.hpp"
#include "../utils/parallelism.hpp"
#include "annoy.hpp"

namespace brevanta {

namespace {

constexpr double ROOT_PRIORITY = std::numeric_limits<double>::max();

// Nearer first; a NaN distance after every number; equal distances by id. On
// NaN-free input this is the order by distance, with ties settled by id.
template <class C> bool candidate_less(const C& a, const C& b) noexcept {
    const bool a_nan = std::isnan(a.distance), b_nan = std::isnan(b.distance);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.distance != b.distance) return a.distance < b.distance;
    return a.id < b.id;
}

// Clears the visited bits of everything the search marked, on every exit path,
// so that a scratch always goes back clean.
template <Real T> struct VisitedReset {
    ForestSearchScratch<T>& s;
    ~VisitedReset() {
        for (const auto& c : s.candidates) s.visited[c.id >> 6] &= ~(std::uint64_t{1} << (c.id & 63));
        for (std::uint64_t p : s.pending) s.visited[p >> 6] &= ~(std::uint64_t{1} << (p & 63));
        s.pending.clear();
        s.node_queue.clear();
    }
};

template <Real T, Dist M>
void search_leaves(const AnnoyIndex<T>& ix, const T* q, std::size_t budget, ForestSearchScratch<T>& s) {
    const KernelSet<T>& K = kernels<T>();
    const std::size_t dim = ix.dim;
    const T* rows = ix.vectors_flat.data();
    const T* split = ix.split_data.data();
    const FlatNode* nodes = ix.nodes.data();
    const std::uint64_t* leaves = ix.leaf_indices.data();
    T qnorm = T(0);
    if constexpr (M == Dist::Cosine) {
        for (std::size_t i = 0; i < dim; ++i) qnorm += q[i] * q[i];
        qnorm = std::sqrt(qnorm);
    }
    // Every distance comes from the four-target kernel (short groups padded
    // with their first row), so one pair always gets the same bits.
    auto score = [&](const std::uint64_t* p, std::size_t count) {
        const T* t[4];
        T out[4];
        for (std::size_t j = 0; j < 4; ++j) t[j] = rows + p[j < count ? j : 0] * dim;
        if constexpr (M == Dist::SquaredEuclidean) {
            K.squared_euclidean_x4(q, t, dim, out);
        } else if constexpr (M == Dist::Cosine) {
            K.dot_x4(q, t, dim, out);
            for (std::size_t j = 0; j < count; ++j) out[j] = cosine_from_dot(out[j], ix.norms[p[j]], qnorm);
        } else {
            throw InternalError("an Annoy index cannot score Manhattan distances");
        }
        for (std::size_t j = 0; j < count; ++j) s.candidates.push_back({out[j], p[j]});
    };
    const std::size_t stride = dim + 1;
    std::size_t inspected = 0;
    while (auto top = s.node_queue.pop()) {
        std::uint32_t at = top->node;
        while (nodes[at].n_descendants != 1) {
            const FlatNode& nd = nodes[at];
            // The walk waits on memory at every level: ask early for the right
            // child's node and for the plane after this one, which is the left
            // child's when that child splits (pre-order).
            __builtin_prefetch(nodes + nd.child_b);
            const T* plane = split + std::size_t{nd.split_idx} * stride;
            prefetch_lines(plane + stride, stride * sizeof(T));
            const T u = K.dot(q, plane, dim) - plane[dim];
            const double priority = static_cast<double>(-std::fabs(u));
            if (u > T(0)) {
                s.node_queue.push({priority, nd.child_b});
                at = nd.child_a;
            } else {
                s.node_queue.push({priority, nd.child_a});
                at = nd.child_b;
            }
        }
        const FlatNode& leaf = nodes[at];
        const std::uint64_t* members = leaves + leaf.child_a;
        for (std::uint32_t i = 0; i < leaf.child_b; ++i) {
            const std::uint64_t p = members[i];
            std::uint64_t& word = s.visited[p >> 6];
            const std::uint64_t bit = std::uint64_t{1} << (p & 63);
            if (word & bit) continue;
            word |= bit;
            s.pending.push_back(p);
            prefetch_lines(rows + p * dim, dim * sizeof(T));
            __builtin_prefetch(ix.original_ids.data() + p);
        }
        const std::size_t count = s.pending.size();
        for (std::size_t j = 0; j < count; j += 4)
            score(s.pending.data() + j, std::min<std::size_t>(4, count - j));
        s.pending.clear();
        inspected += leaf.child_b;
        if (inspected >= budget) break;
    }
}

// The k first candidates by (distance, id), ascending, as candidate_less
// orders them, through one 64-bit word per candidate: the distance's bits made
// to order as the numbers do, above a 32-bit id. Single precision only, and
// only when no distance is NaN or -0 and every id fits 32 bits (where the words
// would order otherwise); false leaves the candidates untouched.
template <Real T> bool select_by_keys(ForestSearchScratch<T>& s, std::size_t k) {
    if constexpr (!std::is_same_v<T, float>) {
        return false;
    } else {
        auto& c = s.candidates;
        auto& keys = s.keys;
        keys.clear();
        for (const auto& e : c) {
            const std::uint32_t bits = std::bit_cast<std::uint32_t>(e.distance);
            if (e.id > 0xFFFFFFFFu || std::isnan(e.distance) || bits == 0x80000000u) return false;
            const std::uint32_t order = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
            keys.push_back((std::uint64_t{order} << 32) | e.id);
        }
        if (keys.size() > k) {
            std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(k), keys.end());
            keys.resize(k);
        }
        std::sort(keys.begin(), keys.end());
        c.resize(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const auto order = static_cast<std::uint32_t>(keys[i] >> 32);
            const std::uint32_t bits = (order & 0x80000000u) ? (order & 0x7FFFFFFFu) : ~order;
            c[i] = {std::bit_cast<float>(bits), keys[i] & 0xFFFFFFFFu};
        }
        return true;
    }
}

}  // namespace

std::size_t forest_default_budget(std::size_t k, std::size_t n_trees) noexcept {
    std::size_t b = 0;
    if (__builtin_mul_overflow(k, n_trees, &b) || __builtin_mul_overflow(b, std::size_t{20}, &b))
        return std::numeric_limits<std::size_t>::max();
    return b;
}

template <Real T>
void annoy_search(const AnnoyIndex<T>& ix, std::span<const T> query, std::size_t k,
                  std::optional<std::size_t> search_budget, ForestSearchScratch<T>& s) {
    if (query.size() != ix.dim) throw AnnError(ann_error::DimensionMismatch{ix.dim, query.size()});
    const std::size_t budget = search_budget ? *search_budget : forest_default_budget(k, ix.n_trees);
    if (s.visited_bits < ix.n) {
        s.visited.resize((ix.n + 63) / 64, 0);
        s.visited_bits = ix.n;
    }
    s.candidates.clear();
    s.candidates.reserve(std::min(budget, ix.n));
    s.node_queue.clear();
    s.node_queue.reserve(2 * ix.roots.size());
    {
        VisitedReset<T> reset{s};
        for (std::uint32_t root : ix.roots) s.node_queue.push({ROOT_PRIORITY, root});
        if (budget > 0) {
            switch (ix.metric) {
            case Dist::SquaredEuclidean:
                search_leaves<T, Dist::SquaredEuclidean>(ix, query.data(), budget, s);
                break;
            case Dist::Cosine:
                search_leaves<T, Dist::Cosine>(ix, query.data(), budget, s);
                break;
            case Dist::Manhattan:
                search_leaves<T, Dist::Manhattan>(ix, query.data(), budget, s);
                break;
            }
        }
    }
    auto& c = s.candidates;
    if (k == 0 && !c.empty()) throw InternalError("an Annoy search asked for 0 neighbours scored a point");
    for (auto& e : c) e.id = ix.original_ids[e.id];
    if (select_by_keys(s, k)) return;
    using Cand = typename ForestSearchScratch<T>::Candidate;
    const auto less = [](const Cand& a, const Cand& b) { return candidate_less(a, b); };
    if (c.size() > k) {
        std::nth_element(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(k), c.end(), less);
        c.resize(k);
    }
    std::sort(c.begin(), c.end(), less);
}

namespace {
template <Real T> KnnRow<T> take_answer(const ForestSearchScratch<T>& s) {
    KnnRow<T> row;
    row.ids.reserve(s.candidates.size());
    row.dists.reserve(s.candidates.size());
    for (const auto& c : s.candidates) {
        row.ids.push_back(static_cast<std::size_t>(c.id));
        row.dists.push_back(c.distance);
    }
    return row;
}
}  // namespace

template <Real T>
KnnResult<T> query_annoy_index(RowMatrix<T> queries, const AnnoyIndex<T>& index, std::size_t k,
                               std::optional<std::size_t> search_budget, bool return_dist, bool verbose) {
    ProgressCounter progress(queries.nrows);
    std::vector<KnnRow<T>> rows(queries.nrows);
    parallel_for_with_state(
        queries.nrows, [] { return forest_search_scratch_new<T>(); },
        [&](ForestSearchScratch<T>& scratch, std::size_t i) {
            annoy_search(index, std::span<const T>(queries.row(i), queries.ncols), k, search_budget, scratch);
            rows[i] = take_answer(scratch);
            if (verbose) progress.step();
        });
    queries = RowMatrix<T>{};
    return into_result(std::move(rows), return_dist);
}

template <Real T>
KnnResult<T> annoy_query_self(const AnnoyIndex<T>& index, std::size_t k,
                              std::optional<std::size_t> search_budget, bool return_dist, bool verbose) {
    if (index.original_ids.size() != index.n)
        throw InternalError("an Annoy index without one caller id per row");
    ProgressCounter progress(index.n);
    // Stored row i answers for its caller row original_ids[i].
    std::vector<KnnRow<T>> rows(index.n);
    parallel_for_with_state(
        index.n, [] { return forest_search_scratch_new<T>(); },
        [&](ForestSearchScratch<T>& scratch, std::size_t i) {
            if (verbose) progress.step();
            annoy_search(index, std::span<const T>(index.vectors_flat.data() + i * index.dim, index.dim), k,
                         search_budget, scratch);
            rows[index.original_ids[i]] = take_answer(scratch);
        });
    return into_result(std::move(rows), return_dist);
}

#define INSTANTIATE(T)                                                                                       \
    template void annoy_search<T>(const AnnoyIndex<T>&, std::span<const T>, std::size_t,                     \
                                  std::optional<std::size_t>, ForestSearchScratch<T>&);                      \
    template KnnResult<T> query_annoy_index<T>(RowMatrix<T>, const AnnoyIndex<T>&, std::size_t,              \
                                               std::optional<std::size_t>, bool, bool);                      \
    template KnnResult<T> annoy_query_self<T>(const AnnoyIndex<T>&, std::size_t, std::optional<std::size_t>, \
                                              bool, bool);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace brevanta
