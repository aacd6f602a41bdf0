#pragma once
// A graph under construction with a fixed number of slots per node, every list
// in one flat array: node u's list is the r slots from u * r, its ids first and
// EMPTY_SLOT after them. Builders write a list under its owner's stripe lock
// while searches read it without one, so a slot is only ever read and written
// as a relaxed atomic; the graph gives out nothing else. At the end of a build
// the slots move unchanged into the index record.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "graph_utils.hpp"
#include "input.hpp"
#include "striped_locks.hpp"

namespace brevanta {

// A list of a graph read by a search: its first slot and its width (no slots
// for a node without a list).
struct ListView {
    const std::uint32_t* slots = nullptr;
    std::size_t width = 0;
};

class FlatGraph {
public:
    // n lists of r empty slots; stripe locks for `threads` workers and degree r.
    FlatGraph(std::size_t n, std::size_t r, std::size_t threads)
        : slots_(checked_mul(n, r), EMPTY_SLOT), locks_(threads, r), n_(n), r_(r) {}

    std::size_t size() const noexcept { return n_; }
    std::size_t width() const noexcept { return r_; }
    StripedLocks& locks() noexcept { return locks_; }

    std::uint32_t load(std::size_t node, std::size_t i) const noexcept {
        return load_slot(slots_[node * r_ + i]);
    }
    void store(std::size_t node, std::size_t i, std::uint32_t id) noexcept {
        store_slot(slots_[node * r_ + i], id);
    }
    // Slots of a list before its first empty one.
    std::size_t used(std::size_t node) const noexcept {
        std::size_t i = 0;
        while (i < r_ && load(node, i) != EMPTY_SLOT) ++i;
        return i;
    }
    // The first r ids, then empty slots; the caller holds the node's stripe.
    void write_list(std::size_t node, std::span<const std::uint32_t> ids) noexcept {
        for (std::size_t j = 0; j < r_; ++j) store(node, j, j < ids.size() ? ids[j] : EMPTY_SLOT);
    }

    // The lists as a search reads them: slot by slot, through load_slot.
    ListView list(std::size_t node) const noexcept { return {slots_.data() + node * r_, r_}; }

    std::vector<std::uint32_t> take_slots() && noexcept { return std::move(slots_); }

private:
    std::vector<std::uint32_t> slots_;
    StripedLocks locks_;
    std::size_t n_;
    std::size_t r_;
};

}  // namespace brevanta
