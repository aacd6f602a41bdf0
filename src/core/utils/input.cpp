/*
 * Converts between metric names and Dist values, reads the precision setting, multiplies sizes
 * with an overflow check, and copies a flat array into a row-major matrix after checking its
 * shape.
 */
#include "input.hpp"

#include <cctype>
#include <new>

#include "error.hpp"
#include "format.hpp"

namespace brevanta {

std::string_view dist_name(Dist d) noexcept {
    switch (d) {
    case Dist::SquaredEuclidean:
        return "squared_euclidean";
    case Dist::Cosine:
        return "cosine";
    case Dist::Manhattan:
        return "manhattan";
    }
    // Reached only for a value outside the named enumerators.
    return "squared_euclidean";
}

std::optional<Dist> parse_metric(std::string_view text) {
    // Only ASCII spellings can match, so lower-casing the ASCII letters is the
    // whole of the Unicode mapping that matters: a non-ASCII letter can never
    // turn into one of the accepted spellings.
    std::string lower(text);
    // Lower-casing makes the match case-blind, so "L2" becomes "l2".
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "euclidean" || lower == "l2") return Dist::SquaredEuclidean;
    if (lower == "cosine") return Dist::Cosine;
    if (lower == "manhattan" || lower == "l1") return Dist::Manhattan;
    return std::nullopt;
}

Dist resolve_metric(std::string_view text) {
    // Never fails: unknown text warns on stdout and falls back to squared Euclidean.
    if (auto d = parse_metric(text)) return *d;
    write_stdout(
        "[WARNING] Weird string used for distance metric. Using default squared Euclidean distance\n");
    return Dist::SquaredEuclidean;
}

Precision parse_precision(std::string_view text) noexcept {
    // Case-sensitive: "Double" or any other text gives Float.
    return text == "double" ? Precision::Double : Precision::Float;
}

std::size_t checked_mul(std::size_t a, std::size_t b) {
    std::size_t out = 0;
    // An overflowing product throws bad_alloc, because these products size allocations.
    if (__builtin_mul_overflow(a, b, &out)) throw std::bad_alloc();
    return out;
}

template <Real T>
RowMatrix<T> matrix_from_flat(const T* flat, std::size_t len, std::size_t nrows, std::size_t ncols) {
    std::size_t want = 0;
    // An overflowing shape also fails here. For example, len 6 passes as 2 x 3 but throws as 2 x
    // 4.
    if (__builtin_mul_overflow(nrows, ncols, &want) || len != want) {
        throw InternalError("assertion `left == right` failed: flat input length " + std::to_string(len) +
                            " does not match shape " + std::to_string(nrows) + " x " + std::to_string(ncols) +
                            "\n  left: " + std::to_string(len) + "\n right: " + std::to_string(want));
    }
    RowMatrix<T> m;
    // The matrix owns a copy and does not keep pointing into `flat`.
    m.data.assign(flat, flat + len);
    m.nrows = nrows;
    m.ncols = ncols;
    return m;
}

template RowMatrix<float> matrix_from_flat<float>(const float*, std::size_t, std::size_t, std::size_t);
template RowMatrix<double> matrix_from_flat<double>(const double*, std::size_t, std::size_t, std::size_t);

}  // namespace brevanta
