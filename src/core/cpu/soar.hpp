#pragma once
// The SOAR index: an inverted file whose rows are stored primary cell by
// primary cell, like IVF's, and listed once more in a second (spill) cell, so
// that a row near a cell border is found when either of its cells is probed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../lib.hpp"
#include "../utils/input.hpp"
#include "../utils/k_means_utils.hpp"
#include "../utils/soar_spill.hpp"

namespace brevanta {

// Fields in the order the index file stores them.
template <Real T> struct SoarIndex {
    std::vector<T> vectors_flat;  // n rows of dim values, by primary cell; position p holds original_ids[p]
    std::size_t dim = 0;
    std::size_t n = 0;
    std::vector<T> norms;  // per-position L2 norms under Cosine, else empty
    Dist metric = Dist::SquaredEuclidean;
    std::vector<T> centroids;       // nlist rows of dim values, never normalised
    std::vector<T> centroids_norm;  // per-cell L2 norms under Cosine, else empty
    // Primary cell c holds the positions offsets[c] .. offsets[c + 1] - 1.
    std::vector<std::uint64_t> offsets;
    // Spill cell c lists the positions spill_members[spill_offsets[c] ..
    // spill_offsets[c + 1] - 1], ascending; spill_primary beside each entry is
    // that row's primary cell, so a search skips it without a second lookup.
    std::vector<std::uint32_t> spill_members;
    std::vector<std::uint32_t> spill_primary;
    std::vector<std::uint64_t> spill_offsets;
    std::size_t nlist = 0;
    SoarRule rule = soar_rule::Nearest{};
    std::vector<std::uint64_t> original_ids;  // caller row of each position

    // Not stored in the file, derived from the fields above by
    // soar_set_search_fields. Each spill list again, its entries grouped by
    // primary cell (so that a search tests a primary cell once per group),
    // with each entry's row copied beside the others of its list (so that a
    // list is read as one block like a primary cell, not row by row across
    // the whole index): spill cell c holds the groups spill_group_offsets[c]
    // .. spill_group_offsets[c + 1] - 1, group g the entries
    // spill_group_begin[g] .. spill_group_begin[g + 1] - 1 of primary cell
    // spill_group_primary[g], entry e the position spill_positions[e] and its
    // row at spill_vectors[e * dim].
    std::vector<T> spill_vectors;
    std::vector<std::uint32_t> spill_positions;
    std::vector<std::uint32_t> spill_group_primary;
    std::vector<std::uint64_t> spill_group_begin;
    std::vector<std::uint64_t> spill_group_offsets;
    // Each position's Euclidean distance to its primary centroid, the same
    // beside each grouped entry (a group runs from its farthest row to its
    // nearest), and the least and greatest of each primary cell, so that a
    // search passes over rows, the rest of a group, or whole cells that the
    // triangle inequality puts beyond its k-th candidate. Empty under Cosine,
    // and a search prunes nothing unless all match.
    std::vector<T> residual_norms;
    std::vector<T> spill_residual_norms;
    std::vector<T> cell_residual_min;
    std::vector<T> cell_residual_max;
};

// Fills the fields derived for the search from the rows, centroids and lists
// (the residuals only under squared Euclidean distance); leaves them empty
// when those fields do not fit together. A loaded record is checked before
// this runs.
template <Real T> void soar_set_search_fields(SoarIndex<T>& index);

// Takes the rows over. An unknown metric text warns and falls back to squared
// Euclidean distance; Manhattan is refused. nlist absent: floor(sqrt(n)) cells
// (at least 1); rule absent: the metric's default rule. Centroids are trained
// on a seeded sample, every row goes to its nearest cell and is spilled into a
// second one by the rule. Fails with TooFewVectors when the sample holds fewer
// rows than cells (a matrix without rows included).
template <Real T>
SoarIndex<T> build_soar_index(RowMatrix<T> data, std::optional<std::size_t> nlist,
                              std::optional<SoarRule> rule, const std::optional<KmeansParams>& kmeans,
                              std::string_view metric, std::uint64_t seed, bool verbose);

// The record over the rows (taken over) and trained centroids, given each
// row's primary and spill cell (both below the centroid count, row order):
// rows stored primary cell by primary cell, ascending caller id within a cell;
// norms of rows and centroids under Cosine (row_norms: the rows' L2 norms in
// caller order when already known, else empty).
template <Real T>
SoarIndex<T> soar_index_from_cells(RowMatrix<T> data, std::vector<T> row_norms, std::vector<T> centroids,
                                   std::size_t nlist, std::span<const std::size_t> primary,
                                   std::span<const std::uint32_t> spill, Dist metric, const SoarRule& rule);

// The k nearest stored rows to one query of `width` values, ascending by
// (distance, position), reported as caller ids. nprobe absent probes
// max(1, floor(sqrt(nlist))) cells; more cells are taken while the probed
// primary cells hold fewer than min(k, n) rows. Rows whose primary cell is
// probed are measured first, then the spilled rows of the probed cells whose
// primary cell is not; under squared Euclidean distance a row that the
// triangle inequality through its primary centroid puts beyond the k-th
// candidate so far is passed over unmeasured, which leaves the answer as it
// would be. A query of the wrong width throws DimensionMismatch.
template <Real T>
KnnRow<T> soar_search(const SoarIndex<T>& index, const T* query, std::size_t width, std::size_t k,
                      std::optional<std::size_t> nprobe);

template <Real T>
KnnResult<T> query_soar_index(const SoarIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                              std::optional<std::size_t> nprobe, bool return_dist, bool verbose);

// Every stored row searched as a query (k counts the row itself); the answers
// in the caller's row order.
template <Real T>
KnnResult<T> soar_query_self(const SoarIndex<T>& index, std::size_t k, std::optional<std::size_t> nprobe,
                             bool return_dist, bool verbose);

}  // namespace brevanta
