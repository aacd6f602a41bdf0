// Throughput of every distance kernel at every level this processor runs, in
// elements per second; run.sh divides each level by its Scalar body.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_data.hpp"
#include "core/utils/dist.hpp"

namespace brevanta::bench {
namespace {

// A kernel that reads two vectors of the given length and returns one scalar.
template <class T> using PairKernel = T (*)(const T*, const T*, std::size_t);
// A kernel that compares one query with four rows, given as an array of four row pointers, and
// writes the four results into the output array.
template <class T> using FourKernel = void (*)(const T*, const T* const*, std::size_t, T*);

// `body(state)` runs the timed loop; one call handles `per_call` elements.
template <class Body>
void add(const std::string& type, const char* op, SimdLevel level, std::size_t dim, std::size_t per_call,
         Body body) {
    // Level and dimension are both part of the name, so each level of each kernel at each
    // dimension is a separate benchmark that run.sh can match against its Scalar twin.
    const std::string name =
        "kernel/" + type + "/" + op + "/" + std::string(simd_level_name(level)) + "/" + std::to_string(dim);
    // Counting iterations times per_call makes the reported rate elements per second, not calls
    // per second.
    benchmark::RegisterBenchmark(name.c_str(), [body, per_call](benchmark::State& st) {
        body(st);
        st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * per_call));
    });
}

template <class T> void register_level(SimdLevel level) {
    const KernelSet<T>& k = kernels_at<T>(level);
    const std::string type = type_name<T>();
    const std::pair<const char*, PairKernel<T>> pairs[] = {
        {"squared_euclidean", k.squared_euclidean}, {"dot", k.dot}, {"manhattan", k.manhattan}};
    const std::pair<const char*, FourKernel<T>> fours[] = {{"squared_euclidean_x4", k.squared_euclidean_x4},
                                                           {"dot_x4", k.dot_x4},
                                                           {"manhattan_x4", k.manhattan_x4}};
    for (std::size_t dim : KERNEL_DIMS) {
        for (auto [op, fn] : pairs) {
            add(type, op, level, dim, dim, [fn, dim](benchmark::State& st) {
                // The inputs are built before the timed loop, so their setup is not part of the
                // timing.
                const auto a = bench_values<T>(dim, 1), b = bench_values<T>(dim, 2);
                // DoNotOptimize keeps the result alive, so the call cannot be dropped as unused.
                for (auto _ : st) benchmark::DoNotOptimize(fn(a.data(), b.data(), dim));
            });
        }
        add(type, "l2_norm", level, dim, dim, [&k, dim](benchmark::State& st) {
            const auto a = bench_values<T>(dim, 1);
            for (auto _ : st) benchmark::DoNotOptimize(k.l2_norm(a.data(), dim));
        });
        // add_assign returns nothing and adds b into a on every iteration, so a keeps growing
        // across the run.
        add(type, "add_assign", level, dim, dim, [&k, dim](benchmark::State& st) {
            auto a = bench_values<T>(dim, 1);
            const auto b = bench_values<T>(dim, 2);
            for (auto _ : st) {
                k.add_assign(a.data(), b.data(), dim);
                // ClobberMemory makes the write into a count as observed, so the loop is not
                // optimised away.
                benchmark::ClobberMemory();
            }
        });
        for (auto [op, fn] : fours) {
            // One call covers four rows of dim elements. For example, dim 128 counts as 512
            // elements per call.
            add(type, op, level, dim, 4 * dim, [fn, dim](benchmark::State& st) {
                const auto q = bench_values<T>(dim, 1), rows = bench_values<T>(4 * dim, 2);
                const T* r = rows.data();
                // The four rows sit next to each other in one buffer, dim elements apart.
                const T* t[4] = {r, r + dim, r + 2 * dim, r + 3 * dim};
                T out[4];
                for (auto _ : st) {
                    fn(q.data(), t, dim, out);
                    benchmark::DoNotOptimize(out);
                }
            });
        }
    }
}

// This initialiser runs during static initialisation, before main, and registers both float and
// double kernels for every level that runnable_levels reports.
const bool REGISTERED = [] {
    for (SimdLevel level : runnable_levels()) {
        register_level<float>(level);
        register_level<double>(level);
    }
    return true;
}();

}  // namespace
}  // namespace brevanta::bench
