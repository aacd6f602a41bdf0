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

template <Real T> T squared_euclidean(const T* a, const T* b, std::size_t n) {
    using O = Ops<T>;
    constexpr std::size_t L = O::L;
    typename O::V acc0 = O::zero(), acc1 = O::zero(), acc2 = O::zero(), acc3 = O::zero();
    std::size_t i = 0;
    for (; i + 4 * L <= n; i += 4 * L) {
        const auto d0 = O::sub(O::load(a + i), O::load(b + i));
        const auto d1 = O::sub(O::load(a + i + L), O::load(b + i + L));
        const auto d2 = O::sub(O::load(a + i + 2 * L), O::load(b + i + 2 * L));
        const auto d3 = O::sub(O::load(a + i + 3 * L), O::load(b + i + 3 * L));
        acc0 = O::mul_add(d0, d0, acc0);
        acc1 = O::mul_add(d1, d1, acc1);
        acc2 = O::mul_add(d2, d2, acc2);
        acc3 = O::mul_add(d3, d3, acc3);
    }
    for (; i + L <= n; i += L) {
        const auto d = O::sub(O::load(a + i), O::load(b + i));
        acc0 = O::mul_add(d, d, acc0);
    }
    T r = O::lane_sum(O::add(O::add(acc0, acc1), O::add(acc2, acc3)));
    for (; i < n; ++i) {
        const T d = a[i] - b[i];
        r = r + d * d;
    }
    return r;
}

template <Real T> T dot(const T* a, const T* b, std::size_t n) {
    using O = Ops<T>;
    constexpr std::size_t L = O::L;
    typename O::V acc0 = O::zero(), acc1 = O::zero(), acc2 = O::zero(), acc3 = O::zero();
    std::size_t i = 0;
    for (; i + 4 * L <= n; i += 4 * L) {
        acc0 = O::mul_add(O::load(a + i), O::load(b + i), acc0);
        acc1 = O::mul_add(O::load(a + i + L), O::load(b + i + L), acc1);
        acc2 = O::mul_add(O::load(a + i + 2 * L), O::load(b + i + 2 * L), acc2);
        acc3 = O::mul_add(O::load(a + i + 3 * L), O::load(b + i + 3 * L), acc3);
    }
    for (; i + L <= n; i += L) acc0 = O::mul_add(O::load(a + i), O::load(b + i), acc0);
    T r = O::lane_sum(O::add(O::add(acc0, acc1), O::add(acc2, acc3)));
    for (; i < n; ++i) r = r + a[i] * b[i];
    return r;
}

template <Real T> T l2_norm(const T* x, std::size_t n) {
    using O = Ops<T>;
    constexpr std::size_t L = O::L;
    typename O::V acc = O::zero();
    std::size_t i = 0;
    for (; i + L <= n; i += L) {
        const auto v = O::load(x + i);
        acc = O::mul_add(v, v, acc);
    }
    T r = O::lane_sum(acc);
    for (; i < n; ++i) r = r + x[i] * x[i];
    return std::sqrt(r);
}

template <Real T> void add_assign(T* a, const T* b, std::size_t n) {
    using O = Ops<T>;
    constexpr std::size_t L = O::L;
    std::size_t i = 0;
    for (; i + L <= n; i += L) O::store(a + i, O::add(O::load(a + i), O::load(b + i)));
    for (; i < n; ++i) a[i] = a[i] + b[i];
}

template <Real T> T manhattan(const T* a, const T* b, std::size_t n) {
    using O = Ops<T>;
    constexpr std::size_t L = O::L;
    typename O::V acc = O::zero();
    std::size_t i = 0;
    for (; i + L <= n; i += L) acc = O::add(acc, O::abs(O::sub(O::load(a + i), O::load(b + i))));
    T r = O::lane_sum(acc);
    for (; i < n; ++i) r = r + std::fabs(a[i] - b[i]);
    return r;
}

template <Real T> constexpr KernelSet<T> table() {
    return {&squared_euclidean<T>,          &dot<T>,    &manhattan<T>,         &l2_norm<T>, &add_assign<T>,
            &avx2::squared_euclidean_x4<T>, &avx2::dot_x4<T>, &avx2::manhattan_x4<T>};
}

}  // namespace

extern const KernelSet<float> F32 = table<float>();
extern const KernelSet<double> F64 = table<double>();

}  // namespace brevanta::simd::avx512
