// File attributes: the fields a status query asks for, and the time and size of a status.
// Invariant: a time is handed on only when its nanoseconds are in range and, for the birth
// time, when the query reported one.
#pragma once

#include <string_view>

#include "base/cfg.hpp"
#include "base/run_error.hpp"
#include "base/system_time.hpp"
#include "engine/file_status.hpp"

namespace mordavine {

// The fields that a status query asks for: type, mode, size, inode and the one time the run
// ranks or carries (the birth time only for Created).
unsigned status_mask_for(TimeAttribute attribute);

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
