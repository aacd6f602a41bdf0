// Coverage-guided fuzzing of index loading: every input is written as
// index.bin and loaded as each kind; whatever loads must answer a query and a
// self-query without reading outside its record, and no load may allocate far
// more than the file holds.
//
// BREVANTA_FUZZ_MODE picks the mutations: "structure" (the default) rewrites
// pairs of a record's counts and sizes to edge values (record_layout.hpp),
// mixed with libFuzzer's byte mutations; "bytes" uses the byte mutations alone.
#include <sanitizer/allocator_interface.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "core/persist/bundle.hpp"
#include "record_layout.hpp"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

using namespace brevanta;

bool structure_mode() {
    static const bool on = [] {
        const char* mode = std::getenv("BREVANTA_FUZZ_MODE");
        return mode == nullptr || std::strcmp(mode, "bytes") != 0;
    }();
    return on;
}

// The largest single allocation a load may make: the decoded lists take at
// most 8 bytes per file byte (a one-byte varint into a 64-bit id), so anything
// far beyond that was sized by a count the file merely claims.
std::atomic<std::size_t> allocation_cap{SIZE_MAX};

void on_malloc(const volatile void*, std::size_t size) {
    const std::size_t cap = allocation_cap.load(std::memory_order_relaxed);
    if (size <= cap) return;
    char line[160];
    const int len =
        std::snprintf(line, sizeof line, "load_fuzz: a load allocated %zu bytes (cap %zu)\n", size, cap);
    if (len > 0) (void)!::write(2, line, static_cast<std::size_t>(len));
    __builtin_trap();
}
void on_free(const volatile void*) {}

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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
    std::mt19937_64 rng(seed);
    if (structure_mode() && rng() % 4 != 0) {
        if (std::optional<fuzz::ParsedFile> file = fuzz::parse_index_file(data, size)) {
            fuzz::rewrite_counts(*file, rng, max_size > size ? max_size - size : 0);
            const std::vector<std::uint8_t> out = fuzz::serialise(*file);
            if (out.size() <= max_size) {
                std::copy(out.begin(), out.end(), data);
                return out.size();
            }
        }
    }
    return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file = scratch_dir() + "/index.bin";
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    for (const std::string_view algo : ANN_KIND_NAMES) {
        try {
            allocation_cap = 8 * size + (std::size_t{1} << 22);
            const AnnIndex ix = load_index_bundle(std::string(algo), scratch_dir());
            allocation_cap = SIZE_MAX;
            std::visit([](const auto& per) { std::visit([](const auto& rec) { exercise(rec); }, per); }, ix);
        } catch (const AnnError&) {
        } catch (const RoutineError&) {}
        allocation_cap = SIZE_MAX;
    }
    return 0;
}
