#pragma once
// The k-means engine of the partition indexes: training (random-row or
// k-means|| starts, Lloyd's iterations with direct kernels or blocked matrix
// products, optionally bounded by Hamerly's), nearest-centroid assignment,
// the seeded training sample, inverted lists and the choice of probed cells.
//
// Every parallel step writes disjoint entries or is combined in a fixed order,
// and every random draw happens on the calling thread, so a seed gives the
// same centroids for any number of workers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input.hpp"

namespace brevanta {

enum class AssignMode : std::uint8_t {
    HamerlyGemm = 0,
    HamerlySimd = 1,
    GemmOnly = 2,
    DirectSimd = 3,
    AutoSelect = 4
};

struct KmeansParams {
    std::uint64_t max_iters = 30;
    AssignMode assign_mode = AssignMode::AutoSelect;
    // Absent: k-means|| for k <= 200, random rows above.
    std::optional<bool> init;
    // Reseed starved centroids after every update.
    bool balanced = false;
};

// The options the partition routines pass from kmeans_iters (30 when absent)
// and kmeans_balanced: none at all for the defaults, which trains the same.
std::optional<KmeansParams> kmeans_options(std::optional<std::uint64_t> max_iters, bool balanced);

// The builds' cell count: the given value, or floor(sqrt(n)) in single
// precision; 0 becomes 1.
std::size_t kmeans_cell_count(std::optional<std::size_t> nlist, std::size_t n);
// Rows trained on: min(max(min(256 nlist, n), 1), 250000).
std::size_t kmeans_sample_size(std::size_t nlist, std::size_t n);

// The mode train_kmeans runs for a request: AutoSelect by metric and width,
// and the Hamerly modes fall back to their unbounded forms under Cosine.
AssignMode resolve_assign_mode(AssignMode requested, Dist metric, std::size_t dim);

// k centroids (k * dim values, row-major, never normalised) trained on n rows.
// Refuses Manhattan (UnsupportedMetric) first, then n < k (TooFewVectors).
template <Real T>
std::vector<T> train_kmeans(const T* data, std::size_t dim, std::size_t n, std::size_t k, Dist metric,
                            const std::optional<KmeansParams>& params, std::uint64_t seed, bool verbose);

// The centroids of a partition index's nlist cells, trained alike by every
// such index: k-means on a seeded sample of kmeans_sample_size(nlist, n) of
// the n rows, less the sampled rows that hold a NaN or an infinity, since one
// such row would turn the mean of its cluster, and every query's distance to
// it, into NaN. A matrix without rows is refused (TooFewVectors) before any
// row is read; `banner` is printed, when verbose, once the sample is drawn.
template <Real T>
std::vector<T> train_cell_centroids(const T* data, std::size_t dim, std::size_t n, std::size_t nlist,
                                    Dist metric, const std::optional<KmeansParams>& params,
                                    std::uint64_t seed, bool verbose, const std::string& banner);

// ---- Starting centroids ------------------------------------------------------

// k distinct rows: the first k of a seeded full shuffle of 0 .. n - 1.
template <Real T>
std::vector<T> init_random_rows(const T* data, std::size_t dim, std::size_t n, std::size_t k,
                                std::uint64_t seed, bool verbose);

// k-means||: floor(ln k + 1) passes of 2k distance-weighted draws, then a
// k-means++ pass over that pool (seed + 1). row_norms are L2 norms.
template <Real T>
std::vector<T> init_kmeans_parallel(const T* data, std::size_t dim, std::size_t n, std::size_t k, Dist metric,
                                    const T* row_norms, std::uint64_t seed, bool verbose);

// ---- Assignment --------------------------------------------------------------

template <Real T> std::vector<T> kmeans_row_norms(const T* data, std::size_t dim, std::size_t n);
template <Real T> std::vector<T> kmeans_row_sq_norms(const T* data, std::size_t dim, std::size_t n);

// The distance from one query to each of k centroids, as the searches of the
// partition indexes measure it when they choose cells: squared Euclidean, or
// cosine from the centroids' L2 norms and the query's; groups of four
// centroids through the four-target kernels, the rest one by one. Manhattan
// is refused by every caller before.
template <Real T>
void centroid_distances(const T* query, T query_norm, const T* centroids, const T* centroid_norms,
                        std::size_t k, std::size_t dim, Dist metric, T* out);

// The nearest centroid of every row: the one that centroid_distances ranks
// first for the row as a query (the lower index among equal distances, never
// a NaN), so that a search for a row probes that row's cell first. Below 16
// dimensions every distance is measured; above, matrix products on centred
// rows rank the centroids and only near ties are measured. centroid_norms
// (L2 norms) is read only under Cosine.
template <Real T>
std::vector<std::uint64_t> assign_to_centroids(const T* data, std::size_t dim, std::size_t n,
                                               const T* centroids, const T* centroid_norms, std::size_t k,
                                               Dist metric);

// Per row: the nearest centroid's label and distance and the second-nearest
// distance (Euclidean, not squared, or cosine). Norms are squared norms under
// SquaredEuclidean and L2 norms under Cosine. With prev_labels, dim >= 256
// and SquaredEuclidean a prefix-pruned pass may run, after which `second` is
// only a lower bound.
template <Real T>
void assign_with_bounds_gemm(const T* data, const T* data_norms, std::size_t dim, std::size_t n,
                             const T* centroids, const T* centroid_norms, std::size_t k, Dist metric,
                             const std::uint64_t* prev_labels, std::uint64_t* labels, T* best, T* second);

// ---- Update ------------------------------------------------------------------

// Every centroid with points becomes their mean (an empty one keeps its
// place); with `balanced` the starved ones are reseeded; then the norm buffer
// is refilled (L2 norms when `cosine`, else squared norms). Returns the number
// of reseeded centroids.
template <Real T>
std::uint64_t update_centroids(const T* data, std::size_t dim, std::size_t n, const std::uint64_t* labels,
                               T* centroids, T* centroid_norms, std::size_t k, bool cosine, bool balanced,
                               std::uint64_t reseed_start);

// Pulls every centroid with at most a quarter of the mean cluster size towards
// a point of an oversized cluster, found by a stride walk from start mod n.
template <Real T>
std::uint64_t reseed_starved_centroids(T* centroids, std::size_t dim, std::size_t k, const T* data,
                                       std::size_t n, const std::uint64_t* labels,
                                       const std::uint64_t* counts, std::uint64_t start);

// ---- Training sample, inverted lists, probe cells ---------------------------

template <Real T> struct TrainingSample {
    std::vector<T> rows;                 // the sampled rows, in draw order
    std::vector<std::uint64_t> indices;  // their row ids
};

// The first min(m, n) entries of a seeded full shuffle of 0 .. n - 1; the ids
// depend on n and the seed only.
template <Real T>
TrainingSample<T> sample_training_rows(const T* data, std::size_t dim, std::size_t n, std::size_t m,
                                       std::uint64_t seed);

// Row ids grouped by cell, ascending within a cell; cell c holds
// members[offsets[c] .. offsets[c + 1]).
struct InvertedLists {
    std::vector<std::uint64_t> members;
    std::vector<std::uint64_t> offsets;
};
InvertedLists build_inverted_lists(std::vector<std::uint64_t> labels, std::size_t nlist);

// The same for m labels per row (point-major), 32-bit ids.
struct MultiInvertedLists {
    std::vector<std::uint32_t> members;
    std::vector<std::uint64_t> offsets;
};
MultiInvertedLists build_multi_inverted_lists(const std::uint32_t* labels, std::size_t n, std::size_t m,
                                              std::size_t nlist);

template <Real T> struct ProbePair {
    T distance;
    std::uint64_t cell;
};

// The cells a query probes, nearest first: its nprobe nearest, then further
// ones until they hold min_candidates rows (or every cell is taken). The pairs
// are reordered; a NaN distance ranks after every number, equal distances in
// cell order.
template <Real T>
std::vector<std::uint64_t> select_probe_cells(std::vector<ProbePair<T>>& pairs, const std::uint64_t* offsets,
                                              std::size_t nprobe, std::size_t min_candidates);

}  // namespace brevanta
