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
// rest, and opens its own from the deepest kept handle, or from the start when none is open,
// through the trail's checked path (engine/checked_path.hpp), which keeps every level it opens
// within the bound on handles, the shallowest closed first and reopened by name when an item
// needs it again.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/checked_path.hpp"
#include "mpi/work_item.hpp"

namespace mordavine {

class DirectoryTrail final : private CheckedPath::Levels {
  public:
    // startdirs: the start directories as typed, by index (an item's first place).
    explicit DirectoryTrail(const std::vector<std::string>& startdirs)
        : startdirs_(startdirs), checked_(*this, CheckedPath::Keep::Every) {}
    ~DirectoryTrail() { cut(0); }
    DirectoryTrail(const DirectoryTrail&) = delete;
    DirectoryTrail& operator=(const DirectoryTrail&) = delete;

    // Makes item's directory the deepest level. False when it, or a directory on the way to it,
    // cannot be opened or is not the one recorded: the trail then ends above it.
    bool reach(const WorkItem& item);

    // The deepest level's handle, valid after reach returned true until the next reach; or
    // taken over by the caller, who closes it (the level is reopened should an item need it).
    int handle() const { return fd(handles_.size() - 1); }
    int take_handle();
    // The identity of each level on this host, the start first.
    std::span<const DirectoryIdentity> identities() const { return identities_; }

    // For tests: called with an item's path just before its directory is opened (not when it
    // is on the trail already), so a test can change the tree at that very moment.
    void set_before_opening(std::function<void(const std::string&)> hook) {
        before_opening_ = std::move(hook);
    }

  private:
    // The levels of the trail's checked path.
    int fd(std::size_t level) const override {
        return handles_[level] != nullptr ? handles_[level]->fd() : -1;
    }
    void adopt(std::size_t level, int fd) override {
        handles_[level] = DirHandle::adopt(fd, nullptr);
    }
    void close(std::size_t level) override;
    bool expected(std::size_t level, const struct stat& found, int& error) override;

    std::size_t shared_levels(const WorkItem& item) const;
    void cut(std::size_t depth);

    const std::vector<std::string>& startdirs_;
    CheckedPath checked_;
    std::vector<DirHandle*> handles_;            // one per level, null: closed, or taken
    std::vector<LevelIdentity> expected_;        // what each level must be, as the item says
    std::vector<DirectoryIdentity> identities_;  // what each level is on this host, once opened
    std::vector<LevelIdentity> portable_;        // the same, as items carry them
    Place place_;                                // the deepest level's place
    std::function<void(const std::string&)> before_opening_;
};

}  // namespace mordavine
