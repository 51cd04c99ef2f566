// Start directories end to end: resolution errors, uniqueness, the entry test, with and
// without -w, and permission faults met as an unprivileged user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process.hpp"

namespace mordavine::testing {
namespace {

// Runs the program on a small temporary tree and compares its whole standard error and its status
// with a table. The fixture builds the tree and makes it the working directory, so relative
// arguments resolve there; expect_run then checks one Expectation at a time. The permission test
// first hands the tree to another user, then runs its cases under that user id.
struct Expectation {
    std::vector<std::string> args;
    std::string err;  // the whole of standard error; empty: success
};

// The expected error text also decides the status: empty means 0, anything else means 1 with
// nothing on standard output. On success the output itself is not compared.
void expect_run(const Expectation& e, const ProcessOptions& options) {
    const ProcessResult r = run_mordavine(e.args, options);
    const std::string what = ::testing::PrintToString(e.args);
    EXPECT_EQ(r.err, e.err) << what;
    EXPECT_EQ(r.status, e.err.empty() ? 0 : 1) << what;
    if (!e.err.empty()) {
        EXPECT_EQ(r.out, "") << what;
    }
}

class StartDirs : public ::testing::Test {
  protected:
    void SetUp() override {
        tree.file("a/x", "x");
        tree.file("a/sub/y", "y");
        tree.file("b/z", "z");
        tree.file("plain", "p");
        ASSERT_EQ(::symlink("a", tree.at("link-to-a").c_str()), 0);
        // The two links name each other, so resolving either one never ends and gives error 40.
        ASSERT_EQ(::symlink("loop2", tree.at("loop1").c_str()), 0);
        ASSERT_EQ(::symlink("loop1", tree.at("loop2").c_str()), 0);
        options.cwd = tree.path();
    }
    TempDir tree;
    ProcessOptions options;
};

const std::string kNotUnique = "Error: The indicated start directories are not unique\n";

std::string inaccessible(const std::string& dir) {
    return "Error: Directory '" + dir + "' is inaccessible, or does not exist\n";
}

TEST_F(StartDirs, ResolutionAndUniqueness) {
    // The cases also fix the order of the checks. "a a missing" reports the missing path, so all
    // arguments are resolved before uniqueness is tested; "plain plain" reports the duplicate, so
    // uniqueness comes before the entry test. With -w, a missing path gets as far as the entry
    // test.
    const Expectation cases[] = {
        {{"missing"}, "Error: No such file or directory (os error 2)\n"},
        {{"-w", "missing"}, inaccessible("missing")},
        {{"plain"}, inaccessible("plain")},
        {{"-w", "plain"}, inaccessible("plain")},
        {{"plain", "plain"}, kNotUnique},
        {{"loop1"}, "Error: Too many levels of symbolic links (os error 40)\n"},
        {{"plain/x"}, "Error: Not a directory (os error 20)\n"},
        {{"a", "a/"}, kNotUnique},
        {{"a", tree.at("a")}, kNotUnique},
        {{"a", "link-to-a"}, kNotUnique},
        {{"a", "./b/../a"}, kNotUnique},
        {{"a", "a", "missing"}, "Error: No such file or directory (os error 2)\n"},
        {{"-w", "a", "a"}, ""},
        {{"a", "a/sub"}, ""},
        {{"a", "b"}, ""},
        {{"link-to-a"}, ""},
        {{"b", "-w", "missing", "a"}, inaccessible("missing")},
    };
    for (const Expectation& e : cases) expect_run(e, options);
}

TEST_F(StartDirs, TheWorkingDirectoryIsKeptForRelativeSiblings) {
    // Both are tested, and later walked, relative to the starting directory.
    expect_run({{"a/sub", "b"}, ""}, options);
    // If the process stayed in b after walking it, a/sub would be looked up as b/a/sub and fail.
    // The repeated b is accepted because of -w.
    expect_run({{"-w", "b", "a/sub", "b"}, ""}, options);
}

TEST_F(StartDirs, PermissionFaultsAsAnUnprivilegedUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged account";
    const unsigned uid = *unprivileged_uid();
    tree.dir("locked/inner");
    tree.dir("closed");
    // Comes after the last directories are made, so that the user owns them too and the owner bits
    // set below apply.
    chown_tree(tree.path(), uid);
    ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tree.at("locked").c_str(), 0600),
              0);  // no search permission on a leading dir
    // Resolving closed needs search permission only on its parent, so it resolves and then fails
    // the entry test, unlike locked/inner.
    ASSERT_EQ(::chmod(tree.at("closed").c_str(), 0600),
              0);  // no search permission on the dir itself
    ProcessOptions unprivileged = options;
    unprivileged.run_as_uid = uid;
    const Expectation cases[] = {
        {{"locked/inner"}, "Error: Permission denied (os error 13)\n"},
        {{"-w", "locked/inner"}, inaccessible("locked/inner")},
        {{"closed"}, inaccessible("closed")},
        {{"-w", "closed"}, inaccessible("closed")},
        {{"a", "closed", "locked/inner"}, "Error: Permission denied (os error 13)\n"},
    };
    for (const Expectation& e : cases) expect_run(e, unprivileged);
}

}  // namespace
}  // namespace mordavine::testing
