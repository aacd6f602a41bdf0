/*
 * Exercises the binary index format end to end: the primitive codec for varints, floats, bools and
 * enums, the file header, the per-index record codecs with their load-time checks, and staged
 * writes that replace a directory's index file. Writers go to a scratch file, which written()
 * reads back as bytes. ReaderOver feeds bytes to a PayloadReader that is told their length, as the
 * loader does. decode_error turns a DecodeFailure into its message, with an empty string meaning
 * success. Expected bytes are spelled out, so any change to field order or encoding fails here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/persist/bundle.hpp"
#include "core/persist/header.hpp"
#include "core/persist/records.hpp"
#include "core/utils/staging.hpp"

namespace brevanta {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// What a writer produced: the bytes of a scratch file.
Bytes written(const std::function<void(PayloadWriter&)>& body) {
    // std::tmpfile gives an anonymous file that is removed when closed, so nothing is left on
    // disk.
    std::FILE* f = std::tmpfile();
    {
        PayloadWriter w(fileno(f));
        body(w);
        // The writer buffers, so it must flush before the file is measured; the inner block also
        // ends the writer before the bytes are read.
        w.flush();
    }
    // The end offset is the file size; the file is then rewound so that read() starts at byte 0.
    Bytes out(static_cast<std::size_t>(::lseek(fileno(f), 0, SEEK_END)));
    ::lseek(fileno(f), 0, SEEK_SET);
    EXPECT_EQ(::read(fileno(f), out.data(), out.size()), static_cast<ssize_t>(out.size()));
    std::fclose(f);
    return out;
}

// A reader over the given bytes, as the loader makes one.
struct ReaderOver {
    std::FILE* f;
    PayloadReader r;
    // f is declared before r, so the file exists when the reader is built; the bytes are written
    // afterwards and the file is rewound, so the reader sees them from the start.
    explicit ReaderOver(const Bytes& b) : f(std::tmpfile()), r(fileno(f), b.size()) {
        // Writing zero bytes is skipped, so an empty input gives a reader of length 0 over an
        // empty file.
        if (!b.empty()) {
            EXPECT_EQ(::write(fileno(f), b.data(), b.size()), static_cast<ssize_t>(b.size()));
        }
        ::lseek(fileno(f), 0, SEEK_SET);
    }
    ~ReaderOver() { std::fclose(f); }
};

std::string decode_error(const Bytes& b, const std::function<void(PayloadReader&)>& body) {
    ReaderOver src(b);
    try {
        body(src.r);
    } catch (const DecodeFailure& e) {
        return e.what();
    }
    // An empty string means the body decoded without failing.
    return "";
}

// Sixteen filler bytes of 0xEE follow the value, so a read has more input than it needs and takes
// the buffered path; a correct decode never consumes them.
Bytes padded(Bytes b) {
    b.resize(b.size() + 16, 0xEE);
    return b;
}

TEST(Codec, VarintsTakeTheShortestFormAndReadBack) {
    // Values up to 250 are one byte; the tags 0xFB, 0xFC and 0xFD announce a 2, 4 or 8-byte
    // little-endian value, and each value takes the shortest form that holds it. For example, 300
    // is 0x012C, written FB 2C 01, and 70000 is 0x011170, written FC 70 11 01 00.
    const std::vector<std::pair<std::uint64_t, Bytes>> cases = {
        {0, {0x00}},
        {250, {0xFA}},
        {251, {0xFB, 0xFB, 0x00}},
        {300, {0xFB, 0x2C, 0x01}},
        {65535, {0xFB, 0xFF, 0xFF}},
        {65536, {0xFC, 0x00, 0x00, 0x01, 0x00}},
        {70000, {0xFC, 0x70, 0x11, 0x01, 0x00}},
        {4294967295u, {0xFC, 0xFF, 0xFF, 0xFF, 0xFF}},
        {4294967296u, {0xFD, 0, 0, 0, 0, 1, 0, 0, 0}},
    };
    for (const auto& [v, bytes] : cases) {
        EXPECT_EQ(written([&](PayloadWriter& w) { write_varint(w, v); }), bytes) << v;
        // Alone (read byte by byte) and followed by more (decoded in the buffer).
        for (const Bytes& in : {bytes, padded(bytes)}) {
            ReaderOver src(in);
            // read_u64 reads the same varint form back.
            EXPECT_EQ(read_u64(src.r), v);
        }
    }
    // A single byte is never a varint.
    EXPECT_EQ(written([](PayloadWriter& w) { write_u8(w, 251); }), Bytes{0xFB});
}

TEST(Codec, VarintReaderAcceptsLongFormsAndRefusesWideTags) {
    // Each case gives the bytes, the field width the caller asks for, and the expected error text.
    struct Case {
        Bytes bytes;
        unsigned width;
        std::string error;  // empty: reads 5
    };
    const Bytes eight = {0xFD, 5, 0, 0, 0, 0, 0, 0, 0};
    // A longer form than needed is accepted as long as its width fits the field, so FC 05 00 00 00
    // reads 5 into a 64-bit field. A tag wider than the field, and the reserved 0xFF, are refused.
    const std::vector<Case> cases = {
        {{0xFB, 0x05, 0x00}, 16, ""},
        {{0xFB, 0x05, 0x00}, 32, ""},
        {{0xFC, 0x05, 0, 0, 0}, 64, ""},
        {eight, 64, ""},
        {eight, 32, "announces a 64-bit integer in a 32-bit field"},
        {{0xFC, 5, 0, 0, 0}, 16, "announces a 32-bit integer in a 16-bit field"},
        {{0xFE, 5}, 64, "announces a 128-bit integer in a 64-bit field"},
        {{0xFF, 5}, 64, "0xFF is reserved"},
        {{0xFB, 5}, 32, "end of input: failed to read 2 bytes"},
        {{}, 32, "end of input: failed to read 1 byte"},
    };
    for (const Case& c : cases) {
        std::uint64_t got = 0;
        // Only the end-of-input cases go unpadded, since padding would supply the missing bytes.
        const Bytes in = c.error.find("end of input") == std::string::npos ? padded(c.bytes) : c.bytes;
        const std::string err = decode_error(in, [&](PayloadReader& r) { got = read_varint(r, c.width); });
        if (c.error.empty()) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(got, 5u);
        } else {
            // The message is matched as a substring, so the context around it may change.
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
        }
    }
}

TEST(Codec, FloatsBoolsAndEnumsAreExact) {
    // Floats are stored as their raw little-endian IEEE bits: 1.0f is 0x3F800000, written 00 00 80
    // 3F, and the double 1.0 ends in F0 3F.
    EXPECT_EQ(written([](PayloadWriter& w) { write_float(w, 1.0f); }), (Bytes{0x00, 0x00, 0x80, 0x3F}));
    EXPECT_EQ(written([](PayloadWriter& w) { write_float(w, 1.0); }), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
    // Bit patterns survive unchanged: a NaN payload, negative zero, infinity.
    const std::vector<float> odd = {std::bit_cast<float>(0x7FC01234u), -0.0f,
                                    std::numeric_limits<float>::infinity(),
                                    std::bit_cast<float>(0xFF800001u)};
    ReaderOver src(written([&](PayloadWriter& w) { write_float_list(w, odd); }));
    // Values are compared as bit patterns, since a NaN never equals itself and -0.0 compares equal
    // to 0.0.
    const std::vector<float> back = read_float_list<float>(src.r);
    ASSERT_EQ(back.size(), odd.size());
    for (std::size_t i = 0; i < odd.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(odd[i]));

    EXPECT_EQ(written([](PayloadWriter& w) { write_dist(w, Dist::Cosine); }), Bytes{0x01});
    // An empty list is just its count, 0.
    EXPECT_EQ(written([](PayloadWriter& w) { write_float_list(w, std::vector<double>{}); }), Bytes{0x00});
    // Metric bytes of 3 and above are refused, and the message gives the valid range.
    EXPECT_NE(decode_error({0x03}, [](PayloadReader& r) { read_dist(r); }).find("variant index 0 <= i < 3"),
              std::string::npos);
    // Only the bytes 0 and 1 decode as bools.
    EXPECT_NE(decode_error({0x02}, [](PayloadReader& r) { read_bool(r); }).find("invalid bool byte 2"),
              std::string::npos);
    ReaderOver bools(Bytes{0x00, 0x01});
    EXPECT_FALSE(read_bool(bools.r));
    EXPECT_TRUE(read_bool(bools.r));
}

TEST(Codec, HugeCountsFailWithoutReserving) {
    // A count of 2^40 before a few bytes: refused before any storage is taken.
    const Bytes huge = {0xFD, 0, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3};
    // The reader is told the input is 12 bytes long, so 2^40 items cannot fit, and each list
    // reader must stop with an end of input.
    for (const auto& read : std::vector<std::function<void(PayloadReader&)>>{
             [](PayloadReader& r) { read_float_list<double>(r); },
             [](PayloadReader& r) { read_u32_list(r); },
             [](PayloadReader& r) { read_byte_list(r); },
         }) {
        EXPECT_NE(decode_error(huge, read).find("end of input"), std::string::npos);
    }
    // Without a known length the reservation stops at 1 MiB and the items
    // run out.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], huge.data(), huge.size()), static_cast<ssize_t>(huge.size()));
    ::close(fds[1]);
    // With UINT64_MAX as the length, the count cannot be ruled out in advance; the read must fail
    // when the pipe runs dry after three item bytes.
    PayloadReader piped(fds[0], UINT64_MAX);
    try {
        read_u64_list(piped);
        // Reached only if the oversized list decoded, which the three trailing bytes cannot
        // supply.
        ADD_FAILURE();
    } catch (const DecodeFailure& e) {
        EXPECT_NE(std::string(e.what()).find("end of input"), std::string::npos);
    }
    ::close(fds[0]);
}

// ---- Header ---------------------------------------------------------------------

Bytes header_bytes(std::string_view tag, unsigned width) {
    return written([&](PayloadWriter& w) { write_index_header(w, tag, width); });
}

TEST(Header, Bytes) {
    // The header is the eight-byte magic, the format version 6 as a little-endian 4-byte integer,
    // the float width in one byte, the tag's length in one byte, and then the tag: 8 + 4 + 1 + 1 +
    // 3 = 17 bytes for "ivf".
    const Bytes ivf = {'B', 'R', 'V', 'N', 'T', 'A', 0, 0, 6, 0, 0, 0, 4, 3, 'i', 'v', 'f'};
    EXPECT_EQ(header_bytes("ivf", 4), ivf);
    EXPECT_EQ(header_bytes("exhaustive", 8).size(), 24u);
    // The tag length is a single byte, not a varint, so a 255-byte tag still costs only 14 bytes
    // of fixed header.
    EXPECT_EQ(header_bytes(std::string(255, 'x'), 4).size(), 14u + 255u);
    // A 256-byte tag throws before any byte is written, so the scratch file stays empty.
    const Bytes none = written([](PayloadWriter& w) {
        try {
            write_index_header(w, std::string(256, 'x'), 4);
        } catch (const AnnError& e) {
            EXPECT_STREQ(e.what(), ("Failed to encode the index: index kind tag '" + std::string(256, 'x') +
                                    "' is 256 bytes; the header allows 255")
                                       .c_str());
        }
    });
    EXPECT_TRUE(none.empty());
}

TEST(Header, EveryRefusalInCheckOrder) {
    const Bytes magic = {'B', 'R', 'V', 'N', 'T', 'A', 0, 0};
    // Appends the given bytes to the magic.
    const auto with = [&](Bytes tail) {
        Bytes b = magic;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const std::string p = "d/index.bin";
    const std::string not_index = "'d/index.bin' is not an brevanta-core index file.";
    const std::string truncated = "'d/index.bin' is an brevanta-core index file, but it is truncated.";
    struct Case {
        Bytes bytes;
        std::string tag;
        unsigned width;
        std::string text;
    };
    Bytes kd = header_bytes("kd_forest", 8);
    // Cases follow the order of the reader's checks. A short or wrong magic reads as not an index
    // file. A good magic followed by too few bytes for the next field reads as truncated, wherever
    // it ends. The version is little-endian, so 00 00 00 06 is 6 << 24 = 100663296. A zero-length
    // tag is read and compared like any other. The kd case has both a wrong tag and a wrong width
    // and reports the tag. Tag bytes that are not UTF-8 appear as U+FFFD replacement characters.
    const std::vector<Case> cases = {
        {{}, "hnsw", 4, not_index},
        {Bytes(magic.begin(), magic.begin() + 7), "hnsw", 4, not_index},
        {{'B', 'R', 'V', 'N', 'T', 'A', 0, 1, 6, 0, 0, 0}, "hnsw", 4, not_index},
        {magic, "hnsw", 4, truncated},
        {with({5, 0, 0}), "hnsw", 4, truncated},
        {with({5, 0, 0, 0}), "hnsw", 4,
         "Index format version 5 is not supported; this build reads version 6."},
        {with({0, 0, 0, 6, 4, 4}), "hnsw", 4,
         "Index format version 100663296 is not supported; this build reads version 6."},
        {with({6, 0, 0, 0, 4}), "hnsw", 4, truncated},
        {with({6, 0, 0, 0, 4, 9, 'k', 'd', '_', 'f'}), "hnsw", 4, truncated},
        {with({6, 0, 0, 0, 4, 0}), "hnsw", 4,
         "Index file holds a '' index, but a 'hnsw' index was requested."},
        {kd, "ivf", 4, "Index file holds a 'kd_forest' index, but a 'ivf' index was requested."},
        {with({6, 0, 0, 0, 4, 5, 'a', 0xC3, 0x28, 0xF0, 0x9F}), "a", 4,
         "Index file holds a 'a\xEF\xBF\xBD(\xEF\xBF\xBD' index, but a 'a' index was requested."},
        {with({6, 0, 0, 0, 2, 4, 'h', 'n', 's', 'w'}), "hnsw", 4,
         "Index file was written with a 2-byte float, but a 4-byte float was requested."},
    };
    for (const Case& c : cases) {
        ReaderOver src(c.bytes);
        try {
            read_index_header(src.r, p, c.tag, c.width);
            ADD_FAILURE() << c.text;
        } catch (const AnnError& e) {
            // Messages are compared whole, so any change of wording fails here.
            EXPECT_EQ(e.what(), c.text);
        }
    }
    // A good header leaves the reader at the payload.
    Bytes good = header_bytes("hnsw", 8);
    good.push_back(0x2A);
    ReaderOver src(good);
    read_index_header(src.r, p, "hnsw", 8);
    EXPECT_EQ(read_u8(src.r), 0x2A);
}

// ---- Records --------------------------------------------------------------------

template <class T> class Records : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Records, Precisions);

template <class Record> Bytes encoded(const Record& ix) {
    return written([&](PayloadWriter& w) { RecordCodec<Record>::encode(w, ix); });
}

template <class Record> Record decoded(const Bytes& b) {
    ReaderOver src(b);
    return decode_record<Record>(src.r);
}

TYPED_TEST(Records, SmallestExhaustivePayload) {
    using T = TypeParam;
    ExhaustiveIndex<T> ix;
    ix.vectors_flat = {T(1), T(2)};
    ix.dim = 1;
    ix.n = 2;
    // The payload is the vector list (count 2, then each value's raw bytes), then dim 1 and n 2 as
    // one-byte varints, then two zero bytes: 1 + 8 + 4 = 13 bytes for float, and 1 + 16 + 4 = 21
    // for double. The decoded metric comes back as SquaredEuclidean.
    const Bytes want = sizeof(T) == 4 ? Bytes{0x02, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0x01, 0x02, 0x00, 0x00}
                                      : Bytes{0x02, 0, 0, 0, 0, 0,    0,    0xF0, 0x3F, 0,   0,
                                              0,    0, 0, 0, 0, 0x40, 0x01, 0x02, 0x00, 0x00};
    EXPECT_EQ(encoded(ix), want);
    const auto back = decoded<ExhaustiveIndex<T>>(want);
    EXPECT_EQ(back.vectors_flat, ix.vectors_flat);
    EXPECT_EQ(back.dim, 1u);
    EXPECT_EQ(back.n, 2u);
    EXPECT_EQ(back.metric, Dist::SquaredEuclidean);
    // Cut anywhere, even inside a float, the payload is an end of input.
    for (std::size_t cut = 0; cut < want.size(); ++cut)
        EXPECT_NE(decode_error(Bytes(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(cut)),
                               [](PayloadReader& r) { RecordCodec<ExhaustiveIndex<T>>::decode(r); })
                      .find("end of input"),
                  std::string::npos)
            << cut;
}

// A fixed graph of four nodes with top layers 0, 2, 0, 1 and m = 1.
template <class T> HnswIndex<T> small_hnsw() {
    HnswIndex<T> ix;
    ix.vectors_flat = {T(0), T(1), T(2), T(3)};
    ix.dim = 1;
    ix.n = 4;
    ix.metric = Dist::Manhattan;
    // Top layer per node; node 1 reaches layer 2, and is the entry point and sets max_layer.
    ix.layer_assignments = {0, 2, 0, 1};
    // With m = 1, the offsets give each node two slots on layer 0 and one per layer above. Node 0
    // gets 0..2, node 1 (top layer 2) gets 2..6, node 2 gets 6..8, and node 3 (top layer 1) gets
    // the last three, 8..11. That is why neighbours_flat holds 11 entries.
    ix.neighbour_offsets = {0, 2, 6, 8};
    constexpr std::uint32_t E = 0xFFFFFFFFu;
    // E fills the slots that have no neighbour.
    ix.neighbours_flat = {1, E, 0, 2, 3, 3, 1, 3, 2, 1, 1};
    ix.entry_point = 1;
    ix.max_layer = 2;
    ix.m = 1;
    ix.ef_construction = 10;
    ix.original_ids = {0, 1, 2, 3};
    return ix;
}

template <class T> VamanaIndex<T> small_vamana() {
    VamanaIndex<T> ix;
    ix.vectors_flat = {T(0), T(1), T(2)};
    ix.dim = 1;
    ix.n = 3;
    ix.metric = Dist::Cosine;
    // One norm per row, as a cosine record needs.
    ix.norms = {T(0), T(1), T(2)};
    // Three rows with r = 2 slots each; 0xFFFFFFFF marks an empty slot.
    ix.graph = {1, 0xFFFFFFFFu, 0, 2, 1, 0xFFFFFFFFu};
    ix.medoid = 1;
    ix.r = 2;
    ix.l_build = 5;
    ix.original_ids = {0, 1, 2};
    return ix;
}

TYPED_TEST(Records, GraphRecordsRoundTripWithTheirFieldBytes) {
    using T = TypeParam;
    const HnswIndex<T> h = small_hnsw<T>();
    const Bytes hb = encoded(h);
    // layer_assignments right after the metric: a count and raw bytes.
    const std::size_t at = 1 + 4 * sizeof(T) + 1 + 1 + 1 + 1;
    // Layer assignments are a count, 4, followed by one raw byte per node.
    EXPECT_EQ(Bytes(hb.begin() + at, hb.begin() + at + 5), (Bytes{0x04, 0x00, 0x02, 0x00, 0x01}));
    const auto hback = decoded<HnswIndex<T>>(hb);
    EXPECT_EQ(hback.neighbours_flat, h.neighbours_flat);
    EXPECT_EQ(hback.neighbour_offsets, h.neighbour_offsets);
    EXPECT_EQ(hback.layer_assignments, h.layer_assignments);
    EXPECT_EQ(hback.entry_point, 1u);
    EXPECT_EQ(hback.max_layer, 2u);
    EXPECT_EQ(hback.m, 1u);
    EXPECT_EQ(hback.ef_construction, 10u);
    // Re-encoding the decoded record reproduces the same bytes, so decoding loses nothing.
    EXPECT_EQ(encoded(hback), hb);

    const VamanaIndex<T> v = small_vamana<T>();
    const Bytes vb = encoded(v);
    const auto vback = decoded<VamanaIndex<T>>(vb);
    EXPECT_EQ(vback.graph, v.graph);
    EXPECT_EQ(vback.norms, v.norms);
    EXPECT_EQ(vback.medoid, 1u);
    EXPECT_EQ(encoded(vback), vb);
    // The empty slot is five bytes.
    const Bytes empty = {0xFC, 0xFF, 0xFF, 0xFF, 0xFF};
    // 0xFFFFFFFF needs the 4-byte varint form: the tag FC followed by its four bytes.
    EXPECT_NE(std::search(vb.begin(), vb.end(), empty.begin(), empty.end()), vb.end());
}

template <class Record> std::string check_error(const Record& ix) {
    try {
        // validate runs only the load-time checks, here on records built in memory.
        RecordCodec<Record>::validate(ix);
    } catch (const DecodeFailure& e) {
        return e.what();
    }
    return "";
}

TYPED_TEST(Records, LoadTimeChecksRefuseWhatASearchWouldOverrun) {
    using T = TypeParam;
    using H = HnswIndex<T>;
    using V = VamanaIndex<T>;
    // Each entry spoils one field of a valid record, and each must fail as an inconsistent record.
    // dim 2^62 times n 4 overflows 64 bits. Node 3 moved to layer 2 would need 2 + 1 + 1 = 4 slots
    // where its offsets give 3. m = SIZE_MAX / 2 overflows the slot count. An id equal to n is one
    // past the last row.
    const std::vector<std::pair<std::string, std::function<void(H&)>>> hnsw = {
        {"vectors short", [](H& x) { x.vectors_flat.pop_back(); }},
        {"n * dim overflows", [](H& x) { x.dim = std::size_t{1} << 62; }},
        {"norms under a non-cosine metric",
         [](H& x) {
             // Four norms, one per row, are still refused while the metric is Manhattan.
             x.norms = {T(1), T(1), T(1), T(1)};
         }},
        {"norms missing under cosine", [](H& x) { x.metric = Dist::Cosine; }},
        {"layers short", [](H& x) { x.layer_assignments.pop_back(); }},
        {"offsets short", [](H& x) { x.neighbour_offsets.pop_back(); }},
        {"offset past the slots", [](H& x) { x.neighbour_offsets[3] = 9; }},
        {"offset far past the slots", [](H& x) { x.neighbour_offsets[0] = UINT64_MAX; }},
        {"layer too high for the slots", [](H& x) { x.layer_assignments[3] = 2; }},
        {"m * layers overflows", [](H& x) { x.m = SIZE_MAX / 2; }},
        {"neighbour id at n", [](H& x) { x.neighbours_flat[0] = 4; }},
        {"entry point at n", [](H& x) { x.entry_point = 4; }},
        {"original id at n", [](H& x) { x.original_ids[2] = 4; }},
        {"original ids short", [](H& x) { x.original_ids.pop_back(); }},
    };
    // The unspoiled record passes, so each failure below comes from its single change.
    EXPECT_EQ(check_error(small_hnsw<T>()), "");
    for (const auto& [name, spoil] : hnsw) {
        H x = small_hnsw<T>();
        spoil(x);
        EXPECT_NE(check_error(x).find("inconsistent index record"), std::string::npos) << name;
    }
    // Here r = 2^63 times n 3 overflows, and ids equal to 3 are one past the last row.
    const std::vector<std::pair<std::string, std::function<void(V&)>>> vamana = {
        {"graph short", [](V& x) { x.graph.pop_back(); }},
        {"n * r overflows", [](V& x) { x.r = std::size_t{1} << 63; }},
        {"neighbour id at n", [](V& x) { x.graph[2] = 3; }},
        {"medoid at n", [](V& x) { x.medoid = 3; }},
        {"norms short", [](V& x) { x.norms.pop_back(); }},
        {"original id at n", [](V& x) { x.original_ids[0] = 3; }},
    };
    EXPECT_EQ(check_error(small_vamana<T>()), "");
    for (const auto& [name, spoil] : vamana) {
        V x = small_vamana<T>();
        spoil(x);
        EXPECT_NE(check_error(x).find("inconsistent index record"), std::string::npos) << name;
    }
    // No rows: nothing to point at, entry point and medoid stay 0.
    EXPECT_EQ(check_error(H{}), "");
    EXPECT_EQ(check_error(V{}), "");
    EXPECT_EQ(check_error(ExhaustiveIndex<T>{}), "");
}

// A relative NN-Descent record over three rows of one column, r = 2, with
// its kd forest built over the same rows.
template <class T> RnnDescentIndex<T> small_rnn() {
    RnnDescentIndex<T> ix;
    ix.vectors_flat = {T(0), T(1), T(3)};
    ix.dim = 1;
    ix.n = 3;
    ix.r = 2;
    ix.metric = Dist::SquaredEuclidean;
    // This record marks empty slots with 0x7FFFFFFF; an id with the top bit set, and 0xFFFFFFFF,
    // are both refused below.
    constexpr std::uint32_t E = 0x7FFFFFFFu;
    ix.graph = {1, E, 0, 2, 1, E};
    // The forest must match these rows and this metric; the spoils below swap in forests that
    // break one or the other.
    ix.forest = kd_forest_build_trees<T>(ix.vectors_flat, 3, 1, 2, ix.metric, 5);
    ix.original_ids = {0, 1, 2};
    return ix;
}

TYPED_TEST(Records, RnnDescentRecordFieldOrderAndChecks) {
    using T = TypeParam;
    using R = RnnDescentIndex<T>;
    const R ix = small_rnn<T>();
    const Bytes b = encoded(ix);
    // vectors (count + 3 floats), dim 1, n 3, r 2, then the metric's byte,
    // then the count of norms (0).
    const std::size_t at = 1 + 3 * sizeof(T);
    // Five one-byte fields: dim 1, n 3, r 2, the metric 0, and a norms count of 0.
    EXPECT_EQ(Bytes(b.begin() + at, b.begin() + at + 5), (Bytes{0x01, 0x03, 0x02, 0x00, 0x00}));
    // The graph's empty slot takes the five-byte form of 0x7FFFFFFF.
    const Bytes empty = {0xFC, 0xFF, 0xFF, 0xFF, 0x7F};
    EXPECT_NE(std::search(b.begin(), b.end(), empty.begin(), empty.end()), b.end());
    // The forest follows the graph with no variant byte: exactly its own bytes.
    const Bytes forest = encoded(ix.forest);
    // The graph follows those five bytes: its count 6 in one byte, then the ids 1, E, 0, 2, 1, E,
    // where each E takes five bytes and each other id one, so 1 + 1 + 5 + 1 + 1 + 1 + 5 = 15
    // bytes.
    const std::size_t graph_end = at + 5 + 1 + 1 + 5 + 1 + 1 + 1 + 5;
    EXPECT_EQ(Bytes(b.begin() + graph_end, b.begin() + graph_end + forest.size()), forest);
    const R back = decoded<R>(b);
    EXPECT_EQ(back.graph, ix.graph);
    EXPECT_EQ(back.r, 2u);
    EXPECT_EQ(back.forest, ix.forest);
    // The round trip is byte-exact, forest included.
    EXPECT_EQ(encoded(back), b);

    const std::vector<std::pair<std::string, std::function<void(R&)>>> spoils = {
        {"graph short", [](R& x) { x.graph.pop_back(); }},
        {"n * r overflows", [](R& x) { x.r = std::size_t{1} << 63; }},
        {"neighbour id at n", [](R& x) { x.graph[0] = 3; }},
        {"a flagged id", [](R& x) { x.graph[0] = 0x80000001u; }},
        {"the other empty mark", [](R& x) { x.graph[1] = 0xFFFFFFFFu; }},
        {"original id at n", [](R& x) { x.original_ids[0] = 3; }},
        {"forest of other rows",
         [](R& x) {
             // A forest over only the first two rows no longer covers n = 3.
             x.forest =
                 kd_forest_build_trees<T>(std::span<const T>(x.vectors_flat).first(2), 2, 1, 1, x.metric, 1);
         }},
        {"forest of another metric",
         [](R& x) { x.forest = kd_forest_build_trees<T>(x.vectors_flat, 3, 1, 1, Dist::Manhattan, 1); }},
        {"forest damaged", [](R& x) { x.forest.leaf_indices[0] = 7; }},
        {"norms under a non-cosine metric",
         [](R& x) {
             // Norms are refused under a non-cosine metric, even with one per row.
             x.norms = {T(1), T(1), T(1)};
         }},
    };
    EXPECT_EQ(check_error(ix), "");
    for (const auto& [name, spoil] : spoils) {
        R x = small_rnn<T>();
        spoil(x);
        EXPECT_NE(check_error(x).find("inconsistent index record"), std::string::npos) << name;
    }
}

// ---- Staging and the directory ----------------------------------------------------

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
        char tmpl[] = "/tmp/brevanta-persist-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    // Removes the directory and everything left in it.
    ~TempDir() { fs::remove_all(path); }
};

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // directory_iterator order is unspecified, so the names are sorted before comparing.
    std::sort(out.begin(), out.end());
    return out;
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(Staging, TemporaryNamesCommitAndDiscard) {
    TempDir d;
    const fs::path target = d.path / "index.bin";
    const std::string pid = std::to_string(::getpid());
    {
        StagedFiles list;
        // The counter's next value; each stage_file call takes one, so the second file gets c + 1.
        const std::uint64_t c = peek_staging_counter();
        UniqueFd a = stage_file(list, target);
        UniqueFd b = stage_file(list, d.path / "other.bin");
        // A temporary is named <target name>.<pid>.<counter>.tmp and sits beside its target.
        EXPECT_EQ(list.entries[0].temporary.filename(),
                  "index.bin." + pid + "." + std::to_string(c) + ".tmp");
        EXPECT_EQ(list.entries[1].temporary.filename(),
                  "other.bin." + pid + "." + std::to_string(c + 1) + ".tmp");
        // Both temporaries exist while the list is alive.
        EXPECT_EQ(names_in(d.path).size(), 2u);
    }
    // Dropped without a commit: nothing left.
    EXPECT_TRUE(names_in(d.path).empty());

    { std::ofstream(target) << "old"; }
    StagedFiles list;
    {
        UniqueFd f = stage_file(list, target);
        ASSERT_EQ(::write(f.get(), "new", 3), 3);
        // The descriptor is closed before the commit renames the file.
        f.close_checked();
    }
    // Commit renames each temporary over its target, so the old contents are replaced and no .tmp
    // file remains.
    commit_staged_files(std::move(list));
    EXPECT_EQ(names_in(d.path), std::vector<std::string>{"index.bin"});
    EXPECT_EQ(slurp(target), "new");
    // Committing an empty list does nothing and does not throw.
    commit_staged_files(StagedFiles{});
}

TEST(Staging, PlantedLinksAreNeverFollowedAndFailedRenamesLeaveNothing) {
    TempDir d;
    const fs::path target = d.path / "index.bin";
    const fs::path victim = d.path / "victim";
    { std::ofstream(victim) << "keep"; }
    // The name the next stage_file call would try first, computed before any staging so that it
    // matches the counter.
    const std::string planted =
        "index.bin." + std::to_string(::getpid()) + "." + std::to_string(peek_staging_counter()) + ".tmp";
    // A symlink sits at that name, pointing at another file.
    fs::create_symlink(victim, d.path / planted);
    {
        StagedFiles list;
        UniqueFd f = stage_file(list, target);
        // Staging moves on to another name instead of opening through the link.
        EXPECT_NE(list.entries[0].temporary.filename(), planted);
        ASSERT_EQ(::write(f.get(), "x", 1), 1);
    }
    // The link's target is untouched and the link itself remains; dropping the list removed only
    // the staged file.
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_TRUE(fs::is_symlink(d.path / planted));

    // A target that is a non-empty directory cannot be replaced.
    fs::create_directories(target / "inside");
    StagedFiles list;
    { UniqueFd f = stage_file(list, target); }
    // Renaming a file over a non-empty directory fails, and the commit reports it as AnnError.
    EXPECT_THROW(commit_staged_files(std::move(list)), AnnError);
    // The failed commit leaves no temporary behind.
    EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"index.bin", planted, "victim"}));
}

TYPED_TEST(Records, DirectoryRoundTripAndLoadErrors) {
    using T = TypeParam;
    TempDir d;
    // The nested directory does not exist yet; saving creates it.
    const std::string dir = (d.path / "a" / "b").string();
    // Alternative 5 of AnnIndex holds the HNSW records, as std::get<5> below reads back.
    const AnnIndex h(std::in_place_index<5>, PerPrecision<HnswIndex>(small_hnsw<T>()));
    save_index_bundle(h, dir);
    // Saving writes exactly one file, index.bin.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"index.bin"});
    const AnnIndex back = load_index_bundle("hnsw", dir);
    // The precision comes back from the stored float width.
    EXPECT_EQ(precision_of(back), sizeof(T) == 4 ? Precision::Float : Precision::Double);
    EXPECT_EQ(std::get<HnswIndex<T>>(std::get<5>(back)).neighbours_flat, small_hnsw<T>().neighbours_flat);

    const std::string path = dir + "/index.bin";
    // Returns the message of whatever the load throws, or an empty string if it succeeds.
    const auto load_error = [&](const std::string& algo) {
        try {
            load_index_bundle(algo, dir);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(load_error("vamana"), "Index file holds a 'hnsw' index, but a 'vamana' index was requested.");
    // Kind names are matched exactly: an unknown name is refused with its own message, while a
    // known one such as nsg is compared against the file's tag.
    EXPECT_EQ(load_error("HNSW"), "unknown index type 'HNSW'");
    EXPECT_EQ(load_error("nsg"), "Index file holds a 'hnsw' index, but a 'nsg' index was requested.");
    const std::string full = slurp(path);
    { std::ofstream(path, std::ios::binary) << full << '\0'; }
    // A single extra zero byte after a complete payload is refused.
    EXPECT_EQ(load_error("hnsw"), "'" + path + "' has trailing bytes after the index payload.");
    { std::ofstream(path, std::ios::binary) << full.substr(0, full.size() - 1); }
    // Dropping the last byte turns the load into a decode failure at end of input; only the start
    // of the message is checked.
    EXPECT_EQ(load_error("hnsw").rfind("Failed to decode the index: end of input", 0), 0u);
    fs::remove(path);
    // A missing file surfaces as an IO error carrying the system's message.
    EXPECT_EQ(load_error("hnsw"), "IO error: No such file or directory");
}

TEST(SoarRecord, TheRuleIsAVariantIndexThenAnEightByteParameter) {
    // Each rule is its variant index byte, followed for Shifted and Orthogonal by their double.
    // 0.5 is 0x3FE0000000000000, so its bytes end E0 3F. Nearest has no parameter.
    const std::pair<SoarRule, Bytes> cases[] = {
        {soar_rule::Nearest{}, {0x00}},
        {soar_rule::Shifted{0.5}, {0x01, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F}},
        {soar_rule::Orthogonal{1.0}, {0x02, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
    };
    for (const auto& [rule, bytes] : cases) {
        // Rules are compared through their formatted text.
        EXPECT_EQ(written([&](PayloadWriter& w) { write_soar_rule(w, rule); }), bytes) << fmt_soar_rule(rule);
        ReaderOver src(bytes);
        EXPECT_EQ(fmt_soar_rule(read_soar_rule(src.r)), fmt_soar_rule(rule));
    }
    // Stored as given, bit for bit, negative and NaN included.
    for (const double mu : {-3.0, 0.1, std::nan("")}) {
        ReaderOver src(written([&](PayloadWriter& w) { write_soar_rule(w, soar_rule::Shifted{mu}); }));
        // Compared as bits, so a NaN matches itself.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<soar_rule::Shifted>(read_soar_rule(src.r)).mu),
                  std::bit_cast<std::uint64_t>(mu));
    }
    // Only indexes 0 to 2 are rules, and the full message is checked.
    EXPECT_EQ(decode_error({0x03}, [](PayloadReader& r) { read_soar_rule(r); }),
              "unknown variant index 3, expected variant index 0 <= i < 3");
}

}  // namespace
}  // namespace brevanta
