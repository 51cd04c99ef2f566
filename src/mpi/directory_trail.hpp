// DirectoryTrail: the handles of the directories from a start down to the one this process
// works on, and the way to any work item's directory from them.
// Invariant: every handle on the trail is of the directory its item recorded (inode and device
// checked wherever known, the device as the levels above it have it on this host), reached from the
// start as typed one name at a time without following a link, so nothing opened through the trail
// lies outside the start's tree.
//
//   level    0: the start      1 .. k-1          k: the item's directory
//   handle   open or closed    open or closed    open, until taken by the walk of the item
//
// An item keeps the levels it shares with the trail (same place, same identity), drops the
// rest, and opens its own from the deepest kept handle, or from the start when none is open.
// At most kTrailHandles stay open: beyond that the shallowest is closed, and reopened by name
// from the one above it (or the start) when an item needs it again.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "mpi/work_item.hpp"

namespace mordavine {

inline constexpr std::size_t kTrailHandles = 10;

// Opens a start directory as typed, links included, by a path of any length. Returns the handle
// or -1 with errno set.
int open_start_directory(const std::string& path);

class DirectoryTrail {
  public:
    // startdirs: the start directories as typed, by index (an item's first place).
    explicit DirectoryTrail(const std::vector<std::string>& startdirs) : startdirs_(startdirs) {}
    ~DirectoryTrail() { cut(0); }
    DirectoryTrail(const DirectoryTrail&) = delete;
    DirectoryTrail& operator=(const DirectoryTrail&) = delete;

    // Makes item's directory the deepest level. False when it, or a directory on the way to it,
    // cannot be opened or is not the one recorded: the trail then ends above it.
    bool reach(const WorkItem& item);

    // The deepest level's handle, valid after reach returned true until the next reach; or
    // taken over by the caller, who closes it (the level is reopened should an item need it).
    int handle() const { return levels_.back().fd; }
    int take_handle();
    // The identity of each level on this host, the start first.
    std::span<const DirectoryIdentity> identities() const { return identities_; }

    // For tests: called with an item's path just before its directory is opened (not when it
    // is on the trail already), so a test can change the tree at that very moment.
    void set_before_opening(std::function<void(const std::string&)> hook) {
        before_opening_ = std::move(hook);
    }

  private:
    struct Level {
        int fd = -1;  // -1: closed to keep the number of handles down, or taken
    };

    std::size_t shared_levels(const WorkItem& item) const;
    bool take_level(int fd, const LevelIdentity& expected);
    void close_level(Level& level);
    void cut(std::size_t depth);

    const std::vector<std::string>& startdirs_;
    std::vector<Level> levels_;
    std::vector<DirectoryIdentity> identities_;  // one per level
    std::vector<LevelIdentity> portable_;        // the same, as items carry them
    Place place_;                                // the deepest level's place
    std::size_t open_count_ = 0;
    std::string name_;  // the component being opened, NUL-terminated
    std::function<void(const std::string&)> before_opening_;
};

}  // namespace mordavine
