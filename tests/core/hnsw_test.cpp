#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "core/cpu/hnsw.hpp"
#include "core/cpu/hnsw_detail.hpp"
#include "core/utils/hnsw_graph.hpp"
#include "core/utils/rng.hpp"
#include "fixtures.hpp"

namespace brevanta {
namespace {

constexpr std::uint32_t E = EMPTY_SLOT;

// A few rows of one or two coordinates: squared distances are exact, so the
// heuristic's choices can be worked out by hand.
struct Line {
    std::vector<double> x;
    std::size_t dim = 1;
    PointSet<double> points() const { return {x, dim, {}, Dist::SquaredEuclidean}; }
};

std::vector<std::uint32_t> read_list(const LayeredGraph& g, std::size_t u, std::size_t layer) {
    const std::uint32_t* l = g.list(u, layer);
    return std::vector<std::uint32_t>(l, l + g.width(layer));
}

TEST(HnswGraph, OffsetsWidthsAndEmptySlots) {
    const std::vector<std::uint8_t> levels = {0, 2, 1, 0};
    LayeredGraph g(levels, 3, 4);
    const std::uint64_t offsets[] = {0, 6, 18, 27};
    const std::size_t blocks[] = {6, 12, 9, 6};
    for (std::size_t u = 0; u < 4; ++u) {
        EXPECT_EQ(g.offset(u), offsets[u]);
        EXPECT_EQ(g.block_size(u), blocks[u]);
    }
    EXPECT_EQ(g.width(0), 6u);
    EXPECT_EQ(g.width(2), 3u);
    EXPECT_EQ(g.list(1, 0) - g.list(0, 0), 6);
    EXPECT_EQ(g.list(1, 1) - g.list(0, 0), 6 + 6);
    EXPECT_EQ(g.list(1, 2) - g.list(0, 0), 6 + 9);
    EXPECT_EQ(g.locks().slot_count(), 256u);
    const std::vector<std::uint32_t> slots = g.take_slots();
    EXPECT_EQ(slots.size(), 33u);
    EXPECT_TRUE(std::all_of(slots.begin(), slots.end(), [](std::uint32_t s) { return s == E; }));

    // m = 0 owns no slots at any level.
    const std::vector<std::uint8_t> high = {15, 3};
    EXPECT_TRUE(LayeredGraph(high, 0, 1).take_slots().empty());
}

TEST(HnswGraph, SetNeighboursCutsSkipsOwnerAndRespectsLevel) {
    const std::vector<std::uint8_t> levels = {1, 0, 0, 0, 0};
    LayeredGraph g(levels, 2, 1);
    const std::vector<std::uint32_t> ids = {3, 0, 2, 4, 1};
    g.set_neighbours(0, 0, ids);  // the first four entries, the owner left out
    EXPECT_EQ(read_list(g, 0, 0), (std::vector<std::uint32_t>{3, 2, 4, E}));
    g.set_neighbours(0, 1, ids);  // the first two entries, of which one is the owner
    EXPECT_EQ(read_list(g, 0, 1), (std::vector<std::uint32_t>{3, E}));
    g.set_neighbours(1, 1, ids);  // above node 1's level: nothing
    g.set_neighbours(0, 0, std::vector<std::uint32_t>{4});
    EXPECT_EQ(read_list(g, 0, 0), (std::vector<std::uint32_t>{4, E, E, E}));
    EXPECT_EQ(read_list(g, 1, 0), (std::vector<std::uint32_t>{E, E, E, E}));
}

TEST(HnswSelect, StopsAtTargetNeverRefillsAndSortsNaNLast) {
    // Node 4 has a NaN coordinate: its distances are NaN, it sorts after every
    // number and no NaN comparison rejects anything.
    Line line{{0.0, 1.0, -2.0, 3.0, std::nan(""), 0.5}};
    std::vector<ScoredId<double>> work;
    std::vector<std::uint32_t> out;
    const std::vector<std::uint32_t> existing = {4, 1};
    select_neighbours_heuristic<double>(existing, 2, 0, 3, line.points(), work, out);
    EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 2, 4}));
    select_neighbours_heuristic<double>(existing, 2, 0, 1, line.points(), work, out);
    EXPECT_EQ(out, (std::vector<std::uint32_t>{1}));
    // 3 lies behind 1 as seen from 0, so it is rejected and nothing fills in.
    select_neighbours_heuristic<double>(std::vector<std::uint32_t>{3}, 1, 0, 2, line.points(), work, out);
    EXPECT_EQ(out, (std::vector<std::uint32_t>{1}));
    // Base (0, 0), kept (1, 0), candidate (0.5, 1): the candidate is as far from
    // the kept node as from the base (1.25), and a tie lets it through.
    Line plane{{0, 0, 1, 0, 0.5, 1}, 2};
    select_neighbours_heuristic<double>(std::vector<std::uint32_t>{2}, 1, 0, 2, plane.points(), work, out);
    EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 2}));
}

