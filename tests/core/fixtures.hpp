#pragma once
// Shared fixtures of the core tests: data from the package's own generator,
// brute-force neighbours computed in double precision, recall@k, a pool size
// that holds for one scope, and a digest that pins built structures.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/lib.hpp"
#include "core/synthetic/synthetic.hpp"
#include "core/utils/input.hpp"
#include "core/utils/parallelism.hpp"

namespace brevanta::fixture {

// n rows of dim values in Gaussian clusters with bridges between them, row-major.
template <Real T>
RowMatrix<T> generated_rows(std::size_t n, std::size_t dim, std::size_t clusters, std::uint64_t seed) {
    const SyntheticData s = synth_clustered(n, dim, clusters, seed);
    RowMatrix<T> m{std::vector<T>(n * dim), n, dim};
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < dim; ++j) m.data[i * dim + j] = static_cast<T>(s.data.at(i, j));
    return m;
}

// Rows [begin, end) of a matrix.
template <Real T> RowMatrix<T> row_range(const RowMatrix<T>& m, std::size_t begin, std::size_t end) {
    return {std::vector<T>(m.data.begin() + static_cast<std::ptrdiff_t>(begin * m.ncols),
                           m.data.begin() + static_cast<std::ptrdiff_t>(end * m.ncols)),
            end - begin, m.ncols};
}

// The distance of two rows in double precision under a metric.
template <Real T> double exact_distance(const T* a, const T* b, std::size_t dim, Dist metric) {
    double s = 0, na = 0, nb = 0;
    for (std::size_t j = 0; j < dim; ++j) {
        const double x = a[j], y = b[j];
        if (metric == Dist::SquaredEuclidean)
            s += (x - y) * (x - y);
        else if (metric == Dist::Manhattan)
            s += std::fabs(x - y);
        else
            s += x * y, na += x * x, nb += y * y;
    }
    if (metric != Dist::Cosine) return s;
    const double p = std::sqrt(na) * std::sqrt(nb);
    return p > 0 ? 1 - s / p : 1;
}

// The k nearest rows of `data` to each query row, nearest first, ties to the smaller id.
template <Real T>
std::vector<std::vector<std::size_t>> brute_force_knn(const RowMatrix<T>& data, const RowMatrix<T>& queries,
                                                      std::size_t k, Dist metric) {
    std::vector<std::vector<std::size_t>> out(queries.nrows);
    const std::size_t kk = std::min(k, data.nrows);
    std::vector<std::pair<double, std::size_t>> all(data.nrows);
    for (std::size_t q = 0; q < queries.nrows; ++q) {
        for (std::size_t i = 0; i < data.nrows; ++i)
            all[i] = {exact_distance(data.row(i), queries.row(q), data.ncols, metric), i};
        std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kk), all.end());
        for (std::size_t i = 0; i < kk; ++i) out[q].push_back(all[i].second);
    }
    return out;
}

// The share of the true k nearest found among each answer's first k ids.
template <Real T>
double recall_at_k(const KnnResult<T>& got, const std::vector<std::vector<std::size_t>>& truth,
                   std::size_t k) {
    std::size_t hits = 0, wanted = 0;
    for (std::size_t q = 0; q < truth.size(); ++q) {
        const std::vector<std::size_t>& want = truth[q];
        const std::size_t upto = std::min(k, got.ids[q].size());
        for (std::size_t i = 0; i < upto; ++i)
            hits +=
                std::count(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(std::min(k, want.size())),
                           got.ids[q][i]);
        wanted += std::min(k, want.size());
    }
    return wanted == 0 ? 1.0 : static_cast<double>(hits) / static_cast<double>(wanted);
}

// FNV-1a over 64-bit words, for pinning built records and answers.
struct Digest {
    std::uint64_t h = 0xcbf29ce484222325ull;
    void add(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xff;
            h *= 0x100000001b3ull;
        }
    }
    template <Real T> void add_real(T v) {
        if constexpr (sizeof(T) == 4)
            add(std::bit_cast<std::uint32_t>(v));
        else
            add(std::bit_cast<std::uint64_t>(v));
    }
};

// A pool of n workers for the scope. When the scope ends, also through a
// failed assertion, the slot holds a pool of the former size again, or is
// empty if it was.
class PoolSize {
public:
    explicit PoolSize(long long n)
        : had_pool_(current_pool() != nullptr), former_(static_cast<long long>(pool_threads())) {
        set_pool_threads(n);
    }
    ~PoolSize() { set_pool_threads(had_pool_ ? former_ : 0); }
    PoolSize(const PoolSize&) = delete;
    PoolSize& operator=(const PoolSize&) = delete;

private:
    bool had_pool_;
    long long former_;
};

}  // namespace brevanta::fixture
