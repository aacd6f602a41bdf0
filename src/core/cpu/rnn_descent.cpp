/*
 * Builds and queries an RNN-Descent graph index, in which every node keeps a fixed-width neighbour
 * list. The build stores the rows (and their norms under cosine) and builds a kd forest. It then
 * seeds every list with random distinct neighbours and runs t1 outer rounds of t2 prune passes.
 * Each pass drops new neighbours that a kept neighbour occludes and emits occluder-to-occluded
 * edges as updates, which are grouped by target and merged into the target lists. Between outer
 * rounds every entry is marked new and reverse edges are offered the same way. A query starts from
 * kd-forest entries and expands at most k_search slots of each list.
 */
#include "rnn_descent.hpp"

#include "rnn_descent_detail.hpp"

#include <algorithm>
#include <atomic>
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
#include "../utils/graph_utils.hpp"
#include "../utils/parallelism.hpp"
#include "../utils/rng.hpp"

namespace brevanta {

namespace {

using Clock = std::chrono::steady_clock;

// The ef used when the caller gives none; rnn_query_row raises it to at least k.
constexpr std::size_t DEFAULT_EF_SEARCH = 100;
// The number of list slots read per expanded node when the caller gives none; rnn_query_row clamps
// it to [1, r].
constexpr std::size_t DEFAULT_K_SEARCH = 32;
// Nodes per task of the seed, prune and reverse-edge passes. Fixed, so the
// batches and the merged counters do not depend on the number of workers.
constexpr std::size_t NODE_CHUNK = 256;

// The thread's search scratch of this kind.
struct RnnSearchScratch {
    static constexpr std::size_t capacity = 1024;
};

// Elapsed time since start, as a whole count of nanoseconds.
std::chrono::nanoseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

// Whole seconds plus the nanoseconds beyond them.
double seconds_of(std::chrono::nanoseconds d) {
    // A negative duration counts as zero. Splitting whole seconds from the rest keeps the fraction
    // exact for long runs, e.g. 1500000000 ns gives 1 + 0.5.
    const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    return static_cast<double>(ns / 1000000000u) + static_cast<double>(ns % 1000000000u) / 1e9;
}

std::string printf_text(const char* format, auto... values) {
    char buf[160];
    // snprintf returns the length the full text would have, so the copy is clamped to the 159
    // characters the buffer holds before its terminator; an error (negative length) yields an
    // empty string.
    const int len = std::snprintf(buf, sizeof buf, format, values...);
    return std::string(buf,
                       len < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(len), sizeof buf - 1));
}

// d(a, b) between two stored rows. Under Cosine the seed graph guards a zero
// norm product (distance 1) and the occlusion test does not (NaN), so a zero
// row neither occludes nor is occluded.
template <Real T>
T row_distance(const RnnRows<T>& d, const KernelSet<T>& K, std::size_t a, std::size_t b, bool guard) {
    const T* x = d.rows + a * d.dim;
    const T* y = d.rows + b * d.dim;
    switch (d.metric) {
    case Dist::SquaredEuclidean:
        return K.squared_euclidean(x, y, d.dim);
    case Dist::Manhattan:
        return K.manhattan(x, y, d.dim);
    case Dist::Cosine:
        break;
    }
    const T dot = K.dot(x, y, d.dim);
    // The seed graph's guarded path; the occlusion test divides directly, so a zero norm there
    // gives NaN.
    if (guard) return cosine_from_dot(dot, d.norms[a], d.norms[b]);
    return T(1) - dot / (d.norms[a] * d.norms[b]);
}

// Valid entries of a list: the slots before the first empty one.
template <Real T> std::size_t valid_count(std::span<const GraphEntry<T>> list) noexcept {
    // Counting stops at the first empty slot, which relies on every list keeping its valid entries
    // packed at the front.
    std::size_t c = 0;
    while (c < list.size() && !is_empty_slot_masked(list[c].id)) ++c;
    return c;
}

}  // namespace

// ---- Per-node operations ---------------------------------------------------------

