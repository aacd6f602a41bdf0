#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "../utils/dist.hpp"
#include "../utils/error.hpp"
#include "../utils/format.hpp"
#include "../utils/parallelism.hpp"
#include "annoy.hpp"

namespace brevanta {

namespace {

constexpr std::size_t LEAF_MAX = 64;
constexpr int SPLIT_ATTEMPTS = 10;
constexpr int TWO_MEANS_STEPS = 200;
constexpr double MIN_LEFT_FRACTION = 0.05;
constexpr double MAX_LEFT_FRACTION = 0.95;
constexpr std::uint64_t ID32_LIMIT = std::uint64_t{1} << 32;

// Sum of squares in plain element order: the split's own norms, not a kernel's.
template <Real T> T plain_sum_sq(const T* x, std::size_t dim) {
    T s = T(0);
    for (std::size_t i = 0; i < dim; ++i) s += x[i] * x[i];
    return s;
}

// Grows one tree. The work stack holds the item lists still to split with the
// parent slot that waits for them; taking the left list before the right one
// appends nodes (and draws) in the same pre-order a recursion would, while the
// depth of the data costs heap, not the worker's stack.
template <Real T> class TreeGrower {
public:
    TreeGrower(std::span<const T> rows, std::size_t dim, ChaCha12Rng& rng, Dist metric)
        : rows_(rows), dim_(dim), rng_(rng), metric_(metric), K_(kernels<T>()) {}

    std::vector<AnnoyTreeNode<T>> grow(std::vector<std::uint64_t> items) {
        std::vector<AnnoyTreeNode<T>> nodes;
        nodes.reserve(items.size());
        struct Work {
            std::vector<std::uint64_t> items;
            std::size_t parent;  // SIZE_MAX for the root
            bool is_left;
        };
        std::vector<Work> stack;
        stack.push_back({std::move(items), std::numeric_limits<std::size_t>::max(), false});
        while (!stack.empty()) {
            check_interrupt();
            Work w = std::move(stack.back());
            stack.pop_back();
            const std::size_t pos = nodes.size();
            if (w.parent != std::numeric_limits<std::size_t>::max()) {
                auto& parent = std::get<AnnoySplit<T>>(nodes[w.parent]);
                (w.is_left ? parent.left : parent.right) = pos;
            }
            if (w.items.size() <= LEAF_MAX || !try_split(w.items)) {
                nodes.emplace_back(AnnoyLeaf<T>{std::move(w.items)});
                continue;
            }
            std::vector<std::uint64_t> left, right;
            left.reserve(left_count_);
            right.reserve(w.items.size() - left_count_);
            for (std::size_t i = 0; i < w.items.size(); ++i) (side_[i] ? left : right).push_back(w.items[i]);
            w.items = {};
            nodes.emplace_back(AnnoySplit<T>{std::move(normal_), offset_, 0, 0});
            stack.push_back({std::move(right), pos, false});
            stack.push_back({std::move(left), pos, true});
        }
        return nodes;
    }

private:
    const T* row(std::uint64_t r) const noexcept { return rows_.data() + r * dim_; }

    // Up to ten attempts at a balanced hyperplane; on success normal_, offset_,
    // side_ (1 = left) and left_count_ describe it.
    bool try_split(const std::vector<std::uint64_t>& items) {
        const std::size_t m = items.size();
        for (int attempt = 0; attempt < SPLIT_ATTEMPTS; ++attempt) {
            // One attempt passes over every item once: on the largest nodes
            // that is the longest stretch between checks.
            check_interrupt();
            const std::uint64_t a = items[static_cast<std::size_t>(uniform_index(rng_, m))];
            const std::uint64_t b = items[static_cast<std::size_t>(uniform_index(rng_, m))];
            if (a == b) continue;
            if (!hyperplane(row(a), row(b), items)) continue;
            side_.resize(m);
            std::size_t left = 0;
            for (std::size_t i = 0; i < m; ++i) {
                const bool l = K_.dot(row(items[i]), normal_.data(), dim_) > offset_;
                side_[i] = l;
                left += l;
            }
            const double f = static_cast<double>(left) / static_cast<double>(m);
            if (left == 0 || left == m || f < MIN_LEFT_FRACTION || f > MAX_LEFT_FRACTION) continue;
            left_count_ = left;
            return true;
        }
        return false;
    }

    bool hyperplane(const T* a, const T* b, const std::vector<std::uint64_t>& items) {
        normal_.assign(dim_, T(0));
        if (metric_ != Dist::Cosine) {
            // The perpendicular bisector: left exactly when nearer to a.
            for (std::size_t k = 0; k < dim_; ++k) normal_[k] = a[k] - b[k];
            offset_ = (plain_sum_sq(a, dim_) - plain_sum_sq(b, dim_)) * T(0.5);
            return true;
        }
        if (plain_sum_sq(a, dim_) == T(0) || plain_sum_sq(b, dim_) == T(0)) return false;
        two_means(a, b, items);
        offset_ = T(0);
        return true;
    }

    // A short online two-means from the two unit rows; the normal separates the
    // two centroids once both are brought back to unit length.
    void two_means(const T* a, const T* b, const std::vector<std::uint64_t>& items) {
        c0_.resize(dim_);
        c1_.resize(dim_);
        const T na = K_.l2_norm(a, dim_), nb = K_.l2_norm(b, dim_);
        for (std::size_t k = 0; k < dim_; ++k) {
            c0_[k] = a[k] / na;
            c1_[k] = b[k] / nb;
        }
        T cnt0 = T(1), cnt1 = T(1), r0 = T(1), r1 = T(1);
        const std::size_t m = items.size();
        for (int step = 0; step < TWO_MEANS_STEPS; ++step) {
            const T* x = row(items[static_cast<std::size_t>(uniform_index(rng_, m))]);
            const T nx = K_.l2_norm(x, dim_);
            if (nx == T(0)) continue;
            const T p0 = r0 * nx, p1 = r1 * nx;
            const T d0 = p0 > T(0) ? cnt0 * (T(1) - K_.dot(c0_.data(), x, dim_) / p0) : cnt0 * T(1);
            const T d1 = p1 > T(0) ? cnt1 * (T(1) - K_.dot(c1_.data(), x, dim_) / p1) : cnt1 * T(1);
            if (d1 > d0) {
                move_centroid(c0_, cnt0, r0, x, nx);
            } else if (d0 > d1) {
                move_centroid(c1_, cnt1, r1, x, nx);
            }
        }
        const T n0 = K_.l2_norm(c0_.data(), dim_), n1 = K_.l2_norm(c1_.data(), dim_);
        for (std::size_t k = 0; k < dim_; ++k) normal_[k] = c0_[k] / n0 - c1_[k] / n1;
    }

    void move_centroid(std::vector<T>& c, T& cnt, T& r, const T* x, T nx) {
        for (std::size_t k = 0; k < dim_; ++k) c[k] = (x[k] / nx + c[k] * cnt) / (cnt + T(1));
        cnt += T(1);
        r = K_.l2_norm(c.data(), dim_);
    }

    std::span<const T> rows_;
    std::size_t dim_;
    ChaCha12Rng& rng_;
    Dist metric_;
    const KernelSet<T>& K_;
    std::vector<T> normal_, c0_, c1_;
    T offset_ = T(0);
    std::vector<std::uint8_t> side_;
    std::size_t left_count_ = 0;
};

std::string too_wide(std::string what) {
    return "The Annoy forest is too large: " + what + " must stay below 4_294_967_296.";
}

}  // namespace

template <Real T>
std::vector<AnnoyTreeNode<T>> annoy_build_tree(std::span<const T> rows, std::size_t dim,
                                               std::vector<std::uint64_t> items, ChaCha12Rng& rng,
                                               Dist metric) {
    return TreeGrower<T>(rows, dim, rng, metric).grow(std::move(items));
}

template <Real T> std::vector<T> annoy_row_norms(std::span<const T> rows, std::size_t dim, std::size_t n) {
    return collect_row_norms(rows.data(), n, dim);
}

template <Real T>
std::vector<AnnoyTreeNode<T>> annoy_tree_task(std::span<const T> rows, std::size_t dim, std::size_t n,
                                              Dist metric, std::uint64_t tree_seed) {
    ChaCha12Rng rng(tree_seed);
    std::vector<std::uint64_t> items(n);
    for (std::size_t i = 0; i < n; ++i) items[i] = i;
    return annoy_build_tree(rows, dim, std::move(items), rng, metric);
}

void annoy_check_widths(std::size_t n, std::size_t n_trees) {
    // Every tree holds at least one node and n leaf entries.
    std::uint64_t entries = 0;
    if (n_trees >= ID32_LIMIT || __builtin_mul_overflow(std::uint64_t{n}, std::uint64_t{n_trees}, &entries) ||
        entries >= ID32_LIMIT)
        throw RoutineError(too_wide("the leaf entries (rows x trees, here " + group_digits(n) + " x " +
                                    group_digits(n_trees) + ")"));
}

template <Real T> void annoy_flatten(AnnoyIndex<T>& index, std::vector<std::vector<AnnoyTreeNode<T>>> trees) {
    std::uint64_t total = 0, splits = 0, entries = 0;
    for (const auto& tree : trees) {
        total += tree.size();
        for (const auto& node : tree) {
            if (const auto* leaf = std::get_if<AnnoyLeaf<T>>(&node))
                entries += leaf->items.size();
            else
                ++splits;
        }
    }
    if (total >= ID32_LIMIT) throw RoutineError(too_wide("its node count (" + group_digits(total) + ")"));
    if (entries >= ID32_LIMIT)
        throw RoutineError(too_wide("its leaf entries (" + group_digits(entries) + ")"));
    const std::size_t stride = index.dim + 1;
    index.nodes.clear();
    index.nodes.reserve(static_cast<std::size_t>(total));
    index.roots.clear();
    index.roots.reserve(trees.size());
    index.split_data.clear();
    index.split_data.reserve(checked_mul(static_cast<std::size_t>(splits), stride));
    index.leaf_indices.clear();
    index.leaf_indices.reserve(static_cast<std::size_t>(entries));
    std::uint32_t split_rows = 0;
    for (auto& tree : trees) {
        const auto base = static_cast<std::uint32_t>(index.nodes.size());
        index.roots.push_back(base);
        for (auto& node : tree) {
            if (auto* leaf = std::get_if<AnnoyLeaf<T>>(&node)) {
                index.nodes.push_back({1, static_cast<std::uint32_t>(index.leaf_indices.size()),
                                       static_cast<std::uint32_t>(leaf->items.size()), 0});
                index.leaf_indices.insert(index.leaf_indices.end(), leaf->items.begin(), leaf->items.end());
            } else {
                auto& split = std::get<AnnoySplit<T>>(node);
                index.nodes.push_back({2, base + static_cast<std::uint32_t>(split.left),
                                       base + static_cast<std::uint32_t>(split.right), split_rows++});
                index.split_data.insert(index.split_data.end(), split.normal.begin(), split.normal.end());
                index.split_data.push_back(split.offset);
            }
        }
        std::vector<AnnoyTreeNode<T>>().swap(tree);
    }
}

template <Real T> std::vector<std::uint64_t> annoy_reorder_by_leaves(AnnoyIndex<T>& index) {
    const std::size_t n = index.n, dim = index.dim;
    std::vector<std::uint64_t> order;
    if (index.roots.empty() || n == 0) {
        order.resize(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        return order;
    }
    order.reserve(n);
    std::vector<std::uint64_t> new_pos(n);
    // The child_a subtree first, so the leaves come in node order.
    std::vector<std::uint32_t> stack{index.roots[0]};
    while (!stack.empty()) {
        const FlatNode& node = index.nodes[stack.back()];
        if (node.n_descendants != 1) {
            stack.back() = node.child_b;
            stack.push_back(node.child_a);
            continue;
        }
        stack.pop_back();
        for (std::uint32_t i = 0; i < node.child_b; ++i) {
            const std::uint64_t member = index.leaf_indices[std::size_t{node.child_a} + i];
            new_pos[member] = order.size();
            order.push_back(member);
        }
    }
    if (order.size() != n) throw InternalError("the first Annoy tree does not hold every row once");
    std::vector<T> rows(checked_mul(n, dim));
    for (std::size_t p = 0; p < n; ++p)
        std::copy_n(index.vectors_flat.data() + order[p] * dim, dim, rows.data() + p * dim);
    if (!index.norms.empty()) {
        std::vector<T> norms(n);
        for (std::size_t p = 0; p < n; ++p) norms[p] = index.norms[order[p]];
        index.norms = std::move(norms);
    }
    for (auto& e : index.leaf_indices) e = new_pos[e];
    index.vectors_flat = std::move(rows);
    return order;
}

template <Real T>
std::vector<std::vector<std::uint32_t>> annoy_tree_leaf_ids(const AnnoyIndex<T>& index, std::size_t t) {
    std::vector<std::vector<std::uint32_t>> out;
    std::vector<std::uint32_t> stack{index.roots.at(t)};
    while (!stack.empty()) {
        const FlatNode& node = index.nodes[stack.back()];
        stack.pop_back();
        if (node.n_descendants == 1) {
            auto& leaf = out.emplace_back();
            leaf.reserve(node.child_b);
            for (std::uint32_t i = 0; i < node.child_b; ++i)
                leaf.push_back(static_cast<std::uint32_t>(
                    index.original_ids[index.leaf_indices[std::size_t{node.child_a} + i]]));
        } else {
            stack.push_back(node.child_a);
            stack.push_back(node.child_b);
        }
    }
    return out;
}

template <Real T>
AnnoyIndex<T> annoy_forest_from_rows(std::vector<T> values, std::size_t n, std::size_t dim, Dist metric,
                                     std::size_t n_trees, std::uint64_t seed) {
    annoy_check_widths(n, n_trees);
    AnnoyIndex<T> index;
    index.vectors_flat = std::move(values);
    index.dim = dim;
    index.n = n;
    index.metric = metric;
    index.n_trees = n_trees;
    ChaCha12Rng forest(seed);
    const std::span<const T> rows(index.vectors_flat);
    if (metric == Dist::Cosine) index.norms = annoy_row_norms(rows, dim, n);
    const std::vector<std::uint64_t> seeds = draw_tree_seeds(forest, n_trees);
    // Results come back in seed order, so tree t is always grown from seeds[t].
    auto trees =
        collect_rows(n_trees, [&](std::size_t t) { return annoy_tree_task(rows, dim, n, metric, seeds[t]); });
    annoy_flatten(index, std::move(trees));
    index.original_ids = annoy_reorder_by_leaves(index);
    return index;
}

template <Real T>
AnnoyIndex<T> annoy_build(RowMatrix<T> data, std::string_view metric_text, std::size_t n_trees,
                          std::uint64_t seed) {
    const Dist metric = resolve_metric(metric_text);
    if (metric == Dist::Manhattan) throw AnnError(ann_error::UnsupportedMetric{Dist::Manhattan});
    return annoy_forest_from_rows(std::move(data.data), data.nrows, data.ncols, metric, n_trees, seed);
}

#define INSTANTIATE(T)                                                                                       \
    template std::vector<AnnoyTreeNode<T>> annoy_build_tree<T>(                                              \
        std::span<const T>, std::size_t, std::vector<std::uint64_t>, ChaCha12Rng&, Dist);                    \
    template std::vector<T> annoy_row_norms<T>(std::span<const T>, std::size_t, std::size_t);                \
    template std::vector<AnnoyTreeNode<T>> annoy_tree_task<T>(std::span<const T>, std::size_t, std::size_t,  \
                                                              Dist, std::uint64_t);                          \
    template void annoy_flatten<T>(AnnoyIndex<T>&, std::vector<std::vector<AnnoyTreeNode<T>>>);              \
    template std::vector<std::uint64_t> annoy_reorder_by_leaves<T>(AnnoyIndex<T>&);                          \
    template std::vector<std::vector<std::uint32_t>> annoy_tree_leaf_ids<T>(const AnnoyIndex<T>&,            \
                                                                            std::size_t);                    \
    template AnnoyIndex<T> annoy_forest_from_rows<T>(std::vector<T>, std::size_t, std::size_t, Dist,         \
                                                     std::size_t, std::uint64_t);                            \
    template AnnoyIndex<T> annoy_build<T>(RowMatrix<T>, std::string_view, std::size_t, std::uint64_t);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace brevanta
