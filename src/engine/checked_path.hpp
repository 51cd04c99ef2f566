// A directory reached from a start by checked names: the levels from the start down, each with
// its path and, while it has one, a handle; the one way to open a closed level again, and the
// bound on the handles the levels keep. Invariant: a handle a level gets here is of the
// directory that level records, reached from the start as typed one name at a time with no link
// followed below the start, and at most kMaxOpenDirectories handles (ways back included) are
// open at once, the shallowest level below the deepest closed first.
//
//   level    0: the start        1 .. k-1                 k: the deepest
//   handle   open or closed      open or closed           open while in use
//   closed:  reached again from the nearest open level above (or the start as typed), every
//            directory on the way opened without following a link and checked; or through ".."
//            of its way back: the handle of the child popped last, kept on the level
//
// The walker keeps its frames' handles in their nodes (shared with its engine's helpers) and
// reaches a closed frame again through this; an MPI process keeps the trail to its work items'
// directories through it. Both say what a level must be (Levels::expected).
#pragma once

#include <sys/stat.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dir_handle.hpp"

namespace mordavine {

inline constexpr std::size_t kMaxOpenDirectories = 10;

// Opens a start directory as typed, links included, by a path of any length. Returns the handle
// or -1 with errno set.
int open_start_directory(std::string_view path);

class CheckedPath {
  public:
    // Where the levels' handles live, and what each level must be.
    class Levels {
      public:
        virtual int fd(std::size_t level) const = 0;        // -1 while the level has none
        virtual void adopt(std::size_t level, int fd) = 0;  // the level's handle from now on
        // Let the level's handle go, to keep within the bound: what is still needed from it (its
        // listing to the end, its identity) is read first.
        virtual void close(std::size_t level) = 0;
        // Whether the level can be checked once opened again; false with error when not.
        virtual bool checkable(std::size_t level, int& error) const {
            static_cast<void>(level);
            static_cast<void>(error);
            return true;
        }
        // Whether found is the directory the level records (one that records none takes it as
        // its own); false with error set otherwise (0: another directory stands there).
        virtual bool expected(std::size_t level, const struct stat& found, int& error) = 0;
        // Opens name below dir_fd (the walker has its engine give handles back when out of
        // descriptors).
        virtual int open_at(int dir_fd, const char* name, int flags);

      protected:
        ~Levels() = default;
    };
    // Which levels opened on the way to a closed one keep their handles: the deepest alone (the
    // walker: the levels above have their listings in memory), or every one (a trail whose next
    // item may share them).
    enum class Keep : std::uint8_t { Deepest, Every };

    CheckedPath(Levels& levels, Keep keep) : levels_(levels), keep_(keep) {}
    ~CheckedPath() { cut(0); }
    CheckedPath(const CheckedPath&) = delete;
    CheckedPath& operator=(const CheckedPath&) = delete;

    std::size_t depth() const { return ends_.size(); }
    // One level below the deepest: its name (for the first, the start as typed, or a root's
    // path that is never reopened: pin it).
    void push(std::string_view name);
    // Down to `depth` levels; the ways back of those cut are dropped (their own handles are the
    // caller's to let go of, lost() telling this).
    void cut(std::size_t depth);
    // The level's path: the start, then each name after one slash (none after a start that ends
    // in one).
    std::string_view path(std::size_t level) const {
        return std::string_view(path_).substr(0, ends_[level]);
    }
    // The first `levels` levels are never closed, nor reopened.
    void pin(std::size_t levels) { pinned_ = levels; }

    // A level got a handle, or lost one, by the caller's own doing.
    void gained(std::size_t level);
    void lost() { --open_; }
    // The level's way back from now on: handle, held by the caller for it (counted as open).
    void keep_way_back(std::size_t level, DirHandle* handle);
    bool has_way_back(std::size_t level) const { return way_backs_[level] != nullptr; }
    // Handles open now: the levels' and the ways back.
    std::size_t open_handles() const { return open_; }

    // Room for one more handle: at the bound, the shallowest open level below the deepest (the
    // pinned ones apart) is closed, or a way back dropped.
    void make_room();

    // The level's handle: its own, or opened again (through its way back, else by name from the
    // nearest open level above or the start). -1 when that fails: failed is then the first
    // level that is not where it was, and error its error number (0: another directory stands
    // there).
    int reach(std::size_t level, std::size_t& failed, int& error);

  private:
    int open_checked(int base, const char* name, int flags, std::size_t level, int& error);
    void drop_way_back(std::size_t level);

    Levels& levels_;
    const Keep keep_;
    std::string path_;
    std::vector<std::size_t> begins_;  // where each level's name begins in path_
    std::vector<std::size_t> ends_;    // where each level's path ends in path_
    std::vector<DirHandle*> way_backs_;
    std::size_t open_ = 0;
    std::size_t lowest_open_ = 0;  // no level below this one holds a handle
    std::size_t pinned_ = 0;
    std::string name_;  // the component being opened, NUL-terminated
};

}  // namespace mordavine
