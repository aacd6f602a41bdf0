// Throughput of every distance kernel at every level this processor runs, in
// elements per second; run.sh divides each level by its Scalar body.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_data.hpp"
#include "core/utils/dist.hpp"

namespace brevanta::bench {
namespace {

template <class T> using PairKernel = T (*)(const T*, const T*, std::size_t);
template <class T> using FourKernel = void (*)(const T*, const T* const*, std::size_t, T*);

std::string kernel_name(const std::string& type, const char* op, SimdLevel level, std::size_t dim) {
    return "kernel/" + type + "/" + op + "/" + std::string(simd_level_name(level)) + "/" + std::to_string(dim);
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
            benchmark::RegisterBenchmark(kernel_name(type, op, level, dim).c_str(), [fn, dim](benchmark::State& st) {
                const auto a = bench_values<T>(dim, 1), b = bench_values<T>(dim, 2);
                for (auto _ : st) benchmark::DoNotOptimize(fn(a.data(), b.data(), dim));
                st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * dim));
            });
        }
        benchmark::RegisterBenchmark(kernel_name(type, "l2_norm", level, dim).c_str(), [&k, dim](benchmark::State& st) {
            const auto a = bench_values<T>(dim, 1);
            for (auto _ : st) benchmark::DoNotOptimize(k.l2_norm(a.data(), dim));
            st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * dim));
        });
        benchmark::RegisterBenchmark(kernel_name(type, "add_assign", level, dim).c_str(),
                                     [&k, dim](benchmark::State& st) {
                                         auto a = bench_values<T>(dim, 1);
                                         const auto b = bench_values<T>(dim, 2);
                                         for (auto _ : st) {
                                             k.add_assign(a.data(), b.data(), dim);
                                             benchmark::ClobberMemory();
                                         }
                                         st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * dim));
                                     });
        for (auto [op, fn] : fours) {
            benchmark::RegisterBenchmark(kernel_name(type, op, level, dim).c_str(), [fn, dim](benchmark::State& st) {
                const auto q = bench_values<T>(dim, 1), rows = bench_values<T>(4 * dim, 2);
                const T* t[4] = {rows.data(), rows.data() + dim, rows.data() + 2 * dim, rows.data() + 3 * dim};
                T out[4];
                for (auto _ : st) {
                    fn(q.data(), t, dim, out);
                    benchmark::DoNotOptimize(out);
                }
                st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * 4 * dim));
            });
        }
    }
}

const bool REGISTERED = [] {
    for (SimdLevel level : runnable_levels()) {
        register_level<float>(level);
        register_level<double>(level);
    }
    return true;
}();

}  // namespace
}  // namespace brevanta::bench
