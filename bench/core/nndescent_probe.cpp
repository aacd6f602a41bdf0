// A native probe of the NN-Descent build and search, for profiling them without
// R: builds (or reloads from an index directory) an index over a data file,
// then answers the queries at each ef, best of `reps`, and prints queries per
// second and recall@k.
//
//   nndescent_probe data.bin queries.bin truth.bin k_graph delta build_threads
//                   query_threads k ef1,ef2,... [index_dir] [reps]
//
// The files are float32 matrices as bench/R/common.R writes them; the truth
// holds the exact neighbours' 0-based ids, k or more per query. Output: "build
// <seconds>" when it builds, then "ef <ef> qps <qps> recall <r>" per ef.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cpu/nndescent.hpp"
#include "core/handle.hpp"
#include "core/persist/bundle.hpp"
#include "core/utils/parallelism.hpp"

#include "probe_io.hpp"

using namespace brevanta;
using probe::Matrix;
using probe::parse_list;
using probe::read_matrix;
using probe::seconds_since;

int main(int argc, char** argv) {
    if (argc < 10) {
        std::fprintf(stderr,
                     "usage: %s data queries truth k_graph delta build_threads query_threads k ef1,ef2,... "
                     "[index_dir] [reps]\n",
                     argv[0]);
        return 2;
    }
    try {
        const Matrix data = read_matrix(argv[1]);
        const Matrix queries = read_matrix(argv[2]);
        const Matrix truth = read_matrix(argv[3]);
        const std::size_t k_graph = std::stoul(argv[4]);
        const float delta = std::stof(argv[5]);
        const long long build_threads = std::stoll(argv[6]);
        const long long query_threads = std::stoll(argv[7]);
        const std::size_t k = std::stoul(argv[8]);
        const std::vector<std::size_t> efs =
            std::string(argv[9]) == "-" ? std::vector<std::size_t>{} : parse_list(argv[9]);
        const std::string dir = argc > 10 ? argv[10] : "";
        const int reps = argc > 11 ? std::stoi(argv[11]) : 1;

        AnnIndex handle;
        if (!dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / "index.bin")) {
            handle = load_index_bundle("nndescent", dir);
        } else {
            set_pool_threads(build_threads);
            RowMatrix<float> rows{data.values, data.rows, data.cols};
            const auto t0 = std::chrono::steady_clock::now();
            // PROBE_MC=<n>: max_candidates; PROBE_VERBOSE=1: the build's progress and breakdown.
            std::optional<std::size_t> mc;
            if (const char* v = std::getenv("PROBE_MC")) mc = std::stoul(v);
            const bool verbose = std::getenv("PROBE_VERBOSE") != nullptr;
            NNDescent<float> built = run_in_pool([&] {
                return nndescent_build<float>(std::move(rows), Dist::SquaredEuclidean, k_graph, mc,
                                              std::nullopt, std::nullopt, delta, 0.0f, 42, verbose);
            });
            std::printf("build %.6f\n", seconds_since(t0));
            // PROBE_GRAPH_TRUTH=<file>: recall@k_graph of the graph against each row's exact
            // k_graph nearest other rows (0-based ids, as bench/R/nndescent.R writes them).
            if (const char* gt = std::getenv("PROBE_GRAPH_TRUTH")) {
                const Matrix want = read_matrix(gt);
                std::size_t hits = 0;
                for (std::size_t i = 0; i < built.n; ++i)
                    for (std::size_t j = 0; j < k_graph; ++j) {
                        const float id = static_cast<float>(built.graph[i * built.k + j].id);
                        hits += std::count(want.row(i), want.row(i) + k_graph, id);
                    }
                std::printf("graph_recall %.5f\n",
                            static_cast<double>(hits) / static_cast<double>(built.n * k_graph));
            }
            // A digest of the graph's ids and distance bits and of the query graph, to compare builds.
            std::uint64_t digest = 1469598103934665603ull;
            const auto mix = [&](const void* p, std::size_t bytes) {
                for (std::size_t b = 0; b < bytes; ++b)
                    digest = (digest ^ static_cast<const unsigned char*>(p)[b]) * 1099511628211ull;
            };
            mix(built.graph.data(), built.graph.size() * sizeof(built.graph[0]));
            mix(built.query_graph.data(), built.query_graph.size() * sizeof(std::uint32_t));
            std::printf("digest %016llx converged %d\n", static_cast<unsigned long long>(digest),
                        static_cast<int>(built.converged));
            std::fflush(stdout);
            handle = AnnIndex(std::in_place_type<PerPrecision<NNDescent>>, std::move(built));
            if (!dir.empty()) save_index_bundle(handle, dir);
        }
        NNDescent<float>& ix = std::get<NNDescent<float>>(std::get<PerPrecision<NNDescent>>(handle));
        // PROBE_INDEX_ROWS=1: searches read the index's own rows, not the forest's copy.
        if (std::getenv("PROBE_INDEX_ROWS") != nullptr) ix.forest_rows.clear();

        // An ef list of "-" stops after the build.
        if (std::string(argv[9]) == "-") return 0;
        set_pool_threads(query_threads);
        const std::size_t nq = queries.rows;
        for (std::size_t ef : efs) {
            const auto [best, res] = probe::best_of(reps, std::getenv("PROBE_CPU") != nullptr, [&] {
                RowMatrix<float> qs{queries.values, nq, queries.cols};
                return run_in_pool(
                    [&] { return query_nndescent_index(ix, std::move(qs), k, ef, true, false); });
            });
            // PROBE_DUMP=<file>: the answers' ids and distance bits, to compare builds of the search.
            if (const char* dump = std::getenv("PROBE_DUMP")) {
                std::ofstream o(std::string(dump) + "." + std::to_string(ef), std::ios::binary);
                for (std::size_t i = 0; i < nq; ++i) {
                    o.write(reinterpret_cast<const char*>(res.ids[i].data()),
                            static_cast<std::streamsize>(res.ids[i].size() * sizeof(std::size_t)));
                    o.write(reinterpret_cast<const char*>((*res.dists)[i].data()),
                            static_cast<std::streamsize>((*res.dists)[i].size() * sizeof(float)));
                }
            }
            std::printf("ef %zu qps %.1f recall %.5f\n", ef, static_cast<double>(nq) / best,
                        probe::recall_at_k(res, truth, k));
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nndescent_probe: %s\n", e.what());
        return 1;
    }
    return 0;
}
