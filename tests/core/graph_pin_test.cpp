// Fixed answers of the graph kinds: a digest of the graph and of the query
// answers, for builds that are repeatable (HNSW buckets small enough to run in
// sequence, Vamana insertions run one after the other in a fixed order) and
// for queries on those fixed indexes. A change to the search or the build
// machinery that alters any answer changes a digest.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/cpu/hnsw.hpp"
#include "core/cpu/vamana.hpp"
#include "core/cpu/vamana_detail.hpp"
#include "core/synthetic/synthetic.hpp"
#include "core/utils/dist.hpp"
#include "core/utils/parallelism.hpp"
#include "fixtures.hpp"

namespace brevanta {
namespace {

using fixture::Digest;

// Generated clusters rounded to whole numbers: every sum of a kernel is then
// exact, so the digests hold at every instruction level. Whole numbers also
// bring ties, which the answers must break the same way.
template <Real T> RowMatrix<T> generated(std::size_t n, std::size_t dim, std::uint64_t seed) {
    const SyntheticData s = synth_clustered(n, dim, 4, seed);
    RowMatrix<T> m{std::vector<T>(n * dim), n, dim};
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < dim; ++j)
            m.data[i * dim + j] = static_cast<T>(std::round(s.data.at(i, j) * 2.0f));
    return m;
}

template <Real T> void add_result(Digest& d, const KnnResult<T>& r) {
    for (std::size_t q = 0; q < r.ids.size(); ++q) {
        d.add(r.ids[q].size());
        for (std::size_t i = 0; i < r.ids[q].size(); ++i) {
            d.add(r.ids[q][i]);
            d.add_real((*r.dists)[q][i]);
        }
    }
}

constexpr const char* METRICS[] = {"euclidean", "cosine", "manhattan"};

// One digest per precision and metric: the graph, then a query and a
// self-query of the index.
template <Real T> std::uint64_t hnsw_digest(const char* metric) {
    // 101 rows: the entry point leaves at most 100 in the layer-0 bucket.
    const RowMatrix<T> data = generated<T>(101, 7, 3);
    const RowMatrix<T> queries = generated<T>(20, 7, 4);
    const HnswIndex<T> ix = run_in_pool([&] { return build_hnsw_index<T>(data, metric, {4, 24, 9}, false); });
    Digest d;
    for (std::uint32_t s : ix.neighbours_flat) d.add(s);
    d.add(ix.entry_point);
    add_result(d, run_in_pool([&] { return query_hnsw_index(ix, queries, 6, 8, true, false); }));
    add_result(d, run_in_pool([&] { return query_hnsw_self(ix, 3, 5, true, false); }));
    return d.h;
}

// Vamana's pass order is drawn afresh on every build, so the repeatable part is
// the insertion itself: the seeded random graph, then every node inserted in
// id order on one thread, twice (alpha 1, then 1.2), then queries.
template <Real T> std::uint64_t vamana_digest(const char* metric) {
    const RowMatrix<T> data = generated<T>(150, 5, 5);
    const RowMatrix<T> queries = generated<T>(20, 5, 6);
    VamanaIndex<T> ix;
    ix.metric = resolve_metric(metric);
    ix.n = data.nrows;
    ix.dim = data.ncols;
    ix.vectors_flat = data.data;
    ix.r = 6;
    ix.l_build = 12;
    if (ix.metric == Dist::Cosine) ix.norms = collect_row_norms(ix.vectors_flat.data(), ix.n, ix.dim);
    for (std::size_t i = 0; i < ix.n; ++i) ix.original_ids.push_back(i);
    ix.medoid = vamana_medoid(ix.vectors_flat.data(), ix.n, ix.dim, ix.metric);
    VamanaBuildGraph graph(ix.n, ix.r, 1);
    vamana_random_init(graph, 21);
    for (float alpha : {1.0f, 1.2f}) {
        const VamanaPass<T> pass{ix, ix.medoid, ix.l_build, graph, alpha, ix.r};
        for (std::size_t p = 0; p < ix.n; ++p) vamana_insert_node(pass, p);
    }
    ix.graph = vamana_build_graph_flatten(std::move(graph));
    Digest d;
    for (std::uint32_t s : ix.graph) d.add(s);
    d.add(ix.medoid);
    add_result(d, run_in_pool([&] { return query_vamana_index(ix, queries, 6, 9, true, false); }));
    add_result(d, run_in_pool([&] { return query_vamana_self(ix, 3, std::size_t{4}, true, false); }));
    return d.h;
}

TEST(GraphAnswers, HnswBuildsAndQueriesArePinned) {
    const std::uint64_t want_f32[] = {4461456436765562879ull, 2420855010222658297ull,
                                      11139547834723860463ull};
    const std::uint64_t want_f64[] = {9703430205354554527ull, 15542799756456512311ull,
                                      15118205651770493023ull};
    for (std::size_t m = 0; m < 3; ++m) {
        EXPECT_EQ(hnsw_digest<float>(METRICS[m]), want_f32[m]) << "float " << METRICS[m];
        EXPECT_EQ(hnsw_digest<double>(METRICS[m]), want_f64[m]) << "double " << METRICS[m];
    }
}

TEST(GraphAnswers, VamanaInsertionsAndQueriesArePinned) {
    const std::uint64_t want_f32[] = {4304500521405041248ull, 8013132464974116711ull,
                                      17182399227147647965ull};
    const std::uint64_t want_f64[] = {4195471293979829673ull, 9837783795725517904ull,
                                      14505730432331571411ull};
    for (std::size_t m = 0; m < 3; ++m) {
        EXPECT_EQ(vamana_digest<float>(METRICS[m]), want_f32[m]) << "float " << METRICS[m];
        EXPECT_EQ(vamana_digest<double>(METRICS[m]), want_f64[m]) << "double " << METRICS[m];
    }
}

}  // namespace
}  // namespace brevanta
