#pragma once
// The seeded random streams of the engine and the draws made from them. The
// exact sequence of every stream is part of the behaviour (a seed must give the
// same index and the same data on every platform), so nothing here comes from
// <random>, whose distributions differ between standard libraries.
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace brevanta {

// ChaCha with 12 rounds: 32-byte key, 64-bit block counter, 64-bit stream id
// (always 0). Words are served in keystream order, so a 64-bit draw that
// straddles two blocks is simply the last word of one and the first of the next.
class ChaCha12Rng {
public:
    // The key is eight PCG32 outputs started from the seed, little-endian.
    explicit ChaCha12Rng(std::uint64_t seed) noexcept;

    std::uint32_t next_u32() noexcept {
        if (index_ == BUFFER_WORDS) refill();
        return buffer_[index_++];
    }
    // Two consecutive words, the first as the low half.
    std::uint64_t next_u64() noexcept {
        const std::uint64_t lo = next_u32();
        const std::uint64_t hi = next_u32();
        return lo | (hi << 32);
    }

private:
    static constexpr std::size_t BLOCKS = 4;
    static constexpr std::size_t BUFFER_WORDS = 16 * BLOCKS;

    void refill() noexcept;

    std::uint32_t key_[8];
    std::uint64_t counter_ = 0;
    std::uint32_t buffer_[BUFFER_WORDS];
    std::size_t index_ = BUFFER_WORDS;
};

// One SplitMix64 step: advances the state by the golden-ratio increment and
// returns the mixed value.
std::uint64_t splitmix64_next(std::uint64_t& state) noexcept;

class Xoshiro256PlusPlus {
public:
    // The four state words are the first four SplitMix64 outputs from the seed.
    explicit Xoshiro256PlusPlus(std::uint64_t seed) noexcept;

    std::uint64_t next_u64() noexcept {
        const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    // The high half of a 64-bit output: the low bits of xoshiro are its weakest.
    std::uint32_t next_u32() noexcept { return static_cast<std::uint32_t>(next_u64() >> 32); }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s_[4];
};

// The calling thread's own generator, seeded once from the operating system:
// for the choices that no caller's seed governs.
Xoshiro256PlusPlus& thread_generator();

template <class G>
concept RandomSource = requires(G& g) {
    { g.next_u32() } -> std::same_as<std::uint32_t>;
    { g.next_u64() } -> std::same_as<std::uint64_t>;
};

// Uniform integer in [0, w), w >= 1: the high half of one widening multiply,
// and when the low half lies in the biased zone one more draw whose product's
// high half may carry into the result. Exactly one or two draws.
template <RandomSource G> std::uint32_t bounded_u32(G& g, std::uint32_t w) noexcept {
    const std::uint64_t p = static_cast<std::uint64_t>(g.next_u32()) * w;
    std::uint32_t result = static_cast<std::uint32_t>(p >> 32);
    const auto lo = static_cast<std::uint32_t>(p);
    if (lo > 0u - w) {
        const auto hi2 = static_cast<std::uint32_t>((static_cast<std::uint64_t>(g.next_u32()) * w) >> 32);
        result += static_cast<std::uint32_t>(static_cast<std::uint32_t>(lo + hi2) < lo);
    }
    return result;
}

template <RandomSource G> std::uint64_t bounded_u64(G& g, std::uint64_t w) noexcept {
    __extension__ using U128 = unsigned __int128;
    const U128 p = static_cast<U128>(g.next_u64()) * w;
    std::uint64_t result = static_cast<std::uint64_t>(p >> 64);
    const auto lo = static_cast<std::uint64_t>(p);
    if (lo > 0u - w) {
        const auto hi2 = static_cast<std::uint64_t>((static_cast<U128>(g.next_u64()) * w) >> 64);
        result += static_cast<std::uint64_t>(lo + hi2 < lo);
    }
    return result;
}

// Throws RoutineError("cannot sample empty range").
[[noreturn]] void throw_empty_range();

// Uniform index in [0, w): 32-bit draws below 2^32, 64-bit draws above. An
// empty range is refused with "cannot sample empty range".
template <RandomSource G> std::uint64_t uniform_index(G& g, std::uint64_t w) {
    if (w == 0) throw_empty_range();
    if (w < (std::uint64_t{1} << 32)) return bounded_u32(g, static_cast<std::uint32_t>(w));
    return bounded_u64(g, w);
}

// Uniform double in [0, 1) from the top 53 bits of one 64-bit draw.
template <RandomSource G> double uniform01(G& g) noexcept {
    return static_cast<double>(g.next_u64() >> 11) * 0x1p-53;
}

// Uniform double in (0, 1): the top 52 bits as the odd multiple (2m + 1) * 2^-53,
// so neither end can occur (the tail of the normal takes logarithms of it).
template <RandomSource G> double uniform_open01(G& g) noexcept {
    return static_cast<double>(((g.next_u64() >> 12) << 1) | 1) * 0x1p-53;
}

// Uniform double in [lo, hi): lo + (hi - lo) * f with f from the top 52 bits of
// one 64-bit draw. Refuses unless lo < hi, with "cannot sample empty range".
template <RandomSource G> double uniform_range(G& g, double lo, double hi) {
    if (!(lo < hi)) throw_empty_range();
    const double f = static_cast<double>(g.next_u64() >> 12) * 0x1p-52;
    return f * (hi - lo) + lo;
}

namespace detail {
struct ZigguratTables {
    double x[257];  // layer edges, x[0] the base strip's virtual width, x[1] = R, x[256] = 0
    double f[257];  // exp(-x^2 / 2) at each edge
};
const ZigguratTables& ziggurat_tables() noexcept;
inline constexpr double ZIGGURAT_R = 3.654152885361008796;
}  // namespace detail

// Standard normal in double precision: the 256-layer ziggurat with one 64-bit
// draw per attempt. Its low 8 bits pick the layer and its top 52 bits make
// u = m * 2^-51 - 1 in [-1, 1); x = u * x[i] is taken at once when |x| lies
// under the next layer's edge. Otherwise the base layer goes to the tail and
// the others to the wedge test, which costs one more uniform double.
template <RandomSource G> double standard_normal(G& g) noexcept {
    const detail::ZigguratTables& t = detail::ziggurat_tables();
    for (;;) {
        const std::uint64_t bits = g.next_u64();
        const std::size_t i = static_cast<std::size_t>(bits & 0xff);
        const double u = static_cast<double>(bits >> 12) * 0x1p-51 - 1.0;
        const double x = u * t.x[i];
        if ((x < 0 ? -x : x) < t.x[i + 1]) return x;
        if (i == 0) {
            // Marsaglia's tail: exponential proposals beyond R, accepted with
            // the normal's relative density.
            double tx = 1.0;
            double ty = 0.0;
            while (-2.0 * ty < tx * tx) {
                const double a = uniform_open01(g);
                const double b = uniform_open01(g);
                tx = std::log(a) / detail::ZIGGURAT_R;
                ty = std::log(b);
            }
            return u < 0.0 ? tx - detail::ZIGGURAT_R : detail::ZIGGURAT_R - tx;
        }
        if (t.f[i + 1] + (t.f[i] - t.f[i + 1]) * uniform01(g) < std::exp(-x * x / 2.0)) return x;
    }
}

// In-place uniform shuffle, forward Fisher-Yates: step i swaps position i with
// a j drawn uniformly from [0, i]. Below 2^32 - 1 items the j are drawn in
// batches: one bounded draw c in [0, (i+1)(i+2)...(i+r)), the largest such
// product below 2^32, is split into the r digits of a mixed-radix number,
// j = c mod (i+1), c = c div (i+1), the last step of a batch taking c itself.
// Fewer than two items draw nothing.
template <RandomSource G, class T> void shuffle(G& g, std::span<T> items) {
    const std::size_t n = items.size();
    if (n < 2) return;
    if (n < 0xFFFFFFFFu) {
        std::uint32_t chunk = 0;
        std::uint32_t remaining = 0;
        for (std::size_t i = 1; i < n; ++i) {
            const auto radix = static_cast<std::uint32_t>(i + 1);
            if (remaining == 0) {
                std::uint64_t bound = radix;
                std::uint32_t count = 1;
                for (std::uint64_t next = std::uint64_t{radix} + 1; bound * next <= 0xFFFFFFFFu;
                     ++next, ++count)
                    bound *= next;
                chunk = bounded_u32(g, static_cast<std::uint32_t>(bound));
                remaining = count;
            }
            std::uint32_t j;
            if (--remaining == 0) {
                j = chunk;
            } else {
                j = chunk % radix;
                chunk /= radix;
            }
            using std::swap;
            swap(items[i], items[j]);
        }
    } else {
        for (std::size_t i = 1; i < n; ++i) {
            const auto j = static_cast<std::size_t>(uniform_index(g, std::uint64_t{i} + 1));
            using std::swap;
            swap(items[i], items[j]);
        }
    }
}

// One seed per tree, in tree order: the next `count` 64-bit outputs of a
// forest's generator. Each tree then draws only from its own seed, so a
// forest is the same whichever worker builds which tree.
template <RandomSource G> std::vector<std::uint64_t> draw_tree_seeds(G& g, std::uint64_t count) {
    std::vector<std::uint64_t> seeds;
    seeds.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t t = 0; t < count; ++t) seeds.push_back(g.next_u64());
    return seeds;
}

}  // namespace brevanta