template <Real T>
void rnn_random_init_node(std::uint32_t i, std::span<GraphEntry<T>> slots, std::uint64_t seed, std::size_t m,
                          const RnnRows<T>& data) {
    // No seeds asked: the slots are left as they are.
    if (m == 0) return;
    if (m > slots.size()) throw InternalError("seed neighbours do not fit the node's slots");
    // Distinct non-self draws need m <= n - 1 other nodes, otherwise the draw loop below would
    // never finish.
    if (m >= data.n) throw InternalError("more seed neighbours than other nodes");
    // Each node has its own generator, seeded with seed + i, so its draws do not depend on which
    // worker runs it.
    Xoshiro256PlusPlus gen(seed + i);
    // The candidates are collected in the node's own slots.
    std::size_t got = 0;
    // Rejection sampling: a draw equal to i or to an earlier pick is thrown away and drawn again,
    // with a linear scan over the picks so far.
    while (got < m) {
        const auto c = static_cast<std::uint32_t>(uniform_index(gen, data.n));
        bool repeat = c == i;
        for (std::size_t j = 0; j < got && !repeat; ++j) repeat = slots[j].id == c;
        if (!repeat) slots[got++].id = c;
    }
    const KernelSet<T>& K = kernels<T>();
    // Distances are computed only after all m ids are chosen, using the zero-norm guard under
    // cosine.
    for (std::size_t j = 0; j < m; ++j) slots[j].distance = row_distance(data, K, i, slots[j].id, true);
    // Ascending by (distance, id), the order every later pass keeps.
    std::sort(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(m),
              [](const GraphEntry<T>& a, const GraphEntry<T>& b) {
                  return scored_less(a.distance, a.id, b.distance, b.id);
              });
    // Every seed is flagged new, so the first prune pass examines all of them.
    for (std::size_t j = 0; j < m; ++j) slots[j].id |= NEW_FLAG;
}

template <Real T>
void rnn_update_node(std::uint32_t i, std::span<GraphEntry<T>> list, const RnnRows<T>& data,
                     InDegreeCounters& counters, RnnPassStats& stats, std::vector<GraphUpdate<T>>& batch) {
    (void)i;  // a list never holds its own node, so the prune needs no id of it
    const std::size_t c = valid_count<T>(list);
    bool any_new = false;
    // The scan stops at the first new entry; one is enough to make the pass do work.
    for (std::size_t j = 0; j < c && !any_new; ++j) any_new = (list[j].id & NEW_FLAG) != 0;
    stats.adjacency_total += c;
    stats.node_passes += 1;
    stats.max_adjacency = std::max(stats.max_adjacency, static_cast<std::uint32_t>(c));
    // The prune only tests new entries, so a list without any would come out unchanged; it is
    // counted and left alone.
    if (!any_new) {
        stats.skipped_passes += 1;
        return;
    }
    const KernelSet<T>& K = kernels<T>();
    // The list is compacted in place: list[0, kept) holds the survivors in their original order,
    // still ascending by distance to i.
    std::size_t kept = 0;
    for (std::size_t j = 0; j < c; ++j) {
        const GraphEntry<T> e = list[j];
        const std::uint32_t v = e.id & NEIGHBOUR_ID_MASK;
        // An old entry is kept untested, since it has already passed a prune.
        if ((e.id & NEW_FLAG) == 0) {
            list[kept++] = e;
            continue;
        }
        bool occluded = false;
        // A new entry v is tested against each kept neighbour w nearer to i, until the first one
        // that occludes it.
        for (std::size_t t = 0; t < kept; ++t) {
            const std::uint32_t w = list[t].id & NEIGHBOUR_ID_MASK;
            const T l = row_distance(data, K, v, w, false);
            // Equality occludes; a NaN on either side does not.
            if (e.distance >= l) {
                // The occluded node is offered to the occluder's list with their mutual distance,
                // rather than being lost from the graph.
                batch.push_back({w, v, l});
                // Counts the updates per target, so that grouping can later size each target's
                // run.
                counters.count(w);
                occluded = true;
                break;
            }
        }
        // A survivor is stored without NEW_FLAG, so later passes treat it as old.
        if (!occluded) list[kept++] = {v, e.distance};
    }
    // Slots freed by the compaction are emptied, so valid_count stops at kept.
    for (std::size_t j = kept; j < c; ++j) list[j] = empty_graph_entry<T>();
}

