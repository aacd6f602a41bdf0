#include "core/utils/rng.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "core/utils/error.hpp"

namespace brevanta {
namespace {

// Serves a fixed list of 32-bit words (then zeros) and counts what was taken,
// so a draw's bit selection and word consumption can be pinned down exactly.
class ScriptedSource {
public:
    explicit ScriptedSource(std::vector<std::uint32_t> words) : words_(std::move(words)) {}
    std::uint32_t next_u32() {
        const std::uint32_t w = taken_ < words_.size() ? words_[taken_] : 0;
        ++taken_;
        return w;
    }
    std::uint64_t next_u64() {
        const std::uint64_t lo = next_u32();
        return lo | (std::uint64_t{next_u32()} << 32);
    }
    std::size_t taken() const { return taken_; }

private:
    std::vector<std::uint32_t> words_;
    std::size_t taken_ = 0;
};

TEST(ChaCha12, KnownWordsFromPcg32SeedExpansion) {
    struct Case {
        std::uint64_t seed;
        std::uint32_t words[4];
    };
    const Case cases[] = {
        {0, {0xcd2c6f7f, 0xbb2a3fb2, 0x8e27697b, 0xc6017c94}},
        {42, {0x222724a2, 0x86cc7763, 0x3fad517d, 0x8af00a13}},
        {~std::uint64_t{0}, {0x2e3d5fb8, 0x0fa79848, 0x4112469e, 0x0a3370b4}},
    };
    for (const Case& c : cases) {
        ChaCha12Rng g(c.seed);
        for (std::uint32_t want : c.words) EXPECT_EQ(g.next_u32(), want) << "seed " << c.seed;
    }
}

TEST(ChaCha12, U64IsTwoWordsLowFirstEvenAcrossBlocks) {
    ChaCha12Rng a(0);
    EXPECT_EQ(a.next_u64(), 0xbb2a3fb2cd2c6f7fULL);

    // Word streams read as u32 and as u64 at every offset through several
    // refills: the pairing never depends on where a block or buffer ends.
    ChaCha12Rng words(7);
    std::vector<std::uint32_t> w(300);
    for (auto& x : w) x = words.next_u32();
    for (std::size_t offset : {0u, 1u}) {
        ChaCha12Rng g(7);
        for (std::size_t i = 0; i < offset; ++i) g.next_u32();
        for (std::size_t i = offset; i + 1 < w.size(); i += 2)
            ASSERT_EQ(g.next_u64(), w[i] | (std::uint64_t{w[i + 1]} << 32)) << "word " << i;
    }
}

TEST(ChaCha12, FirstUniformDouble) {
    ChaCha12Rng g(0);
    EXPECT_EQ(uniform01(g), 0.7311134158637046);
}

TEST(Xoshiro256PlusPlus, KnownOutputsFromSplitMix64Seeding) {
    struct Case {
        std::uint64_t seed;
        std::uint64_t out[3];
    };
    const Case cases[] = {
        {0, {0x53175d61490b23dfULL, 0x61da6f3dc380d507ULL, 0x5c0fdf91ec9a7bfcULL}},
        {42, {0xd0764d4f4476689fULL, 0x519e4174576f3791ULL, 0xfbe07cfb0c24ed8cULL}},
    };
    for (const Case& c : cases) {
        Xoshiro256PlusPlus g(c.seed);
        for (std::uint64_t want : c.out) EXPECT_EQ(g.next_u64(), want) << "seed " << c.seed;
        Xoshiro256PlusPlus h(c.seed);
        EXPECT_EQ(h.next_u32(), static_cast<std::uint32_t>(c.out[0] >> 32));
    }
}

TEST(BoundedDraw, KnownIndicesOnChaChaStreams) {
    struct Case {
        std::uint64_t seed;
        std::uint64_t below65[5];
        std::uint64_t below1000[5];
    };
    const Case cases[] = {
        {0, {52, 47, 36, 50, 52}, {25, 671, 584, 870, 262}},
        {42, {8, 34, 16, 35, 56}, {636, 990, 405, 969, 34}},
    };
    for (const Case& c : cases) {
        ChaCha12Rng g(c.seed);
        for (std::uint64_t want : c.below65) EXPECT_EQ(uniform_index(g, 65), want);
        for (std::uint64_t want : c.below1000) EXPECT_EQ(uniform_index(g, 1000), want);
    }
}

TEST(BoundedDraw, SecondWordOnlyInTheBiasedZoneAndItsCarry) {
    // w = 3: 0xAAAAAAAA * 3 = 0x1'FFFFFFFE, high half 1, low half above 2^32 - 3,
    // so a second word decides: its product's high half (0 to 2) carries when
    // it brings the low half past 2^32.
    struct Case {
        std::vector<std::uint32_t> words;
        std::uint32_t want;
        std::size_t taken;
    };
    const Case cases[] = {
        {{0xAAAAAAAAu, 0xFFFFFFFFu}, 2, 2},
        {{0xAAAAAAAAu, 0xAAAAAAABu}, 2, 2},
        {{0xAAAAAAAAu, 0xAAAAAAAAu}, 1, 2},
        {{0xAAAAAAAAu, 0u}, 1, 2},
        {{0xFFFFFFFFu}, 2, 1},  // low half exactly 2^32 - 3: not biased
        {{0u}, 0, 1},
    };
    for (const Case& c : cases) {
        ScriptedSource s(c.words);
        EXPECT_EQ(bounded_u32(s, 3), c.want);
        EXPECT_EQ(s.taken(), c.taken);
    }
}

TEST(BoundedDraw, WideRangesUseWholeU64Draws) {
    // A power-of-two width never lands in the biased zone: the result is the
    // draw's top bits and exactly two words are used.
    ScriptedSource s({0x89abcdefu, 0x01234567u});
    EXPECT_EQ(uniform_index(s, std::uint64_t{1} << 40), 0x0123456789abcdefULL >> 24);
    EXPECT_EQ(s.taken(), 2u);

    ScriptedSource t({0xffffffffu});
    EXPECT_EQ(uniform_index(t, 0xffffffffULL), 0xfffffffeu);  // the largest 32-bit width
    EXPECT_EQ(t.taken(), 1u);
}

TEST(BoundedDraw, EmptyRangeIsRefused) {
    ChaCha12Rng g(1);
    try {
        uniform_index(g, 0);
        FAIL() << "no refusal";
    } catch (const RoutineError& e) {
        EXPECT_STREQ(e.what(), "cannot sample empty range");
    }
    EXPECT_THROW(uniform_range(g, 1.0, 1.0), RoutineError);
    EXPECT_THROW(uniform_range(g, 0.0, std::nan("")), RoutineError);
}

TEST(UniformDraws, BitSelection) {
    // All-ones words: the top 53 bits give 1 - 2^-53, the top 52 bits 1 - 2^-52.
    ScriptedSource ones({~0u, ~0u, ~0u, ~0u, ~0u, ~0u});
    EXPECT_EQ(uniform01(ones), 1.0 - 0x1p-53);
    EXPECT_EQ(uniform_range(ones, -7.5, 7.5), (1.0 - 0x1p-52) * 15.0 + -7.5);
    EXPECT_EQ(uniform_open01(ones), 1.0 - 0x1p-53);
    ScriptedSource zeros({});
    EXPECT_EQ(uniform01(zeros), 0.0);
    EXPECT_EQ(uniform_range(zeros, 0.5, 2.5), 0.5);
    EXPECT_EQ(uniform_open01(zeros), 0x1p-53);
}

TEST(StandardNormal, KnownValuesOnChaChaStreams) {
    struct Case {
        std::uint64_t seed;
        double values[4];
    };
    const Case cases[] = {
        {0, {0.7128130103834549, 0.8583314468179001, -2.4362438894664367, 0.1633442588933682}},
        {42, {0.06942791836196335, 0.13293812199412544, 0.26257635737395368, -0.22530087839099155}},
    };
    for (const Case& c : cases) {
        ChaCha12Rng g(c.seed);
        for (double want : c.values) {
            const double got = standard_normal(g);
            EXPECT_NEAR(got, want, std::fabs(want) * 1e-15) << "seed " << c.seed;
        }
    }
}

TEST(StandardNormal, LayersHaveEqualAreaAndTheTailIsReached) {
    const auto& t = detail::ziggurat_tables();
    EXPECT_EQ(t.x[1], detail::ZIGGURAT_R);
    EXPECT_EQ(t.x[256], 0.0);
    const double v = t.x[0] * t.f[1];  // the base rectangle's area
    for (int i = 1; i < 255; ++i) {
        ASSERT_GT(t.x[i], t.x[i + 1]);
        ASSERT_NEAR(t.x[i] * (t.f[i + 1] - t.f[i]), v, v * 1e-9) << "layer " << i;
    }

    // Moments over many draws, and draws beyond R come from the tail method.
    ChaCha12Rng g(3);
    const int n = 400000;
    double sum = 0, sum2 = 0;
    int tail = 0;
    for (int i = 0; i < n; ++i) {
        const double z = standard_normal(g);
        ASSERT_TRUE(std::isfinite(z));
        sum += z;
        sum2 += z * z;
        tail += std::fabs(z) > detail::ZIGGURAT_R;
    }
    EXPECT_NEAR(sum / n, 0.0, 0.01);
    EXPECT_NEAR(sum2 / n, 1.0, 0.01);
    // P(|Z| > R) = 2.58e-4: about 103 of 400000.
    EXPECT_GT(tail, 60);
    EXPECT_LT(tail, 160);
}

TEST(Shuffle, IsADeterministicPermutation) {
    for (std::size_t n : {2u, 3u, 13u, 100u, 5000u}) {
        std::vector<std::uint64_t> a(n), b(n);
        std::iota(a.begin(), a.end(), 0);
        std::iota(b.begin(), b.end(), 0);
        ChaCha12Rng ga(9), gb(9);
        shuffle(ga, std::span(a));
        shuffle(gb, std::span(b));
        EXPECT_EQ(a, b);
        std::vector<std::uint64_t> sorted = a;
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
        EXPECT_EQ(ga.next_u64(), gb.next_u64());
    }
}

TEST(Shuffle, BatchesOfStepsShareOneDraw) {
    // Steps 1..11 share one draw below 2 * 3 * ... * 12 = 479001600, step 12
    // opens a batch below 13 * ... * 19; fewer than two items draw nothing.
    struct Case {
        std::size_t n;
        std::size_t words;
    };
    for (const Case& c :
         {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{12, 1}, Case{13, 2}, Case{19, 2}, Case{20, 3}}) {
        std::vector<int> items(c.n);
        ScriptedSource s({});
        shuffle(s, std::span(items));
        EXPECT_EQ(s.taken(), c.words) << "n = " << c.n;
    }
}

TEST(Shuffle, BatchDigitsAreTakenLowestRadixFirst) {
    // c = 3 in the first batch: step 1 takes 3 mod 2 = 1 (keep), c = 1; step 2
    // takes 1 mod 3 = 1: swap positions 2 and 1. c = 4: step 1 takes 0 (swap
    // 1 and 0), c = 2; step 2 takes 2 (keep).
    const std::uint64_t bound = 479001600;
    struct Case {
        std::uint64_t c;
        std::vector<char> want;
    };
    for (const Case& cs : {Case{3, {'a', 'c', 'b'}}, Case{4, {'b', 'a', 'c'}}, Case{0, {'c', 'a', 'b'}}}) {
        // The smallest word whose product with the bound has cs.c as its high half.
        const auto word = static_cast<std::uint32_t>(((cs.c << 32) + bound - 1) / bound);
        ScriptedSource s({word});
        std::vector<char> items{'a', 'b', 'c'};
        shuffle(s, std::span(items));
        EXPECT_EQ(items, cs.want) << "c = " << cs.c;
        EXPECT_EQ(s.taken(), 1u);
    }
}

}  // namespace
}  // namespace brevanta
