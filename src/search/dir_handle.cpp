// Shared directory handles: a count of holders, and the count of open handles the read-ahead
// keeps within its share. Invariant: the count of open handles includes every handle not yet
// closed, so a limit checked against it is never passed.
#include "search/dir_handle.hpp"

#include <unistd.h>

namespace mordavine {

DirHandle* DirHandle::adopt(int fd, std::atomic<std::uint32_t>* open) {
    if (open != nullptr) open->fetch_add(1, std::memory_order_relaxed);
    return new DirHandle(fd, open);
}

DirHandle::~DirHandle() {
    ::close(fd_);
    if (open_ != nullptr) open_->fetch_sub(1, std::memory_order_relaxed);
}

void DirHandle::release() {
    // Acquire-release: every use by other holders happens before the close.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace mordavine