template <Real T>
std::size_t rnn_apply_updates(std::span<const GraphUpdate<T>> run, std::span<GraphEntry<T>> list,
                              std::atomic<std::uint64_t>& inserted) {
    if (run.empty()) return 0;
    const std::size_t r = list.size();
    // Every update in a run has the same target, because the runs are cut out of the grouped
    // updates by target.
    const std::uint32_t a = run.front().target;
    std::size_t c = valid_count<T>(list);
    // A list with no slots can take nothing.
    if (r == 0) return 0;
    // When the list is full and every update is strictly farther than its last entry, none can
    // enter, so the run is dropped without the per-update scans.
    if (c == r) {
        const T last = list[r - 1].distance;
        bool all_beyond = true;
        for (const GraphUpdate<T>& u : run) all_beyond = all_beyond && u.distance > last;
        if (all_beyond) return 0;
    }
    std::size_t count = 0;
    for (const GraphUpdate<T>& u : run) {
        const std::uint32_t b = u.neighbour;
        const T d = u.distance;
        // A node never lists itself.
        if (b == a) continue;
        // An update tied with the full list's last entry gets through here; it still enters only
        // when its id orders before that entry.
        if (c == r && d > list[c - 1].distance) continue;
        bool present = false;
        // p is the insertion position; it stays c (append) when no listed entry orders after (d,
        // b).
        std::size_t p = c;
        for (std::size_t j = 0; j < c; ++j) {
            const std::uint32_t id = list[j].id & NEIGHBOUR_ID_MASK;
            if (id == b) {
                present = true;
                break;
            }
            // The first entry after (d, b) in (distance, id) order, NaN last:
            // on numbers, a greater distance or an equal one with a greater id.
            if (p == c && scored_less(d, b, list[j].distance, id)) p = j;
        }
        // Skipped when b is already listed, or when the list is full and nothing orders after the
        // update.
        if (present || p == r) continue;
        // Entries from p on move one slot right. Example: r = 3, c = 3, p = 1 gives list[2] =
        // list[1] and then list[1] = new, so the old last entry drops off. When c < r the shift
        // writes into the empty slot c.
        for (std::size_t j = std::min(c, r - 1); j > p; --j) list[j] = list[j - 1];
        // The inserted entry is flagged new, so the next prune pass tests it.
        list[p] = {b | NEW_FLAG, d};
        c = std::min(c + 1, r);
        ++count;
    }
    // A relaxed add is enough, since only the total is read, after the parallel apply has
    // finished.
    if (count > 0) inserted.fetch_add(count, std::memory_order_relaxed);
    return count;
}

template <Real T>
void rnn_collect_reverse_edges(std::uint32_t a, std::span<const GraphEntry<T>> list,
                               InDegreeCounters& counters, std::vector<GraphUpdate<T>>& batch) {
    // Each neighbour b of a is offered a at the same distance, and the update is counted for b's
    // run.
    const std::size_t c = valid_count<T>(list);
    for (std::size_t j = 0; j < c; ++j) {
        const std::uint32_t b = list[j].id & NEIGHBOUR_ID_MASK;
        batch.push_back({b, a, list[j].distance});
        counters.count(b);
    }
}

// ---- Statistics -----------------------------------------------------------------------

RnnPassStats merge_rnn_stats(const RnnPassStats& a, const RnnPassStats& b) noexcept {
    // Counts add up; the maximum list length is the larger of the two.
    RnnPassStats m;
    m.adjacency_total = a.adjacency_total + b.adjacency_total;
    m.node_passes = a.node_passes + b.node_passes;
    m.skipped_passes = a.skipped_passes + b.skipped_passes;
    m.max_adjacency = std::max(a.max_adjacency, b.max_adjacency);
    return m;
}

