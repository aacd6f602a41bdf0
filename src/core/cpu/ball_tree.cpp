/*
 * Builds a ball tree over the rows of a matrix for squared Euclidean or cosine distance, and
 * answers k-nearest-neighbour queries under a budget of inspected rows. ball_tree_build reorders
 * row ids through BallBuilder. BallBuilder splits each node by choosing two pivots, partitioning
 * the rows and refining with centroid rounds, and forks the top levels across threads. The flat
 * BuildList it produces becomes BallNode records whose leaves point at runs of a reordered copy of
 * the data. search_with descends greedily, queues each skipped sibling with a distance bound, and
 * scores leaf rows until the budget or the bound stops it. ball_tree_index_problem checks a loaded
 * index for consistency.
 */
#include "ball_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>
#include <utility>

#include "../utils/dist.hpp"
#include "../utils/error.hpp"
#include "../utils/format.hpp"
#include "../utils/parallelism.hpp"
#include "../utils/tree_search.hpp"

namespace brevanta {

namespace {

// Any node that is split therefore holds at least 65 items, so the halving fallback in split_sides
// always gives both sides rows.
constexpr std::size_t LEAF_SIZE = 64;          // a node of at most this many rows is a leaf
constexpr std::size_t PROPORTIONAL_MAX = 500;  // above: farthest second pivot, one refinement
// Centroid refinement rounds for a node of at most PROPORTIONAL_MAX items; REFINE_LARGE is used
// above that size.
constexpr int REFINE_SMALL = 5;
constexpr int REFINE_LARGE = 1;
// A tree over n rows has up to 2n - 1 nodes, numbered in 32 bits.
constexpr std::size_t MAX_ROWS = std::size_t{1} << 31;

// What every node of one build reads.
template <Real T> struct BuildContext {
    const T* rows;
    std::size_t dim;
    // distance treats every metric other than SquaredEuclidean as Cosine, so callers must reject
    // any other metric before building.
    Dist metric;
    const std::vector<T>& row_norms;  // caller order, Cosine only
    // Vector kernels used for every sum, dot, norm and distance in the build.
    const KernelSet<T>& K;
    // A builder at a depth below this splits its node and forks the two halves; at this depth or
    // deeper it builds sequentially.
    std::uint64_t max_depth;

    // Widening r to size_t before multiplying keeps r * dim from wrapping in 32 bits for large
    // tables.
    const T* row(std::uint32_t r) const noexcept { return rows + std::size_t{r} * dim; }
    // Node distance from a point p of norm p_norm to row r.
    T distance(const T* p, T p_norm, std::uint32_t r) const {
        if (metric == Dist::SquaredEuclidean) return K.squared_euclidean(p, row(r), dim);
        // Under cosine, row_norms is indexed by caller row, so it must hold one norm per row for
        // the whole table.
        return cosine_from_dot(K.dot(p, row(r), dim), p_norm, row_norms[r]);
    }
    // Squared Euclidean never reads the norm, so it is left at zero rather than computed.
    T norm_of(const T* p) const { return metric == Dist::Cosine ? K.l2_norm(p, dim) : T(0); }
};

// The working lists of one split, reused from node to node by one builder.
template <Real T> struct SplitScratch {
    // A copy of the node's slice of the shared order, taken because that slice is rewritten while
    // the sides are applied.
    std::vector<std::uint32_t> items;      // the node's items in their order
    // side holds the current assignment; next receives a refinement round's candidate assignment
    // and is swapped in only if both of its sides are non-empty.
    std::vector<std::uint8_t> side, next;  // 0 first side, 1 second side
    // Per-item sampling weights for choosing the second pivot.
    std::vector<double> weights;
    // Centroids of the first and second sides during refinement.
    std::vector<T> c1, c2;
};

// Averages the rows of items, or, when side is given, only the items whose side equals which;
// split_sides only calls it on assignments whose sides are both non-empty.
template <Real T>
void centroid_of(const BuildContext<T>& ctx, const std::vector<std::uint32_t>& items,
                 const std::vector<std::uint8_t>* side, std::uint8_t which, std::vector<T>& out) {
    out.assign(ctx.dim, T(0));
    std::size_t count = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (side && (*side)[i] != which) continue;
        ctx.K.add_assign(out.data(), ctx.row(items[i]), ctx.dim);
        ++count;
    }
    const T c = static_cast<T>(count);
    for (T& v : out) v = v / c;
}

// The radius is the largest node distance from the centre to any item; an empty span gives 0, and
// NaN distances never win the comparison.
template <Real T>
T radius_of(const BuildContext<T>& ctx, const T* center, std::span<const std::uint32_t> items) {
    const T cn = ctx.norm_of(center);
    T r = T(0);
    for (const std::uint32_t x : items) {
        const T d = ctx.distance(center, cn, x);
        if (d > r) r = d;
    }
    return r;
}

// Item i to the first side when it is no farther from p1 than from p2 (NaN
// goes to the second); returns the size of the first side.
template <Real T>
std::size_t partition_by(const BuildContext<T>& ctx, const std::vector<std::uint32_t>& items, const T* p1,
                         const T* p2, std::vector<std::uint8_t>& side) {
    // The pivot norms are computed once per partition rather than once per item.
    const T n1 = ctx.norm_of(p1), n2 = ctx.norm_of(p2);
    side.resize(items.size());
    std::size_t first = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Ties go to the first side; a NaN on either side makes the comparison false, which sends
        // the item to the second side.
        const bool to_first = ctx.distance(p1, n1, items[i]) <= ctx.distance(p2, n2, items[i]);
        side[i] = to_first ? 0 : 1;
        first += to_first;
    }
    return first;
}

