// Reaching a closed level again, one checked name at a time, and keeping the levels' handles
// within their bound. Invariant: only the start is opened by a path that may follow a link;
// below it every opening is relative to a checked handle, refuses a link, and is checked.
#include "engine/checked_path.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "base/invariant.hpp"
#include "engine/system_calls.hpp"

namespace mordavine {

namespace {

constexpr int kStartFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kBelowStartFlags = kStartFlags | O_NOFOLLOW;

}  // namespace

// Longer paths than PATH_MAX a piece at a time, each piece ending at a separator.
int open_start_directory(std::string_view path) {
    if (path.size() < PATH_MAX) return sys_open(std::string(path).c_str(), kStartFlags);
    int fd = AT_FDCWD;
    std::size_t begin = 0;
    while (begin < path.size()) {
        std::size_t end = path.size();
        if (end - begin >= PATH_MAX) {
            end = path.rfind('/', begin + PATH_MAX - 2);
            if (end == std::string_view::npos || end < begin) {
                if (fd != AT_FDCWD) ::close(fd);
                errno = ENAMETOOLONG;
                return -1;
            }
            end += 1;
        }
        const std::string piece(path.substr(begin, end - begin));
        const int next = sys_openat(fd, piece.c_str(), kStartFlags);
        const int saved = errno;
        if (fd != AT_FDCWD) ::close(fd);
        errno = saved;
        if (next < 0) return -1;
        fd = next;
        begin = end;
    }
    return fd;
}

int CheckedPath::Levels::open_at(int dir_fd, const char* name, int flags) {
    return sys_openat(dir_fd, name, flags);
}

void CheckedPath::push(std::string_view name) {
    if (!ends_.empty() && (path_.empty() || path_.back() != '/')) path_ += '/';
    begins_.push_back(path_.size());
    path_.append(name);
    ends_.push_back(path_.size());
    way_backs_.push_back(nullptr);
}

void CheckedPath::cut(std::size_t depth) {
    while (ends_.size() > depth) {
        drop_way_back(ends_.size() - 1);
        begins_.pop_back();
        ends_.pop_back();
        way_backs_.pop_back();
    }
    path_.resize(depth == 0 ? 0 : ends_[depth - 1]);
    lowest_open_ = std::min(lowest_open_, depth);
    if (depth == 0) open_ = 0;
}

void CheckedPath::gained(std::size_t level) {
    ++open_;
    lowest_open_ = std::min(lowest_open_, level);
}

void CheckedPath::keep_way_back(std::size_t level, DirHandle* handle) {
    drop_way_back(level);
    way_backs_[level] = handle;
    ++open_;
    lowest_open_ = std::min(lowest_open_, level);
}

void CheckedPath::drop_way_back(std::size_t level) {
    if (way_backs_[level] == nullptr) return;
    std::exchange(way_backs_[level], nullptr)->release();
    --open_;
}

// From the lowest level that may hold a handle up: the levels passed hold none, and one gains a
// handle again only where the caller says so, so a whole walk passes each level here once.
void CheckedPath::make_room() {
    if (open_ < kMaxOpenDirectories) return;
    const std::size_t deepest = depth() - 1;
    std::size_t oldest = std::max(std::min(lowest_open_, deepest), pinned_);
    while (oldest < deepest && levels_.fd(oldest) < 0 && way_backs_[oldest] == nullptr) ++oldest;
    check_always(oldest < deepest, "no level below the deepest holds a handle to close");
    lowest_open_ = oldest + 1;
    if (levels_.fd(oldest) < 0) {
        drop_way_back(oldest);  // reopened by name instead, should it be needed
        return;
    }
    levels_.close(oldest);
    --open_;
}

int CheckedPath::reach(std::size_t level, std::size_t& failed, int& error) {
    if (const int fd = levels_.fd(level); fd >= 0) return fd;
    error = 0;
    if (way_backs_[level] != nullptr) {
        const int fd = open_checked(way_backs_[level]->fd(), "..", kStartFlags, level, error);
        drop_way_back(level);
        if (fd >= 0) {
            levels_.adopt(level, fd);
            gained(level);
            return fd;
        }
    }
    if (keep_ == Keep::Deepest) make_room();
    std::size_t first = level;
    while (first > 0 && levels_.fd(first - 1) < 0) --first;
    int base = first > 0 ? levels_.fd(first - 1) : AT_FDCWD;
    for (std::size_t i = first; i <= level; ++i) {
        name_.assign(path_, begins_[i], ends_[i] - begins_[i]);
        // The start is opened as typed, link included; nothing below it follows a link.
        const int fd =
            open_checked(base, name_.c_str(), i == 0 ? kStartFlags : kBelowStartFlags, i, error);
        if (keep_ == Keep::Deepest && i > first) ::close(base);  // only a step on the way
        if (fd < 0) {
            failed = i;
            return -1;
        }
        if (keep_ == Keep::Every || i == level) {
            if (keep_ == Keep::Every) make_room();
            levels_.adopt(i, fd);
            gained(i);
        }
        base = fd;
    }
    return base;
}

// Opens name relative to base and checks that it is the directory the level records; -1 with
// error set otherwise.
int CheckedPath::open_checked(int base, const char* name, int flags, std::size_t level,
                              int& error) {
    if (!levels_.checkable(level, error)) return -1;
    // A start longer than a path may be goes a piece at a time.
    const bool long_start = base == AT_FDCWD && std::string_view(name).size() >= PATH_MAX;
    const int fd = long_start ? open_start_directory(name) : levels_.open_at(base, name, flags);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st {};
    if (sys_fstat(fd, &st) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    if (!levels_.expected(level, st, error)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace mordavine
