/*
 * Trains the k-means centroids that cut an index into cells, then turns row labels into inverted
 * lists and picks the cells a query probes. Training samples rows, drops those holding NaN or
 * infinity, seeds centroids by random rows or k-means||, then runs Lloyd iterations in one of four
 * modes: direct kernel distances, matrix-product scoring, or Hamerly's bounds with either.
 * Centroids always travel with a norm array (L2 norms under Cosine, squared norms otherwise), and
 * every update refreshes it, because the scoring passes and the Hamerly gaps read those norms.
 * Parallel loops write disjoint rows or clusters, and reductions and filters combine results in
 * index order, so results follow from the labels rather than from how the work is scheduled.
 */
#include "k_means_utils.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>

#include "dist.hpp"
#include "error.hpp"
#include "format.hpp"
#include "gemm.hpp"
#include "parallelism.hpp"
#include "rng.hpp"

namespace brevanta {

namespace {

// Below 16 columns, assignment and k-means|| measure every distance with the kernels. From 16
// columns up they use matrix products. The automatic mode also chooses direct SIMD assignment
// below this width.
constexpr std::size_t DIRECT_DIM_LIMIT = 16;
// Rows per task in the product passes. This is also the size of the trial that decides whether the
// prefix-pruned pass pays off.
constexpr std::size_t CHUNK_ROWS = 512;
// Centroids per packed panel. A task's product scratch is then at most 512 x 4096 values, whatever
// k is.
constexpr std::size_t TILE_CENTROIDS = 4096;
// The prefix-pruned pass is only tried from this many columns up.
constexpr std::size_t PRUNE_MIN_DIM = 256;
// When fewer rows than this are reassessed in a Hamerly iteration, they are scored one by one with
// dot products instead of being gathered into a product pass.
constexpr std::size_t HAMERLY_GEMM_BATCH = 128;
// Rows of the centroid Gram matrix held at once while half gaps are taken:
// the k x k matrix is never whole, so tens of thousands of cells fit.
constexpr std::size_t GRAM_TILE_ROWS = 256;
// Rows per task of the plain row loops and of the reassessment filter.
constexpr std::size_t ROW_GRAIN = 1024;
// Starting value for the previous labels. It differs from every real label, so the first iteration
// counts every row as changed.
constexpr std::uint64_t NO_LABEL = std::numeric_limits<std::uint64_t>::max();
// Fixed step by which the reseeding probe walks through the rows, modulo n.
constexpr std::uint64_t RESEED_STRIDE = 715827883;

template <Real T> constexpr T INF = std::numeric_limits<T>::infinity();

// Reciprocal that yields 0 for zero, negative and NaN input. A zero-norm centroid therefore gets a
// cosine scale of 0 rather than infinity.
template <Real T> T inv(T v) { return v > T(0) ? T(1) / v : T(0); }

// NaN also maps to 0 here, because the comparison is false. Sampling weights built with it are
// never negative or NaN.
template <Real T> T max0(T v) { return v > T(0) ? v : T(0); }

void say(bool verbose, const std::string& line) {
    if (verbose) write_stdout(line);
}

// Ceiling division: for example, n = 1025 with chunk 512 gives 3 tasks. n = 0 gives none.
std::size_t chunk_count(std::size_t n, std::size_t chunk) { return (n + chunk - 1) / chunk; }

// The centroids cut into tiles of up to 4096 and packed once, so that every
// chunk of rows multiplies against the same panels. `depth` is a column prefix.
template <Real T> struct PackedTiles {
    // Tile t holds centroids [4096 t, min(4096 (t + 1), k)). For k = 0 there are no tiles, and the
    // passes over tiles do nothing.
    std::vector<PackedRows<T>> tiles;
    // A depth below dim packs only the first `depth` columns of each centroid. The pruned pass
    // uses this for its prefix bounds.
    PackedTiles(const T* centroids, std::size_t k, std::size_t dim, std::size_t depth) {
        tiles.resize(chunk_count(k, TILE_CENTROIDS));
        for (std::size_t t = 0; t < tiles.size(); ++t) {
            const std::size_t c0 = t * TILE_CENTROIDS;
            gemm_pack_rows<T>(std::min(TILE_CENTROIDS, k - c0), depth, centroids + c0 * dim, dim, tiles[t]);
        }
    }
};

// One task's product matrix, reused for all its chunks: row i holds chunk row
// i's products with the tile's centroids, contiguous.
template <Real T> struct ScoreScratch {
    std::vector<T> scores;
    // Grows the buffer but never shrinks it, so one task's buffer ends at the size of its largest
    // tile. The returned pointer is valid until the next growth.
    T* shape(std::size_t rows, std::size_t cols) {
        if (scores.size() < rows * cols) scores.resize(rows * cols);
        return scores.data();
    }
};

// ---- Assignment ----------------------------------------------------------

// Per row of a chunk: the highest score over every centroid, the second
// highest and the label of the first (the lower index among equal scores; a
// NaN score changes nothing), a score being product * scale + offset.
template <Real T>
void best_two_scores(const T* chunk, std::size_t rows, std::size_t dim, const PackedTiles<T>& packed,
                     const T* scale, const T* offset, ScoreScratch<T>& scratch, T* b1, T* b2,
                     std::uint64_t* lab) {
    // -INF means any number beats the start. If every score is NaN, the row keeps label 0 and b1
    // stays -INF.
    std::fill(b1, b1 + rows, -INF<T>);
    std::fill(b2, b2 + rows, -INF<T>);
    std::fill(lab, lab + rows, std::uint64_t{0});
    // Tiles run in ascending centroid order, and the comparison below is strict. A later tile
    // therefore never takes a tie away from an earlier one.
    for (std::size_t t = 0; t < packed.tiles.size(); ++t) {
        const std::size_t c0 = t * TILE_CENTROIDS, cols = packed.tiles[t].rows();
        T* s = scratch.shape(rows, cols);
        gemm_abt_packed<T>(rows, chunk, dim, packed.tiles[t], s, cols);
        const T* sc = scale + c0;
        const T* of = offset + c0;
        for (std::size_t i = 0; i < rows; ++i) {
            const T* row = s + i * cols;
            T bb = b1[i], ss = b2[i];
            std::uint64_t l = lab[i];
            for (std::size_t j = 0; j < cols; ++j) {
                // Example under SquaredEuclidean: for |c|^2 = 5 and <x, c> = 3, the score is 3 * 2
                // - 5 = 1. With |x|^2 = 10, this gives |x - c|^2 = 9.
                const T v = row[j] * sc[j] + of[j];
                // An equal score falls to the else branch and becomes the second best. Two tied
                // centroids therefore show a zero gap between b1 and b2.
                if (v > bb) {
                    ss = bb;
                    bb = v;
                    l = c0 + j;
                } else if (v > ss) {
                    ss = v;
                }
            }
            b1[i] = bb;
            b2[i] = ss;
            lab[i] = l;
        }
    }
}

// Scale and offset of every centroid's score: 2 and -|c|^2 (squared norms)
// under SquaredEuclidean, so that |x|^2 - score = |x - c|^2; 1 / |c| and 0
// (L2 norms) under Cosine.
template <Real T>
void score_terms(const T* centroid_norms, std::size_t k, bool cosine, std::vector<T>& scale,
                 std::vector<T>& offset) {
    scale.resize(k);
    offset.resize(k);
    for (std::size_t c = 0; c < k; ++c) {
        // inv gives a zero-norm centroid the score 0 under Cosine, which is a cosine distance of 1
        // after scored_pass.
        scale[c] = cosine ? inv(centroid_norms[c]) : T(2);
        offset[c] = cosine ? T(0) : -centroid_norms[c];
    }
}

// Scores every row against every centroid and stores the label plus the best and second distances.
// These are Euclidean (the root of the squared distance) or cosine distances, not squared ones.
// data_norms must be squared norms under SquaredEuclidean and L2 norms under Cosine, matching
// centroid_norms.
template <Real T>
void scored_pass(const T* data, const T* data_norms, std::size_t dim, std::size_t n, const T* centroids,
                 const T* centroid_norms, std::size_t k, Dist metric, std::uint64_t* labels, T* best,
                 T* second) {
    // Manhattan has no expansion into a product, so this pass cannot serve it.
    if (metric == Dist::Manhattan) throw InternalError("internal error: entered unreachable code");
    const bool cosine = metric == Dist::Cosine;
    std::vector<T> scale, offset;
    score_terms(centroid_norms, k, cosine, scale, offset);
    const PackedTiles<T> packed(centroids, k, dim, dim);
    const std::size_t chunks = chunk_count(n, CHUNK_ROWS);
    parallel_for_with_state(
        chunks, [] { return ScoreScratch<T>{}; },
        [&](ScoreScratch<T>& scratch, std::size_t ch) {
            const std::size_t r0 = ch * CHUNK_ROWS, rows = std::min(CHUNK_ROWS, n - r0);
            // Per-chunk buffers of at most 512 values; they are allocated per chunk rather than
            // kept in the task state.
            std::vector<T> b1(rows), b2(rows);
            std::vector<std::uint64_t> lab(rows);
            best_two_scores(data + r0 * dim, rows, dim, packed, scale.data(), offset.data(), scratch,
                            b1.data(), b2.data(), lab.data());
            for (std::size_t i = 0; i < rows; ++i) {
                const std::size_t r = r0 + i;
                labels[r] = lab[i];
                if (cosine) {
                    // A zero-norm row gets ix = 0, so both its distances become 1.
                    const T ix = inv(data_norms[r]);
                    best[r] = T(1) - b1[i] * ix;
                    second[r] = T(1) - b2[i] * ix;
                } else {
                    // Example: |x|^2 = 10 and best score 6 give a distance of sqrt(4) = 2. max0
                    // keeps a difference that rounds below zero out of the square root.
                    best[r] = std::sqrt(max0(data_norms[r] - b1[i]));
                    second[r] = std::sqrt(max0(data_norms[r] - b2[i]));
                }
            }
        });
}

// The pruned pass over rows [r0, r0 + rows): squared distances bounded from
// below by the first p coordinates. Returns the exact distances computed.
template <Real T>
std::uint64_t prefix_pruned_best_two(const T* data, std::size_t dim, std::size_t r0, std::size_t rows,
                                     const PackedTiles<T>& prefix_tiles, const T* centroids,
                                     const T* centroid_prefix_norms, std::size_t p,
                                     const std::uint64_t* prev_labels, ScoreScratch<T>& scratch,
                                     std::uint64_t* labels, T* best_out, T* second_out) {
    // Squared distances are compared to lower bounds built from the first p columns. The exact
    // distance is computed only when a bound cannot rule a centroid out.
    const KernelSet<T>& K = kernels<T>();
    // The second distance starts at INF, so with k = 1 it stays INF. xp holds each row's squared
    // norm over the first p columns.
    std::vector<T> best(rows), second(rows, INF<T>), xp(rows);
    std::vector<std::uint64_t> lab(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        const T* x = data + (r0 + i) * dim;
        const std::uint64_t a = prev_labels[r0 + i];
        // The search starts from the exact distance to the previous centroid. A row that keeps its
        // cell then needs no exact distance to any other centroid whose bound is at least that
        // far.
        best[i] = K.squared_euclidean(x, centroids + a * dim, dim);
        lab[i] = a;
        xp[i] = K.dot(x, x, p);
    }
    std::uint64_t exact = 0;
    // The products cover only the packed prefix columns, because the tiles were packed at depth p.
    for (std::size_t t = 0; t < prefix_tiles.tiles.size(); ++t) {
        const std::size_t c0 = t * TILE_CENTROIDS, cols = prefix_tiles.tiles[t].rows();
        T* s = scratch.shape(rows, cols);
        gemm_abt_packed<T>(rows, data + r0 * dim, dim, prefix_tiles.tiles[t], s, cols);
        for (std::size_t i = 0; i < rows; ++i) {
            const T* x = data + (r0 + i) * dim;
            const std::uint64_t a = prev_labels[r0 + i];
            const T* prod = s + i * cols;
            for (std::size_t j = 0; j < cols; ++j) {
                const std::size_t c = c0 + j;
                // The previous centroid was measured exactly above and must not be counted twice.
                if (c == a) continue;
                // |x_p|^2 + |c_p|^2 - 2<x_p, c_p> = |x_p - c_p|^2, which never exceeds the full |x
                // - c|^2. Example: x_p = (1, 2), c_p = (2, 2) give 5 + 8 - 12 = 1.
                T bound = (centroid_prefix_norms[c] + xp[i]) - T(2) * prod[j];
                // A negative or NaN bound becomes 0. The exact distance is then taken whenever the
                // current best is positive.
                if (!(bound > T(0))) bound = T(0);
                T cand;
                // When the bound already reaches the best, the centroid cannot be strictly nearer.
                // Its bound then stands in for it in the second distance, which stays a lower
                // bound on the true second distance.
                if (best[i] > bound) {
                    const T e = K.squared_euclidean(x, centroids + c * dim, dim);
                    // Counts exact distances for the trial's cost test in try_pruned_pass.
                    ++exact;
                    // Strict comparison: on a tie the previous label, or the earlier-index
                    // centroid, stays.
                    if (e < best[i]) {
                        cand = best[i];
                        best[i] = e;
                        lab[i] = c;
                    } else {
                        cand = e;
                    }
                } else {
                    cand = bound;
                }
                if (std::isnan(second[i]) || cand < second[i]) second[i] = cand;
            }
        }
    }
    // The trial passes null outputs and only wants the count.
    if (labels) {
        for (std::size_t i = 0; i < rows; ++i) {
            labels[r0 + i] = lab[i];
            // Square roots make these Euclidean distances, the same form scored_pass writes.
            best_out[r0 + i] = std::sqrt(best[i]);
            second_out[r0 + i] = std::sqrt(second[i]);
        }
    }
    return exact;
}

// Tries prefix lengths until the trial on the first rows needs at most 5% of
// the exact distances; true when the pruned pass ran.
template <Real T>
bool try_pruned_pass(const T* data, std::size_t dim, std::size_t n, const T* centroids, std::size_t k,
                     const std::uint64_t* prev_labels, std::uint64_t* labels, T* best, T* second) {
    const KernelSet<T>& K = kernels<T>();
    // Starting prefix: 32 columns, or dim / 16 from 528 columns up, and never more than dim.
    // Example: dim = 1024 starts at 64.
    std::size_t p = std::min(dim >= 528 ? dim / 16 : std::size_t{32}, dim);
    // The trial runs on the first min(n, 512) rows, which the full pass later measures again.
    const std::size_t trial = std::min(n, CHUNK_ROWS);
    std::vector<T> cp(k);
    while (true) {
        // Prefix squared norms of the centroids are recomputed for each prefix length.
        for (std::size_t c = 0; c < k; ++c) cp[c] = K.dot(centroids + c * dim, centroids + c * dim, p);
        const PackedTiles<T> tiles(centroids, k, dim, p);
        ScoreScratch<T> own;
        const std::uint64_t e = prefix_pruned_best_two<T>(data, dim, 0, trial, tiles, centroids, cp.data(), p,
                                                          prev_labels, own, nullptr, nullptr, nullptr);
        // Example: a 512-row trial with k = 100 accepts at 2560 exact distances or fewer.
        if (0.05 * (static_cast<double>(trial) * static_cast<double>(k)) >= static_cast<double>(e)) {
            // The full pass reuses the trial's tiles and prefix norms. Each chunk writes only its
            // own rows.
            parallel_for_with_state(
                chunk_count(n, CHUNK_ROWS), [] { return ScoreScratch<T>{}; },
                [&](ScoreScratch<T>& scratch, std::size_t ch) {
                    const std::size_t r0 = ch * CHUNK_ROWS;
                    prefix_pruned_best_two<T>(data, dim, r0, std::min(CHUNK_ROWS, n - r0), tiles, centroids,
                                              cp.data(), p, prev_labels, scratch, labels, best, second);
                });
            return true;
        }
        // Example: dim = 256 tries p = 32, 64 and 128. Then p = 256 exceeds 128, and the caller
        // falls back to scored_pass.
        p *= 2;
        if (p > dim / 2) return false;
    }
}

// ---- Initialisation --------------------------------------------------------

// d(x, c) of the initialisation: squared Euclidean, or cosine from the norms.
template <Real T>
T init_distance(const KernelSet<T>& K, Dist metric, const T* x, T xn, const T* c, T cn, std::size_t dim) {
    // Under Cosine this is a cosine distance from the dot product and the two L2 norms. Otherwise
    // it is a squared distance, never a root.
    if (metric == Dist::Cosine) return cosine_from_dot(K.dot(x, c, dim), xn, cn);
    return K.squared_euclidean(x, c, dim);
}

// Lowers each row's running minimum to its nearest among the m candidates added since the last
// pass. One task owns each row, so the writes do not overlap.
template <Real T>
void update_min_dist_direct(const T* data, const T* norms, std::size_t dim, std::size_t n, const T* cand,
                            const T* cand_norms, std::size_t m, Dist metric, T* min_dist) {
    const KernelSet<T>& K = kernels<T>();
    parallel_for_ranges(n, ROW_GRAIN, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const T* x = data + i * dim;
            T o = INF<T>;
            for (std::size_t c = 0; c < m; ++c) {
                const T d = init_distance(K, metric, x, norms[i], cand + c * dim, cand_norms[c], dim);
                if (d < o) o = d;
            }
            // min_dist is kept across passes, so older pool entries never need measuring again.
            if (o < min_dist[i]) min_dist[i] = o;
        }
    });
}

