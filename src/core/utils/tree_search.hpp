#pragma once
// The reusable state of the tree searches (kd forest, ball tree): a visited
// set that forgets only what the last search marked, the candidate list, the
// node queue and two work buffers. One instance per thread and float type, so
// a search allocates nothing once its buffers have grown.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "error.hpp"
#include "heap_structs.hpp"
#include "input.hpp"

namespace brevanta {

// A bit set over stored positions that remembers which of its words a search
// wrote, so that starting the next search costs the words touched, not n bits.
class TouchedBitSet {
public:
    // Ready for positions 0 .. n - 1 with nothing marked.
    void reset(std::size_t n) {
        for (const std::size_t w : touched_) words_[w] = 0;
        touched_.clear();
        const std::size_t need = (n + 63) / 64;
        if (need > words_.size()) words_.resize(need, 0);
        bits_ = n;
    }
    // Marks the position; true when it was not marked before.
    bool insert(std::size_t id) {
        if (id >= bits_) [[unlikely]]
            outside();
        std::uint64_t& w = words_[id >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (id & 63);
        if (w & bit) return false;
        if (w == 0) touched_.push_back(id >> 6);
        w |= bit;
        return true;
    }

private:
    // Out of line, so that the hot insert stays small enough to inline.
    [[noreturn, gnu::noinline, gnu::cold]] static void outside() {
        throw InternalError("stored position outside the index");
    }
    std::vector<std::uint64_t> words_;
    std::vector<std::size_t> touched_;
    std::size_t bits_ = 0;
};

template <Real T> struct TreeSearchScratch {
    TouchedBitSet visited;
    SortedCandidateList<T> candidates;
    NodeQueue queue;
    std::vector<T> query;              // a prepared copy of the query (the kd descent under Cosine)
    std::vector<std::uint32_t> fresh;  // the unvisited entries of one leaf
    std::vector<T> dists;              // their distances
};

// The calling thread's scratch for one search. A search that runs while the
// thread's scratch is already in use (a caller that nests searches) gets a
// scratch of its own for that call instead.
template <Real T> class TreeScratchBorrow {
public:
    TreeScratchBorrow() : slot_(slot()) {
        if (slot_.borrowed) {
            own_.emplace();
            scratch_ = &*own_;
        } else {
            slot_.borrowed = true;
            scratch_ = &slot_.scratch;
        }
    }
    ~TreeScratchBorrow() {
        if (!own_) slot_.borrowed = false;
    }
    TreeScratchBorrow(const TreeScratchBorrow&) = delete;
    TreeScratchBorrow& operator=(const TreeScratchBorrow&) = delete;

    TreeSearchScratch<T>& operator*() noexcept { return *scratch_; }
    TreeSearchScratch<T>* operator->() noexcept { return scratch_; }

private:
    struct Slot {
        TreeSearchScratch<T> scratch;
        bool borrowed = false;
    };
    static Slot& slot() {
        thread_local Slot s;
        return s;
    }
    Slot& slot_;
    std::optional<TreeSearchScratch<T>> own_;
    TreeSearchScratch<T>* scratch_ = nullptr;
};

// k * n_trees * 20, the default leaf-entry budget of the forests, held at the
// largest count instead of wrapping.
inline std::uint64_t saturating_forest_budget(std::uint64_t k, std::uint64_t n_trees) noexcept {
    std::uint64_t a = 0, b = 0;
    if (__builtin_mul_overflow(k, n_trees, &a) || __builtin_mul_overflow(a, std::uint64_t{20}, &b))
        return std::numeric_limits<std::uint64_t>::max();
    return b;
}

}  // namespace brevanta
