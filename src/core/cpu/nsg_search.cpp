/*
 * Answers k-nearest-neighbour queries on a built NSG index by beam search over its flat graph.
 * search_with borrows the thread's scratch, seeds a beam of width ef with the entry nodes that a
 * callback hands over, expands it over the graph under the index's metric, and returns the nearest
 * k it listed. External queries start at the navigating node plus a strided sample of rows from
 * nsg_entry_plan. Self-queries start only at the queried row's own node. Every public entry raises
 * ef to at least k, with 100 when none is given.
 */
#include <algorithm>
#include <utility>

#include "../utils/dist.hpp"
#include "../utils/error.hpp"
#include "../utils/graph_search.hpp"
#include "nsg.hpp"
#include "nsg_detail.hpp"

namespace brevanta {

namespace {

// The thread's scratch of NSG queries and self-queries (separate from the
// build's).
struct NsgSearchScratch {
    static constexpr std::size_t capacity = 1024;
};

// The ef used when the caller gives none; it is still raised to k when k is larger.
constexpr std::size_t DEFAULT_EF_SEARCH = 100;

// A beam search of width ef over the flat graph from the entries that
// for_each_entry hands over, in order; the first min(k, listed) pairs.
template <Real T, class Entries>
KnnRow<T> search_with(const NsgIndex<T>& ix, const T* query, std::size_t k, std::size_t ef,
                      Entries&& for_each_entry) {
    KnnRow<T> out;
    const std::size_t n = ix.n;
    // ef = 0 lists nothing, and k <= ef; an index without rows has no entry.
    if (n == 0 || ef == 0 || k == 0) return out;
    // The cosine scorer needs one stored norm per row, so a shorter norm vector is refused before
    // any scoring.
    if (ix.metric == Dist::Cosine && ix.norms.size() < n) throw InternalError("row norms missing");
    ScratchBorrow<T, NsgSearchScratch> borrow;
    GraphSearchScratch<T>& s = *borrow;
    // The query's norm is computed once for cosine and passed to the scorer; the other metrics
    // never read it.
    const T qnorm = ix.metric == Dist::Cosine ? kernels<T>().l2_norm(query, ix.dim) : T(0);
    with_metric(ix.metric, [&]<Dist M>() {
        const Scorer<T, M> sc = scorer_for<T, M>(ix, query, qnorm);
        ListBeam<T> beam{s.candidates, ef};
        // The scratch is reset for n nodes and the beam started before any entry is seeded,
        // because seeding writes into both.
        s.reset(n);
        beam.start(ef, n);
        // Entries are seeded in the exact order the callback produces them, before any expansion
        // begins.
        for_each_entry([&](std::uint32_t e) { beam_seed(sc, beam, s, n, e); });
        beam_expand(sc, FlatLists{ix.graph.data(), ix.max_degree}, beam, s, n);
    });
    // The candidate list can hold fewer than k nodes when the walk reaches fewer, so the row may
    // be shorter than k.
    take_nearest(s.candidates, k, out);
    return out;
}

}  // namespace

template <Real T>
KnnRow<T> nsg_search_tls(const NsgIndex<T>& ix, const T* query, std::size_t k, std::size_t ef) {
    // The plan depends only on n. For n = 10000: floor(sqrt) = 100, so m = 100 and stride = 100,
    // seeding rows 0, 100, ..., 9900.
    const NsgEntryPlan plan = nsg_entry_plan(ix.n);
    return search_with(ix, query, k, ef, [&](auto&& seed) {
        seed(ix.navigating_node);
        // Every seeded id is below n, because m <= n and stride = floor(n / m), so (m - 1) *
        // stride < n.
        for (std::size_t i = 0; i < plan.m; ++i) seed(static_cast<std::uint32_t>(i * plan.stride));
    });
}

template <Real T>
KnnRow<T> nsg_search_from_tls(const NsgIndex<T>& ix, const T* query, std::size_t k, std::size_t ef,
                              std::uint32_t entry) {
    // A self-query seeds only the row's own node, with no strided sample and no navigating node.
    return search_with(ix, query, k, ef, [&](auto&& seed) { seed(entry); });
}

template <Real T>
KnnRow<T> nsg_query_one(const NsgIndex<T>& ix, const T* query, std::size_t width, std::size_t k,
                        std::optional<std::size_t> ef_search) {
    // A query of the wrong width is refused before any search starts.
    if (width != ix.dim) throw AnnError(ann_error::DimensionMismatch{ix.dim, width});
    // ef = max(ef_search or 100, k). With k = 150 and no ef_search, ef is 150.
    return nsg_search_tls(ix, query, k, std::max(ef_search.value_or(DEFAULT_EF_SEARCH), k));
}

template <Real T>
KnnResult<T> query_nsg_index(const NsgIndex<T>& ix, RowMatrix<T> queries, std::size_t k,
                             std::optional<std::size_t> ef_search, bool return_dist, bool verbose) {
    // Each query row is checked and searched on its own through nsg_query_one.
    return query_rows<T>(
        std::move(queries), return_dist, verbose, CountRow::AfterSearch,
        [&](std::span<const T> q) { return nsg_query_one(ix, q.data(), q.size(), k, ef_search); });
}

template <Real T>
KnnResult<T> query_nsg_self(const NsgIndex<T>& ix, std::size_t k, std::optional<std::size_t> ef_search,
                            bool return_dist, bool verbose) {
    // ef is computed once for every row: max(ef_search or 100, k).
    const std::size_t ef = std::max(ef_search.value_or(DEFAULT_EF_SEARCH), k);
    const T* rows = ix.vectors_flat.data();
    const std::size_t dim = ix.dim;
    // Row i of the stored data is the query, and node i is its only entry.
    return drive_rows<T>(ix.n, return_dist, verbose, CountRow::BeforeSearch, [&](std::size_t i) {
        return nsg_search_from_tls(ix, rows + i * dim, k, ef, static_cast<std::uint32_t>(i));
    });
}

// Explicit instantiations, so the templates defined here can be linked for float and double.
#define BREVANTA_NSG_SEARCH(T)                                                                               \
    template KnnRow<T> nsg_search_tls<T>(const NsgIndex<T>&, const T*, std::size_t, std::size_t);            \
    template KnnRow<T> nsg_search_from_tls<T>(const NsgIndex<T>&, const T*, std::size_t, std::size_t,        \
                                              std::uint32_t);                                                \
    template KnnRow<T> nsg_query_one<T>(const NsgIndex<T>&, const T*, std::size_t, std::size_t,              \
                                        std::optional<std::size_t>);                                         \
    template KnnResult<T> query_nsg_index<T>(const NsgIndex<T>&, RowMatrix<T>, std::size_t,                  \
                                             std::optional<std::size_t>, bool, bool);                        \
    template KnnResult<T> query_nsg_self<T>(const NsgIndex<T>&, std::size_t, std::optional<std::size_t>,     \
                                            bool, bool);
BREVANTA_NSG_SEARCH(float)
BREVANTA_NSG_SEARCH(double)
#undef BREVANTA_NSG_SEARCH

}  // namespace brevanta
