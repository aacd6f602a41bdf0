#include "kd_forest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "../utils/dist.hpp"
#include "../utils/error.hpp"
#include "../utils/format.hpp"
#include "../utils/graph_search.hpp"
#include "../utils/parallelism.hpp"
#include "../utils/rng.hpp"
#include "../utils/tree_search.hpp"

namespace brevanta {

namespace {

constexpr std::size_t LEAF_SIZE = 64;            // a set of at most this many rows is a leaf
constexpr std::size_t SAMPLE_SIZE = 128;         // rows that choose a split
constexpr std::size_t CANDIDATE_DIMS = 3;        // widest coordinates tried per node
constexpr std::size_t INSERTION_SORT_DIMS = 20;  // up to here equal spreads keep column order
constexpr std::size_t NO_PARENT = std::numeric_limits<std::size_t>::max();
constexpr std::uint64_t OFFSET_LIMIT = std::uint64_t{1} << 32;
constexpr std::size_t MAX_SPLIT_DIMS = std::size_t{1} << 16;

// Ascending with NaN last: a strict weak order, the plain order without NaN.
template <Real T> bool value_less(T a, T b) noexcept {
    if (std::isnan(b)) return !std::isnan(a);
    return a < b;
}

struct DimScore {
    std::size_t dim;
    double spread;
};
// Widest first, lower coordinate first among equal spreads, NaN last.
bool wider(const DimScore& a, const DimScore& b) noexcept {
    const bool an = std::isnan(a.spread), bn = std::isnan(b.spread);
    if (an != bn) return bn;
    if (!an && a.spread != b.spread) return a.spread > b.spread;
    return a.dim < b.dim;
}

// The work of one tree: the rows it splits and the buffers every node reuses.
template <Real T> class TreeBuilder {
public:
    TreeBuilder(ChaCha12Rng& gen, const T* rows, std::size_t dim)
        : gen_(gen), rows_(rows), dim_(dim), max_(dim), min_(dim) {}

    KdTree<T> build(std::vector<std::uint32_t> items) {
        KdTree<T> tree;
        const std::size_t n = items.size();
        tree.items = std::move(items);
        tree.nodes.reserve(2 * (n / (LEAF_SIZE / 2)) + 1);
        // Right halves wait under left ones, so nodes are appended (and draw)
        // in the pre-order a left-first recursion would give, at a depth the
        // data cannot push onto the call stack.
        struct Work {
            std::size_t begin, end, parent;
            bool right;
        };
        std::vector<Work> stack{{0, n, NO_PARENT, false}};
        while (!stack.empty()) {
            check_interrupt();
            const Work w = stack.back();
            stack.pop_back();
            const std::size_t pos = tree.nodes.size();
            if (w.parent != NO_PARENT) {
                KdTreeNode<T>& p = tree.nodes[w.parent];
                (w.right ? p.right : p.left) = pos;
            }
            std::size_t mid = 0, split_dim = 0;
            T split_val = T(0);
            if (!split(tree.items, w.begin, w.end, mid, split_dim, split_val)) {
                KdTreeNode<T> leaf;
                leaf.begin = w.begin;
                leaf.count = w.end - w.begin;
                tree.nodes.push_back(leaf);
                continue;
            }
            KdTreeNode<T> node;
            node.leaf = false;
            node.split_dim = split_dim;
            node.split_val = split_val;
            tree.nodes.push_back(node);
            stack.push_back({mid, w.end, pos, true});
            stack.push_back({w.begin, mid, pos, false});
        }
        return tree;
    }

private:
    T coord(std::uint32_t row, std::size_t d) const noexcept { return rows_[std::size_t{row} * dim_ + d]; }

    // Splits items[begin, end) in place, keeping each side's order; false
    // when the set stays a leaf.
    bool split(std::vector<std::uint32_t>& items, std::size_t begin, std::size_t end, std::size_t& mid,
               std::size_t& split_dim, T& split_val) {
        const std::size_t m = end - begin;
        if (m <= LEAF_SIZE) return false;
        sample_.clear();
        if (m <= SAMPLE_SIZE) {
            sample_.assign(items.begin() + static_cast<std::ptrdiff_t>(begin),
                           items.begin() + static_cast<std::ptrdiff_t>(end));
        } else {
            for (std::size_t i = 0; i < SAMPLE_SIZE; ++i)
                sample_.push_back(items[begin + static_cast<std::size_t>(uniform_index(gen_, m))]);
        }

        // Spreads over the sample; a NaN coordinate is neither a maximum nor a minimum.
        std::fill(max_.begin(), max_.end(), -std::numeric_limits<T>::infinity());
        std::fill(min_.begin(), min_.end(), std::numeric_limits<T>::infinity());
        for (const std::uint32_t r : sample_) {
            const T* row = rows_ + std::size_t{r} * dim_;
            for (std::size_t d = 0; d < dim_; ++d) {
                const T v = row[d];
                if (v > max_[d]) max_[d] = v;
                if (v < min_[d]) min_[d] = v;
            }
        }
        scores_.clear();
        for (std::size_t d = 0; d < dim_; ++d)
            scores_.push_back({d, static_cast<double>(static_cast<T>(max_[d] - min_[d]))});
        const std::size_t top = std::min(dim_, CANDIDATE_DIMS);
        std::partial_sort(scores_.begin(), scores_.begin() + static_cast<std::ptrdiff_t>(top), scores_.end(),
                          wider);
        if (dim_ > INSERTION_SORT_DIMS) break_spread_ties(top);
        std::size_t c = 0;
        for (std::size_t i = 0; i < top; ++i)
            if (scores_[i].spread > 0) scores_[c++] = scores_[i];
        if (c == 0) return false;
        for (std::size_t i = c - 1; i >= 1; --i) {
            const auto j = static_cast<std::size_t>(uniform_index(gen_, i + 1));
            std::swap(scores_[i], scores_[j]);
        }

        for (std::size_t t = 0; t < c; ++t) {
            const std::size_t d = scores_[t].dim;
            sample_values(d);
            const std::size_t at = values_.size() / 2;
            std::nth_element(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(at),
                             values_.end(), value_less<T>);
            const T threshold = values_[at];
            const std::size_t out = partition(items, begin, end, d, threshold);
            if (out != begin && out != end) {
                mid = out;
                split_dim = d;
                split_val = threshold;
                return true;
            }
            // One side empty: every item went the same way, so the order is untouched.
        }

        // Every tried median tied with its sample minimum (or was NaN), so
        // nothing lay below it: a column mostly at one value, as blank image
        // backgrounds, counts and one-hot blocks are. Rather than a leaf that
        // every search would scan whole, split a tried coordinate at the
        // sampled value that divides the sample most evenly while leaving rows
        // on both sides. When the tie at the minimum holds more than half the
        // sample, that is the next value above it: the tied rows go left
        // together. The earlier tried coordinate wins a tie. Nothing is drawn,
        // so the children draw as any node does.
        std::size_t best_side = 0;
        for (std::size_t t = 0; t < c; ++t) {
            const std::size_t d = scores_[t].dim;
            sample_values(d);
            std::sort(values_.begin(), values_.end(), value_less<T>);
            const std::size_t s = values_.size();
            // values_[i] as the threshold sends the i values before it left;
            // NaN, sorted last, always goes right.
            for (std::size_t i = 1; i < s && !std::isnan(values_[i]); ++i) {
                if (!(values_[i - 1] < values_[i])) continue;
                const std::size_t side = std::min(i, s - i);
                if (side > best_side) {
                    best_side = side;
                    split_dim = d;
                    split_val = values_[i];
                }
            }
        }
        // A kept coordinate has a positive spread, so two of its sampled
        // values differ and the rows holding them land on both sides; the
        // test only keeps a one-sided split from repeating without end.
        if (best_side == 0) return false;
        mid = partition(items, begin, end, split_dim, split_val);
        return true;
    }

    // Many columns can share the widest spread when values saturate (pixels
    // at 0 and 255, counts, one-hot blocks), and taking the lowest columns
    // among them picks near-empty ones that split off a few rows at a time.
    // Past the widths whose tie order is fixed, a tie at the cut goes to the
    // column whose sampled values vary most, then to the lower column. Data
    // without equal spreads never gets here, so its trees do not change.
    void break_spread_ties(std::size_t top) {
        const double cut = scores_[top - 1].spread;
        if (!(cut > 0)) return;
        std::size_t first = top;  // the tied scores inside the top
        while (first > 0 && scores_[first - 1].spread == cut) --first;
        tied_.assign(scores_.begin() + static_cast<std::ptrdiff_t>(first),
                     scores_.begin() + static_cast<std::ptrdiff_t>(top));
        for (std::size_t i = top; i < scores_.size(); ++i)
            if (scores_[i].spread == cut) tied_.push_back(scores_[i]);
        if (tied_.size() == top - first) return;
        for (DimScore& t : tied_) t.spread = sample_variance(t.dim);
        std::partial_sort(tied_.begin(), tied_.begin() + static_cast<std::ptrdiff_t>(top - first),
                          tied_.end(), wider);
        for (std::size_t i = first; i < top; ++i) {
            scores_[i].dim = tied_[i - first].dim;
            scores_[i].spread = cut;
        }
    }

    // Over the sample's values that are numbers; the spread is positive, so
    // at least two of them are.
    double sample_variance(std::size_t d) const noexcept {
        double sum = 0, sum_sq = 0;
        std::size_t count = 0;
        for (const std::uint32_t r : sample_) {
            const double v = static_cast<double>(coord(r, d));
            if (std::isnan(v)) continue;
            sum += v;
            sum_sq += v * v;
            ++count;
        }
        const double mean = sum / static_cast<double>(count);
        return sum_sq / static_cast<double>(count) - mean * mean;
    }

    void sample_values(std::size_t d) {
        values_.clear();
        for (const std::uint32_t r : sample_) values_.push_back(coord(r, d));
    }

    // Stable partition of items[begin, end): values strictly below the
    // threshold go left, everything else (NaN included) right. Returns where
    // the right side starts.
    std::size_t partition(std::vector<std::uint32_t>& items, std::size_t begin, std::size_t end,
                          std::size_t d, T threshold) {
        right_.clear();
        std::size_t out = begin;
        for (std::size_t i = begin; i < end; ++i) {
            const std::uint32_t r = items[i];
            if (threshold > coord(r, d))
                items[out++] = r;
            else
                right_.push_back(r);
        }
        std::copy(right_.begin(), right_.end(), items.begin() + static_cast<std::ptrdiff_t>(out));
        return out;
    }

    ChaCha12Rng& gen_;
    const T* rows_;
    std::size_t dim_;
    std::vector<T> max_, min_, values_;
    std::vector<std::uint32_t> sample_, right_;
    std::vector<DimScore> scores_, tied_;
};

void check_forest_widths(std::size_t n, std::size_t dim, std::uint64_t n_trees) {
    if (n_trees == 0) return;
    // A tree over n rows has at most 2n - 1 nodes; every tree lists all n rows.
    const std::uint64_t per_tree = n == 0 ? 1 : 2 * std::uint64_t{n} - 1;
    std::uint64_t nodes = 0;
    if (n >= OFFSET_LIMIT || __builtin_mul_overflow(per_tree, n_trees, &nodes) || nodes >= OFFSET_LIMIT)
        throw RoutineError(
            "A kd forest of " + group_digits(n_trees) + " trees over " + group_digits(n) +
            " rows is too large: its node and leaf offsets are 32-bit. Use fewer trees or rows.");
    if (n > LEAF_SIZE && dim > MAX_SPLIT_DIMS)
        throw RoutineError("A kd forest splits on the first " + group_digits(MAX_SPLIT_DIMS) +
                           " columns at most; the data has " + group_digits(dim) + ".");
}

// Moves the rows (and norms) into the first tree's leaf order and renumbers
// every leaf entry; returns the caller row of each new position.
template <Real T> std::vector<std::size_t> kd_reorder_by_leaves(KdTreeIndex<T>& ix) {
    const std::size_t n = ix.n, dim = ix.dim;
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (ix.roots.empty() || n == 0) return order;
    // The first tree's leaves, in node order, list every row once: its part
    // of leaf_indices is the order itself.
    std::copy(ix.leaf_indices.begin(), ix.leaf_indices.begin() + static_cast<std::ptrdiff_t>(n),
              order.begin());
    std::vector<std::size_t> new_pos(n);
    for (std::size_t p = 0; p < n; ++p) new_pos[order[p]] = p;
    std::vector<T> rows(ix.vectors_flat.size());
    for (std::size_t p = 0; p < n; ++p)
        std::copy_n(ix.vectors_flat.data() + order[p] * dim, dim, rows.data() + p * dim);
    ix.vectors_flat = std::move(rows);
    if (!ix.norms.empty()) {
        std::vector<T> norms(n);
        for (std::size_t p = 0; p < n; ++p) norms[p] = ix.norms[order[p]];
        ix.norms = std::move(norms);
    }
    for (std::size_t& e : ix.leaf_indices) e = new_pos[e];
    return order;
}

template <Real T>
KdTreeIndex<T> build_forest(RowMatrix<T> data, Dist metric, std::uint64_t n_trees, std::uint64_t seed) {
    const std::size_t n = data.nrows, dim = data.ncols;
    check_forest_widths(n, dim, n_trees);
    KdTreeIndex<T> ix;
    ix.n = n;
    ix.dim = dim;
    ix.metric = metric;
    ix.n_trees = static_cast<std::size_t>(n_trees);
    ix.vectors_flat = std::move(data.data);

    ChaCha12Rng forest(seed);
    // Cosine splits unit rows; the record keeps the raw rows and their norms.
    std::vector<T> unit;
    const T* split_rows = ix.vectors_flat.data();
    if (metric == Dist::Cosine) {
        ix.norms = collect_row_norms(ix.vectors_flat.data(), n, dim);
        unit = ix.vectors_flat;
        for (std::size_t i = 0; i < n; ++i) {
            const T norm = ix.norms[i];
            if (!(norm > T(0))) continue;
            for (std::size_t d = 0; d < dim; ++d) unit[i * dim + d] = unit[i * dim + d] / norm;
        }
        split_rows = unit.data();
    }
    const std::vector<std::uint64_t> seeds = draw_tree_seeds(forest, n_trees);
    std::vector<KdTree<T>> trees = collect_rows(
        seeds.size(), [&](std::size_t t) { return kd_tree_task<T>(seeds[t], split_rows, dim, n); });
    unit = std::vector<T>();

    std::size_t total = 0;
    for (const KdTree<T>& t : trees) total += t.nodes.size();
    ix.nodes.reserve(total);
    ix.roots.reserve(trees.size());
    ix.leaf_indices.reserve(checked_mul(n, trees.size()));
    for (KdTree<T>& tree : trees) {
        const std::size_t base = ix.nodes.size();
        const std::size_t leaf_base = ix.leaf_indices.size();
        ix.roots.push_back(static_cast<std::uint32_t>(base));
        for (const KdTreeNode<T>& node : tree.nodes) {
            KdFlatNode<T> flat;
            if (node.leaf) {
                flat.child_a = static_cast<std::uint32_t>(leaf_base + node.begin);
                flat.child_b = static_cast<std::uint32_t>(node.count);
            } else {
                flat.n_descendants = 2;
                flat.child_a = static_cast<std::uint32_t>(base + node.left);
                flat.child_b = static_cast<std::uint32_t>(base + node.right);
                flat.split_dim = static_cast<std::uint16_t>(node.split_dim);
                flat.split_val = node.split_val;
            }
            ix.nodes.push_back(flat);
        }
        // Leaves in pre-order hold consecutive runs of the item order, so the
        // tree's leaf lists are that order.
        ix.leaf_indices.insert(ix.leaf_indices.end(), tree.items.begin(), tree.items.end());
        tree = KdTree<T>();
    }
    ix.original_ids = kd_reorder_by_leaves(ix);
    return ix;
}

// The scored distance of each fresh entry to the raw query, four rows per
// kernel call where four are left.
template <Real T, Dist M, class RowAt>
void score_fresh(const KdTreeIndex<T>& ix, const KernelSet<T>& K, const T* query, T qnorm,
                 TreeSearchScratch<T>& s, const RowAt& row_at) {
    const std::size_t dim = ix.dim, m = s.fresh.size();
    s.dists.resize(m);
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        const T* t[4] = {row_at(s.fresh[i]), row_at(s.fresh[i + 1]), row_at(s.fresh[i + 2]),
                         row_at(s.fresh[i + 3])};
        if constexpr (M == Dist::SquaredEuclidean)
            K.squared_euclidean_x4(query, t, dim, &s.dists[i]);
        else if constexpr (M == Dist::Manhattan)
            K.manhattan_x4(query, t, dim, &s.dists[i]);
        else {
            K.dot_x4(query, t, dim, &s.dists[i]);
            for (std::size_t j = 0; j < 4; ++j)
                s.dists[i + j] = cosine_from_dot(s.dists[i + j], ix.norms[s.fresh[i + j]], qnorm);
        }
    }
    for (; i < m; ++i) {
        const T* row = row_at(s.fresh[i]);
        if constexpr (M == Dist::SquaredEuclidean)
            s.dists[i] = K.squared_euclidean(row, query, dim);
        else if constexpr (M == Dist::Manhattan)
            s.dists[i] = K.manhattan(row, query, dim);
        else
            s.dists[i] = cosine_from_dot(K.dot(row, query, dim), ix.norms[s.fresh[i]], qnorm);
    }
}

// The search proper: rows read through row_at(stored position); the kept
// (distance, stored position) pairs, ascending, handed to emit.
template <Real T, Dist M, class RowAt, class Emit>
void search_core(const KdTreeIndex<T>& ix, const T* query, std::size_t k, std::uint64_t budget,
                 const RowAt& row_at, Emit&& emit) {
    if (budget == 0 || ix.roots.empty()) return;
    const std::size_t n = ix.n, dim = ix.dim;
    const KernelSet<T>& K = kernels<T>();
    TreeScratchBorrow<T> borrow;
    TreeSearchScratch<T>& s = *borrow;
    s.visited.reset(n);
    s.candidates.clear();
    s.candidates.reserve(std::min(k, n) + 1);
    s.queue.clear();
    s.queue.reserve(2 * ix.roots.size());

    // Sides are chosen on the unit query under Cosine; distances use the raw one.
    const T* descent = query;
    T qnorm = T(0);
    if constexpr (M == Dist::Cosine) {
        qnorm = K.l2_norm(query, dim);
        if (qnorm > T(0)) {
            s.query.resize(dim);
            for (std::size_t d = 0; d < dim; ++d) s.query[d] = query[d] / qnorm;
            descent = s.query.data();
        }
    }

    constexpr double ROOT = std::numeric_limits<double>::max();
    for (const std::uint32_t r : ix.roots) s.queue.push({ROOT, r});
    T kth = std::numeric_limits<T>::infinity();
    std::uint64_t inspected = 0;
    const std::size_t n_nodes = ix.nodes.size();
    while (inspected < budget) {
        const std::optional<NodePriority> top = s.queue.pop();
        if (!top) break;
        if (top->priority != ROOT && s.candidates.size() >= k) {
            const double p = top->priority;
            double bound;
            if constexpr (M == Dist::Manhattan)
                bound = -p;
            else if constexpr (M == Dist::SquaredEuclidean)
                bound = p * p;
            else
                bound = p * p * 0.5;
            if (bound > static_cast<double>(kth)) break;
        }
        std::uint32_t v = top->node;
        for (;;) {
            if (v >= n_nodes) throw InternalError("kd forest node outside the node list");
            const KdFlatNode<T>& node = ix.nodes[v];
            if (node.n_descendants == 1) break;
            if (node.split_dim >= dim) throw InternalError("kd forest split outside the row");
            const T diff = descent[node.split_dim] - node.split_val;
            const double gap = -static_cast<double>(std::abs(diff));
            if (diff < T(0)) {
                s.queue.push({gap, node.child_b});
                v = node.child_a;
            } else {
                s.queue.push({gap, node.child_a});
                v = node.child_b;
            }
        }
        const KdFlatNode<T>& leaf = ix.nodes[v];
        const std::size_t start = leaf.child_a, count = leaf.child_b;
        if (start + count > ix.leaf_indices.size())
            throw InternalError("kd forest leaf outside the leaf list");
        s.fresh.clear();
        for (std::size_t e = start; e < start + count; ++e) {
            const std::size_t pos = ix.leaf_indices[e];
            if (s.visited.insert(pos)) s.fresh.push_back(static_cast<std::uint32_t>(pos));
        }
        if (!s.fresh.empty()) {
            if (k == 0) throw InternalError("a search for 0 neighbours scored a point");
            // Leaf entries are scattered rows: ask for the head of each before the
            // first is scored; the core's stream prefetcher follows the scoring
            // through the rest, where asking for whole wide rows at once would
            // stall on more loads than the core keeps in flight.
            const std::size_t head = std::min<std::size_t>(ROW_HEAD_PREFETCH_BYTES, dim * sizeof(T));
            for (const std::uint32_t pos : s.fresh) prefetch_lines(row_at(pos), head);
            score_fresh<T, M>(ix, K, query, qnorm, s, row_at);
            for (std::size_t i = 0; i < s.fresh.size(); ++i) {
                const T d = s.dists[i];
                if (s.candidates.size() < k || d < kth) {
                    s.candidates.insert(d, static_cast<std::uint32_t>(s.fresh[i]), k);
                    if (s.candidates.size() >= k) kth = s.candidates.items().back().distance;
                }
            }
        }
        inspected += count;
    }

    emit(s.candidates);
}

template <Real T, Dist M>
KnnRow<T> search_with(const KdTreeIndex<T>& ix, const T* query, std::size_t k, std::uint64_t budget) {
    KnnRow<T> out;
    const T* base = ix.vectors_flat.data();
    const std::size_t dim = ix.dim;
    search_core<T, M>(
        ix, query, k, budget, [&](std::uint32_t pos) { return base + std::size_t{pos} * dim; },
        [&](const SortedCandidateList<T>& kept) {
            out.ids.reserve(kept.size());
            out.dists.reserve(kept.size());
            for (const auto& c : kept.items()) {
                if (c.id >= ix.original_ids.size())
                    throw InternalError("stored position without a caller id");
                out.ids.push_back(ix.original_ids[c.id]);
                out.dists.push_back(c.distance);
            }
        });
    return out;
}

template <Real T, Dist M>
void search_into(const KdTreeIndex<T>& ix, const T* query, std::size_t k, std::uint64_t budget,
                 const T* caller_rows, std::vector<ScoredId<T>>& out) {
    const std::size_t dim = ix.dim;
    const std::size_t* caller = ix.original_ids.data();
    // Positions were checked against the leaf list when the record was made
    // or loaded; the caller map is as long as the rows.
    if (ix.original_ids.size() != ix.n) throw InternalError("stored position without a caller id");
    search_core<T, M>(
        ix, query, k, budget, [&](std::uint32_t pos) { return caller_rows + caller[pos] * dim; },
        [&](const SortedCandidateList<T>& kept) {
            for (const auto& c : kept.items())
                out.push_back({c.distance, static_cast<std::uint32_t>(caller[c.id])});
        });
}

}  // namespace

