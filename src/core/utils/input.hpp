#pragma once
// The shapes in which data reaches the engine: the float types, the metric,
// the precision of an index and the owned row-major matrix.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevanta {

template <class T>
concept Real = std::same_as<T, float> || std::same_as<T, double>;

enum class Dist : std::uint8_t { SquaredEuclidean = 0, Cosine = 1, Manhattan = 2 };

// Text form, as shown in messages: "squared_euclidean", "cosine", "manhattan".
std::string_view dist_name(Dist d) noexcept;

// "euclidean"/"l2", "cosine", "manhattan"/"l1" in any letter case; nothing otherwise.
std::optional<Dist> parse_metric(std::string_view text);

// What every build does with its metric text: an unknown text prints the
// metric warning on standard output and falls back to squared Euclidean.
Dist resolve_metric(std::string_view text);

enum class Precision : std::uint8_t { Float, Double };

// "double" exactly selects Double; every other text selects Float.
Precision parse_precision(std::string_view text) noexcept;

// a * b, throwing std::bad_alloc when the product does not fit: used for every
// size product that feeds an allocation.
std::size_t checked_mul(std::size_t a, std::size_t b);

template <Real T> struct RowMatrix {
    std::vector<T> data;
    std::size_t nrows = 0;
    std::size_t ncols = 0;

    const T* row(std::size_t i) const noexcept { return data.data() + i * ncols; }
    T* row(std::size_t i) noexcept { return data.data() + i * ncols; }
};

// True when `ids` holds each of 0 .. n - 1 exactly once: the caller ids of a
// kind that stores rows in its own order, at which self-queries write.
template <class Id> bool is_row_permutation(const std::vector<Id>& ids, std::size_t n) {
    if (ids.size() != n) return false;
    std::vector<bool> seen(n, false);
    for (const Id id : ids) {
        if (id >= n || seen[id]) return false;
        seen[id] = true;
    }
    return true;
}

// Copies `len` values into a new matrix; a length other than rows * cols is a
// broken invariant of the caller.
template <Real T>
RowMatrix<T> matrix_from_flat(const T* flat, std::size_t len, std::size_t nrows, std::size_t ncols);

}  // namespace brevanta
