// A reference brute-force k-NN with OpenBLAS: distances from one sgemm per
// block of queries, then a top-k selection per query. Compared with the float
// exhaustive search in bench/R/exhaustive.R.
//
// usage: blas_bruteforce <data.f32> <queries.f32> <k> <threads>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <queue>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Declared here rather than taken from a header; main sets it to the worker thread count, so the
// sgemm and the per-query loops use the same number of threads.
extern "C" void openblas_set_num_threads(int);

namespace {

// Row-major float32 matrix holding rows × cols values.
struct Matrix {
    std::int64_t rows = 0, cols = 0;
    std::vector<float> values;
};

// Reads two doubles (rows, cols), truncates them to integers, then reads rows × cols float32
// values; a missing or short file is only detected after both reads, and then throws.
Matrix read_matrix(const char* path) {
    std::ifstream in(path, std::ios::binary);
    double shape[2];
    in.read(reinterpret_cast<char*>(shape), sizeof shape);
    Matrix m{static_cast<std::int64_t>(shape[0]), static_cast<std::int64_t>(shape[1]), {}};
    m.values.resize(static_cast<std::size_t>(m.rows * m.cols));
    in.read(reinterpret_cast<char*>(m.values.data()),
            static_cast<std::streamsize>(m.values.size() * sizeof(float)));
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    return m;
}

// Static round-robin split: thread t runs i = t, t+threads, t+2·threads and so on, so with 4
// threads and n = 10, thread 1 runs 1, 5 and 9; with 0 threads no index runs.
template <class F> void parallel(int threads, std::int64_t n, F f) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (std::int64_t i = t; i < n; i += threads) f(i);
        });
    for (auto& th : pool) th.join();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s data.f32 queries.f32 k threads\n", argv[0]);
        return 2;
    }
    const Matrix data = read_matrix(argv[1]);
    const Matrix queries = read_matrix(argv[2]);
    const int k = std::stoi(argv[3]);
    const int threads = std::stoi(argv[4]);
    openblas_set_num_threads(threads);
    const std::int64_t n = data.rows, dim = data.cols, nq = queries.rows;
    const std::int64_t block = 256;

    const auto start = std::chrono::steady_clock::now();
    // Squared norm of each stored row, computed once and reused for every query block.
    std::vector<float> data_norms(static_cast<std::size_t>(n));
    parallel(threads, n, [&](std::int64_t i) {
        const float* r = data.values.data() + i * dim;
        float s = 0;
        for (std::int64_t j = 0; j < dim; ++j) s += r[j] * r[j];
        data_norms[static_cast<std::size_t>(i)] = s;
    });
    // Dot products for one block of queries against all n rows, overwritten by each block.
    std::vector<float> dots(static_cast<std::size_t>(block * n));
    std::vector<std::int64_t> result(static_cast<std::size_t>(nq * k));
    for (std::int64_t q0 = 0; q0 < nq; q0 += block) {
        // The last block may be short: with nq = 1000, blocks start at 0, 256, 512 and 768, and
        // the last holds 232 queries.
        const std::int64_t rows = std::min(block, nq - q0);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(n),
                    static_cast<int>(dim), 1.0f, queries.values.data() + q0 * dim, static_cast<int>(dim),
                    data.values.data(), static_cast<int>(dim), 0.0f, dots.data(), static_cast<int>(n));
        parallel(threads, rows, [&](std::int64_t i) {
            const float* d = dots.data() + i * n;
            // A max-heap on the ranking value keeps the k smallest seen so far, with the worst of
            // them on top.
            std::priority_queue<std::pair<float, std::int64_t>> best;
            for (std::int64_t j = 0; j < n; ++j) {
                // ‖x‖² − 2q·x is the squared distance minus ‖q‖², which is constant for one query,
                // so the ranking matches true distance without computing the query norm.
                const float v = data_norms[static_cast<std::size_t>(j)] - 2.0f * d[j];
                if (static_cast<int>(best.size()) < k)
                    best.emplace(v, j);
                else if (v < best.top().first) {
                    best.pop();
                    best.emplace(v, j);
                }
            }
            // Pops run from worst to best, so slots fill from k−1 down and each result row ends
            // ascending; with fewer than k stored rows the lowest slots keep their initial 0.
            for (int r = k - 1; r >= 0 && !best.empty(); --r) {
                result[static_cast<std::size_t>((q0 + i) * k + r)] = best.top().second;
                best.pop();
            }
        });
    }
    // The timing covers the norms and the search, not the file reads.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("seconds %.6f\n", secs);
    std::printf("first %lld\n", static_cast<long long>(result[0]));
    return 0;
}
