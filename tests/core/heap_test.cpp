/*
 * These tests check the bounded candidate containers against one ordering rule: distance
 * ascending, smaller id first on a tie, and NaN after every number. BoundedMaxHeap keeps the k
 * smallest (distance, id) pairs and exposes its largest kept distance as `worst`.
 * SortedCandidateList, FrontierHeap and ResultHeap hold ScoredId pairs, and NodeQueue pops by
 * priority. Each test fills a fresh container with a fixed sequence, then compares what
 * into_sorted, items or pop return.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/utils/heap_structs.hpp"

namespace brevanta {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A capacity-3 heap that is already full, whose worst kept pair is (2.0, 7). Each case copies a
// fresh one, so pushes never carry over between cases.
BoundedMaxHeap<double> full_heap() {
    BoundedMaxHeap<double> h(3);
    h.push(1.0, 1);
    h.push(0.5, 3);
    h.push(2.0, 7);
    return h;
}

TEST(BoundedMaxHeap, FullHeapPrefersSmallerIdsAtTheWorstDistance) {
    struct Case {
        double d;
        std::size_t id;
        bool taken;
    };
    // At distance 2.0, id 5 beats 7 and replaces it, while 9 and 7 itself lose the tie. 1.5 is
    // strictly nearer, and 3.0 and NaN both rank after 2.0.
    for (Case c : {Case{2.0, 5, true}, Case{2.0, 9, false}, Case{2.0, 7, false}, Case{1.5, 100, true},
                   Case{3.0, 0, false}, Case{NaN, 0, false}}) {
        auto h = full_heap();
        EXPECT_EQ(h.worst, 2.0);
        h.push(c.d, c.id);
        auto [ids, dists] = h.into_sorted();
        // A re-pushed 7 cannot be told apart from the original, so id 7 always counts as not
        // taken.
        const bool kept = std::find(ids.begin(), ids.end(), c.id) != ids.end() && c.id != 7;
        EXPECT_EQ(kept, c.taken) << c.d << " " << c.id;
        EXPECT_EQ(ids.size(), 3u);
    }
}

TEST(BoundedMaxHeap, ZeroCapacityTakesNothing) {
    BoundedMaxHeap<float> h(0);
    h.push(1.0f, 1);
    EXPECT_EQ(h.size(), 0u);
    // With no room, nothing enters and the bound stays infinite.
    EXPECT_TRUE(std::isinf(h.worst));
}

TEST(BoundedMaxHeap, SortsByDistanceThenId) {
    BoundedMaxHeap<double> h(3);
    h.push(3.0, 1);
    h.push(1.0, 4);
    h.push(1.0, 2);
    auto [ids, dists] = h.into_sorted();
    EXPECT_EQ(ids, (std::vector<std::size_t>{2, 4, 1}));
    EXPECT_EQ(dists, (std::vector<double>{1.0, 1.0, 3.0}));
}

TEST(BoundedMaxHeap, KeepsTheKSmallestPairsOfALongStream) {
    BoundedMaxHeap<double> h(5);
    for (std::size_t i = 0; i < 200; ++i) h.push(static_cast<double>((i * 37) % 11), i);
    auto [ids, dists] = h.into_sorted();
    // Distance 0 occurs at i = 0, 11, 22, ...: the five smallest ids win.
    EXPECT_EQ(ids, (std::vector<std::size_t>{0, 11, 22, 33, 44}));
}

TEST(BoundedMaxHeap, NaNRanksAfterEveryNumber) {
    BoundedMaxHeap<double> h(2);
    h.push(NaN, 1);
    h.push(1.0, 2);
    // A NaN at the root leaves the cached bound open, so callers that refuse
    // candidates above it still offer every number.
    EXPECT_EQ(h.worst, std::numeric_limits<double>::infinity());
    // 0.1 evicts the NaN root, so the largest kept number, 1.0, becomes the bound.
    h.push(0.1, 3);
    EXPECT_EQ(h.worst, 1.0);
    // NaN and infinity both rank after 1.0 and 0.1, so neither enters.
    h.push(NaN, 0);
    h.push(std::numeric_limits<double>::infinity(), 0);
    auto [ids, dists] = h.into_sorted();
    EXPECT_EQ(ids, (std::vector<std::size_t>{3, 2}));

    BoundedMaxHeap<double> mixed(6);
    // Ids 0, 3, 6 and 9 get NaN; the rest get 12 - i, so ids 11, 10, 8, 7, 5 and 4 hold distances
    // 1, 2, 4, 5, 7 and 8, the six smallest.
    for (std::size_t i = 0; i < 12; ++i) mixed.push(i % 3 == 0 ? NaN : static_cast<double>(12 - i), i);
    auto [mids, mdists] = mixed.into_sorted();
    EXPECT_EQ(mids, (std::vector<std::size_t>{11, 10, 8, 7, 5, 4}));
}

TEST(CandidateOrders, NaNSortsLastInEveryStructure) {
    const std::vector<ScoredId<double>> items{{NaN, 1}, {2.0, 5}, {NaN, 0}, {1.0, 9}, {2.0, 3}};
    // Id 9 comes first at 1.0, then 3 and 5 tied at 2.0, then the NaN ids 0 and 1.
    const std::vector<std::size_t> want{9, 3, 5, 0, 1};
    SortedCandidateList<double> list;
    FrontierHeap<double> frontier;
    ResultHeap<double> result;
    for (const auto& it : items) {
        list.insert(it.distance, it.id, 10);
        frontier.push(it);
        result.push(it);
    }
    // ResultHeap pops the worst first, so inserting each id at the front rebuilds ascending order.
    std::vector<std::size_t> from_list, from_frontier, from_result;
    for (const auto& it : list.items()) from_list.push_back(it.id);
    while (auto it = frontier.pop()) from_frontier.push_back(it->id);
    while (auto it = result.pop()) from_result.insert(from_result.begin(), it->id);
    EXPECT_EQ(from_list, want);
    EXPECT_EQ(from_frontier, want);
    EXPECT_EQ(from_result, want);
    // A full list whose last entry is NaN takes any number, but no NaN of a larger id.
    SortedCandidateList<double> full;
    full.insert(1.0, 1, 2);
    full.insert(NaN, 4, 2);
    // NaN with id 6 loses the tie to the last entry, NaN id 4. Then 7.0 displaces that NaN, and a
    // later NaN, even id 0, ranks after 7.0.
    EXPECT_FALSE(full.insert(NaN, 6, 2));
    EXPECT_TRUE(full.insert(7.0, 8, 2));
    EXPECT_FALSE(full.insert(NaN, 0, 2));
    EXPECT_EQ(full[1].id, 8u);
}

TEST(SortedCandidateList, InsertsInOrderAndRespectsTheCapacity) {
    SortedCandidateList<double> l;
    EXPECT_FALSE(l.insert(1.0, 1, 0));
    EXPECT_TRUE(l.empty());
    EXPECT_TRUE(l.insert(1.0, 7, 3));
    EXPECT_TRUE(l.insert(1.0, 7, 3));  // below capacity a pair can go in twice
    EXPECT_TRUE(l.insert(0.5, 3, 3));
    EXPECT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].id, 3u);

    SortedCandidateList<double> full;
    full.insert(1.0, 1, 3);
    full.insert(1.5, 2, 3);
    full.insert(2.0, 7, 3);
    // At capacity, a pair equal to the last entry is refused and a larger id loses the tie, but id
    // 5 beats 7 at 2.0.
    EXPECT_FALSE(full.insert(2.0, 7, 3));
    EXPECT_FALSE(full.insert(2.0, 9, 3));
    EXPECT_TRUE(full.insert(2.0, 5, 3));
    EXPECT_EQ(full.size(), 3u);
    EXPECT_EQ(full[2].id, 5u);
    // A list longer than the capacity keeps its length on an accepted insert.
    EXPECT_TRUE(full.insert(0.1, 0, 2));
    EXPECT_EQ(full.size(), 3u);
    EXPECT_EQ(full[0].id, 0u);
    EXPECT_EQ(full[2].id, 2u);
}

TEST(PriorityQueues, FrontierAndResultHeapsYieldOppositeOrders) {
    FrontierHeap<double> f;
    ResultHeap<double> r;
    for (auto s : {ScoredId<double>{3.0, 1}, ScoredId<double>{1.0, 4}, ScoredId<double>{1.0, 2}}) {
        f.push(s);
        r.push(s);
    }
    std::vector<std::size_t> fo, ro;
    while (auto s = f.pop()) fo.push_back(s->id);
    while (auto s = r.pop()) ro.push_back(s->id);
    EXPECT_EQ(fo, (std::vector<std::size_t>{2, 4, 1}));
    // ResultHeap yields the farthest first, and among the ties at 1.0 the larger id 4 comes before
    // 2.
    EXPECT_EQ(ro, (std::vector<std::size_t>{1, 4, 2}));
}

TEST(PriorityQueues, NodeQueueYieldsTheHighestPriorityFirst) {
    NodeQueue q;
    // (i * 7) % 10 gives each priority 0..9 twice; the pops must never rise, and a 21st pop finds
    // nothing.
    for (std::uint32_t i = 0; i < 20; ++i) q.push({static_cast<double>((i * 7) % 10), i});
    double last = std::numeric_limits<double>::infinity();
    std::size_t count = 0;
    while (auto p = q.pop()) {
        EXPECT_LE(p->priority, last);
        last = p->priority;
        ++count;
    }
    EXPECT_EQ(count, 20u);
    EXPECT_FALSE(q.pop());
}

}  // namespace
}  // namespace brevanta
