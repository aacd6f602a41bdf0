#pragma once
// Data and checks shared by the tree index tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <random>
#include <vector>

#include "core/cpu/exhaustive.hpp"
#include "core/utils/input.hpp"
#include "core/utils/parallelism.hpp"

namespace brevanta::testing_trees {

// Gaussian clusters: no ties between distances, structure for the trees.
template <Real T>
RowMatrix<T> clustered(std::size_t n, std::size_t dim, std::size_t clusters, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    std::vector<double> centres(clusters * dim);
    for (double& c : centres) c = 4 * normal(gen);
    RowMatrix<T> m{std::vector<T>(n * dim), n, dim};
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = gen() % clusters;
        for (std::size_t j = 0; j < dim; ++j)
            m.data[i * dim + j] = static_cast<T>(centres[c * dim + j] + normal(gen));
    }
    return m;
}

template <Real T> RowMatrix<T> from_rows(const std::vector<std::vector<double>>& rows) {
    RowMatrix<T> m;
    m.nrows = rows.size();
    m.ncols = rows.empty() ? 0 : rows[0].size();
    for (const auto& r : rows)
        for (double v : r) m.data.push_back(static_cast<T>(v));
    return m;
}

// The exact answer of every query row, by the exhaustive index.
template <Real T>
KnnResult<T> brute_force(const RowMatrix<T>& data, const RowMatrix<T>& queries, std::size_t k,
                         const char* metric) {
    ExhaustiveIndex<T> ex = build_exhaustive_index(RowMatrix<T>(data), metric);
    return query_exhaustive_index(ex, RowMatrix<T>(queries), k, true, false);
}

// Runs `work` inside a pool of `threads` workers, then empties the slot.
template <class F> auto in_pool(long long threads, F&& work) {
    set_pool_threads(threads);
    auto out = run_in_pool(std::forward<F>(work));
    set_pool_threads(0);
    return out;
}

}  // namespace brevanta::testing_trees
