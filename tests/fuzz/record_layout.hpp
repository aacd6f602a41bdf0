#pragma once
// Where the counts and sizes of each kind's record sit in an index file: the
// file is parsed into its fields (scalars, lists and their items, nested
// records inline), a few of them are rewritten, and the fields are written
// back. A list's count either lies about its items or has its items cut or
// repeated to match, so that a rewrite reaches the checks behind the decoder
// instead of ending at "end of input".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace brevanta::fuzz {

struct Field {
    enum class Type { Scalar, Bytes, RawList, List };
    Type type = Type::Scalar;
    std::string name;
    // A count or size the mutator may rewrite; tags and metrics are kept.
    bool target = false;
    unsigned bits = 64;                     // Scalar: the decoder's field width
    std::uint64_t value = 0;                // Scalar: the value; lists: the count
    std::vector<std::uint8_t> raw;          // Bytes, and the items of a RawList
    std::size_t item_size = 0;              // RawList: bytes per item
    std::vector<std::vector<Field>> items;  // List: each item's fields
};

struct ParsedFile {
    std::vector<std::uint8_t> header;  // magic to kind tag, kept as it is
    std::vector<Field> fields;         // the record, nested records flattened
    std::vector<std::uint8_t> rest;    // bytes after the record
};

// The header and record of a file of a known kind and width, or nothing.
std::optional<ParsedFile> parse_index_file(const std::uint8_t* data, std::size_t size);

std::vector<std::uint8_t> serialise(const ParsedFile& file);

// Rewrites one or two pairs of counts and sizes to edge values (0, 1, n - 1,
// n + 1, 2^31, 2^32, 2^60, 2^61, 2^63, the maximum, and the field's own value
// plus or minus one), each sometimes together with the field of the same name
// in a nested record. Growth of items stays within `room` bytes.
void rewrite_counts(ParsedFile& file, std::mt19937_64& rng, std::size_t room);

}  // namespace brevanta::fuzz
