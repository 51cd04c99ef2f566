// Test support for the tests of the walk (search, stress, mpi): configurations, deep trees made
// and removed through handles (their paths are far longer than PATH_MAX).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/cfg.hpp"
#include "base/log.hpp"
#include "support/child.hpp"
#include "support/log_capture.hpp"

namespace mordavine::testing {

inline void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

inline Cfg make_cfg(std::vector<std::string> startdirs, ResultOrder order = ResultOrder::Youngest,
                    std::uint64_t number = 10) {
    Cfg cfg;
    cfg.startdirs = std::move(startdirs);
    cfg.result_order = order;
    cfg.number = number;
    cfg.time_attribute = TimeAttribute::Modified;
    return cfg;
}

inline Regex compile_regex(const std::string& source) {
    RE2::Options options;
    options.set_log_errors(false);
    auto compiled = std::make_shared<const RE2>(source, options);
    check(compiled->ok(), "regex " + source);
    return Regex{source, compiled};
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The number of descriptors this process has open.
inline std::size_t open_descriptor_count() {
    DIR* dir = ::opendir("/proc/self/fd");
    check(dir != nullptr, "opendir /proc/self/fd");
    std::size_t count = 0;
    while (const dirent* d = ::readdir(dir))
        if (d->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count - 1;  // the listing's own descriptor
}

// What each descriptor of this process refers to, one "fd -> target" per line: what a test of
// a handle bound says when the bound is passed.
inline std::string open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    check(dir != nullptr, "opendir /proc/self/fd");
    std::string text;
    while (const dirent* d = ::readdir(dir)) {
        if (d->d_name[0] == '.') continue;
        char target[4096];
        const ssize_t n = ::readlinkat(::dirfd(dir), d->d_name, target, sizeof target - 1);
        text += std::string(d->d_name) + " -> " +
                (n >= 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") + "\n";
    }
    ::closedir(dir);
    return text;
}

// Makes a chain of `depth` directories named `name` below dir, holding a handle only to the
// deepest made so far. Calls at_level(fd, level) in each new directory (level 1 = first).
inline void make_chain(const std::string& dir, std::size_t depth, const char* name,
                       const std::function<void(int, std::size_t)>& at_level = {}) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(fd >= 0, "open " + dir);
    for (std::size_t level = 1; level <= depth; ++level) {
        check(::mkdirat(fd, name, 0755) == 0, "mkdirat");
        const int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        check(next >= 0, "openat");
        ::close(fd);
        fd = next;
        if (at_level) at_level(fd, level);
    }
    ::close(fd);
}

inline void make_file_at(int dir_fd, const char* name, long long mtime_sec, long mtime_nsec,
                         off_t size = 0) {
    const int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, std::string("create ") + name);
    if (size > 0) check(::ftruncate(fd, size) == 0, "ftruncate");
    const timespec times[2] = {{static_cast<time_t>(mtime_sec), mtime_nsec},
                               {static_cast<time_t>(mtime_sec), mtime_nsec}};
    check(::futimens(fd, times) == 0, "futimens");
    ::close(fd);
}

// Removes everything below path (not path itself) using one or two handles at a time, so that
// trees deeper than PATH_MAX go too.
inline void remove_contents_by_handles(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<std::string> names;  // the way down from path
    for (;;) {
        ::fchmod(fd, 0700);
        DIR* dir = ::fdopendir(::dup(fd));
        std::string subdir;
        std::vector<std::string> files;
        while (const dirent* d = ::readdir(dir)) {
            const std::string name = d->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                if (subdir.empty()) subdir = name;
            } else {
                files.push_back(name);
            }
        }
        ::closedir(dir);
        for (const std::string& name : files) ::unlinkat(fd, name.c_str(), 0);
        if (!subdir.empty()) {
            ::fchmodat(fd, subdir.c_str(), 0700, 0);
            const int next = ::openat(fd, subdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (next >= 0) {
                ::close(fd);
                fd = next;
                names.push_back(subdir);
                continue;
            }
            ::unlinkat(fd, subdir.c_str(), AT_REMOVEDIR);  // cannot enter: best effort
        }
        if (names.empty()) break;
        const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        if (parent < 0) return;
        fd = parent;
        ::unlinkat(fd, names.back().c_str(), AT_REMOVEDIR);
        names.pop_back();
    }
    ::close(fd);
}

// A scratch directory for very deep trees: in memory (/dev/shm) where there is one, since
// creating and removing 100,000 directories on a shared disk is slow. Emptied through handles.
class DeepScratch {
  public:
    DeepScratch() {
        struct stat st {};
        std::string base =
            ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0
                ? "/dev/shm"
                : (std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp");
        std::string templ = base + "/mordavine-deep-XXXXXX";
        check(::mkdtemp(templ.data()) != nullptr, "mkdtemp");
        path_ = templ;
    }
    ~DeepScratch() {
        remove_contents_by_handles(path_);
        ::rmdir(path_.c_str());
    }
    DeepScratch(const DeepScratch&) = delete;
    DeepScratch& operator=(const DeepScratch&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

inline void write_text(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace mordavine::testing
