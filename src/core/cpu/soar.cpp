#include "soar.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "../utils/dist.hpp"
#include "../utils/error.hpp"
#include "../utils/format.hpp"
#include "../utils/graph_search.hpp"
#include "../utils/heap_structs.hpp"
#include "../utils/parallelism.hpp"
#include "ivf.hpp"

namespace brevanta {

namespace {

// Positions and cells of the spill lists are 32-bit.
constexpr std::uint64_t MAX_ROWS = std::uint64_t{1} << 32;

// The calling thread's bit set over cells, shared by the searches of both
// precisions. Every bit is clear between searches: a search sets the bits of
// its probed cells and its borrow clears exactly those on every way out.
class CellBits {
public:
    explicit CellBits(std::size_t nlist) : state_(state()) {
        if (state_.borrowed) throw InternalError("cell bit set is already borrowed on this thread");
        if (state_.words.size() * 64 < nlist) state_.words.resize((nlist + 63) / 64, 0);
        state_.borrowed = true;
    }
    ~CellBits() {
        for (std::size_t i = 0; i < set_; ++i) flip(marked_[i], false);
        state_.borrowed = false;
    }
    CellBits(const CellBits&) = delete;
    CellBits& operator=(const CellBits&) = delete;

    // Sets the bit of every cell of `cells` (each below the nlist given).
    void mark(std::span<const std::uint64_t> cells) {
        marked_ = cells;
        for (set_ = 0; set_ < cells.size(); ++set_) flip(cells[set_], true);
    }
    bool test(std::size_t cell) const noexcept { return (state_.words[cell >> 6] >> (cell & 63)) & 1u; }

private:
    struct State {
        std::vector<std::uint64_t> words;
        bool borrowed = false;
    };
    static State& state() {
        thread_local State s;
        return s;
    }
    void flip(std::size_t cell, bool on) noexcept {
        const std::uint64_t bit = std::uint64_t{1} << (cell & 63);
        if (on)
            state_.words[cell >> 6] |= bit;
        else
            state_.words[cell >> 6] &= ~bit;
    }
    State& state_;
    std::span<const std::uint64_t> marked_;
    std::size_t set_ = 0;
};

// Whether `values` holds `rows` rows of dim values; rows without columns need
// none.
bool holds_rows(std::size_t values, std::size_t rows, std::size_t dim) {
    return dim == 0 || values / dim >= rows;
}

// The fields a search indexes into, checked once per search so that a damaged
// record ends in an error instead of a stray read.
template <Real T> void check_searchable(const SoarIndex<T>& ix) {
    const bool cosine = ix.metric == Dist::Cosine;
    if (ix.metric == Dist::Manhattan) throw AnnError(ann_error::UnsupportedMetric{ix.metric});
    if (ix.offsets.size() != ix.nlist + 1 || ix.spill_offsets.size() != ix.nlist + 1 ||
        !holds_rows(ix.centroids.size(), ix.nlist, ix.dim) || ix.original_ids.size() != ix.n ||
        !holds_rows(ix.vectors_flat.size(), ix.n, ix.dim) ||
        ix.spill_members.size() != ix.spill_primary.size() || (cosine && ix.norms.size() != ix.n) ||
        (cosine && ix.centroids_norm.size() != ix.nlist))
        throw InternalError("malformed SOAR index");
}

// The pruning bound: a row x lies at least | |q - c| - |x - c| | from the
// query q for any centroid c, so a row much nearer to c than q is, or much
// farther from it, is beyond a candidate that lies close to q. A kernel's
// squared distance over dim values is within a relative (dim + 3) units of
// rounding of the exact value (the residual norms were measured the same
// way, then rounded to T); the factors below widen that four times over, so
// a row is passed over only when its measured distance would be strictly
// beyond the k-th candidate's and its insertion would fail. Past a few
// million dimensions the bound is not used.
template <Real T> class PruneBound {
public:
    // What the tests read of one centroid's distance to the query.
    struct Centre {
        double term;  // lo^2 |q - c|^2: lo |q - c|, squared
        double far;   // hi |q - c|
    };

    explicit PruneBound(std::size_t dim) {
        const double unit = std::numeric_limits<T>::epsilon() / 2;
        const double gamma = 4.0 * (static_cast<double>(dim) + 8.0) * unit;
        usable_ = gamma < 0.01;
        lo_ = 1.0 - gamma;
        hi_ = 1.0 + 2.0 * gamma;
    }
    bool usable() const noexcept { return usable_; }
    // Follows the k-th candidate's squared distance (+infinity while fewer).
    void set_worst(T worst) noexcept {
        const double w = static_cast<double>(worst);
        reach_ = w < std::numeric_limits<double>::infinity() ? std::sqrt(w / lo_)
                                                             : std::numeric_limits<double>::infinity();
    }
    // A centroid at squared distance centroid_d2 from the query.
    Centre centre(T centroid_d2) const noexcept {
        const double d2 = static_cast<double>(centroid_d2);
        return {d2 * lo_ * lo_, hi_ * std::sqrt(d2)};
    }
    // True when a row at distance `residual` from the centre is beyond the
    // k-th candidate because it lies near the centre: lo |q - c| -
    // hi |x - c| > sqrt(worst / lo), squared on both sides. A smaller
    // residual is beyond as well.
    bool near_beyond(const Centre& c, T residual) const noexcept {
        const double t = reach_ + static_cast<double>(residual) * hi_;
        return c.term > t * t;
    }
    // The same for a row far from the centre: lo |x - c| - hi |q - c| >
    // sqrt(worst / lo). A larger residual is beyond as well.
    bool far_beyond(const Centre& c, T residual) const noexcept {
        return static_cast<double>(residual) * lo_ > reach_ + c.far;
    }
    bool beyond(const Centre& c, T residual) const noexcept {
        return near_beyond(c, residual) || far_beyond(c, residual);
    }

private:
    double lo_ = 0, hi_ = 0;
    double reach_ = std::numeric_limits<double>::infinity();
    bool usable_ = false;
};

std::size_t checked_cell_end(std::span<const std::uint64_t> offsets, std::size_t c, std::size_t len) {
    const std::uint64_t b = offsets[c], e = offsets[c + 1];
    if (b > e || e > len) throw InternalError("SOAR cell outside the index");
    return static_cast<std::size_t>(e);
}

}  // namespace

template <Real T> void soar_set_search_fields(SoarIndex<T>& ix) {
    ix.spill_vectors.clear();
    ix.spill_positions.clear();
    ix.spill_group_primary.clear();
    ix.spill_group_begin.clear();
    ix.spill_group_offsets.clear();
    ix.residual_norms.clear();
    ix.spill_residual_norms.clear();
    ix.cell_residual_min.clear();
    ix.cell_residual_max.clear();
    const std::size_t n = ix.n, dim = ix.dim, nlist = ix.nlist, entries = ix.spill_members.size();
    if (dim == 0 || nlist == 0) return;
    // One spill entry per row: the copies below then take no more than the rows.
    if (entries != n || ix.vectors_flat.size() / dim != n || ix.vectors_flat.size() % dim != 0 ||
        ix.centroids.size() / dim != nlist || ix.centroids.size() % dim != 0 ||
        ix.offsets.size() != nlist + 1 || ix.offsets.front() != 0 || ix.offsets.back() != n ||
        ix.spill_offsets.size() != nlist + 1 || ix.spill_offsets.front() != 0 ||
        ix.spill_offsets.back() != entries || ix.spill_primary.size() != entries)
        return;
    for (std::size_t c = 0; c < nlist; ++c)
        if (ix.offsets[c] > ix.offsets[c + 1] || ix.spill_offsets[c] > ix.spill_offsets[c + 1]) return;
    for (std::size_t i = 0; i < entries; ++i)
        if (ix.spill_members[i] >= n || ix.spill_primary[i] >= nlist) return;

    const bool euclidean = ix.metric == Dist::SquaredEuclidean;
    std::vector<T> residuals;
    std::vector<T> lo, hi;
    if (euclidean) {
        const KernelSet<T>& K = kernels<T>();
        residuals.resize(n);
        lo.assign(nlist, std::numeric_limits<T>::infinity());
        hi.assign(nlist, T(0));
        for (std::size_t c = 0; c < nlist; ++c) {
            check_interrupt();
            const T* centroid = ix.centroids.data() + c * dim;
            for (std::size_t p = ix.offsets[c]; p < ix.offsets[c + 1]; ++p) {
                const T r = std::sqrt(K.squared_euclidean(ix.vectors_flat.data() + p * dim, centroid, dim));
                residuals[p] = r;
                // A NaN residual leaves the cell to the checks row by row.
                lo[c] = std::isnan(r) ? T(0) : std::min(lo[c], r);
                hi[c] = std::isnan(r) ? std::numeric_limits<T>::infinity() : std::max(hi[c], r);
            }
        }
    }

    // Within a list: by primary cell, then (under squared Euclidean distance)
    // from the largest residual down, NaN first, so that the first row the
    // bound passes over ends its group; then by entry.
    const auto before = [&](std::size_t a, std::size_t b) {
        if (ix.spill_primary[a] != ix.spill_primary[b]) return ix.spill_primary[a] < ix.spill_primary[b];
        if (euclidean) {
            const T ra = residuals[ix.spill_members[a]], rb = residuals[ix.spill_members[b]];
            const bool an = std::isnan(ra), bn = std::isnan(rb);
            if (an != bn) return an;
            if (!an && ra != rb) return ra > rb;
        }
        return a < b;
    };
    std::vector<std::size_t> order(entries);
    std::vector<T> copies(checked_mul(entries, dim));
    std::vector<std::uint32_t> positions(entries), group_primary;
    std::vector<std::uint64_t> group_begin, group_offsets(nlist + 1, 0);
    std::vector<T> spilled(euclidean ? entries : 0);
    for (std::size_t c = 0; c < nlist; ++c) {
        check_interrupt();
        const auto b = static_cast<std::ptrdiff_t>(ix.spill_offsets[c]);
        const auto e = static_cast<std::ptrdiff_t>(ix.spill_offsets[c + 1]);
        for (std::ptrdiff_t i = b; i < e; ++i)
            order[static_cast<std::size_t>(i)] = static_cast<std::size_t>(i);
        std::sort(order.begin() + b, order.begin() + e, before);
        for (auto j = static_cast<std::size_t>(b); j < static_cast<std::size_t>(e); ++j) {
            const std::size_t i = order[j];
            const std::uint32_t pos = ix.spill_members[i];
            if (j == static_cast<std::size_t>(b) || ix.spill_primary[i] != ix.spill_primary[order[j - 1]]) {
                group_primary.push_back(ix.spill_primary[i]);
                group_begin.push_back(j);
            }
            positions[j] = pos;
            std::copy_n(ix.vectors_flat.data() + std::size_t{pos} * dim, dim, copies.data() + j * dim);
            if (euclidean) spilled[j] = residuals[pos];
        }
        group_offsets[c + 1] = group_primary.size();
    }
    group_begin.push_back(entries);
    ix.spill_vectors = std::move(copies);
    ix.spill_positions = std::move(positions);
    ix.spill_group_primary = std::move(group_primary);
    ix.spill_group_begin = std::move(group_begin);
    ix.spill_group_offsets = std::move(group_offsets);
    if (!euclidean) return;
    ix.residual_norms = std::move(residuals);
    ix.spill_residual_norms = std::move(spilled);
    ix.cell_residual_min = std::move(lo);
    ix.cell_residual_max = std::move(hi);
}

template <Real T>
SoarIndex<T> soar_index_from_cells(RowMatrix<T> data, std::vector<T> row_norms, std::vector<T> centroids,
                                   std::size_t nlist, std::span<const std::size_t> primary,
                                   std::span<const std::uint32_t> spill, Dist metric, const SoarRule& rule) {
    const std::size_t n = data.nrows, dim = data.ncols;
    if (n >= MAX_ROWS) throw RoutineError("A SOAR index holds fewer than 4294967296 rows.");
    if (primary.size() != n || spill.size() != n || centroids.size() != checked_mul(nlist, dim))
        throw InternalError("cell labels or centroids do not match the rows");
    SoarIndex<T> ix;
    ix.dim = dim;
    ix.n = n;
    ix.metric = metric;
    ix.nlist = nlist;
    ix.rule = rule;
    const bool cosine = metric == Dist::Cosine;
    std::vector<T> caller_norms = std::move(row_norms);
    if (cosine) {
        if (caller_norms.size() != n) caller_norms = collect_row_norms(data.data.data(), n, dim);
        ix.centroids_norm = collect_row_norms(centroids.data(), nlist, dim);
    }
    ix.centroids = std::move(centroids);

    // Positions run primary cell by primary cell, caller ids ascending within.
    InvertedLists cells =
        build_inverted_lists(std::vector<std::uint64_t>(primary.begin(), primary.end()), nlist);
    ix.offsets = std::move(cells.offsets);
    ix.original_ids = std::move(cells.members);
    ix.vectors_flat.resize(checked_mul(n, dim));
    if (cosine) ix.norms.resize(n);
    std::vector<std::uint32_t> spill_at(n), primary_at(n);
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t row = ix.original_ids[p];
        std::copy_n(data.row(row), dim, ix.vectors_flat.data() + p * dim);
        if (cosine) ix.norms[p] = caller_norms[row];
        spill_at[p] = spill[row];
        primary_at[p] = static_cast<std::uint32_t>(primary[row]);
    }
    data = {};

