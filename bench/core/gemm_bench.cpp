// The matrix product of the exhaustive search's block, 256 x 1024 x dim, at
// every level this processor runs, single-threaded, in GFLOP/s.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_data.hpp"
#include "core/utils/gemm.hpp"

namespace brevanta::bench {
namespace {

// Registers one benchmark per dimension in GEMM_DIMS at this level, named
// gemm/<type>/<level>/<dim>.
template <class T> void register_level(SimdLevel level) {
    for (std::size_t dim : GEMM_DIMS) {
        const std::string name =
            "gemm/" + type_name<T>() + "/" + std::string(simd_level_name(level)) + "/" + std::to_string(dim);
        benchmark::RegisterBenchmark(name.c_str(), [level, dim](benchmark::State& st) {
            // Operands are built before the timed loop, from fixed seeds, so every run multiplies
            // the same values.
            const auto a = bench_values<T>(GEMM_M * dim, 1), b = bench_values<T>(GEMM_N * dim, 2);
            std::vector<T> c(GEMM_M * GEMM_N);
            for (auto _ : st) {
                gemm_abt_at<T>(level, GEMM_M, GEMM_N, dim, a.data(), dim, b.data(), dim, c.data(), GEMM_N);
                benchmark::ClobberMemory();
            }
            // Each product costs 2·M·N·dim flops, and the rate is divided by the time per
            // iteration; at dim 128 that is about 0.067 GFLOP per call.
            st.counters["GFLOPS"] = benchmark::Counter(2e-9 * GEMM_M * GEMM_N * static_cast<double>(dim),
                                                       benchmark::Counter::kIsIterationInvariantRate);
        });
    }
}

// Runs during static initialisation, so every float and double benchmark is registered before the
// benchmark library's main lists them.
const bool REGISTERED = [] {
    for (SimdLevel level : runnable_levels()) {
        register_level<float>(level);
        register_level<double>(level);
    }
    return true;
}();

}  // namespace
}  // namespace brevanta::bench
