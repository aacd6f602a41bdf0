// The 256-bit micro-kernels of the product (AVX2 with FMA).
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <utility>

#include "gemm.hpp"

#pragma GCC target("avx2,fma")

namespace brevanta::simd::avx2 {
namespace {

template <Real T> struct Ops;

template <> struct Ops<float> {
    using V = __m256;
    static constexpr std::size_t L = 8;
    static V zero() { return _mm256_setzero_ps(); }
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static V broadcast(const float* p) { return _mm256_broadcast_ss(p); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V mul_add(V a, V b, V acc) { return _mm256_fmadd_ps(a, b, acc); }
    // The 8 x 8 block at s (row stride ld) to d with column c at d + c * ds.
    static void transpose(const float* s, std::size_t ld, float* d, std::size_t ds) {
        __m256 r[8], t[8];
        for (std::size_t i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(s + i * ld);
        for (std::size_t i = 0; i < 8; i += 2) {
            t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
            t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
        }
        // Then r[4i + c] holds, in 128-bit lane l, column 4l + c of rows 4i..4i+3.
        for (std::size_t i = 0; i < 8; i += 4) {
            const __m256d lo = _mm256_castps_pd(t[i]), hi = _mm256_castps_pd(t[i + 1]);
            const __m256d lo2 = _mm256_castps_pd(t[i + 2]), hi2 = _mm256_castps_pd(t[i + 3]);
            r[i] = _mm256_castpd_ps(_mm256_unpacklo_pd(lo, lo2));
            r[i + 1] = _mm256_castpd_ps(_mm256_unpackhi_pd(lo, lo2));
            r[i + 2] = _mm256_castpd_ps(_mm256_unpacklo_pd(hi, hi2));
            r[i + 3] = _mm256_castpd_ps(_mm256_unpackhi_pd(hi, hi2));
        }
        for (std::size_t c = 0; c < 4; ++c) {
            _mm256_storeu_ps(d + c * ds, _mm256_permute2f128_ps(r[c], r[c + 4], 0x20));
            _mm256_storeu_ps(d + (c + 4) * ds, _mm256_permute2f128_ps(r[c], r[c + 4], 0x31));
        }
    }
};

template <> struct Ops<double> {
    using V = __m256d;
    static constexpr std::size_t L = 4;
    static V zero() { return _mm256_setzero_pd(); }
    static V load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    static V broadcast(const double* p) { return _mm256_broadcast_sd(p); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V mul_add(V a, V b, V acc) { return _mm256_fmadd_pd(a, b, acc); }
    // The 4 x 4 block at s (row stride ld) to d with column c at d + c * ds.
    static void transpose(const double* s, std::size_t ld, double* d, std::size_t ds) {
        const __m256d r0 = _mm256_loadu_pd(s), r1 = _mm256_loadu_pd(s + ld), r2 = _mm256_loadu_pd(s + 2 * ld),
                      r3 = _mm256_loadu_pd(s + 3 * ld);
        // t[c] holds, in 128-bit lane l, column 2l + c of rows 0, 1 (t[2 + c]: rows 2, 3).
        const __m256d t[4] = {_mm256_unpacklo_pd(r0, r1), _mm256_unpackhi_pd(r0, r1),
                              _mm256_unpacklo_pd(r2, r3), _mm256_unpackhi_pd(r2, r3)};
        for (std::size_t c = 0; c < 2; ++c) {
            _mm256_storeu_pd(d + c * ds, _mm256_permute2f128_pd(t[c], t[c + 2], 0x20));
            _mm256_storeu_pd(d + (c + 2) * ds, _mm256_permute2f128_pd(t[c], t[c + 2], 0x31));
        }
    }
};

// 6 x 2 accumulators of the 16 registers, two for B and one broadcast of A.
template <Real T> struct Shape {
    static constexpr std::size_t MR = 6, NV = 2;
    static constexpr std::size_t KC = 256, MC = 6 * 24, NC = 1024;
};

#include "gemm_tile.inc"

}  // namespace

template <Real T> void pack_b_panel(const T* b, std::size_t ldb, std::size_t kb, std::size_t nr, T* out) {
    constexpr std::size_t L = Ops<T>::L;
    std::size_t p = 0;
    for (; p + L <= kb; p += L)
        for (std::size_t j = 0; j < nr; j += L) Ops<T>::transpose(b + j * ldb + p, ldb, out + p * nr + j, nr);
    for (; p < kb; ++p)
        for (std::size_t j = 0; j < nr; ++j) out[p * nr + j] = b[j * ldb + p];
}

template void pack_b_panel<float>(const float*, std::size_t, std::size_t, std::size_t, float*);
template void pack_b_panel<double>(const double*, std::size_t, std::size_t, std::size_t, double*);

extern const GemmKernel<float> GEMM_F32{MR<float>,        NR<float>,    Shape<float>::KC,    Shape<float>::MC,
                                        Shape<float>::NC, &tile<float>, &pack_b_panel<float>};
extern const GemmKernel<double> GEMM_F64{MR<double>,           NR<double>,        Shape<double>::KC,
                                         Shape<double>::MC,    Shape<double>::NC, &tile<double>,
                                         &pack_b_panel<double>};

}  // namespace brevanta::simd::avx2
