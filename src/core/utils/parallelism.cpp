#include "parallelism.hpp"

#include <tbb/global_control.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "error.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/resource.h>
#endif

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

namespace {

// The most threads the system lets one process hold: the smallest of the
// kernel's thread and process-id limits and the user's process limit.
std::size_t system_thread_limit() {
    std::size_t limit = std::numeric_limits<std::size_t>::max();
#if defined(__linux__)
    for (const char* path : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
        std::ifstream in(path);
        unsigned long long v = 0;
        if (in >> v && v > 0) limit = std::min<std::size_t>(limit, v);
    }
    rlimit processes{};
    if (getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY)
        limit = std::min<std::size_t>(limit, processes.rlim_cur);
#endif
    return limit;
}

// What a new thread's first allocation costs: glibc gives it an allocator
// arena of its own, which reserves 64 MB of address space for good, until the
// process holds eight arenas per core (later threads share them).
constexpr std::size_t ARENA_BYTES = std::size_t{64} << 20;
constexpr std::size_t ARENAS_PER_CORE = 8;

[[noreturn]] void refuse_pool(int error) {
    throw RoutineError("could not build thread pool: " + std::system_category().message(error));
}

// Threads that wait until let go, and arena-sized address space reserved and
// never touched; both given back on every way out.
class Trial {
public:
    Trial(std::size_t threads, std::size_t arenas) {
        started_.reserve(threads);
        reserved_.reserve(arenas);
    }
    Trial(const Trial&) = delete;
    Trial& operator=(const Trial&) = delete;
    ~Trial() {
        released_.store(true);
        released_.notify_all();
        for (std::thread& t : started_) t.join();
#if defined(__linux__)
        for (void* p : reserved_) ::munmap(p, ARENA_BYTES);
#endif
    }
    // Throws std::system_error when the thread cannot start.
    void start_thread() {
        started_.emplace_back([this] { released_.wait(false); });
    }
    // False when the address space cannot take one more arena.
    bool reserve_arena() {
#if defined(__linux__)
        void* p = ::mmap(nullptr, ARENA_BYTES, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return false;
        reserved_.push_back(p);
#endif
        return true;
    }

private:
    std::atomic<bool> released_{false};
    std::vector<std::thread> started_;
    std::vector<void*> reserved_;
};

// Starts `count` plain threads that all live at once, each with the address
// space of an allocator arena beside it, then lets them go and gives
// everything back: a process that cannot host the pool's workers fails here,
// on the calling thread, with the system's reason, rather than later inside
// the pool, where a thread that cannot start would end the process. Real
// arenas would stay reserved after a refusal and starve the pool that is
// kept, so the trial only reserves their room.
void check_threads_can_start(std::size_t count) {
    // More threads than the system allows at all fail at once, without first
    // starting (slowly) every thread the system does allow.
    if (count >= system_thread_limit()) refuse_pool(EAGAIN);
    const std::size_t arenas =
        std::min<std::size_t>(count, ARENAS_PER_CORE * std::max(1u, std::thread::hardware_concurrency()));
    int failure = 0;
    {
        Trial trial(count, arenas);
        for (std::size_t i = 0; i < count && failure == 0; ++i) {
            try {
                trial.start_thread();
            } catch (const std::system_error& e) {
                failure = e.code().value();
                break;
            }
            // A thread without room for its arena cannot run; the system's
            // word for that is the one of a thread that cannot start.
            if (i < arenas && !trial.reserve_arena()) failure = EAGAIN;
        }
    }
    if (failure != 0) refuse_pool(failure);
}

// Runs one task on each of `threads` threads of the arena the caller is in,
// each held until all have arrived (or a few seconds have passed): the
// arena's workers are then running, and later work there starts no thread.
void hold_until_all_arrive(std::size_t threads) {
    std::atomic<std::size_t> arrived{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, threads, 1),
        [&](const tbb::blocked_range<std::size_t>&) {
            arrived.fetch_add(1);
            while (arrived.load() < threads && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        },
        tbb::simple_partitioner());
}

// Starts the default pool's workers now, if the process can host them: the
// work of every routine passes through that pool (its rows are copied there),
// and the workers of a pool that were not started yet would otherwise start
// when work first reaches them, at a point where a thread that cannot start
// ends the process.
void start_default_workers() {
    const auto threads = static_cast<std::size_t>(tbb::info::default_concurrency());
    try {
        check_threads_can_start(threads - 1);
    } catch (...) {
        return;
    }
    hold_until_all_arrive(threads);
}

}  // namespace

class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads) : threads_(threads), arena_(static_cast<int>(threads), 1) {
        check_threads_can_start(threads - 1);
        arena_.initialize();
        // The workers run before the pool is handed out.
        arena_.execute([&] { hold_until_all_arrive(threads_); });
    }
    std::size_t threads() const noexcept { return threads_; }
    tbb::task_arena& arena() noexcept { return arena_; }

private:
    std::size_t threads_;
    tbb::task_arena arena_;
};

namespace {

struct PoolSlot {
    std::shared_mutex lock;
    PoolRef pool;
    // Serialises the callers that replace the pool, and guards the limit.
    std::mutex replacing;
    // The one process-wide lift of oneTBB's cap on workers (the machine's
    // concurrency), sized for the pools that need it. oneTBB obeys the smallest
    // of all live limits, so there is never more than one: the old one is
    // dropped before a new one is made.
    std::unique_ptr<tbb::global_control> limit;
    std::size_t limit_threads = 0;
};
PoolSlot& slot() {
    static PoolSlot s;
    return s;
}

// The limit a pool of `threads` workers needs, 0 for none.
std::size_t limit_for(std::size_t threads) {
    return threads > static_cast<std::size_t>(tbb::info::default_concurrency()) ? threads : 0;
}

void set_limit(PoolSlot& s, std::size_t threads) {
    if (threads == s.limit_threads) return;
    s.limit.reset();
    s.limit_threads = 0;
    if (threads == 0) return;
    s.limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
    s.limit_threads = threads;
}

}  // namespace

namespace detail {
tbb::task_arena& arena_of(WorkerPool& pool) { return pool.arena(); }
}  // namespace detail

void set_pool_threads(long long n) {
    PoolSlot& s = slot();
    std::lock_guard replacing(s.replacing);
    const std::size_t threads = n >= 1 ? static_cast<std::size_t>(std::min<long long>(n, 65535)) : 0;
    std::size_t old_limit;
    {
        std::shared_lock lock(s.lock);
        old_limit = s.pool ? limit_for(s.pool->threads()) : 0;
    }
    PoolRef next;
    if (threads >= 1) {
        try {
            // While the new pool is built both pools must fit under the limit.
            set_limit(s, std::max(old_limit, limit_for(threads)));
            next = std::make_shared<WorkerPool>(threads);
        } catch (...) {
            set_limit(s, old_limit);
            // The trial gave back its room, which the kept pools' workers get now.
            start_default_workers();
            try {
                throw;
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const RoutineError&) {
                throw;
            } catch (const std::exception& e) {
                throw RoutineError(std::string("could not build thread pool: ") + e.what());
            }
        }
    }
    PoolRef previous;
    {
        std::unique_lock lock(s.lock);
        previous = std::exchange(s.pool, std::move(next));
    }
    // The previous pool shuts down here unless a running call still holds it;
    // the limit then shrinks to what the new pool needs.
    previous.reset();
    set_limit(s, limit_for(threads));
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
