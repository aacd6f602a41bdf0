#pragma once
// The reusable state of a graph search: visited set, frontier, candidate list,
// result heap and work lists, one instance per thread and per kind of work, so
// that a search allocates nothing for its bookkeeping once its buffers have grown.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "error.hpp"
#include "heap_structs.hpp"
#include "input.hpp"

namespace brevanta {

// The empty slot of a fixed-width neighbour list; a reader stops at the first.
inline constexpr std::uint32_t EMPTY_SLOT = 0xFFFFFFFFu;

// Slots written under a stripe lock and read without one are relaxed atomic
// 32-bit accesses, so concurrent builds stay free of data races.
inline std::uint32_t load_slot(const std::uint32_t& slot) noexcept {
    return std::atomic_ref<const std::uint32_t>(slot).load(std::memory_order_relaxed);
}
inline void store_slot(std::uint32_t& slot, std::uint32_t v) noexcept {
    std::atomic_ref<std::uint32_t>(slot).store(v, std::memory_order_relaxed);
}

// A bit set over node ids whose length only grows. A reset clears only the
// words that marks went into since the last one, so a search costs what it
// touched rather than the size of the graph.
class VisitedSet {
public:
    explicit VisitedSet(std::size_t bits = 0) : words_((bits + 63) / 64, 0), bits_(bits) {}
    void reset(std::size_t n) {
        if (n > bits_) {
            words_.resize((n + 63) / 64);
            bits_ = n;
        }
        // Past an eighth of the words one sweep is cheaper than the scattered stores.
        if (touched_.size() > words_.size() / 8)
            std::memset(words_.data(), 0, words_.size() * sizeof(std::uint64_t));
        else
            for (std::uint32_t w : touched_) words_[w] = 0;
        touched_.clear();
    }
    std::size_t size() const noexcept { return bits_; }
    bool test(std::size_t id) const {
        check(id);
        return (words_[id >> 6] >> (id & 63)) & 1u;
    }
    // Marks the id; true when it was not marked before.
    bool insert(std::size_t id) {
        check(id);
        std::uint64_t& w = words_[id >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (id & 63);
        if (w & bit) return false;
        if (w == 0) touched_.push_back(static_cast<std::uint32_t>(id >> 6));
        w |= bit;
        return true;
    }

private:
    // The throw kept out of line, so that the hot test and insert inline.
    [[noreturn, gnu::cold, gnu::noinline]] static void outside() {
        throw InternalError("node id outside the visited set");
    }
    void check(std::size_t id) const {
        if (id >= bits_) [[unlikely]]
            outside();
    }
    std::vector<std::uint64_t> words_;
    std::vector<std::uint32_t> touched_;  // words marked since the last reset, each once
    std::size_t bits_;
};

// The search list of the Vamana insertion: (distance, id) ascending, bounded by
// `limit`, with an expanded flag in bit 31 of each id word.
template <Real T> class FlaggedCandidateList {
public:
    static constexpr std::uint32_t FLAG = 0x80000000u;
    struct Entry {
        T distance;
        std::uint32_t word;
    };

    std::size_t limit = 0;
    std::size_t cursor = 0;

    void insert(T dist, std::uint32_t id) {
        const std::size_t len = entries_.size();
        if (len == limit && (len == 0 || dist >= entries_.back().distance)) return;
        std::size_t lo = 0, hi = len;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            const Entry& e = entries_[mid];
            const std::uint32_t eid = e.word & ~FLAG;
            const bool smaller = e.distance < dist || (e.distance == dist && eid < id);
            if (smaller)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (len == limit) entries_.pop_back();
        entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(lo), Entry{dist, id});
        if (lo < cursor) cursor = lo;
    }

    // The nearest entry not expanded yet, now flagged; nothing at the end.
    std::optional<std::uint32_t> next_unexpanded() {
        while (cursor < entries_.size()) {
            Entry& e = entries_[cursor++];
            if (e.word & FLAG) continue;
            e.word |= FLAG;
            return e.word & ~FLAG;
        }
        return std::nullopt;
    }

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    void clear() noexcept {
        entries_.clear();
        cursor = 0;
    }
    void reserve(std::size_t n) { entries_.reserve(n); }

private:
    std::vector<Entry> entries_;
};

template <Real T> struct GraphSearchScratch {
    VisitedSet visited;
    FrontierHeap<T> frontier;
    SortedCandidateList<T> candidates;
    BoundedMaxHeap<T> results;
    FlaggedCandidateList<T> expansion;
    std::vector<ScoredId<T>> pool;
    std::vector<ScoredId<T>> buffer;

    explicit GraphSearchScratch(std::size_t capacity) : visited(capacity), results(capacity) {
        frontier.reserve(capacity);
        candidates.reserve(capacity);
        expansion.limit = capacity;
        expansion.reserve(capacity);
        pool.reserve(capacity);
        buffer.reserve(capacity);
    }

    // Prepares a search over n nodes; keeps the results' k and the expansion's
    // limit, and every buffer's storage.
    void reset(std::size_t n) {
        visited.reset(n);
        frontier.clear();
        candidates.clear();
        results.dists.clear();
        results.ids.clear();
        results.worst = std::numeric_limits<T>::infinity();
        expansion.clear();
        pool.clear();
        buffer.clear();
    }
};

// The capacity a scratch is created with: the key's `capacity` when it names
// one, else 1000.
template <class Key> constexpr std::size_t scratch_capacity() {
    if constexpr (requires { Key::capacity; })
        return Key::capacity;
    else
        return 1000;
}

// Exclusive access to the calling thread's scratch for one kind of work, for
// the length of one search or insertion. The kind of work is a key type that
// the kind declares for itself (an empty struct, optionally with a `capacity`),
// so a new kind adds its scratch without touching a shared list. Never start
// parallel work while holding one: a waiting worker could run a task that asks
// for the same scratch.
template <Real T, class Key> class ScratchBorrow {
public:
    ScratchBorrow() : state_(state()) {
        if (state_.borrowed) throw InternalError("graph search scratch is already borrowed on this thread");
        state_.borrowed = true;
    }
    ~ScratchBorrow() { state_.borrowed = false; }
    ScratchBorrow(const ScratchBorrow&) = delete;
    ScratchBorrow& operator=(const ScratchBorrow&) = delete;

    GraphSearchScratch<T>& operator*() noexcept { return state_.scratch; }
    GraphSearchScratch<T>* operator->() noexcept { return &state_.scratch; }

private:
    struct State {
        GraphSearchScratch<T> scratch;
        bool borrowed = false;
    };
    static State& state() {
        thread_local State s{GraphSearchScratch<T>(scratch_capacity<Key>()), false};
        return s;
    }
    State& state_;
};

}  // namespace brevanta