std::vector<std::string> rnn_breakdown_lines(const RnnDescentBuildStats& st, std::size_t n, std::size_t r) {
    std::vector<std::string> lines;
    lines.push_back("\nRNN-Descent build breakdown (n=" + std::to_string(n) + ", R=" + std::to_string(r) +
                    "):\n");
    // The six timed phases in the order they are printed; the total is their sum.
    const std::pair<const char*, std::chrono::nanoseconds> phases[] = {
        {"forest build", st.forest_time}, {"seed graph", st.seed_time},
        {"prune", st.prune_time},         {"group updates", st.group_time},
        {"apply updates", st.apply_time}, {"reverse edges", st.reverse_time}};
    double total = 0.0;
    for (const auto& [label, d] : phases) total += seconds_of(d);
    // A tiny positive floor keeps the division defined when every phase took zero time; each share
    // then prints as 0%.
    const double denom = std::max(total, 2.2250738585072014e-308);
    for (const auto& [label, d] : phases) {
        const double s = seconds_of(d);
        lines.push_back(printf_text("  %-22s %9.3f s  %5.1f%%\n", label, s, s * 100.0 / denom));
    }
    lines.push_back(printf_text("  %-22s %9.3f s\n", "total", total));
    // The share of emitted updates that were accepted, or 0 when none were emitted.
    const double share = st.updates_emitted == 0 ? 0.0
                                                 : static_cast<double>(st.updates_accepted) * 100.0 /
                                                       static_cast<double>(st.updates_emitted);
    lines.push_back("  updates: " + group_digits(st.updates_emitted) + " emitted, " +
                    group_digits(st.updates_accepted) + " accepted (" + printf_text("%.2f", share) + "%)\n");
    const RnnPassStats& p = st.passes;
    // The adjacency and skip lines need at least one node pass to divide by.
    if (p.node_passes > 0) {
        const double passes = static_cast<double>(p.node_passes);
        lines.push_back(printf_text("  adjacency: mean %.1f, max %u\n",
                                    static_cast<double>(p.adjacency_total) / passes,
                                    static_cast<unsigned>(p.max_adjacency)));
        lines.push_back("  node passes: " + group_digits(p.skipped_passes) + " of " +
                        group_digits(p.node_passes) + " skipped as all-old (" +
                        printf_text("%.1f", static_cast<double>(p.skipped_passes) * 100.0 / passes) + "%)\n");
    }
    return lines;
}

void print_rnn_breakdown(const RnnDescentBuildStats& stats, std::size_t n, std::size_t r) {
    for (const std::string& line : rnn_breakdown_lines(stats, n, r)) write_stdout(line);
}

std::size_t rnn_default_tree_count(std::size_t n) {
    // Trees = min(0.5 * n^0.25 + 5, 16), truncated. For n = 10000: 0.5 * 10 + 5 = 10 trees. An
    // empty input gets 5, and the cap of 16 applies from n = 234256.
    const double t = std::min(0.5 * std::pow(static_cast<double>(n), 0.25) + 5.0, 16.0);
    return static_cast<std::size_t>(t);
}

// ---- Build ------------------------------------------------------------------------------

