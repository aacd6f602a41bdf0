#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include <malloc.h>

#include "core/utils/dist.hpp"
#include "core/utils/error.hpp"
#include "core/utils/gemm.hpp"

namespace brevanta {
namespace {

std::vector<SimdLevel> levels_up_to(SimdLevel top) {
    std::vector<SimdLevel> out;
    for (auto l : {SimdLevel::Scalar, SimdLevel::Sse, SimdLevel::Avx2, SimdLevel::Avx512})
        if (l <= top) out.push_back(l);
    return out;
}

template <class T> std::vector<T> uniform_values(std::size_t n, std::uint64_t seed) {
    std::vector<T> v(n);
    std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& x : v) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        x = static_cast<T>(static_cast<double>(s >> 11) * 0x1p-53 * 2.0 - 1.0);
    }
    return v;
}

// A row-major matrix of rows x cols stored with row stride ld >= cols.
template <class T> struct Strided {
    std::size_t rows, cols, ld;
    std::vector<T> data;
    Strided(std::size_t r, std::size_t c, std::size_t pad, std::uint64_t seed)
        : rows(r), cols(c), ld(c + pad), data(uniform_values<T>(r * (c + pad), seed)) {}
};

// Every entry within the rounding bound of a k-term dot product, against a
// double-accumulated product; entries past n in a row of C keep their NaN.
template <class T>
void expect_product(const Strided<T>& a, const Strided<T>& b, const std::vector<T>& c, std::size_t ldc) {
    const std::size_t k = a.cols;
    for (std::size_t i = 0; i < a.rows; ++i) {
        for (std::size_t j = 0; j < b.rows; ++j) {
            double exact = 0, scale = 0;
            for (std::size_t p = 0; p < k; ++p) {
                const double t = static_cast<double>(a.data[i * a.ld + p]) * b.data[j * b.ld + p];
                exact += t;
                scale += std::fabs(t);
            }
            const double tol = (k + 2) * std::numeric_limits<T>::epsilon() * scale;
            const T got = c[i * ldc + j];
            ASSERT_TRUE(std::fabs(got - exact) <= tol)
                << "C(" << i << ", " << j << ") = " << got << ", want " << exact;
        }
        for (std::size_t j = b.rows; j < ldc; ++j) ASSERT_TRUE(std::isnan(c[i * ldc + j])) << i << "," << j;
    }
}

template <class T> class Gemm : public ::testing::Test {};
using RealTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Gemm, RealTypes);

TYPED_TEST(Gemm, EveryLevelMatchesTheNaiveProduct) {
    using T = TypeParam;
    struct Shape {
        std::size_t m, n, k, pad;
    };
    // Edge tiles in both directions, depths across several packed blocks,
    // more rows than one packed block of A or of B, and column prefixes.
    const Shape shapes[] = {{1, 1, 1, 0},     {3, 17, 7, 0},    {17, 3, 33, 2},   {14, 32, 256, 0},
                            {15, 33, 257, 1}, {29, 65, 600, 3}, {300, 40, 20, 0}, {3, 1100, 5, 1},
                            {64, 96, 128, 0}, {37, 129, 1, 5}};
    const T nan = std::numeric_limits<T>::quiet_NaN();
    for (SimdLevel level : levels_up_to(detect_simd_level())) {
        for (const Shape& s : shapes) {
            SCOPED_TRACE(testing::Message()
                         << simd_level_name(level) << " " << s.m << "x" << s.n << "x" << s.k);
            const Strided<T> a(s.m, s.k, s.pad, 1), b(s.n, s.k, 2 * s.pad, 2);
            const std::size_t ldc = s.n + s.pad;
            // NaN everywhere first: any entry read before it is written shows.
            std::vector<T> c(s.m * ldc, nan);
            gemm_abt_at<T>(level, s.m, s.n, s.k, a.data.data(), a.ld, b.data.data(), b.ld, c.data(), ldc);
            expect_product(a, b, c, ldc);
        }
    }
}

TYPED_TEST(Gemm, OverwritesAndHandlesEmptyShapes) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    for (SimdLevel level : levels_up_to(detect_simd_level())) {
        SCOPED_TRACE(simd_level_name(level));
        const auto a = uniform_values<T>(40 * 50, 3), b = uniform_values<T>(30 * 50, 4);
        std::vector<T> once(40 * 30, T(7)), twice(40 * 30, T(7));
        gemm_abt_at<T>(level, 40, 30, 50, a.data(), 50, b.data(), 50, once.data(), 30);
        gemm_abt_at<T>(level, 40, 30, 50, a.data(), 50, b.data(), 50, twice.data(), 30);
        gemm_abt_at<T>(level, 40, 30, 50, a.data(), 50, b.data(), 50, twice.data(), 30);
        EXPECT_EQ(0, std::memcmp(once.data(), twice.data(), once.size() * sizeof(T)));

        // k = 0: an empty sum, so zeros, in place of whatever was there.
        std::vector<T> c(4 * 6, nan);
        gemm_abt_at<T>(level, 4, 5, 0, a.data(), 50, b.data(), 50, c.data(), 6);
        for (std::size_t i = 0; i < 4; ++i)
            for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(std::isnan(c[i * 6 + j]), j == 5) << i << "," << j;

        // No rows on either side: nothing is written.
        std::vector<T> untouched(8, nan);
        gemm_abt_at<T>(level, 0, 4, 3, a.data(), 3, b.data(), 3, untouched.data(), 4);
        gemm_abt_at<T>(level, 2, 0, 3, a.data(), 3, b.data(), 3, untouched.data(), 4);
        for (T v : untouched) EXPECT_TRUE(std::isnan(v));
    }
}