    MultiInvertedLists spilled = build_multi_inverted_lists(spill_at.data(), n, 1, nlist);
    ix.spill_offsets = std::move(spilled.offsets);
    ix.spill_members = std::move(spilled.members);
    ix.spill_primary.resize(n);
    for (std::size_t i = 0; i < n; ++i) ix.spill_primary[i] = primary_at[ix.spill_members[i]];
    soar_set_search_fields(ix);
    return ix;
}

template <Real T>
SoarIndex<T> build_soar_index(RowMatrix<T> data, std::optional<std::size_t> nlist,
                              std::optional<SoarRule> rule, const std::optional<KmeansParams>& kmeans,
                              std::string_view metric_text, std::uint64_t seed, bool verbose) {
    const Dist metric = resolve_metric(metric_text);
    if (metric == Dist::Manhattan) throw AnnError(ann_error::UnsupportedMetric{metric});
    const std::size_t n = data.nrows, dim = data.ncols;
    if (n >= MAX_ROWS) throw RoutineError("A SOAR index holds fewer than 4294967296 rows.");
    const bool cosine = metric == Dist::Cosine;
    std::vector<T> row_norms = cosine ? collect_row_norms(data.data.data(), n, dim) : std::vector<T>(n, T(1));
    const std::size_t cells = kmeans_cell_count(nlist, n);
    const SoarRule spill_rule = rule.value_or(default_soar_rule(metric));
    std::vector<T> centroids =
        train_cell_centroids(data.data.data(), dim, n, cells, metric, kmeans, seed, verbose,
                             "  Generating SOAR index with " + std::to_string(cells) +
                                 " Voronoi cells, rule " + fmt_soar_rule(spill_rule) + ".\n");
    const std::vector<T> centroid_norms =
        cosine ? collect_row_norms(centroids.data(), cells, dim) : std::vector<T>{};
    const std::vector<std::uint64_t> primary =
        assign_to_centroids(data.data.data(), dim, n, centroids.data(), centroid_norms.data(), cells, metric);
    const std::vector<std::uint32_t> spill = assign_spill_centroids(
        data.data.data(), row_norms.data(), dim, n, centroids.data(), centroid_norms.data(), cells,
        std::span<const std::size_t>(primary), spill_rule, metric);
    if (!cosine) row_norms.clear();
    return soar_index_from_cells(std::move(data), std::move(row_norms), std::move(centroids), cells,
                                 std::span<const std::size_t>(primary), std::span<const std::uint32_t>(spill),
                                 metric, spill_rule);
}

