#include "bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "../utils/staging.hpp"
#include "header.hpp"
#include "records.hpp"

namespace brevanta {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_io(int err) { throw AnnError(ann_error::Io{std::strerror(err)}); }

// The platform rejects an empty path; an empty dir means here.
fs::path directory_of(const std::string& dir) { return dir.empty() ? fs::path(".") : fs::path(dir); }
fs::path file_in(const std::string& dir) { return fs::path(dir) / INDEX_FILE_NAME; }

template <class Record>
void save_index_file(const Record& record, const std::string& dir, std::string_view tag, unsigned width) {
    std::error_code ec;
    fs::create_directories(directory_of(dir), ec);
    if (ec) throw AnnError(ann_error::Io{ec.message()});
    // The list is declared first so that the file is closed before the list
    // deletes it on a failure.
    StagedFiles staged;
    UniqueFd file = stage_file(staged, file_in(dir));
    {
        PayloadWriter w(file.get());
        write_index_header(w, tag, width);
        w.start_payload();
        try {
            RecordCodec<Record>::encode(w, record);
        } catch (const WriteFailure& f) {
            throw AnnError(ann_error::Encode{std::string(std::strerror(f.error)) + " after " +
                                             std::to_string(f.payload_bytes) + " payload bytes"});
        }
        try {
            w.flush();
        } catch (const WriteFailure& f) {
            throw_io(f.error);
        }
    }
    // On disk before the rename, so that a crash cannot leave an empty or
    // partial index.bin in place of the old one.
    if (::fsync(file.get()) != 0) throw_io(errno);
    file.close_checked();
    commit_staged_files(std::move(staged));
    // The rename itself reaches the disk with the directory; best effort.
    const int d = ::open(directory_of(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        ::fsync(d);
        ::close(d);
    }
}

template <class Record> Record load_index_file(const std::string& dir, std::string_view tag, unsigned width) {
    const fs::path path = file_in(dir);
    int fd = -1;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_io(errno);
    UniqueFd file(fd);
    struct stat st {};
    const std::uint64_t size =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : UINT64_MAX;
    PayloadReader r(fd, size);
    read_index_header(r, path.string(), tag, width);
    Record record;
    try {
        record = decode_record<Record>(r);
    } catch (const DecodeFailure& f) {
        throw AnnError(ann_error::Decode{f.what()});
    }
    unsigned char extra;
    int error = 0;
    switch (r.read(&extra, 1, error)) {
    case PayloadReader::Status::Ok:
        throw AnnError(ann_error::TrailingBytes{path.string()});
    case PayloadReader::Status::Error:
        throw_io(error);
    case PayloadReader::Status::End:
        break;
    }
    return record;
}

// The dispatch from kind and precision to the saver and loader, written once
// for every kind: a kind becomes saveable by specialising RecordCodec for its
// record (encode, decode, validate; see record.hpp) in its own
// persist/<kind>_record.hpp/.cpp and including that header in records.hpp.
// Nothing here changes.
template <std::size_t K> using KindRecords = std::variant_alternative_t<K, AnnIndex>;
template <std::size_t K, std::size_t P> using KindRecord = std::variant_alternative_t<P, KindRecords<K>>;
constexpr unsigned float_width(std::size_t precision) { return precision == 0 ? 4 : 8; }

template <std::size_t K> void save_kind(const AnnIndex& index, const std::string& dir) {
    const KindRecords<K>& per = std::get<K>(index);
    [&]<std::size_t... P>(std::index_sequence<P...>) {
        (
            [&] {
                if (per.index() != P) return;
                if constexpr (RecordCodec<KindRecord<K, P>>::available)
                    save_index_file(std::get<P>(per), dir, INDEX_KIND_TAGS[K], float_width(P));
                else
                    throw RoutineError("rs_ann_save is not available yet");
            }(),
            ...);
    }
    (std::make_index_sequence<2>{});
}

template <std::size_t K> AnnIndex load_kind(const std::string& dir) {
    using F = KindRecord<K, 0>;
    using D = KindRecord<K, 1>;
    if constexpr (RecordCodec<F>::available && RecordCodec<D>::available) {
        try {
            return AnnIndex(
                std::in_place_index<K>,
                KindRecords<K>(std::in_place_index<0>, load_index_file<F>(dir, INDEX_KIND_TAGS[K], 4)));
        } catch (const AnnError& e) {
            if (!std::holds_alternative<ann_error::FloatWidthMismatch>(e.kind())) throw;
        }
        return AnnIndex(
            std::in_place_index<K>,
            KindRecords<K>(std::in_place_index<1>, load_index_file<D>(dir, INDEX_KIND_TAGS[K], 8)));
    } else {
        throw RoutineError("rs_ann_load is not available yet");
    }
}

constexpr std::size_t KIND_COUNT = std::variant_size_v<AnnIndex>;

template <std::size_t... K> constexpr auto savers(std::index_sequence<K...>) {
    return std::array<void (*)(const AnnIndex&, const std::string&), KIND_COUNT>{&save_kind<K>...};
}
template <std::size_t... K> constexpr auto loaders(std::index_sequence<K...>) {
    return std::array<AnnIndex (*)(const std::string&), KIND_COUNT>{&load_kind<K>...};
}
constexpr auto SAVERS = savers(std::make_index_sequence<KIND_COUNT>{});
constexpr auto LOADERS = loaders(std::make_index_sequence<KIND_COUNT>{});

}  // namespace

void save_index_bundle(const AnnIndex& index, const std::string& dir) { SAVERS[index.index()](index, dir); }

AnnIndex load_index_bundle(const std::string& algo, const std::string& dir) {
    for (std::size_t k = 0; k < KIND_COUNT; ++k)
        if (ANN_KIND_NAMES[k] == algo) return LOADERS[k](dir);
    throw RoutineError("unknown index type '" + algo + "'");
}

}  // namespace brevanta
