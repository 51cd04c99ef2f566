// Test support: child processes with captured output, and self-removing scratch trees.
#include "support/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace mordavine::testing {

namespace fs = std::filesystem;

namespace {

// Runs a program with its two output streams collected through pipes, and builds scratch trees
// with chosen contents, times, owners and modes. run_program() turns its options into a
// ChildSetup, starts the child, reads both pipes to their end and only then waits for it. Failing
// system calls are mostly reported by throwing through this helper, which reads errno and so must
// be called before anything else can change it.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Reads both pipes side by side: emptying one first could leave the child blocked on the other
// once that is full. Closes both descriptors, so the caller must not.
void drain(int out_fd, int err_fd, ProcessResult& result) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 0;
    for (auto& p : fds) open_count += p.fd >= 0 ? 1 : 0;
    char buffer[65536];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a bare hang-up then gives 0 bytes, which
            // ends that stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll() skips negative descriptors, so this retires the slot while the other
                // stream goes on.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

ProcessResult run_program(const std::vector<std::string>& argv, const ProcessOptions& options) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe2");
    ChildSetup setup;
    setup.stdin_fd = options.close_stdin ? kClose : kNullDevice;
    if (!options.close_stdout) setup.stdout_path = options.stdout_path;
    // Closing wins over a given descriptor, and that over the pipe. When the pipe is not used, its
    // captured text stays empty.
    setup.stdout_fd = options.close_stdout     ? kClose
                      : options.stdout_fd >= 0 ? options.stdout_fd
                                               : out_pipe[1];
    setup.stderr_fd = options.close_stderr     ? kClose
                      : options.stderr_fd >= 0 ? options.stderr_fd
                                               : err_pipe[1];
    setup.cwd = options.cwd;
    setup.run_as_uid = options.run_as_uid;
    if (options.address_space_limit) {
        const rlim_t bytes = *options.address_space_limit;
        // Runs in the child, so the test's own limit is untouched. Soft and hard limit are set
        // alike.
        setup.before_start = [bytes] {
            const rlimit limit{bytes, bytes};
            return ::setrlimit(RLIMIT_AS, &limit) == 0 ? 0 : kChildSetupFailed;
        };
    }
    // The test's copies of the write ends are closed right after the start; with one still open,
    // drain() would never see end of file.
    const pid_t pid = start_program(setup, argv, options.env);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ProcessResult result;
    drain(out_pipe[0], err_pipe[0], result);
    const ChildEnd end = wait_for_child(pid);
    result.status = end.status;
    result.signal = end.signal;
    flag_sanitizer_report(result.signal, result.err);
    return result;
}

ProcessResult run_mordavine(const std::vector<std::string>& args, const ProcessOptions& options) {
    std::vector<std::string> argv{MORDAVINE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, options);
}

TempDir::TempDir() {
    // mkdtemp() replaces the X characters in place, so the template must be a writable string.
    std::string templ = (fs::temp_directory_path() / "mordavine-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore permissions that a test took away, so that everything can be removed.
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The mode changes before the iterator advances, which is when it opens the directory.
        // Links are left out because chmod() would follow them to a target outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    fs::remove_all(path_, ec);
}

std::string TempDir::at(const std::string& relative) const {
    return path_ + "/" + relative;
}

std::string TempDir::file(const std::string& relative, const std::string& content) const {
    const std::string full = at(relative);
    fs::create_directories(fs::path(full).parent_path());
    const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("open " + full);
    std::size_t done = 0;
    // write() may take only part of the content, so each round continues after the bytes already
    // written; empty content needs no round.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) fail("write " + full);
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return full;
}

std::string TempDir::dir(const std::string& relative) const {
    const std::string full = at(relative);
    fs::create_directories(full);
    return full;
}

void set_times(const std::string& path, long long atime_sec, long atime_nsec, long long mtime_sec,
               long mtime_nsec) {
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(atime_sec);
    times[0].tv_nsec = atime_nsec;
    times[1].tv_sec = static_cast<time_t>(mtime_sec);
    times[1].tv_nsec = mtime_nsec;
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        fail("utimensat " + path);
}

std::optional<unsigned> unprivileged_uid() {
    if (::geteuid() != 0) return std::nullopt;
    const passwd* pw = ::getpwnam("nobody");
    // Without a passwd entry the number 65534 still serves, as a uid needs no account.
    return pw != nullptr ? std::optional<unsigned>(pw->pw_uid) : std::optional<unsigned>(65534u);
}

void chown_tree(const std::string& path, unsigned uid) {
    const passwd* pw = ::getpwuid(uid);
    // A uid without a passwd entry gets the group of the same number: 65534 gives 65534:65534.
    const gid_t gid = pw != nullptr ? pw->pw_gid : uid;
    if (::lchown(path.c_str(), uid, gid) != 0) fail("lchown " + path);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // lchown() changes a link itself, so nothing outside the tree changes owner.
        if (::lchown(it->path().c_str(), uid, gid) != 0) fail("lchown " + it->path().string());
    }
}

void make_permission_holes(const TempDir& tree, std::optional<unsigned> uid,
                           std::initializer_list<PermissionHole> holes) {
    // Ownership goes first, since a change of owner can clear set-user-ID and set-group-ID bits.
    // Holes follow in the order given: without root, "a/b" must come before an "a" that loses
    // search permission, or its path can no longer be reached.
    if (uid) chown_tree(tree.path(), *uid);
    for (const PermissionHole& hole : holes) {
        const std::string path = tree.at(hole.relative);
        if (::chmod(path.c_str(), static_cast<mode_t>(hole.mode)) != 0) fail("chmod " + path);
    }
}

}  // namespace mordavine::testing
