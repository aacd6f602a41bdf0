/*
 * Tests the LSH index: how projection values become boundaries, slots and packed bucket codes, the
 * order of multi-probe codes, what a build stores, the errors a build raises, and how search and
 * the load-time check behave. A few helpers support the tests: one makes seeded clustered
 * matrices, one builds on a pool of a fixed size, one compares two records field by field, and one
 * makes a minimal record that holds only hashing fields. The float and double tests share one
 * typed fixture. Most expected values are traced by hand from small boundary sets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "core/cpu/lsh.hpp"
#include "core/persist/lsh_record.hpp"
#include "core/utils/dist.hpp"
#include "core/utils/error.hpp"
#include "core/utils/gemm.hpp"
#include "core/utils/parallelism.hpp"
#include "core/utils/rng.hpp"

namespace brevanta {
namespace {

// Each TYPED_TEST below runs once with float and once with double.
template <class T> class LshTyped : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(LshTyped, Reals);

// Cast to T in the cases below. A quiet NaN stays NaN in both float and double.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Builds an n by dim matrix: clusters random centres, and each row is a chosen centre plus unit
// normal noise. Values are drawn in double and then cast, so float and double matrices with the
// same seed differ only by rounding.
template <Real T>
RowMatrix<T> clustered(std::size_t n, std::size_t dim, std::size_t clusters, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    std::vector<double> centres(clusters * dim);
    // A spread of 4 keeps the centres well apart compared with the unit noise.
    for (double& c : centres) c = 4 * normal(gen);
    RowMatrix<T> m{std::vector<T>(n * dim), n, dim};
    for (std::size_t i = 0; i < n; ++i) {
        // The cluster choice uses the same generator as the noise, so the seed alone fixes the
        // whole matrix.
        const std::size_t c = gen() % clusters;
        for (std::size_t j = 0; j < dim; ++j)
            m.data[i * dim + j] = static_cast<T>(centres[c * dim + j] + normal(gen));
    }
    return m;
}

// A build on a pool of `threads` workers.
template <Real T>
LSHIndex<T> build_on(long long threads, RowMatrix<T> m, std::string_view metric, std::size_t tables,
                     std::size_t bits, std::optional<std::size_t> slots, std::uint64_t seed) {
    set_pool_threads(threads);
    // The destructor sets the pool back to 0 when the function leaves, including when the build
    // throws. This keeps the thread setting from leaking into later tests.
    struct Reset {
        ~Reset() { set_pool_threads(0); }
    } reset;
    return run_in_pool([&] { return build_lsh_index<T>(std::move(m), metric, tables, bits, slots, seed); });
}

// Two builds count as equal only if every stored array and every scalar field match exactly.
template <Real T> void expect_same_record(const LSHIndex<T>& a, const LSHIndex<T>& b) {
    EXPECT_EQ(a.vectors_flat, b.vectors_flat);
    EXPECT_EQ(a.norms, b.norms);
    EXPECT_EQ(a.random_vecs, b.random_vecs);
    EXPECT_EQ(a.boundaries, b.boundaries);
    EXPECT_EQ(a.bucket_offsets, b.bucket_offsets);
    EXPECT_EQ(a.bucket_ids, b.bucket_ids);
    EXPECT_EQ(a.original_ids, b.original_ids);
    EXPECT_EQ(std::make_tuple(a.dim, a.n, a.metric, a.num_tables, a.bits_per_hash, a.n_proj, a.slot_bits,
                              a.n_buckets),
              std::make_tuple(b.dim, b.n, b.metric, b.num_tables, b.bits_per_hash, b.n_proj, b.slot_bits,
                              b.n_buckets));
}

// A record with only what the code and probe rules read.
template <Real T>
LSHIndex<T> hashing_record(std::size_t n_proj, std::size_t slot_bits, std::vector<double> bounds) {
    LSHIndex<T> ix;
    ix.num_tables = 1;
    ix.n_proj = n_proj;
    ix.slot_bits = slot_bits;
    // Example: 2 projections of 2 slot bits give 1 << 4 = 16 buckets.
    ix.n_buckets = std::size_t{1} << (n_proj * slot_bits);
    // Boundaries are laid out one projection after another, with 2^slot_bits - 1 per projection,
    // so 3 each for 2 bits.
    for (double b : bounds) ix.boundaries.push_back(static_cast<T>(b));
    return ix;
}

// ---- Quantiles, slots, codes -------------------------------------------------------------

TYPED_TEST(LshTyped, QuantileBoundariesAreTheSampleRanksForAnySampleSize) {
    using T = TypeParam;
    std::mt19937_64 gen(7);
    // Sample sizes below the slot count make ranks repeat. For example, s=1 gives rank 0 for every
    // boundary, and s=5 with slots=4 gives ranks 1, 2, 3.
    for (std::size_t s : {1, 2, 3, 5, 7, 8, 15, 16, 31, 64, 100})
        for (std::size_t slots : {2, 4, 8, 16, 64, 256}) {
            std::vector<T> values(s);
            for (T& v : values) v = static_cast<T>(gen() % 7);  // many ties
            std::vector<T> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            // The output is prefilled with -99, so a boundary the function never writes shows up
            // as a mismatch.
            std::vector<T> out(slots - 1, T(-99));
            lsh_quantile_boundaries(values.data(), s, slots, out.data());
            // Boundary a - 1 is the sorted sample at rank a*s/slots, rounded down.
            for (std::size_t a = 1; a < slots; ++a)
                ASSERT_EQ(out[a - 1], sorted[a * s / slots]) << "s=" << s << " slots=" << slots << " a=" << a;
        }
}

TYPED_TEST(LshTyped, QuantileBoundariesRankNanLast) {
    using T = TypeParam;
    std::vector<T> values = {T(NaN), T(3), T(1), T(NaN), T(2), T(0)};
    std::vector<T> out(3);
    lsh_quantile_boundaries(values.data(), values.size(), 4, out.data());
    // Ranks 1, 3 and 4 of 0, 1, 2, 3, NaN, NaN.
    EXPECT_EQ(out[0], T(1));
    EXPECT_EQ(out[1], T(3));
    EXPECT_TRUE(std::isnan(out[2]));
}

TYPED_TEST(LshTyped, SlotsCountBoundariesAtOrBelowTheValue) {
    using T = TypeParam;
    // Duplicate boundaries count twice. A value of 2 lands in slot 3, not 2, because both 2s are
    // at or below it.
    const std::vector<T> b = {T(1), T(2), T(2), T(3)};
    const double inf = std::numeric_limits<double>::infinity();
    // Infinity is above all 4 boundaries. Minus infinity and NaN are at or below none of them,
    // because NaN compares false.
    const std::pair<double, std::size_t> cases[] = {{0, 0}, {1, 1},   {1.5, 1},  {2, 3},  {2.5, 3},
                                                    {3, 4}, {inf, 4}, {-inf, 0}, {NaN, 0}};
    for (const auto& [v, want] : cases)
        EXPECT_EQ(count_le_sorted(b.data(), b.size(), static_cast<T>(v)), want) << v;
    // An empty boundary list with a null pointer gives slot 0.
    EXPECT_EQ(count_le_sorted<T>(nullptr, 0, T(5)), 0u);
}

TYPED_TEST(LshTyped, CodesPackSlotsFromTheLowBits) {
    using T = TypeParam;
    // Two projections of 2 bits: boundaries (-1, 0, 1) and (10, 20, 30).
    const LSHIndex<T> ix = hashing_record<T>(2, 2, {-1, 0, 1, 10, 20, 30});
    // Projection 0 fills the low two bits. Example: 0.5 is at or above -1 and 0, so slot 2. 25 is
    // at or above 10 and 20, so slot 2. The code is 2 | 2 << 2 = 10. NaN always takes slot 0, and
    // -1 sitting on a boundary counts it, giving slot 1.
    const std::pair<std::array<double, 2>, std::uint32_t> cases[] = {
        {{0.5, 25}, 2 | 2 << 2}, {{0, 10}, 2 | 1 << 2},   {{-5, 5}, 0},
        {{7, 99}, 3 | 3 << 2},   {{NaN, 20}, 0 | 2 << 2}, {{-1, NaN}, 1}};
    for (const auto& [v, want] : cases) {
        const T proj[2] = {static_cast<T>(v[0]), static_cast<T>(v[1])};
        EXPECT_EQ(lsh_table_code(ix, proj, 0), want) << v[0] << ", " << v[1];
    }
}

TEST(Lsh, SlotBitsDefaultAndClamp) {
    // The maximum size_t stands for "not given" in the table and becomes nullopt before the call.
    const std::size_t none = std::numeric_limits<std::size_t>::max();
    // With no value given, the default is 1 bit for cosine and 2 for euclidean. Given values are
    // clamped to 1..bits: 0 becomes 1 and 9 becomes 8. The euclidean default of 2 becomes 1 when
    // bits is 1.
    const std::tuple<std::size_t, Dist, std::size_t, std::size_t> cases[] = {
        {none, Dist::Cosine, 8, 1},        {none, Dist::SquaredEuclidean, 8, 2}, {0, Dist::Cosine, 8, 1},
        {9, Dist::SquaredEuclidean, 8, 8}, {none, Dist::SquaredEuclidean, 1, 1}, {3, Dist::Cosine, 20, 3}};
    for (const auto& [given, metric, bits, want] : cases) {
        const std::optional<std::size_t> g = given == none ? std::nullopt : std::optional<std::size_t>(given);
        EXPECT_EQ(lsh_slot_bits(g, metric, bits), want);
    }
}

// ---- Probe order ---------------------------------------------------------------------------

TYPED_TEST(LshTyped, ProbeOrder) {
    using T = TypeParam;
    struct Case {
        const char* what;
        std::size_t n_proj, slot_bits;
        std::vector<double> bounds, proj;
        std::size_t n_probe;
        std::vector<std::uint32_t> want;
    };
    const std::vector<double> b3 = {-1, 0, 1};
    const std::vector<double> b3x2 = {-1, 0, 1, -1, 0, 1};
    // Home code 2 | 1 << 2 = 6; flips by gap: (0.1, p1 down), (0.2, p0 down),
    // (0.8, p0 up), (0.9, p1 up).
    const std::vector<double> mixed = {0.2, -0.9};
    // Pairs are ordered by their summed gaps. Down+down p1/p0 gives 0.1+0.2, code 1. Up p0 with
    // down p1 gives 0.9, code 3. Down p0 with up p1 gives 1.1, code 9. Up+up gives 1.7, code 11.
    // With a cap of 100 all 4 singles and 4 pairs appear once, since two projections allow no
    // triples.
    const Case cases[] = {
        {"no probes", 2, 2, b3x2, mixed, 0, {}},
        {"singles by gap", 2, 2, b3x2, mixed, 2, {2, 5}},
        {"pairs after singles", 2, 2, b3x2, mixed, 5, {2, 5, 7, 10, 1}},
        {"every single and pair once", 2, 2, b3x2, mixed, 100, {2, 5, 7, 10, 1, 3, 9, 11}},
        {"down before up at equal gap", 2, 2, b3x2, {0.5, 5}, 100, {13, 15, 10, 9, 11}},
        {"value on a boundary: down flip of gap 0 first", 2, 2, b3x2, {0, 0.6}, 1, {9}},
        {"one projection: no pairs", 1, 2, b3, {0.3}, 10, {1, 3}},
        {"one slot bit: one flip per projection", 3, 1, {0, 0, 0}, {0.5, -0.25, 2}, 100, {7, 4, 1, 6, 3, 0}},
        {"NaN gaps keep projection order", 2, 2, b3x2, {NaN, NaN}, 100, {1, 4, 5}},
    };
    // Equal-gap trace: for (0.5, 5) the home code is 2 | 3 << 2 = 14. p0 has gap 0.5 both ways,
    // giving 13 and then 15. p1 can only go down (gap 4), giving 10. The pairs at 4.5 then come
    // out down-first: 9, then 11.
    for (const Case& c : cases) {
        const LSHIndex<T> ix = hashing_record<T>(c.n_proj, c.slot_bits, c.bounds);
        std::vector<T> proj;
        for (double v : c.proj) proj.push_back(static_cast<T>(v));
        // One-bit trace: slots are 1, 0, 1, so home is 5. The flips are p1 up (0.25) to 7, p0 down
        // (0.5) to 4, and p2 down (2) to 1. Pairs follow as 6, 3, 0. The triple code 2 never
        // appears, so probing stops at pairs.
        EXPECT_EQ(lsh_probe_codes(ix, proj.data(), 0, c.n_probe), c.want) << c.what;
    }
}

// ---- Build -----------------------------------------------------------------------------------

TYPED_TEST(LshTyped, BuildInvariants) {
    using T = TypeParam;
    for (const char* metric : {"euclidean", "cosine"}) {
        RowMatrix<T> m = clustered<T>(3000, 6, 5, 3);
        const RowMatrix<T> copy = m;
        // 5 bits of 2: two projections, 4 code bits, the fifth bit unused.
        const LSHIndex<T> ix = build_lsh_index<T>(std::move(m), metric, 3, 5, 2, 11);
        // The built record must pass the same check that loading applies.
        ASSERT_NO_THROW(RecordCodec<LSHIndex<T>>::validate(ix));
        EXPECT_EQ(std::make_tuple(ix.n_proj, ix.slot_bits, ix.n_buckets, ix.bits_per_hash),
                  std::make_tuple(std::size_t{2}, std::size_t{2}, std::size_t{16}, std::size_t{5}));
        const std::size_t n = ix.n;
        for (std::size_t k = 0; k < n; ++k) {
            // Table 0's bucket ids are the identity, so stored rows sit in table 0's bucket order.
            // vectors_flat row k is caller row original_ids[k].
            ASSERT_EQ(ix.bucket_ids[k], k);
            for (std::size_t j = 0; j < ix.dim; ++j)
                ASSERT_EQ(ix.vectors_flat[k * ix.dim + j], copy.data[ix.original_ids[k] * ix.dim + j]);
        }
        for (std::size_t t = 0; t < ix.num_tables; ++t) {
            // Each table has n_buckets + 1 offsets. Bucket c covers entries off[c] up to off[c+1]
            // of that table's n bucket ids.
            const std::uint32_t* off = ix.bucket_offsets.data() + t * (ix.n_buckets + 1);
            EXPECT_EQ(off[0], 0u);
            EXPECT_EQ(off[ix.n_buckets], n);
            for (std::size_t c = 0; c < ix.n_buckets; ++c)
                for (std::size_t e = off[c]; e + 1 < off[c + 1]; ++e)
                    ASSERT_LT(ix.original_ids[ix.bucket_ids[t * n + e]],
                              ix.original_ids[ix.bucket_ids[t * n + e + 1]])
                        << "caller rows ascend within a bucket";
        }
        // Directions are unit length and orthogonal within a table.
        for (std::size_t t = 0; t < ix.num_tables; ++t) {
            // A table's n_proj directions (2 here) are stored next to each other, dim values each.
            const T* a = ix.random_vecs.data() + (t * 2) * ix.dim;
            const T* b = a + ix.dim;
            EXPECT_NEAR(dot(a, a, ix.dim), 1, 1e-5);
            EXPECT_NEAR(dot(a, b, ix.dim), 0, 1e-5);
        }
        // Boundaries ascend within each projection.
        for (std::size_t p = 0; p + 1 < ix.boundaries.size(); ++p) {
            // There are 3 boundaries per projection, so positions 2, 5, 8 and so on are the last
            // of their projection. The next value belongs to another projection and is not
            // compared.
            if (p % 3 == 2) continue;
            EXPECT_LE(ix.boundaries[p], ix.boundaries[p + 1]);
        }
    }
}

// Many tables: the calibration works on groups of directions and the hashing on
// groups of tables per block of rows. Each boundary and each bucket must still be
// what one product of every row with every direction gives.
TYPED_TEST(LshTyped, ManyTablesHashAsOneProductWould) {
    using T = TypeParam;
    for (const char* metric : {"euclidean", "cosine"}) {
        RowMatrix<T> m = clustered<T>(5000, 6, 5, 7);
        const RowMatrix<T> data = m;
        const LSHIndex<T> ix = build_lsh_index<T>(std::move(m), metric, 300, 8, 2, 3);
        // With 8 bits of 2, each table has 4 projections, so 1200 directions and 3 boundaries per
        // direction.
        const std::size_t n = ix.n, p_count = ix.num_tables * ix.n_proj, f = 3;
        std::vector<T> scale(n, T(1));
        // Norms are indexed by stored position, but the scale is indexed by caller row so that it
        // lines up with the unpermuted copy.
        if (ix.metric == Dist::Cosine)
            for (std::size_t pos = 0; pos < n; ++pos) scale[ix.original_ids[pos]] = lsh_scale(ix.norms[pos]);
        // Directions by rows: the calibration's values, every row being sampled.
        std::vector<T> values(p_count * n);
        // Each output row p holds direction p's dot product with every caller row, the layout in
        // which one direction's values are sorted.
        gemm_abt<T>(p_count, n, ix.dim, ix.random_vecs.data(), ix.dim, data.data.data(), ix.dim,
                    values.data(), n);
        std::vector<T> want(f);
        for (std::size_t p = 0; p < p_count; ++p) {
            T* v = values.data() + p * n;
            for (std::size_t r = 0; r < n; ++r) v[r] = v[r] * scale[r];
            // Exact equality: grouping the directions must not change any rounded value or any
            // rank.
            lsh_quantile_boundaries(v, n, 4, want.data());
            for (std::size_t a = 0; a < f; ++a)
                ASSERT_EQ(ix.boundaries[p * f + a], want[a]) << metric << " " << p;
        }
        // Rows by directions: the hashing's values.
        std::vector<T> proj(n * p_count);
        // This is the same product transposed: each row's 1200 projections are contiguous, as the
        // hashing reads them.
        gemm_abt<T>(n, p_count, ix.dim, data.data.data(), ix.dim, ix.random_vecs.data(), ix.dim, proj.data(),
                    p_count);
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t p = 0; p < p_count; ++p)
                proj[r * p_count + p] = proj[r * p_count + p] * scale[r];
        for (std::size_t t = 0; t < ix.num_tables; ++t) {
            const std::uint32_t* off = ix.bucket_offsets.data() + t * (ix.n_buckets + 1);
            for (std::uint32_t c = 0; c < ix.n_buckets; ++c)
                for (std::size_t e = off[c]; e < off[c + 1]; ++e) {
                    const std::size_t row = ix.original_ids[ix.bucket_ids[t * n + e]];
                    // Every member of bucket c must recompute to code c in its own table.
                    ASSERT_EQ(lsh_table_code(ix, proj.data() + row * p_count, t), c)
                        << metric << ": row " << row << ", table " << t;
                }
        }
    }
}

TYPED_TEST(LshTyped, ZeroCosineRowFallsInTheSlotsOfZero) {
    using T = TypeParam;
    RowMatrix<T> m = clustered<T>(500, 4, 3, 9);
    // Only the first row, caller row 0, becomes all zeros, since dim is 4.
    std::fill_n(m.data.begin(), 4, T(0));
    const LSHIndex<T> ix = build_lsh_index<T>(std::move(m), "cosine", 2, 6, 2, 5);
    // Six zeros cover 2 tables times 3 projections (6 bits of 2).
    const T zeros[6] = {};
    // This is the stored position of caller row 0, which the bucket ids refer to.
    const auto pos = std::find(ix.original_ids.begin(), ix.original_ids.end(), 0u) - ix.original_ids.begin();
    for (std::size_t t = 0; t < ix.num_tables; ++t) {
        // Whatever scale cosine gives a zero row, its projections are 0, so its bucket must be the
        // code of all-zero projections.
        const std::uint32_t code = lsh_table_code(ix, zeros, t);
        const std::uint32_t* off = ix.bucket_offsets.data() + t * (ix.n_buckets + 1);
        const std::uint32_t* begin = ix.bucket_ids.data() + t * ix.n + off[code];
        const std::uint32_t* end = ix.bucket_ids.data() + t * ix.n + off[code + 1];
        EXPECT_NE(std::find(begin, end, static_cast<std::uint32_t>(pos)), end) << "table " << t;
    }
}

TYPED_TEST(LshTyped, EqualSeedsGiveEqualIndexesOnAnyPool) {
    using T = TypeParam;
    // More rows than the calibration sample and several hashing blocks.
    const RowMatrix<T> m = clustered<T>(25000, 5, 8, 4);
    for (const char* metric : {"euclidean", "cosine"}) {
        // Pools of 1 and 4 workers, plus the default pool, must give identical records for the
        // same seed.
        const LSHIndex<T> one = build_on<T>(1, m, metric, 4, 8, std::nullopt, 99);
        const LSHIndex<T> four = build_on<T>(4, m, metric, 4, 8, std::nullopt, 99);
        const LSHIndex<T> def = build_lsh_index<T>(RowMatrix<T>(m), metric, 4, 8, std::nullopt, 99);
        expect_same_record(one, four);
        expect_same_record(one, def);
        // A different seed must change the directions.
        const LSHIndex<T> other = build_lsh_index<T>(RowMatrix<T>(m), metric, 4, 8, std::nullopt, 100);
        EXPECT_NE(one.random_vecs, other.random_vecs);
    }
}

TEST(Lsh, FloatAndDoubleShareTheirNormals) {
    // Two generators with the same seed give the float and double draws the same stream.
    ChaCha12Rng gf(123), gd(123);
    const std::vector<float> f = standard_normal_vec<float>(gf, 257);
    const std::vector<double> d = standard_normal_vec<double>(gd, 257);
    // The float normals are exactly the double normals rounded to float.
    for (std::size_t i = 0; i < f.size(); ++i) ASSERT_EQ(f[i], static_cast<float>(d[i]));
    // One projection per table: each direction is the normalised draw.
    const RowMatrix<double> md = clustered<double>(300, 7, 3, 1);
    RowMatrix<float> mf{std::vector<float>(md.data.begin(), md.data.end()), md.nrows, md.ncols};
    // With 2 bits of 2 slot bits there is one projection per table, so no other direction in the
    // table affects it.
    const LSHIndex<float> xf = build_lsh_index<float>(std::move(mf), "euclidean", 3, 2, 2, 8);
    const LSHIndex<double> xd = build_lsh_index<double>(RowMatrix<double>(md), "euclidean", 3, 2, 2, 8);
    ASSERT_EQ(xf.random_vecs.size(), xd.random_vecs.size());
    for (std::size_t i = 0; i < xf.random_vecs.size(); ++i)
        EXPECT_NEAR(xf.random_vecs[i], xd.random_vecs[i], 1e-6);
}

TEST(Lsh, BuildRefusals) {
    // Returns the exception message, or an empty string when nothing is thrown.
    const auto text = [](std::function<void()> f) {
        try {
            f();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    const auto build = [](std::size_t n, std::size_t dim, const char* metric, std::size_t tables,
                          std::size_t bits) {
        return [=] {
            // An all-ones matrix, so only the shape and the arguments decide whether the build
            // fails.
            build_lsh_index<float>(RowMatrix<float>{std::vector<float>(n * dim, 1.0f), n, dim}, metric,
                                   tables, bits, std::nullopt, 1);
        };
    };
    const std::string range = "; the LSH bucket table is directly addressed.";
    // The metric given as "l1" is reported under the name manhattan.
    EXPECT_EQ(text(build(5, 2, "l1", 1, 4)), "Distance metric 'manhattan' is not supported for this method.");
    EXPECT_EQ(text(build(5, 2, "euclidean", 1, 0)), "bits_per_hash (0) must be between 1 and 20" + range);
    EXPECT_EQ(text(build(5, 2, "euclidean", 1, 21)), "bits_per_hash (21) must be between 1 and 20" + range);
    // The metric is checked before the empty rows and the out-of-range bits, since its message
    // wins here.
    EXPECT_EQ(text(build(0, 2, "l1", 1, 21)),
              "Distance metric 'manhattan' is not supported for this method.");
    // Zero rows, zero dimension or zero tables all fail with the same chunk-size message.
    for (auto f : {build(0, 2, "cosine", 1, 4), build(5, 0, "cosine", 1, 4), build(5, 2, "cosine", 0, 4)})
        EXPECT_EQ(text(f), "chunk_size must not be zero");
    // The end points 1 and 20 are accepted.
    EXPECT_EQ(text(build(5, 2, "euclidean", 1, 1)), "");
    EXPECT_EQ(text(build(5, 2, "euclidean", 1, 20)), "");
}

// ---- Search ---------------------------------------------------------------------------------

template <Real T> std::vector<std::size_t> brute_force(const RowMatrix<T>& m, const T* q, std::size_t k) {
    // The pairs sort by distance and then by row index, so ties come out in a fixed order.
    std::vector<std::pair<T, std::size_t>> d;
    for (std::size_t i = 0; i < m.nrows; ++i) d.push_back({squared_euclidean(m.row(i), q, m.ncols), i});
    std::sort(d.begin(), d.end());
    std::vector<std::size_t> ids;
    for (std::size_t i = 0; i < std::min(k, d.size()); ++i) ids.push_back(d[i].second);
    return ids;
}

TYPED_TEST(LshTyped, SearchCapsProbesAndFallsBack) {
    using T = TypeParam;
    const RowMatrix<T> m = clustered<T>(800, 4, 4, 12);
    // Two projections of one bit: the probes can reach all four buckets.
    const LSHIndex<T> ix = build_lsh_index<T>(RowMatrix<T>(m), "euclidean", 3, 2, 1, 2);
    // Three tables of two projections each. The query is projected once and reused by all four
    // searches.
    std::vector<T> proj(ix.num_tables * ix.n_proj);
    for (std::size_t qi = 0; qi < 20; ++qi) {
        const T* q = m.row(qi * 37);
        project_onto_tables(ix, q, T(1), proj.data());
        // No candidates allowed: every row of the small index is scored exactly.
        const LshAnswer<T> fallback = lsh_search(ix, proj.data(), q, T(1), 7, std::size_t{0}, 3);
        // A cap of 0 admits no candidates, so the search counts as missed and scores all rows.
        EXPECT_TRUE(fallback.missed);
        EXPECT_EQ(fallback.row.ids, brute_force(m, q, 7));
        // A row finds itself in its home buckets; at most the cap is returned.
        const LshAnswer<T> capped = lsh_search(ix, proj.data(), q, T(1), 50, std::size_t{5}, 3);
        EXPECT_FALSE(capped.missed);
        EXPECT_LE(capped.row.ids.size(), 5u);
        // With no cap and 0 probes only home buckets are scanned. The query row is in them at
        // distance 0, so it comes back alone.
        const LshAnswer<T> home = lsh_search(ix, proj.data(), q, T(1), 1, std::nullopt, 0);
        EXPECT_EQ(home.row.ids, std::vector<std::size_t>{qi * 37});
        // Probing every bucket of every table scores every row.
        const LshAnswer<T> all = lsh_search(ix, proj.data(), q, T(1), 800, std::nullopt, 1000);
        EXPECT_EQ(all.row.ids, brute_force(m, q, 800));
    }
}

TYPED_TEST(LshTyped, FailedSearchLeavesNoRowMarked) {
    using T = TypeParam;
    const RowMatrix<T> m = clustered<T>(400, 3, 2, 6);
    const LSHIndex<T> good = build_lsh_index<T>(RowMatrix<T>(m), "euclidean", 2, 2, 1, 3);
    // This is a full copy, so the corruption below leaves good untouched.
    LSHIndex<T> bad = good;
    // The last member of table 1 points past the rows: table 0 is scanned
    // (its rows marked) before the search reaches it.
    bad.bucket_ids.back() = static_cast<std::uint32_t>(bad.n);
    EXPECT_THROW(RecordCodec<LSHIndex<T>>::validate(bad), DecodeFailure);
    std::vector<T> proj(good.num_tables * good.n_proj);
    const T* q = m.row(0);
    project_onto_tables(good, q, T(1), proj.data());
    // This is the baseline result from the intact record before the failing search.
    const LshAnswer<T> before = lsh_search(good, proj.data(), q, T(1), 400, std::nullopt, 100);
    // A cap above n lets the scan go on into table 1 once table 0 marked every row.
    EXPECT_THROW(lsh_search(bad, proj.data(), q, T(1), 400, std::size_t{1000}, 100), InternalError);
    const LshAnswer<T> after = lsh_search(good, proj.data(), q, T(1), 400, std::nullopt, 100);
    // Rows left marked would be skipped, and the search would fall back.
    EXPECT_FALSE(after.missed);
    // The later search, on a separate record, still scores all 400 rows. Marks set by the throwing
    // call did not carry over.
    EXPECT_EQ(after.row.ids, before.row.ids);
    EXPECT_EQ(after.row.ids.size(), 400u);
}

TEST(Lsh, MissWarningFromOnePercent) {
    const std::string warning =
        "More than 1% of samples were not represented in the buckets.\nPlease verify underlying data\n";
    const std::tuple<std::size_t, std::size_t, bool> cases[] = {
        {1, 100, true}, {0, 100, false}, {1, 101, false}, {2, 200, true}, {0, 0, false}, {1, 1, true}};
    for (const auto& [misses, rows, warns] : cases) {
        ::testing::internal::CaptureStdout();
        // The warning goes to standard output, which is captured and compared as text.
        lsh_warn_misses(misses, rows);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), warns ? warning : "") << misses << " of " << rows;
    }
}

// ---- Load-time check ---------------------------------------------------------------------------

TEST(Lsh, ValidateRefusesInconsistentRecords) {
    // 300 rows, 2 tables and 4 bits of 2 give 2 projections and 16 buckets, so offsets 0..16
    // belong to table 0 and 17..33 to table 1.
    const LSHIndex<float> good = build_lsh_index<float>(clustered<float>(300, 3, 2, 2), "cosine", 2, 4, 2, 1);
    ASSERT_NO_THROW(RecordCodec<LSHIndex<float>>::validate(good));
    using Ix = LSHIndex<float>;
    // Offset 16 must be n (300) as table 0's end, and offset 17 must be 0 as table 1's start. Row
    // ids of 300 equal n, one past the last row.
    const std::pair<const char*, std::function<void(Ix&)>> cases[] = {
        {"short vectors", [](Ix& x) { x.vectors_flat.pop_back(); }},
        {"huge dim", [](Ix& x) { x.dim = std::size_t{1} << 62; }},
        {"manhattan", [](Ix& x) { x.metric = Dist::Manhattan; }},
        {"missing norms", [](Ix& x) { x.norms.clear(); }},
        {"slot_bits 0", [](Ix& x) { x.slot_bits = 0; }},
        {"32-bit code", [](Ix& x) { x.slot_bits = 16, x.n_proj = 2, x.bits_per_hash = 32; }},
        {"huge shift", [](Ix& x) { x.slot_bits = 64; }},
        {"bucket count", [](Ix& x) { x.n_buckets = 15; }},
        {"bits_per_hash below the code", [](Ix& x) { x.bits_per_hash = 3; }},
        {"tables", [](Ix& x) { x.num_tables = 3; }},
        {"boundaries", [](Ix& x) { x.boundaries.pop_back(); }},
        {"offsets start", [](Ix& x) { x.bucket_offsets[17] = 1; }},
        {"offsets end", [](Ix& x) { x.bucket_offsets[16] = 299; }},
        {"offsets decrease",
         [](Ix& x) {
             // The loop finds the first c from 1 whose next offset differs and sets offset c above
             // it, so the offsets fall in a way that cannot be equal.
             std::size_t c = 1;
             while (x.bucket_offsets[c + 1] == x.bucket_offsets[c]) ++c;
             x.bucket_offsets[c] = x.bucket_offsets[c + 1] + 1;
         }},
        {"bucket id", [](Ix& x) { x.bucket_ids[5] = 300; }},
        {"original id", [](Ix& x) { x.original_ids[0] = 300; }},
        {"original ids repeat", [](Ix& x) { x.original_ids[1] = x.original_ids[0]; }},
    };
    for (const auto& [what, mutate] : cases) {
        // Each mutation starts from a fresh copy of the valid record, so every case breaks exactly
        // one rule.
        Ix bad = good;
        mutate(bad);
        EXPECT_THROW(RecordCodec<Ix>::validate(bad), DecodeFailure) << what;
    }
}

}  // namespace
}  // namespace brevanta
