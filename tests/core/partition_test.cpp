/*
 * Checks that the IVF and KMKNN builders lay out their cells as the search code expects, for both
 * float and double. Each test builds an index from seeded normal rows whose first row is zeroed.
 * It then walks every cell through its offsets and compares stored rows, ids, labels, norms and
 * distances exactly against what the shared distance helpers compute on the caller's rows.
 * expect_cell_layout holds the checks that both index types share.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/cpu/ivf.hpp"
#include "core/cpu/kmknn.hpp"
#include "core/utils/dist.hpp"

namespace brevanta {
namespace {

template <class T> class PartitionTyped : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PartitionTyped, Reals);

// Seeded, so each build sees the same rows on every run; values are drawn as double and then cast,
// so float and double inputs differ only by rounding.
template <Real T> RowMatrix<T> normal_rows(std::size_t n, std::size_t dim, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    RowMatrix<T> m{std::vector<T>(n * dim), n, dim};
    for (T& v : m.data) v = static_cast<T>(normal(gen));
    // A zero row: norm 0 under cosine, stored as it is.
    std::fill(m.data.begin(), m.data.begin() + static_cast<std::ptrdiff_t>(dim), T(0));
    return m;
}

// Cells run in order, ids ascend within a cell and form a permutation, and
// every stored row is the caller's row its id names.
template <class Index> void expect_cell_layout(const Index& ix) {
    ASSERT_EQ(ix.offsets.size(), ix.nlist + 1);
    EXPECT_EQ(ix.offsets.front(), 0u);
    EXPECT_EQ(ix.offsets.back(), ix.n);
    std::vector<bool> seen(ix.n, false);
    for (std::size_t c = 0; c < ix.nlist; ++c) {
        ASSERT_LE(ix.offsets[c], ix.offsets[c + 1]);
        // The p + 1 bound skips empty and one-row cells, since they have no pair of ids to order.
        for (std::uint64_t p = ix.offsets[c]; p + 1 < ix.offsets[c + 1]; ++p)
            EXPECT_LT(ix.original_ids[p], ix.original_ids[p + 1]);
    }
    // With offsets.back() equal to n, n distinct ids each below n make original_ids a permutation
    // of 0..n-1.
    for (std::uint64_t id : ix.original_ids) {
        ASSERT_LT(id, ix.n);
        EXPECT_FALSE(seen[id]);
        seen[id] = true;
    }
}

TYPED_TEST(PartitionTyped, IvfBuildStoresRowsCellByCell) {
    using T = TypeParam;
    for (Dist m : {Dist::SquaredEuclidean, Dist::Cosine}) {
        const RowMatrix<T> input = normal_rows<T>(300, 18, 3);
        const IvfIndex<T> ix =
            ivf_build(input, std::nullopt, std::nullopt, m == Dist::Cosine ? "cosine" : "l2", 5, false);
        EXPECT_EQ(ix.nlist, 17u);
        expect_cell_layout(ix);
        EXPECT_TRUE(ix.all_indices.empty());
        // Norms are kept, one per stored row, only under cosine; under squared Euclidean both norm
        // vectors stay empty.
        EXPECT_EQ(ix.norms.size(), m == Dist::Cosine ? 300u : 0u);
        EXPECT_EQ(ix.centroids_norm.size(), m == Dist::Cosine ? 17u : 0u);
        // Relabels every input row against the stored centroids, so each row must sit in the cell
        // of its nearest centroid under the chosen metric.
        const auto labels = assign_to_centroids(input.data.data(), 18, 300, ix.centroids.data(),
                                                ix.centroids_norm.data(), 17, m);
        for (std::size_t c = 0; c < ix.nlist; ++c)
            for (std::uint64_t p = ix.offsets[c]; p < ix.offsets[c + 1]; ++p) {
                const std::uint64_t id = ix.original_ids[p];
                EXPECT_EQ(labels[id], c);
                // IVF keeps the caller's values unchanged even under cosine, and the comparison is
                // exact, with no tolerance.
                EXPECT_TRUE(std::equal(input.row(id), input.row(id) + 18, ix.vectors_flat.data() + p * 18));
                if (m == Dist::Cosine) {
                    EXPECT_EQ(ix.norms[p], l2_norm(input.row(id), 18));
                }
            }
    }
    // nlist 0 means one cell holding the rows in the caller's order.
    const RowMatrix<T> input = normal_rows<T>(40, 3, 4);
    const IvfIndex<T> one = ivf_build(input, std::size_t{0}, std::nullopt, "euclidean", 1, false);
    EXPECT_EQ(one.offsets, (std::vector<std::uint64_t>{0, 40}));
    // The single cell's flat storage equals the input value for value.
    EXPECT_EQ(one.vectors_flat, input.data);
}

TYPED_TEST(PartitionTyped, KmknnBuildKeepsDistancesAndRadii) {
    using T = TypeParam;
    for (Dist m : {Dist::SquaredEuclidean, Dist::Cosine}) {
        const RowMatrix<T> input = normal_rows<T>(250, 5, 7);
        const KmknnIndex<T> ix =
            kmknn_build(input, m == Dist::Cosine ? "cosine" : "l2", std::nullopt, std::nullopt, 2, false);
        EXPECT_EQ(ix.nlist, 15u);
        expect_cell_layout(ix);
        T max_r = T(0);
        for (std::size_t c = 0; c < ix.nlist; ++c) {
            T r = T(0);
            for (std::uint64_t p = ix.offsets[c]; p < ix.offsets[c + 1]; ++p) {
                const T* row = ix.vectors_flat.data() + p * 5;
                std::vector<T> want(input.row(ix.original_ids[p]), input.row(ix.original_ids[p]) + 5);
                const T norm = l2_norm(want.data(), 5);
                // Under cosine the stored rows are unit length, but the zeroed first row has norm
                // 0 and stays all zeros instead of being divided.
                if (m == Dist::Cosine && norm > T(0))
                    for (T& v : want) v = v / norm;
                EXPECT_TRUE(std::equal(want.begin(), want.end(), row));
                // Distances to the cell's centroid are squared Euclidean on the stored rows under
                // both metrics, and must match the helper bit for bit.
                EXPECT_EQ(ix.point_to_centroid_sq[p], squared_euclidean(row, ix.centroids.data() + c * 5, 5));
                r = std::max(r, ix.point_to_centroid_sq[p]);
            }
            // A cell's radius is the largest such distance among its rows, and 0 for an empty cell
            // because r starts at 0.
            EXPECT_EQ(ix.cluster_radii_sq[c], r);
            max_r = std::max(max_r, r);
        }
        EXPECT_EQ(ix.max_cluster_radius_sq, max_r);
    }
}

}  // namespace
}  // namespace brevanta
