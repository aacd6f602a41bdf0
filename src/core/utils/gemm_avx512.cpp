// The 512-bit micro-kernels of the product (AVX-512F with FMA).
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <utility>

#include "gemm.hpp"

#pragma GCC target("avx512f,fma")

namespace brevanta::simd::avx512 {
namespace {

template <Real T> struct Ops;

template <> struct Ops<float> {
    using V = __m512;
    static constexpr std::size_t L = 16;
    static V zero() { return _mm512_setzero_ps(); }
    static V load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
    static V broadcast(const float* p) { return _mm512_set1_ps(*p); }
    static V add(V a, V b) { return _mm512_add_ps(a, b); }
    static V mul_add(V a, V b, V acc) { return _mm512_fmadd_ps(a, b, acc); }
};

template <> struct Ops<double> {
    using V = __m512d;
    static constexpr std::size_t L = 8;
    static V zero() { return _mm512_setzero_pd(); }
    static V load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
    static V broadcast(const double* p) { return _mm512_set1_pd(*p); }
    static V add(V a, V b) { return _mm512_add_pd(a, b); }
    static V mul_add(V a, V b, V acc) { return _mm512_fmadd_pd(a, b, acc); }
};

// 14 x 2 accumulators of the 32 registers, two for B and one broadcast of A.
template <Real T> struct Shape {
    static constexpr std::size_t MR = 14, NV = 2;
    static constexpr std::size_t KC = 256, MC = 14 * 12, NC = 1024;
};

#include "gemm_tile.inc"

}  // namespace

// B is packed with the 256-bit transposes: they cost little next to the
// product, and g++ 12 warns on every 512-bit shuffle intrinsic.
extern const GemmKernel<float> GEMM_F32{
    MR<float>,        NR<float>,    Shape<float>::KC,          Shape<float>::MC,
    Shape<float>::NC, &tile<float>, &avx2::pack_b_panel<float>};
extern const GemmKernel<double> GEMM_F64{
    MR<double>,        NR<double>,    Shape<double>::KC,          Shape<double>::MC,
    Shape<double>::NC, &tile<double>, &avx2::pack_b_panel<double>};

}  // namespace brevanta::simd::avx512