// Splits items (more than LEAF_SIZE): leaves s.side holding the final sides
// and writes the centre; returns the radius.
template <Real T>
T split_sides(const BuildContext<T>& ctx, SplitScratch<T>& s, ChaCha12Rng& gen, std::vector<T>& center) {
    const std::vector<std::uint32_t>& items = s.items;
    const std::size_t m = items.size();
    // The first pivot is an item chosen uniformly at random.
    const std::uint32_t a = items[static_cast<std::size_t>(uniform_index(gen, m))];
    const T* ar = ctx.row(a);
    // b stays items[0] when every weight is zero, such as when all items coincide with a; the
    // partition then puts everything on one side, and the fallback below handles that.
    std::uint32_t b = items[0];
    if (m <= PROPORTIONAL_MAX) {
        const T an = ctx.norm_of(ar);
        s.weights.resize(m);
        double total = -0.0;
        for (std::size_t i = 0; i < m; ++i) {
            const double d = static_cast<double>(ctx.distance(ar, an, items[i]));
            // Negative and NaN distances both get weight 0, so they can never be drawn.
            s.weights[i] = d > 0 ? d : 0.0;
            total += s.weights[i];
        }
        if (total > 0) {
            // Draws b with probability proportional to its distance from a. For example, with
            // weights {0, 1, 3}, a total of 4 and a draw of 0.5, r starts at 2 and becomes 2, then
            // 1, then -2, so items[2] is chosen.
            double r = total * uniform01(gen);
            // Preset to the last item so that rounding which leaves r slightly above zero after
            // every subtraction still picks an item.
            b = items[m - 1];
            for (std::size_t i = 0; i < m; ++i) {
                r -= s.weights[i];
                if (r <= 0) {
                    b = items[i];
                    break;
                }
            }
        }
    } else {
        // Larger nodes take the item farthest from a, measured by squared Euclidean even under
        // cosine. Ties keep the earlier item.
        T best = T(0);
        for (const std::uint32_t x : items) {
            const T d = ctx.K.squared_euclidean(ar, ctx.row(x), ctx.dim);
            if (d > best) {
                best = d;
                b = x;
            }
        }
    }

    std::size_t first = partition_by(ctx, items, ar, ctx.row(b), s.side);
    // If every item lands on one side, the items are split by position instead; for m = 65, the
    // first 32 go to the first side and the remaining 33 to the second.
    if (first == 0 || first == m) {
        for (std::size_t i = 0; i < m; ++i) s.side[i] = i < m / 2 ? 0 : 1;
    }
    // Each round recomputes both centroids and reassigns the items. A round that would empty a
    // side is discarded and ends refinement, so s.side always keeps both sides non-empty.
    const int rounds = m <= PROPORTIONAL_MAX ? REFINE_SMALL : REFINE_LARGE;
    for (int it = 0; it < rounds; ++it) {
        centroid_of(ctx, items, &s.side, 0, s.c1);
        centroid_of(ctx, items, &s.side, 1, s.c2);
        first = partition_by(ctx, items, s.c1.data(), s.c2.data(), s.next);
        if (first == 0 || first == m) break;
        std::swap(s.side, s.next);
    }
    // The node's centre is the mean of all its items, not of the pivots; the returned radius is
    // measured from that centre.
    centroid_of<T>(ctx, items, nullptr, 0, center);
    return radius_of(ctx, center.data(), std::span<const std::uint32_t>(items));
}

