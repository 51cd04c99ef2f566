// Test support: mounting the test file system in a child process and taking it down again.
// Invariant: the mount is looked for by its file system's own magic number, never assumed.
#include "support/test_fs.hpp"

#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <thread>

#include "support/child.hpp"

namespace mordavine::testing {

namespace {

bool is_fuse_mount(const std::string& path) {
    struct statfs info {};
    return ::statfs(path.c_str(), &info) == 0 && info.f_type == FUSE_SUPER_MAGIC;
}

}  // namespace

TestFsMount::TestFsMount(const std::string& source, const std::string& mountpoint,
                         std::chrono::microseconds delay)
    : mountpoint_(mountpoint) {
    const std::string program = MORDAVINE_TEST_FS;
    if (program.empty()) {
        why_not_ = "the test file system was not built (no libfuse3 here)";
        return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        why_not_ = "no usable /dev/fuse here";
        return;
    }
    ChildSetup setup;
    setup.stdout_fd = kNullDevice;
    setup.stderr_fd = kNullDevice;  // the library's notices; a failure shows as no mount
    pid_ = start_program(setup, {program, source, mountpoint, std::to_string(delay.count())},
                         {{"PATH", "/usr/bin:/bin"}});
    // Up within seconds, or not at all (no permission to mount, say).
    for (int tries = 0; tries < 500; ++tries) {
        if (is_fuse_mount(mountpoint)) return;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why_not_ = "the test file system could not be mounted here";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why_not_ = "the test file system did not come up within ten seconds";
    unmount();
}

TestFsMount::~TestFsMount() {
    unmount();
}

// Lazily, so that a walk still inside (killed by a failed test) cannot keep it; the process
// then ends by itself, and is made to if it does not.
void TestFsMount::unmount() {
    if (pid_ < 0) return;
    if (is_fuse_mount(mountpoint_)) ::umount2(mountpoint_.c_str(), MNT_DETACH);
    WaitOptions options;
    options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ::kill(pid_, SIGTERM);
    wait_for_child(pid_, options);
    pid_ = -1;
}

}  // namespace mordavine::testing
