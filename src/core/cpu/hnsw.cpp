/*
 * Builds and searches the HNSW index. The build draws every node's top layer first. It makes the
 * first node with the highest layer the entry point, then inserts every other node one layer
 * bucket at a time, from the highest bucket down, each bucket shuffled and inserted either
 * sequentially or in parallel. Each insertion walks the partly built LayeredGraph through
 * BuildLists; afterwards the graph's slot and offset buffers move into the index. A search
 * descends greedily through the upper layers from the entry point, then runs a beam search on
 * layer 0 through Layer0Lists and keeps the k nearest.
 */
#include "hnsw.hpp"

#include "hnsw_detail.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include "../utils/dist.hpp"
#include "../utils/format.hpp"
#include "../utils/graph_search.hpp"
#include "../utils/graph_utils.hpp"
#include "../utils/hnsw_graph.hpp"
#include "../utils/parallelism.hpp"

namespace brevanta {

namespace {

// Buckets up to this size are inserted in order on the calling thread: that
// keeps small builds repeatable and spares the pool a handful of insertions.
constexpr std::size_t SEQUENTIAL_BUCKET = 100;
// The highest layer any node can be given. A draw of u = 0 makes the level infinite, and that draw
// is clamped to this value too.
constexpr std::uint8_t TOP_LEVEL = 15;

using Clock = std::chrono::steady_clock;

// Elapsed wall time since start, as text for the verbose log.
std::string since(Clock::time_point start) {
    return format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
}

// The thread's scratch of each kind of HNSW work.
struct HnswBuildScratch {};
// These tags hold no data; ScratchBorrow tells the build's scratch from the search's by their type
// alone.
struct HnswSearchScratch {};

// The layer-0 lists of a finished index.
struct Layer0Lists {
    const std::uint32_t* slots;
    const std::uint64_t* offsets;
    std::size_t width;

    // Layer 0 comes first in each node's block of slots, so its list starts right at the node's
    // offset and spans width = 2m slots.
    ListView operator()(std::size_t v) const noexcept { return {slots + offsets[v], width}; }
    // Two steps ahead of an expansion: the offset of a node just met, then
    // the list of a node just admitted, whose offset has arrived meanwhile.
    void prefetch_offset(std::size_t v) const noexcept { __builtin_prefetch(offsets + v, 0, 3); }
    void prefetch(std::size_t v) const noexcept { prefetch_list((*this)(v)); }
};

// The lists of one layer of the graph under construction.
struct BuildLists {
    const LayeredGraph& graph;
    std::size_t layer;
    std::size_t width;

