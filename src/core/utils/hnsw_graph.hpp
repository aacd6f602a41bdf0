#pragma once
// The layered neighbour graph of an HNSW build: every list of every layer in
// one flat array of 32-bit slots, node after node, written under striped locks
// and read without them by concurrent insertions. At the end of a build the
// slots and offsets move unchanged into the index record.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "graph_utils.hpp"
#include "heap_structs.hpp"
#include "input.hpp"
#include "striped_locks.hpp"

namespace brevanta {

// The stored rows between which graph distances are taken: `dim` values per
// row, row-major, and the row norms under Cosine.
template <Real T> struct PointSet {
    std::span<const T> vectors_flat;
    std::size_t dim = 0;
    std::span<const T> norms;
    Dist metric = Dist::SquaredEuclidean;
};

// A candidate of a list's re-selection: its distance to the list's owner, and
// whether it is one of the leading members that the selection which wrote the
// list already checked against each other.
template <Real T> struct LinkCandidate {
    T distance;
    std::uint32_t id;
    bool checked;
};

// Buffers of the reverse links of one worker, reused from link to link so that
// linking into a full list allocates nothing once they have grown.
template <Real T> struct LinkWork {
    std::vector<std::uint32_t> snapshot;
    std::vector<T> known;  // the owner's distances to the snapshot's checked members
    std::size_t checked = 0;
    std::vector<LinkCandidate<T>> candidates;
    std::vector<std::uint32_t> chosen;
    std::vector<T> chosen_dists;
};

// Chooses at most `target` neighbours for `base` among `existing` plus `new_id`
// (appended last): nearest first, a candidate kept unless an already kept one
// is strictly nearer to it than `base` is. The ids go to `out`; `candidates` is
// work space.
template <Real T>
void select_neighbours_heuristic(std::span<const std::uint32_t> existing, std::size_t new_id,
                                 std::size_t base, std::size_t target, const PointSet<T>& points,
                                 std::vector<ScoredId<T>>& candidates, std::vector<std::uint32_t>& out);

class LayeredGraph {
public:
    // Offsets for the given levels, every slot empty, a lock table for
    // (threads, m). Re-selections remember distances of the width given, that
    // of the float type the graph is linked with.
    LayeredGraph(std::span<const std::uint8_t> levels, std::size_t m, std::size_t threads,
                 std::size_t distance_bytes = sizeof(double));

    std::size_t size() const noexcept { return levels_.size(); }
    std::size_t m() const noexcept { return m_; }
    std::uint8_t level(std::size_t u) const noexcept { return levels_[u]; }
    // Slots of a list: 2m on layer 0, m above.
    std::size_t width(std::size_t layer) const noexcept { return layer == 0 ? 2 * m_ : m_; }
    std::uint64_t offset(std::size_t u) const noexcept { return offsets_[u]; }
    std::size_t block_size(std::size_t u) const noexcept { return m_ * (std::size_t{levels_[u]} + 2); }
    // Starts loading what finding u's lists reads: its level and offset.
    void prefetch_node(std::size_t u) const noexcept {
        __builtin_prefetch(levels_.data() + u, 0, 3);
        __builtin_prefetch(offsets_.data() + u, 0, 3);
    }

    // The first slot of u's list on a layer at or below u's level.
    std::uint32_t* list(std::size_t u, std::size_t layer) noexcept {
        return slots_.data() + list_start(u, layer);
    }
    const std::uint32_t* list(std::size_t u, std::size_t layer) const noexcept {
        return slots_.data() + list_start(u, layer);
    }

    // Replaces u's list on a layer with the first width(layer) ids given, u
    // itself left out, the rest empty. Nothing when u's level is below the layer.
    void set_neighbours(std::size_t u, std::size_t layer, std::span<const std::uint32_t> ids);

