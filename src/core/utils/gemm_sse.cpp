// The 128-bit micro-kernels of the product; products and sums rounded
// separately.
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <utility>

#include "gemm.hpp"

#pragma GCC target("sse4.1")

namespace brevanta::simd::sse {
namespace {

template <Real T> struct Ops;

template <> struct Ops<float> {
    using V = __m128;
    static constexpr std::size_t L = 4;
    static V zero() { return _mm_setzero_ps(); }
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V broadcast(const float* p) { return _mm_load1_ps(p); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V mul_add(V a, V b, V acc) { return _mm_add_ps(_mm_mul_ps(a, b), acc); }
    // The 4 x 4 block at s (row stride ld) to d with column c at d + c * ds.
    static void transpose(const float* s, std::size_t ld, float* d, std::size_t ds) {
        __m128 r0 = _mm_loadu_ps(s), r1 = _mm_loadu_ps(s + ld), r2 = _mm_loadu_ps(s + 2 * ld),
               r3 = _mm_loadu_ps(s + 3 * ld);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(d, r0);
        _mm_storeu_ps(d + ds, r1);
        _mm_storeu_ps(d + 2 * ds, r2);
        _mm_storeu_ps(d + 3 * ds, r3);
    }
};

template <> struct Ops<double> {
    using V = __m128d;
    static constexpr std::size_t L = 2;
    static V zero() { return _mm_setzero_pd(); }
    static V load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, V v) { _mm_storeu_pd(p, v); }
    static V broadcast(const double* p) { return _mm_load1_pd(p); }
    static V add(V a, V b) { return _mm_add_pd(a, b); }
    static V mul_add(V a, V b, V acc) { return _mm_add_pd(_mm_mul_pd(a, b), acc); }
    // The 2 x 2 block at s (row stride ld) to d with column c at d + c * ds.
    static void transpose(const double* s, std::size_t ld, double* d, std::size_t ds) {
        const __m128d r0 = _mm_loadu_pd(s), r1 = _mm_loadu_pd(s + ld);
        _mm_storeu_pd(d, _mm_unpacklo_pd(r0, r1));
        _mm_storeu_pd(d + ds, _mm_unpackhi_pd(r0, r1));
    }
};

// 4 x 2 accumulators of the 16 registers, leaving room for B, the broadcast of A
// and the product, which is not fused at this level.
template <Real T> struct Shape {
    static constexpr std::size_t MR = 4, NV = 2;
    static constexpr std::size_t KC = 256, MC = 4 * 32, NC = 1024;
};

#include "gemm_tile.inc"

template <Real T> void pack_b(const T* b, std::size_t ldb, std::size_t kb, std::size_t nr, T* out) {
    constexpr std::size_t L = Ops<T>::L;
    std::size_t p = 0;
    for (; p + L <= kb; p += L)
        for (std::size_t j = 0; j < nr; j += L) Ops<T>::transpose(b + j * ldb + p, ldb, out + p * nr + j, nr);
    for (; p < kb; ++p)
        for (std::size_t j = 0; j < nr; ++j) out[p * nr + j] = b[j * ldb + p];
}

}  // namespace

extern const GemmKernel<float> GEMM_F32{MR<float>,        NR<float>,    Shape<float>::KC, Shape<float>::MC,
                                        Shape<float>::NC, &tile<float>, &pack_b<float>};
extern const GemmKernel<double> GEMM_F64{MR<double>,        NR<double>,        Shape<double>::KC,
                                         Shape<double>::MC, Shape<double>::NC, &tile<double>,
                                         &pack_b<double>};

}  // namespace brevanta::simd::sse