// One subtree's nodes while it is built, in pre-order with local indices,
// and one centre row per node.
template <Real T> struct BuildNode {
    // Leaves keep begin and count as a run of the shared order; internal nodes keep child_a and
    // child_b as indices into the same BuildList.
    bool leaf = true;
    std::size_t begin = 0, count = 0;  // leaf: a run of the shared item order
    std::size_t child_a = 0, child_b = 0;
    T radius = T(0);
};
// centers holds dim values per node in node order, so node i's centre starts at i * dim.
template <Real T> struct BuildList {
    std::vector<BuildNode<T>> nodes;
    std::vector<T> centers;
};

// Rewrites a shared order vector in place. Each builder touches only its own [begin, end) range,
// so forked builders write to disjoint parts of order_.
template <Real T> class BallBuilder {
public:
    BallBuilder(const BuildContext<T>& ctx, std::vector<std::uint32_t>& order) : ctx_(ctx), order_(order) {}

    // Builds the subtree of order[begin, end) whose root draws from `seed`,
    // appending to `list`; forks above max_depth, then works from a stack.
    void build(std::size_t begin, std::size_t end, std::uint64_t seed, std::uint64_t depth,
               BuildList<T>& list) {
        // Both this forking path and build_sequential draw the split and the two child seeds from
        // the node's generator in the same order, and both lay nodes out in pre-order. The tree
        // therefore does not depend on how many levels fork.
        if (depth >= ctx_.max_depth || end - begin <= LEAF_SIZE) {
            build_sequential(begin, end, seed, list);
            return;
        }
        SplitScratch<T> s;
        ChaCha12Rng gen(seed);
        std::vector<T> center;
        // Plain names rather than a structured binding: clang before 16 cannot
        // capture a binding in the lambdas below.
        const std::pair<std::size_t, T> split = split_node(begin, end, gen, s, center);
        const std::size_t mid = split.first;
        const T radius = split.second;
        // The parent is pushed before its halves, giving pre-order; its child links are filled in
        // only after both halves are appended.
        const std::size_t p = push_internal(list, center, radius);
        const std::uint64_t s1 = gen.next_u64();
        const std::uint64_t s2 = gen.next_u64();
        BuildList<T> left, right;
        // Each half gets its own builder, generator and list, and the halves work on the disjoint
        // ranges [begin, mid) and [mid, end).
        fork_join([&] { BallBuilder(ctx_, order_).build(begin, mid, s1, depth + 1, left); },
                  [&] { BallBuilder(ctx_, order_).build(mid, end, s2, depth + 1, right); });
        // The left half is appended first, directly after the parent's earlier nodes; the right
        // half follows it, and each child link is where that half's root lands.
        list.nodes[p].child_a = append(list, std::move(left));
        list.nodes[p].child_b = append(list, std::move(right));
    }

private:
    // A pending node: its range, its seed, the index of its parent in the list (NO_PARENT for the
    // subtree root), and whether it is the parent's second child.
    struct Work {
        std::size_t begin, end;
        std::uint64_t seed;
        std::size_t parent;
        bool second;
    };
    static constexpr std::size_t NO_PARENT = std::numeric_limits<std::size_t>::max();

    // Pre-order with the first child first: the second child's work waits
    // under the first's, so no recursion follows the data's depth.
    void build_sequential(std::size_t begin, std::size_t end, std::uint64_t seed, BuildList<T>& list) {
        SplitScratch<T> s;
        std::vector<T> center;
        std::vector<Work> stack{{begin, end, seed, NO_PARENT, false}};
        while (!stack.empty()) {
            check_interrupt();
            const Work w = stack.back();
            stack.pop_back();
            // The node's index is the list size before it is pushed; the parent's link to it is
            // set now, since the parent is already in the list.
            const std::size_t pos = list.nodes.size();
            if (w.parent != NO_PARENT) {
                BuildNode<T>& parent = list.nodes[w.parent];
                (w.second ? parent.child_b : parent.child_a) = pos;
            }
            if (w.end - w.begin <= LEAF_SIZE) {
                push_leaf(list, w.begin, w.end, center);
                continue;
            }
            ChaCha12Rng gen(w.seed);
            const auto [mid, radius] = split_node(w.begin, w.end, gen, s, center);
            push_internal(list, center, radius);
            const std::uint64_t s1 = gen.next_u64();
            const std::uint64_t s2 = gen.next_u64();
            // The second child is pushed first, so the first child is popped next, which keeps the
            // same pre-order as the forking path.
            stack.push_back({mid, w.end, s2, pos, true});
            stack.push_back({w.begin, mid, s1, pos, false});
        }
    }

    // Splits order[begin, end) in place (first side, then second, each in
    // item order); returns the boundary and the radius.
    std::pair<std::size_t, T> split_node(std::size_t begin, std::size_t end, ChaCha12Rng& gen,
                                         SplitScratch<T>& s, std::vector<T>& center) {
        // Copies the range into scratch because the loops below overwrite order_ over the same
        // range; each side keeps its items in their previous order.
        s.items.assign(order_.begin() + static_cast<std::ptrdiff_t>(begin),
                       order_.begin() + static_cast<std::ptrdiff_t>(end));
        const T radius = split_sides(ctx_, s, gen, center);
        std::size_t out = begin;
        for (std::size_t i = 0; i < s.items.size(); ++i)
            if (s.side[i] == 0) order_[out++] = s.items[i];
        const std::size_t mid = out;
        for (std::size_t i = 0; i < s.items.size(); ++i)
            if (s.side[i] == 1) order_[out++] = s.items[i];
        return {mid, radius};
    }

    // Writes a leaf whose centre is the mean of its rows and whose radius is measured from that
    // centre; begin and count refer to positions in the shared order.
    void push_leaf(BuildList<T>& list, std::size_t begin, std::size_t end, std::vector<T>& center) {
        const std::span<const std::uint32_t> items(order_.data() + begin, end - begin);
        center.assign(ctx_.dim, T(0));
        for (const std::uint32_t x : items) ctx_.K.add_assign(center.data(), ctx_.row(x), ctx_.dim);
        const T c = static_cast<T>(items.size());
        for (T& v : center) v = v / c;
        BuildNode<T> node;
        node.begin = begin;
        node.count = end - begin;
        node.radius = radius_of(ctx_, center.data(), items);
        list.nodes.push_back(node);
        list.centers.insert(list.centers.end(), center.begin(), center.end());
    }

    // Child links stay zero here; the caller sets them once it knows where the children land.
    static std::size_t push_internal(BuildList<T>& list, const std::vector<T>& center, T radius) {
        BuildNode<T> node;
        node.leaf = false;
        node.radius = radius;
        list.nodes.push_back(node);
        list.centers.insert(list.centers.end(), center.begin(), center.end());
        return list.nodes.size() - 1;
    }

    // Appends a forked half with its indices shifted; returns where it starts.
    static std::size_t append(BuildList<T>& list, BuildList<T>&& part) {
        // part's internal child indices count from 0 within part, so they are shifted by base;
        // leaf begin and count are positions in the shared order and need no shift.
        const std::size_t base = list.nodes.size();
        for (BuildNode<T>& node : part.nodes) {
            if (!node.leaf) {
                node.child_a += base;
                node.child_b += base;
            }
            list.nodes.push_back(node);
        }
        list.centers.insert(list.centers.end(), part.centers.begin(), part.centers.end());
        return base;
    }

    const BuildContext<T>& ctx_;
    std::vector<std::uint32_t>& order_;
};

