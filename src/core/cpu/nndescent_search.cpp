// NN-Descent searches: best first over the query graph from forest entry
// points; self-queries; the converged graph read back row by row.
#include <algorithm>
#include <limits>
#include <variant>

#include "../utils/dist.hpp"
#include "../utils/error.hpp"
#include "../utils/graph_search.hpp"
#include "../utils/parallelism.hpp"
#include "../utils/tree_search.hpp"
#include "nndescent.hpp"

namespace brevanta {

namespace {

// The thread's scratch of the NN-Descent searches.
struct NnDescentSearchScratch {};

// The forest search of the entry points, one per thread and precision; used
// only while the thread holds its NN-Descent search scratch.
template <Real T> ForestSearchScratch<T>& entry_scratch() {
    // One scratch per thread and precision, so concurrent searches on different threads never
    // share entry-point state; `fs.candidates` below is read after each `forest_search` fills it.
    thread_local ForestSearchScratch<T> s;
    return s;
}

// Distances from the query to nodes, read from the rows at `at[node]` of
// `rows` (the seed forest's copy) or, without `at`, from the index's own rows:
// the same values through the same kernels as the graph scorer, so the same
// bits.
template <Real T, Dist M> using NodeScorer = Scorer<T, M, true>;

template <Real T, Dist M> NodeScorer<T, M> node_scorer(const NNDescent<T>& index, const T* q, T qnorm) {
    // The forest's copy is used only when `forest_rows` maps every node (one entry per node);
    // otherwise the scorer reads the index's own rows and gets a null mapping.
    const bool forest = index.forest_rows.size() == index.n;
    // Either forest kind in the variant exposes `vectors_flat`, so one visitor fetches the row
    // base whichever tree type was built.
    const T* rows = forest ? std::visit([](const auto& f) { return f.vectors_flat.data(); }, index.forest)
                           : index.vectors_flat.data();
    return NodeScorer<T, M>{kernels<T>(),
                            rows,
                            index.dim,
                            index.norms.data(),
                            q,
                            qnorm,
                            forest ? index.forest_rows.data() : nullptr};
}

std::size_t saturating_times3(std::size_t e) noexcept {
    std::size_t r = 0;
    // Three times the entry count, saturated at the largest size_t instead of wrapping to a small
    // value.
    return __builtin_mul_overflow(e, std::size_t{3}, &r) ? std::numeric_limits<std::size_t>::max() : r;
}

}  // namespace

std::size_t nndescent_beam_width(std::size_t k_eff, std::optional<std::size_t> ef_search) noexcept {
    std::size_t ef = 0;
    if (ef_search) {
        ef = *ef_search;
    } else {
        // Guards 2 * k_eff against overflow. Example: k_eff 10 gives 20, clamped up to 50; k_eff
        // 150 gives 300, clamped down to 200; ef_search 5 with k_eff 10 is raised to 10 by the
        // final max.
        const std::size_t twice = k_eff > std::numeric_limits<std::size_t>::max() / 2
                                      ? std::numeric_limits<std::size_t>::max()
                                      : 2 * k_eff;
        ef = std::clamp<std::size_t>(twice, 50, 200);
    }
    return std::max(ef, k_eff);
}

template <Real T>
KnnRow<T> nndescent_search(const NNDescent<T>& index, std::span<const T> query, std::size_t k, std::size_t ef,
                           T query_norm) {
    KnnRow<T> out;
    const std::size_t n = index.n, deg = index.k;
    // A beam of width 0 holds nothing to answer from.
    if (k == 0 || ef == 0 || n == 0) return out;
    // Cosine scoring reads one norm per node, so a short norms array would be read past its end.
    if (index.metric == Dist::Cosine && index.norms.size() < n) throw InternalError("row norms missing");
    if (index.query_graph.size() < n * deg) throw InternalError("query graph shorter than its nodes");

    // The borrowed scratch is reset to n nodes before use, so `visited`, `pool`, `frontier` and
    // `results` hold nothing from an earlier query.
    ScratchBorrow<T, NnDescentSearchScratch> borrow;
    GraphSearchScratch<T>& s = *borrow;
    ForestSearchScratch<T>& fs = entry_scratch<T>();
    s.reset(n);

    // Example: ef 50 and k 10 ask the forest for min(n, max(25, 20)) = 25 entry points.
    const std::size_t entries = std::min(n, std::max(ef / 2, 2 * k));
    forest_search(index.forest, query, entries, saturating_times3(entries), fs);

    with_metric(index.metric, [&]<Dist M>() {
        const NodeScorer<T, M> sc = node_scorer<T, M>(index, query.data(), query_norm);
        std::vector<ScoredId<T>>& seeds = s.pool;
        for (const auto& c : fs.candidates) {
            // Forest candidates outside [0, n) are skipped; `visited.insert` also drops repeats,
            // so each seed is scored once.
            if (c.id >= n) continue;
            const auto u = static_cast<std::uint32_t>(c.id);
            if (s.visited.insert(u)) seeds.push_back({T(0), u});
        }
        std::size_t i0 = 0;
        // Seeds are scored four at a time through `four`, the remainder one by one.
        for (; i0 + 4 <= seeds.size(); i0 += 4) sc.four(seeds.data() + i0);
        for (; i0 < seeds.size(); ++i0) seeds[i0].distance = sc.one(seeds[i0].id);
        for (const ScoredId<T>& x : seeds) s.frontier.push(x);
        // Only the ef best seeds stay in the results; every seed stays on the frontier.
        if (seeds.size() > ef) {
            // Only a partial selection: the ef nearest seeds end up first, in no set order;
            // `results` is sorted at the end.
            std::nth_element(seeds.begin(), seeds.begin() + static_cast<std::ptrdiff_t>(ef), seeds.end(),
                             [](const ScoredId<T>& a, const ScoredId<T>& b) { return scored_less(a, b); });
            seeds.resize(ef);
        }
        BoundedMaxHeap<T>& results = s.results;
        results.reset(ef);
        for (const ScoredId<T>& x : seeds) results.push(x.distance, x.id);
        const T none = std::numeric_limits<T>::max();
        // Until `results` holds ef entries the bound is the largest value of T, so no popped node
        // can stop the walk early.
        T bound = results.size() < ef ? none : results.worst;

        std::vector<ScoredId<T>>& batch = s.buffer;
        while (auto top = s.frontier.pop()) {
            // The frontier yields nodes best first, so once one lies beyond the worst kept result,
            // no later node can improve the results.
            if (top->distance > bound) break;
            // The next node's list is prefetched while the current one is expanded.
            if (const ScoredId<T>* next = s.frontier.top())
                prefetch_lines(index.query_graph.data() + std::size_t{next->id} * deg,
                               deg * sizeof(std::uint32_t));
            const std::uint32_t* list = index.query_graph.data() + std::size_t{top->id} * deg;
            batch.clear();
            for (std::size_t j = 0; j < deg; ++j) {
                const std::uint32_t u = list[j];
                // Empty slots are skipped; any other id must name a node, or the graph is corrupt.
                if (u == EMPTY_NEIGHBOUR) continue;
                if (u >= n) throw InternalError("neighbour outside the graph");
                if (s.visited.insert(u)) {
                    sc.prefetch_place(u);
                    batch.push_back({T(0), u});
                }
            }
            // The places first, all at once, then the heads of the rows they
            // point to: whole wide rows would ask for more lines than a core
            // keeps in flight, and the stream prefetcher follows the scoring.
            const std::size_t head = std::min(index.dim * sizeof(T), ROW_HEAD_PREFETCH_BYTES);
            for (const ScoredId<T>& b : batch) prefetch_lines(sc.row(b.id), head);
            const std::size_t c = batch.size();
            std::size_t i = 0;
            for (; i + 4 <= c; i += 4) sc.four(batch.data() + i);
            for (; i < c; ++i) batch[i].distance = sc.one(batch[i].id);
            for (const ScoredId<T>& b : batch) {
                const bool full = results.size() >= ef;
                // A neighbour is expanded later only if it could still enter the results; a tie
                // with the bound is neither expanded nor kept.
                if (!full || bound > b.distance) s.frontier.push(b);
                if (!full) {
                    results.push(b.distance, b.id);
                    // The bound becomes finite only at the moment `results` first fills to ef.
                    if (results.size() >= ef) bound = results.worst;
                } else if (bound > b.distance) {
                    results.push(b.distance, b.id);
                    bound = results.worst;
                }
            }
        }
        results.sort();
        // Fewer than k ids come back when the walk reached fewer than k nodes.
        const std::size_t found = std::min(k, results.size());
        out.ids.assign(results.ids.begin(), results.ids.begin() + static_cast<std::ptrdiff_t>(found));
        out.dists.assign(results.dists.begin(), results.dists.begin() + static_cast<std::ptrdiff_t>(found));
    });
    return out;
}

namespace {
template <Real T>
KnnRow<T> search_row(const NNDescent<T>& index, std::span<const T> row, std::size_t k,
                     std::optional<std::size_t> ef_search) {
    // A query of the wrong width is refused before any scoring.
    if (row.size() != index.dim) throw AnnError(ann_error::DimensionMismatch{index.dim, row.size()});
    // Asking for more neighbours than there are rows is cut to n, and the beam width is derived
    // from that cut value.
    const std::size_t k_eff = std::min(k, index.n);
    const std::size_t ef = nndescent_beam_width(k_eff, ef_search);
    // The norm is computed only under Cosine; other metrics pass 1, which the search never reads.
    const T qnorm = index.metric == Dist::Cosine ? kernels<T>().l2_norm(row.data(), row.size()) : T(1);
    return nndescent_search(index, row, k_eff, ef, qnorm);
}
}  // namespace

template <Real T>
KnnResult<T> query_nndescent_index(const NNDescent<T>& index, RowMatrix<T> queries, std::size_t k,
                                   std::optional<std::size_t> ef_search, bool return_dist, bool verbose) {
    // Each query row is counted after its search; the self-query below counts before.
    return query_rows<T>(std::move(queries), return_dist, verbose, CountRow::AfterSearch,
                         [&](std::span<const T> q) { return search_row(index, q, k, ef_search); });
}

template <Real T>
KnnResult<T> nndescent_query_self(const NNDescent<T>& index, std::size_t k,
                                  std::optional<std::size_t> ef_search, bool return_dist, bool verbose) {
    return self_query_rows<T>(index.vectors_flat.data(), index.n, index.dim, return_dist, verbose,
                              CountRow::BeforeSearch,
                              [&](std::span<const T> row) { return search_row(index, row, k, ef_search); });
}

template <Real T>
KnnResult<T> nndescent_extract(const NNDescent<T>& index, std::optional<std::size_t> k, bool include_self,
                               bool return_dist) {
    const std::size_t deg = index.k;
    const std::size_t self = include_self ? 1 : 0;
    const std::size_t k_eff = k ? *k : deg + self;
    // Example: degree 30 with include_self and no k gives k_eff 31 and limit 30; k 5 gives limit 4
    // plus the node itself; k 0 gives limit 0.
    const std::size_t limit = std::min(deg, k_eff > self ? k_eff - self : 0);
    // With k = 0 the node itself would not fit its row either.
    const bool with_self = include_self && k_eff > 0;
    const std::span<const GraphEntry<T>> graph(index.graph);
    std::vector<KnnRow<T>> rows(index.n);
    parallel_for_each(
        index.n,
        [&](std::size_t a) {
            // Each task writes only its own row, so the rows are filled in parallel without locks.
            ExtractedRow<T> r = extract_graph_row(graph, deg, a, limit, with_self, return_dist);
            rows[a] = KnnRow<T>{std::move(r.ids), std::move(r.dists)};
        },
        256);
    return into_result(std::move(rows), return_dist);
}

// Explicit instantiations for float and double, so other translation units link against these
// definitions.
#define BREVANTA_NNDESCENT_SEARCH(T)                                                                         \
    template KnnRow<T> nndescent_search<T>(const NNDescent<T>&, std::span<const T>, std::size_t,             \
                                           std::size_t, T);                                                  \
    template KnnResult<T> query_nndescent_index<T>(const NNDescent<T>&, RowMatrix<T>, std::size_t,           \
                                                   std::optional<std::size_t>, bool, bool);                  \
    template KnnResult<T> nndescent_query_self<T>(const NNDescent<T>&, std::size_t,                          \
                                                  std::optional<std::size_t>, bool, bool);                   \
    template KnnResult<T> nndescent_extract<T>(const NNDescent<T>&, std::optional<std::size_t>, bool, bool);
BREVANTA_NNDESCENT_SEARCH(float)
BREVANTA_NNDESCENT_SEARCH(double)
#undef BREVANTA_NNDESCENT_SEARCH

}  // namespace brevanta
