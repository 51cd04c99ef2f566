// A test file system: a read-only view of a source directory through FUSE, each request answered
// after a chosen delay, with the kernel's caches off, so that its statuses and listings are
// round trips as on a network file system. Invariant: every name, type, size and time it shows
// is the source's own, read without following links, so a walk of it ranks as one of the source.
//
// Usage: mordavine-test-fs SOURCE MOUNTPOINT [DELAY_MICROSECONDS]  (stays in the foreground;
// unmount with fusermount3 -u MOUNTPOINT or by ending it)
#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string source;
std::chrono::microseconds delay{0};

// The source path behind a path of the mount (which always begins with a slash).
std::string behind(const char* path) {
    return source + path;
}

void round_trip() {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

void* view_init(fuse_conn_info*, fuse_config* config) {
    // Every status and every lookup goes to this process, as to a server that caches nothing.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->use_ino = 1;  // the source's inode numbers, so that identities stay stable
    return nullptr;
}

int view_getattr(const char* path, struct stat* st, fuse_file_info*) {
    round_trip();
    return ::lstat(behind(path).c_str(), st) == 0 ? 0 : -errno;
}

int view_readlink(const char* path, char* buffer, std::size_t size) {
    round_trip();
    const ssize_t n = ::readlink(behind(path).c_str(), buffer, size - 1);
    if (n < 0) return -errno;
    buffer[n] = '\0';
    return 0;
}

int view_opendir(const char* path, fuse_file_info* info) {
    round_trip();
    DIR* dir = ::opendir(behind(path).c_str());
    if (dir == nullptr) return -errno;
    info->fh = reinterpret_cast<std::uintptr_t>(dir);
    return 0;
}

int view_readdir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* info,
                 fuse_readdir_flags) {
    round_trip();
    DIR* dir = reinterpret_cast<DIR*>(info->fh);
    ::rewinddir(dir);
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        st.st_ino = entry->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        // The whole listing at once (offset 0): the library serves it in pieces.
        if (fill(buffer, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
    }
    return errno != 0 ? -errno : 0;
}

int view_releasedir(const char*, fuse_file_info* info) {
    ::closedir(reinterpret_cast<DIR*>(info->fh));
    return 0;
}

int view_statfs(const char* path, struct statvfs* st) {
    round_trip();
    return ::statvfs(behind(path).c_str(), st) == 0 ? 0 : -errno;
}

int view_access(const char* path, int mode) {
    round_trip();
    return ::access(behind(path).c_str(), mode) == 0 ? 0 : -errno;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s SOURCE MOUNTPOINT [DELAY_MICROSECONDS]\n", argv[0]);
        return 2;
    }
    char* resolved = ::realpath(argv[1], nullptr);
    if (resolved == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    source = resolved;
    std::free(resolved);
    if (argc == 4) delay = std::chrono::microseconds(std::strtoll(argv[3], nullptr, 10));
    fuse_operations operations{};
    operations.init = view_init;
    operations.getattr = view_getattr;
    operations.readlink = view_readlink;
    operations.opendir = view_opendir;
    operations.readdir = view_readdir;
    operations.releasedir = view_releasedir;
    operations.statfs = view_statfs;
    operations.access = view_access;
    // Foreground, read-only, open to every user (tests drop privileges), the kernel checking
    // permissions from the statuses shown, as a network file system's client does.
    char name[] = "mordavine-test-fs";
    char foreground[] = "-f";
    char options_flag[] = "-o";
    char options[] = "ro,allow_other,default_permissions,fsname=mordavine-test-fs,max_threads=64";
    char* fuse_argv[] = {name, foreground, options_flag, options, argv[2], nullptr};
    return fuse_main(5, fuse_argv, &operations, nullptr);
}
