/*
 * Checks the worker pool's sizing. fixture::PoolSize sets a size for its scope and restores the
 * former one when the scope ends, even when an assertion returns early. run_in_pool runs a
 * callable inside the pool, and parallel_for_each spreads a loop over its workers. run_loop
 * measures how many loop bodies overlapped and records which thread ran each index.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/utils/parallelism.hpp"
#include "fixtures.hpp"

namespace brevanta {
namespace {

// The most tasks of a loop that ran at once, and the threads that ran them.
struct Overlap {
    std::size_t most = 0;
    std::vector<std::thread::id> threads;
};

Overlap run_loop(std::size_t n) {
    std::atomic<int> running{0}, most{0};
    std::vector<std::thread::id> who(n);
    run_in_pool([&] {
        parallel_for_each(n, [&](std::size_t i) {
            // running counts the bodies in flight. The compare-exchange loop raises most to now
            // unless a higher count is already stored; a failed exchange refreshes seen and the
            // loop retries.
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {}
            who[i] = std::this_thread::get_id();
            // Yielding while still counted widens the window in which other bodies could overlap
            // this one.
            std::this_thread::yield();
            --running;
        });
    });
    return {static_cast<std::size_t>(most.load()), who};
}

TEST(Pool, OneWorkerRunsTheLoopOnTheCallingThreadOneTaskAtATime) {
    fixture::PoolSize pool(1);
    EXPECT_EQ(pool_threads(), 1u);
    const Overlap o = run_loop(2000);
    EXPECT_EQ(o.most, 1u);
    // Every index ran on the test's own thread.
    for (const std::thread::id& t : o.threads) ASSERT_EQ(t, std::this_thread::get_id());
}

TEST(Pool, ASizeReplacesTheFormerOne) {
    fixture::PoolSize pool(3);
    EXPECT_EQ(run_in_pool([] { return current_workers(); }), 3u);
    // Setting a size inside a PoolSize scope replaces the size outright, and the next run uses 5
    // workers.
    set_pool_threads(5);
    EXPECT_EQ(pool_threads(), 5u);
    EXPECT_EQ(run_in_pool([] { return current_workers(); }), 5u);
    set_pool_threads(2);
    EXPECT_EQ(run_in_pool([] { return current_workers(); }), 2u);
}

void fail_inside_a_pool_of_three() {
    fixture::PoolSize pool(3);
    // pool_threads is 3 here, so this assertion fails and returns early; the PoolSize destructor
    // must still restore the size.
    ASSERT_EQ(pool_threads(), 4u) << "fails on purpose";
}

TEST(Pool, TheScopedSizeIsUndoneByAFailedAssertion) {
    const std::size_t before = pool_threads();
    // EXPECT_FATAL_FAILURE absorbs the intended failure, so the test itself passes.
    EXPECT_FATAL_FAILURE(fail_inside_a_pool_of_three(), "fails on purpose");
    EXPECT_EQ(pool_threads(), before);
    // Outside run_in_pool there is no current pool.
    EXPECT_EQ(current_pool(), nullptr);
    {
        fixture::PoolSize outer(2);
        { fixture::PoolSize inner(6); }
        // Leaving the inner scope restores the outer scope's size, 2, not the size from before
        // both.
        EXPECT_EQ(pool_threads(), 2u);
    }
    EXPECT_EQ(current_pool(), nullptr);
}

}  // namespace
}  // namespace brevanta
