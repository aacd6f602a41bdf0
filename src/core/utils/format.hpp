#pragma once
// Text forms shared by messages: grouped counts, build durations, shortest
// round-trip doubles; and the one writer of progress lines and warnings.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace brevanta {

// 1234567 -> "1_234_567".
std::string group_digits(std::uint64_t v);

// The largest of s, ms, µs, ns in which the value is at least 1 (ns for zero),
// two decimals, unit right after the number: "1.25s", "340.50ms".
std::string format_duration(std::chrono::nanoseconds d);

// Shortest decimal that reads back to the same double: "2.5", "3000000000.0",
// "-7.25" for magnitudes in [1e-4, 1e16), "1e20", "1.5e-7" outside, "inf",
// "-inf", "NaN".
std::string format_shortest(double v);

// One whole line per call, flushed; callable from worker threads.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

}  // namespace brevanta
