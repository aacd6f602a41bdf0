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

template <Real T> constexpr std::size_t MR = Shape<T>::MR;
template <Real T> constexpr std::size_t NR = Shape<T>::NV * Ops<T>::L;

// An R x NR tile of C (R <= MR) held in registers over the whole depth: per
// step, NR values of B are loaded once and each of the R values of A is
// broadcast against them.
template <Real T, std::size_t R>
void micro(std::size_t kc, const T* ap, const T* bp, T* c, std::size_t ldc, std::size_t cols,
           bool accumulate) {
    using O = Ops<T>;
    using V = typename O::V;
    constexpr std::size_t L = O::L, NV = Shape<T>::NV, M = MR<T>;
    V acc[R][NV];
#pragma GCC unroll 16
    for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (std::size_t v = 0; v < NV; ++v) acc[r][v] = O::zero();
    for (std::size_t p = 0; p < kc; ++p, ap += M, bp += NV * L) {
        V bv[NV];
#pragma GCC unroll 4
        for (std::size_t v = 0; v < NV; ++v) bv[v] = O::load(bp + v * L);
#pragma GCC unroll 16
        for (std::size_t r = 0; r < R; ++r) {
            const V av = O::broadcast(ap + r);
#pragma GCC unroll 4
            for (std::size_t v = 0; v < NV; ++v) acc[r][v] = O::mul_add(av, bv[v], acc[r][v]);
        }
    }
    if (cols == NV * L) {
#pragma GCC unroll 16
        for (std::size_t r = 0; r < R; ++r) {
            T* row = c + r * ldc;
#pragma GCC unroll 4
            for (std::size_t v = 0; v < NV; ++v)
                O::store(row + v * L, accumulate ? O::add(O::load(row + v * L), acc[r][v]) : acc[r][v]);
        }
        return;
    }
    // Constant indices only, so that the accumulators stay in registers.
#pragma GCC unroll 16
    for (std::size_t r = 0; r < R; ++r) {
        alignas(64) T part[NV * L];
#pragma GCC unroll 4
        for (std::size_t v = 0; v < NV; ++v) O::store(part + v * L, acc[r][v]);
        T* row = c + r * ldc;
        for (std::size_t j = 0; j < cols; ++j) row[j] = accumulate ? row[j] + part[j] : part[j];
    }
}

template <Real T, std::size_t... R> constexpr auto micro_by_rows(std::index_sequence<R...>) {
    return std::array{&micro<T, R + 1>...};
}

template <Real T>
void tile(std::size_t kc, const T* ap, const T* bp, T* c, std::size_t ldc, std::size_t rows, std::size_t cols,
          bool accumulate) {
    static constexpr auto by_rows = micro_by_rows<T>(std::make_index_sequence<MR<T>>{});
    by_rows[rows - 1](kc, ap, bp, c, ldc, cols, accumulate);
}

}  // namespace

// B is packed with the 256-bit transposes: they cost little next to the
// product, and g++ 12 warns on every 512-bit shuffle intrinsic.
extern const GemmKernel<float> GEMM_F32{MR<float>,        NR<float>,    Shape<float>::KC,
                                        Shape<float>::MC, Shape<float>::NC, &tile<float>,
                                        &avx2::pack_b_panel<float>};
extern const GemmKernel<double> GEMM_F64{MR<double>,        NR<double>,    Shape<double>::KC,
                                         Shape<double>::MC, Shape<double>::NC, &tile<double>,
                                         &avx2::pack_b_panel<double>};

}  // namespace brevanta::simd::avx512