// For example, 6 threads give ceil(log2 6) = 3 levels of forking, up to 8 sequential subtrees; 1
// thread gives 0. For 0 threads, log2 yields -infinity, which the check also maps to 0.
std::uint64_t fork_depth(std::size_t threads) {
    const float l = std::ceil(std::log2(static_cast<float>(threads)));
    return l > 0.0f ? static_cast<std::uint64_t>(l) : 0;
}

// The metric is a template parameter so that the kernel choice is made at compile time inside the
// loops.
template <Real T, Dist M>
KnnRow<T> search_with(const BallTreeIndex<T>& ix, const T* query, std::size_t k, std::uint64_t budget) {
    KnnRow<T> out;
    if (budget == 0) return out;
    const std::size_t n = ix.n, dim = ix.dim;
    const KernelSet<T>& K = kernels<T>();
    const T* centers = ix.centers_data.data();
    // The dim == 0 guard avoids dividing by zero when counting centres.
    const std::size_t n_centers = dim == 0 ? 0 : ix.centers_data.size() / dim;
    const std::size_t n_nodes = ix.nodes.size();
    const T qnorm = M == Dist::Cosine ? K.l2_norm(query, dim) : T(0);
    const auto center_distance = [&](std::uint32_t node) -> T {
        if (node >= n_nodes) throw InternalError("ball tree node outside the node list");
        const std::size_t c = ix.nodes[node].center_idx;
        if (c >= n_centers) throw InternalError("ball tree centre outside the centre list");
        const T* row = centers + c * dim;
        if constexpr (M == Dist::SquaredEuclidean)
            return K.squared_euclidean(query, row, dim);
        else
            return cosine_from_dot(K.dot(query, row, dim), ix.centers_data_norm[c], qnorm);
    };
    const auto clamp0 = [](T x) { return x > T(0) ? x : T(0); };

    TreeScratchBorrow<T> borrow;
    TreeSearchScratch<T>& s = *borrow;
    // Marks stored positions already scored, so a position that appears in more than one leaf run
    // is scored once.
    s.visited.reset(n);
    s.candidates.clear();
    s.candidates.reserve(std::min(k, n) + 1);
    s.queue.clear();
    s.queue.reserve(64);
    // Priorities are negated squared gaps, so the pop returns the node with the smallest bound
    // first; the root starts at bound 0.
    s.queue.push({0.0, ix.root});
    T kth = std::numeric_limits<T>::infinity();
    std::uint64_t inspected = 0;
    const T* base = ix.vectors_flat.data();
    while (inspected < budget) {
        const std::optional<NodePriority> top = s.queue.pop();
        if (!top) break;
        // Stops once k candidates are held and even the best queued bound exceeds the current k-th
        // distance.
        if (s.candidates.size() >= k && -top->priority > static_cast<double>(kth)) break;
        std::uint32_t v = top->node;
        // Walks from the popped node down to a leaf, each time taking the child whose centre is
        // nearer and queuing the other child.
        for (;;) {
            if (v >= n_nodes) throw InternalError("ball tree node outside the node list");
            const BallNode<T>& node = ix.nodes[v];
            if (node.n_descendants == 1) break;
            const T da = center_distance(node.child_a);
            const T db = center_distance(node.child_b);
            std::uint32_t behind;
            T d;
            if (da <= db) {
                behind = node.child_b;
                d = db;
                v = node.child_a;
            } else {
                behind = node.child_a;
                d = da;
                v = node.child_b;
            }
            // Treats d and the radius as squared distances. For example, d = 25 and radius = 9
            // give a gap of 5 - 3 = 2 and a bound of 4; a query inside the ball gives 0.
            const T g = clamp0(std::sqrt(clamp0(d)) - std::sqrt(clamp0(ix.nodes[behind].radius)));
            s.queue.push({-static_cast<double>(g * g), behind});
        }
        const BallNode<T>& leaf = ix.nodes[v];
        // Leaves reuse child_a and child_b as the start and length of their run in leaf_indices.
        const std::size_t start = leaf.child_a, count = leaf.child_b;
        if (start + count > ix.leaf_indices.size())
            throw InternalError("ball tree leaf outside the leaf list");
        s.fresh.clear();
        for (std::size_t e = start; e < start + count; ++e) {
            const std::size_t pos = ix.leaf_indices[e];
            if (s.visited.insert(pos)) s.fresh.push_back(static_cast<std::uint32_t>(pos));
        }
        const std::size_t m = s.fresh.size();
        if (m > 0) {
            if (k == 0) throw InternalError("a search for 0 neighbours scored a point");
            s.dists.resize(m);
            std::size_t i = 0;
            // Scores four rows per kernel call, then the remaining zero to three rows one at a
            // time.
            for (; i + 4 <= m; i += 4) {
                const T* t[4] = {
                    base + std::size_t{s.fresh[i]} * dim, base + std::size_t{s.fresh[i + 1]} * dim,
                    base + std::size_t{s.fresh[i + 2]} * dim, base + std::size_t{s.fresh[i + 3]} * dim};
                if constexpr (M == Dist::SquaredEuclidean)
                    K.squared_euclidean_x4(query, t, dim, &s.dists[i]);
                else {
                    K.dot_x4(query, t, dim, &s.dists[i]);
                    for (std::size_t j = 0; j < 4; ++j)
                        s.dists[i + j] = cosine_from_dot(s.dists[i + j], ix.norms[s.fresh[i + j]], qnorm);
                }
            }
            for (; i < m; ++i) {
                const T* row = base + std::size_t{s.fresh[i]} * dim;
                if constexpr (M == Dist::SquaredEuclidean)
                    s.dists[i] = K.squared_euclidean(query, row, dim);
                else
                    s.dists[i] = cosine_from_dot(K.dot(query, row, dim), ix.norms[s.fresh[i]], qnorm);
            }
            for (std::size_t j = 0; j < m; ++j) {
                const T d = s.dists[j];
                // A row enters when fewer than k are held or when it beats the cutoff; once k are
                // held, the last held candidate's distance becomes the cutoff.
                if (s.candidates.size() < k || d < kth) {
                    s.candidates.insert(d, static_cast<std::uint32_t>(s.fresh[j]), k);
                    if (s.candidates.size() >= k) kth = s.candidates.items().back().distance;
                }
            }
        }
        // Counts every row in the leaf, including rows already visited. The budget is checked only
        // between leaves, so a budget of 100 with 64-row leaves stops after 128 rows.
        inspected += count;
    }

    out.ids.reserve(s.candidates.size());
    out.dists.reserve(s.candidates.size());
    for (const auto& c : s.candidates.items()) {
        if (c.id >= ix.original_ids.size()) throw InternalError("stored position without a caller id");
        // Candidate ids are stored positions; original_ids maps them back to caller rows.
        out.ids.push_back(ix.original_ids[c.id]);
        out.dists.push_back(c.distance);
    }
    return out;
}

}  // namespace

