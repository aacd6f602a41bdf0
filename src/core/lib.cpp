/*
 * Prints progress lines for a ProgressCounter shared by query workers. Each worker adds to one
 * relaxed atomic count, and the worker whose addition reaches or crosses a multiple of 100,000
 * prints the line.
 */
#include "lib.hpp"

#include <string>

#include "utils/format.hpp"

namespace brevanta {

namespace {
constexpr std::uint64_t PROGRESS_EVERY = 100'000;

void print_progress(std::string_view indent, std::uint64_t count, std::uint64_t total) {
    write_stdout(std::string(indent) + "Processed " + group_digits(count) + " / " + group_digits(total) +
                 " samples.\n");
}
}  // namespace

void ProgressCounter::step() {
    // fetch_add returns the old value, so adding 1 gives this worker's own new count, and exactly
    // one worker sees each multiple.
    const std::uint64_t now = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (now % PROGRESS_EVERY == 0) print_progress(indent_, now, total_);
}

void ProgressCounter::advance(std::uint64_t n) {
    const std::uint64_t old = count_.fetch_add(n, std::memory_order_relaxed);
    // Example: old 99,990 plus n 20 gives quotients 0 and 1, so one line is printed showing
    // 100,010.
    if (old / PROGRESS_EVERY != (old + n) / PROGRESS_EVERY) print_progress(indent_, old + n, total_);
}

}  // namespace brevanta
