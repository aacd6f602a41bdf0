/*
 * Gives each row a spill cell beside its primary cell under one of three SoarRule alternatives,
 * plus the default rule per metric and its text form. Centroids bundles the centroid rows, their
 * norms and the metric, so every rule measures distance the same way. Nearest reads the two
 * closest centroids per row. Shifted first builds a moved copy of every row and assigns it in one
 * batch. Orthogonal scores each non-primary centroid per row directly. Each row is handled
 * independently in parallel and writes only its own slot of the result.
 */
#include "soar_spill.hpp"

#include <limits>
#include <string>

#include "dist.hpp"
#include "error.hpp"
#include "format.hpp"
#include "k_means_utils.hpp"
#include "parallelism.hpp"

namespace brevanta {

SoarRule default_soar_rule(Dist metric) noexcept {
    if (metric == Dist::Cosine) return soar_rule::Orthogonal{1.0};
    return soar_rule::Shifted{0.5};
}

std::string fmt_soar_rule(const SoarRule& rule) {
    struct Text {
        std::string operator()(const soar_rule::Nearest&) const { return "Nearest"; }
        std::string operator()(const soar_rule::Shifted& r) const {
            return "Shifted { mu: " + format_shortest(r.mu) + " }";
        }
        std::string operator()(const soar_rule::Orthogonal& r) const {
            return "Orthogonal { lambda: " + format_shortest(r.lambda) + " }";
        }
    };
    return std::visit(Text{}, rule);
}

namespace {

// A negative or NaN parameter acts as 0.
double effective(double p) noexcept { return p > 0.0 ? p : 0.0; }

// A zero or NaN norm gives 0 instead of a division by zero, so a zero row scales to the zero
// vector.
template <Real T> T inv_norm(T v) noexcept { return v > T(0) ? T(1) / v : T(0); }

// What every rule measures against: the centroids under the index's metric.
template <Real T> struct Centroids {
    const KernelSet<T>& K;
    const T* rows;
    const T* norms;  // Cosine only
    std::size_t dim;
    std::size_t nlist;
    bool cosine;

    const T* row(std::size_t c) const noexcept { return rows + c * dim; }

    // Squared Euclidean distance, or cosine distance with the given norms.
    T spill_distance(const T* x, T x_norm, std::size_t c) const {
        // Under Cosine the centroid norms are passed in, so no centroid norm is recomputed per
        // row.
        if (!cosine) return K.squared_euclidean(x, row(c), dim);
        return cosine_from_dot(K.dot(x, row(c), dim), x_norm, norms[c]);
    }

    // The nearest centroid other than `excluded`; ties and NaN keep the lower index.
    std::size_t nearest_excluding(const T* x, T x_norm, std::size_t excluded) const {
        // With fewer than two centroids there is no other cell, so the excluded one itself is
        // returned.
        if (nlist < 2) return excluded;
        T best = std::numeric_limits<T>::infinity();
        // Starts at the first index that is not excluded, so even when every distance is NaN or
        // infinite the result differs from `excluded`; e.g. excluded 0, three centroids all NaN
        // gives 1.
        std::size_t label = excluded == 0 ? 1 : 0;
        for (std::size_t c = 0; c < nlist; ++c) {
            if (c == excluded) continue;
            const T d = spill_distance(x, x_norm, c);
            if (d < best) {
                best = d;
                label = c;
            }
        }
        return label;
    }
};

// The two nearest centroids of x by spill distance, nearest first: slots start
// at (+inf, 0), (+inf, 1); a centroid not below the last slot is passed over,
// so a NaN distance lands in the last slot and equal distances keep the lower
// index first.
template <Real T>
std::pair<std::size_t, std::size_t> nearest_two(const T* x, T x_norm, const Centroids<T>& cs) {
    T dist[2] = {std::numeric_limits<T>::infinity(), std::numeric_limits<T>::infinity()};
    std::size_t label[2] = {0, 1};
    for (std::size_t c = 0; c < cs.nlist; ++c) {
        const T d = cs.spill_distance(x, x_norm, c);
        if (d >= dist[1]) continue;
        if (dist[0] > d) {
            dist[1] = dist[0];
            label[1] = label[0];
            dist[0] = d;
            label[0] = c;
        } else {
            dist[1] = d;
            label[1] = c;
        }
    }
    return {label[0], label[1]};
}

}  // namespace

template <Real T>
std::vector<std::uint32_t> assign_spill_centroids(const T* data, const T* norms, std::size_t dim,
                                                  std::size_t n, const T* centroids, const T* centroid_norms,
                                                  std::size_t nlist, std::span<const std::size_t> primary,
                                                  const SoarRule& rule, Dist metric) {
    if (primary.size() < n) throw InternalError("fewer primary cells than rows");
    for (std::size_t i = 0; i < n; ++i)
        if (primary[i] >= nlist) throw InternalError("primary cell outside the centroids");
    std::vector<std::uint32_t> spill(n, 0);
    // Checked before the metric, so a single cell returns the primary cells even under Manhattan,
    // since no distance is needed.
    if (nlist <= 1) {
        for (std::size_t i = 0; i < n; ++i) spill[i] = static_cast<std::uint32_t>(primary[i]);
        return spill;
    }
    if (metric == Dist::Manhattan) throw InternalError("spill cells under Manhattan distance");
    const bool cosine = metric == Dist::Cosine;
    const Centroids<T> cs{kernels<T>(), centroids, centroid_norms, dim, nlist, cosine};
    // Outside Cosine the row norms are never read, so `norms` is used only when the metric is
    // Cosine.
    const auto row_norm = [&](std::size_t i) { return cosine ? norms[i] : T(1); };

    if (std::holds_alternative<soar_rule::Nearest>(rule)) {
        parallel_for_each(n, [&](std::size_t i) {
            const T* x = data + i * dim;
            const auto [first, second] = nearest_two(x, row_norm(i), cs);
            std::size_t label = first == primary[i] ? second : first;
            // When neither slot names another cell, a full scan that skips the primary cell makes
            // the spill cell differ from it.
            if (label == primary[i]) label = cs.nearest_excluding(x, row_norm(i), primary[i]);
            spill[i] = static_cast<std::uint32_t>(label);
        });
        return spill;
    }

    if (const auto* shifted = std::get_if<soar_rule::Shifted>(&rule)) {
        // With mu at 0 the moved row is the row itself, and the rule behaves like Nearest. With mu
        // 0.5 the moved row is 1.5 x - 0.5 c.
        const T mu = static_cast<T>(effective(shifted->mu));
        const T one_plus_mu = T(1) + mu;
        // The whole moved copy, n by dim values, is held at once so it can be assigned in one
        // batch.
        std::vector<T> moved(checked_mul(n, dim), T(0));
        parallel_for_each(n, [&](std::size_t i) {
            const T* x = data + i * dim;
            const T* c = cs.row(primary[i]);
            const T sx = cosine ? inv_norm(norms[i]) : T(1);
            const T sc = cosine ? inv_norm(centroid_norms[primary[i]]) : T(1);
            T* out = moved.data() + i * dim;
            for (std::size_t j = 0; j < dim; ++j) out[j] = (x[j] * sx) * one_plus_mu - (c[j] * sc) * mu;
        });
        std::vector<T> moved_norms =
            cosine ? collect_row_norms(moved.data(), n, dim) : std::vector<T>(n, T(1));
        const std::vector<std::uint64_t> labels =
            assign_to_centroids(moved.data(), dim, n, centroids, centroid_norms, nlist, metric);
        parallel_for_each(n, [&](std::size_t i) {
            std::size_t label = labels[i];
            // A moved row whose nearest centroid is still its primary one falls back to the
            // nearest other centroid of the moved row.
            if (label == primary[i])
                label = cs.nearest_excluding(moved.data() + i * dim, moved_norms[i], primary[i]);
            spill[i] = static_cast<std::uint32_t>(label);
        });
        return spill;
    }

    // Only Orthogonal is left at this point.
    const T lambda = static_cast<T>(effective(std::get<soar_rule::Orthogonal>(rule).lambda));
    const KernelSet<T>& K = cs.K;
    // Each worker keeps one dim-wide buffer u and reuses it for every row it handles.
    parallel_for_with_state(
        n, [&] { return std::vector<T>(dim, T(0)); },
        [&](std::vector<T>& u, std::size_t i) {
            const T* x = data + i * dim;
            const std::size_t p = primary[i];
            const T* cp = cs.row(p);
            const T sx = cosine ? inv_norm(norms[i]) : T(1);
            const T sp = cosine ? inv_norm(centroid_norms[p]) : T(1);
            // Under Cosine the residual is taken between the unit row and the unit primary
            // centroid.
            for (std::size_t j = 0; j < dim; ++j) u[j] = cosine ? x[j] * sx - cp[j] * sp : x[j] - cp[j];
            const T r_norm = K.l2_norm(u.data(), dim);
            // A zero residual (a row equal to its centroid) leaves u all zeros. Every gap is then
            // 0, and the score is the distance alone.
            for (std::size_t j = 0; j < dim; ++j) u[j] = r_norm > T(0) ? u[j] / r_norm : T(0);
            const T a = K.dot(x, u.data(), dim) * sx;
            T best = std::numeric_limits<T>::infinity();
            // Starting at the first non-primary index keeps the result different from p even if
            // every score is NaN.
            std::size_t label = p == 0 ? 1 : 0;
            for (std::size_t c = 0; c < nlist; ++c) {
                if (c == p) continue;
                const T* ck = cs.row(c);
                T d, b;
                if (cosine) {
                    const T sk = inv_norm(centroid_norms[c]);
                    // 2 - 2 cos is the squared Euclidean distance between the unit vectors; e.g.
                    // cos 0.5 gives d = 1.
                    d = T(2) - T(2) * K.dot(x, ck, dim) * sx * sk;
                    b = K.dot(ck, u.data(), dim) * sk;
                } else {
                    d = K.squared_euclidean(x, ck, dim);
                    b = K.dot(ck, u.data(), dim);
                }
                const T gap = a - b;
                // Example: lambda 1, d 0.4, a 0.3, b 0.1 gives 0.04 + 0.4 = 0.44. A lower score
                // wins, and ties keep the lower index.
                const T score = lambda * (gap * gap) + d;
                if (score < best) {
                    best = score;
                    label = c;
                }
            }
            spill[i] = static_cast<std::uint32_t>(label);
        });
    return spill;
}

// The template is defined in this source file, so it is instantiated here for float and double for
// other files to link against.
#define BREVANTA_SOAR_SPILL(T)                                                                               \
    template std::vector<std::uint32_t> assign_spill_centroids<T>(                                           \
        const T*, const T*, std::size_t, std::size_t, const T*, const T*, std::size_t,                       \
        std::span<const std::size_t>, const SoarRule&, Dist);
BREVANTA_SOAR_SPILL(float)
BREVANTA_SOAR_SPILL(double)
#undef BREVANTA_SOAR_SPILL

}  // namespace brevanta
