#include "hnsw_graph.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "dist.hpp"
#include "graph_search.hpp"
#include "huge_pages.hpp"

namespace brevanta {

namespace {

// The distance of stored rows i and j, with the kernel table read by the caller.
template <Real T>
T stored_distance(const PointSet<T>& p, const KernelSet<T>& K, std::size_t i, std::size_t j) {
    const T* a = p.vectors_flat.data() + i * p.dim;
    const T* b = p.vectors_flat.data() + j * p.dim;
    switch (p.metric) {
    case Dist::SquaredEuclidean:
        return K.squared_euclidean(a, b, p.dim);
    case Dist::Manhattan:
        return K.manhattan(a, b, p.dim);
    case Dist::Cosine:
        break;
    }
    return cosine_from_dot(K.dot(a, b, p.dim), p.norms[i], p.norms[j]);
}

// Starts loading every cache line of stored row i.
template <Real T> void prefetch_row(const PointSet<T>& p, std::size_t i) noexcept {
    prefetch_lines(p.vectors_flat.data() + i * p.dim, p.dim * sizeof(T));
}

// Distance alone, every NaN after every number: a strict weak order even on
// NaN, which leaves equal distances in no particular order.
template <Real T> bool nearer_nan_last(T a, T b) noexcept {
    if (std::isnan(a)) return false;
    return std::isnan(b) || a < b;
}

// A stable insertion sort: lists here hold at most 2m + 1 entries, and keeping
// equal distances in input order makes the selection repeatable.
template <class Candidate> void sort_by_distance(std::vector<Candidate>& v) {
    for (std::size_t i = 1; i < v.size(); ++i) {
        const Candidate x = v[i];
        std::size_t j = i;
        while (j > 0 && nearer_nan_last(x.distance, v[j - 1].distance)) {
            v[j] = v[j - 1];
            --j;
        }
        v[j] = x;
    }
}

bool holds(const std::uint32_t* list, std::size_t used, std::uint32_t id) noexcept {
    for (std::size_t i = 0; i < used; ++i)
        if (load_slot(list[i]) == id) return true;
    return false;
}

// Writes the ids from the first slot on and empties the rest of the list.
void write_list(std::uint32_t* list, std::size_t width, std::span<const std::uint32_t> ids) noexcept {
    std::size_t i = 0;
    for (; i < ids.size() && i < width; ++i) store_slot(list[i], ids[i]);
    for (; i < width; ++i) store_slot(list[i], EMPTY_SLOT);
}

// Copies the bytes of remembered distances. No call at all for none: an empty
// vector's data may be null, which memcpy may not be handed even for 0 bytes.
void copy_bytes(void* to, const void* from, std::size_t bytes) noexcept {
    if (bytes > 0) std::memcpy(to, from, bytes);
}

template <Real T> constexpr bool checked_before(const ScoredId<T>&) noexcept { return false; }
template <Real T> constexpr bool checked_before(const LinkCandidate<T>& c) noexcept { return c.checked; }

// The heuristic over candidates that carry their distance to the base: sorted
// nearest first, each kept unless an already kept one is strictly nearer to it
// than the base is, until `target` are kept. The kept ones move to the front,
// in order, and their count is returned. Two members that one earlier
// selection kept were checked against each other then, so they pass again
// without a distance.
template <Real T, class Candidate>
std::size_t keep_diverse(std::vector<Candidate>& candidates, std::size_t target, const PointSet<T>& points,
                         const KernelSet<T>& K) {
    sort_by_distance(candidates);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < candidates.size() && kept < target; ++i) {
        const Candidate c = candidates[i];
        bool keep = true;
        for (std::size_t j = 0; j < kept; ++j) {
            if (checked_before(c) && checked_before(candidates[j])) continue;
            if (stored_distance(points, K, c.id, candidates[j].id) < c.distance) {
                keep = false;
                break;
            }
        }
        if (keep) candidates[kept++] = c;
    }
    return kept;
}

}  // namespace

template <Real T>
void select_neighbours_heuristic(std::span<const std::uint32_t> existing, std::size_t new_id,
                                 std::size_t base, std::size_t target, const PointSet<T>& points,
                                 std::vector<ScoredId<T>>& candidates, std::vector<std::uint32_t>& out) {
    const KernelSet<T>& K = kernels<T>();
    // The rows of a list are scattered and seldom cached: all of them are
    // asked for before the first distance waits on one.
    for (std::uint32_t x : existing) prefetch_row(points, x);
    prefetch_row(points, new_id);
    candidates.clear();
    for (std::uint32_t x : existing) candidates.push_back({stored_distance(points, K, base, x), x});
    candidates.push_back({stored_distance(points, K, base, new_id), static_cast<std::uint32_t>(new_id)});
    const std::size_t kept = keep_diverse(candidates, target, points, K);
    out.clear();
    for (std::size_t i = 0; i < kept; ++i) out.push_back(candidates[i].id);
}

