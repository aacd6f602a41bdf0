/*
 * Checks the distance kernels bit for bit against scalar models of each SIMD level's order of
 * summation, and checks how a level is chosen from the environment and from CPU feature words.
 * awkward_values supplies data of wide range and both signs. model_pair and model_x4_one rebuild
 * each kernel's lanes, accumulators, fused steps, lane reduction and tail, so same_bits can
 * compare results exactly. Tests run only the levels up to detect_simd_level(). Other tests pin
 * down empty and short inputs, levels that share bodies, point_distance for each metric, row
 * norms, and the messages of the environment override.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/utils/dist.hpp"
#include "core/utils/error.hpp"

namespace brevanta {
namespace {

// Returns the levels in ascending order that do not exceed top, relying on SimdLevel comparing in
// that order; e.g. top = Avx2 gives Scalar, Sse, Avx2.
std::vector<SimdLevel> levels_up_to(SimdLevel top) {
    std::vector<SimdLevel> out;
    for (auto l : {SimdLevel::Scalar, SimdLevel::Sse, SimdLevel::Avx2, SimdLevel::Avx512})
        if (l <= top) out.push_back(l);
    return out;
}

// Compares the object representations, so +0 and -0 count as different and a NaN matches a NaN
// with the same bits, unlike operator==.
template <class T> bool same_bits(T a, T b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }

// Values over a wide range of magnitudes and both signs, so that a different
// order of summation almost surely changes the last bits.
template <class T> std::vector<T> awkward_values(std::size_t n, std::uint64_t seed) {
    std::vector<T> v(n);
    std::uint64_t s = seed;
    for (auto& x : v) {
        // Each element advances the state by a fixed odd step and then mixes it, so a given seed
        // always gives the same sequence.
        s += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The top 53 bits map to u in [-1, 1). The low bits then pick a binary exponent from -6 to
        // 6, so every magnitude is below 64 and many are far smaller.
        const double u = static_cast<double>(z >> 11) * 0x1p-53 * 2.0 - 1.0;
        x = static_cast<T>(std::ldexp(u, static_cast<int>(z % 13) - 6));
    }
    return v;
}

// A scalar model of each level's order of summation.
enum class Op { SquaredEuclidean, Dot, Manhattan, Norm };

// Counts elements per register; e.g. Avx2 holds 32 bytes, so 8 floats or 4 doubles. Scalar counts
// as one lane.
template <class T> std::size_t lanes(SimdLevel level) {
    switch (level) {
    case SimdLevel::Sse:
        return 16 / sizeof(T);
    case SimdLevel::Avx2:
        return 32 / sizeof(T);
    case SimdLevel::Avx512:
        return 64 / sizeof(T);
    case SimdLevel::Scalar:
        break;
    }
    return 1;
}

// The unfused per-element term of each operation; Norm ignores b and squares a.
template <class T> T term(Op op, T a, T b) {
    switch (op) {
    case Op::SquaredEuclidean: {
        const T d = a - b;
        return d * d;
    }
    case Op::Dot:
        return a * b;
    case Op::Manhattan:
        return std::fabs(a - b);
    case Op::Norm:
        return a * a;
    }
    return T(0);
}

// acc + term, with the product fused into the sum at Avx2 and Avx512.
template <class T> T accumulate(SimdLevel level, Op op, T acc, T a, T b) {
    // Manhattan has no product to fuse, so it always adds. Below Avx2 the product and the sum are
    // rounded separately, while fma rounds once, which is one source of the bit differences
    // between Sse and Avx2.
    const bool fused = level >= SimdLevel::Avx2 && op != Op::Manhattan;
    if (!fused) return acc + term(op, a, b);
    if (op == Op::SquaredEuclidean) {
        const T d = a - b;
        return std::fma(d, d, acc);
    }
    if (op == Op::Norm) return std::fma(a, a, acc);
    return std::fma(a, b, acc);
}

// Reduces one register's lanes to a scalar in the order the level uses, and takes s by value
// because the halving loop overwrites it. Float at Sse adds four lanes left to right. Float at
// Avx2 first folds lanes 4..7 onto 0..3 and then adds pairs. Otherwise, e.g. 8 doubles at Avx512,
// the halving runs with h = 4, 2, 1.
template <class T> T lane_sum(SimdLevel level, std::vector<T> s) {
    if constexpr (std::is_same_v<T, float>) {
        if (level == SimdLevel::Sse) return ((s[0] + s[1]) + s[2]) + s[3];
        if (level == SimdLevel::Avx2) {
            T x[4];
            for (int k = 0; k < 4; ++k) x[k] = s[k] + s[k + 4];
            return (x[0] + x[1]) + (x[2] + x[3]);
        }
    }
    // Every other rule halves: the upper half onto the lower, down to one lane.
    for (std::size_t h = s.size() / 2; h >= 1; h /= 2)
        for (std::size_t k = 0; k < h; ++k) s[k] = s[k] + s[k + h];
    return s[0];
}

// Models the single-pair kernels: the number of accumulators, the unrolled loop, the
// single-register loop, the lane reduction, then an unfused tail.
template <class T> T model_pair(SimdLevel level, Op op, const T* a, const T* b, std::size_t n) {
    // Scalar Manhattan is modelled as Sse, matching the test that expects Scalar and Sse manhattan
    // to give equal bits.
    if (level == SimdLevel::Scalar && op == Op::Manhattan) level = SimdLevel::Sse;
    if (level == SimdLevel::Scalar) {
        // The Scalar sum starts from -0.0, so an empty squared_euclidean or dot is negative zero,
        // as the empty-input test expects. Norm starts from +0 because sqrt(-0) would keep the
        // sign.
        T s = op == Op::Norm ? T(0) : T(-0.0);
        for (std::size_t i = 0; i < n; ++i) s = s + term(op, a[i], b[i]);
        return op == Op::Norm ? std::sqrt(s) : s;
    }
    const std::size_t L = lanes<T>(level);
    // Only SquaredEuclidean and Dot keep four independent accumulators. Their main loop then
    // consumes 4*L elements per step, e.g. 32 floats at Avx2, and accumulator k takes the k-th
    // register's worth.
    const std::size_t nacc = (op == Op::SquaredEuclidean || op == Op::Dot) ? 4 : 1;
    std::vector<std::vector<T>> acc(nacc, std::vector<T>(L, T(0)));
    std::size_t i = 0;
    if (nacc == 4)
        for (; i + 4 * L <= n; i += 4 * L)
            for (std::size_t k = 0; k < 4; ++k)
                for (std::size_t l = 0; l < L; ++l)
                    acc[k][l] = accumulate(level, op, acc[k][l], a[i + k * L + l], b[i + k * L + l]);
    // Whole registers left over go into the first accumulator alone, and fewer than L remaining
    // elements wait for the tail.
    for (; i + L <= n; i += L)
        for (std::size_t l = 0; l < L; ++l) acc[0][l] = accumulate(level, op, acc[0][l], a[i + l], b[i + l]);
    std::vector<T> s = acc[0];
    if (nacc == 4)
        for (std::size_t l = 0; l < L; ++l) s[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
    T r = lane_sum(level, s);
    // The tail is added after the lane reduction, in index order and unfused. E.g. 17 floats at
    // Avx2: 32 > 17 skips the unrolled loop, two registers cover 0..15, and element 16 is the
    // tail.
    for (; i < n; ++i) r = r + term(op, a[i], b[i]);
    // For Norm the square root is taken once, of the whole sum.
    return op == Op::Norm ? std::sqrt(r) : r;
}

// Models one output of an x4 kernel: a single accumulator with no unrolling. Avx512 is modelled as
// Avx2, so those two levels must give identical x4 bits. Unlike model_pair, Scalar Manhattan here
// is a plain sum.
template <class T> T model_x4_one(SimdLevel level, Op op, const T* q, const T* t, std::size_t n) {
    if (level == SimdLevel::Avx512) level = SimdLevel::Avx2;
    if (level == SimdLevel::Scalar) {
        // Starting from -0.0 makes every empty x4 result negative zero at Scalar, which the
        // empty-input test checks.
        T s = T(-0.0);
        for (std::size_t i = 0; i < n; ++i) s = s + term(op, q[i], t[i]);
        return s;
    }
    const std::size_t L = lanes<T>(level);
    std::vector<T> acc(L, T(0));
    std::size_t i = 0;
    for (; i + L <= n; i += L)
        for (std::size_t l = 0; l < L; ++l) acc[l] = accumulate(level, op, acc[l], q[i + l], t[i + l]);
    T r = lane_sum(level, acc);
    for (; i < n; ++i) r = r + term(op, q[i], t[i]);
    return r;
}

// Covers the empty case, tail-only lengths, exact register multiples, one past them, and lengths
// long enough for the unrolled loop at every level.
constexpr std::size_t AWKWARD_LENGTHS[] = {0, 1, 3, 7, 8, 15, 16, 17, 31, 33, 64, 100, 257};

template <class T> class Kernels : public ::testing::Test {};
using RealTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Kernels, RealTypes);

TYPED_TEST(Kernels, EveryLevelMatchesItsSummationModel) {
    using T = TypeParam;
    // Only levels this CPU can run are tested.
    for (SimdLevel level : levels_up_to(detect_simd_level())) {
        const KernelSet<T>& k = kernels_at<T>(level);
        for (std::size_t n : AWKWARD_LENGTHS) {
            SCOPED_TRACE(testing::Message() << simd_level_name(level) << " n=" << n);
            // One element of offset keeps the operands off any vector alignment.
            const auto buf_a = awkward_values<T>(n + 1, 1 + n), buf_b = awkward_values<T>(n + 1, 1000 + n);
            const T *a = buf_a.data() + 1, *b = buf_b.data() + 1;
            EXPECT_TRUE(
                same_bits(k.squared_euclidean(a, b, n), model_pair(level, Op::SquaredEuclidean, a, b, n)));
            EXPECT_TRUE(same_bits(k.dot(a, b, n), model_pair(level, Op::Dot, a, b, n)));
            EXPECT_TRUE(same_bits(k.manhattan(a, b, n), model_pair(level, Op::Manhattan, a, b, n)));
            // l2_norm takes one operand, so the model gets a twice and Norm ignores the second.
            EXPECT_TRUE(same_bits(k.l2_norm(a, n), model_pair(level, Op::Norm, a, a, n)));

            std::vector<std::vector<T>> targets;
            for (std::uint64_t s = 0; s < 4; ++s)
                targets.push_back(awkward_values<T>(n + 1, 2000 + 10 * s + n));
            const T* t[4] = {targets[0].data() + 1, targets[1].data() + 1, targets[2].data() + 1,
                             targets[3].data() + 1};
            const std::pair<void (*)(const T*, const T* const*, std::size_t, T*), Op> four[] = {
                {k.squared_euclidean_x4, Op::SquaredEuclidean},
                {k.dot_x4, Op::Dot},
                {k.manhattan_x4, Op::Manhattan}};
            // Each x4 kernel writes one result per target into out, in the order of t.
            for (auto [fn, op] : four) {
                T out[4];
                fn(a, t, n, out);
                for (int m = 0; m < 4; ++m)
                    EXPECT_TRUE(same_bits(out[m], model_x4_one(level, op, a, t[m], n))) << "target " << m;
            }

            std::vector<T> sum(a, a + n);
            k.add_assign(sum.data(), b, n);
            // Each element is a single rounded addition, so add_assign must match the plain sum at
            // every level.
            for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(sum[i], T(a[i] + b[i])));
        }
    }
}

// Without this the model test could pass with one level's table in another's
// place: on the test data every two levels' orders give different bits for
// some input.
TYPED_TEST(Kernels, LevelModelsDifferOnTheTestData) {
    using T = TypeParam;
    // 257 elements reach the unrolled loop, the single-register loop and a tail at every level.
    const std::size_t n = 257;
    const SimdLevel all[] = {SimdLevel::Scalar, SimdLevel::Sse, SimdLevel::Avx2, SimdLevel::Avx512};
    for (std::size_t x = 0; x < 4; ++x) {
        for (std::size_t y = x + 1; y < 4; ++y) {
            int differ = 0;
            for (std::uint64_t seed = 0; seed < 8; ++seed) {
                const auto a = awkward_values<T>(n, 2 * seed), b = awkward_values<T>(n, 2 * seed + 1);
                // Counts the seeds whose Dot bits differ between the two levels; the pair passes
                // if at least one of the eight does.
                differ += !same_bits(model_pair(all[x], Op::Dot, a.data(), b.data(), n),
                                     model_pair(all[y], Op::Dot, a.data(), b.data(), n));
            }
            EXPECT_GT(differ, 0) << simd_level_name(all[x]) << " vs " << simd_level_name(all[y]);
        }
    }
}

TYPED_TEST(Kernels, EmptyInputsGiveASignedZeroPerLevel) {
    using T = TypeParam;
    // Null pointers with length zero; a passing test shows no element is read.
    const T* none = nullptr;
    const T* const t[4] = {none, none, none, none};
    for (SimdLevel level : levels_up_to(detect_simd_level())) {
        SCOPED_TRACE(simd_level_name(level));
        const KernelSet<T>& k = kernels_at<T>(level);
        // Only Scalar starts from -0.0. The vector levels start their lanes from +0, so an empty
        // sum stays +0.
        const bool negative = level == SimdLevel::Scalar;
        EXPECT_EQ(std::signbit(k.squared_euclidean(none, none, 0)), negative);
        EXPECT_EQ(std::signbit(k.dot(none, none, 0)), negative);
        // Manhattan and l2_norm are +0 at every level: Scalar Manhattan follows the Sse model and
        // Norm starts from +0.
        EXPECT_TRUE(same_bits(k.manhattan(none, none, 0), T(0)));
        EXPECT_TRUE(same_bits(k.l2_norm(none, 0), T(0)));
        T out[4];
        for (auto fn : {k.squared_euclidean_x4, k.dot_x4, k.manhattan_x4}) {
            fn(none, t, 0, out);
            for (T v : out) EXPECT_TRUE(v == T(0) && std::signbit(v) == negative);
        }
    }
}

// Shorter than one register: only the tail runs, in index order from +0.
TYPED_TEST(Kernels, ShortInputsAreThePlainSumFromPositiveZero) {
    using T = TypeParam;
    for (SimdLevel level : levels_up_to(detect_simd_level())) {
        if (level == SimdLevel::Scalar) continue;
        // One element short of a register, so only the tail loop runs; e.g. doubles at Sse give n
        // = 1.
        const std::size_t n = lanes<T>(level) - 1;
        const auto a = awkward_values<T>(n, 3), b = awkward_values<T>(n, 4);
        // Unfused terms added in index order to +0, which equals the model's tail after a lane sum
        // of all-zero accumulators.
        T dot = T(0), sq = T(0);
        for (std::size_t i = 0; i < n; ++i) {
            dot = dot + a[i] * b[i];
            sq = sq + (a[i] - b[i]) * (a[i] - b[i]);
        }
        const KernelSet<T>& k = kernels_at<T>(level);
        EXPECT_TRUE(same_bits(k.dot(a.data(), b.data(), n), dot)) << simd_level_name(level);
        EXPECT_TRUE(same_bits(k.squared_euclidean(a.data(), b.data(), n), sq)) << simd_level_name(level);
    }
}

// Expects Scalar and Sse manhattan to match in every bit, and the Avx2 and Avx512 x4 kernels to
// match, the latter only when the CPU runs Avx512.
TYPED_TEST(Kernels, SharedBodiesGiveTheSameBits) {
    using T = TypeParam;
    const SimdLevel top = detect_simd_level();
    for (std::size_t n : AWKWARD_LENGTHS) {
        const auto q = awkward_values<T>(n, 11), a = awkward_values<T>(n, 12), b = awkward_values<T>(n, 13),
                   c = awkward_values<T>(n, 14), d = awkward_values<T>(n, 15);
        const T* t[4] = {a.data(), b.data(), c.data(), d.data()};
        if (top >= SimdLevel::Sse) {
            EXPECT_TRUE(same_bits(kernels_at<T>(SimdLevel::Scalar).manhattan(a.data(), b.data(), n),
                                  kernels_at<T>(SimdLevel::Sse).manhattan(a.data(), b.data(), n)));
        }
        if (top < SimdLevel::Avx512) continue;
        const KernelSet<T>&k2 = kernels_at<T>(SimdLevel::Avx2), &k5 = kernels_at<T>(SimdLevel::Avx512);
        const std::pair<void (*)(const T*, const T* const*, std::size_t, T*),
                        void (*)(const T*, const T* const*, std::size_t, T*)>
            pairs[] = {{k2.squared_euclidean_x4, k5.squared_euclidean_x4},
                       {k2.dot_x4, k5.dot_x4},
                       {k2.manhattan_x4, k5.manhattan_x4}};
        for (auto [f2, f5] : pairs) {
            T o2[4], o5[4];
            f2(q.data(), t, n, o2);
            f5(q.data(), t, n, o5);
            for (int m = 0; m < 4; ++m) EXPECT_TRUE(same_bits(o2[m], o5[m])) << "n=" << n;
        }
    }
}

// Each x4 output depends only on its own target, so four identical targets must give four
// bit-equal results at every level.
TYPED_TEST(Kernels, FourEqualTargetsGiveFourEqualResults) {
    using T = TypeParam;
    const auto q = awkward_values<T>(100, 21), x = awkward_values<T>(100, 22);
    const T* t[4] = {x.data(), x.data(), x.data(), x.data()};
    for (SimdLevel level : levels_up_to(detect_simd_level())) {
        const KernelSet<T>& k = kernels_at<T>(level);
        for (auto fn : {k.squared_euclidean_x4, k.dot_x4, k.manhattan_x4}) {
            T out[4];
            fn(q.data(), t, 100, out);
            for (int m = 1; m < 4; ++m) EXPECT_TRUE(same_bits(out[m], out[0])) << simd_level_name(level);
        }
    }
}

// a - b is exactly zero in every element, so any order of summation gives zero; EXPECT_EQ accepts
// either sign of zero.
TYPED_TEST(Kernels, SameRowIsAtDistanceZero) {
    using T = TypeParam;
    const auto a = awkward_values<T>(257, 31);
    for (SimdLevel level : levels_up_to(detect_simd_level())) {
        const KernelSet<T>& k = kernels_at<T>(level);
        EXPECT_EQ(k.squared_euclidean(a.data(), a.data(), a.size()), T(0));
        EXPECT_EQ(k.manhattan(a.data(), a.data(), a.size()), T(0));
    }
}

// Supplies flat rows of dim values, per-row norms and the metric to point_distance and
// point_distance_x4.
template <class T> struct Record {
    std::vector<T> vectors_flat;
    std::size_t dim = 0;
    std::vector<T> norms;
    Dist metric = Dist::SquaredEuclidean;
};

TYPED_TEST(Kernels, PointDistanceFollowsTheMetric) {
    using T = TypeParam;
    const std::size_t dim = 19;
    Record<T> r;
    r.dim = dim;
    r.vectors_flat = awkward_values<T>(4 * dim, 41);
    std::fill(r.vectors_flat.begin() + 2 * dim, r.vectors_flat.begin() + 3 * dim, T(0));  // row 2 is all zero
    // One l2 norm per row; row 2's norm is zero.
    r.norms = collect_row_norms(r.vectors_flat.data(), 4, dim);
    const T* row0 = r.vectors_flat.data();
    const T* row1 = row0 + dim;
    const KernelSet<T>& k = kernels<T>();

    r.metric = Dist::SquaredEuclidean;
    EXPECT_TRUE(same_bits(point_distance(r, 0, 1), k.squared_euclidean(row0, row1, dim)));
    EXPECT_EQ(point_distance(r, 3, 3), T(0));
    r.metric = Dist::Manhattan;
    EXPECT_TRUE(same_bits(point_distance(r, 0, 1), k.manhattan(row0, row1, dim)));

    r.metric = Dist::Cosine;
    // Cosine distance is expected as 1 - dot / (norm_i * norm_j), built in exactly this order so
    // the bits match.
    const T cosine01 = T(1) - k.dot(row0, row1, dim) / (r.norms[0] * r.norms[1]);
    EXPECT_TRUE(same_bits(point_distance(r, 0, 1), cosine01));
    // A row against itself is only near zero, since the dot and the product of norms round
    // differently.
    EXPECT_NEAR(point_distance(r, 0, 0), T(0), T(1e-5));
    // A zero row makes the product of norms zero, and the result is then exactly 1, both against
    // itself and against another row.
    EXPECT_TRUE(same_bits(point_distance(r, 2, 2), T(1)));
    EXPECT_TRUE(same_bits(point_distance(r, 0, 2), T(1)));
    // A norm product that is negative or NaN is not above zero either.
    r.norms[3] = T(-1);
    EXPECT_TRUE(same_bits(point_distance(r, 0, 3), T(1)));
    r.norms[3] = std::numeric_limits<T>::quiet_NaN();
    EXPECT_TRUE(same_bits(point_distance(r, 0, 3), T(1)));
    // Restores row 3's norm before the x4 checks.
    r.norms[3] = k.l2_norm(row0 + 3 * dim, dim);

    // Targets in mixed order, with the zero row 2 landing in out[1].
    const std::uint32_t ids[4] = {1, 2, 3, 0};
    for (Dist m : {Dist::SquaredEuclidean, Dist::Cosine, Dist::Manhattan}) {
        r.metric = m;
        T out[4];
        point_distance_x4(r, 0, ids, out);
        // The x4 results only need to lie within a relative tolerance of the single-pair path, not
        // match its bits.
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(out[j], point_distance(r, 0, ids[j]), T(1e-4) * (T(1) + std::fabs(out[j])))
                << dist_name(m) << " target " << j;
        if (m == Dist::Cosine) {
            // out[1] is the zero row, so the x4 cosine must still be exactly 1.
            EXPECT_TRUE(same_bits(out[1], T(1)));
        }
    }
}

// With 300 rows, each norm must match l2_norm on its own row at its own index.
TYPED_TEST(Kernels, RowNormsInRowOrder) {
    using T = TypeParam;
    // Large enough to be split over the pool.
    const std::size_t n = 300, dim = 257;
    const auto rows = awkward_values<T>(n * dim, 51);
    const std::vector<T> norms = collect_row_norms(rows.data(), n, dim);
    ASSERT_EQ(norms.size(), n);
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_TRUE(same_bits(norms[i], kernels<T>().l2_norm(rows.data() + i * dim, dim))) << i;
    // Zero rows with a null pointer give an empty vector.
    EXPECT_TRUE(collect_row_norms<T>(nullptr, 0, 5).empty());
}

// simd_level_from_env takes the detected level and the variable's value, null when unset. The
// cases show that surrounding white space is trimmed, that names match regardless of case, and
// that a level above the detected one falls back with a message. An unknown name is echoed
// lower-cased, with quotes, backslashes and control characters escaped.
TEST(InstructionLevel, OverrideFromTheEnvironment) {
    struct Case {
        SimdLevel detected;
        const char* value;
        SimdLevel want;
        std::string message;
    };
    const Case cases[] = {
        {SimdLevel::Avx512, nullptr, SimdLevel::Avx512, ""},
        {SimdLevel::Avx512, "", SimdLevel::Avx512, ""},
        {SimdLevel::Avx512, " \t \n", SimdLevel::Avx512, ""},
        {SimdLevel::Avx512, "  AVX2 ", SimdLevel::Avx2, ""},
        {SimdLevel::Avx2, "Avx2", SimdLevel::Avx2, ""},
        {SimdLevel::Sse, "scalar", SimdLevel::Scalar, ""},
        {SimdLevel::Avx2, "\u00a0SSE\u3000", SimdLevel::Sse, ""},
        {SimdLevel::Avx2,
         "\xff"
         "avx2",
         SimdLevel::Avx2, ""},  // not UTF-8: ignored
        {SimdLevel::Avx2, "avx512", SimdLevel::Avx2,
         "BREVANTA_SIMD: this CPU cannot run Avx512, using Avx2\n"},
        {SimdLevel::Scalar, " Sse", SimdLevel::Scalar,
         "BREVANTA_SIMD: this CPU cannot run Sse, using Scalar\n"},
        {SimdLevel::Avx2, "Avx3", SimdLevel::Avx2, "BREVANTA_SIMD: unknown level \"avx3\", using Avx2\n"},
        {SimdLevel::Avx512, " a\"B\\c\x01 ", SimdLevel::Avx512,
         "BREVANTA_SIMD: unknown level \"a\\\"b\\\\c\\u{1}\", using Avx512\n"},
        {SimdLevel::Sse, "\u00c4VX", SimdLevel::Sse,
         "BREVANTA_SIMD: unknown level \"\u00e4vx\", using Sse\n"},
        {SimdLevel::Sse, "squared", SimdLevel::Sse, "BREVANTA_SIMD: unknown level \"squared\", using Sse\n"},
    };
    for (const Case& c : cases) {
        // stderr is captured per case, so each message is checked alone; an empty expected string
        // means nothing may be written.
        testing::internal::CaptureStderr();
        const SimdLevel got = simd_level_from_env(c.detected, c.value);
        const std::string written = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.want) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(written, c.message) << (c.value ? c.value : "(unset)");
    }
}

// simd_level_from_features decides from max_leaf, leaf1_ecx, leaf7_ebx and xcr0. Per the cases,
// Avx2 needs FMA, OSXSAVE, the AVX2 bit, leaf 7 and enough XCR0 state, and Avx512 also needs F16C,
// AVX512F and more XCR0 bits. With no leaf-1 bits the level is Scalar.
TEST(InstructionLevel, DetectionNeedsProcessorAndOperatingSystem) {
    constexpr std::uint32_t SSE41 = 1u << 19, FMA = 1u << 12, XSAVE = 1u << 26, OSXSAVE = 1u << 27,
                            F16C = 1u << 29, AVX2 = 1u << 5, AVX512F = 1u << 16;
    constexpr std::uint32_t LEAF1 = SSE41 | FMA | XSAVE | OSXSAVE | F16C;
    struct Case {
        CpuFeatureWords words;
        SimdLevel want;
    };
    const Case cases[] = {
        {{13, LEAF1, AVX2 | AVX512F, 0xE7}, SimdLevel::Avx512},
        {{13, LEAF1, AVX2 | AVX512F, 0x07}, SimdLevel::Avx2},          // 512-bit state not enabled
        {{13, LEAF1 & ~F16C, AVX2 | AVX512F, 0xE7}, SimdLevel::Avx2},  // AVX-512 wants F16C too
        {{13, LEAF1 & ~FMA, AVX2 | AVX512F, 0xE7}, SimdLevel::Sse},    // neither wide level without FMA
        {{13, LEAF1 & ~OSXSAVE, AVX2 | AVX512F, 0}, SimdLevel::Sse},   // OS saves no AVX state
        {{13, LEAF1, AVX2, 0x03}, SimdLevel::Sse},                     // XCR0 lacks the AVX bit
        {{6, LEAF1, AVX2 | AVX512F, 0xE7}, SimdLevel::Sse},            // leaf 7 not available
        {{13, LEAF1, AVX2, 0x07}, SimdLevel::Avx2},
        {{13, 0, 0, 0}, SimdLevel::Scalar},
        {{0, 0, 0, 0}, SimdLevel::Scalar},
    };
    for (const Case& c : cases)
        EXPECT_EQ(simd_level_from_features(c.words), c.want)
            << std::hex << c.words.max_leaf << " " << c.words.leaf1_ecx << " " << c.words.leaf7_ebx << " "
            << c.words.xcr0;
}

TEST(InstructionLevel, ProcessLevelNeverExceedsTheDetectedOne) {
    // kernels<float>() must be the very table that kernels_at returns for the current level.
    EXPECT_LE(current_simd_level(), detect_simd_level());
    EXPECT_EQ(&kernels<float>(), &kernels_at<float>(current_simd_level()));
    EXPECT_EQ(simd_level_name(SimdLevel::Avx512), "Avx512");
    if (detect_simd_level() < SimdLevel::Avx512) {
        EXPECT_THROW(kernels_at<double>(SimdLevel::Avx512), InternalError);
    }
}

}  // namespace
}  // namespace brevanta
