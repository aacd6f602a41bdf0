/*
 * Moves index-file bytes between memory and a file descriptor through a fixed buffer, and encodes
 * values on top of that layer. PayloadWriter buffers small writes and sends blocks of at least a
 * buffer's size straight to the file. PayloadReader refills its buffer on demand, reads large
 * blocks in place, and counts consumed bytes so that remaining() can bound declared lengths
 * against the file size. Integers use a tagged varint, floats their bit pattern in little-endian
 * order, and lists a varint count followed by the items. System calls move at most 16 MiB at a
 * time, with an interrupt check before each call.
 */
#include "codec.hpp"

#include "../utils/parallelism.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brevanta {

namespace {

// The file holds little-endian values; a big-endian host swaps each one.
template <class U> U to_little(U v) noexcept {
    // On a little-endian host the value passes unchanged. Elsewhere the byte swap for its width
    // converts both into and out of file order, because a swap is its own inverse.
    if constexpr (std::endian::native == std::endian::little)
        return v;
    else if constexpr (sizeof(U) == 2)
        return __builtin_bswap16(v);
    else if constexpr (sizeof(U) == 4)
        return __builtin_bswap32(v);
    else
        return __builtin_bswap64(v);
}

// Large blocks move in pieces of this size, so that an interrupt is seen soon.
constexpr std::size_t BULK_CHUNK = std::size_t{16} << 20;

// The unsigned integer as wide as T, used to move a float's bits without any numeric conversion.
template <Real T> using FloatBits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

}  // namespace

// ---- Writer -----------------------------------------------------------------------

void PayloadWriter::write_out(const unsigned char* p, std::size_t len) {
    // A write may take fewer bytes than asked, so the loop resumes from where it stopped; EINTR
    // retries without counting as a failure.
    while (len > 0) {
        check_interrupt();
        const ssize_t got = ::write(fd_, p, std::min(len, BULK_CHUNK));
        if (got < 0) {
            if (errno == EINTR) continue;
            // payload_bytes_ travels with the failure so that the message can say how far the
            // payload got.
            throw WriteFailure{errno, payload_bytes_};
        }
        // A zero-byte write with bytes still left would loop forever, so it is reported as EIO.
        if (got == 0) throw WriteFailure{EIO, payload_bytes_};
        p += got;
        len -= static_cast<std::size_t>(got);
    }
}

void PayloadWriter::write(const void* data, std::size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    // Example with a buffer of B bytes and used_ at B - 10: a 4-byte write is copied in. A 20-byte
    // write flushes first, then lands at the start of the empty buffer, unless it is B bytes or
    // more.
    if (used_ + len <= IO_BUFFER_SIZE) {
        std::memcpy(buf_ + used_, p, len);
        used_ += len;
    } else {
        flush();
        // Large blocks (float lists) go to the file without a second copy.
        if (len >= IO_BUFFER_SIZE) {
            write_out(p, len);
        } else {
            std::memcpy(buf_, p, len);
            used_ = len;
        }
    }
    // Counted on every path, so the count covers buffered and direct writes alike.
    payload_bytes_ += len;
}

void PayloadWriter::flush() {
    const std::size_t n = used_;
    // used_ is cleared before the write, so after a failure a later flush does not send the same
    // bytes again.
    used_ = 0;
    write_out(buf_, n);
}

// ---- Reader -----------------------------------------------------------------------

bool PayloadReader::fill(int& error) {
    check_interrupt();
    for (;;) {
        // A read of 0 bytes leaves end_ at 0, which read() treats as end of file.
        const ssize_t got = ::read(fd_, buf_, IO_BUFFER_SIZE);
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        pos_ = 0;
        end_ = static_cast<std::size_t>(got);
        return true;
    }
}

PayloadReader::Status PayloadReader::read(void* dst, std::size_t len, int& error) {
    auto* out = static_cast<unsigned char*>(dst);
    while (len > 0) {
        if (pos_ == end_) {
            // A large block bypasses the buffer and lands in place.
            if (len >= IO_BUFFER_SIZE) {
                check_interrupt();
                const ssize_t got = ::read(fd_, out, std::min(len, BULK_CHUNK));
                if (got < 0) {
                    if (errno == EINTR) continue;
                    error = errno;
                    return Status::Error;
                }
                // On an early end, the bytes read so far stay in dst and the caller learns only
                // that the input ran out.
                if (got == 0) return Status::End;
                out += got;
                len -= static_cast<std::size_t>(got);
                consumed_ += static_cast<std::uint64_t>(got);
                continue;
            }
            if (!fill(error)) return Status::Error;
            if (end_ == 0) return Status::End;
        }
        // take is at least 1 here, because a refill that returned no data has already ended the
        // read.
        const std::size_t take = std::min(len, end_ - pos_);
        std::memcpy(out, buf_ + pos_, take);
        pos_ += take;
        out += take;
        len -= take;
        consumed_ += take;
    }
    return Status::Ok;
}

