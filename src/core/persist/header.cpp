/*
 * Writes and checks the fixed header that opens an index file, and turns a stored kind tag into
 * printable text. The header is 8 magic bytes, a 4-byte little-endian version, one float-width
 * byte, one tag-length byte and then the tag's bytes. write_index_header emits these before any
 * payload, and read_index_header consumes them in the same order. utf8_lossy lets a tag made of
 * arbitrary bytes appear in the kind-mismatch error.
 */
#include "header.hpp"

#include <cstring>

namespace brevanta {

void write_index_header(PayloadWriter& w, std::string_view kind_tag, unsigned float_width) {
    // The length is stored in a single byte, so a longer tag is refused here, before anything
    // reaches the writer.
    if (kind_tag.size() > 255)
        throw AnnError(ann_error::Encode{"index kind tag '" + std::string(kind_tag) + "' is " +
                                         std::to_string(kind_tag.size()) + " bytes; the header allows 255"});
    unsigned char head[14];
    std::memcpy(head, INDEX_MAGIC, 8);
    const std::uint32_t v = INDEX_FORMAT_VERSION;
    // The version goes least significant byte first: version 6 is stored as 06 00 00 00.
    for (int i = 0; i < 4; ++i) head[8 + i] = static_cast<unsigned char>(v >> (8 * i));
    head[12] = static_cast<unsigned char>(float_width);
    head[13] = static_cast<unsigned char>(kind_tag.size());
    // A writer failure becomes an Io error carrying the system's text for its error number.
    try {
        w.write(head, sizeof head);
        w.write(kind_tag.data(), kind_tag.size());
    } catch (const WriteFailure& f) {
        throw AnnError(ann_error::Io{std::strerror(f.error)});
    }
}

void read_index_header(PayloadReader& r, const std::string& path, std::string_view expected_tag,
                       unsigned expected_width) {
    int error = 0;
    const auto truncated = [&] { return AnnError(ann_error::TruncatedIndexFile{path}); };
    unsigned char magic[8];
    // Any status other than Ok counts as not an index, so a file shorter than 8 bytes gets the
    // same error as one with wrong magic.
    if (r.read(magic, 8, error) != PayloadReader::Status::Ok || std::memcmp(magic, INDEX_MAGIC, 8) != 0)
        throw AnnError(ann_error::NotAnIndexFile{path});
    unsigned char ver[4];
    if (r.read(ver, 4, error) != PayloadReader::Status::Ok) throw truncated();
    // This reassembles the little-endian bytes written above: 06 00 00 00 gives 6.
    const std::uint32_t version = std::uint32_t{ver[0]} | std::uint32_t{ver[1]} << 8 |
                                  std::uint32_t{ver[2]} << 16 | std::uint32_t{ver[3]} << 24;
    if (version != INDEX_FORMAT_VERSION)
        throw AnnError(ann_error::UnsupportedVersion{version, INDEX_FORMAT_VERSION});
    unsigned char wl[2];
    if (r.read(wl, 2, error) != PayloadReader::Status::Ok) throw truncated();
    // wl[0] is the float width and wl[1] the tag length, 0 to 255; an empty tag skips the read.
    std::string tag(wl[1], '\0');
    if (!tag.empty() && r.read(tag.data(), tag.size(), error) != PayloadReader::Status::Ok) throw truncated();
    // The bytes are converted lossily so that the mismatch error can always carry printable text.
    std::string found = utf8_lossy(tag);
    if (found != expected_tag)
        throw AnnError(ann_error::FileKindMismatch{std::move(found), std::string(expected_tag)});
    // The width is checked only after the tag, so a file of another kind is reported as a kind
    // mismatch even when its width also differs.
    if (wl[0] != expected_width) throw AnnError(ann_error::FloatWidthMismatch{expected_width, wl[0]});
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Length of the sequence and the range its second byte must fall in;
        // an ill-formed sequence is replaced as a whole maximal prefix.
        std::size_t len = 0;
        // By default the second byte must be a continuation byte, 80 to BF. Leads E0, ED, F0 and
        // F4 narrow that range to exclude overlong forms, surrogates and values above U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF)
            len = 2;
        else if (b == 0xE0)
            len = 3, lo = 0xA0;
        else if (b >= 0xE1 && b <= 0xEC)
            len = 3;
        else if (b == 0xED)
            len = 3, hi = 0x9F;
        else if (b >= 0xEE && b <= 0xEF)
            len = 3;
        else if (b == 0xF0)
            len = 4, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3)
            len = 4;
        else if (b == 0xF4)
            len = 4, hi = 0x8F;
        // Lead bytes 80 to C1 and F5 to FF keep len 0 and fail at once, so only that single byte
        // is replaced.
        std::size_t j = i + 1;
        bool ok = len > 0;
        if (ok) {
            if (j < n && s[j] >= lo && s[j] <= hi)
                ++j;
            else
                ok = false;
        }
        while (ok && j < i + len) {
            if (j < n && s[j] >= 0x80 && s[j] <= 0xBF)
                ++j;
            else
                ok = false;
        }
        // A well-formed sequence is copied unchanged.
        if (ok)
            out.append(bytes.substr(i, len));
        else
            out += REPLACEMENT;
        // j stops at the byte that broke the sequence, so that byte is read again as a new lead:
        // E2 41 gives U+FFFD and then 'A'.
        i = j;
    }
    return out;
}

}  // namespace brevanta
