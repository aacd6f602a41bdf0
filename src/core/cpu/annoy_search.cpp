#include <algorithm>
#include <array>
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
        s.node_queue.clear();
    }
};

// How many trees descend side by side from their roots: their planes are
// loaded together instead of one after the other.
constexpr std::size_t ROOT_BATCH = 8;
constexpr std::uint32_t NOT_DESCENDED = std::numeric_limits<std::uint32_t>::max();

// The walk over the trees, best first by margin, without scoring anything: it
// leaves the leaves it reaches in s.leaves, in order, until they hold the
// budget. The first descent of each tree does not depend on the queue, so the
// trees descend from their roots in batches, planes loaded together, and the
// queue replays their pushes, in the same order, when it pops the root.
template <Real T> class Walk {
public:
    Walk(const AnnoyIndex<T>& ix, const T* q, ForestSearchScratch<T>& s)
        : K_(kernels<T>()), ix_(ix), q_(q), s_(s), nodes_(ix.nodes.data()), split_(ix.split_data.data()),
          dim_(ix.dim), stride_(ix.dim + 1) {}

    void run(std::size_t budget) {
        const std::size_t n_trees = ix_.roots.size();
        if (s_.descents.size() < n_trees) s_.descents.resize(n_trees);
        s_.descent_leaf.assign(n_trees, NOT_DESCENDED);
        next_batch_ = 0;
        std::size_t inspected = 0;
        while (auto top = s_.node_queue.pop()) {
            std::uint32_t leaf = 0;
            const std::size_t t = top->priority == ROOT_PRIORITY ? tree_of_root(top->node) : n_trees;
            if (t < n_trees) {
                if (s_.descent_leaf[t] == NOT_DESCENDED) descend_batch(t);
                for (const NodePriority& e : s_.descents[t]) s_.node_queue.push(e);
                leaf = s_.descent_leaf[t];
            } else {
                leaf = descend(top->node);
            }
            s_.leaves.push_back(leaf);
            inspected += nodes_[leaf].child_b;
            if (inspected >= budget) break;
        }
    }

private:
    // The tree whose root is `node`, or n_trees when no tree starts there.
    std::size_t tree_of_root(std::uint32_t node) const {
        const auto it = std::lower_bound(ix_.roots.begin(), ix_.roots.end(), node);
        return it != ix_.roots.end() && *it == node ? static_cast<std::size_t>(it - ix_.roots.begin())
                                                    : ix_.roots.size();
    }

    T margin(const FlatNode& nd) const {
        const T* plane = split_ + std::size_t{nd.split_idx} * stride_;
        return K_.dot(q_, plane, dim_) - plane[dim_];
    }

    // One step of a descent: the sibling to queue and the child to go on at.
    static NodePriority step(const FlatNode& nd, T u, std::uint32_t& at) {
        const double priority = static_cast<double>(-std::fabs(u));
        if (u > T(0)) {
            at = nd.child_a;
            return {priority, nd.child_b};
        }
        at = nd.child_b;
        return {priority, nd.child_a};
    }

    // Descends from a queued node to its leaf, queueing the siblings.
    std::uint32_t descend(std::uint32_t at) {
        while (nodes_[at].n_descendants != 1) {
            const FlatNode& nd = nodes_[at];
            // The walk waits on memory at every level: ask early for the right
            // child's node and for the plane after this one, which is the left
            // child's when that child splits (pre-order).
            __builtin_prefetch(nodes_ + nd.child_b);
            prefetch_lines(split_ + (std::size_t{nd.split_idx} + 1) * stride_, stride_ * sizeof(T));
            s_.node_queue.push(step(nd, margin(nd), at));
        }
        return at;
    }

    // The first descents of tree t and of the next trees not yet descended,
    // level by level side by side.
    void descend_batch(std::size_t t) {
        std::size_t batch[ROOT_BATCH];
        std::uint32_t at[ROOT_BATCH];
        std::size_t m = 0;
        const auto add = [&](std::size_t tree) {
            batch[m] = tree;
            at[m] = ix_.roots[tree];
            s_.descents[tree].clear();
            ++m;
        };
        add(t);
        const std::size_t n_trees = ix_.roots.size();
        for (; next_batch_ < n_trees && m < ROOT_BATCH; ++next_batch_)
            if (next_batch_ != t && s_.descent_leaf[next_batch_] == NOT_DESCENDED) add(next_batch_);
        while (m > 0) {
            std::size_t live = 0;
            for (std::size_t j = 0; j < m; ++j) {
                const FlatNode& nd = nodes_[at[j]];
                if (nd.n_descendants == 1) {
                    s_.descent_leaf[batch[j]] = at[j];
                    continue;
                }
                prefetch_lines(split_ + std::size_t{nd.split_idx} * stride_, stride_ * sizeof(T));
                batch[live] = batch[j];
                at[live] = at[j];
                ++live;
            }
            m = live;
            for (std::size_t j = 0; j < m; ++j) {
                const FlatNode& nd = nodes_[at[j]];
                s_.descents[batch[j]].push_back(step(nd, margin(nd), at[j]));
                __builtin_prefetch(nodes_ + at[j]);
            }
        }
    }

    const KernelSet<T>& K_;
    const AnnoyIndex<T>& ix_;
    const T* q_;
    ForestSearchScratch<T>& s_;
    const FlatNode* nodes_;
    const T* split_;
    std::size_t dim_, stride_;
    std::size_t next_batch_ = 0;
};

