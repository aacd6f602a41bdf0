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
        s.node_queue.clear();
    }
};

// How many trees descend side by side from their roots: their planes are
// loaded together instead of one after the other.
constexpr std::size_t ROOT_BATCH = 8;
constexpr std::uint32_t NOT_DESCENDED = std::numeric_limits<std::uint32_t>::max();

// The order in which the walk's queue gives up the roots of n trees. Every
// root holds the one priority above all others and the walk queues siblings
// only after a pop, below the roots, so the order follows from the heap's own
// moves: this replays them. Where the walk's order differs (a NaN margin ties
// with the roots, a tree is a single leaf), a batch only descends a tree too
// early or in vain; no answer depends on it.
std::vector<std::uint32_t> root_pop_order(std::size_t n_trees) {
    NodeQueue q;
    q.reserve(2 * n_trees + 2);
    for (std::size_t t = 0; t < n_trees; ++t) q.push({ROOT_PRIORITY, static_cast<std::uint32_t>(t)});
    std::vector<std::uint32_t> order;
    order.reserve(n_trees);
    double below = 0;
    while (order.size() < n_trees) {
        order.push_back(q.pop()->node);
        q.push({below -= 1, 0});
        q.push({below -= 1, 0});
    }
    return order;
}

// The mean number of entries in a leaf of the forest, at least 1.
template <Real T> std::size_t mean_leaf(const AnnoyIndex<T>& ix) {
    // A tree of L leaves holds L - 1 splits.
    const std::size_t leaves = (ix.nodes.size() + ix.roots.size()) / 2;
    return leaves == 0 ? 1 : std::max<std::size_t>(1, ix.leaf_indices.size() / leaves);
}

