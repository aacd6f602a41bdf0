#include "parallelism.hpp"

#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>

#include "error.hpp"

namespace brevanta {

namespace {
InterruptPoll interrupt_poll = nullptr;
std::thread::id host_thread;
// Set on the helper thread of a watched call: nested calls run in place.
thread_local bool inside_watched = false;
}  // namespace

void set_interrupt_poll(InterruptPoll poll) noexcept {
    interrupt_poll = poll;
    host_thread = std::this_thread::get_id();
}

namespace detail {

bool should_watch() noexcept {
    return interrupt_poll && !inside_watched && std::this_thread::get_id() == host_thread;
}

void run_watched(void (*task)(void*), void* data) {
    struct Shared {
        std::mutex lock;
        std::condition_variable done_cv;
        bool done = false;
        std::exception_ptr failure;
    } shared;
    interrupt_flag().store(false);
    std::thread helper;
    try {
        helper = std::thread([&] {
            inside_watched = true;
            try {
                task(data);
            } catch (...) {
                shared.failure = std::current_exception();
            }
            std::lock_guard guard(shared.lock);
            shared.done = true;
            shared.done_cv.notify_one();
        });
    } catch (const std::system_error&) {
        // No thread to spare: the work runs here, and cannot be interrupted.
        task(data);
        return;
    }
    bool interrupted = false;
    {
        std::unique_lock wait(shared.lock);
        while (!shared.done_cv.wait_for(wait, std::chrono::milliseconds(100), [&] { return shared.done; })) {
            if (interrupted) continue;
            wait.unlock();
            if (interrupt_poll()) {
                interrupted = true;
                interrupt_flag().store(true);
            }
            wait.lock();
        }
    }
    helper.join();
    interrupt_flag().store(false);
    if (interrupted) throw Interrupted();
    if (shared.failure) std::rethrow_exception(shared.failure);
}

}  // namespace detail

class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads)
        : threads_(threads),
          // oneTBB caps the workers of all arenas at the machine's concurrency;
          // a pool asked to run wider than the machine lifts that cap while it
          // lives, so n workers really run n-way.
          control_(threads > static_cast<std::size_t>(tbb::info::default_concurrency())
                       ? std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                               threads)
                       : nullptr),
          arena_(static_cast<int>(threads), 1) {
        arena_.initialize();
    }
    std::size_t threads() const noexcept { return threads_; }
    tbb::task_arena& arena() noexcept { return arena_; }

private:
    std::size_t threads_;
    std::unique_ptr<tbb::global_control> control_;
    tbb::task_arena arena_;
};

namespace {
struct PoolSlot {
    std::shared_mutex lock;
    PoolRef pool;
};
PoolSlot& slot() {
    static PoolSlot s;
    return s;
}
}  // namespace

namespace detail {
tbb::task_arena& arena_of(WorkerPool& pool) { return pool.arena(); }
}  // namespace detail

void set_pool_threads(long long n) {
    PoolRef next;
    if (n >= 1) {
        const auto threads = static_cast<std::size_t>(std::min<long long>(n, 65535));
        try {
            next = std::make_shared<WorkerPool>(threads);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            throw RoutineError(std::string("could not build thread pool: ") + e.what());
        }
    }
    PoolRef previous;
    {
        std::unique_lock lock(slot().lock);
        previous = std::exchange(slot().pool, std::move(next));
    }
    // The previous pool shuts down here unless a running call still holds it.
}

PoolRef current_pool() {
    std::shared_lock lock(slot().lock);
    return slot().pool;
}

std::size_t pool_threads() {
    if (PoolRef p = current_pool()) return p->threads();
    return static_cast<std::size_t>(tbb::info::default_concurrency());
}

}  // namespace brevanta
