// The blocked driver of C = A * B^T: packing, the loops over cache blocks, the
// parallel split, and the portable micro-kernel of the Scalar level.
#include "gemm.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <type_traits>

#include "error.hpp"
#include "parallelism.hpp"

namespace brevanta {

namespace simd::scalar {
namespace {

constexpr std::size_t MR = 4, NR = 4;

// A plain 4 x 4 register tile; products and sums rounded separately.
template <Real T>
void tile(std::size_t kc, const T* ap, const T* bp, T* c, std::size_t ldc, std::size_t rows, std::size_t cols,
          bool accumulate) {
    T acc[MR][NR] = {};
    for (std::size_t p = 0; p < kc; ++p, ap += MR, bp += NR)
        for (std::size_t r = 0; r < MR; ++r)
            for (std::size_t j = 0; j < NR; ++j) acc[r][j] = acc[r][j] + ap[r] * bp[j];
    for (std::size_t r = 0; r < rows; ++r) {
        T* row = c + r * ldc;
        for (std::size_t j = 0; j < cols; ++j) row[j] = accumulate ? row[j] + acc[r][j] : acc[r][j];
    }
}

template <Real T> void pack_b(const T* b, std::size_t ldb, std::size_t kb, std::size_t nr, T* out) {
    for (std::size_t j = 0; j < nr; ++j)
        for (std::size_t p = 0; p < kb; ++p) out[p * nr + j] = b[j * ldb + p];
}

}  // namespace

extern const GemmKernel<float> GEMM_F32{MR, NR, 256, 128, 1024, &tile<float>, &pack_b<float>};
extern const GemmKernel<double> GEMM_F64{MR, NR, 256, 128, 1024, &tile<double>, &pack_b<double>};

}  // namespace simd::scalar

namespace {

template <Real T> const GemmKernel<T>& pick(const GemmKernel<float>& f32, const GemmKernel<double>& f64) {
    if constexpr (std::is_same_v<T, float>)
        return f32;
    else
        return f64;
}

template <Real T> const GemmKernel<T>& gemm_kernel_of(SimdLevel level) {
    switch (level) {
    case SimdLevel::Scalar:
        break;
    case SimdLevel::Sse:
        return pick<T>(simd::sse::GEMM_F32, simd::sse::GEMM_F64);
    case SimdLevel::Avx2:
        return pick<T>(simd::avx2::GEMM_F32, simd::avx2::GEMM_F64);
    case SimdLevel::Avx512:
        return pick<T>(simd::avx512::GEMM_F32, simd::avx512::GEMM_F64);
    }
    return pick<T>(simd::scalar::GEMM_F32, simd::scalar::GEMM_F64);
}

template <Real T> struct PackBuffers {
    PackedStorage<T> a, b;
    bool borrowed = false;
};

// Each thread keeps its packing buffers between products, and frees them when
// it ends: routines run their work on threads that live for one call. A plain
// object rather than a variable template per precision, whose thread-exit
// destructor g++ 12 never runs. The product never starts parallel work, so a
// borrow cannot be interrupted by another product on the same thread; the
// fallback to fresh buffers only guards that assumption.
struct ThreadPacks {
    PackBuffers<float> f32;
    PackBuffers<double> f64;
};
thread_local ThreadPacks thread_packs;

template <Real T> PackBuffers<T>& packs_of_this_thread() {
    if constexpr (std::is_same_v<T, float>)
        return thread_packs.f32;
    else
        return thread_packs.f64;
}

template <Real T> class BorrowedPacks {
public:
    BorrowedPacks() : own_(packs_of_this_thread<T>().borrowed ? &fallback_ : &packs_of_this_thread<T>()) {
        own_->borrowed = true;
    }
    ~BorrowedPacks() { own_->borrowed = false; }
    BorrowedPacks(const BorrowedPacks&) = delete;
    BorrowedPacks& operator=(const BorrowedPacks&) = delete;
    PackBuffers<T>& get() { return *own_; }

private:
    PackBuffers<T> fallback_;
    PackBuffers<T>* own_;
};

// `rows` rows (at most `width`) of kb steps into a panel of width-wide steps,
// zero past the last row: every panel of A, and the last, short panel of B.
template <Real T>
void pack_panel(const T* src, std::size_t ld, std::size_t rows, std::size_t kb, std::size_t width, T* out) {
    for (std::size_t r = 0; r < width; ++r) {
        T* dst = out + r;
        if (r < rows) {
            const T* row = src + r * ld;
            for (std::size_t p = 0; p < kb; ++p) dst[p * width] = row[p];
        } else {
            for (std::size_t p = 0; p < kb; ++p) dst[p * width] = T(0);
        }
    }
}

// The panels of B for one block of nb rows and kb steps of depth, at bp.
template <Real T>
void pack_b_block(const GemmKernel<T>& g, const T* b, std::size_t ldb, std::size_t nb, std::size_t kb,
                  T* bp) {
    for (std::size_t jr = 0; jr < nb; jr += g.nr) {
        const T* src = b + jr * ldb;
        if (nb - jr >= g.nr)
            g.pack_b(src, ldb, kb, g.nr, bp + jr * kb);
        else
            pack_panel(src, ldb, nb - jr, kb, g.nr, bp + jr * kb);
    }
}

std::size_t round_up(std::size_t v, std::size_t to) { return (v + to - 1) / to * to; }

// All rows of A against one packed block of B (nb rows, depth steps pc to
// pc + kb), written to or added into the nb columns of C at c.
template <Real T>
void multiply_block(const GemmKernel<T>& g, std::size_t m, const T* a, std::size_t lda, std::size_t pc,
                    std::size_t kb, const T* bp, std::size_t nb, T* c, std::size_t ldc, std::size_t mc,
                    T* ap) {
    for (std::size_t ic = 0; ic < m; ic += mc) {
        const std::size_t mb = std::min(mc, m - ic);
        for (std::size_t ir = 0; ir < mb; ir += g.mr)
            pack_panel(a + (ic + ir) * lda + pc, lda, std::min(g.mr, mb - ir), kb, g.mr, ap + ir * kb);
        // The panel of B stays in the first-level cache while the panels of A
        // stream past it.
        for (std::size_t jr = 0; jr < nb; jr += g.nr) {
            const T* bpanel = bp + jr * kb;
            const std::size_t cols = std::min(g.nr, nb - jr);
            for (std::size_t ir = 0; ir < mb; ir += g.mr)
                g.tile(kb, ap + ir * kb, bpanel, c + (ic + ir) * ldc + jr, ldc, std::min(g.mr, mb - ir), cols,
                       pc > 0);
        }
    }
}

void zero_fill_rows(std::size_t m, std::size_t n, auto* c, std::size_t ldc) {
    for (std::size_t i = 0; i < m; ++i) std::fill_n(c + i * ldc, n, 0);
}

template <Real T>
void run_gemm(const GemmKernel<T>& g, std::size_t m, std::size_t n, std::size_t k, const T* a,
              std::size_t lda, const T* b, std::size_t ldb, T* c, std::size_t ldc) {
    if (m == 0 || n == 0) return;
    if (k == 0) return zero_fill_rows(m, n, c, ldc);
    const std::size_t kc = std::min(g.kc, k);
    const std::size_t mc = std::min(g.mc, round_up(m, g.mr));
    const std::size_t nc = std::min(g.nc, round_up(n, g.nr));
    BorrowedPacks<T> borrow;
    PackBuffers<T>& packs = borrow.get();
    if (packs.a.size() < mc * kc) packs.a.resize(mc * kc);
    if (packs.b.size() < nc * kc) packs.b.resize(nc * kc);

    // Every C(i, j) sums its depth blocks in order, each block from zero in
    // step order: the result depends on k and the level alone.
    for (std::size_t jc = 0; jc < n; jc += nc) {
        const std::size_t nb = std::min(nc, n - jc);
        for (std::size_t pc = 0; pc < k; pc += kc) {
            const std::size_t kb = std::min(kc, k - pc);
            pack_b_block(g, b + jc * ldb + pc, ldb, nb, kb, packs.b.data());
            multiply_block(g, m, a, lda, pc, kb, packs.b.data(), nb, c + jc, ldc, mc, packs.a.data());
        }
    }
}

}  // namespace

template <Real T>
void gemm_abt(std::size_t m, std::size_t n, std::size_t k, const T* a, std::size_t lda, const T* b,
              std::size_t ldb, T* c, std::size_t ldc) {
    run_gemm(gemm_kernel_of<T>(current_simd_level()), m, n, k, a, lda, b, ldb, c, ldc);
}

template <Real T>
void gemm_abt_at(SimdLevel level, std::size_t m, std::size_t n, std::size_t k, const T* a, std::size_t lda,
                 const T* b, std::size_t ldb, T* c, std::size_t ldc) {
    static const SimdLevel detected = detect_simd_level();
    if (level > detected)
        throw InternalError("matrix product of level " + std::string(simd_level_name(level)) +
                            " requested on a processor that runs at most " +
                            std::string(simd_level_name(detected)));
    run_gemm(gemm_kernel_of<T>(level), m, n, k, a, lda, b, ldb, c, ldc);
}

template <Real T>
void gemm_abt_parallel(std::size_t m, std::size_t n, std::size_t k, const T* a, std::size_t lda, const T* b,
                       std::size_t ldb, T* c, std::size_t ldc) {
    if (m == 0 || n == 0) return;
    // Below about a million multiply-adds the split costs more than it saves.
    const std::size_t workers = current_workers();
    if (workers <= 1 || static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k) < 1e6) {
        gemm_abt(m, n, k, a, lda, b, ldb, c, ldc);
        return;
    }
    // Blocks of C start at 256 x 1024 at most and are halved, the longer side
    // first, until every worker has about four. Each block is an independent
    // product whose sums do not depend on the split.
    std::size_t mb = std::min<std::size_t>(m, 256), nb = std::min<std::size_t>(n, 1024);
    const auto blocks = [&] { return ((m + mb - 1) / mb) * ((n + nb - 1) / nb); };
    while (blocks() < 4 * workers) {
        if (nb >= 2 * mb && nb >= 128)
            nb = (nb / 2 + 31) / 32 * 32;
        else if (mb >= 32)
            mb = (mb / 2 + 7) / 8 * 8;
        else
            break;
    }
    const std::size_t col_blocks = (n + nb - 1) / nb;
    parallel_for_each(blocks(), [&](std::size_t t) {
        const std::size_t i0 = (t / col_blocks) * mb, j0 = (t % col_blocks) * nb;
        gemm_abt(std::min(mb, m - i0), std::min(nb, n - j0), k, a + i0 * lda, lda, b + j0 * ldb, ldb,
                 c + i0 * ldc + j0, ldc);
    });
}

