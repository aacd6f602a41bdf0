// The forest search over either seed forest.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/cpu/forest.hpp"
#include "core/utils/error.hpp"
#include "tree_helpers.hpp"

namespace brevanta {
namespace {

using testing_trees::brute_force;
using testing_trees::clustered;

// The fixture has no state, so each typed test simply runs once for float and once for double.
template <class T> class ForestSearch : public ::testing::Test {};
using RealTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ForestSearch, RealTypes);

// Both kinds are built from their own copy of the same rows, with the same metric and the same
// arguments 4 and 7. Each test therefore runs once per forest kind.
template <Real T> std::vector<Forest<T>> both_forests(const RowMatrix<T>& x, const char* metric) {
    std::vector<Forest<T>> out;
    out.emplace_back(annoy_build<T>(RowMatrix<T>(x), metric, 4, 7));
    out.emplace_back(kd_forest_build<T>(RowMatrix<T>(x), metric, 4, 7));
    return out;
}

TYPED_TEST(ForestSearch, EitherForestLeavesAscendingCallerIdsInTheScratch) {
    using T = TypeParam;
    const RowMatrix<T> x = clustered<T>(300, 6, 5, 3);
    const RowMatrix<T> q = clustered<T>(20, 6, 5, 4);
    const KnnResult<T> truth = brute_force(x, q, 5, "euclidean");
    for (const Forest<T>& forest : both_forests(x, "euclidean")) {
        ForestSearchScratch<T> scratch;
        for (std::size_t i = 0; i < q.nrows; ++i) {
            // The sentinel placed before each search must be gone afterwards. That shows the
            // search replaces the scratch contents rather than appending to them.
            scratch.candidates.push_back({T(-1), 999999});
            // A budget that reaches every row makes the answer exact.
            forest_search<T>(forest, std::span<const T>(q.row(i), q.ncols), 5, 100000, scratch);
            ASSERT_EQ(scratch.candidates.size(), 5u);
            for (std::size_t j = 0; j < 5; ++j) {
                EXPECT_EQ(scratch.candidates[j].id, truth.ids[i][j]);
                // A tolerance of 1e-3 covers float rounding of the distances, while the ids must
                // match brute force exactly and in order.
                EXPECT_NEAR(scratch.candidates[j].distance, (*truth.dists)[i][j], 1e-3);
            }
        }
        // Nothing within a budget of 0.
        forest_search<T>(forest, std::span<const T>(q.row(0), q.ncols), 0, 0, scratch);
        // Here both k and the budget are 0.
        EXPECT_TRUE(scratch.candidates.empty());
    }
}

TYPED_TEST(ForestSearch, WrongWidthFailsAndLeavesTheScratch) {
    using T = TypeParam;
    const RowMatrix<T> x = clustered<T>(50, 4, 2, 9);
    const std::vector<T> narrow(3, T(0));
    for (const Forest<T>& forest : both_forests(x, "euclidean")) {
        ForestSearchScratch<T> scratch;
        // This entry must survive the throwing call. So the width check, 3 values against 4
        // columns, runs before the scratch is touched.
        scratch.candidates.push_back({T(1), 7});
        EXPECT_THROW(forest_search<T>(forest, std::span<const T>(narrow), 3, std::nullopt, scratch),
                     AnnError);
        ASSERT_EQ(scratch.candidates.size(), 1u);
        EXPECT_EQ(scratch.candidates[0].id, 7u);
    }
}

}  // namespace
}  // namespace brevanta
