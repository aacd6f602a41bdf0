#pragma once
// Synthetic benchmark data, noisy query subsampling and the recall measure.
// Every generator draws from one ChaCha12 stream seeded by the caller, in a
// fixed order on the calling thread: the same arguments give the same data,
// bit for bit, whatever the number of threads.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/utils/input.hpp"
#include "core/utils/rng.hpp"

namespace brevanta {

// A single-precision matrix stored column by column: element (i, j) at i + j * nrows.
struct ColumnMatrix {
    std::vector<float> data;
    std::size_t nrows = 0;
    std::size_t ncols = 0;

    float& at(std::size_t i, std::size_t j) noexcept { return data[i + j * nrows]; }
    float at(std::size_t i, std::size_t j) const noexcept { return data[i + j * nrows]; }
};

// A generated data set: n x dim points, column-major, main points first and
// bridge or trajectory points after them; one 0-based cluster label per row.
struct SyntheticData {
    ColumnMatrix data;
    std::vector<std::uint64_t> labels;
};

// Separated Gaussian clusters with about a fifth of the points on bridges
// between nearest clusters. n_clusters = 0 with n >= 1 is refused with
// "cannot sample empty range".
SyntheticData synth_clustered(std::uint64_t n, std::uint64_t dim, std::uint64_t n_clusters,
                              std::uint64_t seed);

// Clusters stretched along their own directions plus a subspace shared by all;
// cor_strength (clamped to [0, 1]) is the shared fraction of the structure.
// Refuses, besides an empty label range, a request whose centres cannot be
// placed well apart: "could not place <k> well-separated cluster centres in <dim> dimensions".
SyntheticData synth_correlated(std::uint64_t n, std::uint64_t dim, std::uint64_t n_clusters,
                               double cor_strength, std::uint64_t seed);

// Cell types on an intrinsic_dim-dimensional manifold projected into dim
// features, with curved trajectories between types of one group. Refuses
// intrinsic_dim > dim with "Intrinsic dim must be <= embedding dim".
SyntheticData synth_low_rank(std::uint64_t n, std::uint64_t dim, std::uint64_t intrinsic_dim,
                             std::uint64_t n_clusters, std::uint64_t seed);

// Data shaped like foundation-model cell embeddings: a shared cone offset,
// lineages of types with power-law spread, trajectories, rogue dimensions and
// a log-normal scale per cell.
SyntheticData synth_cell_embeddings(std::uint64_t n, std::uint64_t dim, std::uint64_t n_clusters,
                                    std::uint64_t seed);

// d x min(d, r) matrix with orthonormal columns from standard normals by
// modified Gram-Schmidt in single precision; draws d * min(d, r) normals.
ColumnMatrix random_orthonormal_basis(ChaCha12Rng& g, std::size_t d, std::size_t r);

// `count` bases drawn one after the other.
std::vector<ColumnMatrix> local_bases(ChaCha12Rng& g, std::size_t count, std::size_t d, std::size_t r);

// Up to n distinct rows of x (nrow x ncol, column-major) in random order, each
// value rounded to single precision and given Gaussian noise of standard
// deviation 0.05. The whole row order is shuffled whatever n is, so a smaller
// n gives a prefix of a larger n's result.
template <Real T>
ColumnMatrix synth_query_subsample(const T* x, std::size_t nrow, std::size_t ncol, std::uint64_t n,
                                   std::uint64_t seed);

// R's integer NA.
inline constexpr std::int32_t INTEGER_NA = std::numeric_limits<std::int32_t>::min();

// Entries of approx (nq x k, column-major, NA skipped) found anywhere in the
// same row of truth; a repeated entry counts each time. Rows are counted in
// parallel on the calling thread's pool.
std::uint64_t count_recall_hits(const std::int32_t* truth, const std::int32_t* approx, std::size_t nq,
                                std::size_t k);

// hits / (nq * k), NaN when either is 0. Different shapes are refused with
// "truth and approx must have the same shape".
double knn_recall(const std::int32_t* truth, std::size_t truth_rows, std::size_t truth_cols,
                  const std::int32_t* approx, std::size_t approx_rows, std::size_t approx_cols);

// Steps shared by the generators.
namespace synthetic_detail {

using Pair = std::pair<std::size_t, std::size_t>;

// count uniforms in [-x, x), in order.
void uniform_vector(ChaCha12Rng& g, std::size_t count, double x, double* out);

// For each cluster in order, the pair (min, max) with its nearest other centre
// (lowest index on ties), each pair listed once where first found. centres is
// k x dim, row-major.
std::vector<Pair> nearest_centre_pairs(const std::vector<double>& centres, std::size_t k, std::size_t dim);

// m labels: a random-size run of each cluster, topped up with uniform draws,
// shuffled and cut to m.
std::vector<std::uint64_t> draw_cluster_labels(ChaCha12Rng& g, std::size_t k, std::size_t m);

// max(1, ceil(sqrt(k))): the number of groups (lineages) that types are dealt into.
std::size_t group_count(std::size_t k);

// Consecutive types of each group, types c with c mod g = p in ascending
// order, group 0 first.
std::vector<Pair> group_pairs(std::size_t k, std::size_t g);

// floor(n * fraction) when there is at least one pair, else 0.
std::size_t path_count(std::size_t n, double fraction, bool has_pairs);

// Copies a finished row into the column-major result.
inline void store_row(ColumnMatrix& m, std::size_t row, const float* values) noexcept {
    for (std::size_t j = 0; j < m.ncols; ++j) m.data[row + j * m.nrows] = values[j];
}

// The n x dim result filled with zeros and n labels.
SyntheticData new_data_set(std::size_t n, std::size_t dim);

}  // namespace synthetic_detail

}  // namespace brevanta
