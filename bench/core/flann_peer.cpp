// The native FLANN peer of the kd forest benchmark (bench/R/kdtree.R): builds
// FLANN's randomized kd forest over a data file with the given number of
// trees, queries it over a list of `checks` values on `threads` threads, and
// prints the build time, the queries per second and the recall@k against a
// truth file.
//
//   flann_peer data.f32 queries.f32 truth.f32 trees threads k checks1,checks2,...
//
// The files are float32 matrices as bench/R/common.R writes them; the truth
// holds the exact neighbours' 0-based ids, k or more per query.
// Output, one line each: "build <seconds>", then "checks <c> qps <qps> recall <r>".
#include <flann/flann.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "probe_io.hpp"

using probe::Matrix;
using probe::read_matrix;
using probe::seconds_since;

namespace {

template <class F> void parallel_for(std::size_t n, unsigned threads, F f) {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) f(i);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
}

std::vector<int> parse_list(const std::string& s) {
    std::vector<int> out;
    std::stringstream ss(s);
    for (std::string item; std::getline(ss, item, ',');) out.push_back(std::stoi(item));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s data.f32 queries.f32 truth.f32 trees threads k checks1,checks2,...\n",
                     argv[0]);
        return 2;
    }
    try {
        Matrix data = read_matrix(argv[1]);
        Matrix queries = read_matrix(argv[2]);
        const Matrix truth = read_matrix(argv[3]);
        const int trees = std::stoi(argv[4]);
        const unsigned threads = static_cast<unsigned>(std::stoul(argv[5]));
        const std::size_t k = std::stoul(argv[6]);
        const std::vector<int> checks = parse_list(argv[7]);
        if (queries.cols != data.cols || truth.rows != queries.rows || truth.cols < k)
            throw std::runtime_error("inconsistent inputs");

        flann::Matrix<float> dataset(data.values.data(), data.rows, data.cols);
        const auto t0 = std::chrono::steady_clock::now();
        flann::Index<flann::L2<float>> index(dataset, flann::KDTreeIndexParams(trees));
        index.buildIndex();
        std::printf("build %.6f\n", seconds_since(t0));

        const std::size_t nq = queries.rows;
        std::vector<std::size_t> found(nq * k);
        for (const int c : checks) {
            flann::SearchParams params(c);
            params.cores = 1;
            const auto q0 = std::chrono::steady_clock::now();
            parallel_for(nq, threads, [&](std::size_t i) {
                std::vector<std::vector<size_t>> ids;
                std::vector<std::vector<float>> dists;
                flann::Matrix<float> q(queries.row(i), 1, queries.cols);
                index.knnSearch(q, ids, dists, k, params);
                std::fill(found.begin() + static_cast<std::ptrdiff_t>(i * k),
                          found.begin() + static_cast<std::ptrdiff_t>((i + 1) * k), SIZE_MAX);
                std::copy(ids[0].begin(), ids[0].end(), found.begin() + static_cast<std::ptrdiff_t>(i * k));
            });
            const double secs = seconds_since(q0);
            std::size_t hits = 0;
            for (std::size_t i = 0; i < nq; ++i) {
                const float* want = truth.row(i);
                for (std::size_t j = 0; j < k; ++j)
                    hits += std::count(want, want + k, static_cast<float>(found[i * k + j]));
            }
            std::printf("checks %d qps %.1f recall %.5f\n", c, static_cast<double>(nq) / secs,
                        static_cast<double>(hits) / static_cast<double>(nq * k));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "flann_peer: %s\n", e.what());
        return 1;
    }
    return 0;
}
