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
    if (shared == depth && handles_.back() != nullptr) return true;
    if (before_opening_) before_opening_(item.path);
    // The item's own levels, still to be opened: the shared ones closed meanwhile are opened
    // again with them, from the deepest one still open.
    Components names(item.path, startdirs_.at(item.place[0]));
    for (std::size_t level = 1; level < shared; ++level) names.next();
    for (std::size_t level = shared; level < depth; ++level) {
        const std::string_view name = level == 0 ? startdirs_[item.place[0]] : names.next();
        if (name.empty()) internal_failure("work item path shorter than its place");
        checked_.push(name);
        handles_.push_back(nullptr);
        expected_.push_back(item.identities[level]);
        identities_.emplace_back();
        portable_.emplace_back();
        place_.push_back(item.place[level]);
    }
    if (!names.next().empty()) internal_failure("work item path longer than its place");
    std::size_t failed = 0;
    int error = 0;
    if (checked_.reach(depth - 1, failed, error) >= 0) return true;
    cut(failed);  // the trail ends above the first level that is not where it was
    return false;
}

int DirectoryTrail::take_handle() {
    DirHandle* const handle = std::exchange(handles_.back(), nullptr);
    if (handle == nullptr) return -1;
    checked_.lost();
    return handle->surrender();
}

// Levels from the start down that are the item's own: the same place, hence the same name in
// the same listing, and the same directory.
std::size_t DirectoryTrail::shared_levels(const WorkItem& item) const {
    const std::size_t most = std::min(handles_.size(), item.place.size());
    std::size_t shared = 0;
    while (shared < most && place_[shared] == item.place[shared] &&
           portable_[shared] == item.identities[shared] && item.identities[shared].known())
        ++shared;
    return shared;
}

// Whether found is the level the item expects, as the levels above it are on this host; it is
// the level's identity from now on.
bool DirectoryTrail::expected(std::size_t level, const struct stat& found, int& error) {
    error = 0;
    const DirectoryIdentity identity{found.st_dev, found.st_ino};
    const std::span<const DirectoryIdentity> above(identities_.data(), level);
    if (!is_expected_level(expected_[level], identity, above)) return false;
    identities_[level] = identity;
    // Most levels share their parent's device; only a mount crossing is looked up.
    std::size_t device_level = level;
    if (level > 0 && identities_[level - 1].dev == identity.dev) {
        device_level = portable_[level - 1].device_level;
    } else {
        for (std::size_t j = 0; j < level; ++j)
            if (identities_[j].dev == identity.dev) {
                device_level = j;
                break;
            }
    }
    portable_[level] = {identity.ino, static_cast<std::uint32_t>(device_level)};
    return true;
}

void DirectoryTrail::close(std::size_t level) {
    std::exchange(handles_[level], nullptr)->release();
}

void DirectoryTrail::cut(std::size_t depth) {
    for (std::size_t level = depth; level < handles_.size(); ++level) {
        if (handles_[level] == nullptr) continue;
        close(level);
        checked_.lost();
    }
    checked_.cut(depth);
    handles_.resize(std::min(handles_.size(), depth));
    expected_.resize(handles_.size());
    identities_.resize(handles_.size());
    portable_.resize(handles_.size());
    if (place_.size() > depth) place_.resize(depth);
}

}  // namespace mordavine