template <Real T>
KdTree<T> kd_build_tree(const T* rows, std::size_t dim, std::vector<std::uint32_t> items, ChaCha12Rng& gen) {
    return TreeBuilder<T>(gen, rows, dim).build(std::move(items));
}

template <Real T> KdTree<T> kd_tree_task(std::uint64_t seed, const T* rows, std::size_t dim, std::size_t n) {
    ChaCha12Rng gen(seed);
    std::vector<std::uint32_t> items(n);
    std::iota(items.begin(), items.end(), std::uint32_t{0});
    return kd_build_tree(rows, dim, std::move(items), gen);
}

template <Real T>
KdTreeIndex<T> kd_forest_build(RowMatrix<T> data, std::string_view metric, std::uint64_t n_trees,
                               std::uint64_t seed) {
    const Dist m = resolve_metric(metric);
    return build_forest(std::move(data), m, n_trees, seed);
}

template <Real T>
KdTreeIndex<T> kd_forest_build_trees(std::span<const T> rows, std::size_t n, std::size_t dim,
                                     std::uint64_t n_trees, Dist metric, std::uint64_t seed) {
    return build_forest(matrix_from_flat(rows.data(), rows.size(), n, dim), metric, n_trees, seed);
}

template <Real T>
KnnRow<T> kd_forest_search(const KdTreeIndex<T>& index, std::span<const T> query, std::size_t k,
                           std::optional<std::size_t> search_budget) {
    if (query.size() != index.dim) throw AnnError(ann_error::DimensionMismatch{index.dim, query.size()});
    const std::uint64_t budget = search_budget ? *search_budget : saturating_forest_budget(k, index.n_trees);
    switch (index.metric) {
    case Dist::SquaredEuclidean:
        return search_with<T, Dist::SquaredEuclidean>(index, query.data(), k, budget);
    case Dist::Cosine:
        if (index.norms.size() != index.n) throw InternalError("kd forest row norms missing");
        return search_with<T, Dist::Cosine>(index, query.data(), k, budget);
    case Dist::Manhattan:
        return search_with<T, Dist::Manhattan>(index, query.data(), k, budget);
    }
    throw InternalError("kd forest metric unknown");
}

