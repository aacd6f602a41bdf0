#pragma once
// Shared by the kernel and matrix-product benchmarks: the shapes, the levels
// this processor runs, and reproducible operands.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/utils/dist.hpp"

namespace brevanta::bench {

inline constexpr std::size_t KERNEL_DIMS[] = {32, 64, 128, 256, 512, 1024};
// The exhaustive search's block: 256 queries against 1024 stored rows.
inline constexpr std::size_t GEMM_M = 256, GEMM_N = 1024;
inline constexpr std::size_t GEMM_DIMS[] = {32, 64, 128, 256, 512, 768, 1024};

inline std::vector<SimdLevel> runnable_levels() {
    std::vector<SimdLevel> out;
    for (auto l : {SimdLevel::Scalar, SimdLevel::Sse, SimdLevel::Avx2, SimdLevel::Avx512})
        if (l <= detect_simd_level()) out.push_back(l);
    return out;
}

template <class T> std::vector<T> bench_values(std::size_t n, std::uint64_t seed) {
    std::vector<T> v(n);
    std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& x : v) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        x = static_cast<T>(static_cast<double>(s >> 11) * 0x1p-53 * 2.0 - 1.0);
    }
    return v;
}

template <class T> std::string type_name() { return sizeof(T) == 4 ? "float" : "double"; }

}  // namespace brevanta::bench
