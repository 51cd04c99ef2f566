// The status of one walk entry, read without following links (or following them where asked),
// relative to a directory handle. Invariant: a status names its source (extended or classic
// query) so that a missing birth time is reported with the right cause, and times keep their
// raw nanoseconds until they are checked.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <atomic>
#include <cstdint>

#include "engine/system_calls.hpp"

namespace mordavine {

enum class StatusSource : std::uint8_t { Extended, Classic };

// The extended status record as the query filled it in place (a classic record is converted to
// it), so the per-entry path copies nothing.
struct FileStatus {
    struct statx stx;
    StatusSource source;

    std::uint64_t size() const { return stx.stx_size; }
    std::uint32_t mode() const { return stx.stx_mode; }
    std::uint64_t ino() const { return stx.stx_ino; }
    // As makedev() combines it, comparable with stat's st_dev.
    std::uint64_t dev() const { return makedev(stx.stx_dev_major, stx.stx_dev_minor); }
    bool is_directory() const { return (stx.stx_mode & S_IFMT) == S_IFDIR; }
    bool is_symlink() const { return (stx.stx_mode & S_IFMT) == S_IFLNK; }
    bool has_birth_time() const { return (stx.stx_mask & STATX_BTIME) != 0; }
};

namespace file_status_detail {
// Set once statx answers ENOSYS; from then on every query takes the classic path. Atomic: helper
// threads run queries too (relaxed: a thread that sees it late just tries statx once more).
extern std::atomic<bool> statx_missing;
// After statx failed or is missing: the error number, or the classic query's outcome.
int query_after_statx(int dir_fd, const char* name, int flags, FileStatus& status);
}  // namespace file_status_detail

// Reads the status of name relative to the directory handle dir_fd, without following a final
// link. Returns 0 or the error number. Inline: it is the walk's one query per entry.
inline int query_status(int dir_fd, const char* name, unsigned mask, FileStatus& status) {
    constexpr int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
    if (!file_status_detail::statx_missing.load(std::memory_order_relaxed) &&
        sys_statx(dir_fd, name, flags, mask, &status.stx) == 0) {
        status.source = StatusSource::Extended;
        return 0;
    }
    return file_status_detail::query_after_statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, status);
}

// Same, following links: used for the directory rule on links and for start directories.
int query_status_following(int dir_fd, const char* name, unsigned mask, FileStatus& status);

}  // namespace mordavine