namespace {

// What the passes of one build share and reuse: the per-target counters, one
// batch and one set of counters per node chunk, and the grouped updates.
template <Real T> struct RnnPassState {
    // The build's working lists: n rows of r entries each, where r is the build's list width.
    std::span<GraphEntry<T>> graph;
    std::size_t n, r;
    // Per-target update counts during a fold. After scatter_by_target, group_and_apply reads them
    // as the cumulative end offsets of each target's run in grouped.
    InDegreeCounters counters;
    std::vector<std::vector<GraphUpdate<T>>> batches;
    std::vector<RnnPassStats> chunk_stats;
    std::vector<GraphUpdate<T>> grouped;

    // One batch and one stats record per chunk of 256 nodes; for example, n = 1000 gives 4 of
    // each.
    RnnPassState(std::span<GraphEntry<T>> g, std::size_t nodes, std::size_t slots)
        : graph(g), n(nodes), r(slots), counters(nodes), batches((nodes + NODE_CHUNK - 1) / NODE_CHUNK),
          chunk_stats(batches.size()) {}

    std::span<GraphEntry<T>> list(std::size_t i) const { return graph.subspan(i * r, r); }

    // f(batch, stats, node) over every node, chunk by chunk, batches emptied first.
    template <class F> void fold_nodes(F&& f) {
        // Counts and stats start from zero in each fold, so that they describe this pass only.
        counters.clear();
        std::fill(chunk_stats.begin(), chunk_stats.end(), RnnPassStats{});
        // Each chunk writes only its own batch and its own stats record.
        parallel_for_each(batches.size(), [&](std::size_t c) {
            std::vector<GraphUpdate<T>>& batch = batches[c];
            batch.clear();
            const std::size_t end = std::min(n, (c + 1) * NODE_CHUNK);
            for (std::size_t i = c * NODE_CHUNK; i < end; ++i)
                f(batch, chunk_stats[c], static_cast<std::uint32_t>(i));
        });
    }

    // Groups the batches by target and merges each target's run into its
    // list; the number of updates inserted.
    std::uint64_t group_and_apply(RnnDescentBuildStats& st) {
        Clock::time_point t0 = Clock::now();
        // Lays the updates of every batch out by target in grouped and turns the counts into
        // offsets.
        scatter_by_target(batches, counters, grouped);
        st.group_time += since(t0);
        st.updates_emitted += grouped.size();
        // With no updates, the apply phase is neither run nor timed.
        if (grouped.empty()) return 0;
        t0 = Clock::now();
        std::atomic<std::uint64_t> inserted{0};
        const std::span<const GraphUpdate<T>> all(grouped);
        // Targets are split into disjoint ranges, so each list is written by one task only.
        parallel_for_ranges(n, NODE_CHUNK, [&](std::size_t b, std::size_t e) {
            for (std::size_t t = b; t < e; ++t) {
                // Target t's run is grouped[counters[t - 1], counters[t]); target 0's run starts
                // at 0.
                const std::size_t begin = t == 0 ? 0 : counters[t - 1];
                const std::size_t end = counters[t];
                if (begin < end) rnn_apply_updates<T>(all.subspan(begin, end - begin), list(t), inserted);
            }
        });
        st.apply_time += since(t0);
        const std::uint64_t got = inserted.load();
        st.updates_accepted += got;
        return got;
    }
};

void check_rnn_limits(std::size_t n, const RnnDescentParams& p) {
    if (p.r == 0) throw RoutineError("r must be at least 1");
    if (n > MAX_DESCENT_NODES)
        throw RoutineError("An RNN-Descent index holds at most " + group_digits(MAX_DESCENT_NODES) +
                           " rows, got " + group_digits(n) + ".");
    // A node has only n - 1 others to draw from. For example, n = 5 and s = 10 give m = 4 seeds,
    // which need r >= 4.
    const std::size_t m = n == 0 ? 0 : std::min(n - 1, p.s);
    if (m > p.r)
        throw RoutineError("s must not exceed r: " + std::to_string(m) +
                           " seed neighbours per node do not fit r = " + std::to_string(p.r) + " slots");
}

}  // namespace

