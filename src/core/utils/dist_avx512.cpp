// The 512-bit kernel bodies (AVX-512F with FMA): 16 floats or 8 doubles per
// register, products fused with the accumulation. The four-target kernels
// have no body here: this level runs the Avx2 ones.
#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "dist.hpp"

#pragma GCC target("avx512f,fma")

namespace brevanta::simd::avx512 {
namespace {

// A 256-bit half of a register. The zero-masked form, because g++ 12 reports
// the undefined source register of the plain extract (and of the cast) as
// uninitialised.
template <int H> __m256d half(__m512d v) { return _mm512_maskz_extractf64x4_pd(0xFF, v, H); }

template <Real T> struct Ops;

template <> struct Ops<float> {
    using V = __m512;
    static constexpr std::size_t L = 16;
    static V zero() { return _mm512_setzero_ps(); }
    static V load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
    static V add(V a, V b) { return _mm512_add_ps(a, b); }
    static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
    static V mul_add(V a, V b, V acc) { return _mm512_fmadd_ps(a, b, acc); }
    static V abs(V a) { return _mm512_abs_ps(a); }
    // Halving: lanes 8..15 onto 0..7, 4..7 onto 0..3, 2..3 onto 0..1, 1 onto 0.
    static float lane_sum(V s) {
        const __m256 y = _mm256_add_ps(_mm256_castpd_ps(half<0>(_mm512_castps_pd(s))),
                                       _mm256_castpd_ps(half<1>(_mm512_castps_pd(s))));
        const __m128 z = _mm_add_ps(_mm256_castps256_ps128(y), _mm256_extractf128_ps(y, 1));
        const __m128 w = _mm_add_ps(z, _mm_movehl_ps(z, z));
        return _mm_cvtss_f32(_mm_add_ss(w, _mm_shuffle_ps(w, w, 1)));
    }
};

template <> struct Ops<double> {
    using V = __m512d;
    static constexpr std::size_t L = 8;
    static V zero() { return _mm512_setzero_pd(); }
    static V load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
    static V add(V a, V b) { return _mm512_add_pd(a, b); }
    static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    static V mul_add(V a, V b, V acc) { return _mm512_fmadd_pd(a, b, acc); }
    static V abs(V a) { return _mm512_abs_pd(a); }
    // Halving: lanes 4..7 onto 0..3, 2..3 onto 0..1, 1 onto 0.
    static double lane_sum(V s) {
        const __m256d y = _mm256_add_pd(half<0>(s), half<1>(s));
        const __m128d z = _mm_add_pd(_mm256_castpd256_pd128(y), _mm256_extractf128_pd(y, 1));
        return _mm_cvtsd_f64(_mm_add_sd(z, _mm_unpackhi_pd(z, z)));
    }
};

#include "dist_body.inc"
#include "dist_manhattan.inc"

template <Real T> constexpr KernelSet<T> table() {
    return {
        &squared_euclidean<T>,          &dot<T>,          &manhattan<T>,         &l2_norm<T>, &add_assign<T>,
        &avx2::squared_euclidean_x4<T>, &avx2::dot_x4<T>, &avx2::manhattan_x4<T>};
}

}  // namespace

extern const KernelSet<float> F32 = table<float>();
extern const KernelSet<double> F64 = table<double>();

}  // namespace brevanta::simd::avx512
