#pragma once
// The spill rule of the SOAR index and the second ("spill") cell it gives every
// row beside the row's primary cell, chosen against trained centroids.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "input.hpp"

namespace brevanta {

namespace soar_rule {
// The nearest centroid other than the primary one.
struct Nearest {};
// The centroid nearest to the row pushed away from its primary centroid,
// (1 + mu) x - mu c.
struct Shifted {
    double mu;
};
// The centroid with the smallest distance plus lambda times the squared
// difference of the projections on the row's unit primary residual.
struct Orthogonal {
    double lambda;
};
}  // namespace soar_rule

// Variant order is the number under which the rule is stored. Parameters are
// kept as given (negative or NaN included); the spill assignment uses 0 for them.
using SoarRule = std::variant<soar_rule::Nearest, soar_rule::Shifted, soar_rule::Orthogonal>;

// Orthogonal { lambda: 1.0 } under Cosine, Shifted { mu: 0.5 } otherwise.
SoarRule default_soar_rule(Dist metric) noexcept;

// "Nearest", "Shifted { mu: 0.5 }", "Orthogonal { lambda: 1.0 }": the parameter
// in its shortest round-trip form.
std::string fmt_soar_rule(const SoarRule& rule);

// The spill cell of every row (32 bits each, row order). data: n rows of dim
// values; norms: the rows' L2 norms (read under Cosine only); centroid_norms:
// the centroids' L2 norms (Cosine only); primary: each row's cell, below nlist.
// With nlist >= 2 every spill cell differs from the row's primary cell; with
// one cell it is the primary cell. Manhattan is refused by the builds before.
template <Real T>
std::vector<std::uint32_t> assign_spill_centroids(const T* data, const T* norms, std::size_t dim,
                                                  std::size_t n, const T* centroids, const T* centroid_norms,
                                                  std::size_t nlist, std::span<const std::size_t> primary,
                                                  const SoarRule& rule, Dist metric);

}  // namespace brevanta