// The same update through products. `norms` and `cand_norms` are L2 norms here, so the candidates'
// norms are squared for the squared-distance expansion.
template <Real T>
void update_min_dist_gemm(const T* data, const T* norms, std::size_t dim, std::size_t n, const T* cand,
                          const T* cand_norms, std::size_t m, Dist metric, T* min_dist) {
    std::vector<T> cand_sq(m);
    for (std::size_t c = 0; c < m; ++c) cand_sq[c] = cand_norms[c] * cand_norms[c];
    const PackedTiles<T> packed(cand, m, dim, dim);
    parallel_for_with_state(
        chunk_count(n, CHUNK_ROWS), [] { return ScoreScratch<T>{}; },
        [&](ScoreScratch<T>& scratch, std::size_t ch) {
            const std::size_t r0 = ch * CHUNK_ROWS, rows = std::min(CHUNK_ROWS, n - r0);
            for (std::size_t t = 0; t < packed.tiles.size(); ++t) {
                const std::size_t c0 = t * TILE_CENTROIDS, cols = packed.tiles[t].rows();
                T* s = scratch.shape(rows, cols);
                gemm_abt_packed<T>(rows, data + r0 * dim, dim, packed.tiles[t], s, cols);
                for (std::size_t i = 0; i < rows; ++i) {
                    const T xn = norms[r0 + i];
                    T& md = min_dist[r0 + i];
                    for (std::size_t j = 0; j < cols; ++j) {
                        const T prod = s[i * cols + j];
                        T d;
                        if (metric == Dist::Cosine) {
                            // Under Cosine the products become cosine distances directly from the
                            // L2 norms.
                            d = cosine_from_dot(prod, cand_norms[c0 + j], xn);
                        } else {
                            // |c|^2 + |x|^2 - 2<x, c>. A negative or NaN result becomes 0, so such
                            // a row adds no weight.
                            d = (cand_sq[c0 + j] + xn * xn) - T(2) * prod;
                            if (!(d >= T(0))) d = T(0);
                        }
                        if (d < md) md = d;
                    }
                }
            }
        });
}