// Performs one node split over the given items and returns the two sides in item order, the centre
// of all items and the radius. The context's max_depth is never read on this path.
template <Real T>
BallSplit<T> ball_split_node(const T* rows, std::size_t dim, const std::vector<std::uint32_t>& items,
                             Dist metric, const std::vector<T>& row_norms, ChaCha12Rng& gen) {
    if (items.size() <= LEAF_SIZE) throw InternalError("a ball tree leaf is not split");
    const BuildContext<T> ctx{rows, dim, metric, row_norms, kernels<T>(), 0};
    SplitScratch<T> s;
    s.items = items;
    BallSplit<T> out;
    out.radius = split_sides(ctx, s, gen, out.center);
    for (std::size_t i = 0; i < items.size(); ++i)
        (s.side[i] == 0 ? out.first : out.second).push_back(items[i]);
    return out;
}

template <Real T>
BallTreeIndex<T> ball_tree_build(RowMatrix<T> data, std::string_view metric, std::uint64_t seed) {
    const Dist m = resolve_metric(metric);
    if (m == Dist::Manhattan) throw AnnError(ann_error::UnsupportedMetric{Dist::Manhattan});
    const std::size_t n = data.nrows, dim = data.ncols;
    if (dim == 0) throw RoutineError("A ball tree needs data with at least one column.");
    // Node indices are 32 bits and a tree has up to 2n - 1 nodes, so n is limited to MAX_ROWS.
    if (n >= MAX_ROWS)
        throw RoutineError("A ball tree holds fewer than " + group_digits(MAX_ROWS) + " rows, got " +
                           group_digits(n) + ".");
    std::vector<T> row_norms;
    // Row norms are computed in caller order, which is what BuildContext::distance indexes by.
    if (m == Dist::Cosine) row_norms = collect_row_norms(data.data.data(), n, dim);
    const BuildContext<T> ctx{data.data.data(), dim,          m,
                              row_norms,        kernels<T>(), fork_depth(current_workers())};

    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    BuildList<T> list;
    BallBuilder<T>(ctx, order).build(0, n, seed, 0, list);

    BallTreeIndex<T> ix;
    ix.dim = dim;
    ix.n = n;
    ix.metric = m;
    ix.root = 0;
    ix.nodes.reserve(list.nodes.size());
    for (std::size_t i = 0; i < list.nodes.size(); ++i) {
        const BuildNode<T>& b = list.nodes[i];
        BallNode<T> node;
        // n_descendants marks leaves with 1 and internal nodes with 2; leaves store begin and
        // count in the child fields.
        node.n_descendants = b.leaf ? 1 : 2;
        node.child_a = static_cast<std::uint32_t>(b.leaf ? b.begin : b.child_a);
        node.child_b = static_cast<std::uint32_t>(b.leaf ? b.count : b.child_b);
        // Because centres were appended in node order, each node's centre index is its own index.
        node.center_idx = static_cast<std::uint32_t>(i);
        node.radius = b.radius;
        ix.nodes.push_back(node);
    }
    // Frees the build nodes before the data copy below.
    list.nodes = std::vector<BuildNode<T>>();
    ix.centers_data = std::move(list.centers);
    // Leaves in pre-order hold consecutive runs of the item order, which is
    // therefore the caller row of every stored position.
    ix.original_ids.assign(order.begin(), order.end());
    // Stores rows in item order, so position p holds caller row order[p]; checked_mul guards the
    // size against overflow.
    ix.vectors_flat.resize(checked_mul(n, dim));
    for (std::size_t p = 0; p < n; ++p)
        std::copy_n(data.data.data() + std::size_t{order[p]} * dim, dim, ix.vectors_flat.data() + p * dim);
    // The input matrix was taken by value, so its storage can be released once copied.
    data.data = std::vector<T>();
    if (m == Dist::Cosine) {
        ix.norms.resize(n);
        for (std::size_t p = 0; p < n; ++p) ix.norms[p] = row_norms[order[p]];
        ix.centers_data_norm = collect_row_norms(ix.centers_data.data(), ix.nodes.size(), dim);
    }
    // Leaf runs already index positions in vectors_flat, so leaf_indices is the identity.
    ix.leaf_indices.resize(n);
    std::iota(ix.leaf_indices.begin(), ix.leaf_indices.end(), std::size_t{0});
    return ix;
}