// The walk over the trees, best first by margin; its queue starts with every
// root. run() leaves the leaves it reaches in s.leaves, in order, until they
// hold the budget; descend() takes one queued node to its leaf, for a caller
// that pops the queue itself. The first descent of each tree does not depend
// on the queue, so while the budget left covers a whole batch of leaves, run()
// descends the trees from their roots in batches, planes loaded together, in
// the order their roots will leave the queue, and replays their pushes when
// the queue pops the root; past that point each root descends alone.
template <Real T> class Walk {
public:
    Walk(const AnnoyIndex<T>& ix, const T* q, ForestSearchScratch<T>& s)
        : K_(kernels<T>()), ix_(ix), q_(q), s_(s), nodes_(ix.nodes.data()), split_(ix.split_data.data()),
          dim_(ix.dim), stride_(ix.dim + 1) {}

    void run(std::size_t budget) {
        const std::size_t n_trees = ix_.roots.size();
        if (s_.descents.size() < n_trees) s_.descents.resize(n_trees);
        s_.descent_leaf.assign(n_trees, NOT_DESCENDED);
        if (s_.root_order.size() != n_trees) s_.root_order = root_pop_order(n_trees);
        next_batch_ = 0;
        const std::size_t leaf_size = mean_leaf(ix_);
        std::size_t inspected = 0;
        while (auto top = s_.node_queue.pop()) {
            std::uint32_t leaf = 0;
            const std::size_t t = top->priority == ROOT_PRIORITY ? tree_of_root(top->node) : n_trees;
            // The walk stops before `inspected` reaches the budget.
            if (t < n_trees && s_.descent_leaf[t] == NOT_DESCENDED &&
                (budget - inspected) / leaf_size >= ROOT_BATCH)
                descend_batch(t);
            if (t < n_trees && s_.descent_leaf[t] != NOT_DESCENDED) {
                for (const NodePriority& e : s_.descents[t]) s_.node_queue.push(e);
                leaf = s_.descent_leaf[t];
            } else {
                leaf = descend(top->node);
                // No later batch descends this tree again.
                if (t < n_trees) s_.descent_leaf[t] = leaf;
            }
            s_.leaves.push_back(leaf);
            inspected += nodes_[leaf].child_b;
            if (inspected >= budget) break;
        }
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

    // The first descents of tree t and of the trees whose roots the queue
    // gives up next, not yet descended, level by level side by side.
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
        for (; next_batch_ < n_trees && m < ROOT_BATCH; ++next_batch_) {
            const std::uint32_t u = s_.root_order[next_batch_];
            if (u != t && s_.descent_leaf[u] == NOT_DESCENDED) add(u);
        }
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

// Marks stored position p visited; false when it already was.
inline bool first_visit(std::vector<std::uint64_t>& visited, std::uint64_t p) {
    std::uint64_t& word = visited[p >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (p & 63);
    if (word & bit) return false;
    word |= bit;
    return true;
}

// Distances from the query to stored rows, through the four-target kernel
// (short groups padded with their first row), so one pair always gets the
// same bits, whichever way its row is reached.
template <Real T, Dist M> class RowScorer {
public:
    RowScorer(const AnnoyIndex<T>& ix, const T* q)
        : K_(kernels<T>()), q_(q), rows_(ix.vectors_flat.data()), ids_(ix.original_ids.data()),
          norms_(ix.norms.data()), dim_(ix.dim) {
        if constexpr (M == Dist::Cosine) {
            for (std::size_t i = 0; i < dim_; ++i) qnorm_ += q[i] * q[i];
            qnorm_ = std::sqrt(qnorm_);
        }
    }

    // Asks for the row at stored position p and for what its scoring and the
    // answer read of it. A function that only prefetches has no effect that a
    // compiler must keep: GCC at -O2 finds it const and drops its calls, so it
    // is inlined before that can happen.
    [[gnu::always_inline]] void ask(std::uint64_t p) const {
        prefetch_lines(rows_ + p * dim_, dim_ * sizeof(T));
        __builtin_prefetch(ids_ + p);
        if constexpr (M == Dist::Cosine) __builtin_prefetch(norms_ + p);
    }

    // Scores the count candidates from c on; with `ahead` > 0 each row is asked
    // for that many candidates before its turn.
    void score(typename ForestSearchScratch<T>::Candidate* c, std::size_t count, std::size_t ahead) const {
        if (count == 0) return;
        if constexpr (M == Dist::Manhattan)
            throw InternalError("an Annoy index cannot score Manhattan distances");
        for (std::size_t j = 0; j < std::min(ahead, count); ++j) ask(c[j].id);
        for (std::size_t j = 0; j < count; j += 4) {
            const std::size_t group = std::min<std::size_t>(4, count - j);
            if (ahead > 0)
                for (std::size_t a = j + ahead; a < std::min(j + ahead + 4, count); ++a) ask(c[a].id);
            const T* t[4];
            T out[4];
            for (std::size_t i = 0; i < 4; ++i) t[i] = rows_ + c[j + (i < group ? i : 0)].id * dim_;
            if constexpr (M == Dist::SquaredEuclidean) {
                K_.squared_euclidean_x4(q_, t, dim_, out);
            } else {
                K_.dot_x4(q_, t, dim_, out);
                for (std::size_t i = 0; i < group; ++i)
                    out[i] = cosine_from_dot(out[i], norms_[c[j + i].id], qnorm_);
            }
            for (std::size_t i = 0; i < group; ++i) c[j + i].distance = out[i];
        }
    }

private:
    const KernelSet<T>& K_;
    const T* q_;
    const T* rows_;
    const std::uint64_t* ids_;
    const T* norms_;  // empty but under cosine distance
    std::size_t dim_;
    T qnorm_ = T(0);
};

// The search leaf by leaf: each leaf the walk reaches has its new members
// asked for as they are found, then scored, before the walk goes on.
template <Real T, Dist M>
void search_leaf_by_leaf(const AnnoyIndex<T>& ix, const T* q, std::size_t budget, ForestSearchScratch<T>& s) {
    Walk<T> walk(ix, q, s);
    const RowScorer<T, M> scorer(ix, q);
    const FlatNode* nodes = ix.nodes.data();
    const std::uint64_t* leaves = ix.leaf_indices.data();
    auto& c = s.candidates;
    std::size_t inspected = 0;
    while (auto top = s.node_queue.pop()) {
        const FlatNode& leaf = nodes[walk.descend(top->node)];
        const std::uint64_t* members = leaves + leaf.child_a;
        const std::size_t from = c.size();
        for (std::uint32_t i = 0; i < leaf.child_b; ++i) {
            const std::uint64_t p = members[i];
            if (!first_visit(s.visited, p)) continue;
            c.push_back({T(0), p});
            scorer.ask(p);
        }
        scorer.score(c.data() + from, c.size() - from, 0);
        inspected += leaf.child_b;
        if (inspected >= budget) break;
    }
}

// The search in two passes: the walk gathers every leaf first, descending
// the trees in batches, then every point of those leaves is scored once, in
// stored order where that is cheap to have, rows asked for ahead of their turn.
template <Real T, Dist M>
void search_gathered(const AnnoyIndex<T>& ix, const T* q, std::size_t budget, ForestSearchScratch<T>& s) {
    Walk<T>(ix, q, s).run(budget);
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
        for (std::uint32_t i = 0; i < leaf.child_b; ++i)
            if (first_visit(s.visited, members[i])) c.push_back({T(0), members[i]});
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
    // Rows are asked for this many candidates ahead of their scoring.
    constexpr std::size_t AHEAD = 8;
    RowScorer<T, M>(ix, q).score(c.data(), c.size(), AHEAD);
}

// Budgets whose rows take fewer bytes than this are searched leaf by leaf:
// there, the gathered search's batches and second pass cost more than they
// save. Measured on 128 and 784 columns, the gathered search gains from about
// three quarters of a megabyte of rows on.
constexpr std::size_t GATHERED_FROM_BYTES = std::size_t{768} << 10;

template <Real T> bool gathered(const AnnoyIndex<T>& ix, std::size_t budget) {
    std::size_t bytes = 0;
    return __builtin_mul_overflow(budget, ix.dim, &bytes) ||
           __builtin_mul_overflow(bytes, sizeof(T), &bytes) || bytes >= GATHERED_FROM_BYTES;
}

template <Real T, Dist M>
void search_leaves(const AnnoyIndex<T>& ix, const T* q, std::size_t budget, ForestSearchScratch<T>& s) {
    if (gathered(ix, budget))
        search_gathered<T, M>(ix, q, budget, s);
    else
        search_leaf_by_leaf<T, M>(ix, q, budget, s);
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

// The leaf that the query reaches from the root of the first tree, without
// queueing.
template <Real T> std::uint32_t first_leaf(const AnnoyIndex<T>& ix, const T* q) {
    const KernelSet<T>& K = kernels<T>();
    std::uint32_t at = ix.roots[0];
    while (ix.nodes[at].n_descendants != 1) {
        const FlatNode& nd = ix.nodes[at];
        const T* plane = ix.split_data.data() + std::size_t{nd.split_idx} * (ix.dim + 1);
        at = K.dot(q, plane, ix.dim) - plane[ix.dim] > T(0) ? nd.child_a : nd.child_b;
    }
    return at;
}

// The queries in the order of the leaves they reach in the first tree, which
// every search walks first: queries searched one after the other by a worker
// then share most of their rows and planes, which are still in its caches.
// More trees in the key ordered no better and cost small budgets a descent
// each. Each answer is the same in any order.
template <Real T> std::vector<std::size_t> query_order(const RowMatrix<T>& queries, const AnnoyIndex<T>& ix) {
    std::vector<std::uint32_t> keys(queries.nrows, 0);
    if (!ix.roots.empty())
        parallel_for_each(queries.nrows, [&](std::size_t i) { keys[i] = first_leaf(ix, queries.row(i)); });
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