    ListView operator()(std::size_t v) const noexcept {
        // A node whose top layer is below this one has no list here. A zero width gives an empty
        // view too, so the beam search expands nothing from such a node.
        return graph.level(v) < layer || width == 0 ? ListView{} : ListView{graph.list(v, layer), width};
    }
    void prefetch_offset(std::size_t v) const noexcept { graph.prefetch_node(v); }
    void prefetch(std::size_t v) const noexcept { prefetch_list((*this)(v)); }
};

// ---- Build ---------------------------------------------------------------------

template <Real T> struct InsertWork {
    // Reused scratch that add_reverse_link works in.
    LinkWork<T> link;
    // The neighbours picked for u on the current layer, kept between insertions so that their
    // capacity is reused.
    std::vector<std::uint32_t> chosen;
    // The chosen ids in the order they are checked against: the one that
    // rejected the latest candidate first, since nearby candidates tend to
    // come in runs. Only distances are saved: a candidate is rejected when
    // any chosen id is nearer to it, whatever the order.
    std::vector<std::uint32_t> check_order;
};

// Shared read-only by every insertion of the build: the index (levels, m, ef_construction, entry
// point), the graph being filled in, and the rows as the reverse-link step sees them.
template <Real T> struct BuildContext {
    const HnswIndex<T>& ix;
    LayeredGraph& graph;
    PointSet<T> points;
};

// Links node u into the graph: a greedy descent to u's top layer, then on each
// of its layers a beam search of width ef_construction, the heuristic choice of
// its neighbours, its own list and the reverse links.
template <Real T, Dist M> void insert_node(const BuildContext<T>& ctx, std::size_t u, InsertWork<T>& work) {
    const HnswIndex<T>& ix = ctx.ix;
    LayeredGraph& g = ctx.graph;
    const std::size_t m = ix.m;
    // Scores any stored node against stored row u.
    const Scorer<T, M> sc = stored_scorer<T, M>(ix, u);
    const std::size_t top = ix.layer_assignments[u];

    ScratchBorrow<T, HnswBuildScratch> scratch;
    GraphSearchScratch<T>& s = *scratch;

    // Greedy descent: on each layer above u's top, move to the neighbour nearest u until none is
    // nearer than the current node. The node reached starts the next layer down.
    std::size_t cur = ix.entry_point;
    T dcur = sc.one(cur);
    for (std::size_t l = ix.max_layer; l > top; --l) {
        // A node whose top layer is below l has no list on that layer, and with m = 0 no list has
        // slots, so the walk stops.
        while (g.level(cur) >= l && m > 0) {
            const std::uint32_t* list = g.list(cur, l);
            std::size_t best = cur;
            T dbest = dcur;
            for (std::size_t i = 0; i < m; ++i) {
                const std::uint32_t v = load_slot(list[i]);
                // An empty slot ends the list; no later slot is filled.
                if (v == EMPTY_SLOT) break;
                const T d = sc.one(v);
                if (d < dbest) {
                    dbest = d;
                    best = v;
                }
            }
            // No neighbour improves on cur: a local minimum, so the descent drops to the next
            // layer.
            if (best == cur) break;
            cur = best;
            dcur = dbest;
        }
    }

    // The seed of each layer's beam search, starting at the node where the descent stopped.
    std::size_t entry = cur;
    // Counts l from top down to 0 without the unsigned counter wrapping. For example, top = 2
    // visits l = 2, 1, 0.
    for (std::size_t l = top + 1; l-- > 0;) {
        const std::size_t w = g.width(l);
        beam_search(sc, BuildLists{g, l, w}, HeapBeam<T>{s.results}, s, ix.n,
                    static_cast<std::uint32_t>(entry), ix.ef_construction);
        // Sorted ascending, so the pool below is ordered nearest first and the heuristic sees the
        // closest candidates first.
        s.results.sort();
        std::vector<ScoredId<T>>& pool = s.pool;
        pool.clear();
        for (std::size_t i = 0; i < s.results.size(); ++i)
            if (s.results.ids[i] != u) pool.push_back({s.results.dists[i], s.results.ids[i]});

        std::vector<std::uint32_t>& chosen = work.chosen;
        chosen.clear();
        // Fewer candidates than slots: all of them are kept and no pruning is done.
        if (pool.size() < w) {
            for (const ScoredId<T>& c : pool) chosen.push_back(c.id);
        } else {
            // A candidate's row has mostly left the cache since the search
            // scored it, and most candidates are rejected after one or two
            // distances: the four next are asked for while this one is checked.
            constexpr std::size_t AHEAD = 4;
            for (std::size_t i = 0; i < std::min(AHEAD, pool.size()); ++i) sc.prefetch(pool[i].id);
            std::vector<std::uint32_t>& order = work.check_order;
            order.clear();
            // Heuristic choice: a candidate is kept only if no neighbour chosen so far is nearer
            // to it than u is. For example, if c is at 1.0 from u and a chosen a is at 0.6 from c,
            // then c is rejected. The loop stops once w neighbours are kept.
            for (std::size_t i = 0; i < pool.size(); ++i) {
                if (chosen.size() >= w) break;
                if (i + AHEAD < pool.size()) sc.prefetch(pool[i + AHEAD].id);
                const ScoredId<T>& c = pool[i];
                bool keep = true;
                for (std::size_t j = 0; j < order.size(); ++j) {
                    if (sc.between(c.id, order[j]) < c.distance) {
                        // Moves the rejecting id to the front and shifts the ids before it back
                        // one place, so it is checked first next time.
                        std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(j),
                                    order.begin() + static_cast<std::ptrdiff_t>(j + 1));
                        keep = false;
                        break;
                    }
                }
                if (keep) {
                    chosen.push_back(c.id);
                    order.push_back(c.id);
                }
            }
        }

        g.set_neighbours(u, l, chosen);
        for (std::uint32_t v : chosen) {
            // A neighbour whose top layer is below l has no list on this layer to link back from.
            if (v == u || g.level(v) < l) continue;
            g.add_reverse_link(v, l, static_cast<std::uint32_t>(u), ctx.points, work.link);
        }
        // The nearest kept neighbour seeds the search one layer down; if none was kept, the
        // previous seed is reused.
        if (!chosen.empty()) entry = chosen.front();
    }
}

}  // namespace

