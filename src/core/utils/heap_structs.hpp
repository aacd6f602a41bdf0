#pragma once
// The small ordered containers of every search. They all order candidates by
// distance, then id, so that ties keep the smaller id; a NaN distance ranks
// after every number (NaN against NaN hands the decision to the ids). That is a
// strict weak order, so a NaN never displaces a finite neighbour and every
// sorted answer is sorted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "input.hpp"

namespace brevanta {

template <Real T> struct ScoredId {
    T distance;
    std::uint32_t id;
};

// a < b: a nearer, or distances equal and a smaller id; a NaN distance is
// farther than every number, and two NaN distances are equal.
template <Real T> constexpr bool scored_less(T da, std::size_t ia, T db, std::size_t ib) noexcept {
    if (da < db) return true;
    if (db < da) return false;
    if (da == db) return ia < ib;
    const bool a_nan = da != da, b_nan = db != db;
    return a_nan == b_nan ? ia < ib : b_nan;
}
template <Real T> constexpr bool scored_less(const ScoredId<T>& a, const ScoredId<T>& b) noexcept {
    return scored_less(a.distance, a.id, b.distance, b.id);
}

// An array-backed binary heap that yields its greatest item first under
// `Greater`: push sifts up while strictly greater than the parent; pop moves
// the last item to the root, down to the bottom along the greater child (the
// right one unless the left is strictly greater), then back up.
template <class Item, class Greater> class ArrayHeap {
public:
    void push(Item item) {
        items_.push_back(item);
        sift_up(items_.size() - 1);
    }
    std::optional<Item> pop() {
        if (items_.empty()) return std::nullopt;
        Item top = items_.front();
        Item last = items_.back();
        items_.pop_back();
        if (!items_.empty()) {
            items_.front() = last;
            sift_down_to_bottom();
        }
        return top;
    }
    const Item* top() const noexcept { return items_.empty() ? nullptr : &items_.front(); }
    bool empty() const noexcept { return items_.empty(); }
    std::size_t size() const noexcept { return items_.size(); }
    void clear() noexcept { items_.clear(); }
    void reserve(std::size_t n) { items_.reserve(n); }

private:
    static bool greater(const Item& a, const Item& b) noexcept { return Greater{}(a, b); }
    void sift_up(std::size_t pos) {
        Item x = items_[pos];
        while (pos > 0) {
            const std::size_t parent = (pos - 1) / 2;
            if (!greater(x, items_[parent])) break;
            items_[pos] = items_[parent];
            pos = parent;
        }
        items_[pos] = x;
    }
    void sift_down_to_bottom() {
        const std::size_t end = items_.size();
        Item x = items_[0];
        std::size_t pos = 0;
        std::size_t child = 1;
        while (child + 1 < end) {
            if (!greater(items_[child], items_[child + 1])) ++child;
            items_[pos] = items_[child];
            pos = child;
            child = 2 * pos + 1;
        }
        if (child == end - 1) {
            items_[pos] = items_[child];
            pos = child;
        }
        items_[pos] = x;
        sift_up(pos);
    }
    std::vector<Item> items_;
};

template <Real T> struct WorseFirst {
    bool operator()(const ScoredId<T>& a, const ScoredId<T>& b) const noexcept { return scored_less(b, a); }
};
template <Real T> struct NearerFirst {
    bool operator()(const ScoredId<T>& a, const ScoredId<T>& b) const noexcept { return scored_less(a, b); }
};

// Yields the worst candidate first.
template <Real T> using ResultHeap = ArrayHeap<ScoredId<T>, WorseFirst<T>>;
// Yields the nearest candidate first (the smaller id among equal distances).
template <Real T> using FrontierHeap = ArrayHeap<ScoredId<T>, NearerFirst<T>>;

// A tree node queued by the forest searches, ordered by priority alone.
struct NodePriority {
    double priority;
    std::uint32_t node;
};
struct HigherPriority {
    bool operator()(const NodePriority& a, const NodePriority& b) const noexcept {
        return a.priority > b.priority;
    }
};
using NodeQueue = ArrayHeap<NodePriority, HigherPriority>;

// (distance, id) pairs kept ascending; the bound is given to every insert.
template <Real T> class SortedCandidateList {
public:
    // Below the capacity the pair goes in at its place; at or above it, only
    // when it orders before the last pair, which is dropped. Capacity 0 takes
    // nothing.
    bool insert(T d, std::uint32_t id, std::size_t capacity) {
        const std::size_t len = items_.size();
        if (len < capacity) {
            const std::size_t pos = position(d, id);
            items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(pos), ScoredId<T>{d, id});
            return true;
        }
        if (!admits(d, id, capacity)) return false;
        const std::size_t pos = position(d, id);
        for (std::size_t i = len - 1; i > pos; --i) items_[i] = items_[i - 1];
        items_[pos] = ScoredId<T>{d, id};
        return true;
    }
    // Whether insert(d, id, capacity) would take the pair.
    bool admits(T d, std::size_t id, std::size_t capacity) const noexcept {
        if (items_.size() < capacity) return true;
        return !items_.empty() && scored_less(d, id, items_.back().distance, items_.back().id);
    }
    const std::vector<ScoredId<T>>& items() const noexcept { return items_; }
    std::vector<ScoredId<T>>& items() noexcept { return items_; }
    std::size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    void clear() noexcept { items_.clear(); }
    void reserve(std::size_t n) { items_.reserve(n); }
    const ScoredId<T>& operator[](std::size_t i) const noexcept { return items_[i]; }

private:
    // Bisection: after every entry that is not greater than (d, id).
    std::size_t position(T d, std::uint32_t id) const noexcept {
        std::size_t size = items_.size();
        if (size == 0) return 0;
        std::size_t base = 0;
        while (size > 1) {
            const std::size_t half = size / 2;
            const std::size_t mid = base + half;
            if (!scored_less(d, id, items_[mid].distance, items_[mid].id)) base = mid;
            size -= half;
        }
        return scored_less(items_[base].distance, items_[base].id, d, id) ? base + 1 : base;
    }
    std::vector<ScoredId<T>> items_;
};

