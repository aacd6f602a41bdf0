/*
 * Builds and searches a Vamana proximity graph over rows taken from the caller. The build resolves
 * the metric and picks the medoid, the row nearest the mean of all rows. It then fills a shared
 * VamanaBuildGraph with random links from the seed and runs two insertion passes over a shuffled
 * order. Each insertion does a greedy search from the medoid, robust-prunes the scored pool to at
 * most r neighbours, and adds reverse edges under per-node striped locks. The graph is then
 * flattened into fixed lists of r slots. A search does a beam search from the medoid with a list
 * of max(k, ef_search) entries and keeps the k nearest.
 */
#include "vamana.hpp"

#include "vamana_detail.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "../utils/dist.hpp"
#include "../utils/error.hpp"
#include "../utils/format.hpp"
#include "../utils/graph_search.hpp"
#include "../utils/parallelism.hpp"
#include "../utils/rng.hpp"

namespace brevanta {

namespace {

// The build's search list keeps ids in 31 bits (bit 31 marks an expanded entry).
constexpr std::size_t MAX_ROWS = std::size_t{1} << 31;
// Rows per chunk of the medoid reduction: fixed, so the chunks (and with them
// the answer) do not depend on the number of workers.
constexpr std::size_t MEDOID_CHUNK = 1024;
// Used when ef_search is absent: with k = 10 the beam holds 75 entries, and with k = 100 it holds
// 100.
constexpr std::size_t DEFAULT_EF_SEARCH = 75;
// The first pass's width when none is given, still capped by l_build: l_build = 50 gives 16, and
// l_build = 8 gives 8.
constexpr std::size_t DEFAULT_PASS1_WIDTH = 16;

// The thread's scratch of each kind of Vamana work.
struct VamanaBuildScratch {};
struct VamanaSearchScratch {};

// The distance of the scorer's row to each entry's id, written into the
// entries: four at a time through the one-against-four kernels, the rest singly.
template <Real T, Dist M> void score_entries(const Scorer<T, M>& sc, std::span<ScoredId<T>> entries) {
    // Runs the four-wide kernel up to the last multiple of four. For 10 entries, two calls cover
    // entries 0..7, and entries 8 and 9 are then scored one by one.
    std::size_t i = 0;
    for (; i + 4 <= entries.size(); i += 4) sc.four(entries.data() + i);
    for (; i < entries.size(); ++i) entries[i].distance = sc.one(entries[i].id);
}

// Ids read back out of neighbour lists are checked before they index rows or slots; an id at or
// past n throws InternalError.
void check_node(std::size_t id, std::size_t n, const char* what) {
    if (id >= n) throw InternalError(std::string(what) + " outside the graph");
}

}  // namespace

// ---- Build graph ---------------------------------------------------------------

void vamana_random_init(VamanaBuildGraph& graph, std::uint64_t seed) {
    // Each node gets m = min(n - 1, width) distinct links, none to itself. The rejection loop
    // always ends because at least m other ids exist. A single node has nothing to link to, so n <
    // 2 returns early.
    const std::size_t n = graph.size();
    if (n < 2) return;
    const std::size_t m = std::min(n - 1, graph.width());
    parallel_for_each(
        n,
        [&](std::size_t p) {
            // Each node has its own generator seeded from seed + p, so the initial graph does not
            // depend on how nodes are spread over workers.
            Xoshiro256PlusPlus gen(seed + p);
            std::size_t i = 0;
            while (i < m) {
                const auto id = static_cast<std::uint32_t>(uniform_index(gen, n));
                bool repeat = id == p;
                // Only this node's slots 0..i-1 are compared; they are written by this worker
                // alone.
                for (std::size_t j = 0; j < i && !repeat; ++j) repeat = graph.load(p, j) == id;
                if (repeat) continue;
                graph.store(p, i++, id);
            }
        },
        64);
}

// The node's stripe lock is held for the whole list write, so a concurrent reverse-edge update to
// the same node cannot interleave with it.
void vamana_set_neighbours(VamanaBuildGraph& graph, std::size_t node, std::span<const std::uint32_t> ids) {
    check_node(node, graph.size(), "node");
    StripedLocks::Guard guard(graph.locks(), node);
    graph.write_list(node, ids);
}

// Consumes the graph and hands over its slot array, n rows of width slots, unused slots left as
// they were.
std::vector<std::uint32_t> vamana_build_graph_flatten(VamanaBuildGraph&& graph) {
    return std::move(graph).take_slots();
}

// ---- Medoid ----------------------------------------------------------------------

template <Real T> std::uint32_t vamana_medoid(const T* rows, std::size_t n, std::size_t dim, Dist metric) {
    // With no rows, 0 is returned even though it names no row; the search returns before using a
    // medoid when n is 0.
    if (n == 0) return 0;
    const KernelSet<T>& K = kernels<T>();
    std::vector<T> mean(dim, T(0));
    for (std::size_t i = 0; i < n; ++i) {
        check_interrupt_every(i);
        K.add_assign(mean.data(), rows + i * dim, dim);
    }
    const T count = static_cast<T>(n);
    for (T& v : mean) v = v / count;
    T mean_norm = T(0);
    // Under Cosine the mean is scaled to unit length so that only its direction counts. An
    // all-zero mean is left as it is.
    if (metric == Dist::Cosine) {
        mean_norm = K.l2_norm(mean.data(), dim);
        if (mean_norm > T(0))
            for (T& v : mean) v = v / mean_norm;
        // The norm of the scaled mean, as the distance rule computes it afresh.
        mean_norm = K.l2_norm(mean.data(), dim);
    }
    // A row's distance to the mean under the index metric; every metric other than Cosine is
    // measured here as squared Euclidean distance.
    const auto to_mean = [&](std::size_t i) -> T {
        const T* x = rows + i * dim;
        if (metric != Dist::Cosine) return K.squared_euclidean(x, mean.data(), dim);
        return cosine_from_dot(K.dot(x, mean.data(), dim), K.l2_norm(x, dim), mean_norm);
    };
    // (id, distance) of a range's winner; a later id wins only when strictly
    // nearer, so ties and NaN keep the lower id.
    using Best = std::optional<std::pair<std::size_t, T>>;
    const auto combine = [](Best a, Best b) -> Best {
        if (!a) return b;
        if (b && b->second < a->second) return b;
        return a;
    };
    // The chunks are fixed at MEDOID_CHUNK rows and combined in order. If rows 3 and 1500 tie at
    // 0.2, chunk 0 yields 3, chunk 1 yields 1500, and combine keeps 3.
    const Best best = ordered_reduce(
        n, MEDOID_CHUNK, Best{},
        [&](std::size_t b, std::size_t e) {
            Best acc;
            for (std::size_t i = b; i < e; ++i) acc = combine(acc, Best(std::in_place, i, to_mean(i)));
            return acc;
        },
        combine);
    // best is always set here because n is at least 1 and every chunk returns a winner.
    return static_cast<std::uint32_t>(best->first);
}

// ---- Robust prune -------------------------------------------------------------

namespace {

template <Real T, Dist M>
std::vector<std::uint32_t> robust_prune_with(const VamanaIndex<T>& index, std::size_t p,
                                             std::span<ScoredId<T>> candidates, float alpha, std::size_t r) {
    // Produces at most r ids, nearest first. A candidate is dropped when some already-kept
    // neighbour s has alpha * d(c, s) <= d(p, c).
    std::vector<std::uint32_t> out;
    if (r == 0 || candidates.empty()) return out;
    out.reserve(r);
    // Sorting nearest first lets the closest candidates claim slots first. A candidate listed
    // twice is skipped when its copies end up adjacent after the sort.
    std::sort(candidates.begin(), candidates.end(),
              [](const ScoredId<T>& x, const ScoredId<T>& y) { return scored_less(x, y); });
    const T a = static_cast<T>(alpha);
    bool have_prev = false;
    std::size_t prev = 0;
    for (const ScoredId<T>& c : candidates) {
        if (out.size() >= r) break;
        // prev moves to every visited candidate, kept or rejected, so only back-to-back repeats
        // are skipped.
        if (c.id == p || (have_prev && c.id == prev)) continue;
        check_node(c.id, index.n, "candidate");
        const Scorer<T, M> sc = stored_scorer<T, M>(index, c.id);
        // Ordered comparisons: a NaN on either side never rejects.
        bool keep = true;
        std::size_t s = 0;
        // Example with alpha = 1.2 and d(p, c) = 3: a kept s at distance 2 from c gives 3 >= 2.4
        // and rejects c, while one at distance 3 gives 3 >= 3.6 and does not.
        for (; keep && s + 4 <= out.size(); s += 4) {
            T d[4];
            sc.four(out.data() + s, d);
            for (std::size_t m = 0; m < 4; ++m)
                if (c.distance >= a * d[m]) {
                    keep = false;
                    // This break only leaves the loop over the four distances; the outer loop then
                    // stops because keep is false.
                    break;
                }
        }
        for (; keep && s < out.size(); ++s)
            if (c.distance >= a * sc.one(out[s])) keep = false;
        if (keep) out.push_back(c.id);
        prev = c.id;
        have_prev = true;
    }
    return out;
}

}  // namespace

template <Real T>
std::vector<std::uint32_t> robust_prune(const VamanaIndex<T>& index, std::size_t p,
                                        std::span<ScoredId<T>> candidates, float alpha, std::size_t r) {
    // Picks the metric-specialised prune once, so the inner loops call a fixed scorer.
    return with_metric(index.metric,
                       [&]<Dist M>() { return robust_prune_with<T, M>(index, p, candidates, alpha, r); });
}

// ---- Node insertion -------------------------------------------------------------

namespace {

template <Real T, Dist M> void insert_with(const VamanaPass<T>& pass, std::size_t p) {
    const VamanaIndex<T>& ix = pass.index;
    VamanaBuildGraph& graph = pass.graph;
    const std::size_t r = pass.r;
    const std::size_t n = ix.n;
    const Scorer<T, M> sc = stored_scorer<T, M>(ix, p);

    ScratchBorrow<T, VamanaBuildScratch> borrow;
    GraphSearchScratch<T>& s = *borrow;
    // The scratch is reset for n nodes, and the expansion list is capped at the pass width, so the
    // search expands at most that many best-so-far nodes.
    s.reset(n);
    s.expansion.limit = pass.width;
    s.expansion.reserve(std::min(pass.width, n));  // the list never holds more than the n nodes

    // Greedy search from the medoid; every scored node enters the pool once.
    const std::uint32_t medoid = pass.medoid;
    s.visited.insert(medoid);
    const T d0 = sc.one(medoid);
    s.expansion.insert(d0, medoid);
    s.pool.push_back({d0, medoid});
    // Expands list entries until none is left unexpanded. Nodes pushed out of the capped list stay
    // in the pool, so the prune also sees them.
    while (const std::optional<std::uint32_t> v = s.expansion.next_unexpanded()) {
        s.buffer.clear();
        for (std::size_t i = 0; i < r; ++i) {
            const std::uint32_t w = graph.load(*v, i);
            // Lists fill from the front, so the first empty slot ends the list.
            if (w == EMPTY_SLOT) break;
            // A node already visited is skipped, so each node is scored and pooled at most once
            // per search.
            if (!s.visited.insert(w)) continue;
            sc.prefetch(w);
            s.buffer.push_back({T(0), w});
        }
        score_entries(sc, std::span<ScoredId<T>>(s.buffer));
        for (const ScoredId<T>& e : s.buffer) {
            s.expansion.insert(e.distance, e.id);
            s.pool.push_back(e);
        }
    }

    // p's current neighbours join the candidates, read without the lock.
    s.buffer.clear();
    // These loads can see another worker's write in progress. Ids already in the pool come in
    // again, and the prune skips the copies that sort next to each other.
    for (std::size_t i = 0; i < r; ++i) {
        const std::uint32_t w = graph.load(p, i);
        if (w == EMPTY_SLOT) break;
        s.buffer.push_back({T(0), w});
    }
    score_entries(sc, std::span<ScoredId<T>>(s.buffer));
    s.pool.insert(s.pool.end(), s.buffer.begin(), s.buffer.end());

    // The search pool and the old neighbours are pruned together to form p's new list, which
    // replaces the old one under p's lock.
    const std::vector<std::uint32_t> ids =
        robust_prune_with<T, M>(ix, p, std::span<ScoredId<T>>(s.pool), pass.alpha, r);
    vamana_set_neighbours(graph, p, ids);

    // Reverse edges, one neighbour's lock at a time.
    const auto pid = static_cast<std::uint32_t>(p);
    for (const std::uint32_t j : ids) {
        StripedLocks::Guard guard(graph.locks(), j);
        std::size_t used = 0;
        bool present = false;
        // Counts j's filled slots and checks whether p is already among them; if it is, nothing
        // changes.
        for (; used < r; ++used) {
            const std::uint32_t w = graph.load(j, used);
            if (w == EMPTY_SLOT) break;
            present = present || w == pid;
        }
        if (present) continue;
        // A free slot takes p directly with no distance work. Only a full list of r entries is
        // re-pruned.
        if (used < r) {
            graph.store(j, used, pid);
            continue;
        }
        const Scorer<T, M> from_j = stored_scorer<T, M>(ix, j);
        s.buffer.clear();
        // The list is full here, so all r slots hold ids and are scored from j.
        for (std::size_t i = 0; i < r; ++i) s.buffer.push_back({T(0), graph.load(j, i)});
        score_entries(from_j, std::span<ScoredId<T>>(s.buffer));
        T farthest = -std::numeric_limits<T>::infinity();
        for (const ScoredId<T>& e : s.buffer)
            if (e.distance > farthest) farthest = e.distance;
        const T dp = from_j.one(p);
        // A full list is pruned only for a p nearer than its farthest entry.
        if (!(dp < farthest)) continue;
        s.buffer.push_back({dp, pid});
        // Re-prunes j's r old neighbours plus p down to at most r, all while holding j's lock, so
        // p may still be dropped.
        const std::vector<std::uint32_t> kept =
            robust_prune_with<T, M>(ix, j, std::span<ScoredId<T>>(s.buffer), pass.alpha, r);
        graph.write_list(j, kept);
    }
}

}  // namespace

template <Real T> void vamana_insert_node(const VamanaPass<T>& pass, std::size_t p) {
    const VamanaIndex<T>& ix = pass.index;
    // Validates p and the medoid before the specialised code indexes rows by them without checks.
    check_node(p, ix.n, "node");
    check_node(pass.medoid, ix.n, "medoid");
    with_metric(ix.metric, [&]<Dist M>() { insert_with<T, M>(pass, p); });
}

// ---- Build ------------------------------------------------------------------------

template <Real T>
VamanaIndex<T> build_vamana_index(RowMatrix<T> data, std::size_t r, std::size_t l_build,
                                  std::optional<std::size_t> pass1_width, float alpha_pass1,
                                  float alpha_pass2, std::string_view metric, std::uint64_t seed) {
    VamanaIndex<T> ix;
    ix.metric = resolve_metric(metric);
    const std::size_t n = data.nrows;
    // More rows would not fit the search list's 31-bit ids.
    if (n > MAX_ROWS)
        throw RoutineError("A Vamana index holds at most " + group_digits(MAX_ROWS) + " rows, got " +
                           group_digits(n) + ".");
    ix.n = n;
    ix.dim = data.ncols;
    ix.vectors_flat = std::move(data.data);
    ix.r = r;
    ix.l_build = l_build;
    // The medoid is found before norms exist; under Cosine it computes its own row norms.
    ix.medoid = vamana_medoid(ix.vectors_flat.data(), n, ix.dim, ix.metric);

    // The graph has n rows of r slots and is shared by all workers of both passes.
    VamanaBuildGraph graph(n, r, current_workers());
    vamana_random_init(graph, seed);
    // Stored-row scorers under Cosine need these norms during both passes, so they are filled
    // before the first insertion.
    if (ix.metric == Dist::Cosine) ix.norms = collect_row_norms(ix.vectors_flat.data(), n, ix.dim);
    ix.original_ids.resize(n);
    // Ids are the identity here: position i is caller row i.
    std::iota(ix.original_ids.begin(), ix.original_ids.end(), std::size_t{0});

    std::vector<std::uint32_t> order(n);
    // A pass inserts every node once in a fresh shuffled order, all in parallel; both passes
    // refine the same graph.
    const auto run_pass = [&](std::size_t width, float alpha) {
        std::iota(order.begin(), order.end(), std::uint32_t{0});
        // The pass orders draw from the building thread's own generator: only the
        // initial graph follows the caller's seed.
        shuffle(thread_generator(), std::span<std::uint32_t>(order));
        const VamanaPass<T> pass{ix, ix.medoid, width, graph, alpha, r};
        parallel_for_each(n, [&](std::size_t i) { vamana_insert_node(pass, order[i]); });
    };
    // The first pass uses a narrower search and alpha_pass1, and the second uses the full l_build
    // width and alpha_pass2.
    run_pass(std::min(l_build, pass1_width.value_or(DEFAULT_PASS1_WIDTH)), alpha_pass1);
    run_pass(l_build, alpha_pass2);

    ix.graph = vamana_build_graph_flatten(std::move(graph));
    return ix;
}

// ---- Search ------------------------------------------------------------------------

template <Real T>
KnnRow<T> vamana_search(const VamanaIndex<T>& index, const T* query, std::size_t width, std::size_t k,
                        std::optional<std::size_t> ef_search) {
    if (width != index.dim) throw AnnError(ann_error::DimensionMismatch{index.dim, width});
    KnnRow<T> out;
    // The beam is never narrower than k, so k results can be returned when the graph reaches that
    // many rows.
    const std::size_t L = std::max(k, ef_search.value_or(DEFAULT_EF_SEARCH));
    // No rows means no start node; L = 0 only when k = 0, which wants nothing.
    if (index.n == 0 || L == 0) return out;
    const std::size_t n = index.n;
    const std::size_t dim = index.dim;
    const std::size_t r = index.r;
    check_node(index.medoid, n, "medoid");
    // Under Cosine the scorer reads a norm for each stored row, so short norms are an internal
    // fault rather than a quiet misread.
    if (index.metric == Dist::Cosine && index.norms.size() < n) throw InternalError("row norms missing");

    ScratchBorrow<T, VamanaSearchScratch> borrow;
    GraphSearchScratch<T>& s = *borrow;
    // The query norm is only needed under Cosine; other metrics get 0, which is not used.
    const T qnorm = index.metric == Dist::Cosine ? kernels<T>().l2_norm(query, dim) : T(0);
    with_metric(index.metric, [&]<Dist M>() {
        // Beam search from the medoid over flat lists of r slots per node, keeping the L best
        // candidates in the thread's search scratch.
        beam_search(scorer_for<T, M>(index, query, qnorm), FlatLists{index.graph.data(), r},
                    ListBeam<T>{s.candidates, L}, s, n, index.medoid, L);
    });
    // Keeps the k nearest of the L candidates in out; fewer come back when fewer were reached.
    take_nearest(s.candidates, k, out);
    return out;
}

template <Real T>
KnnResult<T> query_vamana_index(const VamanaIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                                std::optional<std::size_t> ef_search, bool return_dist, bool verbose) {
    // Each query row is checked for width and searched alone by vamana_search.
    return query_rows<T>(
        std::move(queries), return_dist, verbose, CountRow::AfterSearch,
        [&](std::span<const T> q) { return vamana_search(index, q.data(), q.size(), k, ef_search); });
}

template <Real T>
KnnResult<T> query_vamana_self(const VamanaIndex<T>& index, std::size_t k,
                               std::optional<std::size_t> ef_search, bool return_dist, bool verbose) {
    // Searches with each stored row as a query, read straight from the index's own rows.
    return self_query_rows<T>(
        index.vectors_flat.data(), index.n, index.dim, return_dist, verbose, CountRow::BeforeSearch,
        [&](std::span<const T> row) { return vamana_search(index, row.data(), row.size(), k, ef_search); });
}

// Emits the public templates for float and double, so their definitions can stay in this file.
#define BREVANTA_VAMANA(T)                                                                                   \
    template std::uint32_t vamana_medoid<T>(const T*, std::size_t, std::size_t, Dist);                       \
    template std::vector<std::uint32_t> robust_prune<T>(const VamanaIndex<T>&, std::size_t,                  \
                                                        std::span<ScoredId<T>>, float, std::size_t);         \
    template void vamana_insert_node<T>(const VamanaPass<T>&, std::size_t);                                  \
    template VamanaIndex<T> build_vamana_index<T>(RowMatrix<T>, std::size_t, std::size_t,                    \
                                                  std::optional<std::size_t>, float, float,                  \
                                                  std::string_view, std::uint64_t);                          \
    template KnnRow<T> vamana_search<T>(const VamanaIndex<T>&, const T*, std::size_t, std::size_t,           \
                                        std::optional<std::size_t>);                                         \
    template KnnResult<T> query_vamana_index<T>(const VamanaIndex<T>&, RowMatrix<T>, std::size_t,            \
                                                std::optional<std::size_t>, bool, bool);                     \
    template KnnResult<T> query_vamana_self<T>(const VamanaIndex<T>&, std::size_t,                           \
                                               std::optional<std::size_t>, bool, bool);
BREVANTA_VAMANA(float)
BREVANTA_VAMANA(double)
#undef BREVANTA_VAMANA

}  // namespace brevanta
