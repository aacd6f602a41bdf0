#pragma once
// The level draw of the HNSW build, for the build and for tests.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../utils/rng.hpp"

namespace brevanta {

// One top layer per node, drawn in node order, one generator step each:
// floor(-ln(u) * ml) for u uniform in [0, 1), clamped to 0 .. 15 (15 when the
// product is not finite).
std::vector<std::uint8_t> hnsw_draw_levels(Xoshiro256PlusPlus& gen, double ml, std::size_t n);

}  // namespace brevanta
