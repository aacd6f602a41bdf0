#pragma once
// The steps of the NN-Descent build, declared for the tests that drive them
// one at a time. Callers outside the build use nndescent.hpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "nndescent.hpp"

namespace brevanta {

// ---- Defaults and chunk sizes ----------------------------------------------------

struct NnDescentSettings {
    std::size_t k, max_candidates, max_iter, n_trees;
};

// The given values as they are, the absent ones defaulted in order: k, then
// max_candidates (from k), max_iter and n_trees (from n).
NnDescentSettings nndescent_defaults(std::size_t n, std::optional<std::size_t> k,
                                     std::optional<std::size_t> max_candidates,
                                     std::optional<std::size_t> max_iter, std::optional<std::size_t> n_trees);

// Updates of one chunk that fit the 200 MiB budget: 17,476,266 in single and
// 13,107,200 in double precision.
template <Real T> constexpr std::uint64_t nndescent_update_budget() {
    return (std::uint64_t{200} << 20) / sizeof(GraphUpdate<T>);
}

// The first chunk size: the budget over 3 * mc^2 updates per node, held
// between min(n, 1024) and n.
std::size_t nndescent_initial_chunk(std::uint64_t budget, std::size_t n, std::size_t max_candidates);

// The chunk size after a chunk of `nodes` nodes that emitted `emitted`
// updates: the budget over the observed updates per node, at least min(n,
// 1024) and at most eight times the current size.
std::size_t nndescent_next_chunk(std::uint64_t budget, std::size_t n, std::size_t current, std::size_t nodes,
                                 std::uint64_t emitted);

// ---- Lists ----------------------------------------------------------------------

// Whether u is listed, flag ignored. Most offers of an update pass repeat a
// neighbour the list already holds, so this test comes first, without a
// branch per slot: four slots per compare of the entries' 32-bit words (the
// id word masked, the others compared against a value the mask rules out).
template <Real T> bool graph_list_holds(std::span<const GraphEntry<T>> list, std::uint32_t u) {
    using V = std::uint32_t __attribute__((vector_size(16)));
    constexpr std::size_t per = sizeof(V) / sizeof(GraphEntry<T>);
    static_assert(per == 1 || per == 2, "a list entry spans 8 or 16 bytes");
    constexpr std::uint32_t M = NEIGHBOUR_ID_MASK;
    const V mask = per == 2 ? V{M, 0, M, 0} : V{M, 0, 0, 0};
    const V want = per == 2 ? V{u, 1, u, 1} : V{u, 1, 1, 1};
    V hit0 = {0, 0, 0, 0}, hit1 = {0, 0, 0, 0};
    std::size_t s = 0;
    for (; s + 2 * per <= list.size(); s += 2 * per) {
        V w0, w1;
        std::memcpy(&w0, list.data() + s, sizeof w0);
        std::memcpy(&w1, list.data() + s + per, sizeof w1);
        hit0 |= (w0 & mask) == want;
        hit1 |= (w1 & mask) == want;
    }
    hit0 |= hit1;
    std::uint32_t hit = hit0[0] | hit0[1] | hit0[2] | hit0[3];
    for (; s < list.size(); ++s) hit |= (list[s].id & M) == u;
    return hit != 0;
}

// Offers (u, d) to a list of k >= 1 slots kept ascending by (distance, id):
// refused when farther than the last slot, when u is already listed (flag
// ignored) or at a NaN distance; otherwise inserted as new at its place, the
// last entry dropped.
template <Real T> bool graph_list_insert(std::span<GraphEntry<T>> list, std::uint32_t u, T d) {
    const std::size_t k = list.size();
    if (d > list[k - 1].distance) return false;
    if (graph_list_holds(std::span<const GraphEntry<T>>(list), u)) return false;
    std::size_t pos = 0;
    while (pos < k &&
           !(d < list[pos].distance || (d == list[pos].distance && u < (list[pos].id & NEIGHBOUR_ID_MASK))))
        ++pos;
    if (pos == k) return false;
    for (std::size_t s = k - 1; s > pos; --s) list[s] = list[s - 1];
    list[pos] = GraphEntry<T>{u | NEW_FLAG, d};
    return true;
}

// The working graph: n lists of k empty slots.
template <Real T> std::vector<GraphEntry<T>> empty_graph(std::size_t n, std::size_t k) {
    return std::vector<GraphEntry<T>>(checked_mul(n, k), empty_graph_entry<T>());
}

// ---- Seeding ---------------------------------------------------------------------

// The forest the index keeps: kd under Manhattan, Annoy otherwise, over a copy
// of the rows.
template <Real T>
Forest<T> nndescent_build_forest(std::span<const T> rows, std::size_t n, std::size_t dim, Dist metric,
                                 std::size_t n_trees, std::uint64_t seed);

// The seeded graph: kd forest, every node's own search; Annoy forest, every
// pair of every leaf (blocks of 256), tree after tree. Filled entries are new.
template <Real T> std::vector<GraphEntry<T>> nndescent_seed_graph(const NNDescent<T>& index, std::size_t k);

// Pairs of one leaf joined into the lists of its nodes.
template <Real T>
void nndescent_leaf_join(std::span<const std::uint32_t> leaf, std::span<GraphEntry<T>> graph, std::size_t k,
                         const NNDescent<T>& index);

// ---- Candidates --------------------------------------------------------------------

// The sampling priority of the pair (a, t) in the iteration with seed s: the
// same from either end.
inline std::uint64_t nndescent_priority(std::uint32_t a, std::uint32_t t, std::uint64_t s) noexcept {
    const std::uint64_t lo = a < t ? a : t, hi = a < t ? t : a;
    std::uint64_t z = ((hi << 32) | lo) + s * 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

struct SampledId {
    std::uint64_t priority;
    std::uint32_t id;
};

// Keeps the mc pairs of smallest priority and writes their ids, ascending,
// into the first slots of row; returns how many.
std::uint32_t select_join_candidates(std::vector<SampledId>& sampled, std::size_t mc, std::uint32_t* row);

// The candidates of one iteration. Reverse offsets are 64-bit: a kind's
// candidates may number n * mc.
struct JoinCandidates {
    std::size_t n = 0, mc = 0;
    std::vector<std::uint32_t> new_ids, old_ids;                // n rows of mc, ascending within count
    std::vector<std::uint32_t> new_counts, old_counts;          // per node
    std::vector<std::size_t> rev_new_offsets, rev_old_offsets;  // n + 1 each
    std::vector<std::uint32_t> rev_new_ids, rev_old_ids;

    JoinCandidates(std::size_t n_, std::size_t mc_);
};

// New and old candidates of every node, sampled by priority; the graph is read only.
template <Real T>
void nndescent_sample_candidates(std::span<const GraphEntry<T>> graph, std::size_t n, std::size_t k,
                                 std::uint64_t iter_seed, JoinCandidates& cand);

// For every node c, every node that sampled c (of one kind), grouped by c.
void build_reverse_candidates(const std::vector<std::uint32_t>& ids, const std::vector<std::uint32_t>& counts,
                              std::size_t mc, std::size_t n, std::vector<std::size_t>& offsets,
                              std::vector<std::uint32_t>& rev);

// Clears NEW_FLAG on the entries sampled as new candidates from either end.
template <Real T>
void nndescent_mark_old(std::span<GraphEntry<T>> graph, std::size_t k, const JoinCandidates& cand);

// Forward then reverse candidates of one kind, sorted, without repeats.
void gather_join_candidates(const JoinCandidates& cand, std::size_t a, bool new_kind,
                            std::vector<std::uint32_t>& out);

// ---- Local join and application ----------------------------------------------------------

// Storage for the large update arrays: grows without zeroing what it adds
// (every slot is written before it is read), and asks for huge pages from 2
// MiB on, since first touching fresh 4 KiB pages costs more than the sort.
void* update_storage_allocate(std::size_t bytes);
void update_storage_free(void* p, std::size_t bytes) noexcept;

template <class V> struct UninitAllocator {
    using value_type = V;
    UninitAllocator() = default;
    template <class U> UninitAllocator(const UninitAllocator<U>&) noexcept {}
    V* allocate(std::size_t n) { return static_cast<V*>(update_storage_allocate(checked_mul(n, sizeof(V)))); }
    void deallocate(V* p, std::size_t n) noexcept { update_storage_free(p, n * sizeof(V)); }
    template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... A> void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
    template <class U> friend bool operator==(const UninitAllocator&, const UninitAllocator<U>&) noexcept {
        return true;
    }
};

template <Real T> using UpdateArray = std::vector<GraphUpdate<T>, UninitAllocator<GraphUpdate<T>>>;

// What the local join of one chunk leaves: its updates as the fold jobs wrote
// them (one array per job of consecutive nodes, in node order; the arrays keep
// their storage from chunk to chunk) and its counters. `emitted` counts every
// record the join proposed; the arrays leave out those whose target lists the
// neighbour already (they could only be refused).
template <Real T> struct JoinPartial {
    std::vector<UpdateArray<T>> parts;
    std::size_t used = 0;              // parts holding this chunk's updates
    std::size_t expected_per_job = 0;  // room each job reserves up front
    std::uint64_t candidate_len_sum = 0, nodes_processed = 0, candidate_len_max = 0, pairs_evaluated = 0,
                  emitted = 0;

    std::size_t update_count() const noexcept {
        std::size_t total = 0;
        for (std::size_t j = 0; j < used; ++j) total += parts[j].size();
        return total;
    }
    // The updates one after another, in job order.
    std::vector<GraphUpdate<T>> flat() const {
        std::vector<GraphUpdate<T>> out;
        for (std::size_t j = 0; j < used; ++j) out.insert(out.end(), parts[j].begin(), parts[j].end());
        return out;
    }
};

// The proposals of nodes [start, end) against the graph as it stands (read
// only), into `out` (its arrays reused, its counters reset), in a fixed order
// whatever the number of workers.
template <Real T>
void local_join_fold(std::size_t start, std::size_t end, std::span<const GraphEntry<T>> graph, std::size_t k,
                     const JoinCandidates& cand, const NNDescent<T>& index, JoinPartial<T>& out);

// The chunk's updates in `sorted`, ascending by target and stable (in job
// order within a target): a parallel radix sort on the target over n nodes.
// `sorted` keeps its storage between calls.
template <Real T>
void sort_updates_by_target(const JoinPartial<T>& part, std::size_t n, UpdateArray<T>& sorted);

// Applies updates sorted by target, one target's run per task; returns the
// number accepted.
template <Real T>
std::uint64_t nndescent_apply_updates(std::span<const GraphUpdate<T>> sorted, std::span<GraphEntry<T>> graph,
                                      std::size_t k);

// ---- Diversification ---------------------------------------------------------------

// The query graph from the stripped graph: graph's ids when diversify_prob is
// not above 0, else each node's own and reverse neighbours, those with a
// kept neighbour nearer than the node set aside with that probability.
template <Real T>
std::vector<std::uint32_t> nndescent_query_graph(std::span<const GraphEntry<T>> graph, std::size_t k,
                                                 const NNDescent<T>& index, std::uint64_t seed,
                                                 double diversify_prob);

// ---- Statistics --------------------------------------------------------------------

struct NnDescentBuildStats {
    std::uint64_t updates_emitted = 0, updates_accepted = 0, candidate_len_sum = 0, nodes_processed = 0,
                  candidate_len_max = 0, pairs_evaluated = 0;
    std::chrono::nanoseconds forest_time{0}, seeding_time{0}, candidates_time{0}, mark_old_time{0},
        local_join_time{0}, radix_sort_time{0}, apply_time{0};
};

// The breakdown table of one build, as one text.
std::string nndescent_breakdown(const NnDescentBuildStats& stats, std::size_t n, std::size_t k);

}  // namespace brevanta