template <Real T>
void kd_forest_search_into(const KdTreeIndex<T>& index, const T* query, std::size_t k, std::uint64_t budget,
                           const T* caller_rows, std::vector<ScoredId<T>>& out) {
    out.clear();
    if (index.n > std::size_t{0xffffffffu}) throw InternalError("kd forest too large for 32-bit ids");
    switch (index.metric) {
    case Dist::SquaredEuclidean:
        return search_into<T, Dist::SquaredEuclidean>(index, query, k, budget, caller_rows, out);
    case Dist::Cosine:
        if (index.norms.size() != index.n) throw InternalError("kd forest row norms missing");
        return search_into<T, Dist::Cosine>(index, query, k, budget, caller_rows, out);
    case Dist::Manhattan:
        return search_into<T, Dist::Manhattan>(index, query, k, budget, caller_rows, out);
    }
    throw InternalError("kd forest metric unknown");
}

template <Real T>
KnnResult<T> query_kd_forest_index(const KdTreeIndex<T>& index, RowMatrix<T> queries, std::size_t k,
                                   std::optional<std::size_t> search_budget, bool return_dist, bool verbose) {
    return query_rows<T>(std::move(queries), return_dist, verbose, CountRow::AfterSearch,
                         [&](std::span<const T> q) { return kd_forest_search(index, q, k, search_budget); });
}

