/*
 * Places k centres in an intrinsic_dim-dimensional latent space, scattered around max(1,
 * ceil(sqrt(k))) group centres, and fills the main rows with Gaussian points around their centres.
 * When a group holds two or more types, the last floor(0.2 n) rows lie on quadratic curves between
 * consecutive types of a group. Every latent row is then mapped to dim features through a matrix
 * with orthonormal rows, and small noise is added.
 */
#include <cmath>

#include "core/utils/error.hpp"
#include "core/utils/orthonormal.hpp"
#include "synthetic.hpp"

#include "../utils/parallelism.hpp"

namespace brevanta {

using namespace synthetic_detail;

SyntheticData synth_low_rank(std::uint64_t n, std::uint64_t dim, std::uint64_t intrinsic_dim,
                             std::uint64_t n_clusters, std::uint64_t seed) {
    if (intrinsic_dim > dim) throw RoutineError("Intrinsic dim must be <= embedding dim");
    const std::size_t k = n_clusters;
    const std::size_t id = intrinsic_dim;
    ChaCha12Rng g(seed);
    // id = 4 gives spread 6, so group centres lie in [-6, 6) and types scatter around them with
    // sigma 1.5.
    const double spread = 3.0 * std::sqrt(static_cast<double>(id));
    const double sigma = spread * 0.25;
    const std::size_t groups = group_count(k);
    SyntheticData out = new_data_set(n, dim);

    std::vector<double> group_centres(checked_mul(groups, id));
    for (double& v : group_centres) v = uniform_range(g, -spread, spread);

    std::vector<double> centres(checked_mul(k, id));
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t j = 0; j < id; ++j)
            centres[c * id + j] = group_centres[(c % groups) * id + j] + standard_normal(g) * sigma;

    // Type c belongs to group c mod groups: k = 5 gives groups {0, 3}, {1, 4}, {2} and pairs (0,
    // 3), (1, 4).
    const std::vector<Pair> pairs = group_pairs(k, groups);
    const std::size_t main = n - path_count(n, 0.2, !pairs.empty());

    std::vector<std::uint64_t> labels;
    labels.reserve(main);
    // Equal runs first, then uniform top-ups: main = 80 with k = 3 gives 26 of each and 2 random
    // labels.
    for (std::size_t c = 0; c < k; ++c) labels.insert(labels.end(), main / k, c);
    while (labels.size() < main) labels.push_back(uniform_index(g, k));
    shuffle(g, std::span(labels));

    // Latent values are row-major, id per row, covering both main and trajectory rows.
    std::vector<float> latent(checked_mul(n, id));
    for (std::size_t i = 0; i < main; ++i) {
        check_interrupt_every(i);
        const double* centre = centres.data() + labels[i] * id;
        for (std::size_t j = 0; j < id; ++j)
            latent[i * id + j] = static_cast<float>(standard_normal(g) * 0.3 + centre[j]);
        out.labels[i] = labels[i];
    }

    std::vector<double> control(id);
    for (std::size_t i = main; i < n; ++i) {
        check_interrupt_every(i);
        const auto [a, b] = pairs[uniform_index(g, pairs.size())];
        const double* ca = centres.data() + a * id;
        const double* cb = centres.data() + b * id;
        for (std::size_t j = 0; j < id; ++j)
            control[j] = (standard_normal(g) * sigma) * 0.5 + (ca[j] + cb[j]) * 0.5;
        const double t = uniform01(g);
        // Bernstein weights summing to 1: t = 0.5 gives 0.25, 0.5, 0.25.
        const double wa = (1.0 - t) * (1.0 - t);
        const double wc = (2.0 * (1.0 - t)) * t;
        const double wb = t * t;
        for (std::size_t j = 0; j < id; ++j) {
            const double curve = (wa * ca[j] + wc * control[j]) + wb * cb[j];
            latent[i * id + j] = static_cast<float>(standard_normal(g) * 0.3 + curve);
        }
        out.labels[i] = t < 0.5 ? a : b;
    }

    // Projection with orthonormal rows (modified Gram-Schmidt in single precision).
    std::vector<float> proj(checked_mul(id, dim));
    for (float& v : proj) v = static_cast<float>(standard_normal(g));
    orthonormalise(proj.data(), id, dim);

    // Each output value sums its latent terms in ascending q from zero; the
    // loop runs q outside so that a row's sums advance together.
    std::vector<float> row(dim);
    for (std::size_t i = 0; i < n; ++i) {
        check_interrupt_every(i);
        for (float& v : row) v = 0.0f;
        for (std::size_t q = 0; q < id; ++q) {
            const float lq = latent[i * id + q];
            const float* pq = proj.data() + q * dim;
            for (std::size_t c = 0; c < dim; ++c) row[c] = row[c] + lq * pq[c];
        }
        // Noise of deviation 0.01 is added after projection, so the features are not exactly of
        // rank id.
        for (std::size_t c = 0; c < dim; ++c) row[c] = row[c] + static_cast<float>(standard_normal(g) * 0.01);
        store_row(out.data, i, row.data());
    }
    return out;
}

}  // namespace brevanta
