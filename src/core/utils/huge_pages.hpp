#pragma once
// Large arrays read at random places (the rows of an index, its neighbour
// lists) are cheaper on huge pages: far fewer address-translation misses, and
// far fewer page faults when they are first written. The kernel gives them
// only to ranges advised before that first write, or gathers written pages on
// request. Advice only: where the system declines, the memory works the same.
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace brevanta {

// The size of one huge page on the platforms that have them.
inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
// Below two huge pages the advice buys next to nothing.
inline constexpr std::size_t HUGE_PAGE_ADVICE_MIN = 2 * HUGE_PAGE_BYTES;

namespace detail {
// madvise(advice) over the whole pages inside [start, start + bytes), when
// that range holds at least min_bytes.
inline bool advise_pages(const void* start, std::size_t bytes, int advice,
                         std::size_t min_bytes = HUGE_PAGE_ADVICE_MIN) noexcept {
#if defined(__linux__)
    if (start == nullptr || bytes < min_bytes) return false;
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (page_size <= 0) return false;
    const auto page = static_cast<std::uintptr_t>(page_size);
    const auto first = (reinterpret_cast<std::uintptr_t>(start) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(start) + bytes) / page * page;
    return end > first && ::madvise(reinterpret_cast<void*>(first), end - first, advice) == 0;
#else
    (void)start;
    (void)bytes;
    (void)advice;
    (void)min_bytes;
    return false;
#endif
}
}  // namespace detail

// Advises [start, start + bytes) for huge pages, for memory not yet written.
inline void advise_huge_pages(const void* start, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    detail::advise_pages(start, bytes, MADV_HUGEPAGE);
#else
    (void)start;
    (void)bytes;
#endif
}

// Faults the whole pages inside [start, start + bytes) in for writing now
// (Linux 5.14 and later; elsewhere, or when refused, nothing happens). The first
// write is what costs most in a large fresh array: threads that each populate
// one part of it share that cost, which would otherwise fall on the one thread
// that fills it.
inline void populate_pages(const void* start, std::size_t bytes) noexcept {
#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;
#endif
    detail::advise_pages(start, bytes, MADV_POPULATE_WRITE, 1);
#else
    (void)start;
    (void)bytes;
#endif
}

// An array already filled: advised, and its pages gathered into huge pages
// now rather than whenever the kernel's background pass gets to them (Linux
// 6.1 and later; older kernels refuse the request and keep the advice).
template <class V> void move_to_huge_pages(const std::vector<V>& v) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
#ifndef MADV_COLLAPSE
    constexpr int MADV_COLLAPSE = 25;
#endif
    const std::size_t bytes = v.size() * sizeof(V);
    if (detail::advise_pages(v.data(), bytes, MADV_HUGEPAGE))
        detail::advise_pages(v.data(), bytes, MADV_COLLAPSE);
#else
    (void)v;
#endif
}

// v.assign(n, value), with fresh storage advised for huge pages before the
// fill writes it.
template <class T> void assign_on_huge_pages(std::vector<T>& v, std::size_t n, const T& value) {
    if (n > v.capacity()) {
        v = std::vector<T>();
        v.reserve(n);
        advise_huge_pages(v.data(), n * sizeof(T));
    }
    v.assign(n, value);
}

}  // namespace brevanta
