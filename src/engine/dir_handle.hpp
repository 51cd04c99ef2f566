// A directory handle shared by the walk and the work that runs on it (status queries, openings
// and listings on helper threads). Invariant: whoever holds a handle may use its descriptor until
// it lets go; the last holder to let go closes it, so no descriptor is closed under a user.
//
//   adopt (1 holder: a frame or a node read ahead) --hold: a queued query, an opening or listing
//   running on it, a way back--> n holders --release--> ... --last release--> closed and freed
//
// A hold on a handle nobody holds, or a release of one held by nobody, is a broken invariant
// (a descriptor closed under a user, or closed twice): the run ends as an internal failure.
#pragma once

#include <atomic>
#include <cstdint>

namespace mordavine {

class DirHandle {
  public:
    // Takes over fd with one holder, counted in *open (the handles alive) until it is closed.
    static DirHandle* adopt(int fd, std::atomic<std::uint32_t>* open);
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;

    int fd() const { return fd_; }
    // One more holder; the caller must hold it already (or own the only reference to it).
    void hold();
    // Lets go; the last holder closes the descriptor and frees the handle.
    void release();
    // The sole holder takes the descriptor over, to close it itself: the handle is freed.
    int surrender();
    // Whether the caller is the only holder (a holder's view: others can only let go meanwhile).
    bool sole_holder() const { return holders() == 1; }
    std::uint32_t holders() const { return refs_.load(std::memory_order_acquire); }

  private:
    DirHandle(int fd, std::atomic<std::uint32_t>* open) : fd_(fd), open_(open) {}
    ~DirHandle();

    std::atomic<std::uint32_t> refs_{1};
    int fd_;  // -1 once surrendered
    std::atomic<std::uint32_t>* const open_;
};

}  // namespace mordavine