// Scores every point of the leaves reached once, as (distance, stored
// position) candidates.
template <Real T, Dist M> void score_leaves(const AnnoyIndex<T>& ix, const T* q, ForestSearchScratch<T>& s) {
    const KernelSet<T>& K = kernels<T>();
    const std::size_t dim = ix.dim;
    const T* rows = ix.vectors_flat.data();
    const std::uint64_t* leaves = ix.leaf_indices.data();
    const FlatNode* nodes = ix.nodes.data();
    auto& c = s.candidates;
    for (std::size_t l = 0; l < s.leaves.size(); ++l) {
        if (l + 2 < s.leaves.size()) {
            const FlatNode& ahead = nodes[s.leaves[l + 2]];
            prefetch_lines(leaves + ahead.child_a, ahead.child_b * sizeof(std::uint64_t));
        }
        const FlatNode& leaf = nodes[s.leaves[l]];
        const std::uint64_t* members = leaves + leaf.child_a;
        for (std::uint32_t i = 0; i < leaf.child_b; ++i) {
            const std::uint64_t p = members[i];
            std::uint64_t& word = s.visited[p >> 6];
            const std::uint64_t bit = std::uint64_t{1} << (p & 63);
            if (word & bit) continue;
            word |= bit;
            c.push_back({T(0), p});
        }
    }
    if (c.empty()) return;
    // Rows are read in stored order, so that rows near each other in memory
    // are read together: from the visited set when it is small beside the
    // candidates, else by sorting.
    const std::size_t words = (ix.n + 63) / 64;
    if (c.size() * 8 >= words) {
        std::size_t at = 0;
        for (std::size_t w = 0; w < words; ++w)
            for (std::uint64_t bits = s.visited[w]; bits != 0; bits &= bits - 1)
                c[at++].id = w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
    } else {
        std::sort(c.begin(), c.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    }
    if constexpr (M == Dist::Manhattan)
        throw InternalError("an Annoy index cannot score Manhattan distances");
    T qnorm = T(0);
    if constexpr (M == Dist::Cosine) {
        for (std::size_t i = 0; i < dim; ++i) qnorm += q[i] * q[i];
        qnorm = std::sqrt(qnorm);
    }
    // Rows are asked for this many candidates ahead of their scoring.
    constexpr std::size_t AHEAD = 8;
    const std::size_t count = c.size();
    for (std::size_t j = 0; j < std::min(AHEAD, count); ++j)
        prefetch_lines(rows + c[j].id * dim, dim * sizeof(T));
    // Every distance comes from the four-target kernel (short groups padded
    // with their first row), so one pair always gets the same bits.
    for (std::size_t j = 0; j < count; j += 4) {
        const std::size_t group = std::min<std::size_t>(4, count - j);
        for (std::size_t a = j + AHEAD; a < std::min(j + AHEAD + 4, count); ++a) {
            prefetch_lines(rows + c[a].id * dim, dim * sizeof(T));
            if constexpr (M == Dist::Cosine) __builtin_prefetch(ix.norms.data() + c[a].id);
        }
        const T* t[4];
        T out[4];
        for (std::size_t i = 0; i < 4; ++i) t[i] = rows + c[j + (i < group ? i : 0)].id * dim;
        if constexpr (M == Dist::SquaredEuclidean) {
            K.squared_euclidean_x4(q, t, dim, out);
        } else {
            K.dot_x4(q, t, dim, out);
            for (std::size_t i = 0; i < group; ++i)
                out[i] = cosine_from_dot(out[i], ix.norms[c[j + i].id], qnorm);
        }
        for (std::size_t i = 0; i < group; ++i) c[j + i].distance = out[i];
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
    s.leaves.clear();
    {
        VisitedReset<T> reset{s};
        for (std::uint32_t root : ix.roots) s.node_queue.push({ROOT_PRIORITY, root});
        if (budget > 0) {
            Walk<T>(ix, query.data(), s).run(budget);
            switch (ix.metric) {
            case Dist::SquaredEuclidean:
                score_leaves<T, Dist::SquaredEuclidean>(ix, query.data(), s);
                break;
            case Dist::Cosine:
                score_leaves<T, Dist::Cosine>(ix, query.data(), s);
                break;
            case Dist::Manhattan:
                score_leaves<T, Dist::Manhattan>(ix, query.data(), s);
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

// How many trees' leaves order the queries before they are searched.
constexpr std::size_t ORDER_TREES = 3;

// The leaf that the query reaches from the root of tree t, without queueing.
template <Real T> std::uint32_t first_leaf(const AnnoyIndex<T>& ix, const T* q, std::size_t t) {
    const KernelSet<T>& K = kernels<T>();
    std::uint32_t at = ix.roots[t];
    while (ix.nodes[at].n_descendants != 1) {
        const FlatNode& nd = ix.nodes[at];
        const T* plane = ix.split_data.data() + std::size_t{nd.split_idx} * (ix.dim + 1);
        at = K.dot(q, plane, ix.dim) - plane[ix.dim] > T(0) ? nd.child_a : nd.child_b;
    }
    return at;
}

// The queries in the order of the leaves they first reach in the first trees:
// queries searched one after the other by a worker then share most of their
// rows and planes, which are still in its caches. Each answer is the same in
// any order.
template <Real T> std::vector<std::size_t> query_order(const RowMatrix<T>& queries, const AnnoyIndex<T>& ix) {
    const std::size_t n_keys = std::min(ORDER_TREES, ix.roots.size());
    std::vector<std::array<std::uint32_t, ORDER_TREES>> keys(queries.nrows);
    parallel_for_each(queries.nrows, [&](std::size_t i) {
        keys[i].fill(0);
        for (std::size_t t = 0; t < n_keys; ++t) keys[i][t] = first_leaf(ix, queries.row(i), t);
    });
    std::vector<std::size_t> order(queries.nrows);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
}
}  // namespace

template <Real T>
KnnResult<T> query_annoy_index(RowMatrix<T> queries, const AnnoyIndex<T>& index, std::size_t k,
                               std::optional<std::size_t> search_budget, bool return_dist, bool verbose) {
    if (queries.nrows > 0 && queries.ncols != index.dim)
        throw AnnError(ann_error::DimensionMismatch{index.dim, queries.ncols});
    ProgressCounter progress(queries.nrows);
    std::vector<KnnRow<T>> rows(queries.nrows);
    const std::vector<std::size_t> order = query_order(queries, index);
    parallel_for_with_state(
        queries.nrows, [] { return forest_search_scratch_new<T>(); },
        [&](ForestSearchScratch<T>& scratch, std::size_t j) {
            const std::size_t i = order[j];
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