    // Makes sure owner's list on a layer holds new_id: the first empty slot
    // takes it, or a full list is re-selected with it. The selection for a full
    // list runs on a copy outside the lock and is written only if the list is
    // still as copied.
    template <Real T>
    void add_reverse_link(std::size_t owner, std::size_t layer, std::uint32_t new_id,
                          const PointSet<T>& points, LinkWork<T>& work);

    // The locked half of a reverse link into a list that was full when copied:
    // writes `selection` if the live list still equals `snapshot`; otherwise
    // leaves a list that already holds new_id and re-selects any other under
    // the lock. `selection` may alias work.chosen.
    template <Real T>
    void commit_selection(std::size_t owner, std::size_t layer, std::uint32_t new_id,
                          std::span<const std::uint32_t> snapshot, std::span<const std::uint32_t> selection,
                          const PointSet<T>& points, LinkWork<T>& work) {
        commit_selection(owner, layer, new_id, snapshot, selection, {}, points, work);
    }

    std::vector<std::uint32_t> take_slots() noexcept { return std::move(slots_); }
    std::vector<std::uint64_t> take_offsets() noexcept { return std::move(offsets_); }
    StripedLocks& locks() noexcept { return locks_; }

private:
    std::size_t list_start(std::size_t u, std::size_t layer) const noexcept {
        return static_cast<std::size_t>(offsets_[u]) + (layer == 0 ? 0 : m_ * (layer + 1));
    }
    // Every list starts on a multiple of m, so this numbers the lists.
    std::size_t list_number(std::size_t u, std::size_t layer) const noexcept {
        return list_start(u, layer) / m_;
    }
    // Where what is known of a list starts in known_, in distances: a list
    // holds at most n - 1 ids however wide it is, so each list number has
    // room for min(m, n - 1) of them (a layer-0 list has two numbers).
    std::size_t known_start(std::size_t u, std::size_t layer) const noexcept {
        return list_number(u, layer) * known_stride_;
    }
    std::size_t known_room(std::size_t layer) const noexcept {
        return layer == 0 ? 2 * known_stride_ : known_stride_;
    }

    // As above; `dists` are the owner's distances to the selection's members,
    // which the selection checked against each other, or empty when unknown.
    template <Real T>
    void commit_selection(std::size_t owner, std::size_t layer, std::uint32_t new_id,
                          std::span<const std::uint32_t> snapshot, std::span<const std::uint32_t> selection,
                          std::span<const T> dists, const PointSet<T>& points, LinkWork<T>& work);

    // Copies the used ids of a list, and what is known of them when asked
    // (lock held).
    template <Real T>
    void take_snapshot(std::size_t owner, std::size_t layer, std::size_t used, bool with_known,
                       LinkWork<T>& work) const;
    // Writes a selection into a list with what is known of it (lock held).
    template <Real T>
    void write_selection(std::size_t owner, std::size_t layer, std::span<const std::uint32_t> ids,
                         std::span<const T> dists);
    // Re-selects a full list with new_id under its owner's lock.
    template <Real T>
    void reselect_locked(std::size_t owner, std::size_t layer, std::uint32_t new_id,
                         const PointSet<T>& points, LinkWork<T>& work);

    std::vector<std::uint32_t> slots_;
    std::vector<std::uint64_t> offsets_;
    // What re-selections know of each list: the owner's distance to each of
    // its leading `checked_` members (per slot), which one selection kept and
    // so already checked against each other; later members came by plain
    // appends. The owner's stripe lock guards both. Distances of another
    // width than known_bytes_ are not remembered.
    std::vector<unsigned char> known_;
    std::size_t known_bytes_;
    std::size_t known_stride_;
    std::vector<std::uint32_t> checked_;  // per list
    StripedLocks locks_;
    std::vector<std::uint8_t> levels_;
    std::size_t m_;
};

// Slots before the first empty one (all of them when none is empty).
inline std::size_t used_slots(const std::uint32_t* list, std::size_t width) noexcept {
    std::size_t used = 0;
    while (used < width && load_slot(list[used]) != EMPTY_SLOT) ++used;
    return used;
}

}  // namespace brevanta