// Inspects 5% of the rows, truncated; n = 1000 gives 50. Any n below 20 gives 0, and a zero budget
// returns no neighbours.
std::uint64_t ball_tree_default_budget(std::size_t n) noexcept {
    return static_cast<std::uint64_t>(static_cast<float>(n) * 0.05f);
}

template <Real T>
KnnRow<T> ball_tree_search(const BallTreeIndex<T>& index, std::span<const T> query, std::size_t k,
                           std::optional<std::size_t> search_budget) {
    if (query.size() != index.dim) throw AnnError(ann_error::DimensionMismatch{index.dim, query.size()});
    const std::uint64_t budget = search_budget ? *search_budget : ball_tree_default_budget(index.n);
    switch (index.metric) {
    case Dist::SquaredEuclidean:
        return search_with<T, Dist::SquaredEuclidean>(index, query.data(), k, budget);
    case Dist::Cosine:
        // Cosine search indexes both norm arrays directly, so their sizes are checked first.
        if (index.norms.size() != index.n || index.dim == 0 ||
            index.centers_data_norm.size() != index.centers_data.size() / index.dim)
            throw InternalError("ball tree norms missing");
        return search_with<T, Dist::Cosine>(index, query.data(), k, budget);
    case Dist::Manhattan:
        break;
    }
    // A zero budget returns empty here, as it does for the other metrics, before the error for
    // Manhattan.
    if (budget == 0) return KnnRow<T>{};
    throw InternalError("a ball tree does not measure Manhattan distances");
}

