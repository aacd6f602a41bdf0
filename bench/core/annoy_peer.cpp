// The native Annoy peer of the Annoy forest benchmark (bench/R/annoy.R): the
// header that Debian's RcppAnnoy ships, built with -O3 -march=native. It builds
// a Euclidean forest over a data file with the given tree and thread counts,
// queries it over a list of search budgets (its search_k), and prints the
// build time, the queries per second and the recall@k against a truth file.
//
//   annoy_peer data.bin queries.bin truth.bin n_trees threads k budget1,budget2,...
//
// The files are float32 matrices as bench/R/common.R writes them; the truth
// holds the exact neighbours' 0-based ids, k or more per query.
// Output: "build <seconds>", then one line "budget <b> qps <qps> recall <r>"
// per budget.
#define ANNOYLIB_MULTITHREADED_BUILD
#include <annoylib.h>
#include <kissrandom.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

std::vector<long> parse_list(const std::string& s) {
    std::vector<long> out;
    std::stringstream ss(s);
    for (std::string item; std::getline(ss, item, ',');) out.push_back(std::stol(item));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: %s data.bin queries.bin truth.bin n_trees threads k budget1,budget2,...\n",
                     argv[0]);
        return 2;
    }
    try {
        const Matrix data = read_matrix(argv[1]);
        const Matrix queries = read_matrix(argv[2]);
        const Matrix truth = read_matrix(argv[3]);
        const int n_trees = std::stoi(argv[4]);
        const unsigned threads = static_cast<unsigned>(std::stoul(argv[5]));
        const std::size_t k = std::stoul(argv[6]);
        const std::vector<long> budgets = parse_list(argv[7]);
        if (queries.cols != data.cols || truth.rows != queries.rows || truth.cols < k)
            throw std::runtime_error("inconsistent inputs");

        using Index = AnnoyIndex<int, float, Euclidean, Kiss64Random, AnnoyIndexMultiThreadedBuildPolicy>;
        Index index(static_cast<int>(data.cols));
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < data.rows; ++i) index.add_item(static_cast<int>(i), data.row(i));
        index.build(n_trees, static_cast<int>(threads));
        std::printf("build %.6f\n", seconds_since(t0));

        const std::size_t nq = queries.rows;
        std::vector<long> found(nq * k);
        for (long budget : budgets) {
            const auto q0 = std::chrono::steady_clock::now();
            parallel_for(nq, threads, [&](std::size_t i) {
                std::vector<int> ids;
                std::vector<float> dists;
                index.get_nns_by_vector(queries.row(i), k, static_cast<int>(budget), &ids, &dists);
                for (std::size_t j = 0; j < k; ++j) found[i * k + j] = j < ids.size() ? ids[j] : -1;
            });
            const double secs = seconds_since(q0);
            std::size_t hits = 0;
            for (std::size_t i = 0; i < nq; ++i) {
                const float* want = truth.row(i);
                for (std::size_t j = 0; j < k; ++j)
                    hits += std::count(want, want + k, static_cast<float>(found[i * k + j]));
            }
            std::printf("budget %ld qps %.1f recall %.5f\n", budget, static_cast<double>(nq) / secs,
                        static_cast<double>(hits) / static_cast<double>(nq * k));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "annoy_peer: %s\n", e.what());
        return 1;
    }
    return 0;
}
