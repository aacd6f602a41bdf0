#include "rng.hpp"

#include <cmath>
#include <random>

#include "error.hpp"

namespace brevanta {

namespace {

constexpr std::uint32_t CHACHA_CONSTANTS[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

// Four lanes, one per block: the four blocks of a refill run through the
// rounds side by side, which the compiler maps onto vector registers on any
// target without naming an instruction set.
using Lanes = std::uint32_t __attribute__((vector_size(16)));

inline Lanes rotl(Lanes v, int k) { return (v << k) | (v >> (32 - k)); }

inline void quarter_round(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
    a += b;
    d = rotl(d ^ a, 16);
    c += d;
    b = rotl(b ^ c, 12);
    a += b;
    d = rotl(d ^ a, 8);
    c += d;
    b = rotl(b ^ c, 7);
}

}  // namespace

ChaCha12Rng::ChaCha12Rng(std::uint64_t seed) noexcept {
    // PCG32 (XSH RR) steps from the seed fill the key, one output per key word.
    std::uint64_t state = seed;
    for (std::uint32_t& word : key_) {
        state = state * 6364136223846793005ULL + 11634580027462260723ULL;
        const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        const auto rot = static_cast<unsigned>(state >> 59);
        word = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
    }
    for (std::uint32_t& w : buffer_) w = 0;
}

void ChaCha12Rng::refill() noexcept {
    Lanes input[16];
    for (int w = 0; w < 4; ++w) input[w] = Lanes{} + CHACHA_CONSTANTS[w];
    for (int w = 0; w < 8; ++w) input[4 + w] = Lanes{} + key_[w];
    for (std::size_t b = 0; b < BLOCKS; ++b) {
        const std::uint64_t counter = counter_ + b;
        input[12][b] = static_cast<std::uint32_t>(counter);
        input[13][b] = static_cast<std::uint32_t>(counter >> 32);
    }
    input[14] = Lanes{};
    input[15] = Lanes{};

    Lanes x[16];
    for (int w = 0; w < 16; ++w) x[w] = input[w];
    for (int round = 0; round < 6; ++round) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    for (int w = 0; w < 16; ++w) {
        const Lanes out = x[w] + input[w];
        for (std::size_t b = 0; b < BLOCKS; ++b) buffer_[b * 16 + static_cast<std::size_t>(w)] = out[b];
    }
    counter_ += BLOCKS;
    index_ = 0;
}

std::uint64_t splitmix64_next(std::uint64_t& state) noexcept {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

Xoshiro256PlusPlus::Xoshiro256PlusPlus(std::uint64_t seed) noexcept {
    std::uint64_t state = seed;
    for (std::uint64_t& word : s_) word = splitmix64_next(state);
}

void throw_empty_range() { throw RoutineError("cannot sample empty range"); }

namespace detail {

namespace {

// Doornik's construction (2005) for 256 layers of equal area V under the
// unnormalised density f(x) = exp(-x^2 / 2), with R = x[1] the start of the
// tail and V = 0.00492867323399, his value for this R (R f(R) plus the tail's
// area, to 12 digits; the streams are defined by this V, not by a more precise
// area). x[0] = V / f(R) is the width of a rectangle of area V standing in for
// the base layer with its tail; each further edge follows from the one below,
// x[i] = f^-1(V / x[i-1] + f(x[i-1])) with f^-1(y) = sqrt(-2 ln y), up to
// x[255]; the top edge x[256] is 0. f[i] = f(x[i]) caches the density there.
ZigguratTables build_ziggurat_tables() noexcept {
    ZigguratTables t{};
    const double r = ZIGGURAT_R;
    const auto f = [](double x) { return std::exp(-x * x / 2.0); };
    const double v = 0.00492867323399;
    t.x[0] = v / f(r);
    t.x[1] = r;
    for (int i = 2; i < 256; ++i) t.x[i] = std::sqrt(-2.0 * std::log(v / t.x[i - 1] + f(t.x[i - 1])));
    t.x[256] = 0.0;
    for (int i = 0; i <= 256; ++i) t.f[i] = f(t.x[i]);
    return t;
}

}  // namespace

const ZigguratTables& ziggurat_tables() noexcept {
    static const ZigguratTables tables = build_ziggurat_tables();
    return tables;
}

}  // namespace detail

Xoshiro256PlusPlus& thread_generator() {
    thread_local Xoshiro256PlusPlus gen([] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) | rd();
    }());
    return gen;
}

}  // namespace brevanta
