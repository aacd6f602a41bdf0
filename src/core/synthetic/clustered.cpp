#include <cmath>

#include "synthetic.hpp"

#include "../utils/parallelism.hpp"

namespace brevanta {

namespace synthetic_detail {

void uniform_vector(ChaCha12Rng& g, std::size_t count, double x, double* out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = uniform_range(g, -x, x);
}

std::vector<Pair> nearest_centre_pairs(const std::vector<double>& centres, std::size_t k, std::size_t dim) {
    std::vector<Pair> pairs;
    if (k < 2) return pairs;
    std::vector<std::size_t> nearest(k);
    for (std::size_t i = 0; i < k; ++i) {
        check_interrupt();
        const double* ci = centres.data() + i * dim;
        std::size_t best = k;
        double best_d = 0;
        for (std::size_t j = 0; j < k; ++j) {
            if (j == i) continue;
            const double* cj = centres.data() + j * dim;
            double d = -0.0;
            for (std::size_t q = 0; q < dim; ++q) {
                const double diff = ci[q] - cj[q];
                d += diff * diff;
            }
            if (best == k || d < best_d) {
                best = j;
                best_d = d;
            }
        }
        nearest[i] = best;
        // The pair is already listed only if the other end came first and
        // found this cluster as its nearest.
        if (best < i && nearest[best] == i) continue;
        pairs.emplace_back(i < best ? i : best, i < best ? best : i);
    }
    return pairs;
}

std::vector<std::uint64_t> draw_cluster_labels(ChaCha12Rng& g, std::size_t k, std::size_t m) {
    std::vector<std::uint64_t> labels;
    labels.reserve(m + m / 4);
    const double md = static_cast<double>(m);
    const double kd = static_cast<double>(k);
    for (std::size_t c = 0; c < k; ++c) {
        const double u = uniform_range(g, 0.5, 2.5);
        const auto count = static_cast<std::size_t>((u * md) / (kd * 1.25));
        labels.insert(labels.end(), count, c);
    }
    while (labels.size() < m) labels.push_back(uniform_index(g, k));
    if (labels.size() >= 2) shuffle(g, std::span(labels));
    labels.resize(m);
    return labels;
}

std::size_t group_count(std::size_t k) {
    const auto g = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(k))));
    return g < 1 ? 1 : g;
}

std::vector<Pair> group_pairs(std::size_t k, std::size_t g) {
    std::vector<Pair> pairs;
    for (std::size_t p = 0; p < g; ++p)
        for (std::size_t a = p; a + g < k; a += g) pairs.emplace_back(a, a + g);
    return pairs;
}

std::size_t path_count(std::size_t n, double fraction, bool has_pairs) {
    return has_pairs ? static_cast<std::size_t>(static_cast<double>(n) * fraction) : 0;
}

SyntheticData new_data_set(std::size_t n, std::size_t dim) {
    SyntheticData out;
    out.data.data.assign(checked_mul(n, dim), 0.0f);
    out.data.nrows = n;
    out.data.ncols = dim;
    out.labels.assign(n, 0);
    return out;
}

}  // namespace synthetic_detail

using namespace synthetic_detail;

SyntheticData synth_clustered(std::uint64_t n, std::uint64_t dim, std::uint64_t n_clusters,
                              std::uint64_t seed) {
    const std::size_t k = n_clusters;
    ChaCha12Rng g(seed);
    SyntheticData out = new_data_set(n, dim);

    std::vector<double> centres(checked_mul(k, dim));
    std::vector<double> scales(k);
    for (std::size_t c = 0; c < k; ++c) {
        check_interrupt_every(c);
        uniform_vector(g, dim, 7.5, centres.data() + c * dim);
        scales[c] = uniform_range(g, 0.5, 2.5);
    }

    const std::vector<Pair> pairs = nearest_centre_pairs(centres, k, dim);
    const std::size_t m = n - path_count(n, 0.2, !pairs.empty());
    const std::vector<std::uint64_t> labels = draw_cluster_labels(g, k, m);

    float* data = out.data.data.data();
    for (std::size_t t = 0; t < m; ++t) {
        check_interrupt_every(t);
        const std::size_t c = labels[t];
        const double* centre = centres.data() + c * dim;
        const double scale = scales[c];
        for (std::size_t q = 0; q < dim; ++q)
            data[t + q * n] = static_cast<float>(standard_normal(g) * scale + centre[q]);
        out.labels[t] = c;
    }

    for (std::size_t row = m; row < n; ++row) {
        check_interrupt_every(row);
        const auto [a, b] = pairs[uniform_index(g, pairs.size())];
        const double t = uniform01(g);
        const double w = ((scales[a] + scales[b]) * 0.5) * 0.3;
        const double* ca = centres.data() + a * dim;
        const double* cb = centres.data() + b * dim;
        for (std::size_t q = 0; q < dim; ++q) {
            const double z = standard_normal(g);
            data[row + q * n] = static_cast<float>(z * w + (ca[q] * (1.0 - t) + cb[q] * t));
        }
        out.labels[row] = t < 0.5 ? a : b;
    }
    return out;
}

}  // namespace brevanta