// k-means++ over the candidate pool, each entry weighing the same. The pool may repeat rows. The
// generator is seeded with seed + 1 so that this stream differs from the pool's sampling stream.
template <Real T>
std::vector<T> reduce_candidates(const std::vector<T>& pool, const std::vector<T>& pool_norms,
                                 std::size_t dim, std::size_t k, Dist metric, std::uint64_t seed) {
    const KernelSet<T>& K = kernels<T>();
    const std::size_t m = pool_norms.size();
    ChaCha12Rng h(seed + 1);
    std::vector<T> out;
    out.reserve(checked_mul(k, dim));
    // The first centroid is a uniform pick from the pool.
    std::size_t chosen = static_cast<std::size_t>(uniform_index(h, m));
    out.insert(out.end(), pool.begin() + static_cast<std::ptrdiff_t>(chosen * dim),
               pool.begin() + static_cast<std::ptrdiff_t>((chosen + 1) * dim));
    // Each entry's distance to its nearest centroid chosen so far. Only the newest centroid is
    // measured each round, so the work is m * (k - 1) distances.
    std::vector<T> dist(m, INF<T>);
    for (std::size_t j = 1; j < k; ++j) {
        const T* c = pool.data() + chosen * dim;
        const T cn = pool_norms[chosen];
        double total = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            const T e = init_distance(K, metric, pool.data() + i * dim, pool_norms[i], c, cn, dim);
            if (dist[i] > e) dist[i] = e;
            // Cosine distances of equal rows can round below zero; a negative
            // weight would make the scan below miss its target.
            total += static_cast<double>(max0(dist[i]));
        }
        // When every remaining weight is 0, the target is 0. The scan then takes the first
        // candidate, and centroids can repeat.
        const double target = total * uniform01(h);
        // Rounding can leave the running sum short of the target: the last
        // candidate is taken then, so training always gets k centroids.
        chosen = m - 1;
        double s = 0.0;
        // Example: weights 1, 3, 0, 2 with target 3.5 give running sums 1 and 4, so index 1 is
        // chosen.
        for (std::size_t i = 0; i < m; ++i) {
            s += static_cast<double>(max0(dist[i]));
            if (s >= target) {
                chosen = i;
                break;
            }
        }
        out.insert(out.end(), pool.begin() + static_cast<std::ptrdiff_t>(chosen * dim),
                   pool.begin() + static_cast<std::ptrdiff_t>((chosen + 1) * dim));
    }
    return out;
}

// ---- Update ------------------------------------------------------------------

