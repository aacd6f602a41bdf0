/*
 * Tests the exhaustive index, progress output, assembly of query results and the worker pool.
 * random_rows fills small integers so many distances tie exactly, which exercises the order of
 * ties by id. The query tests go through build_exhaustive_index with exhaustive_query_batch or
 * query_exhaustive_index. The others call ProgressCounter, into_result, run_query_rows and the
 * pool functions directly.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/cpu/exhaustive.hpp"
#include "core/lib.hpp"
#include "core/utils/parallelism.hpp"

namespace brevanta {
namespace {

template <class T> class Exhaustive : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Exhaustive, Reals);

template <Real T> RowMatrix<T> random_rows(std::size_t n, std::size_t dim, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> u(-3, 3);  // small integers: many exact ties
    // The matrix is built from flat data, a row count and a dimension.
    RowMatrix<T> m{std::vector<T>(n * dim), n, dim};
    for (T& v : m.data) v = static_cast<T>(u(gen));
    return m;
}

// Both search paths agree with each other and order ties by id.
TYPED_TEST(Exhaustive, ScanAndMatrixProductPathsGiveTheSameAnswer) {
    using T = TypeParam;
    for (Dist metric : {Dist::SquaredEuclidean, Dist::Cosine}) {
        const char* name = metric == Dist::Cosine ? "cosine" : "euclidean";
        auto ix = build_exhaustive_index<T>(random_rows<T>(1500, 9, 1), name);
        auto q = random_rows<T>(300, 9, 2);
        std::vector<KnnRow<T>> scanned;
        for (std::size_t i = 0; i < q.nrows; ++i) {
            // One query row per call is compared against the single batch of all rows below.
            auto one = exhaustive_query_batch(ix, q.row(i), 1, 9, 20, false);
            scanned.push_back(std::move(one[0]));
        }
        auto batched = exhaustive_query_batch(ix, q.data.data(), q.nrows, 9, 20, false);
        ASSERT_EQ(batched.size(), scanned.size());
        for (std::size_t i = 0; i < q.nrows; ++i) {
            EXPECT_EQ(batched[i].ids, scanned[i].ids) << name << " row " << i;
            for (std::size_t j = 1; j < batched[i].ids.size(); ++j) {
                const T a = batched[i].dists[j - 1], b = batched[i].dists[j];
                // Distances must never decrease, and equal distances must come in ascending id
                // order.
                EXPECT_TRUE(a < b || (a == b && batched[i].ids[j - 1] < batched[i].ids[j]));
            }
        }
    }
}

TYPED_TEST(Exhaustive, DimensionMismatchIsReportedBeforeAnySearch) {
    using T = TypeParam;
    auto ix = build_exhaustive_index<T>(random_rows<T>(10, 5, 3), "euclidean");
    auto q = random_rows<T>(4, 3, 4);
    try {
        // Queries of dimension 3 against an index of dimension 5 must throw with exactly this
        // message.
        query_exhaustive_index(ix, std::move(q), 2, true, false);
        FAIL();
    } catch (const AnnError& e) {
        EXPECT_STREQ(e.what(), "The query dimensions (3) are not equal to the index dimensions (5).");
    }
    // No queries: nothing is checked.
    EXPECT_TRUE(query_exhaustive_index(ix, RowMatrix<T>{{}, 0, 3}, 2, true, false).ids.empty());
}

// advance(256) 977 times reaches 250,112. A line prints when the count first passes each multiple
// of 100,000, e.g. 256 * 391 = 100,096, showing the count reached with digits grouped by
// underscores. Counting with step() prints the exact multiples, and neither counter prints a line
// at the total.
TEST(Progress, BlocksPrintTheCountTheyReach) {
    testing::internal::CaptureStdout();
    ProgressCounter blocks(250000);
    for (int i = 0; i < 977; ++i) blocks.advance(256);
    ProgressCounter rows(250000);
    for (int i = 0; i < 250000; ++i) rows.step();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  Processed 100_096 / 250_000 samples.\n  Processed 200_192 / 250_000 samples.\n"
              "  Processed 100_000 / 250_000 samples.\n  Processed 200_000 / 250_000 samples.\n");
}

TEST(QueryFrame, NegativeDistancesAreClampedAndTheFirstFailureWins) {
    std::vector<KnnRow<double>> rows(1);
    rows[0] = {{1, 2, 3}, {-0.5, 0.0, std::nan("")}};
    // With true, -0.5 is clamped to 0 and the NaN is kept; with false, dists is left empty.
    auto res = into_result(std::move(rows), true);
    EXPECT_EQ((*res.dists)[0][0], 0.0);
    EXPECT_TRUE(std::isnan((*res.dists)[0][2]));
    EXPECT_FALSE(into_result(std::vector<KnnRow<double>>(2), false).dists.has_value());

    std::atomic<int> ran{0};
    // Every seventh row throws. The error must reach the caller, and ran staying below 100000
    // shows that not every row was run.
    EXPECT_THROW(run_query_rows<double>(100000, true,
                                        [&](std::size_t i) -> KnnRow<double> {
                                            ++ran;
                                            if (i % 7 == 3)
                                                throw AnnError(ann_error::DimensionMismatch{1, 2});
                                            return {};
                                        }),
                 AnnError);
    EXPECT_LT(ran.load(), 100000);
}

TEST(Pool, RunsAsManyWorkersAsAskedEvenBeyondTheCores) {
    // Twice the default concurrency, to show the pool is not capped at the core count.
    const int n = 2 * tbb::info::default_concurrency();
    set_pool_threads(n);
    EXPECT_EQ(pool_threads(), static_cast<std::size_t>(n));
    // n tasks that each wait for all n to start can only finish if n threads
    // run them at once.
    std::atomic<int> started{0};
    std::atomic<bool> all{true};
    run_in_pool([&] {
        EXPECT_EQ(current_workers(), static_cast<std::size_t>(n));
        parallel_for_each(static_cast<std::size_t>(n), [&](std::size_t) {
            ++started;
            // The deadline turns a pool that is too small into a failed check instead of a hang.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (started.load() < n)
                if (std::chrono::steady_clock::now() > deadline) {
                    all = false;
                    return;
                }
        });
    });
    EXPECT_TRUE(all.load());
    // Zero restores the default pool size.
    set_pool_threads(0);
    EXPECT_EQ(pool_threads(), static_cast<std::size_t>(tbb::info::default_concurrency()));
}

}  // namespace
}  // namespace brevanta
