// The 256-bit kernel bodies (AVX2 with FMA): 8 floats or 4 doubles per
// register, products fused with the accumulation.
#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "dist.hpp"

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
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V mul_add(V a, V b, V acc) { return _mm256_fmadd_ps(a, b, acc); }
    static V abs(V a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    // x_k = s_k + s_(k+4), then (x0 + x1) + (x2 + x3)
    static float lane_sum(V s) {
        const __m128 x = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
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
        return _mm_cvtsd_f64(x) + _mm_cvtsd_f64(_mm_unpackhi_pd(x, x));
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

}  // namespace

// The four-target bodies serve the Avx512 level as well.
template <Real T> void squared_euclidean_x4(const T* q, const T* const* t, std::size_t n, T* out4) {
    using O = Ops<T>;
    constexpr std::size_t L = O::L;
    const T *t0 = t[0], *t1 = t[1], *t2 = t[2], *t3 = t[3];
    typename O::V acc0 = O::zero(), acc1 = O::zero(), acc2 = O::zero(), acc3 = O::zero();
    std::size_t i = 0;
    for (; i + L <= n; i += L) {
        const auto v = O::load(q + i);
        const auto d0 = O::sub(v, O::load(t0 + i));
        const auto d1 = O::sub(v, O::load(t1 + i));
        const auto d2 = O::sub(v, O::load(t2 + i));
        const auto d3 = O::sub(v, O::load(t3 + i));
        acc0 = O::mul_add(d0, d0, acc0);
        acc1 = O::mul_add(d1, d1, acc1);
        acc2 = O::mul_add(d2, d2, acc2);
        acc3 = O::mul_add(d3, d3, acc3);
    }
    T r[4] = {O::lane_sum(acc0), O::lane_sum(acc1), O::lane_sum(acc2), O::lane_sum(acc3)};
    for (; i < n; ++i) {
        for (int k = 0; k < 4; ++k) {
            const T d = q[i] - t[k][i];
            r[k] = r[k] + d * d;
        }
    }
    for (int k = 0; k < 4; ++k) out4[k] = r[k];
}

template <Real T> void dot_x4(const T* q, const T* const* t, std::size_t n, T* out4) {
    using O = Ops<T>;
    constexpr std::size_t L = O::L;
    const T *t0 = t[0], *t1 = t[1], *t2 = t[2], *t3 = t[3];
    typename O::V acc0 = O::zero(), acc1 = O::zero(), acc2 = O::zero(), acc3 = O::zero();
    std::size_t i = 0;
    for (; i + L <= n; i += L) {
        const auto v = O::load(q + i);
        acc0 = O::mul_add(v, O::load(t0 + i), acc0);
        acc1 = O::mul_add(v, O::load(t1 + i), acc1);
        acc2 = O::mul_add(v, O::load(t2 + i), acc2);
        acc3 = O::mul_add(v, O::load(t3 + i), acc3);
    }
    T r[4] = {O::lane_sum(acc0), O::lane_sum(acc1), O::lane_sum(acc2), O::lane_sum(acc3)};
    for (; i < n; ++i) {
        for (int k = 0; k < 4; ++k) r[k] = r[k] + q[i] * t[k][i];
    }
    for (int k = 0; k < 4; ++k) out4[k] = r[k];
}

template <Real T> void manhattan_x4(const T* q, const T* const* t, std::size_t n, T* out4) {
    using O = Ops<T>;
    constexpr std::size_t L = O::L;
    const T *t0 = t[0], *t1 = t[1], *t2 = t[2], *t3 = t[3];
    typename O::V acc0 = O::zero(), acc1 = O::zero(), acc2 = O::zero(), acc3 = O::zero();
    std::size_t i = 0;
    for (; i + L <= n; i += L) {
        const auto v = O::load(q + i);
        acc0 = O::add(acc0, O::abs(O::sub(v, O::load(t0 + i))));
        acc1 = O::add(acc1, O::abs(O::sub(v, O::load(t1 + i))));
        acc2 = O::add(acc2, O::abs(O::sub(v, O::load(t2 + i))));
        acc3 = O::add(acc3, O::abs(O::sub(v, O::load(t3 + i))));
    }
    T r[4] = {O::lane_sum(acc0), O::lane_sum(acc1), O::lane_sum(acc2), O::lane_sum(acc3)};
    for (; i < n; ++i) {
        for (int k = 0; k < 4; ++k) r[k] = r[k] + std::fabs(q[i] - t[k][i]);
    }
    for (int k = 0; k < 4; ++k) out4[k] = r[k];
}

template void squared_euclidean_x4<float>(const float*, const float* const*, std::size_t, float*);
template void squared_euclidean_x4<double>(const double*, const double* const*, std::size_t, double*);
template void dot_x4<float>(const float*, const float* const*, std::size_t, float*);
template void dot_x4<double>(const double*, const double* const*, std::size_t, double*);
template void manhattan_x4<float>(const float*, const float* const*, std::size_t, float*);
template void manhattan_x4<double>(const double*, const double* const*, std::size_t, double*);

namespace {

template <Real T> constexpr KernelSet<T> table() {
    return {&squared_euclidean<T>,    &dot<T>,    &manhattan<T>,   &l2_norm<T>, &add_assign<T>,
            &squared_euclidean_x4<T>, &dot_x4<T>, &manhattan_x4<T>};
}

}  // namespace

extern const KernelSet<float> F32 = table<float>();
extern const KernelSet<double> F64 = table<double>();

}  // namespace brevanta::simd::avx2
