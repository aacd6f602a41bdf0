#pragma once
// The exact index: the rows as given, compared with every query.
#include <cstddef>
#include <string_view>
#include <vector>

#include "../lib.hpp"
#include "../utils/input.hpp"

namespace brevanta {

template <Real T> struct ExhaustiveIndex {
    std::vector<T> vectors_flat;
    std::size_t dim = 0;
    std::size_t n = 0;
    std::vector<T> norms;  // per-row L2 norms under Cosine, else empty
    Dist metric = Dist::SquaredEuclidean;
};

// Takes the rows over; under Cosine computes every row's norm.
template <Real T> ExhaustiveIndex<T> build_exhaustive_index(RowMatrix<T> data, std::string_view metric);

// Exact k nearest stored rows of each of nq query rows of width `width`, in
// query order; large batches under squared Euclidean or cosine distance go
// through blocked matrix products, the rest are scanned one query at a time.
template <Real T>
std::vector<KnnRow<T>> exhaustive_query_batch(const ExhaustiveIndex<T>& index, const T* queries,
                                              std::size_t nq, std::size_t width, std::size_t k, bool verbose);

template <Real T>
KnnResult<T> query_exhaustive_index(const ExhaustiveIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                                    bool return_dist, bool verbose);

template <Real T>
KnnResult<T> query_exhaustive_self(const ExhaustiveIndex<T>& index, std::size_t k, bool return_dist,
                                   bool verbose);

}  // namespace brevanta