// Per cluster, in parallel: the sum of its rows in ascending row order, then
// the mean. The grouping depends on the labels alone, never on the workers.
template <Real T>
std::vector<std::uint64_t> recompute_means(const T* data, std::size_t dim, std::size_t n,
                                           const std::uint64_t* labels, T* centroids, std::size_t k) {
    // Counting sort by label: offsets[c + 1] first counts cluster c. Every label must be below k.
    std::vector<std::uint64_t> offsets(k + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++offsets[labels[i] + 1];
    std::vector<std::uint64_t> counts(k);
    // Counts are saved before the prefix sum overwrites them.
    for (std::size_t c = 0; c < k; ++c) counts[c] = offsets[c + 1];
    // Example: labels 1, 0, 1 with k = 2 give counts [1, 2] and offsets [0, 1, 3].
    for (std::size_t c = 1; c <= k; ++c) offsets[c] += offsets[c - 1];
    std::vector<std::uint64_t> cursor(offsets.begin(), offsets.end() - 1);
    std::vector<std::size_t> members(n);
    // Rows land in their cluster's range in ascending row order. This fixes the summation order,
    // whatever the workers do.
    for (std::size_t i = 0; i < n; ++i) members[cursor[labels[i]]++] = i;
    const KernelSet<T>& K = kernels<T>();
    // One cluster is the smallest unit of work, and each task reuses one sum buffer.
    parallel_for_ranges(k, 1, [&](std::size_t b, std::size_t e) {
        std::vector<T> sum(dim);
        for (std::size_t c = b; c < e; ++c) {
            // An empty cluster keeps its previous centroid unchanged.
            if (counts[c] == 0) continue;
            std::fill(sum.begin(), sum.end(), T(0));
            for (std::uint64_t p = offsets[c]; p < offsets[c + 1]; ++p)
                K.add_assign(sum.data(), data + members[p] * dim, dim);
            const T cnt = static_cast<T>(counts[c]);
            T* out = centroids + c * dim;
            for (std::size_t j = 0; j < dim; ++j) out[j] = sum[j] / cnt;
        }
    });
    return counts;
}

// L2 norms when `l2` is set (Cosine), squared norms otherwise. These are the two forms the scoring
// and gap code read.
template <Real T> void refresh_norms(const T* centroids, std::size_t dim, std::size_t k, bool l2, T* norms) {
    const KernelSet<T>& K = kernels<T>();
    for (std::size_t c = 0; c < k; ++c) {
        const T* v = centroids + c * dim;
        norms[c] = l2 ? K.l2_norm(v, dim) : K.dot(v, v, dim);
    }
}

// The cell a search would probe first for row x: the lowest of its centroid
// distances as the searches measure them, the lower index among equals; a
// NaN distance never wins. `dists` holds k values of scratch.
template <Real T>
std::uint64_t nearest_as_searched(const T* x, std::size_t dim, const T* centroids, const T* centroid_norms,
                                  std::size_t k, Dist metric, T* dists) {
    // The row's norm is only needed under Cosine; otherwise centroid_distances does not read it.
    const T xn = metric == Dist::Cosine ? kernels<T>().l2_norm(x, dim) : T(0);
    centroid_distances(x, xn, centroids, centroid_norms, k, dim, metric, dists);
    T best = INF<T>;
    std::uint64_t label = 0;
    for (std::size_t c = 0; c < k; ++c)
        if (dists[c] < best) {
            best = dists[c];
            label = c;
        }
    return label;
}

// The mean of the centroids that hold only numbers (zeros when none does),
// summed in double in centroid order.
template <Real T> std::vector<T> finite_centroid_mean(const T* centroids, std::size_t k, std::size_t dim) {
    std::vector<double> sum(dim, 0.0);
    std::size_t count = 0;
    for (std::size_t c = 0; c < k; ++c) {
        const T* v = centroids + c * dim;
        // Centroids holding NaN or infinity are left out, so the centring offset stays finite.
        if (!std::all_of(v, v + dim, [](T x) { return std::isfinite(x); })) continue;
        for (std::size_t j = 0; j < dim; ++j) sum[j] += static_cast<double>(v[j]);
        ++count;
    }
    std::vector<T> mean(dim, T(0));
    if (count > 0)
        for (std::size_t j = 0; j < dim; ++j) mean[j] = static_cast<T>(sum[j] / static_cast<double>(count));
    return mean;
}

// Labels from matrix products, each the centroid nearest_as_searched gives.
// Under SquaredEuclidean rows and centroids are centred on the centroids'
// mean first: distances do not change, while the products and norms shrink
// from the size of the rows to their spread, and so does their rounding (far
// from the origin 2<x, c> - |c|^2 would cancel in single precision). A row
// whose two best scores lie within the rounding of the scores and of the
// searches' kernels is measured again as a search measures it, so its label
// never rests on rounding.
template <Real T>
void assign_by_products(const T* data, std::size_t dim, std::size_t n, const T* centroids,
                        const T* centroid_norms, std::size_t k, Dist metric, std::uint64_t* labels) {
    const KernelSet<T>& K = kernels<T>();
    const bool cosine = metric == Dist::Cosine;
    std::vector<T> mean, centred;
    const T* cen = centroids;
    // Cosine is not centred: shifting the origin would change the angles.
    if (!cosine) {
        mean = finite_centroid_mean(centroids, k, dim);
        centred.resize(checked_mul(k, dim));
        centre_rows(centroids, k, dim, mean.data(), centred.data());
        cen = centred.data();
    }
    std::vector<T> cn(k);
    // Norms of the centred centroids: squared under SquaredEuclidean, L2 under Cosine, as
    // score_terms expects.
    refresh_norms(cen, dim, k, cosine, cn.data());
    T largest = T(0);
    // The largest centred squared norm bounds the size of the second-best centroid's term in the
    // band.
    if (!cosine)
        for (const T v : cn) largest = v > largest ? v : largest;
    std::vector<T> scale, offset;
    score_terms(cn.data(), k, cosine, scale, offset);
    const PackedTiles<T> packed(cen, k, dim, dim);
    // A score, and a search's distance, each round within about (dim + 3)
    // epsilons of |x'|^2 + |c'|^2 (x', c' centred), or of |x| under Cosine.
    // The band, (4 dim + 32) epsilons of those sizes for the best centroid and
    // the largest one, covers both errors of both centroids with room to spare.
    const T slack = static_cast<T>(4 * dim + 32) * std::numeric_limits<T>::epsilon();
    // Each task keeps these buffers across its chunks and resizes them to the current chunk.
    struct Scratch {
        ScoreScratch<T> scores;
        std::vector<T> rows, b1, b2, dists;
        std::vector<std::uint64_t> lab;
    };
    parallel_for_with_state(
        chunk_count(n, CHUNK_ROWS), [] { return Scratch{}; },
        [&](Scratch& s, std::size_t ch) {
            const std::size_t r0 = ch * CHUNK_ROWS, rows = std::min(CHUNK_ROWS, n - r0);
            const T* chunk = data + r0 * dim;
            if (!cosine) {
                // The chunk is centred on the same mean as the centroids, so products and norms
                // share one origin.
                s.rows.resize(rows * dim);
                centre_rows(chunk, rows, dim, mean.data(), s.rows.data());
                chunk = s.rows.data();
            }
            s.b1.resize(rows);
            s.b2.resize(rows);
            s.lab.resize(rows);
            // Room for k distances, used when a row is measured again.
            s.dists.resize(k);
            best_two_scores(chunk, rows, dim, packed, scale.data(), offset.data(), s.scores, s.b1.data(),
                            s.b2.data(), s.lab.data());
            for (std::size_t i = 0; i < rows; ++i) {
                const T* x = chunk + i * dim;
                // Example: with band 0.001, scores 10 and 9.9995 send the row to a search-style
                // measurement, while 10 and 9.9 keep the product label.
                const T band = cosine ? T(2) * slack * K.l2_norm(x, dim)
                                      : slack * (T(2) * K.dot(x, x, dim) + cn[s.lab[i]] + largest);
                // A NaN band (a row holding NaN) keeps the product's label,
                // which is then 0 as a search's would be.
                labels[r0 + i] = s.b2[i] >= s.b1[i] - band
                                     ? nearest_as_searched(data + (r0 + i) * dim, dim, centroids,
                                                           centroid_norms, k, metric, s.dists.data())
                                     : s.lab[i];
            }
        });
}

// Blocks of 65536 rows are summed, then added in order. NO_LABEL differs from every label, so a
// first pass counts all n.
std::size_t count_changed(const std::uint64_t* a, const std::uint64_t* b, std::size_t n) {
    return ordered_reduce(
        n, 1 << 16, std::size_t{0},
        [&](std::size_t s, std::size_t e) {
            std::size_t c = 0;
            for (std::size_t i = s; i < e; ++i) c += a[i] != b[i];
            return c;
        },
        [](std::size_t x, std::size_t y) { return x + y; });
}

// ---- Hamerly -----------------------------------------------------------------

template <Real T>
void nearest_two_direct(const KernelSet<T>& K, const T* x, const T* centroids, std::size_t k, std::size_t dim,
                        std::uint64_t& label, T& best_out, T& second_out) {
    // Squared distances, with ties going to the lower index. Both results are rooted into
    // Hamerly's Euclidean bounds. With k = 1 the second stays INF.
    T best = INF<T>, second = INF<T>;
    std::uint64_t l = 0;
    for (std::size_t c = 0; c < k; ++c) {
        const T d = K.squared_euclidean(x, centroids + c * dim, dim);
        if (d < best) {
            second = best;
            best = d;
            l = c;
        } else if (d < second) {
            second = d;
        }
    }
    label = l;
    best_out = std::sqrt(best);
    second_out = std::sqrt(second);
}

// Half the distance from every centroid to its nearest other one.
template <Real T>
std::vector<T> half_gaps(const T* centroids, const T* sq_norms, std::size_t k, std::size_t dim, bool gemm) {
    // For k = 1 no other centroid exists, and the gap is INF.
    std::vector<T> out(k);
    const KernelSet<T>& K = kernels<T>();
    // The direct path measures all k^2 - k ordered pairs with the kernel, one centroid per task.
    if (!gemm) {
        parallel_for_each(k, [&](std::size_t c) {
            T m = INF<T>;
            for (std::size_t o = 0; o < k; ++o) {
                if (o == c) continue;
                const T d = K.squared_euclidean(centroids + c * dim, centroids + o * dim, dim);
                if (d < m) m = d;
            }
            out[c] = std::sqrt(m) * T(0.5);
        });
        return out;
    }
    // The product path packs all centroids once. Each task then builds up to 256 full rows of the
    // Gram matrix.
    PackedRows<T> all;
    gemm_pack_rows<T>(k, dim, centroids, dim, all);
    parallel_for_with_state(
        chunk_count(k, GRAM_TILE_ROWS), [] { return ScoreScratch<T>{}; },
        [&](ScoreScratch<T>& scratch, std::size_t t) {
            const std::size_t c0 = t * GRAM_TILE_ROWS, rows = std::min(GRAM_TILE_ROWS, k - c0);
            // Example: k = 10000 needs 2.56 million values of scratch per task.
            T* g = scratch.shape(rows, k);
            gemm_abt_packed<T>(rows, centroids + c0 * dim, dim, all, g, k);
            for (std::size_t i = 0; i < rows; ++i) {
                const std::size_t c = c0 + i;
                T h = INF<T>;
                for (std::size_t o = 0; o < k; ++o) {
                    if (o == c) continue;
                    // sq_norms must be squared norms; run_hamerly_lloyd refreshes them that way. A
                    // negative or NaN value is clamped to 0.
                    const T v = (sq_norms[c] - T(2) * g[i * k + o]) + sq_norms[o];
                    const T d = std::sqrt(v > T(0) ? v : T(0));
                    if (d < h) h = d;
                }
                out[c] = h * T(0.5);
            }
        });
    return out;
}

// The indices in [0, n) for which keep(i) holds, ascending.
template <class Keep> std::vector<std::size_t> ordered_filter(std::size_t n, Keep&& keep) {
    // keep runs once per index, inside one task, so it may update state for that index. Parts are
    // joined in chunk order, so the output is ascending however the tasks run.
    const std::size_t chunks = chunk_count(n, ROW_GRAIN);
    std::vector<std::vector<std::size_t>> parts(chunks);
    parallel_for_each(chunks, [&](std::size_t ch) {
        const std::size_t b = ch * ROW_GRAIN, e = std::min(n, b + ROW_GRAIN);
        for (std::size_t i = b; i < e; ++i)
            if (keep(i)) parts[ch].push_back(i);
    });
    std::vector<std::size_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Hamerly's Lloyd loop: upper[i] bounds row i's Euclidean distance to its centroid from above,
// lower[i] bounds its distance to every other centroid from below. Only rows whose bounds overlap
// are measured again. Centroids and their squared norms are updated in place, and the labels are
// dropped at the end.
template <Real T>
void run_hamerly_lloyd(const T* data, std::size_t dim, std::size_t n, T* centroids, T* centroid_norms,
                       std::size_t k, std::uint64_t max_iters, bool balanced, std::uint64_t seed,
                       bool verbose, AssignMode mode, const T* data_sq_norms) {
    const KernelSet<T>& K = kernels<T>();
    const bool gemm = mode == AssignMode::HamerlyGemm;
    std::vector<std::uint64_t> labels(n, 0);
    std::vector<T> upper(n, INF<T>), lower(n, T(0));
    // With no previous labels, the first full product pass supplies labels together with the exact
    // best and second distances as the starting bounds.
    if (gemm) {
        assign_with_bounds_gemm<T>(data, data_sq_norms, dim, n, centroids, centroid_norms, k,
                                   Dist::SquaredEuclidean, nullptr, labels.data(), upper.data(),
                                   lower.data());
    } else {
        parallel_for_ranges(n, ROW_GRAIN, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i)
                nearest_two_direct(K, data + i * dim, centroids, k, dim, labels[i], upper[i], lower[i]);
        });
    }
    std::vector<T> old(checked_mul(k, dim)), drift(k);
    // The loop stops once no centroid moved more than this distance in an iteration.
    const T tol = static_cast<T>(1e-5);
    for (std::uint64_t it = 1; it <= max_iters; ++it) {
        check_interrupt();
        std::copy(centroids, centroids + k * dim, old.begin());
        // cosine = false keeps the norms squared, which half_gaps and the product scoring below
        // need. The reseed start moves by one each iteration.
        update_centroids<T>(data, dim, n, labels.data(), centroids, centroid_norms, k, false, balanced,
                            seed + (it - 1));
        // The largest and second largest drift are kept, because a row's own centroid does not
        // move the others.
        T largest = -INF<T>, second = -INF<T>;
        std::size_t argmax = 0;
        for (std::size_t c = 0; c < k; ++c) {
            drift[c] = std::sqrt(K.squared_euclidean(old.data() + c * dim, centroids + c * dim, dim));
            if (drift[c] > largest) {
                second = largest;
                largest = drift[c];
                argmax = c;
            } else if (drift[c] > second) {
                second = drift[c];
            }
        }
        if (largest <= tol) {
            say(verbose, "    Converged at iteration " + std::to_string(it) + "\n");
            return;
        }
        parallel_for_ranges(n, ROW_GRAIN, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
                const std::uint64_t a = labels[i];
                // By the triangle inequality, the distance to the assigned centroid grows by at
                // most its drift.
                upper[i] += drift[a];
                // Example: drifts 0.3 (argmax) and 0.1, lower 1.0. A row of the argmax cluster
                // drops to 0.9; any other row drops to 0.7.
                const T l = lower[i] - (a == argmax ? second : largest);
                lower[i] = l > T(0) ? l : T(0);
            }
        });
        // If a row's distance is at most half its centroid's gap to the nearest other centroid, no
        // other centroid can be nearer.
        const std::vector<T> gap = half_gaps<T>(centroids, centroid_norms, k, dim, gemm);
        const std::vector<std::size_t> R = ordered_filter(n, [&](std::size_t p) {
            const std::uint64_t a = labels[p];
            // The larger of the two lower bounds decides whether the row may be skipped.
            const T bound = gap[a] > lower[p] ? gap[a] : lower[p];
            if (upper[p] <= bound) return false;
            const T* x = data + p * dim;
            const T* c = centroids + a * dim;
            T d;
            if (gemm)
                d = std::sqrt(max0((data_sq_norms[p] - T(2) * K.dot(x, c, dim)) + centroid_norms[a]));
            else
                d = std::sqrt(K.squared_euclidean(x, c, dim));
            upper[p] = d;
            // Only rows whose exact distance still exceeds the bound go on to a full search.
            return d > bound;
        });
        // No row can change its label here, so the loop ends.
        if (R.empty()) {
            say(verbose, "    Converged at iteration " + std::to_string(it) + " (bounds tight)\n");
            return;
        }
        if (!gemm) {
            // Reassessed rows are scattered, so small grains of 64 spread them over tasks.
            parallel_for_ranges(R.size(), 64, [&](std::size_t b, std::size_t e) {
                for (std::size_t j = b; j < e; ++j) {
                    const std::size_t p = R[j];
                    nearest_two_direct(K, data + p * dim, centroids, k, dim, labels[p], upper[p], lower[p]);
                }
            });
        } else if (R.size() < HAMERLY_GEMM_BATCH) {
            for (const std::size_t p : R) {
                const T* x = data + p * dim;
                T best = -INF<T>, sec = -INF<T>;
                std::uint64_t l = 0;
                for (std::size_t c = 0; c < k; ++c) {
                    const T s = T(2) * K.dot(x, centroids + c * dim, dim) - centroid_norms[c];
                    if (s > best) {
                        sec = best;
                        best = s;
                        l = c;
                    } else if (s > sec) {
                        sec = s;
                    }
                }
                labels[p] = l;
                // Roots of |x|^2 minus the scores give the new upper and lower bounds.
                upper[p] = std::sqrt(max0(data_sq_norms[p] - best));
                lower[p] = std::sqrt(max0(data_sq_norms[p] - sec));
            }
        } else {
            // Rows are gathered into one block with their previous labels, so the product pass can
            // try prefix pruning from 256 columns up. The results are scattered back.
            const std::size_t r = R.size();
            std::vector<T> rows(checked_mul(r, dim)), norms(r), b1(r), b2(r);
            std::vector<std::uint64_t> prev(r), now(r);
            for (std::size_t j = 0; j < r; ++j) {
                std::copy(data + R[j] * dim, data + (R[j] + 1) * dim,
                          rows.begin() + static_cast<std::ptrdiff_t>(j * dim));
                norms[j] = data_sq_norms[R[j]];
                prev[j] = labels[R[j]];
            }
            assign_with_bounds_gemm<T>(rows.data(), norms.data(), dim, r, centroids, centroid_norms, k,
                                       Dist::SquaredEuclidean, prev.data(), now.data(), b1.data(), b2.data());
            for (std::size_t j = 0; j < r; ++j) {
                labels[R[j]] = now[j];
                upper[R[j]] = b1[j];
                lower[R[j]] = b2[j];
            }
        }
        if (verbose && it % 10 == 0) {
            char pct[32];
            // Example: 250 of 1000 rows reassessed prints 75.0% pruned.
            std::snprintf(pct, sizeof pct, "%.1f",
                          (1.0 - static_cast<double>(R.size()) / static_cast<double>(n)) * 100.0);
            write_stdout("    Iteration " + std::to_string(it) + " (" + std::to_string(R.size()) + " / " +
                         std::to_string(n) + " points reassessed, " + pct + "% pruned)\n");
        }
    }
}

