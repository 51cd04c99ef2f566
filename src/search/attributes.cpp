// File attributes: the checked reading of the chosen time, and the debug line of a status that
// cannot be read. Invariant: every failure carries its context over its cause.
#include "search/attributes.hpp"

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/log.hpp"
#include "base/plain_text.hpp"

namespace mordavine {

namespace {

Result<SystemTime> checked(const statx_timestamp& t, const char* context) {
    // A full second is already out of range: 999999999 passes, 1000000000 is refused. Seconds are
    // not tested, so a time before 1970, with negative seconds, is accepted.
    if (t.tv_nsec >= 1000000000u)
        return RunError::with_context(context, RunError::from_message("invalid timestamp"));
    return SystemTime{t.tv_sec, t.tv_nsec};
}

}  // namespace

unsigned status_mask_for(TimeAttribute attribute) {
    const unsigned mask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_INO;
    switch (attribute) {
        case TimeAttribute::Accessed:
            return mask | STATX_ATIME;
        case TimeAttribute::Created:
            return mask | STATX_BTIME;
        case TimeAttribute::Modified:
        case TimeAttribute::Unset:
            return mask | STATX_MTIME;
    }
    // Reached only by a value outside the enumerators, which is treated as the modification time,
    // as read_time_attribute_checked does after its own switch.
    return mask | STATX_MTIME;
}

// Where try_read_time_attribute answers every failure with the same false, this tells the causes
// apart.
Result<SystemTime> read_time_attribute_checked(TimeAttribute attribute, const FileStatus& status) {
    switch (attribute) {
        case TimeAttribute::Accessed:
            return checked(status.stx.stx_atime, "Failed getting accessed time");
        case TimeAttribute::Created: {
            const char* context = "Failed getting created time";
            // Tested before the birth time itself, so a classic status is put down to the platform
            // and not to the filesystem.
            if (status.source == StatusSource::Classic)
                return RunError::with_context(
                    context, RunError::from_message(
                                 "creation time is not available on this platform currently"));
            if (!status.has_birth_time())
                return RunError::with_context(
                    context,
                    RunError::from_message("creation time is not available for the filesystem"));
            return checked(status.stx.stx_btime, context);
        }
        case TimeAttribute::Modified:
        // Unset reads the same field that status_mask_for requests for it.
        case TimeAttribute::Unset:
            break;
    }
    return checked(status.stx.stx_mtime, "Failed getting modified time");
}

void log_status_failure(std::string_view path, int errnum) {
    if (!log_enabled(LogLevel::Debug)) return;
    // Declared outside the plain_text call because text may point into it and is used until the
    // line is logged.
    std::string scratch;
    const std::string_view text = plain_text(path, scratch);
    // The message names the path twice, so text is passed for both places. The error number comes
    // from the caller, so errno may change before this point.
    log_debug("Could not get metadata for path '{}': IO error for operation on {}: {}", text, text,
              os_error_text(errnum));
}

}  // namespace mordavine
