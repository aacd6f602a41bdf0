// The native hnswlib peer of the persistence benchmark (bench/R/persist.R):
// builds an hnswlib index over a data file, then times saveIndex into a file
// and loadIndex back from it, best of `reps` each.
//
//   hnswlib_persist_peer data.bin index.hnsw m ef_construction threads reps
//
// The data file is a float32 matrix as bench/R/common.R writes it.
// Output: "save <seconds> load <seconds> bytes <file size>".
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "probe_io.hpp"

using probe::Matrix;
using probe::read_matrix;
using probe::seconds_since;

namespace {}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s data.bin index.hnsw m ef_construction threads reps\n", argv[0]);
        return 2;
    }
    const Matrix data = read_matrix(argv[1]);
    const std::string file = argv[2];
    const std::size_t m = std::stoul(argv[3]), efc = std::stoul(argv[4]);
    const unsigned threads = static_cast<unsigned>(std::stoul(argv[5]));
    const int reps = std::stoi(argv[6]);

    hnswlib::L2Space space(data.cols);
    hnswlib::HierarchicalNSW<float> index(&space, data.rows, m, efc, 100);
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < data.rows;)
            index.addPoint(data.values.data() + i * data.cols, i);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();

    double save = 1e300, load = 1e300;
    for (int r = 0; r < reps; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        index.saveIndex(file);
        save = std::min(save, seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        hnswlib::HierarchicalNSW<float> loaded(&space, file);
        load = std::min(load, seconds_since(t0));
    }
    std::printf("save %.6f load %.6f bytes %llu\n", save, load,
                static_cast<unsigned long long>(std::filesystem::file_size(file)));
    std::filesystem::remove(file);
    return 0;
}