namespace {

// The re-selection of a copied list (what is known of it in work.checked and
// work.known) plus new_id, into work.chosen and work.chosen_dists: the
// heuristic above, with the distances to the owner already known taken as
// they are.
template <Real T>
void reselect(std::span<const std::uint32_t> existing, std::size_t new_id, std::size_t owner,
              std::size_t target, const PointSet<T>& points, LinkWork<T>& work) {
    const KernelSet<T>& K = kernels<T>();
    for (std::uint32_t x : existing) prefetch_row(points, x);
    prefetch_row(points, new_id);
    std::vector<LinkCandidate<T>>& candidates = work.candidates;
    candidates.clear();
    for (std::size_t i = 0; i < existing.size(); ++i) {
        const bool known = i < work.checked;
        const T d = known ? work.known[i] : stored_distance(points, K, owner, existing[i]);
        candidates.push_back({d, existing[i], known});
    }
    candidates.push_back(
        {stored_distance(points, K, owner, new_id), static_cast<std::uint32_t>(new_id), false});
    const std::size_t kept = keep_diverse(candidates, target, points, K);
    work.chosen.clear();
    work.chosen_dists.clear();
    for (std::size_t i = 0; i < kept; ++i) {
        work.chosen.push_back(candidates[i].id);
        work.chosen_dists.push_back(candidates[i].distance);
    }
}

}  // namespace

LayeredGraph::LayeredGraph(std::span<const std::uint8_t> levels, std::size_t m, std::size_t threads,
                           std::size_t distance_bytes)
    : offsets_(levels.size()), known_bytes_(distance_bytes),
      known_stride_(std::min(m, levels.empty() ? 0 : levels.size() - 1)), locks_(threads, m),
      levels_(levels.begin(), levels.end()), m_(m) {
    std::size_t total = 0;
    for (std::size_t u = 0; u < levels.size(); ++u) {
        offsets_[u] = total;
        const std::size_t block = checked_mul(m, std::size_t{levels[u]} + 2);
        if (block > SIZE_MAX - total) throw std::bad_alloc();
        total += block;
    }
    // Lists are read at random places by every insertion.
    assign_on_huge_pages(slots_, total, EMPTY_SLOT);
    if (m > 0) {
        checked_.assign(total / m, 0);
        assign_on_huge_pages(known_, checked_mul(checked_mul(total / m, known_stride_), distance_bytes),
                             static_cast<unsigned char>(0));
    }
}

void LayeredGraph::set_neighbours(std::size_t u, std::size_t layer, std::span<const std::uint32_t> ids) {
    if (levels_[u] < layer) return;
    const std::size_t w = width(layer);
    StripedLocks::Guard guard(locks_, u);
    std::uint32_t* l = list(u, layer);
    std::size_t out = 0;
    for (std::size_t i = 0; i < ids.size() && i < w; ++i)
        if (ids[i] != u) store_slot(l[out++], ids[i]);
    for (; out < w; ++out) store_slot(l[out], EMPTY_SLOT);
    if (w > 0) checked_[list_number(u, layer)] = 0;
}

template <Real T>
void LayeredGraph::take_snapshot(std::size_t owner, std::size_t layer, std::size_t used, bool with_known,
                                 LinkWork<T>& work) const {
    const std::uint32_t* live = list(owner, layer);
    work.snapshot.resize(used);
    for (std::size_t i = 0; i < used; ++i) work.snapshot[i] = load_slot(live[i]);
    work.checked = 0;
    work.known.clear();
    if (used == 0 || !with_known || sizeof(T) != known_bytes_) return;
    work.checked = checked_[list_number(owner, layer)];
    work.known.resize(work.checked);
    copy_bytes(work.known.data(), known_.data() + known_start(owner, layer) * sizeof(T),
               work.checked * sizeof(T));
}

