#pragma once
// What every search over a neighbour graph shares: the metric fixed at compile
// time, a scorer of stored rows against one query, and one best-first beam
// search that reads neighbour lists through an adaptor (a layer of a layered
// graph, the r-wide lists of a flat graph, a graph still being built).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "dist.hpp"
#include "error.hpp"
#include "flat_graph.hpp"
#include "graph_utils.hpp"
#include "heap_structs.hpp"
#include "input.hpp"

namespace brevanta {

// Calls f.template operator()<M>() for the metric m, so that the metric is
// chosen once per call and the loops inside are compiled for it.
template <class F> decltype(auto) with_metric(Dist m, F&& f) {
    switch (m) {
    case Dist::SquaredEuclidean:
        return f.template operator()<Dist::SquaredEuclidean>();
    case Dist::Cosine:
        return f.template operator()<Dist::Cosine>();
    case Dist::Manhattan:
        return f.template operator()<Dist::Manhattan>();
    }
    __builtin_unreachable();
}

// A neighbour id outside the graph: an internal failure, kept out of line so
// that the search loop stays small.
[[noreturn, gnu::cold, gnu::noinline]] inline void neighbour_outside_graph() {
    throw InternalError("neighbour outside the graph");
}

// Starts loading every cache line of a block, which need not start on a line.
inline void prefetch_lines(const void* start, std::size_t bytes) noexcept {
    const auto first = reinterpret_cast<std::uintptr_t>(start) & ~std::uintptr_t{63};
    const auto end = reinterpret_cast<std::uintptr_t>(start) + bytes;
    for (std::uintptr_t line = first; line < end; line += 64)
        __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
}

// How much of a wide row scattered reads ask for ahead of scoring it: asking
// for several whole rows at once stalls on more loads than a core keeps in
// flight, while the stream prefetcher follows the scoring through the rest.
inline constexpr std::size_t ROW_HEAD_PREFETCH_BYTES = 128;

// Starts loading the slots of a list.
inline void prefetch_list(const ListView& list) noexcept {
    prefetch_lines(list.slots, list.width * sizeof(std::uint32_t));
}

// Distances from one query (a stored row, in a build) to stored rows, under a
// metric fixed at compile time and the kernels read once. A distance is taken
// with the stored row first and the query second; the kernels give the same
// bits either way round.
// Mapped: the rows lie in another order, row id at place at[id] (ids as
// they are when `at` is null).
template <Real T, Dist M, bool Mapped = false> struct Scorer {
    const KernelSet<T>& K;
    const T* rows;
    std::size_t dim;
    const T* norms;  // per-row norms under Cosine
    const T* q;
    T qnorm;  // the query's norm under Cosine
    const std::uint32_t* at = nullptr;

    const T* row(std::size_t id) const noexcept {
        if constexpr (Mapped)
            return rows + (at ? std::size_t{at[id]} : id) * dim;
        else
            return rows + id * dim;
    }

    T one(std::size_t id) const {
        if constexpr (M == Dist::SquaredEuclidean)
            return K.squared_euclidean(row(id), q, dim);
        else if constexpr (M == Dist::Manhattan)
            return K.manhattan(row(id), q, dim);
        else
            return cosine_from_dot(K.dot(row(id), q, dim), norms[id], qnorm);
    }

    // The distances of four stored rows at once.
    void four(const std::uint32_t* ids, T* out) const {
        const T* const t[4] = {row(ids[0]), row(ids[1]), row(ids[2]), row(ids[3])};
        if constexpr (M == Dist::SquaredEuclidean)
            K.squared_euclidean_x4(q, t, dim, out);
        else if constexpr (M == Dist::Manhattan)
            K.manhattan_x4(q, t, dim, out);
        else
            K.dot_x4(q, t, dim, out);
        if constexpr (M == Dist::Cosine)
            for (int i = 0; i < 4; ++i) out[i] = cosine_from_dot(out[i], norms[ids[i]], qnorm);
    }

    // The distances of four entries at once, written into them.
    void four(ScoredId<T>* b) const {
        const std::uint32_t ids[4] = {b[0].id, b[1].id, b[2].id, b[3].id};
        T out[4];
        four(ids, out);
        for (int i = 0; i < 4; ++i) b[i].distance = out[i];
    }

    // The distance of two stored rows.
    T between(std::size_t a, std::size_t b) const {
        const T* x = row(a);
        const T* y = row(b);
        if constexpr (M == Dist::SquaredEuclidean)
            return K.squared_euclidean(x, y, dim);
        else if constexpr (M == Dist::Manhattan)
            return K.manhattan(x, y, dim);
        else
            return cosine_from_dot(K.dot(x, y, dim), norms[a], norms[b]);
    }

    // Starts loading a row that is about to be scored.
    void prefetch(std::size_t id) const noexcept { prefetch_lines(row(id), dim * sizeof(T)); }
    // Starts loading where a row lies, ahead of the row itself.
    void prefetch_place(std::size_t id) const noexcept {
        if constexpr (Mapped)
            if (at) __builtin_prefetch(at + id);
    }
};

// A scorer over the rows of any index record (vectors_flat, dim, norms).
template <Real T, Dist M, class Index> Scorer<T, M> scorer_for(const Index& ix, const T* q, T qnorm) {
    return Scorer<T, M>{kernels<T>(), ix.vectors_flat.data(), ix.dim, ix.norms.data(), q, qnorm};
}

// A scorer for stored row `from` of an index record.
template <Real T, Dist M, class Index> Scorer<T, M> stored_scorer(const Index& ix, std::size_t from) {
    return scorer_for<T, M>(ix, ix.vectors_flat.data() + from * ix.dim,
                            M == Dist::Cosine ? ix.norms[from] : T(0));
}

// The r-wide lists of a flat graph, finished or under construction.
struct FlatLists {
    const std::uint32_t* slots;
    std::size_t width;

