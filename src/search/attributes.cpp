// File attributes: one statx per status (fstatat only where statx is missing) and the checked
// reading of the chosen time. Invariant: a status is never read through a path from the start
// directory, only relative to the handle of the directory that holds the entry.
#include "search/attributes.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "driver/log.hpp"
#include "driver/plain_text.hpp"

namespace mordavine {

namespace {

// Set once statx answers ENOSYS; from then on every query takes the classic path.
bool statx_missing = false;

RawTime raw_time(const statx_timestamp& t) { return RawTime{t.tv_sec, t.tv_nsec}; }

// The classic query reports the nanoseconds as a signed long; reading it as unsigned makes a
// negative value fail the range check as well.
RawTime raw_time(const timespec& t) {
    return RawTime{static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint64_t>(t.tv_nsec)};
}

int query_classic(int dir_fd, const char* name, int flags, FileStatus& status) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, flags) != 0) return errno;
    status.size = static_cast<std::uint64_t>(st.st_size);
    status.ino = st.st_ino;
    status.dev = st.st_dev;
    status.atime = raw_time(st.st_atim);
    status.mtime = raw_time(st.st_mtim);
    status.btime = RawTime{};
    status.mode = st.st_mode;
    status.has_birth_time = false;
    status.source = StatusSource::Classic;
    return 0;
}

int query(int dir_fd, const char* name, int flags, unsigned mask, FileStatus& status) {
    if (!statx_missing) {
        struct statx stx;
        if (::statx(dir_fd, name, flags | AT_NO_AUTOMOUNT, mask, &stx) == 0) {
            status.size = stx.stx_size;
            status.ino = stx.stx_ino;
            status.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
            status.atime = raw_time(stx.stx_atime);
            status.mtime = raw_time(stx.stx_mtime);
            status.btime = raw_time(stx.stx_btime);
            status.mode = stx.stx_mode;
            status.has_birth_time = (stx.stx_mask & STATX_BTIME) != 0;
            status.source = StatusSource::Extended;
            return 0;
        }
        if (errno != ENOSYS) return errno;
        statx_missing = true;
    }
    return query_classic(dir_fd, name, flags, status);
}

Result<SystemTime> checked(RawTime t, const char* context) {
    if (t.tv_nsec >= 1000000000u)
        return RunError::with_context(context, RunError::from_message("invalid timestamp"));
    return SystemTime{t.tv_sec, static_cast<std::uint32_t>(t.tv_nsec)};
}

}  // namespace

bool FileStatus::is_directory() const { return S_ISDIR(mode); }
bool FileStatus::is_symlink() const { return S_ISLNK(mode); }

unsigned status_mask_for(TimeAttribute attribute) {
    unsigned mask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_INO;
    switch (attribute) {
        case TimeAttribute::Accessed: return mask | STATX_ATIME;
        case TimeAttribute::Created: return mask | STATX_BTIME;
        case TimeAttribute::Modified:
        case TimeAttribute::Unset: return mask | STATX_MTIME;
    }
    return mask | STATX_MTIME;
}

int query_status(int dir_fd, const char* name, unsigned mask, FileStatus& status) {
    return query(dir_fd, name, AT_SYMLINK_NOFOLLOW, mask, status);
}

int query_status_following(int dir_fd, const char* name, unsigned mask, FileStatus& status) {
    return query(dir_fd, name, 0, mask, status);
}

Result<SystemTime> read_time_attribute(TimeAttribute attribute, const FileStatus& status) {
    switch (attribute) {
        case TimeAttribute::Accessed: return checked(status.atime, "Failed getting accessed time");
        case TimeAttribute::Created: {
            const char* context = "Failed getting created time";
            if (status.source == StatusSource::Classic)
                return RunError::with_context(
                    context, RunError::from_message("creation time is not available on this platform currently"));
            if (!status.has_birth_time)
                return RunError::with_context(
                    context, RunError::from_message("creation time is not available for the filesystem"));
            return checked(status.btime, context);
        }
        case TimeAttribute::Modified:
        case TimeAttribute::Unset: break;
    }
    return checked(status.mtime, "Failed getting modified time");
}

void log_status_failure(std::string_view path, int errnum) {
    if (!log_enabled(LogLevel::Debug)) return;
    std::string scratch;
    const std::string_view text = plain_text(path, scratch);
    log_debug("Could not get metadata for path '{}': IO error for operation on {}: {}", text, text,
              os_error_text(errnum));
}

}  // namespace mordavine