// The exhaustive search computes a block of queries against a chunk of rows
// of any size: an entry must not depend on the shape it was computed in.
TYPED_TEST(Gemm, EntriesDoNotDependOnTheBlockShape) {
    using T = TypeParam;
    const std::size_t m = 45, n = 70, k = 300;
    const auto a = uniform_values<T>(m * k, 5), b = uniform_values<T>(n * k, 6);
    for (SimdLevel level : levels_up_to(detect_simd_level())) {
        SCOPED_TRACE(simd_level_name(level));
        std::vector<T> full(m * n);
        gemm_abt_at<T>(level, m, n, k, a.data(), k, b.data(), k, full.data(), n);
        const std::size_t i0 = 7, rows = 11, j0 = 13, cols = 19;
        std::vector<T> part(rows * cols);
        gemm_abt_at<T>(level, rows, cols, k, a.data() + i0 * k, k, b.data() + j0 * k, k, part.data(), cols);
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < cols; ++j)
                ASSERT_EQ(0, std::memcmp(&part[i * cols + j], &full[(i0 + i) * n + j0 + j], sizeof(T)))
                    << i << "," << j;
    }
}

TYPED_TEST(Gemm, ParallelSplitGivesTheSameBits) {
    using T = TypeParam;
    const std::size_t m = 300, n = 2100, k = 70;
    const auto a = uniform_values<T>(m * k, 7), b = uniform_values<T>(n * k, 8);
    std::vector<T> serial(m * n), parallel(m * n, std::numeric_limits<T>::quiet_NaN());
    gemm_abt<T>(m, n, k, a.data(), k, b.data(), k, serial.data(), n);
    gemm_abt_parallel<T>(m, n, k, a.data(), k, b.data(), k, parallel.data(), n);
    EXPECT_EQ(0, std::memcmp(serial.data(), parallel.data(), serial.size() * sizeof(T)));
}

// Bytes the process has in use from malloc (every arena, mapped chunks too).
std::size_t malloc_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Routines run their products on threads that live for one call: whatever a
// thread packs must go when it ends, or every call leaks (LeakSanitizer sees
// the same in the sanitized build, where malloc's own counts stay still).
TEST(Gemm, PackingBuffersEndWithTheirThread) {
    const std::size_t m = 300, n = 1100, k = 300;
    const auto af = uniform_values<float>(m * k, 1), bf = uniform_values<float>(n * k, 2);
    const auto ad = uniform_values<double>(m * k, 3), bd = uniform_values<double>(n * k, 4);
    std::vector<float> cf(m * n);
    std::vector<double> cd(m * n);
    PackedRows<float> pf;
    PackedRows<double> pd;
    gemm_pack_rows<float>(n, k, bf.data(), k, pf);
    gemm_pack_rows<double>(n, k, bd.data(), k, pd);
    const auto one_call = [&] {
        std::thread([&] {
            gemm_abt<float>(m, n, k, af.data(), k, bf.data(), k, cf.data(), n);
            gemm_abt<double>(m, n, k, ad.data(), k, bd.data(), k, cd.data(), n);
            gemm_abt_packed<float>(m, af.data(), k, pf, cf.data(), n);
            gemm_abt_packed<double>(m, ad.data(), k, pd, cd.data(), n);
        }).join();
    };
    one_call();
    const std::size_t before = malloc_in_use();
    for (int call = 0; call < 20; ++call) one_call();
    const std::size_t after = malloc_in_use();
    // Each thread packs over a megabyte; twenty kept would hold tens of them.
    EXPECT_LT(after, before + (std::size_t{1} << 20)) << before << " -> " << after;
}

TEST(Gemm, OnlyLevelsTheProcessorRunsAreAccepted) {
    const SimdLevel detected = detect_simd_level();
    float x = 1, y = 0;
    for (SimdLevel level : {SimdLevel::Scalar, SimdLevel::Sse, SimdLevel::Avx2, SimdLevel::Avx512}) {
        if (level > detected) {
            EXPECT_THROW(gemm_abt_at<float>(level, 1, 1, 1, &x, 1, &x, 1, &y, 1), InternalError);
        } else {
            gemm_abt_at<float>(level, 1, 1, 1, &x, 1, &x, 1, &y, 1);
            EXPECT_EQ(y, 1.0f);
        }
    }
}

}  // namespace
}  // namespace brevanta

namespace brevanta {
namespace {

TEST(Gemm, PackedRowsGiveTheBitsOfThePlainProduct) {
    for (std::size_t k : {0u, 1u, 7u, 300u, 785u}) {
        const std::size_t m = 37, n = 1030;
        std::vector<float> a(m * k), b(n * k);
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>((i * 7919) % 101) / 7.0f;
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>((i * 104729) % 97) / 5.0f;
        std::vector<float> plain(m * n, -1.0f), packed(m * n, -2.0f);
        gemm_abt<float>(m, n, k, a.data(), k, b.data(), k, plain.data(), n);
        PackedRows<float> rows;
        gemm_pack_rows<float>(n, k, b.data(), k, rows);
        EXPECT_EQ(rows.rows(), n);
        gemm_abt_packed<float>(m, a.data(), k, rows, packed.data(), n);
        EXPECT_EQ(0, std::memcmp(plain.data(), packed.data(), plain.size() * sizeof(float))) << "k = " << k;
    }
}

}  // namespace
}  // namespace brevanta
