#pragma once
// The one seam between the engine and the worker pool (oneTBB). Nothing else
// includes TBB: code asks for parallel loops, ordered collection, ordered
// reductions and fork-join here.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace brevanta {

namespace detail {
// The pool hands work between threads inside libtbb, which the thread
// sanitizer does not see; these mark the hand-over and the join for it.
// Outside sanitizer builds they are empty.
class HandOff {
public:
#if defined(__SANITIZE_THREAD__)
    HandOff() { __tsan_release(&fork_); }
    ~HandOff() { __tsan_acquire(&join_); }
    void enter() { __tsan_acquire(&fork_); }
    void leave() { __tsan_release(&join_); }

private:
    char fork_ = 0, join_ = 0;
#else
    void enter() {}
    void leave() {}
#endif
};

// Marks one task body: entered on construction, left on every exit path.
class TaskScope {
public:
    explicit TaskScope(HandOff& h) : h_(h) { h_.enter(); }
    ~TaskScope() { h_.leave(); }
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

private:
    HandOff& h_;
};
}  // namespace detail

// The user asked to stop (Ctrl-C in R). Thrown by check_interrupt; the routine
// frame turns it back into R's interrupt once every C++ scope is gone.
class Interrupted final : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

namespace detail {
inline std::atomic<bool>& interrupt_flag() noexcept {
    static std::atomic<bool> flag{false};
    return flag;
}
}  // namespace detail

// Throws Interrupted once the user has interrupted the running call. One
// relaxed load: cheap enough for every row of a loop, and safe on any thread.
inline void check_interrupt() {
    if (detail::interrupt_flag().load(std::memory_order_relaxed)) throw Interrupted();
}

// check_interrupt() on every `interval`-th step of a long sequential loop.
inline void check_interrupt_every(std::size_t step, std::size_t interval = 4096) {
    if (step % interval == 0) check_interrupt();
}

// Asks the host whether the user has interrupted (true: stop). Installed once,
// on the host's thread, which is then the only thread that waits and polls.
using InterruptPoll = bool (*)() noexcept;
void set_interrupt_poll(InterruptPoll poll) noexcept;

namespace detail {
// Whether a call on this thread should run its work on a helper thread while
// this one polls (the host's thread outside watched work, with a poll set).
bool should_watch() noexcept;
// Runs task(data) on a helper thread while the calling thread polls every
// ~100 ms. On an interrupt it raises the flag, waits for the task to end, lowers
// the flag and throws Interrupted; otherwise the task's own failure comes back.
void run_watched(void (*task)(void*), void* data);
}  // namespace detail

// Runs `work` so that the user can interrupt it: off the host's thread, which
// waits and polls meanwhile. Elsewhere (worker threads, tests) it runs in place.
template <class F> decltype(auto) run_interruptible(F&& work) {
    using R = decltype(work());
    if (!detail::should_watch()) return work();
    if constexpr (std::is_void_v<R>) {
        detail::run_watched([](void* w) { (*static_cast<std::remove_reference_t<F>*>(w))(); }, &work);
    } else {
        std::optional<R> out;
        auto task = [&] { out.emplace(work()); };
        detail::run_watched([](void* t) { (*static_cast<decltype(task)*>(t))(); }, &task);
        return R(std::move(*out));
    }
}

class WorkerPool;
using PoolRef = std::shared_ptr<WorkerPool>;

// Builds a pool of min(n, 65535) workers and puts it in the process-wide slot;
// n < 1 empties the slot (work goes back to the default pool). A pool that
// cannot be built leaves the slot as it was and throws RoutineError.
void set_pool_threads(long long n);

// Workers of the slot's pool, or of the default pool when the slot is empty.
std::size_t pool_threads();

// The slot's pool (shared), or nothing.
PoolRef current_pool();

