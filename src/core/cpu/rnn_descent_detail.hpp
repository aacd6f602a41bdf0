#pragma once
// The per-node steps of the relative NN-Descent build, for the build and for
// tests that drive them one at a time. The work graph is n lists of r
// GraphEntry slots; a list's valid entries form a prefix, ascending by
// distance, each id once and never the node itself; NEW_FLAG marks an entry
// that has not been through a prune pass yet.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../utils/neighbour_lists.hpp"
#include "rnn_descent.hpp"

namespace brevanta {

// Each operation works on one node's r slots (`list`, list.size() == r).

// The rows the build measures: n rows of dim values, their norms under Cosine.
template <Real T> struct RnnRows {
    const T* rows;
    const T* norms;
    std::size_t n;
    std::size_t dim;
    Dist metric;
};

// Fills node i's r slots with m = min(n - 1, s) distinct random other nodes,
// flagged new, ascending by distance; draws from xoshiro256++ seeded with
// seed + i only, so no other node's draws matter. m = 0 draws nothing.
template <Real T>
void rnn_random_init_node(std::uint32_t i, std::span<GraphEntry<T>> slots, std::uint64_t seed, std::size_t m,
                          const RnnRows<T>& data);

// Prunes node i's list: a new entry v at distance δ is dropped at the first
// kept w with δ >= d(v, w), and the update (w, v, d(v, w)) is appended to
// `batch` and counted for w; entries without the flag are kept untested. A
// list without new entries is left alone and counted as skipped.
template <Real T>
void rnn_update_node(std::uint32_t i, std::span<GraphEntry<T>> list, const RnnRows<T>& data,
                     InDegreeCounters& counters, RnnPassStats& stats, std::vector<GraphUpdate<T>>& batch);

// Merges a run of updates that share one target into its list: each lands
// just before the first entry after it in (distance, id) order (NaN last), a
// full list losing its last entry; repeats, the target itself and updates
// beyond a full list change nothing. The result does not depend on the order
// of the run. Adds the number inserted to `inserted` and returns it.
template <Real T>
std::size_t rnn_apply_updates(std::span<const GraphUpdate<T>> run, std::span<GraphEntry<T>> list,
                              std::atomic<std::uint64_t>& inserted);

// Appends (b, a, d) for every valid entry (b, d) of node a and counts it for b.
template <Real T>
void rnn_collect_reverse_edges(std::uint32_t a, std::span<const GraphEntry<T>> list,
                               InDegreeCounters& counters, std::vector<GraphUpdate<T>>& batch);

}  // namespace brevanta
