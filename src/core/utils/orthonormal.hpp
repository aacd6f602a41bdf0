#pragma once
// Modified Gram-Schmidt over a group of vectors stored one after another.
#include <cmath>
#include <cstddef>
#include <limits>

#include "input.hpp"

namespace brevanta {

// In place and in T: vector j loses its component along every earlier vector,
// each projection taken from j as already reduced, then is divided by its norm.
// A vector whose norm is not above T's epsilon (or is NaN) stays as reduced.
template <Real T> void orthonormalise(T* vectors, std::size_t count, std::size_t len) {
    const T eps = std::numeric_limits<T>::epsilon();
    for (std::size_t j = 0; j < count; ++j) {
        T* v = vectors + j * len;
        for (std::size_t p = 0; p < j; ++p) {
            const T* prev = vectors + p * len;
            T dot = T(0);
            for (std::size_t i = 0; i < len; ++i) dot += v[i] * prev[i];
            for (std::size_t i = 0; i < len; ++i) v[i] = v[i] - prev[i] * dot;
        }
        T sq = T(0);
        for (std::size_t i = 0; i < len; ++i) sq += v[i] * v[i];
        const T norm = std::sqrt(sq);
        if (norm > eps)
            for (std::size_t i = 0; i < len; ++i) v[i] = v[i] / norm;
    }
}

}  // namespace brevanta
