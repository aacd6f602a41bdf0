#pragma once
// A fixed table of spin locks for workers that rewrite the neighbour lists of
// one graph: node ids map to slots by a multiplicative hash, so there is no lock
// per node. One slot per cache line; a holder takes one slot at a time, since
// two ids can share a slot and the lock is not re-entrant.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>

#include "error.hpp"

namespace brevanta {

class StripedLocks {
public:
    // The smallest power of two of at least max(4 * workers * degree, 256)
    // slots, and at most MAX_SLOTS: a huge degree or pool neither overflows the
    // product nor asks for a table that buys no less contention.
    StripedLocks(std::uint64_t workers, std::uint64_t degree) {
        const std::uint64_t want =
            workers != 0 && degree > MAX_SLOTS / 4 / workers ? MAX_SLOTS : 4 * workers * degree;
        const std::uint64_t count = want <= 256 ? 256 : std::bit_ceil(want);
        count_ = static_cast<std::size_t>(count);
        shift_ = static_cast<unsigned>(std::countl_zero(count - 1));
        slots_ = std::unique_ptr<Slot[]>(new Slot[count_]);
    }

    std::size_t slot_count() const noexcept { return count_; }

    std::size_t slot_of(std::uint64_t id) const noexcept {
        // shift is 64 only for a single slot, which the minimum of 256 rules out.
        return static_cast<std::size_t>((id * 0x9e3779b97f4a7c15ULL) >> shift_);
    }

    // Spins with the pause hint while the hold is likely short; past a bounded
    // number of spins the holder may be descheduled (more workers than cores,
    // a long prune under the lock), so the waiter gives its core away.
    void acquire(std::uint64_t id) noexcept {
        std::atomic<std::uint8_t>& lock = slots_[slot_of(id)].lock;
        unsigned spins = 0;
        while (lock.exchange(1, std::memory_order_acquire) != 0) {
            while (lock.load(std::memory_order_relaxed) != 0) {
                if (spins < SPIN_LIMIT) {
                    ++spins;
                    __builtin_ia32_pause();
                } else {
                    std::this_thread::yield();
                }
            }
        }
    }

    void release(std::uint64_t id) noexcept { slots_[slot_of(id)].lock.store(0, std::memory_order_release); }

    // Holds the slot of one id for a scope, releasing it on every exit path.
    class Guard {
    public:
        Guard(StripedLocks& locks, std::uint64_t id) : locks_(locks), id_(id) { locks_.acquire(id_); }
        ~Guard() { locks_.release(id_); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        StripedLocks& locks_;
        std::uint64_t id_;
    };

    static constexpr std::uint64_t MAX_SLOTS = std::uint64_t{1} << 16;

private:
    static constexpr unsigned SPIN_LIMIT = 128;
    struct alignas(64) Slot {
        std::atomic<std::uint8_t> lock{0};
    };
    std::unique_ptr<Slot[]> slots_;
    std::size_t count_ = 0;
    unsigned shift_ = 56;
};

}  // namespace brevanta