template <Real T>
KnnRow<T> soar_search(const SoarIndex<T>& ix, const T* query, std::size_t width, std::size_t k,
                      std::optional<std::size_t> nprobe) {
    if (width != ix.dim) throw AnnError(ann_error::DimensionMismatch{ix.dim, width});
    check_searchable(ix);
    const std::size_t nlist = ix.nlist, dim = ix.dim, n = ix.n;
    const std::size_t kk = std::min(k, n);
    const bool cosine = ix.metric == Dist::Cosine;
    const KernelSet<T>& K = kernels<T>();
    const T qnorm = cosine ? K.l2_norm(query, dim) : T(0);
    // The cells are chosen exactly as IVF chooses them, over the primary lists.
    const CellView<T> view{
        ix.centroids.data(), ix.centroids_norm.data(), ix.offsets.data(), nlist, dim, ix.metric};
    std::vector<T> cell_d2;
    const std::vector<std::uint64_t> cells = probe_cells_for_query(view, query, qnorm, nprobe, kk, &cell_d2);

    CellBits bits(nlist);
    bits.mark(cells);

    // Under squared Euclidean distance a row x is passed over, in either pass,
    // when |q - c| - |x - c| for its primary centroid c already puts it beyond
    // the k-th candidate so far: it would be measured and refused. The
    // candidates end the same; only fewer rows are read.
    PruneBound<T> bound(dim);
    const bool prune = !cosine && bound.usable() && ix.residual_norms.size() == n &&
                       ix.cell_residual_min.size() == nlist && ix.cell_residual_max.size() == nlist &&
                       cell_d2.size() == nlist;
    // The grouped spill lists, when derived; else the stored ones, unpruned.
    const std::size_t entries = ix.spill_members.size();
    const bool grouped = ix.spill_group_offsets.size() == nlist + 1 &&
                         ix.spill_group_begin.size() == ix.spill_group_primary.size() + 1 &&
                         ix.spill_positions.size() == entries && ix.spill_vectors.size() == entries * dim &&
                         (!prune || ix.spill_residual_norms.size() == entries);

    const T* rows = ix.vectors_flat.data();
    const T* norms = cosine ? ix.norms.data() : nullptr;
    BoundedMaxHeap<T> heap(kk);
    // Rows offered one by one wait in a short queue, asked for from memory as
    // they join it, and are measured four at a time once enough have joined
    // behind them for their loads to have landed.
    // Of a wide row only the first lines are asked for: a dozen whole rows
    // would be more loads than a core keeps in flight.
    constexpr std::size_t QUEUE = 16, AHEAD = 12, ASKED_BYTES = 512;
    const T* queued_rows[QUEUE];
    std::uint32_t queued[QUEUE];
    std::size_t head = 0, tail = 0;
    const auto measure = [&](std::size_t count) {
        // A short group repeats its last row: the four-row kernel measures
        // each row on its own, and one call waits on all of them at once.
        const T* batch_rows[4];
        for (std::size_t j = 0; j < 4; ++j)
            batch_rows[j] = queued_rows[(head + std::min(j, count - 1)) % QUEUE];
        T d[4];
        if (cosine)
            K.dot_x4(query, batch_rows, dim, d);
        else
            K.squared_euclidean_x4(query, batch_rows, dim, d);
        for (std::size_t j = 0; j < count; ++j) {
            const std::uint32_t pos = queued[(head + j) % QUEUE];
            const T dj = cosine ? cosine_from_dot(d[j], ix.norms[pos], qnorm) : d[j];
            if (!(dj > heap.worst)) heap.push(dj, pos);
        }
        head += count;
        bound.set_worst(heap.worst);
    };
    const auto offer = [&](const T* row, std::uint32_t pos) {
        prefetch_lines(row, std::min<std::size_t>(dim * sizeof(T), ASKED_BYTES));
        queued_rows[tail % QUEUE] = row;
        queued[tail % QUEUE] = pos;
        if (++tail - head == AHEAD + 4) measure(4);
    };
    const auto flush = [&] {
        while (head < tail) measure(std::min<std::size_t>(4, tail - head));
    };

    // Pass 1: the rows of the probed primary cells, contiguous blocks scanned
    // as IVF scans its cells. A cell whose every row the bound puts beyond the
    // k-th candidate (its residuals all too small or all too large) is passed
    // over whole; one none of whose rows it does yet goes through IVF's scan;
    // the others are checked row by row, their rows measured in fours across
    // cells and passes.
    for (const std::uint64_t cell : cells) {
        const std::size_t begin = static_cast<std::size_t>(ix.offsets[cell]);
        const std::size_t end = checked_cell_end(ix.offsets, cell, n);
        if (!prune) {
            scan_positions(rows, norms, dim, ix.metric, query, qnorm, begin, end, heap);
            continue;
        }
        const typename PruneBound<T>::Centre centre = bound.centre(cell_d2[cell]);
        const T least = ix.cell_residual_min[cell], most = ix.cell_residual_max[cell];
        if (bound.near_beyond(centre, most) || bound.far_beyond(centre, least)) continue;
        if (!bound.near_beyond(centre, least) && !bound.far_beyond(centre, most)) {
            scan_positions(rows, norms, dim, ix.metric, query, qnorm, begin, end, heap);
            bound.set_worst(heap.worst);
            continue;
        }
        const T* residual = ix.residual_norms.data();
        for (std::size_t p = begin; p < end; ++p)
            if (!bound.beyond(centre, residual[p])) offer(rows + p * dim, static_cast<std::uint32_t>(p));
    }

    // Pass 2: the rows spilled into the probed cells whose primary cell is not
    // probed, group by group.
    if (grouped) {
        for (const std::uint64_t cell : cells) {
            for (std::size_t g = ix.spill_group_offsets[cell]; g < ix.spill_group_offsets[cell + 1]; ++g) {
                const std::uint32_t primary = ix.spill_group_primary[g];
                if (primary >= nlist) throw InternalError("SOAR spill primary outside the cells");
                if (bits.test(primary)) continue;
                const typename PruneBound<T>::Centre centre =
                    prune ? bound.centre(cell_d2[primary]) : typename PruneBound<T>::Centre{0.0, 0.0};
                for (std::size_t e = ix.spill_group_begin[g]; e < ix.spill_group_begin[g + 1]; ++e) {
                    if (prune) {
                        // The rows after this one lie nearer still to the
                        // centroid.
                        if (bound.near_beyond(centre, ix.spill_residual_norms[e])) break;
                        if (bound.far_beyond(centre, ix.spill_residual_norms[e])) continue;
                    }
                    offer(ix.spill_vectors.data() + e * dim, ix.spill_positions[e]);
                }
            }
        }
    } else {
        for (const std::uint64_t cell : cells) {
            const std::size_t end = checked_cell_end(ix.spill_offsets, cell, entries);
            for (std::size_t i = ix.spill_offsets[cell]; i < end; ++i) {
                const std::uint32_t primary = ix.spill_primary[i];
                if (primary >= nlist) throw InternalError("SOAR spill primary outside the cells");
                if (bits.test(primary)) continue;
                const std::uint32_t pos = ix.spill_members[i];
                if (pos >= n) throw InternalError("SOAR spill member outside the rows");
                offer(rows + std::size_t{pos} * dim, pos);
            }
        }
    }
    flush();
    auto [positions, dists] = heap.into_sorted();
    KnnRow<T> out;
    out.ids.reserve(positions.size());
    for (const auto pos : positions) out.ids.push_back(static_cast<std::size_t>(ix.original_ids[pos]));
    out.dists = std::move(dists);
    return out;
}