TEST(HnswGraph, ReverseLinks) {
    // Node 0 at the origin owns a layer-0 list of two slots (m = 1).
    Line line{{0.0, 1.0, 2.0, -1.5, 0.5, 3.0}};
    const std::vector<std::uint8_t> levels(6, 0);
    LinkWork<double> work;
    struct Case {
        const char* name;
        std::vector<std::uint32_t> before;
        std::uint32_t new_id;
        std::vector<std::uint32_t> after;
    };
    const Case cases[] = {
        {"already held", {2, 1}, 1, {2, 1}},
        {"room", {1, E}, 3, {1, 3}},
        {"full, new id kept", {1, 2}, 3, {1, 3}},
        // 2 and 5 both lie behind 1: the new id is not kept and the list shrinks.
        {"full, new id dropped", {1, 2}, 5, {1, E}},
    };
    for (const Case& c : cases) {
        LayeredGraph g(levels, 1, 2);
        g.set_neighbours(0, 0, c.before);
        g.add_reverse_link<double>(0, 0, c.new_id, line.points(), work);
        EXPECT_EQ(read_list(g, 0, 0), c.after) << c.name;
    }
    // A node whose level is below the layer is left alone.
    LayeredGraph g(levels, 1, 2);
    g.add_reverse_link<double>(0, 1, 3, line.points(), work);
    EXPECT_EQ(read_list(g, 0, 0), (std::vector<std::uint32_t>{E, E}));
}

TEST(HnswGraph, FullListChangedSinceItsCopyIsDecidedAgainUnderTheLock) {
    Line line{{0.0, 1.0, 2.0, -1.5, 0.5, 3.0}};
    const std::vector<std::uint8_t> levels(6, 0);
    LinkWork<double> work;
    const std::vector<std::uint32_t> snapshot = {1, 2};
    const std::vector<std::uint32_t> selection = {1, 3};  // the choice made on the copy, with new id 3
    struct Case {
        const char* name;
        std::vector<std::uint32_t> live;
        std::vector<std::uint32_t> after;
    };
    const Case cases[] = {
        {"unchanged", {1, 2}, {1, 3}},
        // 1 lies behind 4; 3 on the other side is kept.
        {"rewritten", {1, 4}, {4, 3}},
        {"same ids, other order", {2, 1}, {1, 3}},
        {"shorter", {4, E}, {4, 3}},
        {"holds the new id", {3, 2}, {3, 2}},
    };
    for (const Case& c : cases) {
        LayeredGraph g(levels, 1, 2);
        g.set_neighbours(0, 0, c.live);
        g.commit_selection<double>(0, 0, 3, snapshot, selection, line.points(), work);
        EXPECT_EQ(read_list(g, 0, 0), c.after) << c.name;
    }
}

