// File attributes: the status of one entry without following links, and its time and size.
// Invariant: a status names its source (extended or classic query) so a missing birth time is
// reported with the right cause; times keep their raw nanoseconds until they are checked.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <cstdint>
#include <string_view>

#include "driver/cfg.hpp"
#include "driver/run_error.hpp"
#include "search/system_time.hpp"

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

// The fields that a status query asks for: type, mode, size, inode and the one time the run
// ranks or carries (the birth time only for Created).
unsigned status_mask_for(TimeAttribute attribute);

namespace attributes_detail {
// Set once statx answers ENOSYS; from then on every query takes the classic path.
extern bool statx_missing;
// After statx failed or is missing: the error number, or the classic query's outcome.
int query_after_statx(int dir_fd, const char* name, int flags, FileStatus& status);
}  // namespace attributes_detail

// Reads the status of name relative to the directory handle dir_fd, without following a final
// link. Returns 0 or the error number. Inline: it is the walk's one query per entry.
inline int query_status(int dir_fd, const char* name, unsigned mask, FileStatus& status) {
    constexpr int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
    if (!attributes_detail::statx_missing && ::statx(dir_fd, name, flags, mask, &status.stx) == 0) {
        status.source = StatusSource::Extended;
        return 0;
    }
    return attributes_detail::query_after_statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, status);
}

// Same, following links: used for the directory rule on links and for start directories.
int query_status_following(int dir_fd, const char* name, unsigned mask, FileStatus& status);

// Every case of read_time_attribute, errors included.
Result<SystemTime> read_time_attribute_checked(TimeAttribute attribute, const FileStatus& status);

// The time that attribute names when it can be read, without building an error value: the
// per-entry path. False sends the caller to read_time_attribute for the error.
inline bool try_read_time_attribute(TimeAttribute attribute, const FileStatus& status,
                                    SystemTime& time) {
    const statx_timestamp* t = &status.stx.stx_mtime;
    if (attribute == TimeAttribute::Accessed) {
        t = &status.stx.stx_atime;
    } else if (attribute == TimeAttribute::Created) {
        if (status.source != StatusSource::Extended || !status.has_birth_time()) return false;
        t = &status.stx.stx_btime;
    }
    if (t->tv_nsec >= 1000000000u) return false;
    time = SystemTime{t->tv_sec, t->tv_nsec};
    return true;
}

// The time that attribute names, or the error with its context ("Failed getting ... time")
// over the cause.
inline Result<SystemTime> read_time_attribute(TimeAttribute attribute, const FileStatus& status) {
    SystemTime time;
    if (try_read_time_attribute(attribute, status, time)) return time;
    return read_time_attribute_checked(attribute, status);
}

// The debug line for an entry whose status cannot be read: "Could not get metadata for path
// '...': IO error for operation on ...: <system text> (os error N)". Formats nothing unless
// debug lines are enabled.
void log_status_failure(std::string_view path, int errnum);

}  // namespace mordavine