template <Real T>
KnnResult<T> query_ball_tree_index(const BallTreeIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                                   std::optional<std::size_t> search_budget, bool return_dist, bool verbose) {
    // Runs one budgeted search per query row.
    return query_rows<T>(std::move(queries), return_dist, verbose, CountRow::AfterSearch,
                         [&](std::span<const T> q) { return ball_tree_search(index, q, k, search_budget); });
}

template <Real T>
KnnResult<T> ball_tree_query_self(const BallTreeIndex<T>& index, std::size_t k,
                                  std::optional<std::size_t> search_budget, bool return_dist, bool verbose) {
    // Each stored row is searched in stored order, then the rows are put back into caller order
    // through original_ids.
    if (index.original_ids.size() != index.n) throw InternalError("stored position without a caller id");
    KnnResult<T> stored = self_query_rows<T>(
        index.vectors_flat.data(), index.n, index.dim, return_dist, verbose, CountRow::BeforeSearch,
        [&](std::span<const T> row) { return ball_tree_search(index, row, k, search_budget); });
    return into_caller_order(std::move(stored), index.original_ids);
}

// Returns a description of the first inconsistency found, or nullopt when the sizes, ranges,
// permutation and node links all agree.
template <Real T> std::optional<std::string> ball_tree_index_problem(const BallTreeIndex<T>& ix) {
    const std::size_t n = ix.n, dim = ix.dim;
    if (ix.metric == Dist::Manhattan) return "a ball tree cannot use the Manhattan metric";
    if (dim == 0) return "a ball tree needs at least one column";
    std::size_t cells = 0;
    if (__builtin_mul_overflow(n, dim, &cells) || ix.vectors_flat.size() != cells)
        return "the rows do not match n x dim";
    const bool cosine = ix.metric == Dist::Cosine;
    if (cosine ? ix.norms.size() != n : !ix.norms.empty()) return "the row norms do not match the metric";
    if (ix.centers_data.size() % dim != 0) return "the centres are not whole rows";
    const std::size_t n_centers = ix.centers_data.size() / dim;
    if (cosine ? ix.centers_data_norm.size() != n_centers : !ix.centers_data_norm.empty())
        return "the centre norms do not match the metric";
    if (ix.original_ids.size() != n) return "original_ids does not hold n entries";
    if (!is_row_permutation(ix.original_ids, n)) return "original_ids is not a permutation of the rows";
    for (const std::size_t e : ix.leaf_indices)
        if (e >= n) return "a leaf entry lies outside the rows";
    const std::size_t n_nodes = ix.nodes.size();
    if (ix.root >= n_nodes) return "the root lies outside the node list";
    for (const BallNode<T>& node : ix.nodes) {
        if (node.center_idx >= n_centers) return "a centre lies outside the centre list";
        if (node.n_descendants == 1) {
            // The sum is widened to size_t so that two 32-bit fields cannot wrap.
            if (std::size_t{node.child_a} + node.child_b > ix.leaf_indices.size())
                return "a leaf run lies outside the leaf list";
        } else if (node.child_a >= n_nodes || node.child_b >= n_nodes) {
            return "a child lies outside the node list";
        }
    }
    // A depth-first walk from the root must reach each node exactly once, which rules out shared
    // children, cycles and orphan nodes.
    std::vector<bool> reached(n_nodes, false);
    std::vector<std::uint32_t> stack{ix.root};
    while (!stack.empty()) {
        const std::uint32_t v = stack.back();
        stack.pop_back();
        // Returning on a repeat also guarantees the walk ends, even when the links contain a
        // cycle.
        if (reached[v]) return "a node is reached twice from the root";
        reached[v] = true;
        const BallNode<T>& node = ix.nodes[v];
        if (node.n_descendants != 1) {
            stack.push_back(node.child_b);
            stack.push_back(node.child_a);
        }
    }
    if (std::find(reached.begin(), reached.end(), false) != reached.end())
        return "a node is not reached from the root";
    return std::nullopt;
}

// Instantiates the public routines for float and double.
#define BREVANTA_BALL_TREE(T)                                                                                \
    template BallSplit<T> ball_split_node<T>(const T*, std::size_t, const std::vector<std::uint32_t>&, Dist, \
                                             const std::vector<T>&, ChaCha12Rng&);                           \
    template BallTreeIndex<T> ball_tree_build<T>(RowMatrix<T>, std::string_view, std::uint64_t);             \
    template KnnRow<T> ball_tree_search<T>(const BallTreeIndex<T>&, std::span<const T>, std::size_t,         \
                                           std::optional<std::size_t>);                                      \
    template KnnResult<T> query_ball_tree_index<T>(const BallTreeIndex<T>&, RowMatrix<T>, std::size_t,       \
                                                   std::optional<std::size_t>, bool, bool);                  \
    template KnnResult<T> ball_tree_query_self<T>(const BallTreeIndex<T>&, std::size_t,                      \
                                                  std::optional<std::size_t>, bool, bool);                   \
    template std::optional<std::string> ball_tree_index_problem<T>(const BallTreeIndex<T>&);
BREVANTA_BALL_TREE(float)
BREVANTA_BALL_TREE(double)
#undef BREVANTA_BALL_TREE

}  // namespace brevanta
