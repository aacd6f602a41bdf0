#pragma once
// The byte encoding of index files: a buffered writer and reader of 8 KiB over
// a file descriptor, and the values records are made of: raw bytes, bools,
// varints, little-endian floats bit for bit, sequences and enumerations.
//
// Varints take 1 byte for 0..250, else a tag (0xFB, 0xFC, 0xFD) and 2, 4 or 8
// little-endian bytes; the writer always picks the shortest form, the reader
// accepts any form that fits the field's width.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "../utils/input.hpp"

namespace brevanta {

inline constexpr std::size_t IO_BUFFER_SIZE = 8192;
// A count read from a file whose length is unknown reserves at most this much
// storage before its items arrive.
inline constexpr std::size_t SEQUENCE_RESERVE_LIMIT = std::size_t{1} << 20;

// A failed write: the operating system's error number and the payload bytes
// handed to the writer before the value whose write failed.
struct WriteFailure {
    int error;
    std::uint64_t payload_bytes;
};

// A payload that cannot be decoded, or a decoded record that does not hold
// together; the text follows "Failed to decode the index: ".
class DecodeFailure final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PayloadWriter {
public:
    explicit PayloadWriter(int fd) : fd_(fd) {}
    PayloadWriter(const PayloadWriter&) = delete;
    PayloadWriter& operator=(const PayloadWriter&) = delete;

    // Throws WriteFailure.
    void write(const void* data, std::size_t len);
    void flush();
    // The header is written; what follows counts as payload.
    void start_payload() noexcept { payload_bytes_ = 0; }
    // Room for n bytes at the end of the buffer, or nullptr; `commit` then
    // counts the bytes placed there.
    unsigned char* room(std::size_t n) noexcept {
        return IO_BUFFER_SIZE - used_ >= n ? buf_ + used_ : nullptr;
    }
    void commit(std::size_t n) noexcept {
        used_ += n;
        payload_bytes_ += n;
    }

private:
    void write_out(const unsigned char* p, std::size_t len);

    int fd_;
    std::size_t used_ = 0;
    std::uint64_t payload_bytes_ = 0;
    unsigned char buf_[IO_BUFFER_SIZE];
};

class PayloadReader {
public:
    enum class Status { Ok, End, Error };

    // `file_size` is the length of a regular file, or SIZE_MAX when unknown.
    PayloadReader(int fd, std::uint64_t file_size) : fd_(fd), file_size_(file_size) {}
    PayloadReader(const PayloadReader&) = delete;
    PayloadReader& operator=(const PayloadReader&) = delete;

    // Reads exactly len bytes; End when the input stops first. `error` gets the
    // operating system's error number on Error.
    Status read(void* dst, std::size_t len, int& error);
    // As read, throwing the end-of-input DecodeFailure.
    void read_exact(void* dst, std::size_t len);
    // Bytes left in the file, or SIZE_MAX when its length is unknown.
    std::uint64_t remaining() const noexcept;
    // The next n bytes when the buffer already holds them, or nullptr;
    // `advance` then consumes them.
    const unsigned char* buffered(std::size_t n) const noexcept {
        return end_ - pos_ >= n ? buf_ + pos_ : nullptr;
    }
    void advance(std::size_t n) noexcept {
        pos_ += n;
        consumed_ += n;
    }

private:
    bool fill(int& error);

