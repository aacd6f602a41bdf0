#include "staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "error.hpp"

namespace brevanta {

namespace {

std::atomic<std::uint64_t> STAGING_COUNTER{0};

[[noreturn]] void throw_io(int err) { throw AnnError(ann_error::Io{std::strerror(err)}); }

}  // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

void UniqueFd::close_checked() {
    const int fd = std::exchange(fd_, -1);
    // The descriptor is released even when close reports an error, so it is
    // never retried; the error still means the data may not have been written.
    if (fd >= 0 && ::close(fd) != 0) throw_io(errno);
}

StagedFiles::~StagedFiles() {
    for (const StagedEntry& e : entries) ::unlink(e.temporary.c_str());
}

UniqueFd stage_file(StagedFiles& list, const std::filesystem::path& target) {
    const std::string name = target.filename().string();
    const std::string pid = std::to_string(static_cast<long long>(::getpid()));
    // A name already taken (left by a process that had our id) is never
    // touched: the next counter value gives another name.
    for (int attempt = 0;; ++attempt) {
        const std::uint64_t counter = STAGING_COUNTER.fetch_add(1);
        std::filesystem::path temporary = target;
        temporary.replace_filename(name + "." + pid + "." + std::to_string(counter) + ".tmp");
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            UniqueFd file(fd);
            list.entries.push_back({std::move(temporary), target});
            return file;
        }
        if (errno == EINTR || (errno == EEXIST && attempt < 100)) continue;
        throw_io(errno);
    }
}

void commit_staged_files(StagedFiles&& list) {
    StagedFiles owned;
    owned.entries = std::move(list.entries);
    list.entries.clear();
    std::size_t done = 0;
    for (; done < owned.entries.size(); ++done) {
        const StagedEntry& e = owned.entries[done];
        if (::rename(e.temporary.c_str(), e.target.c_str()) != 0) {
            const int err = errno;
            ::unlink(e.temporary.c_str());
            owned.entries.erase(owned.entries.begin(),
                                owned.entries.begin() + static_cast<std::ptrdiff_t>(done + 1));
            throw_io(err);
        }
    }
    owned.entries.clear();
}

std::uint64_t peek_staging_counter() noexcept { return STAGING_COUNTER.load(); }

}  // namespace brevanta
