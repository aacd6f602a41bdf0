// OpenBLAS on the same product and shapes as gemm_bench.cpp, on one thread.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <string>
#include <vector>

#include "bench_data.hpp"

namespace brevanta::bench {
namespace {

// This computes C = A·Bᵀ in row-major layout. A holds GEMM_M rows and B holds GEMM_N rows, each of
// dim values, so both leading dimensions are k. C is GEMM_M×GEMM_N. Beta 0 overwrites C instead of
// adding to it.
void sgemm(std::size_t dim, const float* a, const float* b, float* c) {
    const int k = static_cast<int>(dim);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, GEMM_M, GEMM_N, k, 1.0f, a, k, b, k, 0.0f, c,
                GEMM_N);
}

void dgemm(std::size_t dim, const double* a, const double* b, double* c) {
    const int k = static_cast<int>(dim);
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, GEMM_M, GEMM_N, k, 1.0, a, k, b, k, 0.0, c, GEMM_N);
}

template <class T> void register_peer(void (*product)(std::size_t, const T*, const T*, T*)) {
    for (std::size_t dim : GEMM_DIMS) {
        const std::string name = "gemm/" + type_name<T>() + "/OpenBLAS/" + std::to_string(dim);
        benchmark::RegisterBenchmark(name.c_str(), [product, dim](benchmark::State& st) {
            // The buffer sizes match the shapes that sgemm and dgemm pass to BLAS.
            const auto a = bench_values<T>(GEMM_M * dim, 1), b = bench_values<T>(GEMM_N * dim, 2);
            std::vector<T> c(GEMM_M * GEMM_N);
            for (auto _ : st) {
                product(dim, a.data(), b.data(), c.data());
                benchmark::ClobberMemory();
            }
            // Each product does 2·GEMM_M·GEMM_N·dim floating-point operations, a multiply and an
            // add per term. The 2e-9 factor turns that count into billions. The
            // iteration-invariant rate then multiplies by iterations and divides by elapsed time.
            st.counters["GFLOPS"] = benchmark::Counter(2e-9 * GEMM_M * GEMM_N * static_cast<double>(dim),
                                                       benchmark::Counter::kIsIterationInvariantRate);
        });
    }
}

const bool REGISTERED = [] {
    // This runs before any benchmark, so every product runs on a single thread.
    openblas_set_num_threads(1);
    register_peer<float>(&sgemm);
    register_peer<double>(&dgemm);
    return true;
}();

}  // namespace
}  // namespace brevanta::bench
