/*
 * Generates a labelled synthetic embedding set from one seeded ChaCha12 stream. It builds cluster
 * centres grouped into lineages, a shared cone offset, per-cluster orthonormal bases with
 * power-law scales, and extra rows along curves between paired clusters. Rows are built in float
 * and stored by columns. A few shuffled columns then get lineage-dependent offsets, and every row
 * is scaled by a log-normal factor. Every draw comes from the same stream in a fixed order, so
 * reordering any loop changes the data for a given seed.
 */
#include <cmath>
#include <numeric>

#include "synthetic.hpp"

#include "../utils/parallelism.hpp"

namespace brevanta {

using namespace synthetic_detail;

SyntheticData synth_cell_embeddings(std::uint64_t n, std::uint64_t dim, std::uint64_t n_clusters,
                                    std::uint64_t seed) {
    const std::size_t k = n_clusters;
    ChaCha12Rng g(seed);
    const double s = std::sqrt(static_cast<double>(dim));
    const std::size_t lineages = group_count(k);
    const std::size_t r = dim < 10 ? dim : 10;
    const std::size_t rogue = dim < 4 ? dim : 4;
    SyntheticData out = new_data_set(n, dim);

    // The anisotropy cone: one random direction of length 8 sqrt(dim) shared by every cell.
    std::vector<double> cone(dim);
    double sq = 0.0;
    for (double& z : cone) {
        z = standard_normal(g);
        sq += z * z;
    }
    const double len = std::sqrt(sq);
    // The cone is scaled to length 8 sqrt(dim): for dim = 16 it is 32 long.
    for (double& z : cone) z = ((z / len) * 8.0) * s;

    std::vector<double> lineage_centres(checked_mul(lineages, dim));
    for (double& v : lineage_centres) v = uniform_range(g, -s, s);

    std::vector<double> centres(checked_mul(k, dim));
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t j = 0; j < dim; ++j)
            centres[c * dim + j] = lineage_centres[(c % lineages) * dim + j] + (standard_normal(g) * s) * 0.3;

    const std::vector<Pair> pairs = group_pairs(k, lineages);
    const std::vector<ColumnMatrix> bases = local_bases(g, k, dim, r);

    std::vector<double> scales(checked_mul(k, r));
    for (std::size_t c = 0; c < k; ++c) {
        check_interrupt_every(c);
        const double u = uniform_range(g, 0.5, 1.5);
        // Scales fall as u / (m + 1)^0.6, with u drawn once per cluster in [0.5, 1.5). For u = 1
        // the first two directions get 1 and about 0.66.
        for (std::size_t m = 0; m < r; ++m) scales[c * r + m] = u / std::pow(static_cast<double>(m + 1), 0.6);
    }

    std::vector<std::uint64_t> rogue_order(dim);
    std::iota(rogue_order.begin(), rogue_order.end(), std::uint64_t{0});
    shuffle(g, std::span(rogue_order));

    // Rows from main up to n are path rows; labels are drawn only for the first main rows.
    const std::size_t main = n - path_count(n, 0.25, !pairs.empty());
    const std::vector<std::uint64_t> labels = draw_cluster_labels(g, k, main);

    std::vector<float> row(dim);
    // The type's own directions, with power-law scales, added in single precision.
    const auto add_basis_term = [&](std::size_t type) {
        const ColumnMatrix& basis = bases[type];
        for (std::size_t m = 0; m < r; ++m) {
            const auto w = static_cast<float>(standard_normal(g) * scales[type * r + m]);
            const float* col = basis.data.data() + m * dim;
            for (std::size_t j = 0; j < dim; ++j) row[j] = col[j] * w + row[j];
        }
    };

    for (std::size_t i = 0; i < main; ++i) {
        check_interrupt_every(i);
        const std::size_t c = labels[i];
        const double* centre = centres.data() + c * dim;
        for (std::size_t j = 0; j < dim; ++j)
            row[j] = static_cast<float>(standard_normal(g) * 0.05 + (cone[j] + centre[j]));
        add_basis_term(c);
        store_row(out.data, i, row.data());
        out.labels[i] = c;
    }

    std::vector<double> control(dim);
    for (std::size_t i = main; i < n; ++i) {
        check_interrupt_every(i);
        const auto [a, b] = pairs[uniform_index(g, pairs.size())];
        const double* ca = centres.data() + a * dim;
        const double* cb = centres.data() + b * dim;
        for (std::size_t j = 0; j < dim; ++j)
            control[j] = (standard_normal(g) * s) * 0.15 + (ca[j] + cb[j]) * 0.5;
        const double t = uniform01(g);
        const std::size_t type = t < 0.5 ? a : b;
        // These are quadratic Bezier weights that sum to 1. For t = 0.25 they are 0.5625, 0.375
        // and 0.0625, and the row takes type a because t < 0.5.
        const double wa = (1.0 - t) * (1.0 - t);
        const double wc = (2.0 * (1.0 - t)) * t;
        const double wb = t * t;
        for (std::size_t j = 0; j < dim; ++j) {
            const double curve = ((wa * ca[j] + wc * control[j]) + wb * cb[j]) + cone[j];
            row[j] = static_cast<float>(standard_normal(g) * 0.05 + curve);
        }
        add_basis_term(type);
        store_row(out.data, i, row.data());
        out.labels[i] = type;
    }

    // Rogue dimensions: large offsets that grow with the lineage.
    float* data = out.data.data.data();
    // four_s equals 4 s. With dim = 16 each rogue offset is ((l + v) * 0.7 + noise) * 16, so
    // higher lineages and later rogue slots sit further out.
    const double four_s = (s * 8.0) * 0.5;
    for (std::size_t i = 0; i < n; ++i) {
        check_interrupt_every(i);
        const auto v = static_cast<double>(out.labels[i] % lineages);
        for (std::size_t l = 0; l < rogue; ++l) {
            // Storage is column-major with n rows, so entry (i, j) lives at i + j * n.
            float& x = data[i + rogue_order[l] * n];
            x = static_cast<float>(static_cast<double>(x) +
                                   ((static_cast<double>(l) + v) * 0.7 + standard_normal(g)) * four_s);
        }
    }

    // A log-normal scale per cell: all n factors are drawn in row order, then
    // applied column by column.
    std::vector<double> factors(n);
    for (double& f : factors) f = std::exp(standard_normal(g) * 0.3);
    for (std::size_t j = 0; j < dim; ++j) {
        float* col = data + j * n;
        for (std::size_t i = 0; i < n; ++i)
            col[i] = static_cast<float>(static_cast<double>(col[i]) * factors[i]);
    }
    return out;
}

}  // namespace brevanta
