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

#include "dist_manhattan.inc"

template float manhattan<float>(const float*, const float*, std::size_t);
template double manhattan<double>(const double*, const double*, std::size_t);

}  // namespace brevanta::simd::sse

#pragma GCC target("sse4.1")

namespace brevanta::simd::sse {
namespace {

#include "dist_body.inc"

#include "dist_four.inc"

template <Real T> constexpr KernelSet<T> table() {
    return {&squared_euclidean<T>,    &dot<T>,    &manhattan<T>,   &l2_norm<T>, &add_assign<T>,
            &squared_euclidean_x4<T>, &dot_x4<T>, &manhattan_x4<T>};
}

}  // namespace

extern const KernelSet<float> F32 = table<float>();
extern const KernelSet<double> F64 = table<double>();

}  // namespace brevanta::simd::sse
