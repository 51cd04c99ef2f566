// Shared directory handles: a count of holders, and the count of open handles the read-ahead
// keeps within its share. Invariant: the count of open handles includes every handle not yet
// closed, so a limit checked against it is never passed.
#include "engine/dir_handle.hpp"

#include <unistd.h>

#include "base/invariant.hpp"

namespace mordavine {

DirHandle* DirHandle::adopt(int fd, std::atomic<std::uint32_t>* open) {
    auto* handle = new DirHandle(fd, open);  // first: a failed allocation leaves fd to the caller
    if (open != nullptr) open->fetch_add(1, std::memory_order_relaxed);
    return handle;
}

int DirHandle::surrender() {
    check_always(sole_holder(), "a directory handle taken over while others hold it");
    const int fd = fd_;
    fd_ = -1;
    delete this;
    return fd;
}

DirHandle::~DirHandle() {
    if (fd_ >= 0) ::close(fd_);
    if (open_ != nullptr) open_->fetch_sub(1, std::memory_order_relaxed);
}

void DirHandle::hold() {
    const std::uint32_t before = refs_.fetch_add(1, std::memory_order_relaxed);
    check_always(before > 0, "a directory handle held after its last holder let go");
}

void DirHandle::release() {
    // Acquire-release: every use by other holders happens before the close.
    const std::uint32_t before = refs_.fetch_sub(1, std::memory_order_acq_rel);
    check_always(before > 0, "a directory handle let go of more often than it was held");
    if (before == 1) delete this;
}

}  // namespace mordavine
