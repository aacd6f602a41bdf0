#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "../utils/dist.hpp"
#include "../utils/error.hpp"
#include "../utils/format.hpp"
#include "../utils/huge_pages.hpp"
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
// Leaf entries per piece of the parallel renumbering.
constexpr std::size_t RENUMBER_CHUNK = std::size_t{1} << 15;

// Sum of squares in plain element order: the split's own norms, not a kernel's.
template <Real T> T plain_sum_sq(const T* x, std::size_t dim) {
    T s = T(0);
    for (std::size_t i = 0; i < dim; ++i) s += x[i] * x[i];
    return s;
}

// The perpendicular bisector of rows a and b as dim + 1 values, the normal
// and then the offset: a row lies on its positive side exactly when it is
// nearer to a. Squared Euclidean trees keep only each split's two rows and
// rebuild its hyperplane here when the forest is joined, bit for bit the one
// the split used.
template <Real T> void bisector(const T* a, const T* b, std::size_t dim, T* plane) {
    for (std::size_t k = 0; k < dim; ++k) plane[k] = a[k] - b[k];
    plane[dim] = (plain_sum_sq(a, dim) - plain_sum_sq(b, dim)) * T(0.5);
}

// Grows one tree. Its items are split in place: a split puts its left side
// first, both sides in their former order, so every node owns one run of the
// items and the leaves' runs follow each other in node order. The work stack
// holds the runs still to split with the parent slot that waits for them;
// taking the left run before the right one appends nodes (and draws) in the
// same pre-order a recursion would, while the depth of the data costs heap, not
// the worker's stack.
template <Real T> class TreeGrower {
public:
    TreeGrower(std::span<const T> rows, std::size_t dim, ChaCha12Rng& rng, Dist metric)
        : rows_(rows), dim_(dim), rng_(rng), metric_(metric), K_(kernels<T>()) {}

    AnnoyTree<T> grow(std::span<std::uint64_t> items, std::uint64_t items_base) {
        AnnoyTree<T> tree;
        // About one split per 40 rows on ordinary data; the reserve is address
        // space, of which only the part written costs memory.
        const std::size_t split_guess = items.size() / 16 + 1;
        if (metric_ == Dist::Cosine) {
            tree.split_data.reserve(checked_mul(split_guess, dim_ + 1));
            advise_huge_pages(tree.split_data.data(), tree.split_data.capacity() * sizeof(T));
        } else {
            tree.poles.reserve(2 * split_guess);
        }
        struct Work {
            std::size_t begin, end;
            std::size_t parent;  // NO_PARENT for the root
            bool is_left;
        };
        std::vector<Work> stack{{0, items.size(), NO_PARENT, false}};
        while (!stack.empty()) {
            check_interrupt();
            const Work w = stack.back();
            stack.pop_back();
            // A split sends at least 4 rows each way, so a tree has fewer than
            // n / 2 nodes: its positions fit the 32-bit fields.
            const auto pos = static_cast<std::uint32_t>(tree.nodes.size());
            if (w.parent != NO_PARENT) {
                FlatNode& parent = tree.nodes[w.parent];
                (w.is_left ? parent.child_a : parent.child_b) = pos;
            }
            const std::span<std::uint64_t> run = items.subspan(w.begin, w.end - w.begin);
            if (run.size() <= LEAF_MAX || !try_split(run)) {
                tree.nodes.push_back({1, static_cast<std::uint32_t>(items_base + w.begin),
                                      static_cast<std::uint32_t>(run.size()), 0});
                continue;
            }
            const auto split = static_cast<std::uint32_t>(annoy_tree_splits(tree, dim_));
            if (metric_ == Dist::Cosine) {
                tree.split_data.insert(tree.split_data.end(), plane_.begin(), plane_.end());
            } else {
                tree.poles.push_back(a_);
                tree.poles.push_back(b_);
            }
            tree.nodes.push_back({2, 0, 0, split});
            const std::size_t left = partition(run);
            stack.push_back({w.begin + left, w.end, pos, false});
            stack.push_back({w.begin, w.begin + left, pos, true});
        }
        return tree;
    }

private:
    static constexpr std::size_t NO_PARENT = std::numeric_limits<std::size_t>::max();

    const T* row(std::uint64_t r) const noexcept { return rows_.data() + r * dim_; }

    // The left side (side_ set) to the front of the run, then the right side,
    // each in its former order; returns the left count.
    std::size_t partition(std::span<std::uint64_t> run) {
        right_.clear();
        std::size_t left = 0;
        for (std::size_t i = 0; i < run.size(); ++i) {
            if (side_[i])
                run[left++] = run[i];
            else
                right_.push_back(run[i]);
        }
        std::copy(right_.begin(), right_.end(), run.begin() + static_cast<std::ptrdiff_t>(left));
        return left;
    }

    // side_[i] = whether item i lies on the left (positive) side of the
    // current hyperplane; returns how many do.
    std::size_t mark_sides(std::span<const std::uint64_t> run) {
        const std::size_t m = run.size();
        side_.resize(m);
        const T offset = plane_[dim_];
        std::size_t left = 0;
        for (std::size_t i = 0; i < m; ++i) {
            side_[i] = K_.dot(row(run[i]), plane_.data(), dim_) > offset;
            left += side_[i];
        }
        return left;
    }

    // Up to ten attempts at a balanced hyperplane; on success plane_ (the
    // normal, then the offset), its two rows a_ and b_, and side_ (1 = left)
    // describe it.
    bool try_split(std::span<const std::uint64_t> items) {
        const std::size_t m = items.size();
        for (int attempt = 0; attempt < SPLIT_ATTEMPTS; ++attempt) {
            // One attempt passes over every item once: on the largest nodes
            // that is the longest stretch between checks.
            check_interrupt();
            const std::uint64_t a = items[static_cast<std::size_t>(uniform_index(rng_, m))];
            const std::uint64_t b = items[static_cast<std::size_t>(uniform_index(rng_, m))];
            if (a == b) continue;
            if (!hyperplane(row(a), row(b), items)) continue;
            const std::size_t left = mark_sides(items);
            const double f = static_cast<double>(left) / static_cast<double>(m);
            if (left == 0 || left == m || f < MIN_LEFT_FRACTION || f > MAX_LEFT_FRACTION) continue;
            a_ = a;
            b_ = b;
            return true;
        }
        return false;
    }

    bool hyperplane(const T* a, const T* b, std::span<const std::uint64_t> items) {
        plane_.resize(dim_ + 1);
        if (metric_ != Dist::Cosine) {
            bisector(a, b, dim_, plane_.data());
            return true;
        }
        if (plain_sum_sq(a, dim_) == T(0) || plain_sum_sq(b, dim_) == T(0)) return false;
        two_means(a, b, items);
        plane_[dim_] = T(0);
        return true;
    }

    // A short online two-means from the two unit rows; the normal separates the
    // two centroids once both are brought back to unit length.
    void two_means(const T* a, const T* b, std::span<const std::uint64_t> items) {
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
        for (std::size_t k = 0; k < dim_; ++k) plane_[k] = c0_[k] / n0 - c1_[k] / n1;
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
    std::vector<T> plane_, c0_, c1_;
    std::uint64_t a_ = 0, b_ = 0;
    std::vector<std::uint8_t> side_;
    std::vector<std::uint64_t> right_;
};

// Row p becomes the former row order[p], for a permutation `order`, one cycle
// at a time through a single spare row: the rows move within their own
// storage instead of into a second copy, whose fresh pages would cost more than
// the moves.
template <Real T>
void permute_rows_in_place(T* rows, std::size_t dim, const std::vector<std::uint64_t>& order) {
    const std::size_t n = order.size();
    std::vector<bool> placed(n, false);
    std::vector<T> spare(dim);
    for (std::size_t start = 0; start < n; ++start) {
        if (placed[start]) continue;
        std::copy_n(rows + start * dim, dim, spare.data());
        std::size_t p = start;
        for (;;) {
            check_interrupt_every(p);
            placed[p] = true;
            const auto from = static_cast<std::size_t>(order[p]);
            if (from == start) {
                std::copy_n(spare.data(), dim, rows + p * dim);
                break;
            }
            if (placed[from]) throw InternalError("the Annoy leaf order is not a permutation of the rows");
            std::copy_n(rows + from * dim, dim, rows + p * dim);
            p = from;
        }
    }
}

// v.assign(count, value) on fresh storage advised for huge pages, whose first
// writes (most of the cost of a large fresh array) the pool takes in blocks
// of one huge page before the fill.
template <class V> void assign_populated(std::vector<V>& v, std::size_t count, V value) {
    const std::size_t bytes = checked_mul(count, sizeof(V));
    if (bytes < HUGE_PAGE_ADVICE_MIN) {
        v.assign(count, value);
        return;
    }
    v = std::vector<V>();
    v.reserve(count);
    advise_huge_pages(v.data(), bytes);
    const auto start = reinterpret_cast<std::uintptr_t>(v.data()), end = start + bytes;
    const std::uintptr_t first_block = start / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
    parallel_for_ranges((end - first_block + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES, 1,
                        [&](std::size_t b, std::size_t e) {
                            const std::uintptr_t lo = std::max(start, first_block + b * HUGE_PAGE_BYTES);
                            const std::uintptr_t hi = std::min(end, first_block + e * HUGE_PAGE_BYTES);
                            populate_pages(reinterpret_cast<const void*>(lo), hi - lo);
                        });
    v.assign(count, value);
}

std::string too_wide(std::string what) {
    return "The Annoy forest is too large: " + what + " must stay below 4_294_967_296.";
}

}  // namespace

template <Real T>
AnnoyTree<T> annoy_build_tree(std::span<const T> rows, std::size_t dim, std::span<std::uint64_t> items,
                              std::uint64_t items_base, ChaCha12Rng& rng, Dist metric) {
    return TreeGrower<T>(rows, dim, rng, metric).grow(items, items_base);
}

template <Real T> std::vector<T> annoy_row_norms(std::span<const T> rows, std::size_t dim, std::size_t n) {
    return collect_row_norms(rows.data(), n, dim);
}

template <Real T>
AnnoyTree<T> annoy_tree_task(std::span<const T> rows, std::size_t dim, Dist metric, std::uint64_t tree_seed,
                             std::span<std::uint64_t> items, std::uint64_t items_base) {
    ChaCha12Rng rng(tree_seed);
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = i;
    return annoy_build_tree(rows, dim, items, items_base, rng, metric);
}

void annoy_check_widths(std::size_t n, std::size_t n_trees) {
    // Every tree holds at least one node and n leaf entries.
    std::uint64_t entries = 0;
    if (n_trees >= ID32_LIMIT || __builtin_mul_overflow(std::uint64_t{n}, std::uint64_t{n_trees}, &entries) ||
        entries >= ID32_LIMIT)
        throw RoutineError(too_wide("the leaf entries (rows x trees, here " + group_digits(n) + " x " +
                                    group_digits(n_trees) + ")"));
}

template <Real T>
void annoy_tree_split_rows(std::span<const T> rows, std::size_t dim, const AnnoyTree<T>& tree,
                           std::span<T> out) {
    if (out.size() != annoy_tree_splits(tree, dim) * (dim + 1))
        throw InternalError("an Annoy tree's split rows do not fit their place");
    std::copy(tree.split_data.begin(), tree.split_data.end(), out.begin());
    for (std::size_t s = 0; 2 * s < tree.poles.size(); ++s)
        bisector(rows.data() + tree.poles[2 * s] * dim, rows.data() + tree.poles[2 * s + 1] * dim, dim,
                 out.data() + s * (dim + 1));
}

template <Real T> void annoy_flatten(AnnoyIndex<T>& index, std::vector<AnnoyTree<T>> trees) {
    const std::size_t stride = index.dim + 1;
    std::vector<std::uint64_t> node_base(trees.size()), split_base(trees.size());
    std::uint64_t total = 0, splits = 0;
    for (std::size_t t = 0; t < trees.size(); ++t) {
        node_base[t] = total;
        split_base[t] = splits;
        total += trees[t].nodes.size();
        splits += annoy_tree_splits(trees[t], index.dim);
    }
    if (total >= ID32_LIMIT) throw RoutineError(too_wide("its node count (" + group_digits(total) + ")"));
    index.nodes.assign(static_cast<std::size_t>(total), FlatNode{});
    index.roots.resize(trees.size());
    for (std::size_t t = 0; t < trees.size(); ++t) index.roots[t] = static_cast<std::uint32_t>(node_base[t]);
    assign_populated(index.split_data, checked_mul(static_cast<std::size_t>(splits), stride), T(0));
    // Every tree knows where its nodes and split rows go, so the trees are
    // written side by side, each released once written.
    parallel_for_each(trees.size(), [&](std::size_t t) {
        AnnoyTree<T>& tree = trees[t];
        const auto base = static_cast<std::uint32_t>(node_base[t]);
        const auto split_rows = static_cast<std::uint32_t>(split_base[t]);
        FlatNode* out = index.nodes.data() + base;
        for (FlatNode node : tree.nodes) {
            if (node.n_descendants != 1) {
                node.child_a += base;
                node.child_b += base;
                node.split_idx += split_rows;
            }
            *out++ = node;
        }
        const std::span<T> planes(index.split_data.data() + split_base[t] * stride,
                                  annoy_tree_splits(tree, index.dim) * stride);
        annoy_tree_split_rows<T>(index.vectors_flat, index.dim, tree, planes);
        tree = AnnoyTree<T>();
    });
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
    permute_rows_in_place(index.vectors_flat.data(), dim, order);
    if (!index.norms.empty()) {
        std::vector<T> norms(n);
        for (std::size_t p = 0; p < n; ++p) norms[p] = index.norms[order[p]];
        index.norms = std::move(norms);
    }
    parallel_for_ranges(index.leaf_indices.size(), RENUMBER_CHUNK, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) index.leaf_indices[i] = new_pos[index.leaf_indices[i]];
    });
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
    // Tree t sorts its own n entries of leaf_indices into its leaves' members;
    // the results come back in seed order, so tree t is always grown from seeds[t].
    assign_populated(index.leaf_indices, checked_mul(n, n_trees), std::uint64_t{0});
    const std::span<std::uint64_t> entries(index.leaf_indices);
    auto trees = collect_rows(n_trees, [&](std::size_t t) {
        return annoy_tree_task(rows, dim, metric, seeds[t], entries.subspan(t * n, n), std::uint64_t{t} * n);
    });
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
    template AnnoyTree<T> annoy_build_tree<T>(std::span<const T>, std::size_t, std::span<std::uint64_t>,     \
                                              std::uint64_t, ChaCha12Rng&, Dist);                            \
    template std::vector<T> annoy_row_norms<T>(std::span<const T>, std::size_t, std::size_t);                \
    template AnnoyTree<T> annoy_tree_task<T>(std::span<const T>, std::size_t, Dist, std::uint64_t,           \
                                             std::span<std::uint64_t>, std::uint64_t);                       \
    template void annoy_tree_split_rows<T>(std::span<const T>, std::size_t, const AnnoyTree<T>&,             \
                                           std::span<T>);                                                    \
    template void annoy_flatten<T>(AnnoyIndex<T>&, std::vector<AnnoyTree<T>>);                               \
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