template <Real T>
RnnDescentIndex<T> rnn_descent_build(RowMatrix<T> data, Dist metric, const RnnDescentParams& p,
                                     std::optional<std::size_t> n_trees, std::uint64_t seed, bool verbose) {
    const std::size_t n = data.nrows;
    const std::size_t dim = data.ncols;
    check_rnn_limits(n, p);
    const std::size_t r = p.r;
    // n * r checked for overflow before any allocation depends on it.
    const std::size_t slots = checked_mul(n, r);

    RnnDescentIndex<T> ix;
    ix.n = n;
    ix.dim = dim;
    ix.r = r;
    ix.metric = metric;
    ix.vectors_flat = std::move(data.data);
    // Under cosine, both distance paths divide by these stored norms.
    if (metric == Dist::Cosine) ix.norms = collect_row_norms(ix.vectors_flat.data(), n, dim);

    RnnDescentBuildStats st;
    // The default tree count depends only on n.
    const std::size_t trees = n_trees.value_or(rnn_default_tree_count(n));
    Clock::time_point t0 = Clock::now();
    ix.forest = kd_forest_build_trees<T>(std::span<const T>(ix.vectors_flat), n, dim, trees, metric, seed);
    st.forest_time = since(t0);
    if (verbose)
        write_stdout("Built KdForest (" + std::to_string(trees) +
                     " trees): " + format_duration(st.forest_time) + "\n");

    ix.original_ids.resize(n);
    // Each stored row is its own original id.
    std::iota(ix.original_ids.begin(), ix.original_ids.end(), std::size_t{0});
    // A list never holds more than n - 1 neighbours: the build's lists are no
    // wider than that, and the stored ones get the rest of their r slots empty.
    // Those are allocated first, so that a size beyond memory fails at once.
    const std::size_t width = std::min(r, std::max<std::size_t>(n, 2) - 1);
    if (width < r) ix.graph.assign(slots, EMPTY_NEIGHBOUR);
    // The working lists, n rows of width entries, all empty until seeded.
    std::vector<GraphEntry<T>> graph(n * width, empty_graph_entry<T>());
    const RnnRows<T> rows{ix.vectors_flat.data(), ix.norms.data(), n, dim, metric};

    t0 = Clock::now();
    if (verbose)
        write_stdout("Random seed graph: " + group_digits(n) + " nodes, S=" + std::to_string(p.s) +
                     ", R=" + std::to_string(r) + "\n");
    const std::size_t m = n == 0 ? 0 : std::min(n - 1, p.s);
    // The pass state sees the width-wide working graph, so its list(i) spans width slots, not r.
    RnnPassState<T> state(std::span<GraphEntry<T>>(graph), n, width);
    parallel_for_each(
        n,
        [&](std::size_t i) {
            rnn_random_init_node<T>(static_cast<std::uint32_t>(i), state.list(i), seed, m, rows);
        },
        64);
    st.seed_time = since(t0);

    // t1 outer rounds, each made of t2 prune passes.
    for (std::size_t o = 1; o <= p.t1; ++o) {
        for (std::size_t it = 1; it <= p.t2; ++it) {
            t0 = Clock::now();
            state.fold_nodes([&](std::vector<GraphUpdate<T>>& batch, RnnPassStats& s, std::uint32_t i) {
                rnn_update_node<T>(i, state.list(i), rows, state.counters, s, batch);
            });
            // Chunk stats are merged in chunk order into the build totals.
            for (const RnnPassStats& s : state.chunk_stats) st.passes = merge_rnn_stats(st.passes, s);
            st.prune_time += since(t0);
            // The occlusion updates of this pass are merged into their targets' lists before the
            // next pass reads them.
            const std::uint64_t inserted = state.group_and_apply(st);
            if (verbose)
                write_stdout("  t1=" + std::to_string(o) + " t2=" + std::to_string(it) + ": emitted " +
                             group_digits(inserted) + " reinsert updates\n");
        }
        // Reverse edges are added between outer rounds only, never after the last one.
        if (o < p.t1) {
            t0 = Clock::now();
            // Flags every entry new first, so that the next round's prune pass re-tests all of
            // them, including the reverse edges that are about to be inserted.
            mark_all_new(std::span<GraphEntry<T>>(graph));
            state.fold_nodes([&](std::vector<GraphUpdate<T>>& batch, RnnPassStats&, std::uint32_t i) {
                rnn_collect_reverse_edges<T>(i, state.list(i), state.counters, batch);
            });
            st.reverse_time += since(t0);
            const std::uint64_t inserted = state.group_and_apply(st);
            if (verbose)
                write_stdout("  t1=" + std::to_string(o) + ": AddReverseEdges applied " +
                             group_digits(inserted) + " edge updates\n");
        }
    }
    if (verbose) print_rnn_breakdown(st, n, r);

    if (width == r) {
        // The widths match, so the working graph becomes the stored graph once the flags are
        // stripped.
        ix.graph = strip_new_flag_ids(std::move(graph));
    } else {
        // Each width-wide row is copied, with its flag masked off, into the front of its r-slot
        // row; the rest of that row keeps the empty fill.
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < width; ++j)
                ix.graph[i * r + j] = graph[i * width + j].id & NEIGHBOUR_ID_MASK;
    }
    return ix;
}

template <Real T>
RnnDescentIndex<T> build_rnn_descent_index(RowMatrix<T> data, std::string_view metric,
                                           const RnnDescentParams& params, std::optional<std::size_t> n_trees,
                                           std::uint64_t seed, bool verbose) {
    // The metric name is resolved before any build work starts.
    const Dist m = resolve_metric(metric);
    return rnn_descent_build(std::move(data), m, params, n_trees, seed, verbose);
}

// ---- Search ------------------------------------------------------------------------------