TEST(HnswGraph, ReverseLinksKeepChoosingAsTheHeuristicFromScratch) {
    // A list re-selected again and again, with appends into the room a
    // selection leaves: every step must give what the heuristic gives on the
    // list's ids alone. Whole coordinates bring ties in the distances.
    Xoshiro256PlusPlus gen(11);
    Line cloud{std::vector<double>(2 * 80), 2};
    for (double& x : cloud.x) x = static_cast<double>(gen.next_u64() % 7);
    const std::vector<std::uint8_t> levels(80, 1);
    for (const std::size_t layer : {0, 1}) {
        LayeredGraph g(levels, 3, 1);
        LinkWork<double> work;
        std::vector<ScoredId<double>> scratch;
        std::vector<std::uint32_t> want;
        const std::size_t w = g.width(layer);
        for (int step = 0; step < 300; ++step) {
            const auto id = static_cast<std::uint32_t>(1 + gen.next_u64() % 79);
            std::vector<std::uint32_t> before = read_list(g, 0, layer);
            before.erase(std::find(before.begin(), before.end(), E), before.end());
            want = before;
            if (std::find(before.begin(), before.end(), id) == before.end()) {
                if (before.size() < w)
                    want.push_back(id);
                else
                    select_neighbours_heuristic<double>(before, id, 0, w, cloud.points(), scratch, want);
            }
            want.resize(w, E);
            g.add_reverse_link<double>(0, layer, id, cloud.points(), work);
            ASSERT_EQ(read_list(g, 0, layer), want) << "layer " << layer << " step " << step;
        }
    }
}

TEST(HnswLevels, FollowTheXoshiroStream) {
    struct Case {
        std::uint64_t seed;
        std::size_t m;
        std::vector<std::uint8_t> levels;
    };
    const Case cases[] = {
        {42, 2, {0, 1, 0, 0, 0, 0, 2, 0, 2, 0, 0, 0, 0, 3, 1, 0}},
        {0xFFFFFFFFFFFFFFFFULL, 2, {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 0, 4, 1, 1}},
        {42, 1, std::vector<std::uint8_t>(16, 15)},
        {42, 0, std::vector<std::uint8_t>(16, 0)},
    };
    for (const Case& c : cases) {
        Xoshiro256PlusPlus g(c.seed);
        EXPECT_EQ(hnsw_draw_levels(g, 1.0 / std::log(static_cast<double>(c.m)), 16), c.levels)
            << c.seed << " m=" << c.m;
    }
    Xoshiro256PlusPlus g(7);
    const std::vector<std::uint8_t> levels = hnsw_draw_levels(g, 1.0 / std::log(16.0), 200);
    std::vector<std::pair<std::size_t, int>> raised;
    for (std::size_t i = 0; i < levels.size(); ++i)
        if (levels[i]) raised.emplace_back(i, levels[i]);
    const std::vector<std::pair<std::size_t, int>> want = {{0, 1},   {25, 1},  {26, 1},  {42, 1},
                                                           {50, 1},  {69, 1},  {88, 2},  {135, 1},
                                                           {145, 1}, {150, 1}, {171, 1}, {190, 2}};
    EXPECT_EQ(raised, want);
    // One step per node, none for an empty draw.
    Xoshiro256PlusPlus fresh(7);
    for (int i = 0; i < 200; ++i) fresh.next_u64();
    EXPECT_TRUE(hnsw_draw_levels(g, 1.0, 0).empty());
    EXPECT_EQ(g.next_u64(), fresh.next_u64());
}

