#pragma once
// The Vamana index: a flat graph of out-degree at most r over the rows in the
// caller's order, searched greedily from one entry point, the medoid. Built
// from a seeded random graph by two refinement passes (a narrow one with the
// first alpha, then the full list width with the second).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../lib.hpp"
#include "../utils/graph_utils.hpp"
#include "../utils/input.hpp"

namespace brevanta {

// Fields in the order the index file stores them.
template <Real T> struct VamanaIndex {
    std::vector<T> vectors_flat;  // n rows of dim values, caller order
    std::size_t dim = 0;
    std::size_t n = 0;
    std::vector<T> norms;  // per-row L2 norms under Cosine, else empty
    Dist metric = Dist::SquaredEuclidean;
    // n * r slots: node i's neighbours from slot i * r, then EMPTY_SLOT.
    std::vector<std::uint32_t> graph;
    std::uint32_t medoid = 0;
    std::size_t r = 0;
    std::size_t l_build = 0;
    std::vector<std::size_t> original_ids;  // always the identity
};

// Takes the rows over. pass1_width caps the first pass's list width (16 when
// absent). Refuses more rows than the 31-bit ids of the build can number.
template <Real T>
VamanaIndex<T> build_vamana_index(RowMatrix<T> data, std::size_t r, std::size_t l_build,
                                  std::optional<std::size_t> pass1_width, float alpha_pass1,
                                  float alpha_pass2, std::string_view metric, std::uint64_t seed);

// One query of `width` values: at most k neighbours, ascending distance, from
// a list of width max(k, ef_search or 75). An index without rows answers with
// an empty row.
template <Real T>
KnnRow<T> vamana_search(const VamanaIndex<T>& index, const T* query, std::size_t width, std::size_t k,
                        std::optional<std::size_t> ef_search);

template <Real T>
KnnResult<T> query_vamana_index(const VamanaIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                                std::optional<std::size_t> ef_search, bool return_dist, bool verbose);

// Every stored row searched with its own vector; row i's answer at position i.
template <Real T>
KnnResult<T> query_vamana_self(const VamanaIndex<T>& index, std::size_t k,
                               std::optional<std::size_t> ef_search, bool return_dist, bool verbose);

}  // namespace brevanta