template <Real T>
KnnResult<T> kd_forest_query_self(const KdTreeIndex<T>& index, std::size_t k,
                                  std::optional<std::size_t> search_budget, bool return_dist, bool verbose) {
    if (index.original_ids.size() != index.n) throw InternalError("stored position without a caller id");
    KnnResult<T> stored = self_query_rows<T>(
        index.vectors_flat.data(), index.n, index.dim, return_dist, verbose, CountRow::BeforeSearch,
        [&](std::span<const T> row) { return kd_forest_search(index, row, k, search_budget); });
    return into_caller_order(std::move(stored), index.original_ids);
}

template <Real T> std::optional<std::string> kd_tree_index_problem(const KdTreeIndex<T>& ix) {
    const std::size_t n = ix.n, dim = ix.dim;
    std::size_t cells = 0;
    if (__builtin_mul_overflow(n, dim, &cells) || ix.vectors_flat.size() != cells)
        return "the rows do not match n x dim";
    if (ix.metric == Dist::Cosine ? ix.norms.size() != n : !ix.norms.empty())
        return "the row norms do not match the metric";
    if (ix.roots.size() != ix.n_trees) return "the root count differs from n_trees";
    if (ix.original_ids.size() != n) return "original_ids does not hold n entries";
    if (!is_row_permutation(ix.original_ids, n)) return "original_ids is not a permutation of the rows";
    for (const std::size_t e : ix.leaf_indices)
        if (e >= n) return "a leaf entry lies outside the rows";
    const std::size_t n_nodes = ix.nodes.size();
    for (const KdFlatNode<T>& node : ix.nodes) {
        if (node.n_descendants == 1) {
            if (std::size_t{node.child_a} + node.child_b > ix.leaf_indices.size())
                return "a leaf run lies outside the leaf list";
        } else {
            if (node.child_a >= n_nodes || node.child_b >= n_nodes)
                return "a child lies outside the node list";
            if (node.split_dim >= dim) return "a split coordinate lies outside the row";
        }
    }
    // Every node reached exactly once from the roots: no cycle, no shared subtree.
    std::vector<bool> reached(n_nodes, false);
    std::vector<std::uint32_t> stack;
    for (const std::uint32_t r : ix.roots) {
        stack.push_back(r);
        while (!stack.empty()) {
            const std::uint32_t v = stack.back();
            stack.pop_back();
            if (v >= n_nodes) return "a root lies outside the node list";
            if (reached[v]) return "a node is reached twice from the roots";
            reached[v] = true;
            const KdFlatNode<T>& node = ix.nodes[v];
            if (node.n_descendants != 1) {
                stack.push_back(node.child_b);
                stack.push_back(node.child_a);
            }
        }
    }
    if (std::find(reached.begin(), reached.end(), false) != reached.end())
        return "a node is not reached from the roots";
    return std::nullopt;
}

