#pragma once
// The dense product C = A * B^T of two row-major operands read in place: every
// C(i, j) is the dot product of row i of A with row j of B. Cache-blocked with
// packed panels and a register-blocked micro-kernel per instruction level.
#include <cstddef>
#include <new>
#include <vector>

#include "dist.hpp"
#include "input.hpp"

namespace brevanta {

// C (m x n, row stride ldc) = A (m x k, row stride lda) * B (n x k, row stride
// ldb)^T, overwriting C (no accumulation; k = 0 gives zeros). Row strides let a
// caller pass a column prefix. Single-threaded, at the process level; the
// order of summation is fixed for one level, whatever m, n and the strides.
template <Real T>
void gemm_abt(std::size_t m, std::size_t n, std::size_t k, const T* a, std::size_t lda, const T* b,
              std::size_t ldb, T* c, std::size_t ldc);

// The same product split over the current pool by blocks of rows of A and of
// B, for callers that are not already parallel. Gives the bits of gemm_abt.
template <Real T>
void gemm_abt_parallel(std::size_t m, std::size_t n, std::size_t k, const T* a, std::size_t lda, const T* b,
                       std::size_t ldb, T* c, std::size_t ldc);

// out[i] = rows[i] - mean, for count rows of dim values. Products of rows
// centred on a common mean round with the rows' spread, not with their
// distance from the origin.
template <Real T> void centre_rows(const T* rows, std::size_t count, std::size_t dim, const T* mean, T* out) {
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t j = 0; j < dim; ++j) out[i * dim + j] = rows[i * dim + j] - mean[j];
}

// Packed panels start on a cache line, so the micro-kernels' loads of B never
// straddle two lines.
template <class T> struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t ALIGN{64};
    CacheLineAllocator() = default;
    template <class U> CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(checked_mul(n, sizeof(T)), ALIGN)); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, ALIGN); }
    friend bool operator==(const CacheLineAllocator&, const CacheLineAllocator&) { return true; }
};
template <Real T> using PackedStorage = std::vector<T, CacheLineAllocator<T>>;

template <Real T> struct GemmKernel;

// The rows of a B operand packed once for many products with different A: a
// caller that multiplies many blocks of rows by the same rows of B pays for
// the packing once. The kernel is the process level's at packing time.
template <Real T> class PackedRows {
public:
    std::size_t rows() const noexcept { return n_; }
    std::size_t depth() const noexcept { return k_; }

private:
    template <Real U>
    friend void gemm_pack_rows(std::size_t, std::size_t, const U*, std::size_t, PackedRows<U>&);
    template <Real U>
    friend void gemm_abt_packed(std::size_t, const U*, std::size_t, const PackedRows<U>&, U*, std::size_t);
    const GemmKernel<T>* kernel_ = nullptr;
    std::size_t n_ = 0, k_ = 0;
    PackedStorage<T> data_;
};

// Packs n rows of depth k (row stride ldb) into `out`, reusing its storage.
template <Real T>
void gemm_pack_rows(std::size_t n, std::size_t k, const T* b, std::size_t ldb, PackedRows<T>& out);

// C (m x rows, row stride ldc) = A (m x depth, row stride lda) * B^T with B
// packed by gemm_pack_rows: the bits of gemm_abt over the same operands.
template <Real T>
void gemm_abt_packed(std::size_t m, const T* a, std::size_t lda, const PackedRows<T>& b, T* c,
                     std::size_t ldc);

// gemm_abt at a given level, for tests and benchmarks. A level above
// detect_simd_level() throws InternalError.
template <Real T>
void gemm_abt_at(SimdLevel level, std::size_t m, std::size_t n, std::size_t k, const T* a, std::size_t lda,
                 const T* b, std::size_t ldb, T* c, std::size_t ldc);

// One level's micro-kernel, its packing of B and its cache blocks. The packed
// panel of A holds, for each step p of the depth, mr values (one per row);
// that of B holds nr values (one per row of B, zero past the last row).
template <Real T> struct GemmKernel {
    std::size_t mr, nr;  // rows of A and of B in one register tile
    std::size_t kc;      // depth of one packed block
    std::size_t mc, nc;  // rows of A and of B in one packed block (multiples of mr and nr)
    // The rows x cols corner (rows <= mr, cols <= nr) of the tile from the
    // panels over depth kc, written to C, or added to it when `accumulate`.
    void (*tile)(std::size_t kc, const T* ap, const T* bp, T* c, std::size_t ldc, std::size_t rows,
                 std::size_t cols, bool accumulate);
    // The panel of nr whole rows of B (row stride ldb) over depth kb. Packing
    // B is a transpose, and for a block of few queries it costs as much as
    // the product, hence one per level.
    void (*pack_b)(const T* b, std::size_t ldb, std::size_t kb, std::size_t nr, T* out);
};

namespace simd {
namespace scalar {
extern const GemmKernel<float> GEMM_F32;
extern const GemmKernel<double> GEMM_F64;
}  // namespace scalar
namespace sse {
extern const GemmKernel<float> GEMM_F32;
extern const GemmKernel<double> GEMM_F64;
}  // namespace sse
namespace avx2 {
extern const GemmKernel<float> GEMM_F32;
extern const GemmKernel<double> GEMM_F64;
// Packs with 8 x 8 (float) or 4 x 4 (double) transposes, so nr must be a
// multiple of 8 or 4; the Avx512 level packs with it too.
template <Real T> void pack_b_panel(const T* b, std::size_t ldb, std::size_t kb, std::size_t nr, T* out);
}  // namespace avx2
namespace avx512 {
extern const GemmKernel<float> GEMM_F32;
extern const GemmKernel<double> GEMM_F64;
}  // namespace avx512
}  // namespace simd

}  // namespace brevanta
