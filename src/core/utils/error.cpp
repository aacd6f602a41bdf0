/*
 * Turns an error-kind variant into one English message. std::visit calls the lambda in the
 * Overload set whose parameter matches the alternative held. Each lambda builds a std::string from
 * that alternative's fields, so all branches share the one return type that std::visit needs.
 * Numbers go through std::to_string and metrics through dist_name.
 */
#include "error.hpp"

namespace brevanta {

namespace {
// Inherits every lambda's call operator, so the lambdas overload as a single visitor.
template <class... F> struct Overload : F... { using F::operator()...; };
// The deduction guide lets Overload{...} take its base types from the lambdas it is given.
template <class... F> Overload(F...) -> Overload<F...>;
}  // namespace

std::string format_ann_error(const AnnErrorKind& kind) {
    using std::to_string;
    using namespace ann_error;
    // An alternative with no matching lambda stops compilation here, so each new error kind needs
    // its own message.
    return std::visit(
        Overload{
            [](const DimensionMismatch& e) {
                return "The query dimensions (" + to_string(e.query_dim) +
                       ") are not equal to the index dimensions (" + to_string(e.index_dim) + ").";
            },
            [](const UnsupportedMetric& e) {
                return "Distance metric '" + std::string(dist_name(e.metric)) +
                       "' is not supported for this method.";
            },
            [](const Io& e) { return "IO error: " + e.description; },
            [](const BitsPerHashOutOfRange& e) {
                // Example: requested 40 with max 32 gives "bits_per_hash (40) must be between 1
                // and 32; the LSH bucket table is directly addressed."
                return "bits_per_hash (" + to_string(e.requested) + ") must be between 1 and " +
                       to_string(e.max) + "; the LSH bucket table is directly addressed.";
            },
            [](const TooManySamplesForLsh& e) {
                return "The LSH index stores bucket members as u32; " + to_string(e.n) +
                       " samples exceeds the limit of " + to_string(e.max) + ".";
            },
            [](const TooFewVectors& e) {
                return "Cannot train " + to_string(e.centroids) + " centroids from " + to_string(e.vectors) +
                       " vectors; there must be at least as many vectors as centroids.";
            },
            [](const NotAnIndexFile& e) { return "'" + e.path + "' is not an brevanta-core index file."; },
            [](const TruncatedIndexFile& e) {
                return "'" + e.path + "' is an brevanta-core index file, but it is truncated.";
            },
            [](const TrailingBytes& e) {
                return "'" + e.path + "' has trailing bytes after the index payload.";
            },
            [](const UnsupportedVersion& e) {
                return "Index format version " + to_string(e.found) +
                       " is not supported; this build reads version " + to_string(e.supported) + ".";
            },
            [](const FileKindMismatch& e) {
                return "Index file holds a '" + e.found + "' index, but a '" + e.requested +
                       "' index was requested.";
            },
            [](const FloatWidthMismatch& e) {
                return "Index file was written with a " + to_string(e.found) + "-byte float, but a " +
                       to_string(e.requested) + "-byte float was requested.";
            },
            [](const Encode& e) { return "Failed to encode the index: " + e.message; },
            [](const Decode& e) { return "Failed to decode the index: " + e.message; },
        },
        kind);
}

}  // namespace brevanta
