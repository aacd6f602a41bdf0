#include <cmath>

#include "../utils/orthonormal.hpp"
#include "synthetic.hpp"

namespace brevanta {

ColumnMatrix random_orthonormal_basis(ChaCha12Rng& g, std::size_t d, std::size_t r) {
    ColumnMatrix q;
    const std::size_t c = d < r ? d : r;
    q.nrows = d;
    q.ncols = c;
    q.data.assign(checked_mul(d, c), 0.0f);
    if (c == 0) return q;

    // Drawn across each row although stored by columns: the stream order is
    // part of the result.
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < c; ++j) q.at(i, j) = static_cast<float>(standard_normal(g));

    orthonormalise(q.data.data(), c, d);
    return q;
}

std::vector<ColumnMatrix> local_bases(ChaCha12Rng& g, std::size_t count, std::size_t d, std::size_t r) {
    std::vector<ColumnMatrix> bases;
    bases.reserve(count);
    for (std::size_t i = 0; i < count; ++i) bases.push_back(random_orthonormal_basis(g, d, r));
    return bases;
}

}  // namespace brevanta