namespace detail {
tbb::task_arena& arena_of(WorkerPool& pool);

// work() inside the pool, or in place without one.
template <class F> decltype(auto) run_in_arena(const PoolRef& pool, F& work) {
    if (!pool) return work();
    using R = decltype(work());
    HandOff handoff;
    if constexpr (std::is_void_v<R>) {
        arena_of(*pool).execute([&] {
            TaskScope task(handoff);
            work();
        });
    } else {
        std::optional<R> out;
        arena_of(*pool).execute([&] {
            TaskScope task(handoff);
            out.emplace(work());
        });
        return R(std::move(*out));
    }
}
}  // namespace detail

// Runs `work` inside the slot's pool (in place when the calling thread is
// already one of that pool's workers), or with the default pool when no pool
// is set; either way interruptible (run_interruptible). Exceptions reach the
// caller unchanged.
template <class F> decltype(auto) run_in_pool(F&& work) {
    PoolRef pool = current_pool();
    return run_interruptible([&]() -> decltype(auto) { return detail::run_in_arena(pool, work); });
}

// Number of workers of the pool the calling thread runs in.
inline std::size_t current_workers() {
    const int c = tbb::this_task_arena::max_concurrency();
    return c < 1 ? 1 : static_cast<std::size_t>(c);
}

// True once a failure elsewhere in the same parallel loop has cancelled it:
// a worker stops taking rows at the next check.
inline bool parallel_cancelled() { return tbb::is_current_task_group_canceling(); }

// f(begin, end) over sub-ranges of [0, n), at least `grain` rows each, each
// range checking for an interrupt first. The first exception thrown wins; rows
// not started afterwards are skipped.
template <class F> void parallel_for_ranges(std::size_t n, std::size_t grain, F&& f) {
    if (n == 0) return;
    detail::HandOff handoff;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain < 1 ? 1 : grain),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          detail::TaskScope task(handoff);
                          check_interrupt();
                          f(r.begin(), r.end());
                      });
}

// f(i) for every i in [0, n), checking for cancellation and interrupts
// between rows.
template <class F> void parallel_for_each(std::size_t n, F&& f, std::size_t grain = 1) {
    parallel_for_ranges(n, grain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            if (parallel_cancelled()) return;
            check_interrupt();
            f(i);
        }
    });
}

// f(state, i) with one state made by make() for every batch of rows a worker takes.
template <class Make, class F> void parallel_for_with_state(std::size_t n, Make&& make, F&& f) {
    parallel_for_ranges(n, 1, [&](std::size_t b, std::size_t e) {
        auto state = make();
        for (std::size_t i = b; i < e; ++i) {
            if (parallel_cancelled()) return;
            check_interrupt();
            f(state, i);
        }
    });
}

// out[i] = f(i), in row order whatever order the workers finish in.
template <class F> auto collect_rows(std::size_t n, F&& f) {
    using R = std::decay_t<decltype(f(std::size_t{}))>;
    std::vector<R> out(n);
    parallel_for_each(n, [&](std::size_t i) { out[i] = f(i); });
    return out;
}

// Fixed-size chunks mapped in parallel, combined left to right in chunk order:
// the result does not depend on the number of workers.
template <class T, class Map, class Combine>
T ordered_reduce(std::size_t n, std::size_t chunk, T init, Map&& map, Combine&& combine) {
    if (n == 0) return init;
    if (chunk < 1) chunk = 1;
    const std::size_t chunks = (n + chunk - 1) / chunk;
    std::vector<std::optional<T>> parts(chunks);
    parallel_for_each(chunks, [&](std::size_t c) {
        const std::size_t b = c * chunk;
        const std::size_t e = b + chunk < n ? b + chunk : n;
        parts[c].emplace(map(b, e));
    });
    T acc = std::move(init);
    for (auto& p : parts) acc = combine(std::move(acc), std::move(*p));
    return acc;
}

template <class F, class G> void fork_join(F&& f, G&& g) {
    detail::HandOff handoff;
    tbb::parallel_invoke(
        [&] {
            detail::TaskScope task(handoff);
            f();
        },
        [&] {
            detail::TaskScope task(handoff);
            g();
        });
}

}  // namespace brevanta