std::vector<std::uint8_t> hnsw_draw_levels(Xoshiro256PlusPlus& gen, double ml, std::size_t n) {
    std::vector<std::uint8_t> levels(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The top 53 bits scaled by 2^-53 give u uniform in [0, 1). With m = 16 (ml ≈ 0.361), u =
        // 0.01 gives -ln(0.01) · 0.361 ≈ 1.66, which is level 1.
        const double u = static_cast<double>(gen.next_u64() >> 11) * 0x1p-53;
        const double v = std::floor(-std::log(u) * ml);
        std::uint8_t level = TOP_LEVEL;
        if (std::isfinite(v))
            level = v <= 0.0 ? 0 : v >= TOP_LEVEL ? TOP_LEVEL : static_cast<std::uint8_t>(v);
        levels[i] = level;
    }
    return levels;
}

template <Real T>
HnswIndex<T> build_hnsw_index(RowMatrix<T> data, std::string_view metric, const HnswParams& params,
                              bool verbose) {
    HnswIndex<T> ix;
    ix.metric = resolve_metric(metric);
    const std::size_t n = data.nrows;
    if (verbose)
        write_stdout("Building HNSW index with " + group_digits(n) +
                     " nodes, M = " + std::to_string(params.m) + "\n");
    const Clock::time_point total_start = Clock::now();

    ix.dim = data.ncols;
    ix.n = n;
    ix.vectors_flat = std::move(data.data);
    if (ix.metric == Dist::Cosine) ix.norms = collect_row_norms(ix.vectors_flat.data(), n, ix.dim);

    // ml = 1/ln(m), so a node reaches layer 1 or above with probability 1/m. With m = 16 that is
    // one node in 16, and each layer above holds about 1/16 as many again.
    const double ml = 1.0 / std::log(static_cast<double>(params.m));
    Xoshiro256PlusPlus level_gen(params.seed);
    // A copy taken before the level draws, so the shuffle stream starts from the same seed state
    // as the levels did.
    Xoshiro256PlusPlus shuffle_gen = level_gen;
    ix.layer_assignments = hnsw_draw_levels(level_gen, ml, n);
    // A strict > keeps the earliest node when several share the highest layer. With n = 0,
    // entry_point and max_layer stay 0.
    for (std::size_t u = 0; u < n; ++u) {
        if (ix.layer_assignments[u] > ix.max_layer) {
            ix.max_layer = ix.layer_assignments[u];
            ix.entry_point = static_cast<std::uint32_t>(u);
        }
    }

    LayeredGraph graph(ix.layer_assignments, params.m, current_workers(), sizeof(T));
    ix.m = params.m;
    ix.ef_construction = params.ef_construction;
    ix.original_ids.resize(n);
    std::iota(ix.original_ids.begin(), ix.original_ids.end(), std::uint64_t{0});

    // One bucket per layer, holding the nodes whose top layer that is. The entry point is left out
    // because every insertion starts from it, so it needs no insertion of its own.
    std::vector<std::vector<std::uint32_t>> buckets(std::size_t{ix.max_layer} + 1);
    for (std::size_t u = 0; u < n; ++u)
        if (u != ix.entry_point) buckets[ix.layer_assignments[u]].push_back(static_cast<std::uint32_t>(u));

    if (verbose) write_stdout("Inserting " + group_digits(n) + " nodes incrementally\n");
    const Clock::time_point insert_start = Clock::now();

    const BuildContext<T> ctx{ix, graph, PointSet<T>{ix.vectors_flat, ix.dim, ix.norms, ix.metric}};
    with_metric(ix.metric, [&]<Dist M>() {
        // The highest bucket goes first, so every node inserted finds the nodes of its upper
        // layers already linked.
        for (std::size_t layer = buckets.size(); layer-- > 0;) {
            std::vector<std::uint32_t>& bucket = buckets[layer];
            // One generator shuffles every bucket in turn, so for a given seed the insertion order
            // is fixed.
            shuffle(shuffle_gen, std::span<std::uint32_t>(bucket));
            const Clock::time_point layer_start = Clock::now();
            const bool sequential = bucket.size() <= SEQUENTIAL_BUCKET;
            if (sequential) {
                InsertWork<T> work;
                for (std::uint32_t u : bucket) {
                    // Only the sequential path checks for an interrupt before each insertion.
                    check_interrupt();
                    insert_node<T, M>(ctx, u, work);
                }
            } else {
                // Each parallel worker makes its own InsertWork from the factory and reuses it for
                // all the insertions it runs.
                parallel_for_with_state(
                    bucket.size(), [] { return InsertWork<T>(); },
                    [&](InsertWork<T>& work, std::size_t i) { insert_node<T, M>(ctx, bucket[i], work); });
            }
            if (verbose)
                write_stdout("  Layer " + std::to_string(layer) + ": " + group_digits(bucket.size()) +
                             " nodes (" + (sequential ? "sequential" : "parallel") + ") in " +
                             since(layer_start) + "\n");
        }
    });
    if (verbose) write_stdout("  Total build in " + since(insert_start) + "\n");

    // The graph's buffers move into the index; the graph is not touched afterwards.
    ix.neighbours_flat = graph.take_slots();
    ix.neighbour_offsets = graph.take_offsets();
    if (verbose) write_stdout("Total HNSW build time: " + since(total_start) + "\n");
    return ix;
}

