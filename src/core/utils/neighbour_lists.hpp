#pragma once
// Fixed-width neighbour lists as the descent builds (NN-Descent, RNN-Descent
// and the kNN stage of NSG) keep them: one flat array of n x s entries, each
// list ascending by (distance, id) with empty slots last, and bit 31 of an id
// marking an entry that is "new" since its list was last consumed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "error.hpp"
#include "input.hpp"
#include "parallelism.hpp"

namespace brevanta {

inline constexpr std::uint32_t NEW_FLAG = 0x80000000u;
// The empty slot's id; it shares bit 31 with nothing, so it never carries the flag.
inline constexpr std::uint32_t EMPTY_NEIGHBOUR = 0x7fffffffu;
inline constexpr std::uint32_t NEIGHBOUR_ID_MASK = 0x7fffffffu;
// Ids run below EMPTY_NEIGHBOUR; larger graphs cannot be represented.
inline constexpr std::size_t MAX_DESCENT_NODES = EMPTY_NEIGHBOUR;

template <Real T> struct GraphEntry {
    std::uint32_t id;
    T distance;
};

template <Real T> constexpr GraphEntry<T> empty_graph_entry() noexcept {
    return {EMPTY_NEIGHBOUR, std::numeric_limits<T>::max()};
}

// The test for passes that can meet flagged ids.
inline constexpr bool is_empty_slot_masked(std::uint32_t id) noexcept {
    return (id & NEIGHBOUR_ID_MASK) == EMPTY_NEIGHBOUR;
}

// A proposed edge: `neighbour` offered to the list of `target`.
template <Real T> struct GraphUpdate {
    std::uint32_t target;
    std::uint32_t neighbour;
    T distance;
};

// Flags every filled entry as new; empty slots keep their exact id.
template <Real T> void mark_all_new(std::span<GraphEntry<T>> graph) {
    parallel_for_ranges(graph.size(), 1 << 14, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
            if (!is_empty_slot_masked(graph[i].id)) graph[i].id |= NEW_FLAG;
    });
}

// Removes the flag from every entry, in place (empty slots stay empty).
template <Real T> void strip_new_flags(std::span<GraphEntry<T>> graph) {
    parallel_for_ranges(graph.size(), 1 << 14, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) graph[i].id &= NEIGHBOUR_ID_MASK;
    });
}

// The ids alone, without flags, in the same order; the entries are released.
template <Real T> std::vector<std::uint32_t> strip_new_flag_ids(std::vector<GraphEntry<T>>&& graph) {
    std::vector<std::uint32_t> ids(graph.size());
    parallel_for_ranges(graph.size(), 1 << 14, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) ids[i] = graph[i].id & NEIGHBOUR_ID_MASK;
    });
    std::vector<GraphEntry<T>>().swap(graph);
    return ids;
}

// Per-node counts of the updates a pass emits, turned into bucket ends by
// scatter_by_target. Producers add with count(); the counts start at zero.
class InDegreeCounters {
public:
    explicit InDegreeCounters(std::size_t n = 0) : counts_(n, 0) {}
    std::size_t size() const noexcept { return counts_.size(); }
    void clear() { std::fill(counts_.begin(), counts_.end(), 0u); }
    void count(std::uint32_t target) {
        if (target >= counts_.size()) throw InternalError("graph update target out of range");
        std::atomic_ref<std::uint32_t>(counts_[target]).fetch_add(1, std::memory_order_relaxed);
    }
    std::uint32_t claim(std::uint32_t target) {
        return std::atomic_ref<std::uint32_t>(counts_[target]).fetch_add(1, std::memory_order_relaxed);
    }
    std::uint32_t& operator[](std::size_t i) { return counts_[i]; }
    std::uint32_t operator[](std::size_t i) const { return counts_[i]; }

private:
    std::vector<std::uint32_t> counts_;
};

// Groups the producers' updates into one bucket per target, in ascending
// target order, with one copy per record and no sort. Afterwards counter t
// holds the end of bucket t (its start is counter t-1, or 0). With one worker
// each bucket keeps producer order; with several the order inside a bucket is
// the order in which workers claimed slots. `out` keeps its storage across passes.
template <Real T>
void scatter_by_target(const std::vector<std::vector<GraphUpdate<T>>>& parts, InDegreeCounters& counters,
                       std::vector<GraphUpdate<T>>& out) {
    std::size_t total = 0;
    for (const auto& p : parts) total += p.size();
    out.clear();
    if (total == 0) return;
    // Bucket offsets are 32-bit.
    if (total > std::numeric_limits<std::uint32_t>::max())
        throw InternalError("too many graph updates in one pass (2^32 or more)");
    std::uint32_t running = 0;
    for (std::size_t t = 0; t < counters.size(); ++t) {
        const std::uint32_t c = counters[t];
        counters[t] = running;
        running += c;
    }
    if (running != total) throw InternalError("graph update counts do not match the updates");
    out.resize(total);
    parallel_for_each(parts.size(), [&](std::size_t p) {
        for (const auto& u : parts[p]) {
            if (u.target >= counters.size()) throw InternalError("graph update target out of range");
            out[counters.claim(u.target)] = u;
        }
    });
}

// One node's row of a k-nearest-neighbour answer read from a finished graph of
// `slots` entries per node (no flags): optionally the node itself first at
// distance 0, then up to `limit` filled slots in list order.
template <Real T> struct ExtractedRow {
    std::vector<std::size_t> ids;
    std::vector<T> dists;
};

template <Real T>
ExtractedRow<T> extract_graph_row(std::span<const GraphEntry<T>> graph, std::size_t slots, std::size_t node,
                                  std::size_t limit, bool include_self, bool return_dist) {
    if (slots != 0 && (node >= graph.size() / slots)) throw InternalError("graph row out of range");
    ExtractedRow<T> row;
    const std::size_t cap = limit + (include_self ? 1 : 0);
    row.ids.reserve(cap < slots + 1 ? cap : slots + 1);
    if (return_dist) row.dists.reserve(row.ids.capacity());
    if (include_self && cap > 0) {
        row.ids.push_back(node);
        if (return_dist) row.dists.push_back(T(0));
    }
    for (std::size_t j = 0; j < slots; ++j) {
        const GraphEntry<T>& e = graph[node * slots + j];
        if (e.id == EMPTY_NEIGHBOUR) continue;
        if (row.ids.size() >= cap) break;
        row.ids.push_back(e.id);
        if (return_dist) row.dists.push_back(e.distance);
    }
    return row;
}

}  // namespace brevanta
