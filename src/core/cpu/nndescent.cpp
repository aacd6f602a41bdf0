// The NN-Descent build: defaults, seed forest, seeding, the iterations of
// sampling, local join and update application in memory-bounded chunks,
// convergence, and the query graph.
#include "nndescent.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "../utils/dist.hpp"
#include "../utils/error.hpp"
#include "../utils/format.hpp"
#include "../utils/gemm.hpp"
#include "../utils/graph_search.hpp"
#include "../utils/heap_structs.hpp"
#include "../utils/huge_pages.hpp"
#include "../utils/parallelism.hpp"
#include "../utils/rng.hpp"
#include "../utils/tree_search.hpp"
#include "nndescent_detail.hpp"

namespace brevanta {

namespace {

using Clock = std::chrono::steady_clock;

// Nodes per fold job of the local join: fixed, so that the order of the
// updates (and with it every count the build prints) does not depend on the
// number of workers.
constexpr std::size_t JOIN_JOB_NODES = 256;
// Smallest number of records reserved for each job's update array.
constexpr std::size_t JOIN_RESERVE = 16384;
// Leaf members are joined in blocks of this many consecutive members. Pairs form only inside a
// block, so one block costs at most 256 * 255 / 2 distances.
constexpr std::size_t LEAF_BLOCK = 256;
// Smallest chunk of nodes per round of updates, or n when n is smaller.
constexpr std::size_t MIN_CHUNK = 1024;
// The matrix-product path of the local join is taken only from this dimension up, with at least
// MATRIX_MIN_CANDIDATES merged candidates, and never for Manhattan.
constexpr std::size_t MATRIX_MIN_DIM = 96;
constexpr std::size_t MATRIX_MIN_CANDIDATES = 32;
// Bytes of a worker's join scratch arrays kept from job to job.
constexpr std::size_t SCRATCH_KEEP = std::size_t{1} << 20;
// New candidates from which the product is cut in two.
constexpr std::size_t MATRIX_MIN_SPLIT = 14;
// The sort of the updates scatters by at most 11 high bits of the target first.
constexpr unsigned RADIX_BITS = 11;

// A double converted to an unsigned count: negative and NaN give 0, values
// beyond the range the largest count.
std::uint64_t saturate_u64(double v) noexcept {
    // Written as !(v > 0) so that NaN also gives 0.
    if (!(v > 0)) return 0;
    // Values of 2^64 and above cannot be converted, so they give the largest count.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// Gives the largest value when a * b overflows 64 bits, so budgets and caps built from it never
// wrap.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Insertion sort for the short id lists, the general sort above 20.
void sort_ids(std::uint32_t* first, std::size_t len) {
    // Sorts ascending; the binary searches over sampled rows and the dedup in
    // gather_join_candidates rely on that order.
    if (len <= 20) {
        for (std::size_t i = 1; i < len; ++i) {
            const std::uint32_t x = first[i];
            std::size_t j = i;
            while (j > 0 && first[j - 1] > x) {
                first[j] = first[j - 1];
                --j;
            }
            first[j] = x;
        }
    } else {
        std::sort(first, first + len);
    }
}

// A distance order for the diversification's sorts: ascending, NaN last.
template <Real T> bool distance_less(T a, T b) noexcept { return a < b || (a == a && b != b); }

void say(bool verbose, const std::string& line) {
    if (verbose) write_stdout(line);
}

std::string fixed(double v, int decimals) {
    // NaN is spelled out rather than left to snprintf.
    if (v != v) return "NaN";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

double seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

}  // namespace

// ---- Defaults and chunk sizes ----------------------------------------------------

NnDescentSettings nndescent_defaults(std::size_t n, std::optional<std::size_t> k,
                                     std::optional<std::size_t> max_candidates,
                                     std::optional<std::size_t> max_iter,
                                     std::optional<std::size_t> n_trees) {
    NnDescentSettings s{};
    // k defaults to 30, and max_candidates to k capped at 60.
    s.k = k.value_or(30);
    s.max_candidates = max_candidates.value_or(std::min<std::size_t>(s.k, 60));
    if (max_iter) {
        s.max_iter = *max_iter;
    } else {
        // round(log2 n), raised to at least 5. n = 1000 gives 10, while n = 20 gives round(4.32) =
        // 4, raised to 5. n = 0 gives -inf, saturated to 0, so also 5.
        const std::uint64_t r = saturate_u64(std::round(std::log2(static_cast<double>(n))));
        s.max_iter = r >= 6 ? r : 5;
    }
    if (n_trees) {
        s.n_trees = *n_trees;
    } else {
        // round(sqrt(n) / 20) + 5, at most 64. n = 10000 gives 5 + 5 = 10, and n = 1000000 gives
        // 50 + 5 = 55.
        const std::uint64_t t = saturate_u64(std::round(std::sqrt(static_cast<double>(n)) / 20.0));
        s.n_trees = std::min<std::uint64_t>(t + 5, 64);
    }
    return s;
}

// Picks the first chunk from the budget and a per-node estimate that depends only on
// max_candidates; later chunks follow the records actually emitted.
std::size_t nndescent_initial_chunk(std::uint64_t budget, std::size_t n, std::size_t max_candidates) {
    const std::uint64_t mc = max_candidates;
    const std::uint64_t sq = 12u * mc * mc;  // wrapping, as the estimate has always been taken
    // mc = 30 gives ceil(10800 * 0.25) = 2700. x is raised to at least 1 so the division below is
    // defined even for mc = 0.
    std::uint64_t x = saturate_u64(std::ceil(static_cast<double>(sq) * 0.25));
    if (x == 0) x = 1;
    const std::uint64_t q = budget / x;
    const std::size_t floor = std::min<std::size_t>(n, MIN_CHUNK);
    if (q > n) return n;
    // The result is clamped to [min(n, 1024), n]. A budget of 2,700,000 with mc = 30 gives 1000,
    // which is raised to 1024 when n is at least 1024.
    if (q < floor) return floor;
    return q;
}

// Sizes the next chunk from the records per node the last chunk emitted, so each chunk's records
// stay near the budget.
std::size_t nndescent_next_chunk(std::uint64_t budget, std::size_t n, std::size_t current, std::size_t nodes,
                                 std::uint64_t emitted) {
    const std::size_t floor = std::min<std::size_t>(n, MIN_CHUNK);
    // The chunk grows at most eightfold per step, never past n and never below the floor.
    const std::size_t cap =
        std::max<std::size_t>(std::min<std::uint64_t>(saturating_mul(8, current), n), floor);
    // With nothing emitted there is no rate to go by, so the chunk grows to the cap.
    if (emitted == 0 || nodes == 0) return cap;
    // The nodes that fit the budget at this chunk's records per node. 2,000,000 records over
    // 10,000 nodes is 200 each, so a budget of 100,000,000 allows 500,000 nodes before the cap
    // applies.
    const std::uint64_t r = saturate_u64(static_cast<double>(budget) /
                                         (static_cast<double>(emitted) / static_cast<double>(nodes)));
    if (r < floor) return floor;
    return std::min<std::uint64_t>(r, cap);
}

// ---- Seeding ---------------------------------------------------------------------

template <Real T>
Forest<T> nndescent_build_forest(std::span<const T> rows, std::size_t n, std::size_t dim, Dist metric,
                                 std::size_t n_trees, std::uint64_t seed) {
    // Manhattan seeds from a k-d forest; every other metric seeds from an AnnoyIndex forest.
    if (metric == Dist::Manhattan)
        return Forest<T>(std::in_place_index<1>, kd_forest_build_trees(rows, n, dim, n_trees, metric, seed));
    // The forest keeps its own copy of the rows, in its leaf order.
    AnnoyIndex<T> forest = annoy_forest_from_rows(matrix_from_flat(rows.data(), rows.size(), n, dim).data, n,
                                                  dim, metric, n_trees, seed);
    return Forest<T>(std::in_place_index<0>, std::move(forest));
}

// Offers every pair inside each block of a leaf to both members' lists.
template <Real T>
void nndescent_leaf_join(std::span<const std::uint32_t> leaf, std::span<GraphEntry<T>> graph, std::size_t k,
                         const NNDescent<T>& index) {
    const std::size_t n = index.n;
    // Every member is checked before any list is written, so a bad leaf leaves the graph
    // unchanged.
    for (const std::uint32_t v : leaf)
        if (v >= n) throw InternalError("leaf member outside the graph");
    with_metric(index.metric, [&]<Dist M>() {
        for (std::size_t b = 0; b < leaf.size(); b += LEAF_BLOCK) {
            const std::size_t e = std::min(leaf.size(), b + LEAF_BLOCK);
            for (std::size_t i = b; i < e; ++i) {
                const std::uint32_t v = leaf[i];
                // One scorer for v serves all its pairs in the block.
                const Scorer<T, M> sc = stored_scorer<T, M>(index, v);
                for (std::size_t j = i + 1; j < e; ++j) {
                    const std::uint32_t w = leaf[j];
                    const T d = sc.one(w);
                    // Each pair is offered to both lists with the same distance.
                    graph_list_insert(graph.subspan(std::size_t{v} * k, k), w, d);
                    graph_list_insert(graph.subspan(std::size_t{w} * k, k), v, d);
                }
            }
        }
    });
}

// Fills every node's k slots from the forest; with a k-d forest per row, otherwise by joining the
// leaves of each tree.
template <Real T> std::vector<GraphEntry<T>> nndescent_seed_graph(const NNDescent<T>& index, std::size_t k) {
    if (k == 0) throw InternalError("NN-Descent lists need at least one slot");
    const std::size_t n = index.n, dim = index.dim;
    std::vector<GraphEntry<T>> graph = empty_graph<T>(n, k);
    const std::span<GraphEntry<T>> g(graph);
    // With a k-d forest each row is searched for k + 1 answers within n_trees * k of search
    // budget. The query is the stored row, so the first answer is dropped and up to k others fill
    // the list in order.
    if (const auto* kd = std::get_if<KdTreeIndex<T>>(&index.forest)) {
        const std::size_t budget = saturating_mul(kd->n_trees, k);
        parallel_for_with_state(
            n, [] { return forest_search_scratch_new<T>(); },
            [&](ForestSearchScratch<T>& scratch, std::size_t a) {
                forest_search(index.forest, std::span<const T>(index.vectors_flat.data() + a * dim, dim),
                              k + 1, budget, scratch);
                const auto& found = scratch.candidates;
                std::span<GraphEntry<T>> list = g.subspan(a * k, k);
                for (std::size_t i = 1, s = 0; i < found.size() && s < k; ++i, ++s) {
                    if (found[i].id >= n) throw InternalError("forest answer outside the graph");
                    // Flagged new, so the first iteration samples every seeded entry as new.
                    list[s] =
                        GraphEntry<T>{static_cast<std::uint32_t>(found[i].id) | NEW_FLAG, found[i].distance};
                }
            });
        return graph;
    }
    const auto& annoy = std::get<AnnoyIndex<T>>(index.forest);
    // Trees are joined one at a time, so only the leaves of a single tree are joined in parallel.
    for (std::size_t t = 0; t < annoy.n_trees; ++t) {
        check_interrupt();
        const std::vector<std::vector<std::uint32_t>> leaves = annoy_tree_leaf_ids(annoy, t);
        parallel_for_each(leaves.size(),
                          [&](std::size_t l) { nndescent_leaf_join<T>(leaves[l], g, k, index); });
    }
    return graph;
}

// ---- Candidates --------------------------------------------------------------------

std::uint32_t select_join_candidates(std::vector<SampledId>& sampled, std::size_t mc, std::uint32_t* row) {
    if (mc == 0) return 0;
    // When more than mc were sampled, the mc of lowest priority are kept; which ones depends on
    // the iteration seed through the priorities.
    if (sampled.size() > mc) {
        std::nth_element(sampled.begin(), sampled.begin() + static_cast<std::ptrdiff_t>(mc), sampled.end(),
                         [](const SampledId& a, const SampledId& b) { return a.priority < b.priority; });
        sampled.resize(mc);
    }
    const std::size_t count = sampled.size();
    for (std::size_t i = 0; i < count; ++i) row[i] = sampled[i].id;
    // Sorted so that nndescent_mark_old can binary-search a node's row.
    sort_ids(row, count);
    return static_cast<std::uint32_t>(count);
}

JoinCandidates::JoinCandidates(std::size_t n_, std::size_t mc_) : n(n_), mc(mc_) {
    // A node never samples more entries of one kind than its list holds, so
    // rows wider than the list would stay unused.
    new_ids.assign(checked_mul(n, mc), 0);
    old_ids.assign(checked_mul(n, mc), 0);
    new_counts.assign(n, 0);
    old_counts.assign(n, 0);
}

namespace {
// Per-thread lists of one node's new and old entries, reused from node to node.
struct SampleScratch {
    std::vector<SampledId> fresh, old;
};
SampleScratch& sample_scratch() {
    thread_local SampleScratch s;
    return s;
}
}  // namespace

// For each node, splits its list into entries flagged new and the rest, and keeps at most mc of
// each kind in cand's rows of width mc. Nodes are spread over workers in ranges, and each node
// writes only its own rows and counts.
template <Real T>
void nndescent_sample_candidates(std::span<const GraphEntry<T>> graph, std::size_t n, std::size_t k,
                                 std::uint64_t iter_seed, JoinCandidates& cand) {
    const std::size_t w = cand.mc;
    parallel_for_ranges(n, 64, [&](std::size_t b, std::size_t e) {
        SampleScratch& s = sample_scratch();
        for (std::size_t a = b; a < e; ++a) {
            s.fresh.clear();
            s.old.clear();
            for (std::size_t j = 0; j < k; ++j) {
                const std::uint32_t x = graph[a * k + j].id;
                const std::uint32_t t = x & NEIGHBOUR_ID_MASK;
                // Empty slots and ids outside the graph are not sampled.
                if (t == EMPTY_NEIGHBOUR || t >= n) continue;
                // The priority depends only on the node, the neighbour and the iteration seed, so
                // the sample is the same for any number of workers.
                const SampledId item{nndescent_priority(static_cast<std::uint32_t>(a), t, iter_seed), t};
                ((x & NEW_FLAG) ? s.fresh : s.old).push_back(item);
            }
            cand.new_counts[a] = select_join_candidates(s.fresh, cand.mc, cand.new_ids.data() + a * w);
            cand.old_counts[a] = select_join_candidates(s.old, cand.mc, cand.old_ids.data() + a * w);
        }
    });
}

// Builds, for each node c, the list of nodes whose sampled row holds c. A first pass counts
// in-degrees, a prefix sum turns counts into offsets, and a second pass places the sources; counts
// {2, 0, 1} give offsets {0, 2, 2, 3}. The order of sources inside one list depends on the
// workers, and gather_join_candidates sorts each list before use.
void build_reverse_candidates(const std::vector<std::uint32_t>& ids, const std::vector<std::uint32_t>& counts,
                              std::size_t mc, std::size_t n, std::vector<std::size_t>& offsets,
                              std::vector<std::uint32_t>& rev) {
    std::vector<std::size_t> cursor(n, 0);
    parallel_for_ranges(n, 256, [&](std::size_t b, std::size_t e) {
        for (std::size_t a = b; a < e; ++a)
            for (std::size_t i = 0; i < counts[a]; ++i) {
                const std::uint32_t c = ids[a * mc + i];
                // Ids are checked in this pass only; the second pass reads the same ids.
                if (c >= n) throw InternalError("candidate outside the graph");
                // Several nodes may name one c at once, so the count is atomic.
                std::atomic_ref<std::size_t>(cursor[c]).fetch_add(1, std::memory_order_relaxed);
            }
    });
    offsets.clear();
    offsets.reserve(n + 1);
    offsets.push_back(0);
    std::size_t running = 0;
    for (std::size_t i = 0; i < n; ++i) {
        running += cursor[i];
        offsets.push_back(running);
    }
    rev.assign(running, 0);
    for (std::size_t i = 0; i < n; ++i) cursor[i] = offsets[i];
    parallel_for_ranges(n, 256, [&](std::size_t b, std::size_t e) {
        for (std::size_t a = b; a < e; ++a)
            for (std::size_t i = 0; i < counts[a]; ++i) {
                const std::uint32_t c = ids[a * mc + i];
                // The atomic cursor hands each source its own slot in c's range.
                const std::size_t pos =
                    std::atomic_ref<std::size_t>(cursor[c]).fetch_add(1, std::memory_order_relaxed);
                rev[pos] = static_cast<std::uint32_t>(a);
            }
    });
}

// An entry still flagged new loses its flag once either end sampled the other as new this
// iteration, so it counts as old in the next one. The binary searches need the sorted rows that
// select_join_candidates writes.
template <Real T>
void nndescent_mark_old(std::span<GraphEntry<T>> graph, std::size_t k, const JoinCandidates& cand) {
    const std::size_t n = cand.n, w = cand.mc;
    parallel_for_ranges(n, 64, [&](std::size_t b, std::size_t e) {
        for (std::size_t a = b; a < e; ++a) {
            const std::uint32_t* mine = cand.new_ids.data() + a * w;
            const std::uint32_t* mine_end = mine + cand.new_counts[a];
            for (std::size_t j = 0; j < k; ++j) {
                GraphEntry<T>& entry = graph[a * k + j];
                const std::uint32_t x = entry.id;
                if (!(x & NEW_FLAG) || is_empty_slot_masked(x)) continue;
                const std::uint32_t g = x & NEIGHBOUR_ID_MASK;
                if (std::binary_search(mine, mine_end, g)) {
                    // Writing the bare id clears NEW_FLAG.
                    entry.id = g;
                    continue;
                }
                // Checked here, before g's row is read.
                if (g >= n) throw InternalError("neighbour outside the graph");
                const std::uint32_t* theirs = cand.new_ids.data() + std::size_t{g} * w;
                if (std::binary_search(theirs, theirs + cand.new_counts[g], static_cast<std::uint32_t>(a)))
                    entry.id = g;
            }
        }
    });
}

// Merges node a's sampled row of one kind with its reverse list of that kind, sorted and without
// repeats.
void gather_join_candidates(const JoinCandidates& cand, std::size_t a, bool new_kind,
                            std::vector<std::uint32_t>& out) {
    const auto& ids = new_kind ? cand.new_ids : cand.old_ids;
    const auto& counts = new_kind ? cand.new_counts : cand.old_counts;
    const auto& offsets = new_kind ? cand.rev_new_offsets : cand.rev_old_offsets;
    const auto& rev = new_kind ? cand.rev_new_ids : cand.rev_old_ids;
    out.clear();
    const std::uint32_t* fwd = ids.data() + a * cand.mc;
    out.insert(out.end(), fwd, fwd + counts[a]);
    // Skipped when the reverse lists have not been built, which leaves the forward row alone.
    if (a + 1 < offsets.size())
        out.insert(out.end(), rev.begin() + static_cast<std::ptrdiff_t>(offsets[a]),
                   rev.begin() + static_cast<std::ptrdiff_t>(offsets[a + 1]));
    if (out.size() < 2) return;
    sort_ids(out.data(), out.size());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

// ---- Update storage ----

void* update_storage_allocate(std::size_t bytes) {
    // Arrays below one huge page use the plain allocator. Larger ones are aligned to the huge page
    // size so the advice covers whole pages, and update_storage_free must take the same branch for
    // the same byte count.
    if (bytes < HUGE_PAGE_BYTES) return ::operator new(bytes);
    void* p = ::operator new(bytes, std::align_val_t(HUGE_PAGE_BYTES));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Advice only: without huge pages the array works the same.
    ::madvise(p, bytes / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES, MADV_HUGEPAGE);
#endif
    return p;
}

void update_storage_free(void* p, std::size_t bytes) noexcept {
    // Picks the delete that matches the allocation update_storage_allocate chose for this byte
    // count.
    if (bytes < HUGE_PAGE_BYTES)
        ::operator delete(p);
    else
        ::operator delete(p, std::align_val_t(HUGE_PAGE_BYTES));
}

// ---- Local join --------------------------------------------------------------------

namespace {

// Per-worker copies of one node's candidates. ids lists the new ones first, then the old, and
// worst holds each candidate's last list distance. sq, hrow and pass serve only the
// squared-Euclidean matrix path.
template <Real T> struct JoinScratch {
    std::vector<std::uint32_t> fresh, old, ids;
    std::vector<T> worst, norms, sq, hrow;
    std::vector<std::uint32_t> pass;
    // Written whole before they are read: grown without zeroing.
    std::vector<T, UninitAllocator<T>> rows, dots;
    // The candidates' listed ids (flag cleared), one row of `stride` each,
    // padded with the empty id.
    std::vector<std::uint32_t> lists;
    // Row width of lists: k rounded up to a multiple of 8, so k = 30 gives 32.
    std::size_t stride = 0;
};

// Whether a row of `stride` ids (a multiple of 8) holds u: four ids per compare.
bool row_holds(const std::uint32_t* row, std::size_t stride, std::uint32_t u) noexcept {
    using V = std::uint32_t __attribute__((vector_size(16)));
    // Each lane compares its id to u, and a match sets that lane to all ones. The masks are ORed
    // across the row, so any hit leaves a nonzero lane.
    const V want = {u, u, u, u};
    V hit0 = {0, 0, 0, 0}, hit1 = {0, 0, 0, 0};
    for (std::size_t s = 0; s < stride; s += 8) {
        V w0, w1;
        // memcpy loads four ids without needing vector alignment.
        std::memcpy(&w0, row + s, sizeof w0);
        std::memcpy(&w1, row + s + 4, sizeof w1);
        hit0 |= w0 == want;
        hit1 |= w1 == want;
    }
    hit0 |= hit1;
    return (hit0[0] | hit0[1] | hit0[2] | hit0[3]) != 0;
}

// Distance between gathered copies p and q; cosine reads the norms copied in with them.
template <Real T, Dist M>
T block_distance(const KernelSet<T>& K, const JoinScratch<T>& s, std::size_t p, std::size_t q,
                 std::size_t dim) {
    const T* a = s.rows.data() + p * dim;
    const T* b = s.rows.data() + q * dim;
    if constexpr (M == Dist::SquaredEuclidean)
        return K.squared_euclidean(a, b, dim);
    else if constexpr (M == Dist::Manhattan)
        return K.manhattan(a, b, dim);
    else
        return cosine_from_dot(K.dot(a, b, dim), s.norms[p], s.norms[q]);
}

// Asks for the rows and lists of node a's candidates (repeats included).
template <Real T>
void prefetch_join_rows(std::size_t a, std::span<const GraphEntry<T>> graph, std::size_t k,
                        const JoinCandidates& cand, const NNDescent<T>& index) {
    // Prefetches the row and list of each candidate, forward and reverse, new and old. Ids may
    // repeat, since nothing is merged yet.
    const std::size_t n = index.n, row_bytes = index.dim * sizeof(T), list_bytes = k * sizeof(GraphEntry<T>);
    // Out-of-range ids are not prefetched; gathering throws on them.
    const auto ask = [&](std::uint32_t id) {
        if (id >= n) return;
        prefetch_lines(index.vectors_flat.data() + std::size_t{id} * index.dim, row_bytes);
        prefetch_lines(graph.data() + std::size_t{id} * k, list_bytes);
    };
    for (const bool fresh : {true, false}) {
        const auto& ids = fresh ? cand.new_ids : cand.old_ids;
        const auto& counts = fresh ? cand.new_counts : cand.old_counts;
        const auto& offsets = fresh ? cand.rev_new_offsets : cand.rev_old_offsets;
        const auto& rev = fresh ? cand.rev_new_ids : cand.rev_old_ids;
        for (std::size_t i = 0; i < counts[a]; ++i) ask(ids[a * cand.mc + i]);
        if (a + 1 < offsets.size())
            for (std::size_t i = offsets[a]; i < offsets[a + 1]; ++i) ask(rev[i]);
    }
}

// Fills the scratch for node a; returns the number of new candidates.
template <Real T>
std::size_t gather_join_rows(JoinScratch<T>& s, std::size_t a, std::span<const GraphEntry<T>> graph,
                             std::size_t k, const JoinCandidates& cand, const NNDescent<T>& index) {
    // Merged new and old lists for a; one node can be a candidate of both kinds.
    gather_join_candidates(cand, a, true, s.fresh);
    gather_join_candidates(cand, a, false, s.old);
    // Indices below the returned count are new candidates and the rest are old.
    s.ids.assign(s.fresh.begin(), s.fresh.end());
    s.ids.insert(s.ids.end(), s.old.begin(), s.old.end());
    const std::size_t m = s.ids.size(), dim = index.dim;
    const bool cosine = index.metric == Dist::Cosine;
    s.worst.resize(m);
    s.norms.resize(m);
    s.rows.resize(m * dim);
    s.stride = (k + 7) / 8 * 8;
    s.lists.resize(m * s.stride);
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t id = s.ids[i];
        if (id >= index.n) throw InternalError("candidate outside the graph");
        const GraphEntry<T>* list = graph.data() + id * k;
        // Slot k - 1's distance is the bound a pair must meet to be recorded for that list.
        s.worst[i] = list[k - 1].distance;
        std::uint32_t* held = s.lists.data() + i * s.stride;
        // Flags are cleared so that row_holds matches plain ids, and the padding is the empty id.
        for (std::size_t j = 0; j < k; ++j) held[j] = list[j].id & NEIGHBOUR_ID_MASK;
        std::fill(held + k, held + s.stride, EMPTY_NEIGHBOUR);
        s.norms[i] = cosine ? index.norms[id] : T(0);
        // Rows are copied side by side, so the product and the kernels read them contiguously.
        std::copy_n(index.vectors_flat.data() + id * dim, dim, s.rows.data() + i * dim);
    }
    return s.fresh.size();
}

// Joins node a's merged candidates pairwise. For each new p and each later q, the distance is
// compared with both candidates' last list distances, and a record is pushed for each side it
// would improve, unless that side already lists the other. The matrix path computes all these dot
// products at once and uses them to skip pairs or settle a side without the exact distance, but
// every stored record carries the exact kernel value.
template <Real T, Dist M>
void nndescent_local_join(std::size_t a, JoinScratch<T>& s, UpdateArray<T>& updates, JoinPartial<T>& out,
                          std::span<const GraphEntry<T>> graph, std::size_t k, const JoinCandidates& cand,
                          const NNDescent<T>& index, const KernelSet<T>& K) {
    const std::size_t e = gather_join_rows(s, a, graph, k, cand, index);
    const std::size_t m = s.ids.size(), dim = index.dim;
    // There is nothing to join with fewer than two candidates or no new one. As q runs past p over
    // all candidates, only pairs with at least one new member are tried.
    if (m >= 2 && e > 0) {
        const bool matrix = M != Dist::Manhattan && dim >= MATRIX_MIN_DIM && m >= MATRIX_MIN_CANDIDATES;
        if (matrix) {
            s.sq.resize(m);
            // Squared norms, for the distance from the product: |p|^2 + |q|^2 - 2 p.q.
            for (std::size_t i = 0; i < m; ++i)
                s.sq[i] = K.dot(s.rows.data() + i * dim, s.rows.data() + i * dim, dim);
            // Only dots[p][q] for q > p is read: the rows of the new candidates'
            // second half skip the columns before it (the product's values do not
            // depend on how it is cut).
            s.dots.resize(e * m);
            // The product is split only from 28 new candidates. e = 30 gives half = 15, so rows
            // 0..14 take all m columns and rows 15..29 only columns 15 onward, written at offset
            // 15 * m + 15 with row length m.
            const std::size_t half = e >= 2 * MATRIX_MIN_SPLIT ? e / 2 : e;
            gemm_abt(half, m, dim, s.rows.data(), dim, s.rows.data(), dim, s.dots.data(), m);
            if (half < e)
                gemm_abt(e - half, m - half, dim, s.rows.data() + half * dim, dim, s.rows.data() + half * dim,
                         dim, s.dots.data() + half * m + half, m);
        }
        // The pairs tried are the sum over p < e of m - p - 1. For m = 10 and e = 4 that is 40 -
        // 10 = 30 = 9 + 8 + 7 + 6.
        out.pairs_evaluated += m * e - e * (e + 1) / 2;
        // How far the product's squared distance may lie from the exact kernel's,
        // per unit of sq[p] + sq[q]: both sums of `dim` products, each within
        // dim units of rounding of the sum of its terms' sizes, with room to spare.
        const T margin_scale = T(4 * dim + 16) * std::numeric_limits<T>::epsilon();
        const auto held = [&](std::size_t i, std::uint32_t u) {
            return row_holds(s.lists.data() + i * s.stride, s.stride, u);
        };
        // Squared Euclidean on the matrix path: the product's values of one row
        // at once, and the pairs that pass the test listed without a branch.
        constexpr bool sifted = M == Dist::SquaredEuclidean;
        if (sifted && matrix) {
            s.hrow.resize(m);
            s.pass.resize(m);
        }
        for (std::size_t p = 0; p < e; ++p) {
            const T wp = s.worst[p];
            std::size_t tried = m - (p + 1);
            if (sifted && matrix) {
                const T sqp = s.sq[p];
                const T* drow = s.dots.data() + p * m;
                T* hrow = s.hrow.data();
                for (std::size_t q = p + 1; q < m; ++q) {
                    const T h = sqp + s.sq[q] - T(2) * drow[q];
                    // Rounding can push the difference below zero, so it is clamped.
                    hrow[q] = h > T(0) ? h : T(0);
                }
                std::uint32_t* pass = s.pass.data();
                const T* worst = s.worst.data();
                std::size_t count = 0;
                for (std::size_t q = p + 1; q < m; ++q) {
                    pass[count] = static_cast<std::uint32_t>(q);
                    // Every q is written, and the count advances only when q could enter either
                    // list, which leaves the passing indices first in pass.
                    count += !((hrow[q] > wp) & (hrow[q] > worst[q]));
                }
                tried = count;
            }
            for (std::size_t t = 0; t < tried; ++t) {
                const std::size_t q = sifted && matrix ? s.pass[t] : p + 1 + t;
                // A candidate sampled both as new and as old would otherwise pair with itself.
                if (s.ids[q] == s.ids[p]) continue;
                const T wq = s.worst[q];
                T h;
                // Whether the target of each side lists the other already; a
                // record for such a neighbour is counted as emitted but not
                // stored: its target's list changes only when the chunk's records
                // are applied, and there it would be refused.
                bool held_p = false, held_q = false, known = false;
                if (matrix) {
                    if constexpr (M == Dist::Cosine) {
                        h = cosine_from_dot(s.dots[p * m + q], s.norms[p], s.norms[q]);
                        // When the product's value lies beyond both bounds, the pair is skipped
                        // without the exact distance.
                        if (h > wp && h > wq) continue;
                    } else {
                        h = s.hrow[q];  // passed the test above
                    }
                    if constexpr (M == Dist::SquaredEuclidean) {
                        // Each side emits, or does not, for certain unless the
                        // product's value lies near its worst; the exact distance is
                        // needed only then, or for a record to store.
                        const T margin = margin_scale * (s.sq[p] + s.sq[q]);
                        // 1 means certainly within the bound, 0 certainly beyond, and 2 too near
                        // to tell. With wp = 10, h = 9.99 and margin 0.02 the side is 2.
                        const int side_p = h + margin <= wp ? 1 : h - margin > wp ? 0 : 2;
                        const int side_q = h + margin <= wq ? 1 : h - margin > wq ? 0 : 2;
                        if (side_p != 2 && side_q != 2) {
                            held_p = side_p == 1 && held(p, s.ids[q]);
                            held_q = side_q == 1 && held(q, s.ids[p]);
                            // Neither side has a record to store, so only the emitting sides are
                            // counted and no exact distance is computed.
                            if ((side_p == 0 || held_p) && (side_q == 0 || held_q)) {
                                out.emitted += static_cast<std::uint64_t>(side_p + side_q);
                                continue;
                            }
                            known = true;  // a side not sure to emit is never tested below
                        }
                    }
                    // Stored records and the comparisons below use the exact kernel value, not the
                    // product's.
                    h = block_distance<T, M>(K, s, p, q, dim);
                } else {
                    h = block_distance<T, M>(K, s, p, q, dim);
                    if (h > wp && h > wq) continue;
                }
                if (h <= wp) {
                    ++out.emitted;
                    // Record for target p with neighbour q, kept unless q is already in p's
                    // gathered list.
                    if (!(known ? held_p : held(p, s.ids[q]))) updates.push_back({s.ids[p], s.ids[q], h});
                }
                if (h <= wq) {
                    ++out.emitted;
                    if (!(known ? held_q : held(q, s.ids[p]))) updates.push_back({s.ids[q], s.ids[p], h});
                }
            }
        }
    }
    // Counted for every node, including those with nothing to join.
    out.candidate_len_sum += m;
    out.nodes_processed += 1;
    out.candidate_len_max = std::max<std::uint64_t>(out.candidate_len_max, m);
}

}  // namespace

// Runs the local join for nodes [start, end) in jobs of 256 nodes, so 1000 nodes make 4 jobs. Job
// j writes only parts[j] and counts[j], and the counts are summed afterwards in job order, so the
// records and totals do not depend on the workers. parts only grows; used says how many of them
// hold this chunk's records.
template <Real T>
void local_join_fold(std::size_t start, std::size_t end, std::span<const GraphEntry<T>> graph, std::size_t k,
                     const JoinCandidates& cand, const NNDescent<T>& index, JoinPartial<T>& out) {
    out.candidate_len_sum = out.nodes_processed = out.candidate_len_max = out.pairs_evaluated = out.emitted =
        0;
    const std::size_t nodes = end > start ? end - start : 0;
    const std::size_t jobs = (nodes + JOIN_JOB_NODES - 1) / JOIN_JOB_NODES;
    if (out.parts.size() < jobs) out.parts.resize(jobs);
    out.used = jobs;
    std::vector<JoinPartial<T>> counts(jobs);
    const KernelSet<T>& K = kernels<T>();
    with_metric(index.metric, [&]<Dist M>() {
        parallel_for_each(jobs, [&](std::size_t j) {
            UpdateArray<T>& updates = out.parts[j];
            updates.clear();
            // Reserved from the size the previous chunk suggested, but never below JOIN_RESERVE.
            updates.reserve(std::max(JOIN_RESERVE, out.expected_per_job));
            // One scratch per worker, kept from job to job and chunk to chunk.
            thread_local JoinScratch<T> s;
            const std::size_t b = start + j * JOIN_JOB_NODES, e = std::min(end, b + JOIN_JOB_NODES);
            for (std::size_t a = b; a < e; ++a) {
                // The next node's rows and lists are asked for while this one joins.
                if (a + 1 < e) prefetch_join_rows(a + 1, graph, k, cand, index);
                nndescent_local_join<T, M>(a, s, updates, counts[j], graph, k, cand, index, K);
            }
            // What a rare long candidate list grew is not kept beyond its job.
            if (s.dots.capacity() > SCRATCH_KEEP / sizeof(T)) decltype(s.dots)().swap(s.dots);
            if (s.rows.capacity() > SCRATCH_KEEP / sizeof(T)) decltype(s.rows)().swap(s.rows);
        });
    });
    for (const JoinPartial<T>& c : counts) {
        out.candidate_len_sum += c.candidate_len_sum;
        out.nodes_processed += c.nodes_processed;
        out.candidate_len_max = std::max(out.candidate_len_max, c.candidate_len_max);
        out.pairs_evaluated += c.pairs_evaluated;
        out.emitted += c.emitted;
    }
}

// Orders the chunk's records by target while keeping job order among records of one target, so
// each target's records form one contiguous run in an order the workers do not affect.
template <Real T>
void sort_updates_by_target(const JoinPartial<T>& part, std::size_t n, UpdateArray<T>& sorted) {
    // at[j] is where job j's records start in the concatenation.
    std::vector<std::size_t> at(part.used + 1, 0);
    for (std::size_t j = 0; j < part.used; ++j) at[j + 1] = at[j] + part.parts[j].size();
    const std::size_t total = at[part.used];
    // Fresh pages of a large array cost more than the sort: the array is kept
    // from chunk to chunk, grown with room to spare and never copied.
    sorted.clear();
    // Grown with a quarter to spare, so 8,000,000 records reserve 10,000,000.
    if (sorted.capacity() < total) sorted.reserve(total + total / 4);
    sorted.resize(total);
    // Every target is checked before the scatter uses it as an index.
    parallel_for_each(part.used, [&](std::size_t j) {
        for (const GraphUpdate<T>& u : part.parts[j])
            if (u.target >= n) throw InternalError("graph update target out of range");
    });
    // With nothing to order, the jobs are copied in order.
    if (total < 2 || n < 2) {
        parallel_for_each(part.used, [&](std::size_t j) {
            std::copy(part.parts[j].begin(), part.parts[j].end(),
                      sorted.begin() + static_cast<std::ptrdiff_t>(at[j]));
        });
        return;
    }
    // One stable scatter by the high bits of the target, from the job arrays
    // in job order; then each bucket, a run of 2^low targets, sorted stably by
    // the low bits on its own. The order does not depend on the workers.
    const unsigned bits = static_cast<unsigned>(std::bit_width(n - 1));
    const unsigned high = std::min(bits, RADIX_BITS);
    const unsigned low = bits - high;
    const std::size_t buckets = std::size_t{1} << high;
    const std::size_t blocks = part.used;
    std::vector<std::size_t> count(blocks * buckets, 0);
    parallel_for_each(blocks, [&](std::size_t b) {
        std::size_t* c = count.data() + b * buckets;
        for (const GraphUpdate<T>& u : part.parts[b]) ++c[u.target >> low];
    });
    std::vector<std::size_t> start(buckets + 1, 0);
    std::size_t running = 0;
    // Offsets run bucket by bucket and, within a bucket, job by job, so job 0's records come
    // before job 1's and the scatter keeps job order.
    for (std::size_t d = 0; d < buckets; ++d) {
        start[d] = running;
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t c = count[b * buckets + d];
            count[b * buckets + d] = running;
            running += c;
        }
    }
    start[buckets] = running;
    parallel_for_each(blocks, [&](std::size_t b) {
        std::size_t* c = count.data() + b * buckets;
        for (const GraphUpdate<T>& u : part.parts[b]) sorted[c[u.target >> low]++] = u;
    });
    // With no low bits each bucket holds one target and is already in order.
    if (low == 0) return;
    const std::uint32_t mask = (std::uint32_t{1} << low) - 1;
    parallel_for_each(buckets, [&](std::size_t d) {
        const std::size_t lo = start[d], m = start[d + 1] - lo;
        if (m < 2) return;
        GraphUpdate<T>* run = sorted.data() + lo;
        // Above 16 low bits a counting array would exceed 65536 entries, so the comparison sort is
        // used instead.
        if (low > 16) {
            std::stable_sort(run, run + m, [](const GraphUpdate<T>& a, const GraphUpdate<T>& b) {
                return a.target < b.target;
            });
            return;
        }
        thread_local std::vector<GraphUpdate<T>> tmp;
        thread_local std::vector<std::size_t> cnt;
        tmp.assign(run, run + m);
        // Counting sort: cnt[v + 1] counts low bits v, the prefix sums turn those counts into
        // start positions, and the copy keeps equal keys in order.
        cnt.assign(std::size_t{mask} + 2, 0);
        for (std::size_t i = 0; i < m; ++i) ++cnt[(tmp[i].target & mask) + 1];
        for (std::size_t v = 0; v <= mask; ++v) cnt[v + 1] += cnt[v];
        for (std::size_t i = 0; i < m; ++i) run[cnt[tmp[i].target & mask]++] = tmp[i];
    });
}

namespace {
// Applies one run of records that share a target and returns how many graph_list_insert accepted.
// If no record is within the list's last distance, the list is left alone without any insert call.
template <Real T>
std::uint64_t insert_graph_updates(std::span<const GraphUpdate<T>> run, std::span<GraphEntry<T>> graph,
                                   std::size_t k) {
    const std::size_t t = run.front().target;
    const std::span<GraphEntry<T>> list = graph.subspan(t * k, k);
    bool any = false;
    for (const GraphUpdate<T>& u : run)
        if (u.distance <= list[k - 1].distance) {
            any = true;
            break;
        }
    if (!any) return 0;
    std::uint64_t accepted = 0;
    // Records go in the run's order, which is job order, so how ties resolve does not depend on
    // the workers.
    for (const GraphUpdate<T>& u : run) accepted += graph_list_insert(list, u.neighbour, u.distance) ? 1 : 0;
    return accepted;
}
}  // namespace

// Applies target-sorted records to the graph in parallel and returns the total accepted.
template <Real T>
std::uint64_t nndescent_apply_updates(std::span<const GraphUpdate<T>> sorted, std::span<GraphEntry<T>> graph,
                                      std::size_t k) {
    if (sorted.empty()) return 0;
    if (k == 0) throw InternalError("NN-Descent lists need at least one slot");
    // Lists have k slots each, so the graph's size fixes n.
    const std::size_t n = graph.size() / k;
    std::atomic<std::uint64_t> accepted{0};
    // Each range handles the runs that start inside it, to their ends.
    parallel_for_ranges(sorted.size(), 4096, [&](std::size_t b, std::size_t e) {
        // A range whose first record continues the previous range's run skips that run, because
        // the run belongs to the range where it starts, which follows it past its own end. So each
        // target's list is written by one range only.
        std::size_t i = b;
        while (i < e && i > 0 && sorted[i].target == sorted[i - 1].target) ++i;
        std::uint64_t mine = 0;
        while (i < e) {
            std::size_t j = i + 1;
            while (j < sorted.size() && sorted[j].target == sorted[i].target) ++j;
            // Checked before the list is sliced out of the graph.
            if (sorted[i].target >= n) throw InternalError("graph update target out of range");
            mine += insert_graph_updates(sorted.subspan(i, j - i), graph, k);
            i = j;
        }
        // Each range adds its own total once.
        if (mine) accepted.fetch_add(mine, std::memory_order_relaxed);
    });
    return accepted.load();
}

// ---- Diversification ---------------------------------------------------------------

template <Real T>
std::vector<std::uint32_t> nndescent_query_graph(std::span<const GraphEntry<T>> graph, std::size_t k,
                                                 const NNDescent<T>& index, std::uint64_t seed,
                                                 double diversify_prob) {
    // Builds the search graph: each node's own list plus the nodes that list it, pruned by the
    // diversification. Ids must already be free of NEW_FLAG, as the build makes them.
    const std::size_t n = index.n;
    std::vector<std::uint32_t> out(graph.size());
    // With a probability that is zero, negative or NaN, the lists are copied as they are.
    if (!(diversify_prob > 0)) {
        for (std::size_t i = 0; i < graph.size(); ++i) out[i] = graph[i].id;
        return out;
    }
    if (k == 0) throw InternalError("NN-Descent lists need at least one slot");
    // Reverse lists, sources ascending within each.
    std::vector<std::size_t> offsets(n + 1, 0);
    for (std::size_t i = 0; i < graph.size(); ++i) {
        const std::uint32_t c = graph[i].id;
        if (c == EMPTY_NEIGHBOUR) continue;
        if (c >= n) throw InternalError("neighbour outside the graph");
        // Counted at c + 1, so after the prefix sum offsets[c] is where c's sources start.
        ++offsets[c + 1];
    }
    for (std::size_t c = 0; c < n; ++c) offsets[c + 1] += offsets[c];
    std::vector<ScoredId<T>> rev(offsets[n]);
    {
        std::vector<std::size_t> cursor(offsets.begin(), offsets.end() - 1);
        for (std::size_t a = 0; a < n; ++a) {
            check_interrupt_every(a);
            for (std::size_t j = 0; j < k; ++j) {
                const GraphEntry<T>& e = graph[a * k + j];
                if (e.id == EMPTY_NEIGHBOUR) continue;
                rev[cursor[e.id]++] = ScoredId<T>{e.distance, static_cast<std::uint32_t>(a)};
            }
        }
    }
    std::fill(out.begin(), out.end(), EMPTY_NEIGHBOUR);
    with_metric(index.metric, [&]<Dist M>() {
        parallel_for_each(n, [&](std::size_t c) {
            std::vector<ScoredId<T>> cands, kept, aside;
            cands.reserve(2 * k);
            kept.reserve(k);
            for (std::size_t j = 0; j < k; ++j) {
                const GraphEntry<T>& e = graph[c * k + j];
                // Self entries and empty slots are dropped.
                if (e.id != EMPTY_NEIGHBOUR && e.id != c) cands.push_back({e.distance, e.id});
            }
            for (std::size_t r = offsets[c]; r < offsets[c + 1]; ++r)
                if (rev[r].id != c) cands.push_back(rev[r]);
            if (cands.empty()) return;
            std::sort(cands.begin(), cands.end(), [](const ScoredId<T>& x, const ScoredId<T>& y) {
                if (x.id != y.id) return x.id < y.id;
                return distance_less(x.distance, y.distance);
            });
            // After the sort by id and then distance, unique keeps each id's smallest distance.
            cands.erase(std::unique(cands.begin(), cands.end(),
                                    [](const ScoredId<T>& x, const ScoredId<T>& y) { return x.id == y.id; }),
                        cands.end());
            // Stable, so equal distances keep ascending id order.
            std::stable_sort(cands.begin(), cands.end(), [](const ScoredId<T>& x, const ScoredId<T>& y) {
                return distance_less(x.distance, y.distance);
            });
            // The nearest candidate is always kept.
            kept.push_back(cands[0]);
            if (cands.size() > 1 && kept.size() < k) {
                // Seeded by node, so each node's draws are the same however the work is split.
                Xoshiro256PlusPlus gen(seed + c);
                for (std::size_t i = 1; i < cands.size() && kept.size() < k; ++i) {
                    const ScoredId<T> v = cands[i];
                    const Scorer<T, M> sc = stored_scorer<T, M>(index, v.id);
                    bool survives = true;
                    for (const ScoredId<T>& m : kept) {
                        // v is dropped with probability diversify_prob when it lies farther from c
                        // than from some kept node m. The draw is made only when that test holds.
                        if (v.distance > sc.one(m.id) && diversify_prob > uniform01(gen)) {
                            survives = false;
                            break;
                        }
                    }
                    (survives ? kept : aside).push_back(v);
                }
            }
            // Dropped candidates refill the free slots, nearest first.
            for (std::size_t i = 0; i < aside.size() && kept.size() < k; ++i) kept.push_back(aside[i]);
            std::stable_sort(kept.begin(), kept.end(), [](const ScoredId<T>& x, const ScoredId<T>& y) {
                return distance_less(x.distance, y.distance);
            });
            // Slots past the kept count stay empty.
            for (std::size_t j = 0; j < kept.size(); ++j) out[c * k + j] = kept[j].id;
        });
    });
    return out;
}

// ---- Statistics --------------------------------------------------------------------

std::string nndescent_breakdown(const NnDescentBuildStats& s, std::size_t n, std::size_t k) {
    std::string out =
        "\nNN-Descent build breakdown (n=" + std::to_string(n) + ", k=" + std::to_string(k) + "):\n";
    const std::pair<const char*, std::chrono::nanoseconds> phases[] = {
        {"forest build", s.forest_time}, {"graph seeding", s.seeding_time}, {"candidates", s.candidates_time},
        {"mark old", s.mark_old_time},   {"local join", s.local_join_time}, {"radix sort", s.radix_sort_time},
        {"apply updates", s.apply_time}};
    double total = 0;
    for (const auto& p : phases) total += seconds(p.second);
    // A zero total is replaced by the smallest positive double, so the percentages stay finite.
    const double denom = std::max(total, std::numeric_limits<double>::min());
    char buf[160];
    for (const auto& p : phases) {
        const double t = seconds(p.second);
        std::snprintf(buf, sizeof buf, "  %-22s %9.3f s  %5.1f%%\n", p.first, t, t * 100.0 / denom);
        out += buf;
    }
    std::snprintf(buf, sizeof buf, "  %-22s %9.3f s\n", "total", total);
    out += buf;
    // Share of emitted records that were accepted, or 0 when none were emitted.
    const double share = s.updates_emitted == 0 ? 0.0
                                                : static_cast<double>(s.updates_accepted) * 100.0 /
                                                      static_cast<double>(s.updates_emitted);
    out += "  updates: " + group_digits(s.updates_emitted) + " emitted, " + group_digits(s.updates_accepted) +
           " accepted (" + fixed(share, 2) + "%)\n";
    if (s.nodes_processed > 0) {
        out += "  merged candidate list: mean " +
               fixed(static_cast<double>(s.candidate_len_sum) / static_cast<double>(s.nodes_processed), 1) +
               ", max " + std::to_string(s.candidate_len_max) + "\n";
        out += "  candidate pairs evaluated: " + group_digits(s.pairs_evaluated) + "\n";
    }
    return out;
}

// ---- Driver ------------------------------------------------------------------------

template <Real T>
NNDescent<T> nndescent_build(RowMatrix<T> data, Dist metric, std::optional<std::size_t> k_opt,
                             std::optional<std::size_t> max_candidates, std::optional<std::size_t> max_iter,
                             std::optional<std::size_t> n_trees, T delta, T diversify_prob,
                             std::uint64_t seed, bool verbose) {
    const std::size_t n = data.nrows, dim = data.ncols;
    // Settings are derived from n wherever they were not given.
    const NnDescentSettings set = nndescent_defaults(n, k_opt, max_candidates, max_iter, n_trees);
    // Each of these would leave the build reading a slot or a tree that is not there.
    if (set.k == 0) throw RoutineError("NN-Descent needs k of at least 1");
    if (set.max_candidates == 0) throw RoutineError("NN-Descent needs max_candidates of at least 1");
    if (set.n_trees == 0) throw RoutineError("NN-Descent needs n_trees of at least 1");
    if (n > MAX_DESCENT_NODES)
        throw RoutineError("NN-Descent indexes hold at most " + group_digits(MAX_DESCENT_NODES) +
                           " rows, not " + group_digits(n));
    const std::size_t k = set.k, mc = set.max_candidates;

    NNDescent<T> ix;
    ix.vectors_flat = std::move(data.data);
    ix.dim = dim;
    ix.n = n;
    ix.k = k;
    ix.metric = metric;
    // Row norms are kept only for cosine.
    if (metric == Dist::Cosine) ix.norms = collect_row_norms(ix.vectors_flat.data(), n, dim);

    NnDescentBuildStats stats;
    auto t0 = Clock::now();
    ix.forest = nndescent_build_forest<T>(ix.vectors_flat, n, dim, metric, set.n_trees, seed);
    stats.forest_time = Clock::now() - t0;
    say(verbose, "Built forest: " + format_duration(stats.forest_time) + "\n");

    ix.original_ids.resize(n);
    // Stored rows keep the caller's order, so each original id is its position.
    std::iota(ix.original_ids.begin(), ix.original_ids.end(), std::size_t{0});
    say(verbose,
        "Running NN-Descent: " + group_digits(n) + " samples, max_candidates=" + std::to_string(mc) + "\n");

    t0 = Clock::now();
    // Seeding reads ix.forest, so it must follow the forest build.
    std::vector<GraphEntry<T>> graph = nndescent_seed_graph(ix, k);
    stats.seeding_time = Clock::now() - t0;
    say(verbose, "Seeded graph from forest: " + format_duration(stats.seeding_time) + "\n");

    constexpr std::uint64_t budget = nndescent_update_budget<T>();
    // The first chunk comes from the estimate; later ones follow the records each chunk emitted.
    std::size_t chunk = nndescent_initial_chunk(budget, n, mc);
    say(verbose,
        " Starting chunk size " + group_digits(chunk) + " for memory-bounded updates (200 MiB budget)\n");

    {
        // Sampled rows never hold more ids than a list has slots.
        JoinCandidates cand(n, std::min(mc, k));
        JoinPartial<T> part;
        UpdateArray<T> sorted;
        const std::span<GraphEntry<T>> g(graph);
        // Each iteration samples candidates, builds their reverse lists, flags sampled entries
        // old, then joins and applies updates chunk by chunk. The updates of one chunk are applied
        // before the next chunk is joined, so later chunks read the improved lists.
        for (std::size_t it = 1; it <= set.max_iter; ++it) {
            check_interrupt();
            say(verbose, " Preparing candidates for iter " + std::to_string(it) + "\n");
            t0 = Clock::now();
            // One seed per iteration: seed, seed + 1, and so on.
            nndescent_sample_candidates<T>(g, n, k, seed + (it - 1), cand);
            build_reverse_candidates(cand.new_ids, cand.new_counts, cand.mc, n, cand.rev_new_offsets,
                                     cand.rev_new_ids);
            build_reverse_candidates(cand.old_ids, cand.old_counts, cand.mc, n, cand.rev_old_offsets,
                                     cand.rev_old_ids);
            stats.candidates_time += Clock::now() - t0;
            t0 = Clock::now();
            // Runs after sampling, since it reads this iteration's new rows.
            nndescent_mark_old<T>(g, k, cand);
            stats.mark_old_time += Clock::now() - t0;
            say(verbose, " Processing updates for iter " + std::to_string(it) + "\n");

            std::uint64_t accepted = 0;
            std::size_t chunks = 0;
            for (std::size_t start = 0; start < n;) {
                const std::size_t end = std::min(n, start + chunk);
                t0 = Clock::now();
                local_join_fold<T>(start, end, g, k, cand, ix, part);
                stats.local_join_time += Clock::now() - t0;
                // emitted counts every record a side would emit, stored or not, and drives the
                // chunk size.
                const std::size_t emitted = part.emitted;
                stats.updates_emitted += emitted;
                stats.candidate_len_sum += part.candidate_len_sum;
                stats.nodes_processed += part.nodes_processed;
                stats.pairs_evaluated += part.pairs_evaluated;
                stats.candidate_len_max = std::max(stats.candidate_len_max, part.candidate_len_max);
                t0 = Clock::now();
                sort_updates_by_target(part, n, sorted);
                stats.radix_sort_time += Clock::now() - t0;
                if (!sorted.empty()) {
                    t0 = Clock::now();
                    accepted += nndescent_apply_updates<T>(sorted, g, k);
                    stats.apply_time += Clock::now() - t0;
                }
                // The next chunk is sized from this chunk's records per node.
                chunk = nndescent_next_chunk(budget, n, chunk, end - start, emitted);
                // Room for what the next jobs will likely write, so that they rarely grow.
                part.expected_per_job = static_cast<std::size_t>(
                    std::min<double>(static_cast<double>(part.update_count()) /
                                         static_cast<double>(end - start) * 1.25 * JOIN_JOB_NODES,
                                     static_cast<double>(budget)));
                ++chunks;
                start = end;
            }
            say(verbose,
                "  " + std::to_string(chunks) + " chunks, next chunk size " + std::to_string(chunk) + "\n");
            stats.updates_accepted += accepted;
            // Accepted updates per sampled slot: n = 10,000, mc = 30 and 4,500 accepted give
            // 0.015.
            const T rate = static_cast<T>(accepted) / static_cast<T>(saturating_mul(mc, n));
            say(verbose, "  Iter " + std::to_string(it) + ": " + group_digits(accepted) +
                             " edge updates (rate=" + fixed(static_cast<double>(rate), 4) + ")\n");
            // Stops once the rate falls below delta; a delta of 0.001 keeps going at 0.015.
            if (delta > rate) {
                say(verbose, "  Converged after " + std::to_string(it) + " iterations\n");
                ix.converged = true;
                break;
            }
        }
    }
    if (verbose) {
        const std::string table = nndescent_breakdown(stats, n, k);
        // One line per write, as every progress line goes out.
        std::size_t from = 0;
        while (from < table.size()) {
            // A last line without a newline is written as it is.
            const std::size_t nl = table.find('\n', from);
            const std::size_t to = nl == std::string::npos ? table.size() : nl + 1;
            write_stdout(std::string_view(table).substr(from, to - from));
            from = to;
        }
    }

    // Flags come off first, because nndescent_query_graph expects plain ids.
    strip_new_flags(std::span<GraphEntry<T>>(graph));
    ix.query_graph = nndescent_query_graph<T>(graph, k, ix, seed, static_cast<double>(diversify_prob));
    ix.graph = std::move(graph);
    // Computed from the rows and forest already held by ix.
    ix.forest_rows = nndescent_forest_rows(ix);
    return ix;
}

// Maps each stored row to its position in the forest's own copy, so original ids {2, 0, 1} give
// {1, 2, 0}. An empty result means the forest and the rows disagree in shape, size, ids or values.
template <Real T> std::vector<std::uint32_t> nndescent_forest_rows(const NNDescent<T>& ix) {
    return std::visit(
        [&](const auto& forest) {
            std::vector<std::uint32_t> at;
            const std::size_t n = ix.n, dim = ix.dim;
            if (forest.n != n || forest.dim != dim || forest.original_ids.size() != n ||
                n > std::numeric_limits<std::uint32_t>::max())
                return at;
            const std::size_t values = checked_mul(n, dim);
            if (ix.vectors_flat.size() != values || forest.vectors_flat.size() != values) return at;
            // The largest value marks rows not met yet, so a repeated id is caught.
            at.assign(n, std::numeric_limits<std::uint32_t>::max());
            for (std::size_t p = 0; p < n; ++p) {
                const std::size_t id = forest.original_ids[p];
                // Each row once, with the very same values (bit for bit). Rows
                // of no columns have no storage to compare.
                if (id >= n || at[id] != std::numeric_limits<std::uint32_t>::max() ||
                    (dim != 0 && std::memcmp(forest.vectors_flat.data() + p * dim,
                                             ix.vectors_flat.data() + id * dim, dim * sizeof(T)) != 0))
                    return std::vector<std::uint32_t>{};
                at[id] = static_cast<std::uint32_t>(p);
            }
            return at;
        },
        ix.forest);
}

template <Real T>
NNDescent<T> build_nndescent_index(RowMatrix<T> data, std::string_view metric, T delta, T diversify_prob,
                                   std::optional<std::size_t> k, std::optional<std::size_t> max_iter,
                                   std::optional<std::size_t> max_candidates,
                                   std::optional<std::size_t> n_trees, std::uint64_t seed, bool verbose) {
    const Dist m = resolve_metric(metric);
    NNDescent<T> ix = nndescent_build<T>(std::move(data), m, k, max_candidates, max_iter, n_trees, delta,
                                         diversify_prob, seed, verbose);
    nndescent_advise_search_memory(ix);
    return ix;
}

// Moves the search-time arrays of the index and its forest to huge pages. split_data is moved only
// where the forest type has it.
template <Real T> void nndescent_advise_search_memory(const NNDescent<T>& ix) noexcept {
    move_to_huge_pages(ix.vectors_flat);
    move_to_huge_pages(ix.query_graph);
    move_to_huge_pages(ix.forest_rows);
    std::visit(
        [](const auto& f) {
            move_to_huge_pages(f.vectors_flat);
            move_to_huge_pages(f.nodes);
            move_to_huge_pages(f.leaf_indices);
            move_to_huge_pages(f.original_ids);
            if constexpr (requires { f.split_data; }) move_to_huge_pages(f.split_data);
        },
        ix.forest);
}

// Explicit instantiations for float and double.
#define BREVANTA_NNDESCENT(T)                                                                                \
    template Forest<T> nndescent_build_forest<T>(std::span<const T>, std::size_t, std::size_t, Dist,         \
                                                 std::size_t, std::uint64_t);                                \
    template std::vector<GraphEntry<T>> nndescent_seed_graph<T>(const NNDescent<T>&, std::size_t);           \
    template std::vector<std::uint32_t> nndescent_forest_rows<T>(const NNDescent<T>&);                       \
    template void nndescent_advise_search_memory<T>(const NNDescent<T>&) noexcept;                           \
    template void nndescent_leaf_join<T>(std::span<const std::uint32_t>, std::span<GraphEntry<T>>,           \
                                         std::size_t, const NNDescent<T>&);                                  \
    template void nndescent_sample_candidates<T>(std::span<const GraphEntry<T>>, std::size_t, std::size_t,   \
                                                 std::uint64_t, JoinCandidates&);                            \
    template void nndescent_mark_old<T>(std::span<GraphEntry<T>>, std::size_t, const JoinCandidates&);       \
    template void local_join_fold<T>(std::size_t, std::size_t, std::span<const GraphEntry<T>>, std::size_t,  \
                                     const JoinCandidates&, const NNDescent<T>&, JoinPartial<T>&);           \
    template void sort_updates_by_target<T>(const JoinPartial<T>&, std::size_t, UpdateArray<T>&);            \
    template std::uint64_t nndescent_apply_updates<T>(std::span<const GraphUpdate<T>>,                       \
                                                      std::span<GraphEntry<T>>, std::size_t);                \
    template std::vector<std::uint32_t> nndescent_query_graph<T>(                                            \
        std::span<const GraphEntry<T>>, std::size_t, const NNDescent<T>&, std::uint64_t, double);            \
    template NNDescent<T> nndescent_build<T>(RowMatrix<T>, Dist, std::optional<std::size_t>,                 \
                                             std::optional<std::size_t>, std::optional<std::size_t>,         \
                                             std::optional<std::size_t>, T, T, std::uint64_t, bool);         \
    template NNDescent<T> build_nndescent_index<T>(                                                          \
        RowMatrix<T>, std::string_view, T, T, std::optional<std::size_t>, std::optional<std::size_t>,        \
        std::optional<std::size_t>, std::optional<std::size_t>, std::uint64_t, bool);
BREVANTA_NNDESCENT(float)
BREVANTA_NNDESCENT(double)
#undef BREVANTA_NNDESCENT

}  // namespace brevanta