// ---- Search --------------------------------------------------------------------

namespace {

template <Real T, Dist M>
KnnRow<T> search_with(const HnswIndex<T>& ix, const T* q, std::size_t k, std::size_t ef_search) {
    // Under cosine the scorer needs the query's L2 norm; other metrics leave it at 0.
    T qnorm = T(0);
    if constexpr (M == Dist::Cosine) {
        T sum = T(0);
        for (std::size_t i = 0; i < ix.dim; ++i) sum = sum + q[i] * q[i];
        qnorm = std::sqrt(sum);
    }
    const Scorer<T, M> sc = scorer_for<T, M>(ix, q, qnorm);
    const std::uint32_t* slots = ix.neighbours_flat.data();
    const std::uint8_t* levels = ix.layer_assignments.data();
    const std::size_t m = ix.m;

    std::size_t cur = ix.entry_point;
    T dcur = sc.one(cur);
    for (std::size_t l = ix.max_layer; l >= 1; --l) {
        while (levels[cur] >= l) {
            // Layer l's list lies past the 2m layer-0 slots and the l - 1 lists of m slots each,
            // which makes m(l + 1) slots in. For example, m = 16 and l = 2 give 48.
            const std::uint32_t* list = slots + ix.neighbour_offsets[cur] + m * (l + 1);
            // Every neighbour is prefetched before any of them is scored.
            for (std::size_t i = 0; i < m && list[i] != EMPTY_SLOT; ++i) sc.prefetch(list[i]);
            std::size_t best = cur;
            T dbest = dcur;
            for (std::size_t i = 0; i < m; ++i) {
                const std::uint32_t v = list[i];
                if (v == EMPTY_SLOT) break;
                // Neighbours whose top layer is below l are passed over without being scored.
                if (levels[v] < l) continue;
                const T d = sc.one(v);
                if (d < dbest) {
                    dbest = d;
                    best = v;
                }
            }
            if (best == cur) break;
            cur = best;
            dcur = dbest;
        }
    }

    ScratchBorrow<T, HnswSearchScratch> scratch;
    GraphSearchScratch<T>& s = *scratch;
    // The beam is at least k wide so that it can return k results. The layer-0 lists are 2m slots
    // wide.
    beam_search(sc, Layer0Lists{slots, ix.neighbour_offsets.data(), 2 * m}, HeapBeam<T>{s.results}, s, ix.n,
                static_cast<std::uint32_t>(cur), std::max(k, ef_search));
    std::vector<ScoredId<T>>& best = s.pool;
    // The k nearest results, ascending, are written into the reused pool before being copied out.
    s.results.smallest_sorted(k, best);
    KnnRow<T> row;
    row.ids.reserve(best.size());
    row.dists.reserve(best.size());
    for (const ScoredId<T>& b : best) {
        row.ids.push_back(b.id);
        row.dists.push_back(b.distance);
    }
    return row;
}

}  // namespace