#define BREVANTA_KD_FOREST(T)                                                                                \
    template KdTree<T> kd_build_tree<T>(const T*, std::size_t, std::vector<std::uint32_t>, ChaCha12Rng&);    \
    template KdTree<T> kd_tree_task<T>(std::uint64_t, const T*, std::size_t, std::size_t);                   \
    template KdTreeIndex<T> kd_forest_build<T>(RowMatrix<T>, std::string_view, std::uint64_t,                \
                                               std::uint64_t);                                               \
    template KdTreeIndex<T> kd_forest_build_trees<T>(std::span<const T>, std::size_t, std::size_t,           \
                                                     std::uint64_t, Dist, std::uint64_t);                    \
    template KnnRow<T> kd_forest_search<T>(const KdTreeIndex<T>&, std::span<const T>, std::size_t,           \
                                           std::optional<std::size_t>);                                      \
    template void kd_forest_search_into<T>(const KdTreeIndex<T>&, const T*, std::size_t, std::uint64_t,      \
                                           const T*, std::vector<ScoredId<T>>&);                             \
    template KnnResult<T> query_kd_forest_index<T>(const KdTreeIndex<T>&, RowMatrix<T>, std::size_t,         \
                                                   std::optional<std::size_t>, bool, bool);                  \
    template KnnResult<T> kd_forest_query_self<T>(const KdTreeIndex<T>&, std::size_t,                        \
                                                  std::optional<std::size_t>, bool, bool);                   \
    template std::optional<std::string> kd_tree_index_problem<T>(const KdTreeIndex<T>&);
BREVANTA_KD_FOREST(float)
BREVANTA_KD_FOREST(double)
#undef BREVANTA_KD_FOREST

}  // namespace brevanta