    int fd_;
    std::uint64_t file_size_;
    std::uint64_t consumed_ = 0;  // bytes handed to the caller
    std::size_t pos_ = 0, end_ = 0;
    unsigned char buf_[IO_BUFFER_SIZE];
};

// ---- Values -------------------------------------------------------------------

void write_u8(PayloadWriter& w, std::uint8_t v);
void write_bool(PayloadWriter& w, bool v);
void write_varint_slow(PayloadWriter& w, std::uint64_t v);
// Small values (every id of a graph below 251, every count byte) are placed
// straight in the buffer: lists of ids are most of a graph's payload.
inline void write_varint(PayloadWriter& w, std::uint64_t v) {
    if (v <= 250) {
        if (unsigned char* p = w.room(1)) {
            *p = static_cast<unsigned char>(v);
            w.commit(1);
            return;
        }
    }
    write_varint_slow(w, v);
}
template <Real T> void write_float(PayloadWriter& w, T v);

std::uint8_t read_u8(PayloadReader& r);
bool read_bool(PayloadReader& r);
// `width` is the field's declared width in bits: 16, 32 or 64.
std::uint64_t read_varint_slow(PayloadReader& r, unsigned width);
// The common forms are decoded in the buffer; the rest (and every refusal) take
// the slow path.
inline std::uint64_t read_varint(PayloadReader& r, unsigned width) {
    if (const unsigned char* p = r.buffered(9)) {
        const unsigned tag = p[0];
        if (tag <= 250) {
            r.advance(1);
            return tag;
        }
        if constexpr (std::endian::native == std::endian::little) {
            if (tag == 0xFB) {
                std::uint16_t x;
                std::memcpy(&x, p + 1, 2);
                r.advance(3);
                return x;
            }
            if (tag == 0xFC && width >= 32) {
                std::uint32_t x;
                std::memcpy(&x, p + 1, 4);
                r.advance(5);
                return x;
            }
        }
    }
    return read_varint_slow(r, width);
}
inline std::uint16_t read_u16(PayloadReader& r) { return static_cast<std::uint16_t>(read_varint(r, 16)); }
inline std::uint32_t read_u32(PayloadReader& r) { return static_cast<std::uint32_t>(read_varint(r, 32)); }
inline std::uint64_t read_u64(PayloadReader& r) { return read_varint(r, 64); }
template <Real T> T read_float(PayloadReader& r);

// An enumeration's variant index, refused unless below `count`.
std::uint32_t read_variant(PayloadReader& r, std::uint32_t count);
void write_dist(PayloadWriter& w, Dist d);
Dist read_dist(PayloadReader& r);

// ---- Sequences ----------------------------------------------------------------

// Reserves room for `count` items of which each takes at least `min_bytes` in
// the file: refuses at once a count that the rest of the file cannot hold, and
// reserves at most SEQUENCE_RESERVE_LIMIT when the file's length is unknown.
template <class V> void reserve_items(PayloadReader& r, V& out, std::uint64_t count, std::size_t min_bytes);

template <class Item, class WriteItem>
void write_sequence(PayloadWriter& w, const std::vector<Item>& items, WriteItem&& write_item) {
    write_varint(w, items.size());
    for (const Item& item : items) write_item(w, item);
}

// `min_bytes` is the smallest encoded size of one item.
template <class Item, class ReadItem>
std::vector<Item> read_sequence(PayloadReader& r, std::size_t min_bytes, ReadItem&& read_item) {
    const std::uint64_t count = read_u64(r);
    std::vector<Item> out;
    reserve_items(r, out, count, min_bytes);
    for (std::uint64_t i = 0; i < count; ++i) out.push_back(read_item(r));
    return out;
}

// Lists of floats travel as raw bytes, straight from and into the vector.
template <Real T> void write_float_list(PayloadWriter& w, const std::vector<T>& v);
template <Real T> std::vector<T> read_float_list(PayloadReader& r);

void write_byte_list(PayloadWriter& w, const std::vector<std::uint8_t>& v);
std::vector<std::uint8_t> read_byte_list(PayloadReader& r);

template <class U> void write_varint_list(PayloadWriter& w, const std::vector<U>& v) {
    write_varint(w, v.size());
    for (const U x : v) write_varint(w, x);
}
std::vector<std::uint32_t> read_u32_list(PayloadReader& r);
std::vector<std::uint64_t> read_u64_list(PayloadReader& r);

// ---- Implementation of the template ------------------------------------------

[[noreturn]] void throw_end_of_input(std::size_t len, const char* reason);

template <class V> void reserve_items(PayloadReader& r, V& out, std::uint64_t count, std::size_t min_bytes) {
    const std::uint64_t left = r.remaining();
    using Item = typename V::value_type;
    if (left == UINT64_MAX) {
        const std::uint64_t cap = SEQUENCE_RESERVE_LIMIT / sizeof(Item);
        out.reserve(static_cast<std::size_t>(count < cap ? count : cap));
        return;
    }
    if (count > left / min_bytes)
        throw DecodeFailure("end of input: a sequence of " + std::to_string(count) +
                            " items cannot fit in the " + std::to_string(left) + " bytes left");
    out.reserve(static_cast<std::size_t>(count));
}

}  // namespace brevanta