namespace {

template <Real T, Dist M>
KnnRow<T> search_with(const RnnDescentIndex<T>& ix, const T* q, std::size_t k, std::size_t ef,
                      std::size_t k_search) {
    const std::size_t n = ix.n;
    const std::size_t r = ix.r;
    std::size_t slots = 0;
    // n * r is checked for overflow and against the stored graph before any list is read.
    if (__builtin_mul_overflow(n, r, &slots) || ix.graph.size() < slots)
        throw InternalError("graph shorter than n * r slots");
    if (M == Dist::Cosine && ix.norms.size() < n) throw InternalError("row norms missing");
    // The forest scores the index's rows through its own position map.
    if (ix.forest.n != n || ix.forest.dim != ix.dim || (ix.dim != 0 && ix.vectors_flat.size() / ix.dim < n))
        throw InternalError("kd forest does not cover the index rows");
    const KernelSet<T>& K = kernels<T>();
    const T qnorm = M == Dist::Cosine ? K.l2_norm(q, ix.dim) : T(0);

    ScratchBorrow<T, RnnSearchScratch> borrow;
    GraphSearchScratch<T>& s = *borrow;
    s.reset(n);
    s.results.reset(ef);

    // The forest reads the index's own rows, so the rows it scores are still
    // in cache when the walk meets them again, and leaves its entries in the
    // scratch's pool.
    const std::size_t entries = std::min(n, std::max(ef / 2, 2 * k));
    std::vector<ScoredId<T>>& starts = s.pool;
    kd_forest_search_into(ix.forest, q, entries, 3 * entries, ix.vectors_flat.data(), starts);
    for (const ScoredId<T>& e : starts) {
        if (e.id >= n) throw InternalError("entry point outside the graph");
        // A start already visited is skipped, so a node enters the frontier and the results at
        // most once.
        if (!s.visited.insert(e.id)) continue;
        s.frontier.push(e);
        s.results.push(e.distance, e.id);
    }

    const Scorer<T, M> sc = scorer_for<T, M>(ix, q, qnorm);
    std::vector<ScoredId<T>>& batch = s.buffer;
    // A visited slot uses up its share of k_search like any other.
    const std::size_t limit = std::min(r, k_search);
    // Only the slots an expansion may read are fetched ahead.
    const std::size_t list_bytes = limit * sizeof(std::uint32_t);
    const std::size_t head_bytes = std::min(ROW_HEAD_PREFETCH_BYTES, ix.dim * sizeof(T));
    while (const std::optional<ScoredId<T>> top = s.frontier.pop()) {
        // The walk stops once the nearest node left in the frontier is farther than the worst
        // result kept.
        if (top->distance > s.results.worst) break;
        if (const ScoredId<T>* next = s.frontier.top())
            prefetch_lines(ix.graph.data() + next->id * r, list_bytes);
        const std::uint32_t* list = ix.graph.data() + std::size_t{top->id} * r;
        batch.clear();
        for (std::size_t j = 0; j < limit; ++j) {
            const std::uint32_t v = list[j];
            // A list ends at its first empty slot.
            if (v == EMPTY_NEIGHBOUR) break;
            if (v >= n) throw InternalError("neighbour outside the graph");
            if (!s.visited.insert(v)) continue;
            // Only the head of the row: the core's own stream prefetcher
            // follows the scoring through the rest, while asking for whole
            // wide rows at once would stall on more loads than the core can
            // keep in flight.
            prefetch_lines(sc.row(v), head_bytes);
            batch.push_back({T(0), v});
        }
        const std::size_t c = batch.size();
        std::size_t j = 0;
        // Scores four candidates per call, then the remainder one at a time.
        for (; j + 4 <= c; j += 4) sc.four(batch.data() + j);
        for (; j < c; ++j) batch[j].distance = sc.one(batch[j].id);
        for (const ScoredId<T>& b : batch) {
            // Only a candidate strictly nearer than the current worst result enters the frontier
            // and the results.
            if (b.distance < s.results.worst) {
                prefetch_lines(ix.graph.data() + std::size_t{b.id} * r, list_bytes);
                s.frontier.push(b);
                s.results.push(b.distance, b.id);
            }
        }
    }

    s.results.sort();
    // The results hold at most ef entries; the first min(found, k) are returned in sorted order.
    const std::size_t found = std::min(s.results.size(), k);
    KnnRow<T> row;
    row.ids.assign(s.results.ids.begin(), s.results.ids.begin() + static_cast<std::ptrdiff_t>(found));
    row.dists.assign(s.results.dists.begin(), s.results.dists.begin() + static_cast<std::ptrdiff_t>(found));
    return row;
}

}  // namespace

template <Real T>
KnnRow<T> rnn_descent_search(const RnnDescentIndex<T>& index, const T* query, std::size_t k, std::size_t ef,
                             std::size_t k_search) {
    return with_metric(index.metric,
                       [&]<Dist M>() { return search_with<T, M>(index, query, k, ef, k_search); });
}

