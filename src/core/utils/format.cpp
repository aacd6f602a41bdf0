/*
 * Turns numbers and durations into the text forms used in messages, and writes text to the
 * standard streams. Number formatting works on integer digits or on the shortest scientific form
 * from std::to_chars, so no binary rounding enters the output. Both writers take one shared mutex
 * and flush before releasing it.
 */
#include "format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace brevanta {

std::string group_digits(std::uint64_t v) {
    std::string digits = std::to_string(v);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    const std::size_t lead = digits.size() % 3;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Underscores go where the count of digits left is a multiple of three, never before the
        // first: for "1234567", lead is 1, giving "1_234_567".
        if (i != 0 && (i + 3 - lead) % 3 == 0) out.push_back('_');
        out.push_back(digits[i]);
    }
    return out;
}

std::string format_duration(std::chrono::nanoseconds d) {
    // A negative duration prints as zero nanoseconds.
    const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    const char* unit = "ns";
    std::uint64_t scale = 1;
    if (ns >= 1'000'000'000ULL) {
        unit = "s";
        scale = 1'000'000'000ULL;
    } else if (ns >= 1'000'000ULL) {
        unit = "ms";
        scale = 1'000'000ULL;
    } else if (ns >= 1'000ULL) {
        unit = "\xC2\xB5s";
        scale = 1'000ULL;
    }
    // Two decimals rounded half up, in integers so no binary fraction tips it.
    std::uint64_t whole = ns / scale;
    // With 1'999'999'999 ns, the remainder rounds to 100 hundredths and carries: "2.00s".
    std::uint64_t hundredths = ((ns % scale) * 100 + scale / 2) / scale;
    if (hundredths == 100) {
        ++whole;
        hundredths = 0;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%llu.%02llu%s", static_cast<unsigned long long>(whole),
                  static_cast<unsigned long long>(hundredths), unit);
    return buf;
}

std::string format_shortest(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";

    // The shortest round-trip digits and decimal exponent, read off the
    // scientific form: d.ddde[+-]xx.
    char buf[64];
    // Scientific form without a precision gives the shortest digits that read back to v.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    // atoi takes the exponent's sign, so "+09" gives 9.
    const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

    std::string out = negative ? "-" : "";
    const double mag = std::fabs(v);
    if (mag >= 1e-4 && mag < 1e16) {
        const int point = exp10 + 1;  // digits before the decimal point
        // For 0.00025, the form is "2.5e-04" and point is -3, giving "0.00025".
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            out += digits;
            out.append(static_cast<std::size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp10);
    return out;
}

namespace {
std::mutex& output_mutex() {
    // Both streams share this lock, so a line on stdout and one on stderr never interleave.
    static std::mutex m;
    return m;
}
}  // namespace

void write_stdout(std::string_view text) {
    std::lock_guard lock(output_mutex());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void write_stderr(std::string_view text) {
    std::lock_guard lock(output_mutex());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace brevanta
