// The read-ahead's handle window: how many directory handles reading ahead may keep open beside
// the walk's own, and how the walk takes them back when it needs the room. Invariant: a handle
// the walk lets go of is closed at once whenever keeping it would pass the window.
#include <sys/resource.h>
#include <algorithm>
#include <utility>

#include "base/invariant.hpp"
#include "engine/read_ahead.hpp"

namespace mordavine {

std::size_t ReadAhead::default_extra_handle_limit() {
    constexpr std::size_t kMaxExtra = 64;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kMaxExtra;
    return std::min<std::size_t>(kMaxExtra, static_cast<std::size_t>(limit.rlim_cur / 4));
}

std::size_t ReadAhead::extra_handles_locked() const {
    const std::uint32_t open = open_handles_.load(std::memory_order_relaxed);
    return open > walk_handles_ ? open - walk_handles_ : 0;
}

std::size_t ReadAhead::extra_handles() {
    MutexLock lock(mu_);
    return extra_handles_locked();
}

std::size_t ReadAhead::directories_opened_ahead() {
    MutexLock lock(mu_);
    return directories_opened_ahead_;
}

std::size_t ReadAhead::pieces_listed_ahead() {
    MutexLock lock(mu_);
    return pieces_listed_ahead_;
}

void ReadAhead::finish_listing(DirNode& frame, ListingReader& reader, std::string_view prefix) {
    walk_.check("a frame's listing finished off the walk's thread");
    MutexLock lock(mu_);
    while (!frame.ended) read_piece(frame, reader, prefix);
}

void ReadAhead::release_handle(DirNode& frame) {
    walk_.check("a frame's handle released off the walk's thread");
    MutexLock lock(mu_);
    DirHandle* const handle = std::exchange(frame.handle, nullptr);
    check_always(handle != nullptr, "a frame's handle released twice");
    count_down(walk_handles_, 1u, "frame handles below zero");
    let_go_of(*handle, 1);
}

// The walk lets go of a frame's handle (walk_holds: the holds it has on it, all let go of here
// but for a way back it keeps). Work still on it (queries queued or running, a child being
// opened from it, a piece being listed) keeps it open beyond the walk's frames: where that
// passes the window, the walk runs the queued queries itself and waits for the rest first, so
// the window is never passed. No new work comes to it: the frame holds it no more.
void ReadAhead::let_go_of(DirHandle& handle, std::uint32_t walk_holds) {
    // Openings under way will each hold a handle too (the window counts them when they begin).
    if (extra_handles_locked() + opening_ > extra_limit_) {
        while (handle.holders() > walk_holds) {
            mu_.unlock();
            pool_.drain(&handle);
            mu_.lock();
            if (handle.holders() > walk_holds) wait_walk();
        }
    }
    handle.release();
}

bool ReadAhead::give_back_handles() {
    walk_.check("handles given back off the walk's thread");
    if (alone_) return false;  // a walk alone keeps no handle but its frames'
    ++given_back_;
    const std::uint32_t before = open_handles_.load(std::memory_order_relaxed);
    bool shared = false;
    {
        MutexLock lock(mu_);
        // Every node read ahead hangs below a frame: drop them all, and open fewer from now on.
        for (NodeMark* mark = root_ != nullptr ? &root_->begin : nullptr; mark != nullptr;) {
            DirNode& node = *mark->node;
            NodeMark* next = mark->next;
            if (!mark->is_end && !node.walk_owned()) {
                next = node.end.next;
                for (ListingBlock* block = node.parent->first; block != nullptr;
                     block = block->next)
                    for (std::uint32_t i = 0; i < block->count; ++i)
                        if (block->entries()[i].child == &node) block->entries()[i].child = nullptr;
                child_gone(node);
                drop(node);
            }
            mark = next;
        }
        // Helpers may take the room given back before the walk's opening does: while they
        // still had a share, the walk tries again, and their share halves each time.
        shared = read_ahead_limit_ > 0 || chain_limit_ > 0;
        read_ahead_limit_ /= 2;
        chain_limit_ /= 2;
        wait_for_helpers();
    }
    pool_.drain(nullptr);
    return open_handles_.load(std::memory_order_relaxed) < before || shared;
}

}  // namespace mordavine
