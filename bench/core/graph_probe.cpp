// A native probe of the HNSW and Vamana searches, for profiling them without R
// and for counting what a search visits: builds (or reloads from a cache file)
// an index over a data file, then answers the queries at each ef and prints
// queries per second, recall@k and, from a separate untimed pass on one
// thread, the mean number of layer-0 nodes scored and expanded per query.
//
//   graph_probe hnsw|vamana data.bin queries.bin truth.bin m|r ef_construction|l_build
//               build_threads query_threads k ef1,ef2,... [cache_file] [reps]
//
// The files are float32 matrices as bench/R/common.R writes them; the truth
// holds the exact neighbours' 0-based ids, k or more per query. Output, one
// line each: "build <seconds>", then "ef <ef> qps <qps> recall <r> visited <v>
// expanded <e>". The counting pass runs the same beam search over the same
// lists through an adaptor that counts the nodes it is asked about, so the
// package's interface stays as it is.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cpu/hnsw.hpp"
#include "core/cpu/vamana.hpp"
#include "core/utils/graph_search.hpp"
#include "core/utils/huge_pages.hpp"
#include "core/utils/parallelism.hpp"

#include "probe_io.hpp"

using namespace brevanta;
using probe::Matrix;
using probe::parse_list;
using probe::read_matrix;
using probe::seconds_since;

namespace {

// A raw dump of the fields the searches read, so that before/after runs of a
// change search the very same graph.
template <class V> void put(std::ofstream& o, const std::vector<V>& v) {
    const std::uint64_t n = v.size();
    o.write(reinterpret_cast<const char*>(&n), 8);
    o.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(n * sizeof(V)));
}
template <class V> void get(std::ifstream& i, std::vector<V>& v) {
    std::uint64_t n = 0;
    i.read(reinterpret_cast<char*>(&n), 8);
    v.resize(n);
    i.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(V)));
}
template <class S> void put_scalar(std::ofstream& o, S s) {
    o.write(reinterpret_cast<const char*>(&s), sizeof s);
}
template <class S> void get_scalar(std::ifstream& i, S& s) { i.read(reinterpret_cast<char*>(&s), sizeof s); }

void save(const HnswIndex<float>& ix, const std::string& path) {
    std::ofstream o(path, std::ios::binary);
    put(o, ix.vectors_flat), put(o, ix.layer_assignments), put(o, ix.neighbours_flat),
        put(o, ix.neighbour_offsets);
    put_scalar(o, ix.dim), put_scalar(o, ix.n), put_scalar(o, ix.entry_point), put_scalar(o, ix.max_layer);
    put_scalar(o, ix.m);
}
bool load(HnswIndex<float>& ix, const std::string& path) {
    std::ifstream i(path, std::ios::binary);
    if (!i) return false;
    get(i, ix.vectors_flat), get(i, ix.layer_assignments), get(i, ix.neighbours_flat),
        get(i, ix.neighbour_offsets);
    get_scalar(i, ix.dim), get_scalar(i, ix.n), get_scalar(i, ix.entry_point), get_scalar(i, ix.max_layer);
    get_scalar(i, ix.m);
    ix.original_ids.resize(ix.n);
    for (std::size_t j = 0; j < ix.n; ++j) ix.original_ids[j] = j;
    return static_cast<bool>(i);
}
void save(const VamanaIndex<float>& ix, const std::string& path) {
    std::ofstream o(path, std::ios::binary);
    put(o, ix.vectors_flat), put(o, ix.graph);
    put_scalar(o, ix.dim), put_scalar(o, ix.n), put_scalar(o, ix.medoid), put_scalar(o, ix.r);
}
bool load(VamanaIndex<float>& ix, const std::string& path) {
    std::ifstream i(path, std::ios::binary);
    if (!i) return false;
    get(i, ix.vectors_flat), get(i, ix.graph);
    get_scalar(i, ix.dim), get_scalar(i, ix.n), get_scalar(i, ix.medoid), get_scalar(i, ix.r);
    ix.original_ids.resize(ix.n);
    for (std::size_t j = 0; j < ix.n; ++j) ix.original_ids[j] = j;
    return static_cast<bool>(i);
}

// Lists read through `inner`, counting the nodes expanded and the nodes met
// for the first time (the beam search asks for a node's offset once, when it
// marks the node visited).
template <class Inner> struct CountingLists {
    Inner inner;
    std::size_t* expanded;
    std::size_t* met;
    ListView operator()(std::size_t v) const noexcept {
        ++*expanded;
        return inner(v);
    }
    void prefetch_offset(std::size_t v) const noexcept {
        ++*met;
        inner.prefetch_offset(v);
    }
    void prefetch(std::size_t v) const noexcept { inner.prefetch(v); }
};

struct Layer0 {
    const std::uint32_t* slots;
    const std::uint64_t* offsets;
    std::size_t width;
    ListView operator()(std::size_t v) const noexcept { return {slots + offsets[v], width}; }
    void prefetch_offset(std::size_t) const noexcept {}
    void prefetch(std::size_t) const noexcept {}
};

struct ProbeScratch {};

