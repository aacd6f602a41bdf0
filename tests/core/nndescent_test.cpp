#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/cpu/nndescent.hpp"
#include "core/cpu/nndescent_detail.hpp"
#include "core/utils/dist.hpp"
#include "core/utils/parallelism.hpp"
#include "fixtures.hpp"

namespace brevanta {
namespace {

template <class T> class NnDescentTyped : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(NnDescentTyped, Reals);

constexpr std::uint32_t E = EMPTY_NEIGHBOUR;

// The first k graph neighbours of every node as a result, for recall.
template <Real T> KnnResult<T> graph_rows(const NNDescent<T>& ix, std::size_t k) {
    KnnResult<T> out;
    for (std::size_t a = 0; a < ix.n; ++a) {
        auto& row = out.ids.emplace_back();
        for (std::size_t j = 0; j < ix.k && row.size() < k; ++j)
            if (ix.graph[a * ix.k + j].id != E) row.push_back(ix.graph[a * ix.k + j].id);
    }
    return out;
}

// The k nearest other rows of every row.
template <Real T>
std::vector<std::vector<std::size_t>> exact_graph(const RowMatrix<T>& rows, std::size_t k, Dist metric) {
    auto truth = fixture::brute_force_knn(rows, rows, k + 1, metric);
    for (std::size_t i = 0; i < truth.size(); ++i) {
        auto& t = truth[i];
        const auto self = std::find(t.begin(), t.end(), i);
        if (self != t.end())
            t.erase(self);
        else
            t.pop_back();
    }
    return truth;
}

// Every list ascending by (distance, id), no flags, ids below n and not
// repeated, empty slots last.
template <Real T> void expect_well_formed(const NNDescent<T>& ix) {
    ASSERT_EQ(ix.graph.size(), ix.n * ix.k);
    ASSERT_EQ(ix.query_graph.size(), ix.n * ix.k);
    for (std::size_t a = 0; a < ix.n; ++a) {
        std::set<std::uint32_t> seen;
        bool empty_seen = false;
        for (std::size_t j = 0; j < ix.k; ++j) {
            const GraphEntry<T>& e = ix.graph[a * ix.k + j];
            if (e.id == E) {
                empty_seen = true;
                EXPECT_EQ(e.distance, std::numeric_limits<T>::max());
                continue;
            }
            ASSERT_FALSE(empty_seen) << "filled slot after an empty one in list " << a;
            ASSERT_LT(e.id, ix.n);
            EXPECT_TRUE(seen.insert(e.id).second);
            if (j > 0 && ix.graph[a * ix.k + j - 1].id != E) {
                const GraphEntry<T>& p = ix.graph[a * ix.k + j - 1];
                EXPECT_TRUE(p.distance < e.distance || (p.distance == e.distance && p.id < e.id));
            }
        }
    }
}

// ---- Whole builds ------------------------------------------------------------------

TYPED_TEST(NnDescentTyped, GraphRecallOnClusteredRows) {
    using T = TypeParam;
    const RowMatrix<T> rows = fixture::generated_rows<T>(5000, 32, 20, 11);
    const auto truth = exact_graph(rows, 10, Dist::SquaredEuclidean);
    NNDescent<T> ix = nndescent_build<T>(rows, Dist::SquaredEuclidean, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt, T(0.001), T(0), 42, false);
    expect_well_formed(ix);
    EXPECT_EQ(ix.k, 30u);
    EXPECT_TRUE(std::holds_alternative<AnnoyIndex<T>>(ix.forest));
    EXPECT_EQ(ix.vectors_flat, rows.data);
    // Without diversification searches walk the graph's own ids.
    for (std::size_t i = 0; i < ix.graph.size(); ++i) ASSERT_EQ(ix.query_graph[i], ix.graph[i].id);
    EXPECT_GE(fixture::recall_at_k(graph_rows(ix, 10), truth, 10), 0.98);
}

}  // namespace
}  // namespace brevanta
