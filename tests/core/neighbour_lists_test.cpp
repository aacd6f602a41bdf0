// The flat neighbour-list passes shared by the descent builds.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/utils/neighbour_lists.hpp"
#include "fixtures.hpp"

namespace brevanta {
namespace {

using Entry = GraphEntry<float>;
using Update = GraphUpdate<float>;

// Marks every filled slot new and strips the flags twice, once in place and once through
// strip_new_flag_ids, which takes the list by move and returns bare ids. An id that already
// carries the flag keeps its value when marked, and the empty slot is left untouched by both
// passes.
TEST(NeighbourLists, FlagsAreSetAndStrippedOnFilledSlotsOnly) {
    const Entry empty = empty_graph_entry<float>();
    // Three slots: a plain id 5, id 2 already carrying the flag, and one empty slot.
    std::vector<Entry> g = {{5, 1.0f}, {0x80000002u, 2.0f}, empty};
    mark_all_new<float>(g);
    // Id 5 gains the flag; the expected value is the id with the flag bit added.
    EXPECT_EQ(g[0].id, 0x80000005u);
    EXPECT_EQ(g[1].id, 0x80000002u);
    EXPECT_EQ(g[2].id, EMPTY_NEIGHBOUR);
    strip_new_flags<float>(g);
    EXPECT_EQ(g[0].id, 5u);
    EXPECT_EQ(g[2].id, EMPTY_NEIGHBOUR);
    // Stripping leaves the empty slot's distance at the float maximum.
    EXPECT_EQ(g[2].distance, std::numeric_limits<float>::max());
    // Slot 1 is flagged again so that the moving overload also has a flag to remove.
    g[1].id |= NEW_FLAG;
    EXPECT_EQ(strip_new_flag_ids<float>(std::move(g)), (std::vector<std::uint32_t>{5, 2, EMPTY_NEIGHBOUR}));
}

TEST(NeighbourLists, ScatterGroupsByTargetInProducerOrderWithOneWorker) {
    fixture::PoolSize one(1);
    // Three producer parts, the middle one empty, giving targets 2, 0 and 2.
    const std::vector<std::vector<Update>> parts = {{{2, 7, 1.0f}, {0, 8, 2.0f}}, {}, {{2, 9, 3.0f}}};
    // The counters are filled from every record's target before the scatter, which places records
    // from these counts.
    InDegreeCounters counts(4);
    for (const auto& p : parts)
        for (const auto& u : p) counts.count(u.target);
    std::vector<Update> out;
    // With one worker the output order is fixed: node 0's record first, then node 2's two records
    // in producer order, 7 from the first part before 9 from the third.
    run_in_pool([&] { scatter_by_target(parts, counts, out); });
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].neighbour, 8u);
    EXPECT_EQ(out[1].neighbour, 7u);
    EXPECT_EQ(out[2].neighbour, 9u);
    // Bucket ends: node 1 and node 3 received nothing (start equals end).
    EXPECT_EQ(counts[0], 1u);
    EXPECT_EQ(counts[1], 1u);
    // Node 2's bucket ends at 3, after its two records at positions 1 and 2.
    EXPECT_EQ(counts[2], 3u);
    EXPECT_EQ(counts[3], 3u);

    // A pass without records empties the output and leaves the counters alone.
    InDegreeCounters zero(4);
    // Two empty parts, so no target is counted.
    scatter_by_target(std::vector<std::vector<Update>>(2), zero, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(zero[3], 0u);
}

TEST(NeighbourLists, ExtractedRowsRespectLimitSelfAndEmptySlots) {
    const Entry empty = empty_graph_entry<float>();
    // Node 0 has three filled slots of five; node 1 none.
    const std::vector<Entry> g = {{3, 0.5f}, {4, 1.5f}, {1, 2.5f}, empty, empty,
                                  empty,     empty,     empty,     empty, empty};
    // Each case gives node, limit, whether the node itself is put first, and the ids expected.
    struct Case {
        std::size_t node, limit;
        bool self;
        std::vector<std::size_t> ids;
    };
    // The self entry is emitted even at limit 0, and a node without filled slots yields only
    // itself; without self, limit 2 cuts node 0's three neighbours to 3 and 4.
    const Case cases[] = {{0, 5, false, {3, 4, 1}}, {0, 5, true, {0, 3, 4, 1}}, {0, 2, false, {3, 4}},
                          {0, 0, true, {0}},        {0, 0, false, {}},          {1, 3, true, {1}}};
    for (const Case& c : cases) {
        // Rows are 5 slots wide; the last argument asks for distances alongside the ids.
        const auto row = extract_graph_row<float>(g, 5, c.node, c.limit, c.self, true);
        EXPECT_EQ(row.ids, c.ids) << "node " << c.node << " limit " << c.limit << " self " << c.self;
        ASSERT_EQ(row.dists.size(), row.ids.size());
        if (c.self && !row.ids.empty()) {
            EXPECT_EQ(row.dists[0], 0.0f);
        }
    }
    // Without the distance request the dists vector stays empty.
    EXPECT_TRUE(extract_graph_row<float>(g, 5, 0, 5, false, false).dists.empty());
    // Node 2 lies past the two rows of five slots in g, so extraction throws InternalError.
    EXPECT_THROW(extract_graph_row<float>(g, 5, 2, 1, false, false), InternalError);
}

}  // namespace
}  // namespace brevanta