// Layer-0 nodes scored and expanded by one query (the greedy descent through
// the upper layers is not counted).
std::pair<std::size_t, std::size_t> count_hnsw(const HnswIndex<float>& ix, const float* q, std::size_t ef) {
    const Scorer<float, Dist::SquaredEuclidean> sc = scorer_for<float, Dist::SquaredEuclidean>(ix, q, 0.0f);
    const std::size_t m = ix.m;
    std::size_t cur = ix.entry_point;
    float dcur = sc.one(cur);
    for (std::size_t l = ix.max_layer; l >= 1; --l) {
        for (bool moved = true; moved;) {
            moved = false;
            const std::uint32_t* list = ix.neighbours_flat.data() + ix.neighbour_offsets[cur] + m * (l + 1);
            for (std::size_t i = 0; i < m && list[i] != EMPTY_SLOT; ++i) {
                if (ix.layer_assignments[list[i]] < l) continue;
                const float d = sc.one(list[i]);
                if (d < dcur) dcur = d, cur = list[i], moved = true;
            }
        }
    }
    ScratchBorrow<float, ProbeScratch> scratch;
    std::size_t expanded = 0, met = 1;
    const CountingLists<Layer0> lists{
        {ix.neighbours_flat.data(), ix.neighbour_offsets.data(), 2 * m}, &expanded, &met};
    beam_search(sc, lists, HeapBeam<float>{scratch->results}, *scratch, ix.n, static_cast<std::uint32_t>(cur),
                ef);
    return {met, expanded};
}

std::pair<std::size_t, std::size_t> count_vamana(const VamanaIndex<float>& ix, const float* q,
                                                 std::size_t ef) {
    const Scorer<float, Dist::SquaredEuclidean> sc = scorer_for<float, Dist::SquaredEuclidean>(ix, q, 0.0f);
    ScratchBorrow<float, ProbeScratch> scratch;
    std::size_t expanded = 0, met = 1;
    const CountingLists<FlatLists> lists{{ix.graph.data(), ix.r}, &expanded, &met};
    beam_search(sc, lists, ListBeam<float>{scratch->candidates, ef}, *scratch, ix.n, ix.medoid, ef);
    return {met, expanded};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 11) {
        std::fprintf(stderr,
                     "usage: %s hnsw|vamana data queries truth m|r ef_construction|l_build build_threads "
                     "query_threads k ef1,ef2,... [cache] [reps]\n",
                     argv[0]);
        return 2;
    }
    try {
        const std::string kind = argv[1];
        const Matrix data = read_matrix(argv[2]);
        const Matrix queries = read_matrix(argv[3]);
        const Matrix truth = read_matrix(argv[4]);
        const std::size_t degree = std::stoul(argv[5]);
        const std::size_t build_width = std::stoul(argv[6]);
        const long long build_threads = std::stoll(argv[7]);
        const long long query_threads = std::stoll(argv[8]);
        const std::size_t k = std::stoul(argv[9]);
        const std::vector<std::size_t> efs = parse_list(argv[10]);
        const std::string cache = argc > 11 ? argv[11] : "";
        const int reps = argc > 12 ? std::stoi(argv[12]) : 1;
        if (kind != "hnsw" && kind != "vamana") throw std::runtime_error("kind must be hnsw or vamana");

        HnswIndex<float> hnsw;
        VamanaIndex<float> vamana;
        const bool cached = !cache.empty() && (kind == "hnsw" ? load(hnsw, cache) : load(vamana, cache));
        if (!cached) {
            set_pool_threads(build_threads);
            RowMatrix<float> rows{{}, data.rows, data.cols};
            // Stored as the R bridge stores converted rows.
            assign_on_huge_pages(rows.data, data.values.size(), 0.0f);
            std::copy(data.values.begin(), data.values.end(), rows.data.begin());
            const auto t0 = std::chrono::steady_clock::now();
            run_in_pool([&] {
                if (kind == "hnsw")
                    hnsw = build_hnsw_index<float>(std::move(rows), "euclidean",
                                                   HnswParams{degree, build_width, 42}, false);
                else
                    vamana = build_vamana_index<float>(std::move(rows), degree, build_width, std::nullopt,
                                                       1.0f, 1.2f, "euclidean", 42);
            });
            std::printf("build %.6f\n", seconds_since(t0));
            if (!cache.empty()) kind == "hnsw" ? save(hnsw, cache) : save(vamana, cache);
        }

        set_pool_threads(query_threads);
        const std::size_t nq = queries.rows;
        for (std::size_t ef : efs) {
            const auto [best, res] = probe::best_of(reps, false, [&] {
                RowMatrix<float> qs{queries.values, nq, queries.cols};
                return run_in_pool([&] {
                    return kind == "hnsw" ? query_hnsw_index(hnsw, std::move(qs), k, ef, false, false)
                                          : query_vamana_index(vamana, std::move(qs), k, ef, false, false);
                });
            });
            std::size_t met = 0, expanded = 0;
            if (std::getenv("PROBE_NO_COUNT") == nullptr)
                for (std::size_t i = 0; i < nq; ++i) {
                    const auto [v, e] = kind == "hnsw"
                                            ? count_hnsw(hnsw, queries.row(i), std::max(k, ef))
                                            : count_vamana(vamana, queries.row(i), std::max(k, ef));
                    met += v;
                    expanded += e;
                }
            std::printf("ef %zu qps %.1f recall %.5f visited %.1f expanded %.1f\n", ef,
                        static_cast<double>(nq) / best, probe::recall_at_k(res, truth, k),
                        static_cast<double>(met) / static_cast<double>(nq),
                        static_cast<double>(expanded) / static_cast<double>(nq));
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "graph_probe: %s\n", e.what());
        return 1;
    }
    return 0;
}
