/*
 * Reads a handle's kind, precision and shape through its two variant layers: the outer index names
 * the kind, and the inner index is 0 for float and 1 for double.
 */
#include "handle.hpp"

namespace brevanta {

std::string_view kind_name(const AnnIndex& h) noexcept { return ANN_KIND_NAMES[h.index()]; }

Precision precision_of(const AnnIndex& h) noexcept {
    return std::visit([](const auto& per) { return per.index() == 0 ? Precision::Float : Precision::Double; },
                      h);
}

std::pair<std::size_t, std::size_t> ann_index_shape(const AnnIndex& h) noexcept {
    return std::visit(
        [](const auto& per) {
            // The inner visit reaches the record itself; every kind's record must have n and dim
            // for this to compile.
            return std::visit(
                [](const auto& ix) { return std::pair<std::size_t, std::size_t>(ix.n, ix.dim); }, per);
        },
        h);
}

}  // namespace brevanta
