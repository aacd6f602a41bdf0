/*
 * Answers nearest-neighbour queries against an LSH index. For each table, the query's projections
 * give a home bucket code and up to n_probe neighbouring codes, ordered by how near the query lies
 * to each slot boundary. The rows in those buckets are scored against the query and the best k are
 * kept. A thread-local bitset makes each row count once per search across tables and probes, so
 * the candidate cap counts distinct rows. When every visited bucket is empty, a sample of at most
 * FALLBACK_ROWS rows is scored instead and the answer is marked as missed. The two query drivers
 * run one search per row in parallel and report the share of misses.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "../utils/dist.hpp"
#include "../utils/error.hpp"
#include "../utils/format.hpp"
#include "../utils/heap_structs.hpp"
#include "../utils/parallelism.hpp"
#include "../utils/rng.hpp"
#include "lsh.hpp"

namespace brevanta {

namespace {

// Rows the fallback scores when no bucket held one.
constexpr std::size_t FALLBACK_ROWS = 1000;
// Each projection adds at most one up flip and one down flip, so this holds the flips of a table
// of up to LSH_MAX_BITS_PER_HASH projections.
constexpr std::size_t MAX_FLIPS = 2 * LSH_MAX_BITS_PER_HASH;

// The rows one search has scored: a bit per stored row and the list of the
// bits set. One per thread, shared by both precisions.
struct VisitScratch {
    // All bits are zero between borrows. The array only grows, so the largest row count seen on
    // the thread sets its size.
    std::vector<std::uint64_t> bits;
    // Rows in the order they were first marked; its size is the number of distinct rows met so
    // far.
    std::vector<std::uint32_t> touched;
    // Set while a borrow is live, so a second borrow on the same thread throws instead of sharing
    // the bits.
    bool borrowed = false;
};

// Exclusive use of the thread's scratch for one search. Every bit the search
// set is cleared when the borrow ends, on every path out, failures included:
// a bit left set would make every later search on this thread skip that row.
class VisitBorrow {
public:
    // Sizes the bits for n rows: n = 130 gives (130 + 63) / 64 = 3 words. New words are zero and
    // older ones were cleared by the previous borrow, so every bit starts clear.
    explicit VisitBorrow(std::size_t n) : s_(state()) {
        if (s_.borrowed) throw InternalError("LSH search scratch is already borrowed on this thread");
        const std::size_t words = (n + 63) / 64;
        if (s_.bits.size() < words) s_.bits.resize(words, 0);
        s_.touched.clear();
        s_.borrowed = true;
    }
    ~VisitBorrow() {
        // Clears only the bits this search set, so the cost follows the rows met rather than n.
        for (const std::uint32_t p : s_.touched) s_.bits[p >> 6] &= ~(std::uint64_t{1} << (p & 63));
        s_.touched.clear();
        s_.borrowed = false;
    }
    VisitBorrow(const VisitBorrow&) = delete;
    VisitBorrow& operator=(const VisitBorrow&) = delete;

    // Marks p; true when it was not marked before.
    bool mark(std::uint32_t p) {
        // The bit is p % 64 of word p / 64, so p = 70 is bit 6 of word 1. p must lie below the n
        // given at construction.
        std::uint64_t& w = s_.bits[p >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (p & 63);
        if (w & bit) return false;
        w |= bit;
        s_.touched.push_back(p);
        return true;
    }
    std::size_t count() const noexcept { return s_.touched.size(); }

private:
    // Function-local and not templated, so float and double searches on one thread share one
    // scratch, created on first use.
    static VisitScratch& state() {
        thread_local VisitScratch s;
        return s;
    }
    VisitScratch& s_;
};

// One projection moved one slot up (delta > 0) or down, and how far the query
// lies from the boundary it crosses.
template <Real T> struct Flip {
    T gap;
    std::uint32_t j;
    // Plus or minus 2^(j * slot_bits); added to a packed code, it moves field j by one slot.
    std::int64_t delta;
};

// Ascending gap, then projection, then delta (down before up). Gaps that
// cannot be compared count as equal; the lists are short and sorted by hand,
// so no standard algorithm ever sees this order.
template <Real T> bool flip_before(const Flip<T>& a, const Flip<T>& b) noexcept {
    if (a.gap < b.gap) return true;
    if (b.gap < a.gap) return false;
    if (a.j != b.j) return a.j < b.j;
    return a.delta < b.delta;
}

// The home code of one table, and its flips in probe order.
template <Real T>
std::uint32_t table_flips(const LSHIndex<T>& ix, const T* proj, std::size_t t,
                          std::array<Flip<T>, MAX_FLIPS>& flips, std::size_t& count) {
    // The f boundaries of a projection split its line into f + 1 = 2^slot_bits slots, so slot_bits
    // = 2 gives 3 boundaries and 4 slots. Projection p's boundaries start at p * f.
    const std::size_t f = (std::size_t{1} << ix.slot_bits) - 1;
    std::uint32_t code = 0;
    count = 0;
    for (std::size_t j = 0; j < ix.n_proj; ++j) {
        const std::size_t p = t * ix.n_proj + j;
        const T v = proj[p];
        const T* b = ix.boundaries.data() + p * f;
        // The slot is the count of boundaries at or below v. With boundaries {-1, 0, 1} and v =
        // 0.5 it is 2.
        const std::size_t s = count_le_sorted(b, f, v);
        const auto step = std::int64_t{1} << (j * ix.slot_bits);
        // Up flips exist only below the top slot and down flips only above the bottom one, so no
        // flip carries into a neighbouring field. With v = 0.5 above, both gaps are 0.5 and the
        // down flip sorts first.
        if (s < f) flips[count++] = {b[s] - v, static_cast<std::uint32_t>(j), step};
        if (s > 0) flips[count++] = {v - b[s - 1], static_cast<std::uint32_t>(j), -step};
        // Field j holds the slot at bit j * slot_bits, so slot 2 of projection 1 with slot_bits =
        // 2 adds 8.
        code |= static_cast<std::uint32_t>(s << (j * ix.slot_bits));
    }
    for (std::size_t i = 1; i < count; ++i) {
        const Flip<T> x = flips[i];
        std::size_t k = i;
        for (; k > 0 && flip_before(x, flips[k - 1]); --k) flips[k] = flips[k - 1];
        flips[k] = x;
    }
    return code;
}

// Appends at most n_probe probe codes of one table; returns its home code.
template <Real T>
std::uint32_t append_probe_codes(const LSHIndex<T>& ix, const T* proj, std::size_t t, std::size_t n_probe,
                                 std::vector<std::uint32_t>& out) {
    std::array<Flip<T>, MAX_FLIPS> flips;
    std::size_t count = 0;
    const std::uint32_t code = table_flips(ix, proj, t, flips, count);
    // With no probes only the home code is returned, and out is left as it was.
    if (n_probe == 0) return code;
    const auto moved = [&](std::int64_t delta) {
        return static_cast<std::uint32_t>(std::int64_t{code} + delta);
    };
    const std::size_t singles = std::min(n_probe, count);
    for (std::size_t i = 0; i < singles; ++i) out.push_back(moved(flips[i].delta));
    std::size_t listed = singles;
    // Pairs of two flips fill what is left of n_probe, in index order of the sorted list rather
    // than by summed gap. Two flips of one projection are never paired. For example, n_probe = 5
    // with flips on projections {0, 1, 0} gives three singles, then pairs (0,1) and (1,2),
    // skipping (0,2).
    for (std::size_t a = 0; a < count && listed < n_probe; ++a)
        for (std::size_t b = a + 1; b < count && listed < n_probe; ++b)
            if (flips[a].j != flips[b].j) {
                out.push_back(moved(flips[a].delta + flips[b].delta));
                ++listed;
            }
    return code;
}

}  // namespace

// Returns the probe codes only; the home code is dropped.
template <Real T>
std::vector<std::uint32_t> lsh_probe_codes(const LSHIndex<T>& index, const T* projections, std::size_t table,
                                           std::size_t n_probe) {
    std::vector<std::uint32_t> out;
    append_probe_codes(index, projections, table, n_probe, out);
    return out;
}

template <Real T>
LshAnswer<T> lsh_search(const LSHIndex<T>& ix, const T* projections, const T* query, T query_norm,
                        std::size_t k, std::optional<std::size_t> max_candidates, std::size_t n_probe) {
    const std::size_t n = ix.n;
    const std::size_t dim = ix.dim;
    // The cap counts distinct rows met; when none is given, every row may be scored.
    const std::size_t cap = max_candidates.value_or(n);
    const KernelSet<T>& K = kernels<T>();
    const T* base = ix.vectors_flat.data();
    const bool cosine = ix.metric == Dist::Cosine;
    // Any metric other than cosine is scored as squared Euclidean. Cosine uses the stored row norm
    // and the given query norm.
    const auto distance = [&](std::size_t p) -> T {
        const T* row = base + p * dim;
        if (!cosine) return K.squared_euclidean(row, query, dim);
        return cosine_from_dot(K.dot(row, query, dim), ix.norms[p], query_norm);
    };
    // Four rows against the query in one kernel call, which loads the query once.
    const auto distance4 = [&](const std::uint32_t* p, T* out) {
        const T* const rows[4] = {base + std::size_t{p[0]} * dim, base + std::size_t{p[1]} * dim,
                                  base + std::size_t{p[2]} * dim, base + std::size_t{p[3]} * dim};
        if (!cosine) {
            K.squared_euclidean_x4(query, rows, dim, out);
            return;
        }
        K.dot_x4(query, rows, dim, out);
        for (int m = 0; m < 4; ++m) out[m] = cosine_from_dot(out[m], ix.norms[p[m]], query_norm);
    };

    SortedCandidateList<T> found;
    found.reserve(std::min(k, n));
    LshAnswer<T> answer;
    {
        // The borrow ends at the closing brace below, so its bits are cleared before the fallback
        // and the result are built.
        VisitBorrow visited(n);
        std::vector<std::uint32_t> probes;
        // Scans one bucket; false once the cap on scored rows is reached.
        const auto scan = [&](std::size_t t, std::uint32_t code) {
            // Each table has n_buckets + 1 offsets. The members of bucket `code` lie between begin
            // and end in that table's slice of n ids.
            const std::size_t o = t * (ix.n_buckets + 1) + code;
            const std::uint32_t begin = ix.bucket_offsets[o];
            const std::uint32_t end = ix.bucket_offsets[o + 1];
            const std::uint32_t* ids = ix.bucket_ids.data() + t * n;
            // Rows newly met are scored four at a time, in the order met.
            std::uint32_t batch[4];
            std::size_t held = 0;
            // A full batch goes through the four-row kernel and a partial one row by row. It also
            // runs after the loop, so rows held when the cap or the bucket end is reached are
            // still scored.
            const auto score_held = [&] {
                if (held == 4) {
                    T d[4];
                    distance4(batch, d);
                    for (std::size_t m = 0; m < 4; ++m) found.insert(d[m], batch[m], k);
                } else {
                    for (std::size_t m = 0; m < held; ++m) found.insert(distance(batch[m]), batch[m], k);
                }
                held = 0;
            };
            bool go_on = true;
            for (std::uint32_t e = begin; e < end; ++e) {
                // The count includes rows batched but not yet scored, so at most cap rows are
                // scored in the whole search. Reaching the cap stops every later bucket and table.
                if (visited.count() >= cap) {
                    go_on = false;
                    break;
                }
                const std::uint32_t p = ids[e];
                if (p >= n) throw InternalError("LSH bucket member outside the stored rows");
                // A row already met in an earlier table or probe is skipped.
                if (!visited.mark(p)) continue;
                batch[held++] = p;
                if (held == 4) score_held();
            }
            score_held();
            return go_on;
        };
        bool go = true;
        // Within each table the home bucket is scanned first, then its probes in flip order.
        for (std::size_t t = 0; go && t < ix.num_tables; ++t) {
            probes.clear();
            const std::uint32_t home = append_probe_codes(ix, projections, t, n_probe, probes);
            go = scan(t, home);
            for (std::size_t i = 0; go && i < probes.size(); ++i) go = scan(t, probes[i]);
        }
        // Set only when no row at all was met.
        answer.missed = visited.count() == 0;
    }

    if (answer.missed && n > 0) {
        // Reservoir sampling over all rows with the thread's own generator;
        // with at most 1000 rows every row is scored and nothing is drawn.
        const std::size_t m = std::min(n, FALLBACK_ROWS);
        std::vector<std::uint32_t> pick(m);
        std::iota(pick.begin(), pick.end(), std::uint32_t{0});
        Xoshiro256PlusPlus& g = thread_generator();
        for (std::size_t i = m; i < n; ++i) {
            if (i % (std::size_t{1} << 16) == 0) check_interrupt();
            const auto r = static_cast<std::size_t>(uniform_index(g, std::uint64_t{i} + 1));
            // Slot r takes row i only when the draw falls below m.
            if (r < m) pick[r] = static_cast<std::uint32_t>(i);
        }
        for (const std::uint32_t p : pick) found.insert(distance(p), static_cast<std::uint32_t>(p), k);
    }

    // Results follow found's order. Each id is mapped through original_ids, and distances stay as
    // computed, so they are squared on the Euclidean path.
    answer.row.ids.reserve(found.size());
    answer.row.dists.reserve(found.size());
    for (const ScoredId<T>& c : found.items()) {
        answer.row.ids.push_back(ix.original_ids[c.id]);
        answer.row.dists.push_back(c.distance);
    }
    return answer;
}

void lsh_warn_misses(std::size_t misses, std::size_t rows) {
    if (rows == 0) return;
    // The warning starts at a ratio of 0.01: 10 misses in 1000 rows prints it.
    if (static_cast<float>(misses) / static_cast<float>(rows) >= 0.01f)
        write_stdout(
            "More than 1% of samples were not represented in the buckets.\nPlease verify underlying data\n");
}

template <Real T>
KnnResult<T> query_lsh_index(const LSHIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                             std::size_t n_probe, std::optional<std::size_t> max_candidates, bool return_dist,
                             bool verbose) {
    const std::size_t nrows = queries.nrows;
    const std::size_t p_count = index.num_tables * index.n_proj;
    const bool cosine = index.metric == Dist::Cosine;
    ProgressCounter progress(nrows, " ");
    std::vector<LshAnswer<T>> answers = collect_rows(nrows, [&](std::size_t i) {
        if (queries.ncols != index.dim)
            throw AnnError(ann_error::DimensionMismatch{index.dim, queries.ncols});
        const T* q = queries.row(i);
        // Non-cosine queries project unscaled and pass a unit norm that the distance never reads.
        T norm = T(1), scale = T(1);
        if (cosine) {
            norm = kernels<T>().l2_norm(q, index.dim);
            scale = lsh_scale(norm);
        }
        std::vector<T> proj(p_count);
        project_onto_tables(index, q, scale, proj.data());
        LshAnswer<T> a = lsh_search(index, proj.data(), q, norm, k, max_candidates, n_probe);
        if (verbose) progress.step();
        return a;
    });
    std::vector<KnnRow<T>> rows;
    rows.reserve(nrows);
    std::size_t misses = 0;
    for (LshAnswer<T>& a : answers) {
        misses += a.missed ? 1 : 0;
        rows.push_back(std::move(a.row));
    }
    // Here the warning does not depend on verbose, unlike in the self query.
    lsh_warn_misses(misses, nrows);
    return into_result(std::move(rows), return_dist);
}

template <Real T>
KnnResult<T> lsh_query_self(const LSHIndex<T>& index, std::size_t k, std::size_t n_probe,
                            std::optional<std::size_t> max_candidates, bool return_dist, bool verbose) {
    const std::size_t n = index.n;
    const std::size_t dim = index.dim;
    const std::size_t p_count = index.num_tables * index.n_proj;
    const bool cosine = index.metric == Dist::Cosine;
    ProgressCounter progress(n);
    std::vector<KnnRow<T>> rows(n);
    std::vector<unsigned char> missed(n, 0);
    parallel_for_ranges(n, 16, [&](std::size_t b, std::size_t e) {
        std::vector<T> proj(p_count);
        for (std::size_t p = b; p < e; ++p) {
            // On cancellation the rest of this range is left at its default value.
            if (parallel_cancelled()) return;
            if (verbose) progress.step();
            const T* q = index.vectors_flat.data() + p * dim;
            // Each stored row is its own query, with the norm kept at build time; nothing keeps
            // the row itself out of its own candidates.
            const T norm = cosine ? index.norms[p] : T(1);
            project_onto_tables(index, q, cosine ? lsh_scale(norm) : T(1), proj.data());
            LshAnswer<T> a = lsh_search(index, proj.data(), q, norm, k, max_candidates, n_probe);
            // Rows land at their original id, while the miss flag is kept by stored position.
            rows[index.original_ids[p]] = std::move(a.row);
            missed[p] = a.missed ? 1 : 0;
        }
    });
    if (verbose) lsh_warn_misses(static_cast<std::size_t>(std::count(missed.begin(), missed.end(), 1)), n);
    return into_result(std::move(rows), return_dist);
}

#define BREVANTA_LSH_SEARCH(T)                                                                               \
    template std::vector<std::uint32_t> lsh_probe_codes<T>(const LSHIndex<T>&, const T*, std::size_t,        \
                                                           std::size_t);                                     \
    template LshAnswer<T> lsh_search<T>(const LSHIndex<T>&, const T*, const T*, T, std::size_t,              \
                                        std::optional<std::size_t>, std::size_t);                            \
    template KnnResult<T> query_lsh_index<T>(const LSHIndex<T>&, RowMatrix<T>, std::size_t, std::size_t,     \
                                             std::optional<std::size_t>, bool, bool);                        \
    template KnnResult<T> lsh_query_self<T>(const LSHIndex<T>&, std::size_t, std::size_t,                    \
                                            std::optional<std::size_t>, bool, bool);
BREVANTA_LSH_SEARCH(float)
BREVANTA_LSH_SEARCH(double)
#undef BREVANTA_LSH_SEARCH

}  // namespace brevanta
