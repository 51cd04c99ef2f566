// The system calls of the walker and the attributes, behind a thin seam so that a test can make
// the N-th call of one kind fail with a chosen error number, or count the calls. Invariant:
// unless a test has armed the seam, each wrapper is the plain call after one well-predicted
// branch on a flag that is never set in the program.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <atomic>
#include <cstdint>
#include <new>

namespace mordavine {

// ThreadStart is the start of a helper thread, which fails as pthread_create does when a process
// or thread limit is reached; HelperAllocation is an allocation a helper thread makes for its
// work (a node, a handle, a reader, a listing piece), which fails by throwing std::bad_alloc.
enum class SystemCall : std::uint8_t {
    Open,
    Openat,
    Getdents,
    Fstat,
    Statx,
    Fstatat,
    ThreadStart,
    HelperAllocation,
    Count
};

// From the nth call of kind `call` (counted from 1 since the plan was made; 0: never) the call
// fails with `error` instead of being made: once, or every time from then on.
struct SystemCallFault {
    SystemCall call = SystemCall::Count;
    std::uint64_t nth = 0;
    int error = 0;
    bool from_then_on = false;
};

// For tests: arms the seam with the plan (restarting every count), or disarms it.
void plan_system_call_fault(const SystemCallFault& fault);
void clear_system_call_fault();
// Calls of that kind made or failed since the plan was made.
std::uint64_t system_call_count(SystemCall call);
// Whether a plan is armed that makes calls of this kind fail.
bool system_call_fault_planned(SystemCall call);

namespace system_calls_detail {
// Set and cleared by tests while helper threads may be running, so read atomically (acquire: a
// plan armed takes effect at the threads' next calls).
extern std::atomic<bool> armed;
// Counts the call; true, with errno set, when the plan says that it fails.
bool fails(SystemCall call);
}  // namespace system_calls_detail

inline bool seam_fails(SystemCall call) {
    return system_calls_detail::armed.load(std::memory_order_acquire) &&
           system_calls_detail::fails(call);
}

// Where a helper is about to allocate for its work: throws std::bad_alloc when the plan says so.
inline void seam_allocation() {
    if (seam_fails(SystemCall::HelperAllocation)) throw std::bad_alloc();
}

inline int sys_open(const char* path, int flags) {
    return seam_fails(SystemCall::Open) ? -1 : ::open(path, flags);
}

inline int sys_openat(int dir_fd, const char* path, int flags) {
    return seam_fails(SystemCall::Openat) ? -1 : ::openat(dir_fd, path, flags);
}

inline ssize_t sys_getdents64(int fd, void* buffer, std::size_t size) {
    return seam_fails(SystemCall::Getdents) ? -1 : ::getdents64(fd, buffer, size);
}

inline int sys_fstat(int fd, struct stat* st) {
    return seam_fails(SystemCall::Fstat) ? -1 : ::fstat(fd, st);
}

inline int sys_statx(int dir_fd, const char* path, int flags, unsigned mask, struct statx* stx) {
    return seam_fails(SystemCall::Statx) ? -1 : ::statx(dir_fd, path, flags, mask, stx);
}

inline int sys_fstatat(int dir_fd, const char* path, struct stat* st, int flags) {
    return seam_fails(SystemCall::Fstatat) ? -1 : ::fstatat(dir_fd, path, st, flags);
}

}  // namespace mordavine
