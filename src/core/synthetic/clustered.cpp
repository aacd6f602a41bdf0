#include <algorithm>
#include <cmath>
#include <new>

#if defined(__linux__)
#include <unistd.h>
#endif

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

namespace {

// The centres and scales of the clusters that a call's rows use.
struct Clusters {
    std::size_t dim = 0;
    std::vector<double> centres;  // dim values per kept cluster
    std::vector<double> scales;
    // The kept clusters, ascending; empty when every cluster is kept.
    std::vector<std::uint64_t> kept;

    std::size_t slot(std::uint64_t c) const {
        if (kept.empty()) return c;
        return static_cast<std::size_t>(std::lower_bound(kept.begin(), kept.end(), c) - kept.begin());
    }
    const double* centre(std::uint64_t c) const { return centres.data() + slot(c) * dim; }
    double scale(std::uint64_t c) const { return scales[slot(c)]; }
};

// Every cluster: the bridges run between nearest centres, which all of them
// decide. Their centres, scales, nearest neighbours and pairs are held at
// once, so a count that cannot fit in the machine's memory fails before any
// is drawn, rather than after filling it.
Clusters draw_every_cluster(ChaCha12Rng& g, std::size_t k, std::size_t dim) {
#if defined(__linux__)
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    std::size_t per_cluster = 0, bytes = 0;
    if (pages > 0 && page > 0 &&
        (__builtin_add_overflow(dim, std::size_t{2}, &per_cluster) ||
         __builtin_mul_overflow(per_cluster, sizeof(double), &per_cluster) ||
         __builtin_add_overflow(per_cluster, sizeof(Pair), &per_cluster) ||
         __builtin_mul_overflow(per_cluster, k, &bytes) ||
         bytes / static_cast<std::size_t>(page) > static_cast<std::size_t>(pages)))
        throw std::bad_alloc();
#endif
    Clusters cl;
    cl.dim = dim;
    cl.centres.resize(checked_mul(k, dim));
    cl.scales.resize(k);
    for (std::size_t c = 0; c < k; ++c) {
        check_interrupt_every(c);
        uniform_vector(g, dim, 7.5, cl.centres.data() + c * dim);
        cl.scales[c] = uniform_range(g, 0.5, 2.5);
    }
    return cl;
}

// Without bridges only the labelled clusters' centres are read: the draws of
// all k are made (the labels come after them in the stream) and those of the
// clusters in `labels` are drawn again from a copy of the generator and kept.
// The memory then follows the rows, however many clusters there are.
Clusters draw_labelled_clusters(const ChaCha12Rng& at_centres, std::size_t dim,
                                const std::vector<std::uint64_t>& labels) {
    Clusters cl;
    cl.dim = dim;
    cl.kept = labels;
    std::sort(cl.kept.begin(), cl.kept.end());
    cl.kept.erase(std::unique(cl.kept.begin(), cl.kept.end()), cl.kept.end());
    cl.centres.resize(checked_mul(cl.kept.size(), dim));
    cl.scales.resize(cl.kept.size());
    ChaCha12Rng g = at_centres;
    std::vector<double> skipped(dim);
    std::size_t next = 0;
    for (std::uint64_t c = 0; next < cl.kept.size(); ++c) {
        check_interrupt_every(c);
        const bool keep = cl.kept[next] == c;
        uniform_vector(g, dim, 7.5, keep ? cl.centres.data() + next * dim : skipped.data());
        const double scale = uniform_range(g, 0.5, 2.5);
        if (keep) cl.scales[next++] = scale;
    }
    return cl;
}

// Moves the generator past the k clusters' centre and scale draws.
void skip_clusters(ChaCha12Rng& g, std::size_t k, std::size_t dim) {
    for (std::size_t c = 0; c < k; ++c) {
        check_interrupt_every(c);
        for (std::size_t q = 0; q <= dim; ++q) g.next_u64();
    }
}

}  // namespace

SyntheticData synth_clustered(std::uint64_t n, std::uint64_t dim, std::uint64_t n_clusters,
                              std::uint64_t seed) {
    const std::size_t k = n_clusters;
    ChaCha12Rng g(seed);
    SyntheticData out = new_data_set(n, dim);

    // Two clusters or more always give a pair of nearest centres.
    const std::size_t m = n - path_count(n, 0.2, k >= 2);
    Clusters clusters;
    std::vector<Pair> pairs;
    std::vector<std::uint64_t> labels;
    if (m < n) {
        clusters = draw_every_cluster(g, k, dim);
        pairs = nearest_centre_pairs(clusters.centres, k, dim);
        labels = draw_cluster_labels(g, k, m);
    } else {
        const ChaCha12Rng at_centres = g;
        skip_clusters(g, k, dim);
        labels = draw_cluster_labels(g, k, m);
        clusters = draw_labelled_clusters(at_centres, dim, labels);
    }

    float* data = out.data.data.data();
    for (std::size_t t = 0; t < m; ++t) {
        check_interrupt_every(t);
        const std::size_t c = labels[t];
        const double* centre = clusters.centre(c);
        const double scale = clusters.scale(c);
        for (std::size_t q = 0; q < dim; ++q)
            data[t + q * n] = static_cast<float>(standard_normal(g) * scale + centre[q]);
        out.labels[t] = c;
    }

    for (std::size_t row = m; row < n; ++row) {
        check_interrupt_every(row);
        const auto [a, b] = pairs[uniform_index(g, pairs.size())];
        const double t = uniform01(g);
        const double w = ((clusters.scale(a) + clusters.scale(b)) * 0.5) * 0.3;
        const double* ca = clusters.centre(a);
        const double* cb = clusters.centre(b);
        for (std::size_t q = 0; q < dim; ++q) {
            const double z = standard_normal(g);
            data[row + q * n] = static_cast<float>(z * w + (ca[q] * (1.0 - t) + cb[q] * t));
        }
        out.labels[row] = t < 0.5 ? a : b;
    }
    return out;
}

}  // namespace brevanta
