// The 256-bit kernel bodies (AVX2 with FMA): 8 floats or 4 doubles per
// register, products fused with the accumulation.
#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "dist.hpp"

#pragma GCC target("avx2,fma")

namespace brevanta::simd::avx2 {
namespace {

// Per-type register operations: V is the register type and L the number of lanes. mul_add fuses
// the product into acc with a single rounding.
template <Real T> struct Ops;

template <> struct Ops<float> {
    using V = __m256;
    static constexpr std::size_t L = 8;
    static V zero() { return _mm256_setzero_ps(); }
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V mul_add(V a, V b, V acc) { return _mm256_fmadd_ps(a, b, acc); }
    // andnot with -0.0 clears only the sign bit of each lane, which gives the absolute value.
    static V abs(V a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    // x_k = s_k + s_(k+4), then (x0 + x1) + (x2 + x3)
    static float lane_sum(V s) {
        const __m128 x = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
        // hadd puts x0 + x1 and x2 + x3 in the first two lanes, and the shuffle moves the second
        // of them to lane 0 for the last add.
        const __m128 h = _mm_hadd_ps(x, x);
        return _mm_cvtss_f32(h) + _mm_cvtss_f32(_mm_shuffle_ps(h, h, 1));
    }
};

template <> struct Ops<double> {
    using V = __m256d;
    static constexpr std::size_t L = 4;
    static V zero() { return _mm256_setzero_pd(); }
    static V load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V mul_add(V a, V b, V acc) { return _mm256_fmadd_pd(a, b, acc); }
    static V abs(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    // x_k = s_k + s_(k+2), then x0 + x1
    static double lane_sum(V s) {
        const __m128d x = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
        // unpackhi copies x1 into the low lane so that both halves can be read as scalars.
        return _mm_cvtsd_f64(x) + _mm_cvtsd_f64(_mm_unpackhi_pd(x, x));
    }
};

#include "dist_body.inc"
#include "dist_manhattan.inc"

}  // namespace

// The four-target bodies serve the Avx512 level as well.
#include "dist_four.inc"

// These four-target bodies are emitted here with external linkage because the Avx512 table takes
// their addresses from another translation unit.
template void squared_euclidean_x4<float>(const float*, const float* const*, std::size_t, float*);
template void squared_euclidean_x4<double>(const double*, const double* const*, std::size_t, double*);
template void dot_x4<float>(const float*, const float* const*, std::size_t, float*);
template void dot_x4<double>(const double*, const double* const*, std::size_t, double*);
template void manhattan_x4<float>(const float*, const float* const*, std::size_t, float*);
template void manhattan_x4<double>(const double*, const double* const*, std::size_t, double*);

namespace {

// The braces set KernelSet's fields by position, so this order must match the struct's.
template <Real T> constexpr KernelSet<T> table() {
    return {&squared_euclidean<T>,    &dot<T>,    &manhattan<T>,   &l2_norm<T>, &add_assign<T>,
            &squared_euclidean_x4<T>, &dot_x4<T>, &manhattan_x4<T>};
}

}  // namespace

// extern gives these namespace-scope const tables external linkage, so the header's declarations
// resolve to them.
extern const KernelSet<float> F32 = table<float>();
extern const KernelSet<double> F64 = table<double>();

}  // namespace brevanta::simd::avx2
