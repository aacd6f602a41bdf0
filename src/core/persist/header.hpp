#pragma once
// The fixed header of index.bin: magic, format version, float width and the
// kind tag, followed directly by the encoded record.
#include <cstdint>
#include <string>
#include <string_view>

#include "../handle.hpp"
#include "codec.hpp"

namespace brevanta {

inline constexpr std::string_view INDEX_FILE_NAME = "index.bin";
inline constexpr unsigned char INDEX_MAGIC[8] = {'B', 'R', 'V', 'N', 'T', 'A', 0, 0};
inline constexpr std::uint32_t INDEX_FORMAT_VERSION = 6;

// The tag written for each handle kind, in kind order; three differ from the
// names R sees.
inline constexpr std::string_view INDEX_KIND_TAGS[] = {
    "exhaustive", "kmknn", "annoy",     "kd_forest", "ball_tree", "hnsw",       "ivf",
    "soar",       "lsh",   "nndescent", "vamana",    "nsg",       "rnn_descent"};
static_assert(std::size(INDEX_KIND_TAGS) == std::size(ANN_KIND_NAMES));

// Throws AnnError: Encode for a tag longer than 255 bytes (nothing written),
// Io when the writer fails.
void write_index_header(PayloadWriter& w, std::string_view kind_tag, unsigned float_width);

// Checks magic, version, tag and width in that order, throwing the AnnError of
// the first that fails; leaves the reader at the first payload byte. `path`
// only names the file in messages.
void read_index_header(PayloadReader& r, const std::string& path, std::string_view expected_tag,
                       unsigned expected_width);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace brevanta
