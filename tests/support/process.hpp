// Test support: runs the built binary with chosen arguments, environment and descriptors,
// and makes scratch directory trees that clean up after themselves.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace mordavine::testing {

struct ProcessResult {
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;   // the ending signal, or 0
};

struct ProcessOptions {
    // The child's whole environment: nothing of the test's own environment leaks in, so the
    // log, colour and locale variables of the developer's shell never change a result.
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
    std::string cwd;                         // empty: the test's working directory
    std::optional<std::string> stdout_path;  // write standard output to this file instead
    int stdout_fd = -1;                  // or to this descriptor of the test (a pipe's write end)
    bool close_stdout = false;           // start the child with descriptor 1 closed
    bool close_stderr = false;           // start the child with descriptor 2 closed
    int stderr_fd = -1;                  // standard error to this descriptor (then err stays empty)
    bool close_stdin = false;            // start the child with descriptor 0 closed
    std::optional<unsigned> run_as_uid;  // drop to this uid (and its gid) before exec
    // The child's address space limited to this many bytes before exec (ulimit -v); a limit
    // that cannot be set ends the child with kChildSetupFailed.
    std::optional<unsigned long long> address_space_limit;
};

// Runs the mordavine binary with args (the program name is added in front).
ProcessResult run_mordavine(const std::vector<std::string>& args,
                            const ProcessOptions& options = {});

// Runs any program; argv[0] is the path to execute.
ProcessResult run_program(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A fresh directory under the system's temporary directory, removed with everything in it
// (permissions restored first) when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string at(const std::string& relative) const;
    // Creates a regular file (and its missing parent directories) with the given content.
    std::string file(const std::string& relative, const std::string& content = "") const;
    // Creates a directory and its missing parents.
    std::string dir(const std::string& relative) const;

  private:
    std::string path_;
};

// Sets a file's access and modification times (seconds and nanoseconds) without following links.
void set_times(const std::string& path, long long atime_sec, long atime_nsec, long long mtime_sec,
               long mtime_nsec);

// The uid of an unprivileged account to drop to in permission tests, or nothing when the
// test does not run as root (then it is unprivileged already) and none is needed.
std::optional<unsigned> unprivileged_uid();

// Gives a whole tree (the path itself included) to uid, so an unprivileged child can use it.
void chown_tree(const std::string& path, unsigned uid);

struct PermissionHole {
    const char* relative;  // below the tree
    unsigned mode;         // what its permissions become
};

// The set-up of every permission test: the tree given to uid (when the test runs as root; an
// unprivileged test owns it already), then the holes made, as modes of paths below the tree.
void make_permission_holes(const TempDir& tree, std::optional<unsigned> uid,
                           std::initializer_list<PermissionHole> holes);

}  // namespace mordavine::testing