template <Real T>
KnnResult<T> query_soar_index(const SoarIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                              std::optional<std::size_t> nprobe, bool return_dist, bool verbose) {
    return query_rows<T>(
        std::move(queries), return_dist, verbose, CountRow::AfterSearch,
        [&](std::span<const T> q) { return soar_search(index, q.data(), q.size(), k, nprobe); });
}

template <Real T>
KnnResult<T> soar_query_self(const SoarIndex<T>& index, std::size_t k, std::optional<std::size_t> nprobe,
                             bool return_dist, bool verbose) {
    const std::size_t n = index.n;
    if (index.original_ids.size() != n || !holds_rows(index.vectors_flat.size(), n, index.dim))
        throw InternalError("malformed SOAR index");
    KnnResult<T> by_position = self_query_rows<T>(
        index.vectors_flat.data(), n, index.dim, return_dist, verbose, CountRow::BeforeSearch,
        [&](std::span<const T> row) { return soar_search(index, row.data(), row.size(), k, nprobe); });
    // Stored rows run by cell; the answers go back to the caller's row order.
    KnnResult<T> out;
    out.ids.resize(n);
    if (return_dist) out.dists.emplace(n);
    for (std::size_t p = 0; p < n; ++p) {
        const std::uint64_t target = index.original_ids[p];
        if (target >= n) throw InternalError("SOAR original id outside the rows");
        out.ids[target] = std::move(by_position.ids[p]);
        if (return_dist) (*out.dists)[target] = std::move((*by_position.dists)[p]);
    }
    return out;
}

