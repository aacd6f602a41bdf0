#include <cmath>

#include "synthetic.hpp"

namespace brevanta {

namespace synthetic_detail {

void orthonormalise(float* vectors, std::size_t count, std::size_t len) {
    // Modified Gram-Schmidt: each projection uses vector j as already reduced
    // by the earlier vectors. A vector too short to normalise stays as reduced.
    for (std::size_t j = 0; j < count; ++j) {
        float* v = vectors + j * len;
        for (std::size_t p = 0; p < j; ++p) {
            const float* prev = vectors + p * len;
            float dot = 0.0f;
            for (std::size_t i = 0; i < len; ++i)
                dot += v[i] * prev[i];
            for (std::size_t i = 0; i < len; ++i)
                v[i] = v[i] - prev[i] * dot;
        }
        float sq = 0.0f;
        for (std::size_t i = 0; i < len; ++i)
            sq += v[i] * v[i];
        const float norm = std::sqrt(sq);
        if (norm > 0x1p-23f)
            for (std::size_t i = 0; i < len; ++i)
                v[i] = v[i] / norm;
    }
}

} // namespace synthetic_detail

ColumnMatrix random_orthonormal_basis(ChaCha12Rng& g, std::size_t d, std::size_t r) {
    ColumnMatrix q;
    const std::size_t c = d < r ? d : r;
    q.nrows = d;
    q.ncols = c;
    q.data.assign(checked_mul(d, c), 0.0f);
    if (c == 0)
        return q;

    // Drawn across each row although stored by columns: the stream order is
    // part of the result.
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < c; ++j)
            q.at(i, j) = static_cast<float>(standard_normal(g));

    synthetic_detail::orthonormalise(q.data.data(), c, d);
    return q;
}

std::vector<ColumnMatrix> local_bases(ChaCha12Rng& g, std::size_t count, std::size_t d, std::size_t r) {
    std::vector<ColumnMatrix> bases;
    bases.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        bases.push_back(random_orthonormal_basis(g, d, r));
    return bases;
}

} // namespace brevanta
