// The native hnswlib peer of the HNSW benchmark (bench/R/hnsw.R): builds an
// hnswlib index over a data file with the given m, ef_construction and thread
// count, queries it over a list of ef values, and prints the build time, the
// queries per second and the recall@k against a truth file.
//
//   hnswlib_peer data.bin queries.bin truth.bin m ef_construction threads k ef1,ef2,...
//
// All three files are float32 matrices as bench/R/common.R writes them; the
// truth holds the exact neighbours' 0-based ids, k or more per query.
// Output, one line each: "build <seconds> memory <bytes>" (the growth of resident
// memory while building), then "ef <ef> qps <qps> recall <r>".
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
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

// Runs f(i) for i in [0, n) on `threads` threads, each taking the next index
// from a shared counter.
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

std::vector<std::size_t> parse_list(const std::string& s) {
    std::vector<std::size_t> out;
    std::stringstream ss(s);
    for (std::string item; std::getline(ss, item, ',');) out.push_back(std::stoul(item));
    return out;
}

// Resident memory of this process, in bytes.
double resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4096.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr,
                     "usage: %s data.bin queries.bin truth.bin m ef_construction threads k ef1,ef2,...\n",
                     argv[0]);
        return 2;
    }
    try {
        const Matrix data = read_matrix(argv[1]);
        const Matrix queries = read_matrix(argv[2]);
        const Matrix truth = read_matrix(argv[3]);
        const std::size_t m = std::stoul(argv[4]);
        const std::size_t ef_construction = std::stoul(argv[5]);
        const unsigned threads = static_cast<unsigned>(std::stoul(argv[6]));
        const std::size_t k = std::stoul(argv[7]);
        const std::vector<std::size_t> efs = parse_list(argv[8]);
        if (queries.cols != data.cols || truth.rows != queries.rows || truth.cols < k)
            throw std::runtime_error("inconsistent inputs");

        const double memory_before = resident_bytes();
        hnswlib::L2Space space(data.cols);
        hnswlib::HierarchicalNSW<float> index(&space, data.rows, m, ef_construction, 100);
        const auto t0 = std::chrono::steady_clock::now();
        // The first point alone, as hnswlib's examples do, so that the others
        // find an entry point.
        if (data.rows > 0) index.addPoint(data.row(0), 0);
        parallel_for(data.rows > 0 ? data.rows - 1 : 0, threads,
                     [&](std::size_t i) { index.addPoint(data.row(i + 1), i + 1); });
        std::printf("build %.6f memory %.0f\n", seconds_since(t0), resident_bytes() - memory_before);

        const std::size_t nq = queries.rows;
        std::vector<std::size_t> found(nq * k);
        for (std::size_t ef : efs) {
            index.setEf(ef);
            const auto q0 = std::chrono::steady_clock::now();
            parallel_for(nq, threads, [&](std::size_t i) {
                auto top = index.searchKnn(queries.row(i), k);
                std::fill(found.begin() + static_cast<std::ptrdiff_t>(i * k),
                          found.begin() + static_cast<std::ptrdiff_t>((i + 1) * k), SIZE_MAX);
                std::size_t j = top.size();
                while (!top.empty()) {
                    found[i * k + --j] = top.top().second;
                    top.pop();
                }
            });
            const double secs = seconds_since(q0);
            std::size_t hits = 0;
            for (std::size_t i = 0; i < nq; ++i) {
                const float* want = truth.row(i);
                for (std::size_t j = 0; j < k; ++j)
                    hits += std::count(want, want + k, static_cast<float>(found[i * k + j]));
            }
            std::printf("ef %zu qps %.1f recall %.5f\n", ef, static_cast<double>(nq) / secs,
                        static_cast<double>(hits) / static_cast<double>(nq * k));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hnswlib_peer: %s\n", e.what());
        return 1;
    }
    return 0;
}