// ---- The unbounded loops ---------------------------------------------------

template <Real T>
void run_direct_loop(const T* data, std::size_t dim, std::size_t n, T* centroids, T* centroid_norms,
                     std::size_t k, Dist metric, const KmeansParams& p, std::uint64_t seed, bool verbose) {
    const bool cosine = metric == Dist::Cosine;
    std::vector<std::uint64_t> prev(n, NO_LABEL);
    // Example: n = 50000 tolerates 5 changed labels. Tiny n still tolerates 1.
    const std::size_t threshold = std::max<std::size_t>(n / 10000, 1);
    std::uint64_t moved = 0;
    for (std::uint64_t it = 1; it <= p.max_iters; ++it) {
        check_interrupt();
        std::vector<std::uint64_t> labels =
            assign_to_centroids<T>(data, dim, n, centroids, centroid_norms, k, metric);
        const std::size_t changed = count_changed(labels.data(), prev.data(), n);
        // Checked before the update, so the centroids returned came from the previous iteration's
        // update. A reseed in that update forces another pass. With n = 1 this stops at iteration
        // 1 and keeps the initial centroids.
        if (changed <= threshold && moved == 0) {
            say(verbose, "    Converged at iteration " + std::to_string(it) + "\n");
            return;
        }
        // Under SquaredEuclidean the norms are not read by the assignment;
        // refreshing them anyway costs k dot products.
        moved = update_centroids<T>(data, dim, n, labels.data(), centroids, centroid_norms, k, cosine,
                                    p.balanced, seed + (it - 1));
        if (verbose && it % 10 == 0)
            write_stdout("    Iteration " + std::to_string(it) + " complete (" + std::to_string(changed) +
                         " assignments changed)\n");
        prev = std::move(labels);
    }
}

template <Real T>
void run_gemm_loop(const T* data, const T* data_norms, std::size_t dim, std::size_t n, T* centroids,
                   T* centroid_norms, std::size_t k, Dist metric, const KmeansParams& p, std::uint64_t seed,
                   bool verbose) {
    const bool cosine = metric == Dist::Cosine;
    // Two label buffers swap roles each iteration instead of being copied.
    std::vector<std::uint64_t> a(n, 0), b(n, NO_LABEL);
    std::vector<T> best(n), second(n);
    const std::size_t threshold = std::max<std::size_t>(n / 10000, 1);
    std::uint64_t* prev = b.data();
    std::uint64_t* cur = a.data();
    for (std::uint64_t it = 1; it <= p.max_iters; ++it) {
        check_interrupt();
        // The first pass has no previous labels. Later passes hand the last labels over for prefix
        // pruning.
        assign_with_bounds_gemm<T>(data, data_norms, dim, n, centroids, centroid_norms, k, metric,
                                   it == 1 ? nullptr : prev, cur, best.data(), second.data());
        const std::size_t changed = count_changed(cur, prev, n);
        // Unlike the direct loop, a reseed does not delay convergence here.
        if (changed <= threshold) {
            say(verbose, "    Converged at iteration " + std::to_string(it) + "\n");
            return;
        }
        update_centroids<T>(data, dim, n, cur, centroids, centroid_norms, k, cosine, p.balanced,
                            seed + (it - 1));
        if (verbose && it % 10 == 0)
            write_stdout("    Iteration " + std::to_string(it) + " complete (" + std::to_string(changed) +
                         " assignments changed)\n");
        std::swap(prev, cur);
    }
}

