// File attributes: the status of one entry without following links, and its time and size.
// Invariant: a status names its source (extended or classic query) so a missing birth time is
// reported with the right cause; times keep their raw nanoseconds until they are checked.
#pragma once

#include <cstdint>
#include <string_view>

#include "driver/cfg.hpp"
#include "driver/run_error.hpp"
#include "search/system_time.hpp"

namespace mordavine {

// A time as the file system stored it; tv_nsec is not yet known to be in range.
struct RawTime {
    std::int64_t tv_sec = 0;
    std::uint64_t tv_nsec = 0;
};

enum class StatusSource : std::uint8_t { Extended, Classic };

struct FileStatus {
    std::uint64_t size = 0;
    std::uint64_t ino = 0;
    std::uint64_t dev = 0;  // as makedev() combines it, comparable with stat's st_dev
    RawTime atime;
    RawTime mtime;
    RawTime btime;
    std::uint32_t mode = 0;
    bool has_birth_time = false;
    StatusSource source = StatusSource::Extended;

    bool is_directory() const;
    bool is_symlink() const;
};

// The fields that a status query asks for: type, mode, size, inode and the one time the run
// ranks or carries (the birth time only for Created).
unsigned status_mask_for(TimeAttribute attribute);

// Reads the status of name relative to the directory handle dir_fd, without following a final
// link. Returns 0 or the error number.
int query_status(int dir_fd, const char* name, unsigned mask, FileStatus& status);

// Same, following links: used for the directory rule on links and for start directories.
int query_status_following(int dir_fd, const char* name, unsigned mask, FileStatus& status);

// The time that attribute names, or the error with its context ("Failed getting ... time")
// over the cause.
Result<SystemTime> read_time_attribute(TimeAttribute attribute, const FileStatus& status);

}  // namespace mordavine

namespace mordavine {

// The debug line for an entry whose status cannot be read: "Could not get metadata for path
// '...': IO error for operation on ...: <system text> (os error N)". Formats nothing unless
// debug lines are enabled.
void log_status_failure(std::string_view path, int errnum);

}  // namespace mordavine