#define BREVANTA_SOAR(T)                                                                                     \
    template SoarIndex<T> build_soar_index<T>(RowMatrix<T>, std::optional<std::size_t>,                      \
                                              std::optional<SoarRule>, const std::optional<KmeansParams>&,   \
                                              std::string_view, std::uint64_t, bool);                        \
    template SoarIndex<T> soar_index_from_cells<T>(RowMatrix<T>, std::vector<T>, std::vector<T>,             \
                                                   std::size_t, std::span<const std::size_t>,                \
                                                   std::span<const std::uint32_t>, Dist, const SoarRule&);   \
    template KnnRow<T> soar_search<T>(const SoarIndex<T>&, const T*, std::size_t, std::size_t,               \
                                      std::optional<std::size_t>);                                           \
    template KnnResult<T> query_soar_index<T>(const SoarIndex<T>&, RowMatrix<T>, std::size_t,                \
                                              std::optional<std::size_t>, bool, bool);                       \
    template KnnResult<T> soar_query_self<T>(const SoarIndex<T>&, std::size_t, std::optional<std::size_t>,   \
                                             bool, bool);                                                    \
    template void soar_set_search_fields<T>(SoarIndex<T>&);
BREVANTA_SOAR(float)
BREVANTA_SOAR(double)
#undef BREVANTA_SOAR

}  // namespace brevanta