template <Real T>
void LayeredGraph::write_selection(std::size_t owner, std::size_t layer, std::span<const std::uint32_t> ids,
                                   std::span<const T> dists) {
    const std::size_t w = width(layer);
    write_list(list(owner, layer), w, ids);
    if (w == 0) return;
    const bool known = dists.size() == ids.size() && ids.size() <= std::min(w, known_room(layer)) &&
                       sizeof(T) == known_bytes_;
    checked_[list_number(owner, layer)] = known ? static_cast<std::uint32_t>(ids.size()) : 0;
    if (known)
        copy_bytes(known_.data() + known_start(owner, layer) * sizeof(T), dists.data(),
                   dists.size() * sizeof(T));
}

template <Real T>
void LayeredGraph::reselect_locked(std::size_t owner, std::size_t layer, std::uint32_t new_id,
                                   const PointSet<T>& points, LinkWork<T>& work) {
    const std::size_t w = width(layer);
    take_snapshot(owner, layer, used_slots(list(owner, layer), w), true, work);
    reselect(std::span<const std::uint32_t>(work.snapshot), new_id, owner, w, points, work);
    write_selection(owner, layer, work.chosen, std::span<const T>(work.chosen_dists));
}

template <Real T>
void LayeredGraph::add_reverse_link(std::size_t owner, std::size_t layer, std::uint32_t new_id,
                                    const PointSet<T>& points, LinkWork<T>& work) {
    if (levels_[owner] < layer) return;
    const std::size_t w = width(layer);
    std::uint32_t* live = list(owner, layer);
    std::size_t used;
    {
        StripedLocks::Guard guard(locks_, owner);
        used = used_slots(live, w);
        // Only a full list is re-selected, and only a re-selection needs more
        // than the ids: a link into a list with room reads nothing else.
        take_snapshot(owner, layer, used, used == w, work);
    }
    if (holds(work.snapshot.data(), used, new_id)) return;
    if (used < w) {
        StripedLocks::Guard guard(locks_, owner);
        const std::size_t now = used_slots(live, w);
        if (holds(live, now, new_id)) return;
        if (now < w)
            store_slot(live[now], new_id);
        else
            reselect_locked(owner, layer, new_id, points, work);
        return;
    }
    // The selection's distance work runs without the lock; the snapshot moves
    // out of `work` because a re-selection under the lock reuses its buffers.
    std::vector<std::uint32_t> snapshot = std::move(work.snapshot);
    reselect(std::span<const std::uint32_t>(snapshot), new_id, owner, w, points, work);
    commit_selection(owner, layer, new_id, snapshot, work.chosen, std::span<const T>(work.chosen_dists),
                     points, work);
    work.snapshot = std::move(snapshot);
}

template <Real T>
void LayeredGraph::commit_selection(std::size_t owner, std::size_t layer, std::uint32_t new_id,
                                    std::span<const std::uint32_t> snapshot,
                                    std::span<const std::uint32_t> selection, std::span<const T> dists,
                                    const PointSet<T>& points, LinkWork<T>& work) {
    const std::size_t w = width(layer);
    std::uint32_t* live = list(owner, layer);
    StripedLocks::Guard guard(locks_, owner);
    const std::size_t now = used_slots(live, w);
    bool unchanged = now == snapshot.size();
    for (std::size_t i = 0; unchanged && i < now; ++i) unchanged = load_slot(live[i]) == snapshot[i];
    // What is known of a list follows from its ids alone, so an unchanged list
    // takes the selection made on its copy together with its distances.
    if (unchanged) {
        write_selection(owner, layer, selection, dists);
        return;
    }
    // Past this point `selection` and `dists` are no longer read, so the
    // re-selection may overwrite the buffers they alias.
    if (holds(live, now, new_id)) return;
    reselect_locked(owner, layer, new_id, points, work);
}

#define INSTANTIATE(T)                                                                                       \
    template void select_neighbours_heuristic<T>(std::span<const std::uint32_t>, std::size_t, std::size_t,   \
                                                 std::size_t, const PointSet<T>&, std::vector<ScoredId<T>>&, \
                                                 std::vector<std::uint32_t>&);                               \
    template void LayeredGraph::add_reverse_link<T>(std::size_t, std::size_t, std::uint32_t,                 \
                                                    const PointSet<T>&, LinkWork<T>&);                       \
    template void LayeredGraph::commit_selection<T>(                                                         \
        std::size_t, std::size_t, std::uint32_t, std::span<const std::uint32_t>,                             \
        std::span<const std::uint32_t>, std::span<const T>, const PointSet<T>&, LinkWork<T>&);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace brevanta
