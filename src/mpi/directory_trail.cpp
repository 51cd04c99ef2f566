// Reaching a work item's directory from the trail, one checked name at a time.
// Invariant: only the start is opened by a path that may follow a link; below it every opening
// is relative to a checked handle, refuses a link, and is checked against the recorded identity.
#include "mpi/directory_trail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <utility>

#include "base/internal_failure.hpp"
#include "engine/system_calls.hpp"

namespace mordavine {

namespace {

constexpr int kStartFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kBelowStartFlags = kStartFlags | O_NOFOLLOW;

}  // namespace

// Longer paths than PATH_MAX a piece at a time, each piece ending at a separator.
int open_start_directory(const std::string& path) {
    if (path.size() < PATH_MAX) return sys_open(path.c_str(), kStartFlags);
    int fd = AT_FDCWD;
    std::size_t begin = 0;
    while (begin < path.size()) {
        std::size_t end = path.size();
        if (end - begin >= PATH_MAX) {
            end = path.rfind('/', begin + PATH_MAX - 2);
            if (end == std::string::npos || end < begin) {
                if (fd != AT_FDCWD) ::close(fd);
                errno = ENAMETOOLONG;
                return -1;
            }
            end += 1;
        }
        const std::string piece = path.substr(begin, end - begin);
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

namespace {

// Where each name below the start lies in path: path is the start as typed, then the names
// of the levels, each after one separator (none after a start that ends in one).
struct Components {
    Components(const std::string& path, const std::string& start) : path_(path), at_(start.size()) {
        if (path.compare(0, start.size(), start) != 0)
            internal_failure("work item outside its start");
    }
    // The next name; empty when the path has no more.
    std::string_view next() {
        if (at_ < path_.size() && path_[at_] == '/') ++at_;
        const std::size_t end = std::min(path_.find('/', at_), path_.size());
        const std::string_view name = std::string_view(path_).substr(at_, end - at_);
        at_ = end;
        return name;
    }

  private:
    const std::string& path_;
    std::size_t at_;
};

}  // namespace

bool DirectoryTrail::reach(const WorkItem& item) {
    const std::size_t depth = item.place.size();
    if (depth == 0 || item.identities.size() != depth)
        internal_failure("work item without its identities");
    const std::size_t shared = shared_levels(item);
    cut(shared);
    if (shared == depth && levels_.back().fd >= 0) return true;
    if (before_opening_) before_opening_(item.path);
    // From the deepest shared level still open; the closed ones below it are opened again.
    std::size_t from = shared;
    while (from > 0 && levels_[from - 1].fd < 0) --from;
    cut(from);
    Components names(item.path, startdirs_.at(item.place[0]));
    for (std::size_t level = 1; level < from; ++level) names.next();
    for (std::size_t level = from; level < depth; ++level) {
        bool opened = false;
        if (level == 0) {
            opened =
                take_level(open_start_directory(startdirs_[item.place[0]]), item.identities[0]);
        } else {
            name_ = names.next();
            if (name_.empty()) internal_failure("work item path shorter than its place");
            opened = take_level(sys_openat(levels_.back().fd, name_.c_str(), kBelowStartFlags),
                                item.identities[level]);
        }
        if (!opened) return false;
        place_.push_back(item.place[level]);
    }
    if (!names.next().empty()) internal_failure("work item path longer than its place");
    return true;
}

int DirectoryTrail::take_handle() {
    Level& level = levels_.back();
    if (level.fd >= 0) --open_count_;
    return std::exchange(level.fd, -1);
}

// Levels from the start down that are the item's own: the same place, hence the same name in
// the same listing, and the same directory.
std::size_t DirectoryTrail::shared_levels(const WorkItem& item) const {
    const std::size_t most = std::min(levels_.size(), item.place.size());
    std::size_t shared = 0;
    while (shared < most && place_[shared] == item.place[shared] &&
           portable_[shared] == item.identities[shared] && item.identities[shared].known())
        ++shared;
    return shared;
}

// Takes fd (or -1 with errno set) as the next level when it is the expected directory; an
// unknown identity is taken from the handle.
bool DirectoryTrail::take_level(int fd, const LevelIdentity& expected) {
    if (fd < 0) return false;
    struct stat st {};
    if (sys_fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    const DirectoryIdentity found{st.st_dev, st.st_ino};
    if (!is_expected_level(expected, found, identities_)) {
        ::close(fd);
        return false;
    }
    levels_.push_back(Level{fd});
    identities_.push_back(found);
    // Most levels share their parent's device; only a mount crossing is looked up.
    std::size_t device_level = identities_.size() - 1;
    if (device_level > 0 && identities_[device_level - 1].dev == found.dev) {
        device_level = portable_.back().device_level;
    } else {
        for (std::size_t j = 0; j < device_level; ++j)
            if (identities_[j].dev == found.dev) {
                device_level = j;
                break;
            }
    }
    portable_.push_back({found.ino, static_cast<std::uint32_t>(device_level)});
    if (++open_count_ > kTrailHandles) {
        for (Level& level : levels_) {
            if (level.fd < 0) continue;
            close_level(level);
            break;
        }
    }
    return true;
}

void DirectoryTrail::close_level(Level& level) {
    if (level.fd < 0) return;
    ::close(level.fd);
    --open_count_;
    level = Level{};
}

void DirectoryTrail::cut(std::size_t depth) {
    while (levels_.size() > depth) {
        close_level(levels_.back());
        levels_.pop_back();
        identities_.pop_back();
        portable_.pop_back();
    }
    if (place_.size() > depth) place_.resize(depth);
}

}  // namespace mordavine