// Drops the sample rows holding a NaN or an infinity, keeping the order of the
// others, and returns how many are left: a single such row would otherwise
// turn the mean of its cluster, and every query's distance to it, into NaN.
template <Real T> std::size_t keep_finite_rows(TrainingSample<T>& sample, std::size_t dim) {
    const std::size_t m = sample.indices.size();
    std::size_t kept = 0;
    // Compacts rows and their indices in place, keeping the original order.
    for (std::size_t j = 0; j < m; ++j) {
        const T* row = sample.rows.data() + j * dim;
        if (!std::all_of(row, row + dim, [](T v) { return std::isfinite(v); })) continue;
        if (kept != j) {
            std::copy(row, row + dim, sample.rows.begin() + static_cast<std::ptrdiff_t>(kept * dim));
            sample.indices[kept] = sample.indices[j];
        }
        ++kept;
    }
    sample.rows.resize(kept * dim);
    sample.indices.resize(kept);
    return kept;
}

const char* mode_banner(AssignMode m) {
    switch (m) {
    case AssignMode::HamerlyGemm:
        return "    (Hamerly's bounds + GEMM assignment)\n";
    case AssignMode::HamerlySimd:
        return "    (Hamerly's bounds + SIMD assignment)\n";
    case AssignMode::GemmOnly:
        return "    (GEMM assignment, no Hamerly)\n";
    // Reached for DirectSimd. After resolve_assign_mode, AutoSelect never arrives here.
    default:
        return "    (direct SIMD assignment)\n";
    }
}

}  // namespace

// ---- Public entry points -------------------------------------------------------

std::optional<KmeansParams> kmeans_options(std::optional<std::uint64_t> max_iters, bool balanced) {
    // With neither option given, the caller's defaults apply. Otherwise a missing iteration count
    // becomes 30.
    if (!max_iters && !balanced) return std::nullopt;
    KmeansParams p;
    p.max_iters = max_iters.value_or(30);
    p.balanced = balanced;
    return p;
}

std::size_t kmeans_cell_count(std::optional<std::size_t> nlist, std::size_t n) {
    std::size_t c;
    if (nlist) {
        c = *nlist;
    } else {
        // Example: n = 1000 gives sqrt = 31.6, so 31 cells.
        const float r = std::sqrt(static_cast<float>(n));
        c = r >= 18446744073709551616.0f ? std::numeric_limits<std::size_t>::max()
                                         : static_cast<std::size_t>(r);
    }
    // A zero count, from nlist = 0 or n = 0, becomes one cell.
    return c == 0 ? 1 : c;
}

std::size_t kmeans_sample_size(std::size_t nlist, std::size_t n) {
    // 256 sample rows per cell, or every row when that would exceed n, capped at 250000. Examples:
    // nlist 100 with n = 1e6 gives 25600; nlist 5000 gives 250000.
    const std::size_t want = nlist > n / 256 ? n : 256 * nlist;
    return std::min<std::size_t>(std::max<std::size_t>(want, 1), 250000);
}

AssignMode resolve_assign_mode(AssignMode requested, Dist metric, std::size_t dim) {
    AssignMode m = requested;
    // Automatic choice: direct below 16 columns, products alone under Cosine or from 256 columns,
    // Hamerly with products otherwise.
    if (m == AssignMode::AutoSelect) {
        if (dim < DIRECT_DIM_LIMIT)
            m = AssignMode::DirectSimd;
        else if (metric == Dist::Cosine || dim >= 256)
            m = AssignMode::GemmOnly;
        else
            m = AssignMode::HamerlyGemm;
    }
    // Hamerly's bounds rest on the triangle inequality of Euclidean distance, so Cosine drops them
    // and keeps the same assignment style.
    if (metric == Dist::Cosine) {
        if (m == AssignMode::HamerlyGemm) m = AssignMode::GemmOnly;
        if (m == AssignMode::HamerlySimd) m = AssignMode::DirectSimd;
    }
    return m;
}

// L2 norm of every row, in parallel blocks of rows.
template <Real T> std::vector<T> kmeans_row_norms(const T* data, std::size_t dim, std::size_t n) {
    const KernelSet<T>& K = kernels<T>();
    std::vector<T> out(n);
    parallel_for_ranges(n, ROW_GRAIN, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) out[i] = K.l2_norm(data + i * dim, dim);
    });
    return out;
}

// Squared norm of every row, as a dot product with itself.
template <Real T> std::vector<T> kmeans_row_sq_norms(const T* data, std::size_t dim, std::size_t n) {
    const KernelSet<T>& K = kernels<T>();
    std::vector<T> out(n);
    parallel_for_ranges(n, ROW_GRAIN, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) out[i] = K.dot(data + i * dim, data + i * dim, dim);
    });
    return out;
}

template <Real T>
void centroid_distances(const T* query, T query_norm, const T* centroids, const T* centroid_norms,
                        std::size_t k, std::size_t dim, Dist metric, T* out) {
    const KernelSet<T>& K = kernels<T>();
    const bool cosine = metric == Dist::Cosine;
    std::size_t c = 0;
    // Four centroids per kernel call, then the remainder one by one. Under Cosine, centroid_norms
    // and query_norm must be L2 norms.
    for (; c + 4 <= k; c += 4) {
        const T* t[4] = {centroids + c * dim, centroids + (c + 1) * dim, centroids + (c + 2) * dim,
                         centroids + (c + 3) * dim};
        if (!cosine) {
            K.squared_euclidean_x4(query, t, dim, out + c);
            continue;
        }
        K.dot_x4(query, t, dim, out + c);
        for (std::size_t j = c; j < c + 4; ++j)
            out[j] = cosine_from_dot(out[j], centroid_norms[j], query_norm);
    }
    for (; c < k; ++c) {
        const T* x = centroids + c * dim;
        out[c] = cosine ? cosine_from_dot(K.dot(x, query, dim), centroid_norms[c], query_norm)
                        : K.squared_euclidean(x, query, dim);
    }
}

template <Real T>
std::vector<std::uint64_t> assign_to_centroids(const T* data, std::size_t dim, std::size_t n,
                                               const T* centroids, const T* centroid_norms, std::size_t k,
                                               Dist metric) {
    std::vector<std::uint64_t> labels(n, 0);
    // Empty input returns before the metric is checked.
    if (n == 0) return labels;
    if (metric == Dist::Manhattan)
        throw InternalError(
            dim < DIRECT_DIM_LIMIT
                ? "internal error: entered unreachable code: Manhatten is not reachable for "
                  "direct assign."
                : "internal error: entered unreachable code: Manhatten is not reachable for GEMM.");
    // With no centroids, every row keeps label 0.
    if (k == 0) return labels;
    // From 16 columns up, labels come from products, with near ties measured again as searches do.
    if (dim >= DIRECT_DIM_LIMIT) {
        assign_by_products(data, dim, n, centroids, centroid_norms, k, metric, labels.data());
        return labels;
    }
    // Few columns: every centroid measured as a search measures it.
    parallel_for_ranges(n, ROW_GRAIN, [&](std::size_t b, std::size_t e) {
        std::vector<T> dists(k);
        for (std::size_t i = b; i < e; ++i)
            labels[i] =
                nearest_as_searched(data + i * dim, dim, centroids, centroid_norms, k, metric, dists.data());
    });
    return labels;
}

template <Real T>
void assign_with_bounds_gemm(const T* data, const T* data_norms, std::size_t dim, std::size_t n,
                             const T* centroids, const T* centroid_norms, std::size_t k, Dist metric,
                             const std::uint64_t* prev_labels, std::uint64_t* labels, T* best, T* second) {
    // Pruning needs previous labels, at least 256 columns, SquaredEuclidean and a centroid. If any
    // is missing, or the trial costs too much, the full scored pass runs.
    if (n == 0) return;
    if (prev_labels && dim >= PRUNE_MIN_DIM && metric == Dist::SquaredEuclidean && k > 0 &&
        try_pruned_pass(data, dim, n, centroids, k, prev_labels, labels, best, second))
        return;
    scored_pass(data, data_norms, dim, n, centroids, centroid_norms, k, metric, labels, best, second);
}

template <Real T>
std::vector<T> init_random_rows(const T* data, std::size_t dim, std::size_t n, std::size_t k,
                                std::uint64_t seed, bool verbose) {
    say(verbose, "  Initialising centroids via fast random selection\n");
    // A full shuffle of all n indices, of which the first k are taken; this requires k <= n.
    ChaCha12Rng g(seed);
    std::vector<std::uint64_t> perm(n);
    for (std::size_t i = 0; i < n; ++i) perm[i] = i;
    shuffle(g, std::span<std::uint64_t>(perm));
    std::vector<T> out(checked_mul(k, dim));
    for (std::size_t j = 0; j < k; ++j)
        std::copy(data + perm[j] * dim, data + (perm[j] + 1) * dim,
                  out.begin() + static_cast<std::ptrdiff_t>(j * dim));
    return out;
}

