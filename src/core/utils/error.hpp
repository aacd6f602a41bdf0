#pragma once
// Failures of the engine. AnnError is the one core failure with a fixed text per
// variant; InternalError marks a broken invariant; RoutineError carries the text
// of a failure that a routine reports itself (kind mismatch, pool).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <variant>

#include "input.hpp"

namespace brevanta {

namespace ann_error {
struct DimensionMismatch {
    std::size_t index_dim, query_dim;
};
struct UnsupportedMetric {
    Dist metric;
};
struct Io {
    std::string description;
};
struct BitsPerHashOutOfRange {
    std::size_t requested, max;
};
struct TooManySamplesForLsh {
    std::size_t n, max;
};
struct TooFewVectors {
    std::size_t centroids, vectors;
};
struct NotAnIndexFile {
    std::string path;
};
struct TruncatedIndexFile {
    std::string path;
};
struct TrailingBytes {
    std::string path;
};
struct UnsupportedVersion {
    std::uint32_t found, supported;
};
struct FileKindMismatch {
    std::string found;
    std::string requested;
};
struct FloatWidthMismatch {
    std::size_t requested, found;
};
struct Encode {
    std::string message;
};
struct Decode {
    std::string message;
};
}  // namespace ann_error

// Variant order is the variant number of the error.
using AnnErrorKind =
    std::variant<ann_error::DimensionMismatch, ann_error::UnsupportedMetric, ann_error::Io,
                 ann_error::BitsPerHashOutOfRange, ann_error::TooManySamplesForLsh, ann_error::TooFewVectors,
                 ann_error::NotAnIndexFile, ann_error::TruncatedIndexFile, ann_error::TrailingBytes,
                 ann_error::UnsupportedVersion, ann_error::FileKindMismatch, ann_error::FloatWidthMismatch,
                 ann_error::Encode, ann_error::Decode>;

std::string format_ann_error(const AnnErrorKind& kind);

class AnnError final : public std::exception {
public:
    explicit AnnError(AnnErrorKind k) : kind_(std::move(k)), text_(format_ann_error(kind_)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const AnnErrorKind& kind() const noexcept { return kind_; }

private:
    AnnErrorKind kind_;
    std::string text_;
};

class InternalError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RoutineError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace brevanta