    ListView operator()(std::size_t v) const noexcept { return {slots + v * width, width}; }
    void prefetch_offset(std::size_t) const noexcept {}
    void prefetch(std::size_t v) const noexcept { prefetch_list((*this)(v)); }
};

// The beam of a search kept in the results heap of the scratch: a neighbour
// enters only when strictly nearer than the worst of the ef kept, and the
// search stops at a frontier entry beyond that worst. Scores four at a time.
template <Real T> struct HeapBeam {
    static constexpr bool IN_FOURS = true;
    BoundedMaxHeap<T>& results;

    void start(std::size_t ef, std::size_t n) {
        results.k = ef;
        const std::size_t room = std::min(ef, n);
        results.dists.reserve(room);
        results.ids.reserve(room);
    }
    bool beyond(T d) const noexcept { return d > results.worst; }
    bool admits(T d) const noexcept { return d < results.worst; }
    void add(T d, std::uint32_t id) { results.push(d, id); }
};

// The beam kept as a sorted candidate list of a given width: below the width
// every neighbour enters, at it only one strictly nearer than the last entry;
// the search stops at a frontier entry beyond the last entry of a full list.
// Scores one at a time.
template <Real T> struct ListBeam {
    static constexpr bool IN_FOURS = false;
    SortedCandidateList<T>& list;
    std::size_t width;

    void start(std::size_t, std::size_t) {}
    // A list of width 0 stays empty and has no last entry to compare with.
    bool beyond(T d) const noexcept {
        return list.size() >= width && !list.empty() && d > list.items().back().distance;
    }
    bool admits(T d) const noexcept {
        return list.size() < width || (!list.empty() && d < list.items().back().distance);
    }
    void add(T d, std::uint32_t id) { list.insert(d, id, width); }
};

// One entry of a beam search: scored, queued and offered to the beam unless an
// earlier entry was the same node. An entry outside the graph is an internal
// failure.
template <Real T, Dist M, class Beam>
void beam_seed(const Scorer<T, M>& sc, Beam& beam, GraphSearchScratch<T>& s, std::size_t n,
               std::uint32_t entry) {
    if (entry >= n) throw InternalError("entry node outside the graph");
    if (!s.visited.insert(entry)) return;
    const T d = sc.one(entry);
    s.frontier.push({d, entry});
    beam.add(d, entry);
}

// The best-first expansion of a seeded beam search over a graph of n nodes,
// leaving the beam filled. Unvisited neighbours of a popped node are marked as
// they are read and offered in list order once scored. Memory is asked for
// ahead of use, since waiting on it is most of the cost: a node's row and
// offset when it is met, its list when it is admitted, and the next node's
// list before the current one is expanded. A neighbour id outside the graph is
// an internal failure.
template <Real T, Dist M, class Lists, class Beam>
void beam_expand(const Scorer<T, M>& sc, const Lists& lists, Beam& beam, GraphSearchScratch<T>& s,
                 std::size_t n) {
    std::vector<ScoredId<T>>& batch = s.buffer;
    while (auto top = s.frontier.pop()) {
        if (beam.beyond(top->distance)) break;
        if (const ScoredId<T>* next = s.frontier.top()) lists.prefetch(next->id);
        const ListView list = lists(top->id);
        batch.clear();
        for (std::size_t i = 0; i < list.width; ++i) {
            const std::uint32_t id = load_slot(list.slots[i]);
            if (id == EMPTY_SLOT) break;
            if (id >= n) [[unlikely]]
                neighbour_outside_graph();
            if (s.visited.insert(id)) {
                sc.prefetch(id);
                lists.prefetch_offset(id);
                batch.push_back({T(0), id});
            }
        }
        const std::size_t c = batch.size();
        std::size_t i = 0;
        if constexpr (Beam::IN_FOURS)
            for (; i + 4 <= c; i += 4) sc.four(batch.data() + i);
        for (; i < c; ++i) batch[i].distance = sc.one(batch[i].id);
        for (const ScoredId<T>& b : batch) {
            if (beam.admits(b.distance)) {
                lists.prefetch(b.id);
                s.frontier.push(b);
                beam.add(b.distance, b.id);
            }
        }
    }
}

// Best-first beam search of width ef from `entry` over a graph of n nodes,
// leaving the beam filled.
template <Real T, Dist M, class Lists, class Beam>
void beam_search(const Scorer<T, M>& sc, const Lists& lists, Beam beam, GraphSearchScratch<T>& s,
                 std::size_t n, std::uint32_t entry, std::size_t ef) {
    s.reset(n);
    beam.start(ef, n);
    beam_seed(sc, beam, s, n, entry);
    beam_expand(sc, lists, beam, s, n);
}

// The k nearest of a finished sorted beam, appended to a row's ids and dists.
template <Real T, class Row> void take_nearest(const SortedCandidateList<T>& list, std::size_t k, Row& out) {
    const std::size_t found = k < list.size() ? k : list.size();
    out.ids.reserve(found);
    out.dists.reserve(found);
    for (std::size_t i = 0; i < found; ++i) {
        out.ids.push_back(list[i].id);
        out.dists.push_back(list[i].distance);
    }
}

}  // namespace brevanta
