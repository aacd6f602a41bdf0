/*
 * Builds n points around k well-separated centres, each main point made of small isotropic noise,
 * a term along a basis shared by every cluster and a term along its own cluster's local basis;
 * when k ≥ 2 the last floor(0.2 n) rows lie on bridges between nearest centres instead. All values
 * come from one stream in a fixed order: centres, shared basis, local bases, local scales, labels,
 * main rows, then bridge rows, so moving any draw changes every later value. cor_strength splits
 * the weight between the two bases: c = 0.25 gives a shared weight of 0.5 and a local weight of
 * about 0.866.
 */
#include <cmath>
#include <string>

#include "core/utils/error.hpp"
#include "synthetic.hpp"

#include "../utils/parallelism.hpp"

namespace brevanta {

using namespace synthetic_detail;

namespace {

// Redraws allowed for one centre before the request is refused: once the
// centres already placed leave no room (four centres on a line of length 4
// that must lie 1.6 apart), no candidate would ever be accepted.
constexpr std::size_t MAX_CENTRE_REDRAWS = 100'000;

// Each centre is drawn uniformly in [-s, s)^dim and redrawn until its squared distance to every
// earlier centre is at least (0.8 s)^2; earlier centres are never moved, and after 100,001
// rejected candidates the call throws.
std::vector<double> separated_centres(ChaCha12Rng& g, std::size_t k, std::size_t dim, double s) {
    std::vector<double> centres(checked_mul(k, dim));
    const double min_sq = (s * 0.8) * (s * 0.8);
    for (std::size_t c = 0; c < k; ++c) {
        check_interrupt_every(c);
        double* cand = centres.data() + c * dim;
        for (std::size_t draws = 0;; ++draws) {
            if (draws > MAX_CENTRE_REDRAWS)
                throw RoutineError("could not place " + std::to_string(k) +
                                   " well-separated cluster centres in " + std::to_string(dim) +
                                   " dimensions");
            uniform_vector(g, dim, s, cand);
            bool too_close = false;
            for (std::size_t p = 0; p < c && !too_close; ++p) {
                const double* other = centres.data() + p * dim;
                double d = -0.0;
                for (std::size_t q = 0; q < dim; ++q) {
                    const double diff = cand[q] - other[q];
                    d += diff * diff;
                }
                too_close = d < min_sq;
            }
            if (!too_close) break;
        }
    }
    return centres;
}

// row[q] += single(basis(q, j) * coefficient), in single precision.
void add_direction(float* row, const ColumnMatrix& basis, std::size_t j, float coefficient) {
    // Column j of the column-major basis starts at j * nrows, and nrows is the feature count.
    const float* col = basis.data.data() + j * basis.nrows;
    for (std::size_t q = 0; q < basis.nrows; ++q) row[q] = col[q] * coefficient + row[q];
}

}  // namespace

SyntheticData synth_correlated(std::uint64_t n, std::uint64_t dim, std::uint64_t n_clusters,
                               double cor_strength, std::uint64_t seed) {
    const std::size_t k = n_clusters;
    ChaCha12Rng g(seed);
    SyntheticData out = new_data_set(n, dim);
    // s grows with the square root of dim: dim = 16 gives s = 8, centres in [-8, 8) at least 6.4
    // apart, shared scales from 0.8 down and noise 0.08.
    const double s = 2.0 * std::sqrt(static_cast<double>(dim));
    // At most 32 shared and 16 local directions; fewer when dim is smaller.
    const std::size_t r = dim < 32 ? dim : 32;
    const std::size_t l = dim < 16 ? dim : 16;

    const std::vector<double> centres = separated_centres(g, k, dim, s);

    const ColumnMatrix shared = random_orthonormal_basis(g, dim, r);
    std::vector<double> shared_scales(r);
    // Shared scales fall as 1/(j+1): s/10 for the first direction, s/20 for the second.
    for (std::size_t j = 0; j < r; ++j) shared_scales[j] = (s / 10.0) / static_cast<double>(j + 1);

    const std::vector<ColumnMatrix> local = local_bases(g, k, dim, l);
    std::vector<double> local_scales(checked_mul(k, l));
    for (std::size_t c = 0; c < k; ++c) {
        check_interrupt_every(c);
        // Each cluster draws one base in [0.03 s, 0.1 s), which its l local scales divide by 1, 2,
        // 3 and so on.
        const double base = (uniform_range(g, 0.3, 1.0) * s) / 10.0;
        for (std::size_t j = 0; j < l; ++j) local_scales[c * l + j] = base / static_cast<double>(j + 1);
    }

    // Pairs come from the centres alone and draw nothing; they are empty only when k < 2, and then
    // m = n.
    const std::vector<Pair> pairs = nearest_centre_pairs(centres, k, dim);
    const std::size_t m = n - path_count(n, 0.2, !pairs.empty());
    const std::vector<std::uint64_t> labels = draw_cluster_labels(g, k, m);

    // NaN stays NaN through the clamp, and so does every value it weighs.
    const double c = cor_strength < 0.0 ? 0.0 : (cor_strength > 1.0 ? 1.0 : cor_strength);
    // alpha² + beta² = 1 for any c in [0, 1], so the two terms share a fixed total weight.
    const double alpha = std::sqrt(c);
    const double beta = std::sqrt(1.0 - c);
    const double noise = s / 100.0;

    std::vector<float> row(dim);
    // Reads row and g by reference, so each call adds r coefficient draws to the current row at
    // that point in the stream.
    const auto add_shared_term = [&] {
        for (std::size_t j = 0; j < r; ++j) {
            const auto coef = static_cast<float>((standard_normal(g) * shared_scales[j]) * alpha);
            add_direction(row.data(), shared, j, coef);
        }
    };

    for (std::size_t t = 0; t < m; ++t) {
        check_interrupt_every(t);
        const std::size_t lab = labels[t];
        const double* centre = centres.data() + lab * dim;
        for (std::size_t q = 0; q < dim; ++q)
            row[q] = static_cast<float>(standard_normal(g) * noise + centre[q]);
        add_shared_term();
        for (std::size_t j = 0; j < l; ++j) {
            const auto coef = static_cast<float>((standard_normal(g) * local_scales[lab * l + j]) * beta);
            add_direction(row.data(), local[lab], j, coef);
        }
        store_row(out.data, t, row.data());
        out.labels[t] = lab;
    }

    for (std::size_t i = m; i < n; ++i) {
        check_interrupt_every(i);
        // pairs is non-empty here, because rows past m exist only when path_count saw at least one
        // pair.
        const auto [a, b] = pairs[uniform_index(g, pairs.size())];
        const double t = uniform01(g);
        // Without features (dim = 0) there are no local scales and nothing to widen.
        const double w = l == 0 ? 0.0 : ((local_scales[a * l] + local_scales[b * l]) * 0.5) * 0.3;
        const double* ca = centres.data() + a * dim;
        const double* cb = centres.data() + b * dim;
        for (std::size_t q = 0; q < dim; ++q) {
            const double z = standard_normal(g);
            row[q] = static_cast<float>(z * w + (ca[q] * (1.0 - t) + cb[q] * t));
        }
        // Bridge rows get the shared term but no local term.
        add_shared_term();
        store_row(out.data, i, row.data());
        // The label is the nearer end: t = 0.3 gives a.
        out.labels[i] = t < 0.5 ? a : b;
    }
    return out;
}

}  // namespace brevanta
