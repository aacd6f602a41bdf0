// Coverage-guided fuzzing of index loading: every input is written as
// index.bin and loaded as each kind; whatever loads must answer a query and a
// self-query without reading outside its record.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "core/persist/bundle.hpp"

namespace {

using namespace brevanta;

const std::string& scratch_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/brevanta-fuzz-XXXXXX";
        return std::string(::mkdtemp(tmpl));
    }();
    return dir;
}

template <Real T> RowMatrix<T> queries(std::size_t dim) {
    RowMatrix<T> q{std::vector<T>(2 * dim), 2, dim};
    for (std::size_t i = 0; i < q.data.size(); ++i) q.data[i] = T(i % 7) / T(3);
    return q;
}

// Queries a loaded record; a kind with a search joins with one overload.
bool small(std::size_t n, std::size_t dim) { return n <= 4096 && dim <= 4096; }

template <class Record> void exercise(const Record&) {}

template <Real T> void exercise(const ExhaustiveIndex<T>& ix) {
    if (!small(ix.n, ix.dim)) return;
    query_exhaustive_index(ix, queries<T>(ix.dim), 3, true, false);
    query_exhaustive_self(ix, 2, true, false);
}

template <Real T> void exercise(const HnswIndex<T>& ix) {
    if (!small(ix.n, ix.dim)) return;
    query_hnsw_index(ix, queries<T>(ix.dim), 3, 8, true, false);
    query_hnsw_self(ix, 2, 8, true, false);
}

template <Real T> void exercise(const VamanaIndex<T>& ix) {
    if (!small(ix.n, ix.dim)) return;
    query_vamana_index(ix, queries<T>(ix.dim), 3, 8, true, false);
    query_vamana_self(ix, 2, 8, true, false);
}

template <Real T> void exercise(const NNDescent<T>& ix) {
    if (!small(ix.n, ix.dim)) return;
    query_nndescent_index(ix, queries<T>(ix.dim), 3, 8, true, false);
    nndescent_query_self(ix, 2, 8, true, false);
    nndescent_extract(ix, 3, true, true);
}

template <Real T> void exercise(const NsgIndex<T>& ix) {
    if (!small(ix.n, ix.dim)) return;
    query_nsg_index(ix, queries<T>(ix.dim), 3, 8, true, false);
    query_nsg_self(ix, 2, 8, true, false);
}

template <Real T> void exercise(const RnnDescentIndex<T>& ix) {
    if (!small(ix.n, ix.dim)) return;
    query_rnn_descent_index(ix, queries<T>(ix.dim), 3, 8, 4, true, false);
    rnn_descent_query_self(ix, 2, 8, std::nullopt, true, false);
}

template <Real T> void exercise(const KdTreeIndex<T>& ix) {
    if (!small(ix.n, ix.dim)) return;
    query_kd_forest_index(ix, queries<T>(ix.dim), 3, 16, true, false);
    kd_forest_query_self(ix, 2, std::nullopt, true, false);
}

template <Real T> void exercise(const BallTreeIndex<T>& ix) {
    if (!small(ix.n, ix.dim)) return;
    query_ball_tree_index(ix, queries<T>(ix.dim), 3, 16, true, false);
    ball_tree_query_self(ix, 2, std::nullopt, true, false);
}

template <Real T> void exercise(const LSHIndex<T>& ix) {
    if (!small(ix.n, ix.dim)) return;
    query_lsh_index(ix, queries<T>(ix.dim), 3, 2, std::nullopt, true, false);
    lsh_query_self(ix, 2, 2, std::nullopt, true, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file = scratch_dir() + "/index.bin";
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    for (const std::string_view algo : ANN_KIND_NAMES) {
        try {
            const AnnIndex ix = load_index_bundle(std::string(algo), scratch_dir());
            std::visit([](const auto& per) { std::visit([](const auto& rec) { exercise(rec); }, per); }, ix);
        } catch (const AnnError&) {
        } catch (const RoutineError&) {}
    }
    return 0;
}