// Invariants of a finished index: layout, levels, entry point, and lists that
// are compact, duplicate-free, never hold their owner and only hold nodes that
// reach the list's layer.
template <Real T> void expect_well_formed(const HnswIndex<T>& ix) {
    ASSERT_EQ(ix.layer_assignments.size(), ix.n);
    ASSERT_EQ(ix.neighbour_offsets.size(), ix.n);
    std::uint8_t top = 0;
    for (std::uint8_t l : ix.layer_assignments) top = std::max(top, l);
    EXPECT_EQ(ix.max_layer, top);
    if (ix.n > 0) {
        const auto first = std::find(ix.layer_assignments.begin(), ix.layer_assignments.end(), top);
        EXPECT_EQ(ix.entry_point, first - ix.layer_assignments.begin());
    }
    for (std::size_t u = 0; u < ix.n; ++u) EXPECT_EQ(ix.original_ids[u], u);
    std::uint64_t offset = 0;
    for (std::size_t u = 0; u < ix.n; ++u) {
        ASSERT_EQ(ix.neighbour_offsets[u], offset);
        for (std::size_t l = 0; l <= ix.layer_assignments[u]; ++l) {
            const std::size_t w = l == 0 ? 2 * ix.m : ix.m;
            const std::uint32_t* list = ix.neighbours_flat.data() + offset + (l == 0 ? 0 : ix.m * (l + 1));
            std::set<std::uint32_t> seen;
            bool ended = false;
            for (std::size_t i = 0; i < w; ++i) {
                if (list[i] == E) {
                    ended = true;
                    continue;
                }
                ASSERT_FALSE(ended) << "id after an empty slot, node " << u;
                ASSERT_LT(list[i], ix.n);
                EXPECT_NE(list[i], u);
                EXPECT_TRUE(seen.insert(list[i]).second) << "duplicate in node " << u << " layer " << l;
                EXPECT_GE(ix.layer_assignments[list[i]], l);
            }
        }
        offset += ix.m * (ix.layer_assignments[u] + 2);
    }
    EXPECT_EQ(ix.neighbours_flat.size(), offset);
}

template <class T> class HnswTyped : public ::testing::Test {};
using HnswReals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(HnswTyped, HnswReals);

TYPED_TEST(HnswTyped, RecallAgainstBruteForceOnClusters) {
    using T = TypeParam;
    const std::size_t n = 3000, k = 10;
    const RowMatrix<T> all = fixture::generated_rows<T>(n + 200, 16, 30, 1);
    const RowMatrix<T> data = fixture::row_range(all, 0, n);
    const RowMatrix<T> queries = fixture::row_range(all, n, n + 200);
    for (const char* metric : {"euclidean", "cosine", "manhattan"}) {
        HnswIndex<T> ix = build_hnsw_index<T>(data, metric, HnswParams{12, 100, 3}, false);
        expect_well_formed(ix);
        const KnnResult<T> res = query_hnsw_index(ix, queries, k, 40, true, false);
        for (std::size_t q = 0; q < queries.nrows; ++q) {
            ASSERT_EQ(res.ids[q].size(), k);
            EXPECT_TRUE(std::is_sorted(res.dists->at(q).begin(), res.dists->at(q).end()));
        }
        EXPECT_GE(fixture::recall_at_k(res, fixture::brute_force_knn(data, queries, k, ix.metric), k), 0.95)
            << metric;

        // A self-query finds each row itself, first and at distance 0 (cosine: nearly 0).
        const KnnResult<T> self = query_hnsw_self(ix, 3, 20, true, false);
        std::size_t first = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (self.ids[i][0] != i) continue;
            ++first;
            EXPECT_LE(self.dists->at(i)[0], T(1e-5));
        }
        EXPECT_GE(first, n - 3) << metric;
    }
}

TYPED_TEST(HnswTyped, SameSeedSameGraphWhileBucketsStaySequential) {
    using T = TypeParam;
    // 101 rows: the entry point leaves at most 100 in the layer-0 bucket.
    const RowMatrix<T> data = fixture::generated_rows<T>(101, 8, 5, 4);
    const HnswIndex<T> a = build_hnsw_index<T>(data, "euclidean", HnswParams{4, 30, 11}, false);
    const HnswIndex<T> b = build_hnsw_index<T>(data, "euclidean", HnswParams{4, 30, 11}, false);
    expect_well_formed(a);
    EXPECT_EQ(a.layer_assignments, b.layer_assignments);
    EXPECT_EQ(a.neighbours_flat, b.neighbours_flat);
    const HnswIndex<T> c = build_hnsw_index<T>(data, "euclidean", HnswParams{4, 30, 12}, false);
    EXPECT_NE(a.layer_assignments, c.layer_assignments);
}

