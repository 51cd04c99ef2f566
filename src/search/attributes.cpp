// File attributes: one statx per status (fstatat only where statx is missing) and the checked
// reading of the chosen time. Invariant: a status is never read through a path from the start
// directory, only relative to the handle of the directory that holds the entry.
#include "search/attributes.hpp"

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <string>

#include "driver/log.hpp"
#include "driver/plain_text.hpp"

namespace mordavine {

namespace attributes_detail {
bool statx_missing = false;
}  // namespace attributes_detail

namespace {

using attributes_detail::statx_missing;

// A classic time in the extended form. Nanoseconds outside 0..999999999 (a negative one
// included) become a value that fails the range check just the same.
statx_timestamp extended_time(const timespec& t) {
    statx_timestamp out{};
    out.tv_sec = static_cast<std::int64_t>(t.tv_sec);
    out.tv_nsec = t.tv_nsec >= 0 && t.tv_nsec < 1000000000 ? static_cast<std::uint32_t>(t.tv_nsec)
                                                           : UINT32_MAX;
    return out;
}

int query_classic(int dir_fd, const char* name, int flags, FileStatus& status) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, flags) != 0) return errno;
    std::memset(&status.stx, 0, sizeof status.stx);
    status.stx.stx_mask = STATX_BASIC_STATS;
    status.stx.stx_mode = static_cast<std::uint16_t>(st.st_mode);
    status.stx.stx_size = static_cast<std::uint64_t>(st.st_size);
    status.stx.stx_ino = st.st_ino;
    status.stx.stx_dev_major = major(st.st_dev);
    status.stx.stx_dev_minor = minor(st.st_dev);
    status.stx.stx_atime = extended_time(st.st_atim);
    status.stx.stx_mtime = extended_time(st.st_mtim);
    status.source = StatusSource::Classic;
    return 0;
}

int query(int dir_fd, const char* name, int flags, unsigned mask, FileStatus& status) {
    if (!statx_missing) {
        if (::statx(dir_fd, name, flags | AT_NO_AUTOMOUNT, mask, &status.stx) == 0) {
            status.source = StatusSource::Extended;
            return 0;
        }
        if (errno != ENOSYS) return errno;
        statx_missing = true;
    }
    return query_classic(dir_fd, name, flags, status);
}

Result<SystemTime> checked(const statx_timestamp& t, const char* context) {
    if (t.tv_nsec >= 1000000000u)
        return RunError::with_context(context, RunError::from_message("invalid timestamp"));
    return SystemTime{t.tv_sec, t.tv_nsec};
}

}  // namespace

namespace attributes_detail {
int query_after_statx(int dir_fd, const char* name, int flags, FileStatus& status) {
    if (!statx_missing) {
        if (errno != ENOSYS) return errno;
        statx_missing = true;
    }
    return query_classic(dir_fd, name, flags, status);
}
}  // namespace attributes_detail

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
    return mask | STATX_MTIME;
}

int query_status_following(int dir_fd, const char* name, unsigned mask, FileStatus& status) {
    return query(dir_fd, name, 0, mask, status);
}

Result<SystemTime> read_time_attribute_checked(TimeAttribute attribute, const FileStatus& status) {
    switch (attribute) {
        case TimeAttribute::Accessed:
            return checked(status.stx.stx_atime, "Failed getting accessed time");
        case TimeAttribute::Created: {
            const char* context = "Failed getting created time";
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
        case TimeAttribute::Unset:
            break;
    }
    return checked(status.stx.stx_mtime, "Failed getting modified time");
}

void log_status_failure(std::string_view path, int errnum) {
    if (!log_enabled(LogLevel::Debug)) return;
    std::string scratch;
    const std::string_view text = plain_text(path, scratch);
    log_debug("Could not get metadata for path '{}': IO error for operation on {}: {}", text, text,
              os_error_text(errnum));
}

}  // namespace mordavine