void throw_end_of_input(std::size_t len, const char* reason) {
    throw DecodeFailure(std::string("end of input: failed to read ") + std::to_string(len) + " byte" +
                        (len == 1 ? "" : "s") + " (" + reason + ")");
}

// End and Error both become a DecodeFailure, so a short file and a failed read surface the same
// way, with different reasons.
void PayloadReader::read_exact(void* dst, std::size_t len) {
    int error = 0;
    switch (read(dst, len, error)) {
    case Status::Ok:
        return;
    case Status::End:
        throw_end_of_input(len, "unexpected end of file");
    case Status::Error:
        throw_end_of_input(len, std::strerror(error));
    }
}

std::uint64_t PayloadReader::remaining() const noexcept {
    // UINT64_MAX marks an unknown length, which the loader uses for a non-regular file, and is
    // passed on unchanged. A count beyond the size gives 0 instead of wrapping.
    if (file_size_ == UINT64_MAX) return UINT64_MAX;
    return consumed_ <= file_size_ ? file_size_ - consumed_ : 0;
}

// ---- Values -----------------------------------------------------------------------

void write_u8(PayloadWriter& w, std::uint8_t v) { w.write(&v, 1); }
void write_bool(PayloadWriter& w, bool v) { write_u8(w, v ? 1 : 0); }

void write_varint_slow(PayloadWriter& w, std::uint64_t v) {
    unsigned char b[9];
    std::size_t len;
    // Values 0 to 250 are their own single byte; larger values get a tag byte followed by 2, 4 or
    // 8 little-endian bytes. Example: 250 takes one byte, 251 takes 0xFB plus two bytes, and 70000
    // takes 0xFC plus four bytes.
    if (v <= 250) {
        b[0] = static_cast<unsigned char>(v);
        len = 1;
    } else if (v <= 0xFFFF) {
        b[0] = 0xFB;
        const auto x = to_little(static_cast<std::uint16_t>(v));
        std::memcpy(b + 1, &x, 2);
        len = 3;
    } else if (v <= 0xFFFFFFFFu) {
        b[0] = 0xFC;
        const auto x = to_little(static_cast<std::uint32_t>(v));
        std::memcpy(b + 1, &x, 4);
        len = 5;
    } else {
        b[0] = 0xFD;
        const auto x = to_little(v);
        std::memcpy(b + 1, &x, 8);
        len = 9;
    }
    w.write(b, len);
}

template <Real T> void write_float(PayloadWriter& w, T v) {
    const auto bits = to_little(std::bit_cast<FloatBits<T>>(v));
    w.write(&bits, sizeof bits);
}

std::uint8_t read_u8(PayloadReader& r) {
    std::uint8_t v;
    r.read_exact(&v, 1);
    return v;
}

bool read_bool(PayloadReader& r) {
    const std::uint8_t v = read_u8(r);
    if (v > 1) throw DecodeFailure("invalid bool byte " + std::to_string(v) + ", expected 0 or 1");
    return v == 1;
}

// width is the field's size in bits, and a tag that announces more bits than the field holds is
// refused. A u32 field therefore never takes a 64-bit value, and 0xFE is refused at any width
// below 128.
std::uint64_t read_varint_slow(PayloadReader& r, unsigned width) {
    const std::uint8_t tag = read_u8(r);
    if (tag <= 250) return tag;
    unsigned announced = 0;
    switch (tag) {
    case 0xFB:
        announced = 16;
        break;
    case 0xFC:
        announced = 32;
        break;
    case 0xFD:
        announced = 64;
        break;
    case 0xFE:
        announced = 128;
        break;
    default:
        throw DecodeFailure("integer tag 0xFF is reserved (in a " + std::to_string(width) + "-bit field)");
    }
    if (announced > width)
        throw DecodeFailure("integer tag announces a " + std::to_string(announced) + "-bit integer in a " +
                            std::to_string(width) + "-bit field");
    // The tag only chooses the byte count, so a small value sent under a wider tag is still
    // accepted.
    if (announced == 16) {
        std::uint16_t x;
        r.read_exact(&x, 2);
        return to_little(x);
    }
    if (announced == 32) {
        std::uint32_t x;
        r.read_exact(&x, 4);
        return to_little(x);
    }
    std::uint64_t x;
    r.read_exact(&x, 8);
    return to_little(x);
}

