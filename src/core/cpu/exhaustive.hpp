#pragma once
// The exact index: the rows as given, compared with every query.
#include <cstddef>
#include <string_view>
#include <vector>

#include "../utils/input.hpp"

namespace brevanta {

template <Real T> struct ExhaustiveIndex {
    std::vector<T> vectors_flat;
    std::size_t dim = 0;
    std::size_t n = 0;
    std::vector<T> norms;  // per-row L2 norms under Cosine, else empty
    Dist metric = Dist::SquaredEuclidean;
};

}  // namespace brevanta
