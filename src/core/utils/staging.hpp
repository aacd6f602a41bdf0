#pragma once
// Staged file writes: each target is written under a temporary name beside it
// and renamed onto it only when complete, so a reader finds the old file or
// the new one, whole, and a failed save leaves the old one untouched.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace brevanta {

// A file descriptor closed on destruction (errors ignored) unless closed
// explicitly, which reports them.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&&) = delete;
    ~UniqueFd();
    int get() const noexcept { return fd_; }
    // Closes the descriptor; throws AnnError Io when the close fails.
    void close_checked();

private:
    int fd_ = -1;
};

struct StagedEntry {
    std::filesystem::path temporary, target;
};

// The staged files of one save. Destroying the list deletes the temporary
// files still on it.
class StagedFiles {
public:
    StagedFiles() = default;
    StagedFiles(const StagedFiles&) = delete;
    StagedFiles& operator=(const StagedFiles&) = delete;
    ~StagedFiles();

    std::vector<StagedEntry> entries;
};

// Creates the temporary file of `target` ("<name>.<pid>.<counter>.tmp" in the
// target's directory) exclusively, so that neither a planted link is followed
// nor another file truncated, lists it, and returns it open for writing.
// Throws AnnError Io when it cannot be created.
UniqueFd stage_file(StagedFiles& list, const std::filesystem::path& target);

// Renames every listed temporary file onto its target, in order. At the first
// failed rename its temporary file is deleted too and AnnError Io is thrown;
// the later entries are deleted with the list.
void commit_staged_files(StagedFiles&& list);

// The next value of the process-wide staging counter (for tests).
std::uint64_t peek_staging_counter() noexcept;

}  // namespace brevanta