template <Real T> T read_float(PayloadReader& r) {
    FloatBits<T> bits;
    r.read_exact(&bits, sizeof bits);
    return std::bit_cast<T>(to_little(bits));
}

// The index is read as a u32 and must be below count; read_dist allows three metrics.
std::uint32_t read_variant(PayloadReader& r, std::uint32_t count) {
    const std::uint32_t i = read_u32(r);
    if (i >= count)
        throw DecodeFailure("unknown variant index " + std::to_string(i) +
                            ", expected variant index 0 <= i < " + std::to_string(count));
    return i;
}

// The metric goes out as its one-byte underlying value in a varint and comes back through
// read_variant, so each value up to 250 round-trips as a single byte.
void write_dist(PayloadWriter& w, Dist d) { write_varint(w, static_cast<std::uint8_t>(d)); }
Dist read_dist(PayloadReader& r) { return static_cast<Dist>(read_variant(r, 3)); }

// ---- Lists ------------------------------------------------------------------------

template <Real T> void write_float_list(PayloadWriter& w, const std::vector<T>& v) {
    write_varint(w, v.size());
    // On a little-endian host the whole vector goes out as one block, which write() sends straight
    // to the file when it is large. Elsewhere each value is swapped and written one at a time.
    if constexpr (std::endian::native == std::endian::little) {
        if (!v.empty()) w.write(v.data(), v.size() * sizeof(T));
    } else {
        for (const T x : v) write_float(w, x);
    }
}

namespace {

// Items copied as raw bytes, read in place in runs that the reservation already
// holds; it grows only when the file's length was unknown.
template <class Item> void read_raw_items(PayloadReader& r, std::vector<Item>& out, std::uint64_t count) {
    // When the reservation already holds count items, this loop reads them in one run. Otherwise
    // each pass grows capacity by the larger of half the current size and the limit's worth of
    // items, then reads only up to that capacity, so memory grows with the bytes actually present
    // rather than with the declared count.
    while (out.size() < count) {
        if (out.size() == out.capacity())
            out.reserve(out.size() +
                        std::max<std::size_t>(out.size() / 2, SEQUENCE_RESERVE_LIMIT / sizeof(Item)));
        const std::size_t at = out.size();
        // run never exceeds the items still due, and it is positive because the reserve above left
        // capacity above size.
        const std::size_t run =
            static_cast<std::size_t>(std::min<std::uint64_t>(count - at, out.capacity() - at));
        out.resize(at + run);
        r.read_exact(out.data() + at, run * sizeof(Item));
    }
}

}  // namespace

template <Real T> std::vector<T> read_float_list(PayloadReader& r) {
    const std::uint64_t count = read_u64(r);
    std::vector<T> out;
    reserve_items(r, out, count, sizeof(T));
    read_raw_items(r, out, count);
    // The values are first read as raw bytes in file order, then swapped in place on a big-endian
    // host.
    if constexpr (std::endian::native != std::endian::little)
        for (T& x : out) x = std::bit_cast<T>(to_little(std::bit_cast<FloatBits<T>>(x)));
    return out;
}

void write_byte_list(PayloadWriter& w, const std::vector<std::uint8_t>& v) {
    write_varint(w, v.size());
    if (!v.empty()) w.write(v.data(), v.size());
}

std::vector<std::uint8_t> read_byte_list(PayloadReader& r) {
    const std::uint64_t count = read_u64(r);
    std::vector<std::uint8_t> out;
    reserve_items(r, out, count, 1);
    read_raw_items(r, out, count);
    return out;
}

std::vector<std::uint32_t> read_u32_list(PayloadReader& r) {
    // 1 is the fewest bytes one varint item can take.
    return read_sequence<std::uint32_t>(r, 1, [](PayloadReader& rr) { return read_u32(rr); });
}
std::vector<std::uint64_t> read_u64_list(PayloadReader& r) {
    return read_sequence<std::uint64_t>(r, 1, [](PayloadReader& rr) { return read_u64(rr); });
}

// Explicit instantiations for float and double, the two precisions that records are stored in.
template void write_float<float>(PayloadWriter&, float);
template void write_float<double>(PayloadWriter&, double);
template float read_float<float>(PayloadReader&);
template double read_float<double>(PayloadReader&);
template void write_float_list<float>(PayloadWriter&, const std::vector<float>&);
template void write_float_list<double>(PayloadWriter&, const std::vector<double>&);
template std::vector<float> read_float_list<float>(PayloadReader&);
template std::vector<double> read_float_list<double>(PayloadReader&);

}  // namespace brevanta