template <Real T>
std::vector<T> init_kmeans_parallel(const T* data, std::size_t dim, std::size_t n, std::size_t k, Dist metric,
                                    const T* row_norms, std::uint64_t seed, bool verbose) {
    say(verbose, "  Initialising centroids via k-means||\n");
    ChaCha12Rng g(seed);
    // Example: k = 100 gives ln 100 + 1 = 5.6, so 5 passes, each adding 200 candidates, for up to
    // 1001 in the pool.
    const double lp = std::log(static_cast<double>(k)) + 1.0;
    const std::size_t passes = lp > 0.0 ? static_cast<std::size_t>(lp) : 0;
    std::vector<T> pool, pool_norms;
    // The pool holds at most 2k candidates per pass plus the first one.
    pool.reserve(checked_mul(checked_mul(2 * k, passes) + 1, dim));
    pool_norms.reserve(2 * k * passes + 1);
    const auto append = [&](std::size_t row) {
        pool.insert(pool.end(), data + row * dim, data + (row + 1) * dim);
        pool_norms.push_back(row_norms[row]);
    };
    // The first candidate is a uniform row.
    append(static_cast<std::size_t>(uniform_index(g, n)));
    std::vector<T> min_dist(n, INF<T>);
    std::vector<double> prefix(n);
    std::size_t fresh = 0;
    for (std::size_t r = 0; r < passes; ++r) {
        // Only the candidates added since the last pass are measured; `fresh` marks where they
        // start.
        const std::size_t m = pool_norms.size() - fresh;
        // row_norms are L2 norms here under both metrics.
        if (dim < DIRECT_DIM_LIMIT)
            update_min_dist_direct(data, row_norms, dim, n, pool.data() + fresh * dim,
                                   pool_norms.data() + fresh, m, metric, min_dist.data());
        else
            update_min_dist_gemm(data, row_norms, dim, n, pool.data() + fresh * dim,
                                 pool_norms.data() + fresh, m, metric, min_dist.data());
        fresh = pool_norms.size();
        // Cosine distances of equal rows can round below zero: weights are
        // clamped at 0 so the prefix sums never decrease.
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            s += static_cast<double>(max0(min_dist[i]));
            prefix[i] = s;
        }
        const double total = s > 0.0 ? s : 0.0;
        for (std::size_t d = 0; d < 2 * k; ++d) {
            // lower_bound finds the first prefix sum reaching the target. Example: weights 1, 0, 3
            // give prefixes 1, 1, 4, and target 2.5 takes row 2.
            const double target = uniform01(g) * total;
            std::size_t i = static_cast<std::size_t>(std::lower_bound(prefix.begin(), prefix.end(), target) -
                                                     prefix.begin());
            // Guards a target beyond the last prefix sum, taking the last row.
            if (i >= n) i = n - 1;
            // The same row can enter the pool more than once. reduce_candidates then sees it at
            // distance 0.
            append(i);
        }
    }
    // The pool is cut down to exactly k centroids by weighted k-means++.
    return reduce_candidates(pool, pool_norms, dim, k, metric, seed);
}

template <Real T>
std::uint64_t reseed_starved_centroids(T* centroids, std::size_t dim, std::size_t k, const T* data,
                                       std::size_t n, const std::uint64_t* labels,
                                       const std::uint64_t* counts, std::uint64_t start) {
    if (n == 0 || k == 0) return 0;
    // A cluster counts as starved at a quarter of the average size or less. Example: n = 1000, k =
    // 10 gives avg 100, so clusters of 25 rows or fewer, empty ones included.
    const double avg = static_cast<double>(n) / static_cast<double>(k);
    // The probe position is shared, so each starved cluster continues from where the previous one
    // stopped.
    std::uint64_t p = start % n, moved = 0;
    for (std::size_t c = 0; c < k; ++c) {
        const std::uint64_t count = counts[c];
        if (!(static_cast<double>(count) <= 0.25 * avg)) continue;
        for (std::size_t probe = 0; probe < n; ++probe) {
            // Interruption is checked every 4096 probes, since one cluster may walk through all n
            // rows.
            if (probe % 4096 == 4095) check_interrupt();
            // The sum is formed in 128 bits, so p + stride cannot wrap before the modulo.
            p = static_cast<std::uint64_t>((static_cast<unsigned __int128>(p) + RESEED_STRIDE) % n);
            const std::uint64_t q = labels[p];
            // A donor row must belong to another cluster larger than average. Counts and labels
            // are not updated, so several starved clusters can draw from the same donor cluster.
            if (q == c || !(static_cast<double>(counts[q]) > avg)) continue;
            // The old centroid weighs its count, at most 5. Example: an empty cluster becomes the
            // row itself; a count of 2 gives (2c + x) / 3.
            const T m = static_cast<T>(std::min<std::uint64_t>(count, 5));
            T* cen = centroids + c * dim;
            const T* x = data + p * dim;
            for (std::size_t j = 0; j < dim; ++j) cen[j] = (cen[j] * m + x[j]) / (m + T(1));
            ++moved;
            // One row per starved cluster. If no donor is found within n probes, the centroid is
            // left unchanged.
            break;
        }
    }
    return moved;
}

template <Real T>
std::uint64_t update_centroids(const T* data, std::size_t dim, std::size_t n, const std::uint64_t* labels,
                               T* centroids, T* centroid_norms, std::size_t k, bool cosine, bool balanced,
                               std::uint64_t reseed_start) {
    // Means come first, then reseeding, then norms. The norms must follow the reseeding, or they
    // would describe the unmoved centroids.
    const std::vector<std::uint64_t> counts = recompute_means(data, dim, n, labels, centroids, k);
    std::uint64_t moved = 0;
    if (balanced)
        moved = reseed_starved_centroids(centroids, dim, k, data, n, labels, counts.data(), reseed_start);
    refresh_norms(centroids, dim, k, cosine, centroid_norms);
    return moved;
}

template <Real T>
std::vector<T> train_kmeans(const T* data, std::size_t dim, std::size_t n, std::size_t k, Dist metric,
                            const std::optional<KmeansParams>& params, std::uint64_t seed, bool verbose) {
    if (metric == Dist::Manhattan) throw AnnError(ann_error::UnsupportedMetric{metric});
    // Checked before k == 0, so k = 0 returns an empty result even for n = 0.
    if (n < k) throw AnnError(ann_error::TooFewVectors{k, n});
    if (k == 0) return {};
    const KmeansParams p = params.value_or(KmeansParams{});
    const bool cosine = metric == Dist::Cosine;
    const std::vector<T> data_norms =
        cosine ? kmeans_row_norms(data, dim, n) : kmeans_row_sq_norms(data, dim, n);
    std::vector<T> centroids;
    // Unless an initialisation is requested, k-means|| is used for up to 200 centroids and random
    // rows above that.
    if (p.init.value_or(k <= 200)) {
        // k-means|| reads L2 norms. Under Cosine the norms already computed are reused.
        const std::vector<T> l2 = cosine ? data_norms : kmeans_row_norms(data, dim, n);
        centroids = init_kmeans_parallel(data, dim, n, k, metric, l2.data(), seed, verbose);
    } else {
        centroids = init_random_rows(data, dim, n, k, seed, verbose);
    }
    std::vector<T> cnorms(k);
    // The initial centroids need norms before the first assignment reads them.
    refresh_norms(centroids.data(), dim, k, cosine, cnorms.data());
    say(verbose, "  Running Lloyd's iterations\n");
    const AssignMode mode = resolve_assign_mode(p.assign_mode, metric, dim);
    say(verbose, mode_banner(mode));
    switch (mode) {
    case AssignMode::HamerlyGemm:
    case AssignMode::HamerlySimd:
        // The Hamerly loop receives the seed and the squared row norms. Its labels are not
        // returned.
        run_hamerly_lloyd(data, dim, n, centroids.data(), cnorms.data(), k, p.max_iters, p.balanced, seed,
                          verbose, mode, data_norms.data());
        break;
    case AssignMode::GemmOnly:
        run_gemm_loop(data, data_norms.data(), dim, n, centroids.data(), cnorms.data(), k, metric, p, seed,
                      verbose);
        break;
    default:
        run_direct_loop(data, dim, n, centroids.data(), cnorms.data(), k, metric, p, seed, verbose);
        break;
    }
    return centroids;
}

template <Real T>
TrainingSample<T> sample_training_rows(const T* data, std::size_t dim, std::size_t n, std::size_t m,
                                       std::uint64_t seed) {
    // Shuffles all n indices and keeps the first min(m, n). `indices` maps each sample row back to
    // its row in `data`.
    ChaCha12Rng g(seed);
    std::vector<std::uint64_t> perm(n);
    for (std::size_t i = 0; i < n; ++i) perm[i] = i;
    shuffle(g, std::span<std::uint64_t>(perm));
    const std::size_t take = std::min(m, n);
    perm.resize(take);
    TrainingSample<T> out;
    out.rows.resize(checked_mul(take, dim));
    for (std::size_t j = 0; j < take; ++j)
        std::copy(data + perm[j] * dim, data + (perm[j] + 1) * dim,
                  out.rows.begin() + static_cast<std::ptrdiff_t>(j * dim));
    out.indices = std::move(perm);
    return out;
}

