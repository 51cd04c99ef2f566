// Status queries: one statx per status, fstatat (converted to the same record) only where
// statx is missing. Invariant: once statx has answered ENOSYS, every later query is classic.
#include "engine/file_status.hpp"

#include <cerrno>
#include <cstring>

namespace mordavine {

namespace file_status_detail {
std::atomic<bool> statx_missing{false};
}  // namespace file_status_detail

namespace {

using file_status_detail::statx_missing;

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
    if (sys_fstatat(dir_fd, name, &st, flags) != 0) return errno;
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
        if (sys_statx(dir_fd, name, flags | AT_NO_AUTOMOUNT, mask, &status.stx) == 0) {
            status.source = StatusSource::Extended;
            return 0;
        }
        if (errno != ENOSYS) return errno;
        statx_missing = true;
    }
    return query_classic(dir_fd, name, flags, status);
}

}  // namespace

namespace file_status_detail {
int query_after_statx(int dir_fd, const char* name, int flags, FileStatus& status) {
    if (!statx_missing) {
        if (errno != ENOSYS) return errno;
        statx_missing = true;
    }
    return query_classic(dir_fd, name, flags, status);
}
}  // namespace file_status_detail

int query_status_following(int dir_fd, const char* name, unsigned mask, FileStatus& status) {
    return query(dir_fd, name, 0, mask, status);
}

}  // namespace mordavine
