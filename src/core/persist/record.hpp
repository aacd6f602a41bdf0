#pragma once
// What each index kind supplies to be saved and loaded: a RecordCodec
// specialisation for its record (in both precisions) with
//   static void encode(PayloadWriter&, const Record&);  // fields in file order
//   static Record decode(PayloadReader&);               // the same fields back
//   static void validate(const Record&);                // throws DecodeFailure
//   static void derive(Record&);                        // optional
// A kind without one answers save and load with "not available yet".
//
// A file is outside input: validate() runs on every decoded record before any
// search can read it, and refuses whatever would make a search read outside
// the record's arrays (lengths that disagree with n and dim, ids and offsets
// out of range, a metric the kind does not allow).
//
// decode() only reads the stored fields. State that searches keep beside them
// (copies of rows, positions, bounds) is computed by derive(), which runs
// after validate() has accepted the record: sizes derived from fields that no
// check has seen can wrap around or ask for far more memory than the file
// holds. A record nested in another is derived by its owner's derive().
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "codec.hpp"

namespace brevanta {

template <class Record> struct RecordCodec { static constexpr bool available = false; };

// Throws the DecodeFailure of an inconsistent record unless `ok`.
inline void require(bool ok, const char* what) {
    if (!ok) throw DecodeFailure(std::string("inconsistent index record: ") + what);
}

// a * b, or nothing when it overflows.
inline bool mul_fits(std::size_t a, std::size_t b, std::size_t& out) noexcept {
    return !__builtin_mul_overflow(a, b, &out);
}

// Every index is built from an R matrix, whose row count is an R integer, and
// R sees n and each 1-based id as one; a larger n is a damaged file.
inline constexpr std::size_t MAX_ROWS = 0x7FFFFFFF;

// The five leading fields shared by most records: n rows of dim values, a norm
// per row exactly when the metric is Cosine, and a metric the kind allows.
template <class V>
void validate_rows(const V& vectors_flat, std::size_t dim, std::size_t n, const V* norms, Dist metric,
                   std::initializer_list<Dist> allowed = {Dist::SquaredEuclidean, Dist::Cosine,
                                                          Dist::Manhattan}) {
    require(n <= MAX_ROWS && dim <= MAX_ROWS, "more rows or columns than an R matrix can hold");
    std::size_t values = 0;
    require(mul_fits(n, dim, values) && vectors_flat.size() == values,
            "vectors_flat does not hold n * dim values");
    if (norms)
        require(norms->size() == (metric == Dist::Cosine ? n : 0),
                "norms must hold one value per row under cosine distance and none otherwise");
    bool ok = false;
    for (const Dist d : allowed) ok = ok || d == metric;
    require(ok, "the metric is not supported by this index kind");
}

// Every id below n, or the empty mark where `empty` allows one.
template <class V>
bool ids_below(const V& ids, std::size_t n, bool allow_empty, std::uint64_t empty = 0xFFFFFFFFu) {
    for (const auto id : ids)
        if (!(static_cast<std::uint64_t>(id) < n || (allow_empty && static_cast<std::uint64_t>(id) == empty)))
            return false;
    return true;
}

// The cells of a partition index: at least one, nlist * dim centroid values,
// nlist + 1 offsets from 0 to n that never decrease, and one caller id below n
// per stored row.
template <class V>
void validate_cells(const V& centroids, const std::vector<std::uint64_t>& offsets,
                    const std::vector<std::uint64_t>& original_ids, std::size_t nlist, std::size_t dim,
                    std::size_t n) {
    std::size_t values = 0;
    require(nlist >= 1 && mul_fits(nlist, dim, values) && centroids.size() == values,
            "centroids does not hold nlist * dim values");
    require(!offsets.empty() && offsets.size() - 1 == nlist && offsets.front() == 0 && offsets.back() == n,
            "offsets does not run from 0 to n over nlist cells");
    for (std::size_t c = 0; c < nlist; ++c) require(offsets[c] <= offsets[c + 1], "offsets decrease");
    require(original_ids.size() == n && ids_below(original_ids, n, false),
            "original_ids does not hold one id below n per row");
}

// Decodes a record, checks it, then derives its search state: the only order
// in which a record is read from a file.
template <class Record> Record decode_record(PayloadReader& r) {
    Record ix = RecordCodec<Record>::decode(r);
    RecordCodec<Record>::validate(ix);
    if constexpr (requires(Record & x) { RecordCodec<Record>::derive(x); }) RecordCodec<Record>::derive(ix);
    return ix;
}

}  // namespace brevanta
