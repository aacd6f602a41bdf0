#pragma once
// The LSH index: every row hashed into one bucket per table. A table has
// n_proj random directions, orthonormal within the table; each projection
// value falls into one of 2^slot_bits slots cut by quantiles of a calibration
// sample, and the slots of a table, packed side by side, are the row's code.
// Each table addresses its buckets directly through an offset array. Rows are
// stored in table 0's bucket order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "../lib.hpp"
#include "../utils/gemm.hpp"
#include "../utils/input.hpp"
#include "../utils/rng.hpp"

namespace brevanta {

inline constexpr std::size_t LSH_MAX_BITS_PER_HASH = 20;
inline constexpr std::size_t LSH_MAX_ROWS = 0xFFFFFFFFu;
inline constexpr std::size_t LSH_BLOCK_ROWS = 4096;
inline constexpr std::size_t LSH_CALIBRATION_ROWS = 20000;

// Fields in the order the index file stores them.
template <Real T> struct LSHIndex {
    std::vector<T> vectors_flat;  // n rows of dim values, in stored order
    std::size_t dim = 0;
    std::size_t n = 0;
    std::vector<T> norms;  // per stored row under Cosine, else empty
    Dist metric = Dist::SquaredEuclidean;
    // P = num_tables * n_proj directions of dim values; direction t * n_proj + j
    // is projection j of table t.
    std::vector<T> random_vecs;
    // 2^slot_bits - 1 ascending boundaries per direction.
    std::vector<T> boundaries;
    // Per table n_buckets + 1 offsets into that table's run of bucket_ids.
    std::vector<std::uint32_t> bucket_offsets;
    // Per table n stored positions grouped by bucket.
    std::vector<std::uint32_t> bucket_ids;
    std::size_t num_tables = 0;
    std::size_t bits_per_hash = 0;  // as the caller gave it
    std::size_t n_proj = 0;
    std::size_t slot_bits = 0;
    std::size_t n_buckets = 0;
    std::vector<std::size_t> original_ids;  // stored position -> caller's row
};

// Given slot bits (absent: 1 for Cosine, 2 otherwise) clamped to 1..bits_per_hash.
std::size_t lsh_slot_bits(std::optional<std::size_t> given, Dist metric, std::size_t bits_per_hash);

// count standard normals drawn in double precision, in order, rounded to T.
template <Real T> std::vector<T> standard_normal_vec(ChaCha12Rng& g, std::size_t count);

// The S row numbers of the calibration sample: every row when n <= 20000,
// else 20000 distinct rows drawn from a generator seeded from seed ^ 0x9E3779B9.
std::vector<std::size_t> lsh_calibration_rows(std::size_t n, std::uint64_t seed);

// Writes the 2^slot_bits - 1 = `slots` - 1 boundaries of one direction from
// its s values, reordering them: boundary a - 1 is the value of rank
// floor(a * s / slots). Ascending whatever s; NaN values rank last.
template <Real T> void lsh_quantile_boundaries(T* values, std::size_t s, std::size_t slots, T* out);

// The number of ascending boundaries at or below v (0 for NaN).
template <Real T> std::size_t count_le_sorted(const T* boundaries, std::size_t count, T v);

// 1 / norm when the norm is above T's epsilon, else 0.
template <Real T> T lsh_scale(T norm);

// The query's value on each of the P directions: its dot product with the
// direction times scale, by the dot kernel of the process level.
template <Real T> void project_onto_tables(const LSHIndex<T>& index, const T* query, T scale, T* out);

// The code of one table from the P projection values of one row.
template <Real T>
std::uint32_t lsh_table_code(const LSHIndex<T>& index, const T* projections, std::size_t table);

// Groups the rows by code, table by table (in parallel): offsets (num_tables x
// (n_buckets + 1)) and ids (num_tables x n), each bucket ascending by row.
// codes holds n x num_tables codes, row-major.
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>
lsh_build_buckets(const std::vector<std::uint32_t>& codes, std::size_t n, std::size_t num_tables,
                  std::size_t n_buckets);

// Takes the rows over. Refuses Manhattan, bits_per_hash outside 1..20, 2^32
// rows or more, and no rows, columns or tables; throws std::bad_alloc before
// any work when the index could never fit in the memory the process can have.
template <Real T>
LSHIndex<T> build_lsh_index(RowMatrix<T> data, std::string_view metric, std::size_t num_tables,
                            std::size_t bits_per_hash, std::optional<std::size_t> slot_bits,
                            std::uint64_t seed);

// The probe codes of one table after its home code, in probe order: single
// flips by ascending gap (then projection, then down before up), then pairs of
// flips on two different projections, at most n_probe codes in all.
template <Real T>
std::vector<std::uint32_t> lsh_probe_codes(const LSHIndex<T>& index, const T* projections, std::size_t table,
                                           std::size_t n_probe);

template <Real T> struct LshAnswer {
    KnnRow<T> row;
    bool missed = false;  // no bucket held a row: answered from random rows
};

// One query given its P projection values and its norm (1 unless Cosine).
template <Real T>
LshAnswer<T> lsh_search(const LSHIndex<T>& index, const T* projections, const T* query, T query_norm,
                        std::size_t k, std::optional<std::size_t> max_candidates, std::size_t n_probe);

// Prints the miss warning when misses reach 1% of the rows.
void lsh_warn_misses(std::size_t misses, std::size_t rows);

template <Real T>
KnnResult<T> query_lsh_index(const LSHIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                             std::size_t n_probe, std::optional<std::size_t> max_candidates, bool return_dist,
                             bool verbose);

// Every stored row searched with its own vector; its answer at its caller row.
template <Real T>
KnnResult<T> lsh_query_self(const LSHIndex<T>& index, std::size_t k, std::size_t n_probe,
                            std::optional<std::size_t> max_candidates, bool return_dist, bool verbose);

}  // namespace brevanta