template <Real T>
std::vector<T> train_cell_centroids(const T* data, std::size_t dim, std::size_t n, std::size_t nlist,
                                    Dist metric, const std::optional<KmeansParams>& params,
                                    std::uint64_t seed, bool verbose, const std::string& banner) {
    // Nothing to sample from: refused before any row is read.
    if (n == 0) throw AnnError(ann_error::TooFewVectors{nlist, 0});
    // The same seed drives both the sampling and the training below.
    TrainingSample<T> sample = sample_training_rows(data, dim, n, kmeans_sample_size(nlist, n), seed);
    say(verbose, banner);
    // If too few finite rows remain for nlist cells, train_kmeans throws with the usable count.
    const std::size_t usable = keep_finite_rows(sample, dim);
    return train_kmeans(sample.rows.data(), dim, usable, nlist, metric, params, seed, verbose);
}

// Counting sort: cell c lists, in ascending row order, the rows offsets[c] .. offsets[c + 1] - 1.
// Example: labels [2, 0, 2] with nlist 3 give offsets [0, 1, 1, 3] and members [1, 0, 2].
InvertedLists build_inverted_lists(std::vector<std::uint64_t> labels, std::size_t nlist) {
    InvertedLists out;
    out.offsets.assign(nlist + 1, 0);
    for (const std::uint64_t l : labels) {
        // Every label is checked before any member is placed.
        if (l >= nlist) throw InternalError("cell label out of range");
        ++out.offsets[l + 1];
    }
    for (std::size_t c = 1; c <= nlist; ++c) out.offsets[c] += out.offsets[c - 1];
    std::vector<std::uint64_t> cursor(out.offsets.begin(), out.offsets.end() - 1);
    out.members.assign(labels.size(), 0);
    for (std::size_t i = 0; i < labels.size(); ++i) out.members[cursor[labels[i]]++] = i;
    return out;
}

// `labels` is row-major n x m: row i enters each of its m cells, and enters a cell twice if that
// label repeats.
MultiInvertedLists build_multi_inverted_lists(const std::uint32_t* labels, std::size_t n, std::size_t m,
                                              std::size_t nlist) {
    MultiInvertedLists out;
    const std::size_t total = checked_mul(n, m);
    out.offsets.assign(nlist + 1, 0);
    for (std::size_t i = 0; i < total; ++i) {
        if (labels[i] >= nlist) throw InternalError("cell label out of range");
        ++out.offsets[labels[i] + 1];
    }
    for (std::size_t c = 1; c <= nlist; ++c) out.offsets[c] += out.offsets[c - 1];
    std::vector<std::uint64_t> cursor(out.offsets.begin(), out.offsets.end() - 1);
    out.members.assign(total, 0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < m; ++j)
            out.members[cursor[labels[i * m + j]]++] = static_cast<std::uint32_t>(i);
    return out;
}

template <Real T>
std::vector<std::uint64_t> select_probe_cells(std::vector<ProbePair<T>>& pairs, const std::uint64_t* offsets,
                                              std::size_t nprobe, std::size_t min_candidates) {
    // Distance, NaN after every number, then cell: a strict weak order that
    // leaves no two pairs tied, so every selection below picks the same cells.
    const auto nearer = [](const ProbePair<T>& a, const ProbePair<T>& b) {
        // Numbers come before NaN, NaN entries are ordered by cell, and equal distances are
        // ordered by cell. No two pairs compare equal.
        const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
        if (an || bn) return (!an && bn) || (an && bn && a.cell < b.cell);
        return a.distance < b.distance || (a.distance == b.distance && a.cell < b.cell);
    };
    const std::size_t nlist = pairs.size();
    // At most nlist cells can be taken by count, whatever nprobe is.
    const std::size_t p = std::min(nprobe, nlist);
    std::vector<std::uint64_t> cells;
    cells.reserve(p);
    std::uint64_t total = 0;
    const auto take = [&](const ProbePair<T>& pr) {
        cells.push_back(pr.cell);
        // `total` counts the rows of the cells taken, read from the list offsets.
        total += offsets[pr.cell + 1] - offsets[pr.cell];
    };
    // A few cells out of many, the usual query: one pass keeps the nearest so
    // far in order, most pairs refused by one comparison with the last kept.
    constexpr std::size_t few = 16;
    // The fast path is used only when some cells are left out and p is at most 16.
    if (p > 0 && p <= few && p < nlist) {
        ProbePair<T> best[few];
        std::size_t kept = 0;
        for (const ProbePair<T>& pr : pairs) {
            // Once p pairs are kept, a pair not nearer than the last kept one is refused at once.
            if (kept == p && !nearer(pr, best[p - 1])) continue;
            // While the buffer is not full, the new pair goes at the end. Once it is full, it
            // overwrites the farthest slot.
            std::size_t i = kept < p ? kept++ : p - 1;
            // Example: p = 2, kept (1.0, 3) and (2.0, 7), new (1.5, 1). It stops at slot 1,
            // leaving (1.0, 3), (1.5, 1).
            for (; i > 0 && nearer(pr, best[i - 1]); --i) best[i] = best[i - 1];
            best[i] = pr;
        }
        for (std::size_t i = 0; i < p; ++i) take(best[i]);
        // Too few rows in those cells: the general path below redoes the selection and widens it.
        if (total >= min_candidates) return cells;
        cells.clear();
        total = 0;
    }
    const auto mid = pairs.begin() + static_cast<std::ptrdiff_t>(p);
    // This reorders the caller's `pairs` in place, as do the sorts below.
    if (nprobe < nlist) std::nth_element(pairs.begin(), mid, pairs.end(), nearer);
    // The first p cells are taken nearest first.
    std::sort(pairs.begin(), mid, nearer);
    for (auto it = pairs.begin(); it != mid; ++it) take(*it);
    // The choice ends when all nprobe cells fit in the list and they hold enough rows.
    if (p >= nprobe && total >= min_candidates) return cells;
    // The rest are sorted, and cells are added nearest first until both nprobe cells and
    // min_candidates rows are reached, or the cells run out.
    std::sort(mid, pairs.end(), nearer);
    for (auto it = mid; it != pairs.end(); ++it) {
        if (cells.size() >= nprobe && total >= min_candidates) break;
        take(*it);
    }
    return cells;
}

// Explicit instantiations, so that the definitions in this file serve both float and double
// callers.
#define INSTANTIATE(T)                                                                                       \
    template std::vector<T> train_kmeans<T>(const T*, std::size_t, std::size_t, std::size_t, Dist,           \
                                            const std::optional<KmeansParams>&, std::uint64_t, bool);        \
    template std::vector<T> init_random_rows<T>(const T*, std::size_t, std::size_t, std::size_t,             \
                                                std::uint64_t, bool);                                        \
    template std::vector<T> init_kmeans_parallel<T>(const T*, std::size_t, std::size_t, std::size_t, Dist,   \
                                                    const T*, std::uint64_t, bool);                          \
    template std::vector<T> kmeans_row_norms<T>(const T*, std::size_t, std::size_t);                         \
    template std::vector<T> kmeans_row_sq_norms<T>(const T*, std::size_t, std::size_t);                      \
    template std::vector<std::uint64_t> assign_to_centroids<T>(const T*, std::size_t, std::size_t, const T*, \
                                                               const T*, std::size_t, Dist);                 \
    template void assign_with_bounds_gemm<T>(const T*, const T*, std::size_t, std::size_t, const T*,         \
                                             const T*, std::size_t, Dist, const std::uint64_t*,              \
                                             std::uint64_t*, T*, T*);                                        \
    template std::uint64_t update_centroids<T>(const T*, std::size_t, std::size_t, const std::uint64_t*, T*, \
                                               T*, std::size_t, bool, bool, std::uint64_t);                  \
    template std::uint64_t reseed_starved_centroids<T>(T*, std::size_t, std::size_t, const T*, std::size_t,  \
                                                       const std::uint64_t*, const std::uint64_t*,           \
                                                       std::uint64_t);                                       \
    template std::vector<T> train_cell_centroids<T>(const T*, std::size_t, std::size_t, std::size_t, Dist,   \
                                                    const std::optional<KmeansParams>&, std::uint64_t, bool, \
                                                    const std::string&);                                     \
    template void centroid_distances<T>(const T*, T, const T*, const T*, std::size_t, std::size_t, Dist,     \
                                        T*);                                                                 \
    template TrainingSample<T> sample_training_rows<T>(const T*, std::size_t, std::size_t, std::size_t,      \
                                                       std::uint64_t);                                       \
    template std::vector<std::uint64_t> select_probe_cells<T>(                                               \
        std::vector<ProbePair<T>>&, const std::uint64_t*, std::size_t, std::size_t);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace brevanta