template <Real T>
KnnRow<T> hnsw_search(const HnswIndex<T>& index, std::span<const T> query, std::size_t k,
                      std::size_t ef_search) {
    // The width is checked before anything else, so an empty index still rejects a query of the
    // wrong width.
    if (query.size() != index.dim) throw AnnError(ann_error::DimensionMismatch{index.dim, query.size()});
    // No rows means no entry point to score; k = 0 keeps nothing of any walk.
    if (index.n == 0 || k == 0) return {};
    // Turns the runtime metric into a template argument, once per query.
    return with_metric(index.metric,
                       [&]<Dist M>() { return search_with<T, M>(index, query.data(), k, ef_search); });
}

template <Real T>
KnnResult<T> query_hnsw_index(const HnswIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                              std::size_t ef_search, bool return_dist, bool verbose) {
    // Every row has the same width, so one check answers for all of them.
    if (queries.nrows > 0 && queries.ncols != index.dim)
        throw AnnError(ann_error::DimensionMismatch{index.dim, queries.ncols});
    return query_rows<T>(std::move(queries), return_dist, verbose, CountRow::AfterSearch,
                         [&](std::span<const T> q) { return hnsw_search(index, q, k, ef_search); });
}

template <Real T>
KnnResult<T> query_hnsw_self(const HnswIndex<T>& index, std::size_t k, std::size_t ef_search,
                             bool return_dist, bool verbose) {
    return self_query_rows<T>(index.vectors_flat.data(), index.n, index.dim, return_dist, verbose,
                              CountRow::BeforeSearch,
                              [&](std::span<const T> row) { return hnsw_search(index, row, k, ef_search); });
}

// Explicit instantiations of the public functions for float and double.
#define INSTANTIATE(T)                                                                                       \
    template HnswIndex<T> build_hnsw_index<T>(RowMatrix<T>, std::string_view, const HnswParams&, bool);      \
    template KnnRow<T> hnsw_search<T>(const HnswIndex<T>&, std::span<const T>, std::size_t, std::size_t);    \
    template KnnResult<T> query_hnsw_index<T>(const HnswIndex<T>&, RowMatrix<T>, std::size_t, std::size_t,   \
                                              bool, bool);                                                   \
    template KnnResult<T> query_hnsw_self<T>(const HnswIndex<T>&, std::size_t, std::size_t, bool, bool);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace brevanta
