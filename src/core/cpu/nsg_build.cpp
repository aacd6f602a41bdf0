/*
 * Builds the NSG index: NN-Descent supplies a kNN graph, and nsg_refine turns it into the flat
 * searchable graph in a fixed order of steps. The navigating node comes first, as the row that a
 * kNN-graph search from random starts finds nearest the data mean. Every node's MRNG-pruned list
 * is then found by a search from that node, reverse-inserted into its neighbours' lists, and
 * topped up from its kNN row. A depth-first walk from the navigating node then attaches each
 * unreached row to a nearby reached node, and the per-node lists are copied into n rows of equal
 * width. The searches borrow per-thread scratch through ScratchBorrow, the per-node steps run
 * under parallel_for_each, and striped locks guard the reverse insertion.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "../utils/dist.hpp"
#include "../utils/error.hpp"
#include "../utils/format.hpp"
#include "../utils/graph_search.hpp"
#include "../utils/parallelism.hpp"
#include "../utils/rng.hpp"
#include "nndescent.hpp"
#include "nsg.hpp"
#include "nsg_detail.hpp"

namespace brevanta {

namespace {

using Clock = std::chrono::steady_clock;

// The thread's scratch of the searches inside NSG builds (separate from the
// one queries use).
struct NsgBuildScratch {
    static constexpr std::size_t capacity = 1024;
};

// XORed into the build seed before the start-list generator is seeded, so a given seed fixes the
// random starts and, through them, the navigating node.
constexpr std::uint64_t START_SEED_MIX = 0xA5A55A5Aull;
// When verbose, a progress line is written each time the shared count of pruned nodes reaches a
// multiple of this.
constexpr std::uint64_t PRUNE_PROGRESS_EVERY = 100000;

double elapsed_ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// snprintf cuts the formatted line to fit the 128-byte buffer.
void print_timing(const char* step, Clock::time_point since) {
    char line[128];
    std::snprintf(line, sizeof line, "NSG timing: %s = %.1f ms\n", step, elapsed_ms(since));
    write_stdout(line);
}

// a farther than b, a NaN distance farther than every number.
template <Real T> bool farther(T a, T b) noexcept { return a > b || (a != a && b == b); }

// The best-first search every build step shares: from the seeded frontier and
// candidate list of the scratch, pop the nearest node until it lies beyond
// the last entry of a full list; each unvisited neighbour (below n) is scored
// once, handed to on_eval, and queued and listed when it is nearer than that
// last entry or the list is not full.
template <Real T, class Neighbours, class Distance, class OnEval>
void list_search(GraphSearchScratch<T>& s, std::size_t n, std::size_t width, Neighbours&& neighbours,
                 Distance&& dist, OnEval&& on_eval) {
    // The candidate list belongs to the scratch and is already seeded by the caller; worst stays
    // infinite until the list holds width entries, so until then every newly scored neighbour is
    // queued.
    SortedCandidateList<T>& list = s.candidates;
    T worst = std::numeric_limits<T>::infinity();
    // Set before the first pop because the caller's seeding may already have filled the list.
    if (!list.empty() && list.size() >= width) worst = list.items().back().distance;
    std::size_t steps = 0;
    while (auto top = s.frontier.pop()) {
        check_interrupt_every(++steps, 1024);
        // The frontier yields nearest first, so once a popped node lies beyond the last entry of a
        // full list, no later pop can improve the list and the search stops.
        if (top->distance > worst && list.size() >= width) break;
        neighbours(top->id, [&](std::uint32_t w) {
            // visited.insert returns false for a node that was already scored, so each node is
            // scored and handed to on_eval at most once, even when many lists name it.
            if (w >= n || !s.visited.insert(w)) return;
            const T d = dist(w);
            // on_eval sees every scored node, including those too far to be queued; the prune
            // relies on this to gather its whole candidate pool.
            on_eval(w, d);
            if (d < worst || list.size() < width) {
                s.frontier.push({d, w});
                // worst is refreshed only when the insert took the node and the list is full. For
                // example, with width 2 and entries at 3 and 5, a node at 4 goes in and worst
                // drops from 5 to 4.
                if (list.insert(d, w, width) && !list.empty() && list.size() >= width)
                    worst = list.items().back().distance;
            }
        });
    }
}

// The neighbours of a node in its kNN row.
template <Real T> auto knn_neighbours(KnnGraphView<T> knn) {
    // Every id in u's kNN row is passed on, including ids at or above n; list_search drops those.
    return [knn](std::uint32_t u, auto&& f) {
        for (const GraphEntry<T>& e : knn.row(u)) f(e.id);
    };
}

}  // namespace

// ---- Build graph -------------------------------------------------------------------

template <Real T>
NsgBuildGraph<T>::NsgBuildGraph(std::size_t n, std::size_t r_, std::size_t workers)
    : lists(n), locks(workers, std::min(r_, n)), r(r_) {
    // The prune, the reverse insertion and the top-up each stop a list at r entries, so min(r, n)
    // covers those steps; only the connectivity fix appends beyond that.
    const std::size_t room = std::min(r_, n);
    for (auto& l : lists) l.reserve(room);
}

// ---- Navigating node --------------------------------------------------------------

std::vector<std::uint32_t> nsg_start_list(std::uint64_t seed, std::size_t n, std::size_t l_build) {
    // Draws m = min(n, l_build) distinct rows by rejection, throwing away any repeated draw. With
    // n = 5 and l_build = 10, all five rows come back in random order.
    const std::size_t m = std::min(n, l_build);
    std::vector<std::uint32_t> out;
    if (m == 0) return out;
    out.reserve(m);
    Xoshiro256PlusPlus gen(seed ^ START_SEED_MIX);
    // One flag byte per row marks the rows already drawn; the loop ends because m never exceeds n.
    std::vector<std::uint8_t> taken(n, 0);
    std::size_t draws = 0;
    while (out.size() < m) {
        check_interrupt_every(++draws);
        const auto id = static_cast<std::size_t>(uniform_index(gen, n));
        if (taken[id]) continue;
        taken[id] = 1;
        out.push_back(static_cast<std::uint32_t>(id));
    }
    return out;
}

template <Real T> std::vector<T> nsg_data_mean(const T* rows, std::size_t n, std::size_t dim) {
    std::vector<T> mean(dim, T(0));
    // With no rows or no columns, the mean stays all zeros and no division by n happens.
    if (n == 0 || dim == 0) return mean;
    const KernelSet<T>& K = kernels<T>();
    for (std::size_t i = 0; i < n; ++i) {
        check_interrupt_every(i);
        // Rows are summed into the mean first, and the sum is scaled by 1/n once afterwards.
        K.add_assign(mean.data(), rows + i * dim, dim);
    }
    const T inv = T(1) / static_cast<T>(n);
    for (T& v : mean) v *= inv;
    return mean;
}

template <Real T>
std::uint32_t nsg_find_navigating_node(const NsgIndex<T>& ix, std::span<const std::uint32_t> starts,
                                       const T* mean, std::size_t l_build, KnnGraphView<T> knn) {
    const std::size_t n = ix.n;
    const std::size_t dim = ix.dim;
    const KernelSet<T>& K = kernels<T>();
    // Only Cosine needs the mean's norm, and it is computed once here rather than for each scored
    // row.
    const T mean_norm = ix.metric == Dist::Cosine ? K.l2_norm(mean, dim) : T(0);
    // Both norms from the vectors: the mean is no stored row.
    const auto dist = [&](std::size_t id) -> T {
        const T* x = ix.vectors_flat.data() + id * dim;
        switch (ix.metric) {
        case Dist::SquaredEuclidean:
            return K.squared_euclidean(x, mean, dim);
        case Dist::Manhattan:
            return K.manhattan(x, mean, dim);
        case Dist::Cosine:
            // Cosine leaves the switch and is scored by the return below it.
            break;
        }
        return cosine_from_dot(K.dot(x, mean, dim), K.l2_norm(x, dim), mean_norm);
    };

    ScratchBorrow<T, NsgBuildScratch> borrow;
    GraphSearchScratch<T>& s = *borrow;
    s.reset(n);
    // Each start is scored, marked visited, queued and listed before the search, so starts are
    // never rescored; when n >= l_build, the list is full from the outset.
    for (const std::uint32_t g : starts) {
        if (g >= n) throw InternalError("start node outside the graph");
        const T d = dist(g);
        s.visited.insert(g);
        s.frontier.push({d, g});
        s.candidates.insert(d, g, l_build);
    }
    // The search walks the kNN graph, because the NSG lists do not exist yet; on_eval does nothing
    // here.
    list_search(s, n, l_build, knn_neighbours(knn), dist, [](std::uint32_t, T) {});
    // The list is empty only when starts was empty, as happens with n = 0 or l_build = 0.
    if (s.candidates.empty())
        throw RoutineError("An NSG build needs at least one start node (l_build >= 1).");
    // The list is in ascending distance, so entry 0 is the found row nearest the mean.
    return s.candidates[0].id;
}

// ---- MRNG prune ---------------------------------------------------------------------

namespace {

template <Real T, Dist M>
std::vector<GraphEntry<T>> prune_with(const NsgIndex<T>& ix, std::size_t p, std::uint32_t nav,
                                      KnnGraphView<T> knn, std::size_t l_build, std::size_t c,
                                      std::size_t r) {
    const std::size_t n = ix.n;
    // A single scorer measures from p to any stored row, for the metric M fixed at compile time.
    const Scorer<T, M> sc = stored_scorer<T, M>(ix, p);
    ScratchBorrow<T, NsgBuildScratch> borrow;
    GraphSearchScratch<T>& s = *borrow;
    s.reset(n);
    std::vector<ScoredId<T>>& pool = s.pool;
    const auto pool_add = [&](std::uint32_t w, T d) {
        // p never enters its own pool, so it cannot become its own neighbour.
        if (w != p) pool.push_back({d, w});
    };

    // The navigating node and its kNN row seed the search, the row without a bound.
    if (nav >= n) throw InternalError("navigating node outside the graph");
    const T d0 = sc.one(nav);
    s.visited.insert(nav);
    s.frontier.push({d0, nav});
    s.candidates.insert(d0, nav, l_build);
    pool_add(nav, d0);
    for (const GraphEntry<T>& e : knn.row(nav)) {
        const std::uint32_t w = e.id;
        if (w >= n || !s.visited.insert(w)) continue;
        const T d = sc.one(w);
        s.frontier.push({d, w});
        s.candidates.insert(d, w, l_build);
        pool_add(w, d);
    }
    // Every node the search scores passes through pool_add, whether queued or not, so the pool can
    // hold far more nodes than the list of width l_build.
    list_search(
        s, n, l_build, knn_neighbours(knn), [&](std::uint32_t w) { return sc.one(w); }, pool_add);
    // p's own kNN neighbours join the pool only.
    for (const GraphEntry<T>& e : knn.row(p)) {
        const std::uint32_t w = e.id;
        // Rows the search already scored are skipped, so no id enters the pool twice.
        if (w == p || w >= n || !s.visited.insert(w)) continue;
        pool.push_back({sc.one(w), w});
    }

    // Only the c nearest take part: ordered by (distance, id), NaN last.
    const std::size_t keep = std::min(c, pool.size());
    // partial_sort orders only the first keep entries, and the rest are then cut off. With c = 0
    // both the pool and the result are empty.
    std::partial_sort(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(keep), pool.end(),
                      [](const ScoredId<T>& a, const ScoredId<T>& b) { return scored_less(a, b); });
    pool.resize(keep);

    std::vector<GraphEntry<T>> out;
    out.reserve(std::min(r, n));
    // Candidates come nearest first, so each kept neighbour is nearer to p than any later
    // candidate it might occlude.
    for (const ScoredId<T>& q : pool) {
        // The scan ends once r neighbours are kept, so the result never holds more than r entries,
        // nor more than c.
        if (out.size() >= r) break;
        const Scorer<T, M> from_q = stored_scorer<T, M>(ix, q.id);
        bool occluded = false;
        for (const GraphEntry<T>& kept : out)
            if (q.distance > from_q.one(kept.id)) {
                occluded = true;
                break;
            }
        if (!occluded) out.push_back({q.id, q.distance});
    }
    return out;
}

}  // namespace

template <Real T>
std::vector<GraphEntry<T>> nsg_prune_node(const NsgIndex<T>& ix, std::size_t p, std::uint32_t navigating,
                                          KnnGraphView<T> knn, std::size_t l_build, std::size_t c,
                                          std::size_t r) {
    // with_metric turns the runtime metric into the template argument M, so prune_with is
    // instantiated once per metric.
    if (p >= ix.n) throw InternalError("node outside the graph");
    return with_metric(ix.metric,
                       [&]<Dist M>() { return prune_with<T, M>(ix, p, navigating, knn, l_build, c, r); });
}

// ---- Reverse insertion and top-up -------------------------------------------------

template <Real T>
void nsg_inter_insert(NsgBuildGraph<T>& graph, std::uint32_t p, std::span<const GraphEntry<T>> selection) {
    const std::size_t n = graph.lists.size();
    for (const GraphEntry<T>& e : selection) {
        const std::uint32_t q = e.id;
        if (q >= n) throw InternalError("neighbour outside the graph");
        // Many p run in parallel and may insert into the same q; q's striped lock serialises the
        // changes to q's list.
        StripedLocks::Guard guard(graph.locks, q);
        std::vector<GraphEntry<T>>& list = graph.lists[q];
        bool present = false;
        // This check keeps p from appearing more than once in q's list.
        for (const GraphEntry<T>& x : list)
            if (x.id == p) {
                present = true;
                break;
            }
        if (present) continue;
        if (list.size() < graph.r) {
            // The stored distance is the one p's prune measured between p and q.
            list.push_back({p, e.distance});
            continue;
        }
        if (list.empty()) continue;  // r = 0
        // A full list keeps its r nearest: the farthest entry, with NaN counting as farthest, is
        // replaced when p is nearer. For example, with r = 3, entries [1, 4, 2] and p at 3, the
        // list becomes [1, 3, 2].
        std::size_t far = 0;
        for (std::size_t i = 1; i < list.size(); ++i)
            if (farther(list[i].distance, list[far].distance)) far = i;
        if (farther(list[far].distance, e.distance)) list[far] = {p, e.distance};
    }
}

template <Real T> void nsg_knn_top_up(NsgBuildGraph<T>& graph, std::size_t i, KnnGraphView<T> knn) {
    // Only list i is read or written, so the parallel calls for distinct i never share a list.
    std::vector<GraphEntry<T>>& list = graph.lists[i];
    const std::size_t n = graph.lists.size();
    // kNN neighbours are appended in row order until the list holds r entries; ids equal to i, ids
    // at or above n and ids already listed are passed over.
    for (const GraphEntry<T>& e : knn.row(i)) {
        if (list.size() >= graph.r) break;
        const std::uint32_t w = e.id;
        if (w == i || w >= n) continue;
        bool present = false;
        for (const GraphEntry<T>& x : list)
            if (x.id == w) {
                present = true;
                break;
            }
        if (!present) list.push_back({w, e.distance});
    }
}

// ---- Connectivity fix ---------------------------------------------------------------

namespace {

// A node whose list an anchor search read, and the search's list bound once
// it had: a neighbour appended to that list later would have been taken only
// if nearer than `worst`, or if the list was not yet full.
template <Real T> struct ExpandedNode {
    std::uint32_t node;
    bool full;
    // Meaningful only when full is set, and left at 0 otherwise; still_valid then treats any later
    // growth of that list as invalidating.
    T worst;
};

// The reached node nearest to j that a search of width `width` from `start`
// over the lists finds (the smaller id on ties); `start` when none is listed.
// The nodes whose lists the search read go to `expanded` when it is given.
template <Real T, Dist M>
std::uint32_t anchor_search(const NsgIndex<T>& ix, const std::vector<std::vector<GraphEntry<T>>>& lists,
                            const std::vector<std::uint8_t>& reached, std::uint32_t start, std::size_t j,
                            std::size_t width, std::vector<ExpandedNode<T>>* expanded) {
    const std::size_t n = ix.n;
    // Every node is measured toward the unreached row j, so the search looks for the reached rows
    // nearest to j.
    const Scorer<T, M> toward_j = stored_scorer<T, M>(ix, j);
    ScratchBorrow<T, NsgBuildScratch> borrow;
    GraphSearchScratch<T>& s = *borrow;
    s.reset(n);
    const T h = toward_j.one(start);
    s.visited.insert(start);
    s.frontier.push({h, start});
    s.candidates.insert(h, start, width);
    list_search(
        s, n, width,
        [&](std::uint32_t u, auto&& f) {
            // These are the build lists as they stand, and they grow during the fix.
            for (const GraphEntry<T>& e : lists[u]) f(e.id);
            if (!expanded) return;
            // Recorded after u's present neighbours are scored: an entry appended to u's list
            // later would be scored after them, against this state of the list.
            const bool full = s.candidates.size() >= width;
            expanded->push_back({u, full, full ? s.candidates.items().back().distance : T(0)});
        },
        [&](std::uint32_t v) { return toward_j.one(v); }, [](std::uint32_t, T) {});
    // Candidates are in ascending distance to j, so the first reached one is the nearest reached
    // row.
    for (const ScoredId<T>& e : s.candidates.items())
        if (reached[e.id]) return e.id;
    return start;
}

// The anchor searches dominate the fix and each one only reads the lists, so
// a batch of the lowest unreached rows is searched in parallel on the lists
// as they stand. The patches are then applied in row order exactly as one at
// a time would: a row reached meanwhile is skipped, and a search runs again
// when a list it read has since grown by a row it would have taken.
template <Real T, Dist M>
std::size_t dfs_fix_with(const NsgIndex<T>& ix, std::vector<std::vector<GraphEntry<T>>>& lists,
                         std::size_t batch) {
    const std::size_t n = ix.n;
    if (n == 0) return 0;
    const std::uint32_t nav = ix.navigating_node;
    if (nav >= n || lists.size() != n) throw InternalError("navigating node outside the graph");
    std::vector<std::uint8_t> reached(n, 0);
    std::vector<std::uint32_t> stack;
    std::size_t patched = 0;
    std::size_t steps = 0;
    // A depth-first walk from whatever is on the stack marks each row that becomes reachable
    // through the lists; once it finishes, reached holds every row reachable from the navigating
    // node.
    const auto walk = [&] {
        while (!stack.empty()) {
            check_interrupt_every(++steps);
            const std::uint32_t u = stack.back();
            stack.pop_back();
            for (const GraphEntry<T>& e : lists[u]) {
                if (e.id >= n) throw InternalError("neighbour index out of range in the connectivity fix");
                if (!reached[e.id]) {
                    reached[e.id] = 1;
                    stack.push_back(e.id);
                }
            }
        }
    };
    // The first walk marks what the lists already reach from the navigating node.
    reached[nav] = 1;
    stack.push_back(nav);
    walk();

    // A batch size of 0 means eight rows per worker.
    if (batch == 0) batch = 8 * current_workers();
    // UNGROWN marks a list not appended to during the current batch. Otherwise grown_from holds
    // the list's length before its first append, so the entries from there on are the new ones.
    constexpr std::uint32_t UNGROWN = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> pending;
    std::vector<std::uint32_t> anchors;
    std::vector<std::vector<ExpandedNode<T>>> expanded;
    std::vector<std::uint32_t> grown_from(n, UNGROWN);  // a grown list's length when the batch began
    std::vector<std::uint32_t> grown;
    // A batch search stays valid unless a list it read has gained an entry it would have taken. A
    // grown list that was read while the search's list was not full always invalidates; one read
    // while full invalidates only if a new entry is nearer to row than the bound recorded then.
    const auto still_valid = [&](std::uint32_t row, const std::vector<ExpandedNode<T>>& read) {
        const Scorer<T, M> toward_row = stored_scorer<T, M>(ix, row);
        for (const ExpandedNode<T>& x : read) {
            if (grown_from[x.node] == UNGROWN) continue;
            if (!x.full) return false;
            const std::vector<GraphEntry<T>>& l = lists[x.node];
            for (std::size_t i = grown_from[x.node]; i < l.size(); ++i)
                if (toward_row.one(l[i].id) < x.worst) return false;
        }
        return true;
    };
    std::size_t j = 0;
    for (;;) {
        while (j < n && reached[j]) ++j;
        if (j == n) break;
        // The batch takes up to batch unreached rows, from the lowest unreached row j upward. For
        // example, if the navigating node reaches rows 0 to 7 and rows 8 and 9 are unreached,
        // pending = [8, 9].
        pending.clear();
        for (std::size_t i = j; i < n && pending.size() < batch; ++i)
            if (!reached[i]) pending.push_back(static_cast<std::uint32_t>(i));
        anchors.resize(pending.size());
        if (expanded.size() < pending.size()) expanded.resize(pending.size());
        // The searches only read the lists and reached, which do not change during this parallel
        // step, and each search writes only its own slots of anchors and expanded.
        parallel_for_each(pending.size(), [&](std::size_t b) {
            expanded[b].clear();
            anchors[b] = anchor_search<T, M>(ix, lists, reached, nav, pending[b], ix.l_build, &expanded[b]);
        });
        for (std::size_t b = 0; b < pending.size(); ++b) {
            const std::uint32_t row = pending[b];
            // An earlier patch in this batch may already have reached this row through its walk,
            // for example when row 8's list names row 9; such a row needs no patch.
            if (reached[row]) continue;
            std::uint32_t anchor = anchors[b];
            // Until the first patch of this batch, the lists are exactly as the search saw them,
            // so its anchor is kept without a check.
            if (!grown.empty() && !still_valid(row, expanded[b]))
                anchor = anchor_search<T, M>(ix, lists, reached, nav, row, ix.l_build, nullptr);
            const T d = stored_scorer<T, M>(ix, row).one(anchor);
            // The length is recorded only once per batch, at the first append to this anchor.
            if (grown_from[anchor] == UNGROWN) {
                grown_from[anchor] = static_cast<std::uint32_t>(lists[anchor].size());
                grown.push_back(anchor);
            }
            // The row joins its anchor's list, which may now exceed r; the walk from the row then
            // marks everything the row reaches.
            lists[anchor].push_back({row, d});
            reached[row] = 1;
            stack.push_back(row);
            ++patched;
            walk();
        }
        // Resetting only the grown entries returns grown_from to all UNGROWN without a pass over
        // all n rows.
        for (const std::uint32_t u : grown) grown_from[u] = UNGROWN;
        grown.clear();
    }
    return patched;
}

}  // namespace

template <Real T>
std::size_t nsg_dfs_fix(const NsgIndex<T>& ix, std::vector<std::vector<GraphEntry<T>>>& lists,
                        std::size_t batch) {
    return with_metric(ix.metric, [&]<Dist M>() { return dfs_fix_with<T, M>(ix, lists, batch); });
}

// ---- Flattening ----------------------------------------------------------------------

template <Real T> void nsg_flatten(NsgIndex<T>& ix, NsgBuildGraph<T>&& graph) {
    const std::size_t n = ix.n;
    std::size_t longest = 0;
    for (const auto& l : graph.lists) longest = std::max(longest, l.size());
    // Every row gets the same width: r, or more when the connectivity fix lengthened some list.
    // For example, r = 16 with one list of 17 gives 17 slots for every node.
    const std::size_t width = std::max(ix.r, longest);
    // Slots past the end of a list keep EMPTY_SLOT, which is how the end of a row is found.
    std::vector<std::uint32_t> flat(checked_mul(n, width), EMPTY_SLOT);
    // Rows are disjoint: copied, and their lists released, in parallel.
    parallel_for_each(
        n,
        [&](std::size_t u) {
            std::vector<GraphEntry<T>>& l = graph.lists[u];
            std::uint32_t* row = flat.data() + u * width;
            // Only the ids are kept; the build lists' distances are dropped.
            for (std::size_t i = 0; i < l.size(); ++i) row[i] = l[i].id;
            // Swapping with an empty vector releases the list's storage, not just its size, as
            // soon as the row is copied.
            std::vector<GraphEntry<T>>().swap(l);
        },
        256);
    graph.lists = {};
    ix.graph = std::move(flat);
    // This matches the layout of the graph field, where node u's row starts at slot u *
    // max_degree.
    ix.max_degree = width;
}

// ---- Steps 1 to 4 ----------------------------------------------------------------------

template <Real T> void nsg_refine(NsgIndex<T>& ix, KnnGraphView<T> knn, std::uint64_t seed, bool verbose) {
    const std::size_t n = ix.n;
    const std::size_t r = ix.r;
    const std::size_t l_build = ix.l_build;

    // Step 1: the navigating node.
    Clock::time_point t = Clock::now();
    {
        const std::vector<T> mean = nsg_data_mean(ix.vectors_flat.data(), n, ix.dim);
        // The mean and the start list are dropped at the end of this block; only the chosen node
        // is kept.
        const std::vector<std::uint32_t> starts = nsg_start_list(seed, n, l_build);
        ix.navigating_node =
            nsg_find_navigating_node(ix, std::span<const std::uint32_t>(starts), mean.data(), l_build, knn);
    }
    if (verbose) {
        write_stdout("Navigating node: " + std::to_string(ix.navigating_node) + " (" +
                     std::to_string(l_build) + " candidates from centroid search)\n");
        print_timing("step 1 (nav node)", t);
    }

    NsgBuildGraph<T> graph(n, r, current_workers());
    // pruned keeps each node's selection apart from graph.lists, because the reverse insertion
    // edits graph.lists concurrently and must read each p's selection unchanged.
    std::vector<std::vector<GraphEntry<T>>> pruned(n);
    std::atomic<std::uint64_t> pruned_count{0};

    // Step 2a: MRNG prune of every node.
    t = Clock::now();
    const std::uint32_t nav = ix.navigating_node;
    // Each prune only reads ix and the kNN graph and writes only slot p, so all nodes are pruned
    // in parallel.
    parallel_for_each(n, [&](std::size_t p) {
        std::vector<GraphEntry<T>> sel = nsg_prune_node(ix, p, nav, knn, l_build, ix.c, r);
        graph.lists[p].assign(sel.begin(), sel.end());
        pruned[p] = std::move(sel);
        if (verbose) {
            // The count uses relaxed ordering because it only paces the progress lines.
            const std::uint64_t done = pruned_count.fetch_add(1, std::memory_order_relaxed) + 1;
            if (done % PRUNE_PROGRESS_EVERY == 0)
                write_stdout("  MRNG pruned " + group_digits(done) + " / " + group_digits(n) + " nodes\n");
        }
    });
    if (verbose) print_timing("step 2a (MRNG prune)", t);

    // Step 2b: reverse insertion.
    t = Clock::now();
    parallel_for_each(n, [&](std::size_t p) {
        nsg_inter_insert(graph, static_cast<std::uint32_t>(p), std::span<const GraphEntry<T>>(pruned[p]));
    });
    // The selections are freed once the reverse insertion has read them.
    std::vector<std::vector<GraphEntry<T>>>().swap(pruned);
    if (verbose) print_timing("step 2b (InterInsert)", t);

    // Step 2c: top-up from the kNN rows.
    t = Clock::now();
    // This runs after the reverse insertion, so it fills only the room under r that the first two
    // steps left.
    parallel_for_each(
        n, [&](std::size_t i) { nsg_knn_top_up(graph, i, knn); }, 64);
    if (verbose) print_timing("step 2c (kNN top-up)", t);

    // Step 3: every node reachable from the navigating node.
    t = Clock::now();
    // The fix runs on the final lists, so reachability holds for the graph that is flattened; the
    // default batch size applies.
    const std::size_t patched = nsg_dfs_fix(ix, graph.lists);
    if (verbose) {
        if (patched > 0) write_stdout("DFS: patched " + group_digits(patched) + " unreachable nodes\n");
        print_timing("step 3 (DFS fix)", t);
    }

    // Step 4: the flat graph.
    t = Clock::now();
    nsg_flatten(ix, std::move(graph));
    if (verbose) print_timing("step 4 (flatten)", t);
}

// Returns m = min(max(floor(sqrt n), 64), n, 512) and stride = n / m, at least 1. For example, n =
// 10000 gives 100 and 100, n = 100 gives 64 and 1, n = 1000000 gives 512 and 1953, and n = 0 gives
// 0 and 1; m * stride never exceeds n.
NsgEntryPlan nsg_entry_plan(std::size_t n) noexcept {
    const double root = std::floor(std::sqrt(static_cast<double>(n)));
    // A root at or past this bound becomes size_t's maximum instead of being cast.
    const auto s = root >= 18446744073709551615.0 ? std::numeric_limits<std::size_t>::max()
                                                  : static_cast<std::size_t>(root);
    const std::size_t m = std::min({std::max<std::size_t>(s, 64), n, std::size_t{512}});
    const std::size_t stride = m == 0 ? 1 : std::max<std::size_t>(1, n / m);
    return {m, stride};
}

// ---- Build -------------------------------------------------------------------------------

template <Real T>
NsgIndex<T> nsg_index_from_knn(std::vector<T> vectors_flat, std::size_t n, std::size_t dim,
                               std::vector<T> norms, Dist metric, std::span<const GraphEntry<T>> knn_graph,
                               std::size_t knn_k, const NsgParams& params, std::uint64_t seed, bool verbose) {
    // __builtin_mul_overflow flags an n * knn_k that does not fit size_t, and that case is refused
    // just like a length mismatch.
    std::size_t want = 0;
    if (__builtin_mul_overflow(n, knn_k, &want) || knn_graph.size() != want)
        throw InternalError("knn_graph length must equal n * knn_k (" + std::to_string(knn_graph.size()) +
                            " != " + std::to_string(n) + " * " + std::to_string(knn_k) + ")");
    NsgIndex<T> ix;
    ix.vectors_flat = std::move(vectors_flat);
    ix.n = n;
    ix.dim = dim;
    ix.metric = metric;
    ix.norms = std::move(norms);
    // Every distance under Cosine reads a norm per row.
    if (metric == Dist::Cosine && ix.norms.size() != n)
        ix.norms = collect_row_norms(ix.vectors_flat.data(), n, dim);
    // Under any other metric the index keeps no norms, whatever the caller passed in.
    if (metric != Dist::Cosine) ix.norms.clear();
    // nsg_flatten overwrites this with the final row width.
    ix.max_degree = params.r;
    ix.r = params.r;
    ix.l_build = params.l_build;
    ix.c = params.c;
    ix.original_ids.resize(n);
    std::iota(ix.original_ids.begin(), ix.original_ids.end(), std::size_t{0});
    // The view reads knn_graph in rows of knn_k entries; the span must stay alive until nsg_refine
    // returns, and the index keeps no reference to it.
    nsg_refine(ix, KnnGraphView<T>{knn_graph.data(), knn_k}, seed, verbose);
    return ix;
}

template <Real T>
NsgIndex<T> nsg_build(RowMatrix<T> data, Dist metric, const NsgParams& params, std::uint64_t seed,
                      bool verbose) {
    // Refused before the kNN graph is built: without a row or a list width
    // there is no start node for the navigating-node search.
    if (data.nrows == 0) throw RoutineError("An NSG index needs at least one row.");
    if (params.l_build == 0) throw RoutineError("l_build must be at least 1 for an NSG index.");

    // Step 0: the kNN graph by NN-Descent, with its own defaults.
    if (verbose)
        write_stdout("Building internal NN-Descent graph (k=" + std::to_string(params.knn_k) + ")...\n");
    const Clock::time_point t = Clock::now();
    // The rows move into NN-Descent and come back out through knn; knn.graph itself is never moved
    // out, so the span handed on below points to live entries for the whole refinement.
    NNDescent<T> knn = nndescent_build<T>(std::move(data), metric, params.knn_k, std::nullopt, std::nullopt,
                                          std::nullopt, static_cast<T>(0.001), T(0), seed, verbose);
    if (verbose) print_timing("NN-Descent build", t);
    // The NN-Descent index is released on return; its rows and norms move over.
    return nsg_index_from_knn(std::move(knn.vectors_flat), knn.n, knn.dim, std::move(knn.norms), knn.metric,
                              std::span<const GraphEntry<T>>(knn.graph), knn.k, params, seed, verbose);
}

template <Real T>
NsgIndex<T> build_nsg_index(RowMatrix<T> data, std::size_t r, std::size_t l_build, std::size_t c,
                            std::size_t knn_k, std::string_view metric, std::uint64_t seed, bool verbose) {
    const Dist m = resolve_metric(metric);
    return nsg_build(std::move(data), m, NsgParams{r, l_build, c, knn_k}, seed, verbose);
}

// Emits every template above for float and double.
#define BREVANTA_NSG_BUILD(T)                                                                                \
    template struct NsgBuildGraph<T>;                                                                        \
    template std::vector<T> nsg_data_mean<T>(const T*, std::size_t, std::size_t);                            \
    template std::uint32_t nsg_find_navigating_node<T>(const NsgIndex<T>&, std::span<const std::uint32_t>,   \
                                                       const T*, std::size_t, KnnGraphView<T>);              \
    template std::vector<GraphEntry<T>> nsg_prune_node<T>(const NsgIndex<T>&, std::size_t, std::uint32_t,    \
                                                          KnnGraphView<T>, std::size_t, std::size_t,         \
                                                          std::size_t);                                      \
    template void nsg_inter_insert<T>(NsgBuildGraph<T>&, std::uint32_t, std::span<const GraphEntry<T>>);     \
    template void nsg_knn_top_up<T>(NsgBuildGraph<T>&, std::size_t, KnnGraphView<T>);                        \
    template std::size_t nsg_dfs_fix<T>(const NsgIndex<T>&, std::vector<std::vector<GraphEntry<T>>>&,        \
                                        std::size_t);                                                        \
    template void nsg_flatten<T>(NsgIndex<T>&, NsgBuildGraph<T> &&);                                         \
    template void nsg_refine<T>(NsgIndex<T>&, KnnGraphView<T>, std::uint64_t, bool);                         \
    template NsgIndex<T> nsg_index_from_knn<T>(std::vector<T>, std::size_t, std::size_t, std::vector<T>,     \
                                               Dist, std::span<const GraphEntry<T>>, std::size_t,            \
                                               const NsgParams&, std::uint64_t, bool);                       \
    template NsgIndex<T> nsg_build<T>(RowMatrix<T>, Dist, const NsgParams&, std::uint64_t, bool);            \
    template NsgIndex<T> build_nsg_index<T>(RowMatrix<T>, std::size_t, std::size_t, std::size_t,             \
                                            std::size_t, std::string_view, std::uint64_t, bool);
BREVANTA_NSG_BUILD(float)
BREVANTA_NSG_BUILD(double)
#undef BREVANTA_NSG_BUILD

}  // namespace brevanta
