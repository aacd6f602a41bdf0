/*
 * Shuffles every row index of x, takes the first min(n, nrow), and writes each chosen value
 * rounded to single precision plus Box-Muller noise into a column-major result. Two uniforms are
 * drawn per value, column by column within each chosen row.
 */
#include <cmath>
#include <numeric>

#include "synthetic.hpp"

#include "../utils/parallelism.hpp"

namespace brevanta {

template <Real T>
ColumnMatrix synth_query_subsample(const T* x, std::size_t nrow, std::size_t ncol, std::uint64_t n,
                                   std::uint64_t seed) {
    // The generator is seeded with seed + 1000, which wraps for seeds near the top of the 64-bit
    // range.
    ChaCha12Rng g(seed + 1000);
    std::vector<std::uint64_t> order(nrow);
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    shuffle(g, std::span(order));

    const std::size_t m = n < nrow ? static_cast<std::size_t>(n) : nrow;
    ColumnMatrix out;
    out.nrows = m;
    out.ncols = ncol;
    out.data.assign(checked_mul(m, ncol), 0.0f);
    for (std::size_t t = 0; t < m; ++t) {
        check_interrupt_every(t);
        const std::size_t r = order[t];
        for (std::size_t j = 0; j < ncol; ++j) {
            const double u1 = uniform01(g);
            const double u2 = uniform01(g);
            // The cosine branch of Box-Muller: two fresh draws per value.
            const double noise = (std::cos(u2 * 6.283185307179586) * std::sqrt(std::log(u1) * -2.0)) * 0.05;
            const auto value = static_cast<float>(x[r + j * nrow]);
            // The value is rounded to float before the noise is added in double, then the sum is
            // rounded to float again.
            out.data[t + j * m] = static_cast<float>(static_cast<double>(value) + noise);
        }
    }
    return out;
}

template ColumnMatrix synth_query_subsample<float>(const float*, std::size_t, std::size_t, std::uint64_t,
                                                   std::uint64_t);
template ColumnMatrix synth_query_subsample<double>(const double*, std::size_t, std::size_t, std::uint64_t,
                                                    std::uint64_t);

}  // namespace brevanta
