#pragma once
// Asks the kernel to back an array that searches read at random with 2 MiB
// pages, so that a row or list read costs a cache miss but rarely a page walk
// too. Advice only: where the kernel declines, the array works the same.
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace brevanta {

inline void advise_huge_pages(const void* start, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t page = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(start) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~(page - 1);
    if (end <= begin) return;
    void* p = reinterpret_cast<void*>(begin);
    const std::size_t len = end - begin;
    if (::madvise(p, len, MADV_HUGEPAGE) != 0) return;
        // Pages already in place are gathered now rather than whenever the
        // kernel's background pass gets to them (Linux 6.1 and later).
#ifndef MADV_COLLAPSE
    constexpr int MADV_COLLAPSE = 25;
#endif
    ::madvise(p, len, MADV_COLLAPSE);
#else
    (void)start;
    (void)bytes;
#endif
}

template <class V> void advise_huge_pages(const std::vector<V>& v) noexcept {
    advise_huge_pages(v.data(), v.size() * sizeof(V));
}

}  // namespace brevanta