template <Real T>
KnnRow<T> rnn_query_row(const RnnDescentIndex<T>& index, std::span<const T> query, std::size_t k,
                        std::optional<std::size_t> ef_search, std::optional<std::size_t> k_search) {
    if (query.size() != index.dim) throw AnnError(ann_error::DimensionMismatch{index.dim, query.size()});
    // ef = max(k, ef_search or 100).
    const std::size_t ef = std::max(k, ef_search.value_or(DEFAULT_EF_SEARCH));
    // k_search is clamped to [1, r]. For example, r = 16 with the default 32 gives 16.
    const std::size_t ks = std::max<std::size_t>(1, std::min(index.r, k_search.value_or(DEFAULT_K_SEARCH)));
    return rnn_descent_search(index, query.data(), k, ef, ks);
}

template <Real T>
KnnResult<T> query_rnn_descent_index(const RnnDescentIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                                     std::optional<std::size_t> ef_search,
                                     std::optional<std::size_t> k_search, bool return_dist, bool verbose) {
    // Each query row is checked and searched on its own through rnn_query_row.
    return query_rows<T>(
        std::move(queries), return_dist, verbose, CountRow::AfterSearch,
        [&](std::span<const T> q) { return rnn_query_row(index, q, k, ef_search, k_search); });
}

template <Real T>
KnnResult<T> rnn_descent_query_self(const RnnDescentIndex<T>& index, std::size_t k,
                                    std::optional<std::size_t> ef_search, std::optional<std::size_t> k_search,
                                    bool return_dist, bool verbose) {
    // Each stored row is searched as a query from the kd-forest entries, like any external query.
    return self_query_rows<T>(
        index.vectors_flat.data(), index.n, index.dim, return_dist, verbose, CountRow::BeforeSearch,
        [&](std::span<const T> row) { return rnn_query_row(index, row, k, ef_search, k_search); });
}

// Explicit instantiations, so the templates defined here can be linked for float and double.
#define BREVANTA_RNN_DESCENT(T)                                                                              \
    template void rnn_random_init_node<T>(std::uint32_t, std::span<GraphEntry<T>>, std::uint64_t,            \
                                          std::size_t, const RnnRows<T>&);                                   \
    template void rnn_update_node<T>(std::uint32_t, std::span<GraphEntry<T>>, const RnnRows<T>&,             \
                                     InDegreeCounters&, RnnPassStats&, std::vector<GraphUpdate<T>>&);        \
    template std::size_t rnn_apply_updates<T>(std::span<const GraphUpdate<T>>, std::span<GraphEntry<T>>,     \
                                              std::atomic<std::uint64_t>&);                                  \
    template void rnn_collect_reverse_edges<T>(std::uint32_t, std::span<const GraphEntry<T>>,                \
                                               InDegreeCounters&, std::vector<GraphUpdate<T>>&);             \
    template RnnDescentIndex<T> rnn_descent_build<T>(RowMatrix<T>, Dist, const RnnDescentParams&,            \
                                                     std::optional<std::size_t>, std::uint64_t, bool);       \
    template RnnDescentIndex<T> build_rnn_descent_index<T>(RowMatrix<T>, std::string_view,                   \
                                                           const RnnDescentParams&,                          \
                                                           std::optional<std::size_t>, std::uint64_t, bool); \
    template KnnRow<T> rnn_descent_search<T>(const RnnDescentIndex<T>&, const T*, std::size_t, std::size_t,  \
                                             std::size_t);                                                   \
    template KnnRow<T> rnn_query_row<T>(const RnnDescentIndex<T>&, std::span<const T>, std::size_t,          \
                                        std::optional<std::size_t>, std::optional<std::size_t>);             \
    template KnnResult<T> query_rnn_descent_index<T>(const RnnDescentIndex<T>&, RowMatrix<T>, std::size_t,   \
                                                     std::optional<std::size_t>, std::optional<std::size_t>, \
                                                     bool, bool);                                            \
    template KnnResult<T> rnn_descent_query_self<T>(const RnnDescentIndex<T>&, std::size_t,                  \
                                                    std::optional<std::size_t>, std::optional<std::size_t>,  \
                                                    bool, bool);
BREVANTA_RNN_DESCENT(float)
BREVANTA_RNN_DESCENT(double)
#undef BREVANTA_RNN_DESCENT

}  // namespace brevanta