template <Real T>
void gemm_pack_rows(std::size_t n, std::size_t k, const T* b, std::size_t ldb, PackedRows<T>& out) {
    const GemmKernel<T>& g = gemm_kernel_of<T>(current_simd_level());
    out.kernel_ = &g;
    out.n_ = n;
    out.k_ = k;
    if (n == 0 || k == 0) return;
    const std::size_t kc = std::min(g.kc, k);
    const std::size_t nc = std::min(g.nc, round_up(n, g.nr));
    std::size_t total = 0;
    for (std::size_t jc = 0; jc < n; jc += nc) total += round_up(std::min(nc, n - jc), g.nr) * k;
    if (out.data_.size() < total) out.data_.resize(total);
    // Blocks in the order the product reads them: by block of rows, then depth.
    T* dst = out.data_.data();
    for (std::size_t jc = 0; jc < n; jc += nc) {
        const std::size_t nb = std::min(nc, n - jc);
        for (std::size_t pc = 0; pc < k; pc += kc) {
            const std::size_t kb = std::min(kc, k - pc);
            pack_b_block(g, b + jc * ldb + pc, ldb, nb, kb, dst);
            dst += round_up(nb, g.nr) * kb;
        }
    }
}

template <Real T>
void gemm_abt_packed(std::size_t m, const T* a, std::size_t lda, const PackedRows<T>& b, T* c,
                     std::size_t ldc) {
    const std::size_t n = b.n_, k = b.k_;
    if (m == 0 || n == 0) return;
    if (k == 0) return zero_fill_rows(m, n, c, ldc);
    const GemmKernel<T>& g = *b.kernel_;
    const std::size_t kc = std::min(g.kc, k);
    const std::size_t mc = std::min(g.mc, round_up(m, g.mr));
    const std::size_t nc = std::min(g.nc, round_up(n, g.nr));
    BorrowedPacks<T> borrow;
    PackBuffers<T>& packs = borrow.get();
    if (packs.a.size() < mc * kc) packs.a.resize(mc * kc);
    const T* bp = b.data_.data();
    for (std::size_t jc = 0; jc < n; jc += nc) {
        const std::size_t nb = std::min(nc, n - jc);
        for (std::size_t pc = 0; pc < k; pc += kc) {
            const std::size_t kb = std::min(kc, k - pc);
            multiply_block(g, m, a, lda, pc, kb, bp, nb, c + jc, ldc, mc, packs.a.data());
            bp += round_up(nb, g.nr) * kb;
        }
    }
}

#define BREVANTA_INSTANTIATE_GEMM(T)                                                                         \
    template void gemm_abt<T>(std::size_t, std::size_t, std::size_t, const T*, std::size_t, const T*,        \
                              std::size_t, T*, std::size_t);                                                 \
    template void gemm_abt_parallel<T>(std::size_t, std::size_t, std::size_t, const T*, std::size_t,         \
                                       const T*, std::size_t, T*, std::size_t);                              \
    template void gemm_abt_at<T>(SimdLevel, std::size_t, std::size_t, std::size_t, const T*, std::size_t,    \
                                 const T*, std::size_t, T*, std::size_t);                                    \
    template void gemm_pack_rows<T>(std::size_t, std::size_t, const T*, std::size_t, PackedRows<T>&);        \
    template void gemm_abt_packed<T>(std::size_t, const T*, std::size_t, const PackedRows<T>&, T*,           \
                                     std::size_t);
BREVANTA_INSTANTIATE_GEMM(float)
BREVANTA_INSTANTIATE_GEMM(double)
#undef BREVANTA_INSTANTIATE_GEMM

}  // namespace brevanta