TYPED_TEST(HnswTyped, ParallelBucketsStayWellFormed) {
    using T = TypeParam;
    // Small lists fill quickly, so concurrent reverse links meet full lists.
    const RowMatrix<T> data = fixture::generated_rows<T>(4000, 6, 10, 6);
    for (const char* metric : {"euclidean", "cosine"}) {
        const HnswIndex<T> ix = build_hnsw_index<T>(data, metric, HnswParams{3, 24, 5}, false);
        expect_well_formed(ix);
    }
}

TEST(Hnsw, EmptyIndexAnswersWithEmptyRows) {
    const HnswIndex<float> ix =
        build_hnsw_index<float>(RowMatrix<float>{{}, 0, 3}, "cosine", HnswParams{}, false);
    EXPECT_EQ(ix.n, 0u);
    EXPECT_EQ(ix.dim, 3u);
    EXPECT_EQ(ix.entry_point, 0u);
    EXPECT_EQ(ix.max_layer, 0u);
    EXPECT_TRUE(ix.neighbours_flat.empty() && ix.neighbour_offsets.empty() && ix.layer_assignments.empty());
    const std::vector<float> q = {1, 2, 3};
    const KnnRow<float> row = hnsw_search<float>(ix, q, 5, 10);
    EXPECT_TRUE(row.ids.empty() && row.dists.empty());
    const KnnResult<float> res =
        query_hnsw_index(ix, RowMatrix<float>{{1, 2, 3, 4, 5, 6}, 2, 3}, 4, 10, true, false);
    ASSERT_EQ(res.ids.size(), 2u);
    EXPECT_TRUE(res.ids[0].empty() && res.ids[1].empty());
    EXPECT_TRUE(query_hnsw_self(ix, 3, 10, false, false).ids.empty());
    EXPECT_THROW(hnsw_search<float>(ix, std::vector<float>{1, 2}, 1, 1), AnnError);
}

TEST(Hnsw, DimensionMismatchNamesQueryWidthFirst) {
    const HnswIndex<double> ix = build_hnsw_index<double>(
        RowMatrix<double>{std::vector<double>(40, 1.0), 10, 4}, "euclidean", HnswParams{4, 10, 1}, false);
    try {
        query_hnsw_index(ix, RowMatrix<double>{std::vector<double>(10, 0.0), 2, 5}, 1, 1, true, false);
        FAIL() << "no error";
    } catch (const AnnError& e) {
        EXPECT_STREQ(e.what(), "The query dimensions (5) are not equal to the index dimensions (4).");
    }
}

