#pragma once
// The distance kernels and the vector-instruction level they run at. Every
// kernel has one body per level, each in its own translation unit compiled for
// that instruction set alone; the level is chosen once per process and a table
// of function pointers for it is read by the callers.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "input.hpp"

namespace brevanta {

enum class SimdLevel : std::uint8_t { Scalar = 0, Sse = 1, Avx2 = 2, Avx512 = 3 };

// "Scalar", "Sse", "Avx2", "Avx512": the names the override messages print.
std::string_view simd_level_name(SimdLevel level) noexcept;

// The processor words the detection reads: the highest basic CPUID leaf, leaf 1
// ECX, leaf 7 sub-leaf 0 EBX, and XCR0 (zero when the OS has not enabled XGETBV).
struct CpuFeatureWords {
    std::uint32_t max_leaf = 0;
    std::uint32_t leaf1_ecx = 0;
    std::uint32_t leaf7_ebx = 0;
    std::uint64_t xcr0 = 0;
};

// The highest level whose instructions both the processor and the OS support.
SimdLevel simd_level_from_features(const CpuFeatureWords& words) noexcept;

// simd_level_from_features of this processor.
SimdLevel detect_simd_level();

// Applies the BREVANTA_SIMD value (null when unset) to the detected level: it
// can only lower it. A level above the detected one, or a value that names no
// level, writes one line to standard error and keeps the detected level.
SimdLevel simd_level_from_env(SimdLevel detected, const char* value);

namespace detail {
SimdLevel init_simd_level();
}

// The level of the process, fixed at the first call from the processor and
// BREVANTA_SIMD; later calls cost a check of the once guard and a byte load.
inline SimdLevel current_simd_level() {
    static const SimdLevel level = detail::init_simd_level();
    return level;
}

template <Real T> struct KernelSet {
    T (*squared_euclidean)(const T* a, const T* b, std::size_t n);
    T (*dot)(const T* a, const T* b, std::size_t n);
    T (*manhattan)(const T* a, const T* b, std::size_t n);
    T (*l2_norm)(const T* x, std::size_t n);
    void (*add_assign)(T* a, const T* b, std::size_t n);
    // One query against the four targets t[0..3]; out4[k] belongs to t[k].
    void (*squared_euclidean_x4)(const T* q, const T* const* t, std::size_t n, T* out4);
    void (*dot_x4)(const T* q, const T* const* t, std::size_t n, T* out4);
    void (*manhattan_x4)(const T* q, const T* const* t, std::size_t n, T* out4);
};

namespace simd {
// Each level's tables live in that level's translation unit. The Scalar table
// borrows the 128-bit Manhattan body, and the Avx512 table the Avx2
// four-target bodies, so those two are visible across units.
namespace scalar {
extern const KernelSet<float> F32;
extern const KernelSet<double> F64;
}  // namespace scalar
namespace sse {
extern const KernelSet<float> F32;
extern const KernelSet<double> F64;
template <Real T> T manhattan(const T* a, const T* b, std::size_t n);
}  // namespace sse
namespace avx2 {
extern const KernelSet<float> F32;
extern const KernelSet<double> F64;
template <Real T> void squared_euclidean_x4(const T* q, const T* const* t, std::size_t n, T* out4);
template <Real T> void dot_x4(const T* q, const T* const* t, std::size_t n, T* out4);
template <Real T> void manhattan_x4(const T* q, const T* const* t, std::size_t n, T* out4);
}  // namespace avx2
namespace avx512 {
extern const KernelSet<float> F32;
extern const KernelSet<double> F64;
}  // namespace avx512

template <Real T>
const KernelSet<T>& pick(const KernelSet<float>& f32, const KernelSet<double>& f64) noexcept {
    if constexpr (std::is_same_v<T, float>)
        return f32;
    else
        return f64;
}

// The table of a level, unchecked: only for levels the process may run.
template <Real T> const KernelSet<T>& table_of(SimdLevel level) noexcept {
    switch (level) {
    case SimdLevel::Scalar:
        break;
    case SimdLevel::Sse:
        return pick<T>(sse::F32, sse::F64);
    case SimdLevel::Avx2:
        return pick<T>(avx2::F32, avx2::F64);
    case SimdLevel::Avx512:
        return pick<T>(avx512::F32, avx512::F64);
    }
    return pick<T>(scalar::F32, scalar::F64);
}
}  // namespace simd

// The kernels of the process level; hot code reads this once before its loop.
template <Real T> const KernelSet<T>& kernels() { return simd::table_of<T>(current_simd_level()); }

// The kernels of a given level, for tests and benchmarks. A level above
// detect_simd_level() would fault on this processor and throws InternalError.
template <Real T> const KernelSet<T>& kernels_at(SimdLevel level);

// Per-call dispatch, for code outside hot loops.
template <Real T> T squared_euclidean(const T* a, const T* b, std::size_t n) {
    return kernels<T>().squared_euclidean(a, b, n);
}
template <Real T> T dot(const T* a, const T* b, std::size_t n) { return kernels<T>().dot(a, b, n); }
template <Real T> T manhattan(const T* a, const T* b, std::size_t n) {
    return kernels<T>().manhattan(a, b, n);
}
template <Real T> T l2_norm(const T* x, std::size_t n) { return kernels<T>().l2_norm(x, n); }
template <Real T> void add_assign(T* a, const T* b, std::size_t n) { kernels<T>().add_assign(a, b, n); }

// 1 - dot / (norm_a * norm_b), and exactly 1 when the norm product is not
// above zero (zero, negative or NaN).
template <Real T> T cosine_from_dot(T dot_ab, T norm_a, T norm_b) {
    const T p = norm_a * norm_b;
    return p > T(0) ? T(1) - dot_ab / p : T(1);
}

// Any index record with vectors_flat (row-major rows of dim values), dim,
// norms (filled under Cosine) and metric.
template <class Index>
using index_real_t =
    typename std::remove_cvref_t<decltype(std::declval<const Index&>().vectors_flat)>::value_type;

// The distance of stored rows i and j under the record's metric.
template <class Index> index_real_t<Index> point_distance(const Index& ix, std::size_t i, std::size_t j) {
    using T = index_real_t<Index>;
    const KernelSet<T>& k = kernels<T>();
    const std::size_t dim = ix.dim;
    const T* a = ix.vectors_flat.data() + i * dim;
    const T* b = ix.vectors_flat.data() + j * dim;
    switch (ix.metric) {
    case Dist::SquaredEuclidean:
        return k.squared_euclidean(a, b, dim);
    case Dist::Manhattan:
        return k.manhattan(a, b, dim);
    case Dist::Cosine:
        break;
    }
    return cosine_from_dot(k.dot(a, b, dim), ix.norms[i], ix.norms[j]);
}

// The distances of stored row i to the four stored rows j[0..3], through the
// four-target kernels: out4[k] belongs to j[k].
template <class Index, std::integral Id>
void point_distance_x4(const Index& ix, std::size_t i, const Id* j, index_real_t<Index>* out4) {
    using T = index_real_t<Index>;
    const KernelSet<T>& k = kernels<T>();
    const std::size_t dim = ix.dim;
    const T* base = ix.vectors_flat.data();
    const auto row = [&](std::size_t r) { return base + r * dim; };
    const T* const t[4] = {row(static_cast<std::size_t>(j[0])), row(static_cast<std::size_t>(j[1])),
                           row(static_cast<std::size_t>(j[2])), row(static_cast<std::size_t>(j[3]))};
    const T* q = row(i);
    switch (ix.metric) {
    case Dist::SquaredEuclidean:
        k.squared_euclidean_x4(q, t, dim, out4);
        return;
    case Dist::Manhattan:
        k.manhattan_x4(q, t, dim, out4);
        return;
    case Dist::Cosine:
        break;
    }
    k.dot_x4(q, t, dim, out4);
    for (int m = 0; m < 4; ++m)
        out4[m] = cosine_from_dot(out4[m], ix.norms[i], ix.norms[static_cast<std::size_t>(j[m])]);
}

// The L2 norm of each of the n rows of dim values, in row order.
template <Real T> std::vector<T> collect_row_norms(const T* rows, std::size_t n, std::size_t dim);

}  // namespace brevanta
