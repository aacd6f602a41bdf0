// Level detection, the BREVANTA_SIMD override, the sequential (Scalar) kernel
// bodies and the per-level tables' entry points.
#include "dist.hpp"

#include <cpuid.h>
#include <locale.h>
#include <wctype.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "error.hpp"
#include "format.hpp"
#include "parallelism.hpp"

namespace brevanta {

// Returns the fixed name that the override messages print. The trailing return covers values
// outside the four enumerators, since the switch has no default.
std::string_view simd_level_name(SimdLevel level) noexcept {
    switch (level) {
    case SimdLevel::Scalar:
        return "Scalar";
    case SimdLevel::Sse:
        return "Sse";
    case SimdLevel::Avx2:
        return "Avx2";
    case SimdLevel::Avx512:
        return "Avx512";
    }
    return "Scalar";
}

SimdLevel simd_level_from_features(const CpuFeatureWords& w) noexcept {
    const auto bit = [](std::uint64_t word, unsigned b) { return ((word >> b) & 1u) != 0; };
    const bool sse41 = bit(w.leaf1_ecx, 19);
    const bool fma_cpu = bit(w.leaf1_ecx, 12);
    const bool f16c = bit(w.leaf1_ecx, 29);
    // The 256-bit register state must be saved by the OS: XSAVE, OSXSAVE, and
    // the SSE and AVX bits of XCR0.
    const bool avx_state = bit(w.leaf1_ecx, 26) && bit(w.leaf1_ecx, 27) && (w.xcr0 & 0x6) == 0x6;
    // Leaf 7 bits count only when the highest basic leaf reaches 7, so a leaf7_ebx filled in for a
    // lower max_leaf is ignored.
    const bool leaf7 = w.max_leaf >= 7;
    // FMA works on the same 256-bit register state as AVX2, so it needs avx_state as well as its
    // CPUID bit.
    const bool fma = fma_cpu && avx_state;
    const bool avx2 = leaf7 && bit(w.leaf7_ebx, 5) && avx_state;
    // Opmask and both halves of the 512-bit register file must be enabled too.
    const bool avx512f =
        leaf7 && bit(w.leaf7_ebx, 16) && avx_state && (w.xcr0 & 0xE0) == 0xE0 && fma_cpu && f16c;
    // The checks run from the top down, so the highest usable level wins, and both vector levels
    // also need FMA. Example: SSE4.1 and AVX2 bits with an OS that leaves the AVX bits of XCR0
    // clear fail avx_state, so the result is Sse.
    if (avx512f && fma) return SimdLevel::Avx512;
    if (avx2 && fma) return SimdLevel::Avx2;
    if (sse41) return SimdLevel::Sse;
    return SimdLevel::Scalar;
}

namespace {

// Every field stays zero when CPUID is unavailable, and simd_level_from_features turns that into
// Scalar.
CpuFeatureWords read_cpu_words() {
    CpuFeatureWords w;
    unsigned a = 0, b = 0, c = 0, d = 0;
    // __get_cpuid returns 0 when leaf 0 cannot be queried, and the early return keeps all four
    // words zero.
    if (__get_cpuid(0, &a, &b, &c, &d) == 0) return w;
    w.max_leaf = a;
    if (w.max_leaf >= 1) {
        __cpuid(1, a, b, c, d);
        w.leaf1_ecx = c;
    }
    if (w.max_leaf >= 7) {
        // Leaf 7 is indexed by sub-leaf in ECX, so __cpuid_count with sub-leaf 0 is used here
        // rather than plain __cpuid.
        __cpuid_count(7, 0, a, b, c, d);
        w.leaf7_ebx = b;
    }
    // XGETBV exists only when the OS has set OSXSAVE.
    if ((w.leaf1_ecx >> 27) & 1u) {
        unsigned lo = 0, hi = 0;
        // XGETBV with ECX 0 returns XCR0 split across EDX:EAX, and the next line joins the halves
        // into one 64-bit word.
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        w.xcr0 = (static_cast<std::uint64_t>(hi) << 32) | lo;
    }
    return w;
}

// Decodes UTF-8 into code points; nothing when the bytes are not valid UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
std::optional<std::u32string> decode_utf8(std::string_view s) {
    // Example: bytes C3 A9 take the two-byte branch, so cp starts at 0x03 and becomes (0x03 << 6)
    // | 0x29 = 0xE9, which is at least min 0x80 and is kept. The overlong pair C0 80 yields 0 and
    // fails the min check.
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t cp = 0, min = 0;
        if (b0 < 0x80) {
            len = 1, cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            return std::nullopt;
        }
        // A lead byte that promises more bytes than remain makes the result empty, so the loop
        // never reads past the end.
        if (s.size() - i < len) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            const auto bk = static_cast<unsigned char>(s[i + k]);
            // Each continuation byte must have the form 10xxxxxx. A lead byte or an ASCII byte in
            // its place rejects the whole input.
            if ((bk & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (bk & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Writes one code point as 1 to 4 bytes; callers pass only decoded values. Example: U+00E9 gives
// 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | (0xE9 & 0x3F) = 0xA9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Unicode lower-case mapping through the C library's UTF-8 tables (ASCII only
// when no UTF-8 locale exists); U+0130 lower-cases to two code points.
std::u32string to_lower(const std::u32string& s) {
    // The locale is created once, at the first call. When newlocale fails it stays null, and
    // non-ASCII characters then pass through unchanged.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::u32string out;
    for (char32_t c : s) {
        // towlower_l yields a single character, so U+0130 is handled here to give i followed by
        // the combining dot above.
        if (c == 0x130) {
            out += U"i\u0307";
        } else if (c < 0x80) {
            // ASCII is lowered without the locale, so the level names match even when no UTF-8
            // locale exists.
            out += (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
        } else if (utf8 != static_cast<locale_t>(nullptr)) {
            out += static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
        } else {
            out += c;
        }
    }
    return out;
}

// Between double quotes, with a backslash before '"' and '\\', and control
// characters written as escapes.
std::string quoted(const std::u32string& s) {
    std::string out = "\"";
    for (char32_t c : s) {
        switch (c) {
        case U'"':
            out += "\\\"";
            break;
        case U'\\':
            out += "\\\\";
            break;
        case U'\n':
            out += "\\n";
            break;
        case U'\r':
            out += "\\r";
            break;
        case U'\t':
            out += "\\t";
            break;
        case U'\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                out += buf;
            } else {
                append_utf8(out, c);
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace

SimdLevel detect_simd_level() { return simd_level_from_features(read_cpu_words()); }

// Example: "  AVX2\n" decodes, trims to "AVX2", lowers to "avx2" and names Avx2; on a processor
// detected as Sse that is refused with a message and Sse is returned. Invalid UTF-8, or a value
// that is empty after trimming, returns detected with no message.
SimdLevel simd_level_from_env(SimdLevel detected, const char* value) {
    if (value == nullptr) return detected;
    const std::optional<std::u32string> decoded = decode_utf8(value);
    if (!decoded) return detected;
    std::size_t b = 0, e = decoded->size();
    while (b < e && is_unicode_space((*decoded)[b])) ++b;
    while (e > b && is_unicode_space((*decoded)[e - 1])) --e;
    if (b == e) return detected;
    const std::u32string lowered = to_lower(decoded->substr(b, e - b));
    std::optional<SimdLevel> named;
    if (lowered == U"scalar")
        named = SimdLevel::Scalar;
    else if (lowered == U"sse")
        named = SimdLevel::Sse;
    else if (lowered == U"avx2")
        named = SimdLevel::Avx2;
    else if (lowered == U"avx512")
        named = SimdLevel::Avx512;
    if (!named) {
        write_stderr("BREVANTA_SIMD: unknown level " + quoted(lowered) + ", using " +
                     std::string(simd_level_name(detected)) + "\n");
        return detected;
    }
    // This relies on the enum values rising with capability, from Scalar 0 to Avx512 3. A named
    // level at or below detected is returned as it is.
    if (*named > detected) {
        write_stderr("BREVANTA_SIMD: this CPU cannot run " + std::string(simd_level_name(*named)) +
                     ", using " + std::string(simd_level_name(detected)) + "\n");
        return detected;
    }
    return *named;
}

// Runs once, as the static initialiser in current_simd_level, so the environment is read a single
// time per process.
SimdLevel detail::init_simd_level() {
    return simd_level_from_env(detect_simd_level(), std::getenv("BREVANTA_SIMD"));
}

template <Real T> const KernelSet<T>& kernels_at(SimdLevel level) {
    // Detection here ignores BREVANTA_SIMD, so a test can request any level the hardware runs even
    // when the override has lowered the process level.
    static const SimdLevel detected = detect_simd_level();
    if (level > detected)
        throw InternalError("kernels of level " + std::string(simd_level_name(level)) +
                            " requested on a processor that runs at most " +
                            std::string(simd_level_name(detected)));
    // table_of does no check of its own, so the throw above is what keeps a table of unsupported
    // instructions from being returned.
    return simd::table_of<T>(level);
}

template <Real T> std::vector<T> collect_row_norms(const T* rows, std::size_t n, std::size_t dim) {
    std::vector<T> out(n);
    const KernelSet<T>& k = kernels<T>();
    const auto run = [&](std::size_t b, std::size_t e) {
        // Row i starts at rows + i * dim, and each call writes only out[i], so ranges run at the
        // same time share no written element.
        for (std::size_t i = b; i < e; ++i) out[i] = k.l2_norm(rows + i * dim, dim);
    };
    // Each row is one independent kernel call, so splitting changes nothing
    // but the time; small inputs stay on the calling thread.
    if (checked_mul(n, dim) < (std::size_t{1} << 16))
        run(0, n);
    else
        parallel_for_ranges(n, 64, run);
    return out;
}

// The sequential bodies: one sum per result, in index order. Products and
// sums are rounded separately (the build does not contract them).
namespace simd::scalar {
namespace {

template <Real T> T squared_euclidean(const T* a, const T* b, std::size_t n) {
    // The sum starts at -0.0, the IEEE additive identity, which leaves any added value unchanged,
    // +0.0 included. So n of zero returns -0.0, and otherwise the result equals the plain sum of
    // the terms.
    T s = T(-0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const T d = a[i] - b[i];
        s = s + d * d;
    }
    return s;
}

template <Real T> T dot(const T* a, const T* b, std::size_t n) {
    T s = T(-0.0);
    for (std::size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
    return s;
}

template <Real T> T l2_norm(const T* x, std::size_t n) {
    T s = T(0);
    // This one starts at +0.0, so an empty row gives sqrt(0) = +0.0.
    for (std::size_t i = 0; i < n; ++i) s = s + x[i] * x[i];
    return std::sqrt(s);
}

template <Real T> void add_assign(T* a, const T* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) a[i] = a[i] + b[i];
}

template <Real T> void squared_euclidean_x4(const T* q, const T* const* t, std::size_t n, T* out4) {
    // Each target runs the one-target body, so out4[k] equals squared_euclidean(q, t[k], n) bit
    // for bit.
    for (int k = 0; k < 4; ++k) out4[k] = squared_euclidean(q, t[k], n);
}

template <Real T> void dot_x4(const T* q, const T* const* t, std::size_t n, T* out4) {
    for (int k = 0; k < 4; ++k) out4[k] = dot(q, t[k], n);
}

// Each target gets its own sum in index order, starting at -0.0 like the others.
template <Real T> void manhattan_x4(const T* q, const T* const* t, std::size_t n, T* out4) {
    for (int k = 0; k < 4; ++k) {
        T s = T(-0.0);
        for (std::size_t i = 0; i < n; ++i) s = s + std::fabs(q[i] - t[k][i]);
        out4[k] = s;
    }
}

template <Real T> constexpr KernelSet<T> table() {
    // Entries follow KernelSet's field order. The Manhattan slot takes the 128-bit body, which its
    // unit compiles with SSE2 only.
    return {&squared_euclidean<T>,    &dot<T>,    &sse::manhattan<T>, &l2_norm<T>, &add_assign<T>,
            &squared_euclidean_x4<T>, &dot_x4<T>, &manhattan_x4<T>};
}

}  // namespace

// extern gives these const tables external linkage, so the header's declarations, which table_of
// reads, resolve to them.
extern const KernelSet<float> F32 = table<float>();
extern const KernelSet<double> F64 = table<double>();

}  // namespace simd::scalar

// kernels_at and collect_row_norms are only declared in the header, so their float and double
// versions must be emitted here for other units to link.
template const KernelSet<float>& kernels_at<float>(SimdLevel);
template const KernelSet<double>& kernels_at<double>(SimdLevel);
template std::vector<float> collect_row_norms<float>(const float*, std::size_t, std::size_t);
template std::vector<double> collect_row_norms<double>(const double*, std::size_t, std::size_t);

}  // namespace brevanta