TEST(Hnsw, SmallGraphEdgeCases) {
    // Rows 0..5 on a line; squared distances are exact.
    RowMatrix<double> line{{0, 1, 2, 3, 4, 5}, 6, 1};
    const HnswIndex<double> ix = build_hnsw_index<double>(line, "euclidean", HnswParams{2, 10, 3}, false);
    const std::vector<double> q = {2.5};
    // k above n keeps every node found; ef below k searches with k.
    KnnRow<double> row = hnsw_search<double>(ix, q, 10, 1);
    EXPECT_EQ(row.ids, (std::vector<std::size_t>{2, 3, 1, 4, 0, 5}));
    EXPECT_EQ(row.dists, (std::vector<double>{0.25, 0.25, 2.25, 2.25, 6.25, 6.25}));
    EXPECT_TRUE(hnsw_search<double>(ix, q, 0, 0).ids.empty());

    // A NaN query: nothing is ever nearer, so only the start node is answered.
    const KnnRow<double> nan = hnsw_search<double>(ix, std::vector<double>{std::nan("")}, 3, 10);
    ASSERT_EQ(nan.ids.size(), 1u);
    EXPECT_EQ(nan.ids[0], ix.entry_point);
    EXPECT_TRUE(std::isnan(nan.dists[0]));

    // Graphs without edges answer with the entry point alone.
    for (HnswParams p : {HnswParams{0, 10, 3}, HnswParams{2, 0, 3}}) {
        const HnswIndex<double> bare = build_hnsw_index<double>(line, "euclidean", p, false);
        EXPECT_TRUE(std::all_of(bare.neighbours_flat.begin(), bare.neighbours_flat.end(),
                                [](std::uint32_t s) { return s == E; }));
        EXPECT_EQ(hnsw_search<double>(bare, q, 3, 10).ids, std::vector<std::size_t>{bare.entry_point});
    }

    // m = 1 puts every node on layer 15.
    const HnswIndex<double> tall = build_hnsw_index<double>(line, "euclidean", HnswParams{1, 10, 3}, false);
    EXPECT_EQ(tall.max_layer, 15);
    EXPECT_EQ(tall.entry_point, 0u);
    EXPECT_EQ(tall.neighbours_flat.size(), 6u * 17u);
    expect_well_formed(tall);
    EXPECT_EQ(hnsw_search<double>(tall, q, 2, 10).ids, (std::vector<std::size_t>{2, 3}));
}

TEST(Hnsw, BeamAdmitsOnlyStrictlyNearerButExpandsAtTheWorst) {
    // A hand-made layer-0 graph (m = 1) over rows at 5, -1, 1 and -0.5; the
    // query at 0 starts from node 0 and sees 2 before 1, both at distance 1.
    HnswIndex<double> ix;
    ix.vectors_flat = {5, -1, 1, -0.5};
    ix.dim = 1;
    ix.n = 4;
    ix.m = 1;
    ix.layer_assignments = {0, 0, 0, 0};
    ix.neighbours_flat = {2, 1, 3, 0, 0, E, 1, E};
    ix.neighbour_offsets = {0, 2, 4, 6};
    const std::vector<double> q = {0};
    // Beam 1: node 1 ties with the worst result (node 2) and is not admitted.
    EXPECT_EQ(hnsw_search<double>(ix, q, 1, 1).ids, std::vector<std::size_t>{2});
    // Beam 2: node 1 is popped at exactly the worst distance and still
    // expanded, which reaches node 3.
    const KnnRow<double> row = hnsw_search<double>(ix, q, 2, 2);
    EXPECT_EQ(row.ids, (std::vector<std::size_t>{3, 1}));
    EXPECT_EQ(row.dists, (std::vector<double>{0.25, 1.0}));
}

TEST(Hnsw, CosineZeroRowsAreAtDistanceOne) {
    RowMatrix<float> data{{1, 0, 0, 0, 0, 2, 1, 1}, 4, 2};
    const HnswIndex<float> ix = build_hnsw_index<float>(data, "cosine", HnswParams{2, 10, 1}, false);
    const KnnRow<float> zero = hnsw_search<float>(ix, std::vector<float>{0, 0}, 4, 10);
    EXPECT_EQ(zero.ids, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(zero.dists, std::vector<float>(4, 1.0f));
    // The zero row and the orthogonal row tie at exactly 1; the smaller id first.
    const KnnRow<float> x = hnsw_search<float>(ix, std::vector<float>{3, 0}, 4, 10);
    EXPECT_EQ(x.ids, (std::vector<std::size_t>{0, 3, 1, 2}));
    EXPECT_EQ(x.dists[2], 1.0f);
    EXPECT_EQ(x.dists[3], 1.0f);
}

}  // namespace
}  // namespace brevanta
