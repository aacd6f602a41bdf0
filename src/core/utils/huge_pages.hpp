#pragma once
// Large arrays read at random places (the rows of an index, its neighbour
// lists) are cheaper on huge pages: far fewer address-translation misses, and
// far fewer page faults when they are first written. The kernel gives them
// only to ranges advised before that first write.
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace brevanta {

// Below two huge pages the advice buys next to nothing.
inline constexpr std::size_t HUGE_PAGE_ADVICE_MIN = std::size_t{4} << 20;

// Advises the whole pages inside [start, start + bytes) for huge pages. Advice
// only: where the system has none to give, the memory works the same.
inline void advise_huge_pages(const void* start, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (start == nullptr || bytes < HUGE_PAGE_ADVICE_MIN) return;
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (page_size <= 0) return;
    const auto page = static_cast<std::uintptr_t>(page_size);
    const auto first = (reinterpret_cast<std::uintptr_t>(start) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(start) + bytes) / page * page;
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)start;
    (void)bytes;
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
