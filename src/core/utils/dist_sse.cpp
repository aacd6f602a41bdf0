// The 128-bit kernel bodies: 4 floats or 2 doubles per register, products and
// sums rounded separately.
#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "dist.hpp"

namespace brevanta::simd::sse {
namespace {

// The register operations use SSE2 only and are compiled before the target
// switch, as is the Manhattan body: the Scalar level runs that body too, on
// processors that may lack SSE4.1.
template <Real T> struct Ops;

template <> struct Ops<float> {
    using V = __m128;
    static constexpr std::size_t L = 4;
    static V zero() { return _mm_setzero_ps(); }
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V sub(V a, V b) { return _mm_sub_ps(a, b); }
    static V mul_add(V a, V b, V acc) { return _mm_add_ps(_mm_mul_ps(a, b), acc); }
    static V abs(V a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
    // ((s0 + s1) + s2) + s3
    static float lane_sum(V s) {
        const float s0 = _mm_cvtss_f32(s);
        const float s1 = _mm_cvtss_f32(_mm_shuffle_ps(s, s, 1));
        const float s2 = _mm_cvtss_f32(_mm_shuffle_ps(s, s, 2));
        const float s3 = _mm_cvtss_f32(_mm_shuffle_ps(s, s, 3));
        return ((s0 + s1) + s2) + s3;
    }
};

template <> struct Ops<double> {
    using V = __m128d;
    static constexpr std::size_t L = 2;
    static V zero() { return _mm_setzero_pd(); }
    static V load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, V v) { _mm_storeu_pd(p, v); }
    static V add(V a, V b) { return _mm_add_pd(a, b); }
    static V sub(V a, V b) { return _mm_sub_pd(a, b); }
    static V mul_add(V a, V b, V acc) { return _mm_add_pd(_mm_mul_pd(a, b), acc); }
    static V abs(V a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
    // s0 + s1
    static double lane_sum(V s) { return _mm_cvtsd_f64(s) + _mm_cvtsd_f64(_mm_unpackhi_pd(s, s)); }
};

}  // namespace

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

template float manhattan<float>(const float*, const float*, std::size_t);
template double manhattan<double>(const double*, const double*, std::size_t);

}  // namespace brevanta::simd::sse

#pragma GCC target("sse4.1")

namespace brevanta::simd::sse {
namespace {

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

template <Real T> constexpr KernelSet<T> table() {
    return {&squared_euclidean<T>,    &dot<T>,    &manhattan<T>,   &l2_norm<T>, &add_assign<T>,
            &squared_euclidean_x4<T>, &dot_x4<T>, &manhattan_x4<T>};
}

}  // namespace

extern const KernelSet<float> F32 = table<float>();
extern const KernelSet<double> F64 = table<double>();

}  // namespace brevanta::simd::sse