// The k best candidates so far as a max-heap over two parallel arrays (worst
// at the root). Once the heap is full `worst` caches the root distance, or
// +infinity while a NaN sits at the root: a full heap takes no candidate
// farther than `worst`, so callers may refuse those before offering them.
template <Real T> struct BoundedMaxHeap {
    std::vector<T> dists;
    std::vector<std::uint32_t> ids;
    std::size_t k = 0;
    T worst = std::numeric_limits<T>::infinity();

    BoundedMaxHeap() = default;
    explicit BoundedMaxHeap(std::size_t cap) : k(cap) {
        dists.reserve(cap);
        ids.reserve(cap);
    }

    // Empties the heap for a search of width cap, keeping its storage.
    void reset(std::size_t cap) {
        dists.clear();
        ids.clear();
        k = cap;
        worst = std::numeric_limits<T>::infinity();
    }
    std::size_t size() const noexcept { return dists.size(); }

    void push(T d, std::uint32_t id) {
        if (k == 0) return;
        if (dists.size() < k) {
            dists.push_back(d);
            ids.push_back(id);
            sift_up(dists.size() - 1);
            if (dists.size() == k) update_worst();
            return;
        }
        if (scored_less(d, id, dists[0], ids[0])) {
            dists[0] = d;
            ids[0] = id;
            sift_down(dists.size());
            update_worst();
        }
    }

    void sift_up(std::size_t i) {
        const T d = dists[i];
        const std::uint32_t id = ids[i];
        while (i > 0) {
            const std::size_t p = (i - 1) / 2;
            if (!strictly_greater(d, id, dists[p], ids[p])) break;
            dists[i] = dists[p];
            ids[i] = ids[p];
            i = p;
        }
        dists[i] = d;
        ids[i] = id;
    }

    void sift_down(std::size_t len) {
        if (len == 0) return;
        const T d = dists[0];
        const std::uint32_t id = ids[0];
        std::size_t i = 0;
        while (2 * i + 1 < len) {
            std::size_t c = 2 * i + 1;
            if (c + 1 < len && strictly_greater(dists[c + 1], ids[c + 1], dists[c], ids[c])) ++c;
            if (!strictly_greater(dists[c], ids[c], d, id)) break;
            dists[i] = dists[c];
            ids[i] = ids[c];
            i = c;
        }
        dists[i] = d;
        ids[i] = id;
    }

    // Heapsort in place: both arrays end ascending by (distance, id), NaN last.
    void sort() {
        for (std::size_t i = dists.size(); i-- > 1;) {
            std::swap(dists[0], dists[i]);
            std::swap(ids[0], ids[i]);
            sift_down(i);
        }
    }

    // The min(k, size) smallest pairs into `out`, ascending by (distance, id)
    // with NaN last, as sort() would leave them first; the heap is left as it
    // is. A selection and a sort of those k: cheaper than sorting a wide beam
    // for a narrow answer.
    void smallest_sorted(std::size_t want, std::vector<ScoredId<T>>& out) const {
        out.resize(dists.size());
        for (std::size_t i = 0; i < dists.size(); ++i) out[i] = {dists[i], ids[i]};
        const auto less = [](const ScoredId<T>& a, const ScoredId<T>& b) { return scored_less(a, b); };
        if (want < out.size()) {
            std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(want), out.end(), less);
            out.resize(want);
        }
        std::sort(out.begin(), out.end(), less);
    }

    // Sorts, then gives up the arrays as one query's answer (ids, distances).
    std::pair<std::vector<std::size_t>, std::vector<T>> into_sorted() {
        sort();
        return {std::vector<std::size_t>(ids.begin(), ids.end()), std::move(dists)};
    }

private:
    void update_worst() noexcept {
        const T root = dists[0];
        worst = root != root ? std::numeric_limits<T>::infinity() : root;
    }
    static bool strictly_greater(T da, std::uint32_t ia, T db, std::uint32_t ib) noexcept {
        return scored_less(db, ib, da, ia);
    }
};

}  // namespace brevanta
