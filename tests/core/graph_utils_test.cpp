/*
 * Exercises the helpers that graph searches share. These are striped locks, reusable search
 * scratch, the visited bitset, the bounded candidate lists and the per-thread scratch borrow. Each
 * test builds its own objects, except that ScratchBorrow holds a slot per thread and key while it
 * lives.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/utils/graph_search.hpp"
#include "core/utils/graph_utils.hpp"
#include "core/utils/striped_locks.hpp"

namespace brevanta {
namespace {

// Each row fits one rule: the next power of two at or above four times workers × degree, with a
// floor of 256 and a cap of 65536. For example, 4 × 17 = 68 and 272 round up to 512.
TEST(StripedLocks, SlotCountAndHash) {
    const struct {
        std::uint64_t workers, degree;
        std::size_t slots;
    } cases[] = {{1, 1, 256},
                 {4, 16, 256},
                 {1, 64, 256},
                 {4, 17, 512},
                 {16, 32, 2048},
                 // Capped, also where the product would wrap.
                 {65535, 1, 65536},
                 {8, std::uint64_t{1} << 62, 65536},
                 {std::uint64_t{1} << 62, 4, 65536}};
    for (auto c : cases) EXPECT_EQ(StripedLocks(c.workers, c.degree).slot_count(), c.slots);
    StripedLocks locks(1, 1);
    EXPECT_EQ(locks.slot_of(0), 0u);
    // These two pin slot_of, so any change to the hash shows here.
    EXPECT_EQ(locks.slot_of(1), 158u);
}

// Both threads lock the same id, so they always contend on one slot. The counter reaches exactly
// 200000 only if the increments never overlap.
TEST(StripedLocks, SerialisesHoldersOfOneSlot) {
    StripedLocks locks(2, 1);
    long counter = 0;
    auto work = [&](std::uint64_t id) {
        for (int i = 0; i < 100000; ++i) {
            StripedLocks::Guard g(locks, id);
            ++counter;
        }
    };
    // Ids 0 and 256 * k share slot 0 only if their hashes agree; use one id twice.
    std::thread a(work, 7), b(work, 7);
    a.join();
    b.join();
    EXPECT_EQ(counter, 200000);
    try {
        // If unwinding failed to release this guard, the guard taken again below on the same
        // thread would not return.
        StripedLocks::Guard g(locks, 7);
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {}
    StripedLocks::Guard again(locks, 7);  // released by the unwinding guard
}

// reset(10) clears the marks and the frontier but keeps the visited length of 2000 and the k and
// limit already set. Index 2000 stays out of range and throws.
TEST(GraphSearchScratch, ResetKeepsLengthsAndClearsBits) {
    GraphSearchScratch<float> s(1000);
    s.results.k = 40;
    s.expansion.limit = 12;
    s.visited.reset(2000);
    EXPECT_TRUE(s.visited.insert(1999));
    EXPECT_FALSE(s.visited.insert(1999));
    s.frontier.push({1.0f, 3});
    s.reset(10);
    EXPECT_EQ(s.visited.size(), 2000u);
    EXPECT_FALSE(s.visited.test(1999));
    EXPECT_TRUE(s.frontier.empty());
    EXPECT_EQ(s.results.k, 40u);
    EXPECT_EQ(s.expansion.limit, 12u);
    EXPECT_THROW(s.visited.test(2000), InternalError);
}

// One set is reused across all three patterns, so any mark missed by a reset would show in the
// next round.
TEST(VisitedSet, ResetClearsFewAndManyMarks) {
    VisitedSet v(4096);
    // One mark per word touches every word; a few marks touch a few.
    for (const std::size_t step : {64, 1000, 1}) {
        for (std::size_t id = 0; id < 4096; id += step) EXPECT_TRUE(v.insert(id));
        EXPECT_FALSE(v.insert(0));
        v.reset(4096);
        for (std::size_t id = 0; id < 4096; ++id) ASSERT_FALSE(v.test(id)) << "step " << step << " id " << id;
    }
}

// A limit of 0 refuses every insert. With a limit of 3, entries stay sorted by distance, and
// next_unexpanded walks them from the front.
TEST(FlaggedCandidateList, BoundsOrdersAndRewindsTheCursor) {
    FlaggedCandidateList<double> l;
    l.limit = 0;
    l.insert(1.0, 1);
    EXPECT_TRUE(l.entries().empty());

    l.limit = 3;
    l.insert(2.0, 5);
    l.insert(1.0, 9);
    l.insert(3.0, 2);
    EXPECT_EQ(l.next_unexpanded(), 9u);
    EXPECT_EQ(l.next_unexpanded(), 5u);
    l.insert(3.0, 1);  // full: an equal last distance is refused even with a smaller id
    // Masking off the top bit yields the id, 2.
    EXPECT_EQ(l.entries().back().word & 0x7fffffffu, 2u);
    // The distance 0.5 lands ahead of the cursor and pushes out the entry (3.0, 2). Ids 9 and 5
    // were already expanded, so 4 is the only one left.
    l.insert(0.5, 4);  // before the cursor: it is the next one expanded
    EXPECT_EQ(l.entries().size(), 3u);
    EXPECT_EQ(l.next_unexpanded(), 4u);
    EXPECT_FALSE(l.next_unexpanded().has_value());
}

// The key types are empty tags. WideKey's capacity sets results.k to 1024, against the default of
// 1000.
struct SearchKey {};
struct OtherKey {};
struct WideKey {
    static constexpr std::size_t capacity = 1024;
};

// A second borrow of the same value type and key, while a is alive on this thread, throws.
// Changing either the type or the key gives a separate scratch.
TEST(ScratchBorrow, IsExclusivePerThreadAndKey) {
    ScratchBorrow<float, SearchKey> a;
    EXPECT_THROW((ScratchBorrow<float, SearchKey>()), InternalError);
    ScratchBorrow<double, SearchKey> other_type;
    ScratchBorrow<float, OtherKey> other_key;
    ScratchBorrow<float, WideKey> wide;
    EXPECT_EQ(a->results.k, 1000u);
    EXPECT_EQ(other_type->results.k, 1000u);
    EXPECT_NE(&*a, &*other_key);
    EXPECT_EQ(wide->results.k, 1024u);
}

// A beam of width 0 neither admits nor stops on any distance, and add leaves the list empty.
TEST(ListBeam, OfWidthZeroTakesNothingAndStopsNothing) {
    SortedCandidateList<float> list;
    ListBeam<float> beam{list, 0};
    // An empty list has no last entry to compare with.
    EXPECT_FALSE(beam.admits(1.0f));
    EXPECT_FALSE(beam.beyond(1.0f));
    beam.add(1.0f, 3);
    EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace brevanta
