// The walker: pre-order in listing order, the error items, the bound on open handles, deep and
// moving trees, links and file-system boundaries.
#include "search/walker.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>
#include <filesystem>

#include "search_fixture.hpp"
#include "support/process.hpp"

namespace mordavine {
namespace {

using testing::check;
using testing::TempDir;

// One delivered entry or error, with its path copied into a string so that it outlives the
// callback. Fields that do not apply keep their defaults: an error has depth 0, an entry has error
// 0, and mode stays 0 where the status failed.
struct Item {
    bool is_error = false;
    WalkErrorKind kind = WalkErrorKind::ReadEntry;
    int error = 0;
    std::string path;
    std::size_t depth = 0;
    int status_error = 0;
    std::uint32_t mode = 0;

    // The text compared with the expected lists, such as "1 /t/a" for an entry or "error 2 /t/a"
    // for an error. The number after "error" is the kind, not an errno. Neither errno values nor
    // the mode appear, so tests that care about those look at the items.
    std::string text() const {
        if (is_error) return "error " + std::to_string(static_cast<int>(kind)) + " " + path;
        return std::to_string(depth) + " " + path;
    }
};

// Records entries and errors in one list, so their order relative to each other can be checked. It
// returns true for each entry and thus never stops a walk itself.
class RecordingSink final : public WalkSink {
  public:
    std::function<void(const WalkEntry&)> on_entry;
    std::vector<Item> items;

    bool entry(const WalkEntry& entry) override {
        Item item;
        item.path = std::string(entry.path);
        item.depth = entry.depth;
        item.status_error = entry.status_error;
        if (entry.status_error == 0) item.mode = entry.status->mode();
        items.push_back(item);
        // Runs inside the walk, after the item is recorded. Tests use this moment to sample the
        // open handles or to change the tree under the walker.
        if (on_entry) on_entry(entry);
        return true;
    }
    void error(const WalkError& error) override {
        Item item;
        item.is_error = true;
        item.kind = error.kind;
        item.error = error.error;
        item.path = std::string(error.path);
        items.push_back(item);
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const Item& item : items) out.push_back(item.text());
        return out;
    }
};

// The prefetch pointer is left at its default; the tests with helper threads pass theirs as the
// third member.
WalkOptions options(bool xdev = false) {
    return WalkOptions{xdev, status_mask_for(TimeAttribute::Modified)};
}

// The expected walk, made independently with readdir: pre-order, listing order, no link followed.
void reference_walk(const std::string& path, std::size_t depth, std::vector<std::string>& out) {
    // Recorded before the path is known to be a directory, which gives pre-order and makes files
    // and links leaves.
    out.push_back(std::to_string(depth) + " " + path);
    struct stat st {};
    // lstat keeps links to directories from being entered, even at depth 0. The walker does enter
    // a start that is a link, so the two agree only for starts that are not links.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    DIR* dir = ::opendir(path.c_str());
    check(dir != nullptr, "opendir " + path);
    // The names are gathered and the directory closed before the recursion, so one stream is open
    // at a time however deep the tree is.
    std::vector<std::string> names;
    while (const dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // A start spelled with a trailing slash must not get a second one: "/t/" and "/t" both give
    // "/t/c" for the child c.
    const std::string prefix = path.back() == '/' ? path : path + "/";
    for (const std::string& name : names) reference_walk(prefix + name, depth + 1, out);
}

// Several files, a link to a directory, a dangling link, a fifo and a socket at every level of
// a 14-deep chain, and a directory of 3000 entries whose listing is cut by a deep descent.
void make_mixed_tree(const TempDir& tmp) {
    tmp.file("top1");
    tmp.dir("empty");
    testing::make_chain(tmp.path(), 14, "c", [](int fd, std::size_t level) {
        for (const char* name : {"x", "yy", "zzz"})
            testing::make_file_at(fd, name, 1000 + static_cast<long long>(level), 0);
        // Following this link would lead back to the parent directory and walk the chain again, so
        // an entered link shows up as extra items.
        check(::symlinkat("..", fd, "up") == 0, "symlink");
        check(::symlinkat("nowhere", fd, "dangling") == 0, "symlink");
        check(::mkfifoat(fd, "fifo", 0644) == 0, "mkfifo");
    });
    const std::string big = tmp.dir("big");
    for (int i = 0; i < 3000; ++i) tmp.file("big/entry" + std::to_string(i));
    // With the start and big itself this nests 15 directories, more than the walker may hold open,
    // so the descent happens while big's listing is still unfinished.
    testing::make_chain(big, 13, "deep",
                        [](int fd, std::size_t) { testing::make_file_at(fd, "f", 1, 0); });
    tmp.file("big/entry-last");
    tmp.file("top2");
}

TEST(Walker, YieldsPreOrderInListingOrderAcrossClosedHandles) {
    TempDir tmp;
    make_mixed_tree(tmp);
    // Binding creates the socket file in the second directory of the chain. The descriptor stays
    // open until the walks are done, but the walker's own count of handles does not include it.
    const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = tmp.at("c/c/socket");
    // The address was zeroed and at most its size less one byte is copied, so the path stays
    // terminated.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    check(::bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
          "bind");

    // The start itself, the start with a trailing slash, and the chain's top directory. The
    // reference gets the same spelling, so the paths must match to the letter.
    for (const std::string& start : {tmp.path(), tmp.path() + "/", tmp.path() + "/c"}) {
        std::vector<std::string> expected;
        reference_walk(start, 0, expected);
        Walker walker(options());
        RecordingSink sink;
        std::size_t most_open = 0;
        sink.on_entry = [&](const WalkEntry&) {
            most_open = std::max(most_open, walker.open_handles());
        };
        ASSERT_TRUE(walker.walk(start, sink));
        EXPECT_EQ(sink.texts(), expected) << start;
        // Equality, not just an upper bound: even the shortest case, from c, nests 14 directories,
        // so a lower peak would mean that the limit was not put to the test.
        EXPECT_EQ(most_open, kMaxOpenDirectories);
        EXPECT_EQ(walker.open_handles(), 0u);
    }
    ::close(socket_fd);
}

TEST(Walker, NeverHoldsMoreThanTenDirectoryHandles) {
    TempDir tmp;
    testing::make_chain(tmp.path(), 40, "level", [](int fd, std::size_t) {
        testing::make_file_at(fd, "a", 1, 0);
        testing::make_file_at(fd, "b", 1, 0);
    });
    // Taken after the tree is made and before the walker exists, so that the difference is what
    // the walk itself holds. This counts the process's descriptors rather than relying on the
    // walker's own figure.
    const std::size_t baseline = testing::open_descriptor_count();
    std::size_t most = 0;
    std::size_t entries = 0;
    {
        Walker walker(options());
        RecordingSink sink;
        sink.on_entry = [&](const WalkEntry&) {
            most = std::max(most, testing::open_descriptor_count());
            ++entries;
        };
        ASSERT_TRUE(walker.walk(tmp.path(), sink));
        EXPECT_EQ(walker.open_handles(), 0u);
    }
    // The start, then for each of the 40 levels the directory and its files a and b: 121 entries.
    EXPECT_EQ(entries, 1u + 40u * 3u);
    EXPECT_LE(most, baseline + kMaxOpenDirectories);
    EXPECT_GE(most, baseline + kMaxOpenDirectories);  // the bound is reached, so it was tested
    // Checked after the walker's scope has ended, so its destruction is covered as well.
    EXPECT_EQ(testing::open_descriptor_count(), baseline);
}

TEST(Walker, StartItems) {
    TempDir tmp;
    const std::string dir = tmp.dir("dir");
    tmp.file("dir/inside");
    const std::string file = tmp.file("file");
    check(::symlink(dir.c_str(), tmp.at("link-to-dir").c_str()) == 0, "symlink");
    check(::symlink(file.c_str(), tmp.at("link-to-file").c_str()) == 0, "symlink");
    check(::symlink("missing", tmp.at("dangling").c_str()) == 0, "symlink");
    // Each case gives a start, the xdev flag and the full list of expected texts. A missing start
    // gives an error with no entry before it. A dangling link is a plain entry without xdev, but
    // with xdev it gives an error of another kind instead.
    const struct {
        std::string start;
        bool xdev;
        std::vector<std::string> expected;
    } cases[] = {
        {tmp.at("missing"), false, {"error 0 " + tmp.at("missing")}},
        {file, false, {"0 " + file}},
        {tmp.at("link-to-dir"),
         false,
         {"0 " + tmp.at("link-to-dir"), "1 " + tmp.at("link-to-dir") + "/inside"}},
        {tmp.at("link-to-dir"),
         true,
         {"0 " + tmp.at("link-to-dir"), "1 " + tmp.at("link-to-dir") + "/inside"}},
        {tmp.at("link-to-file"), false, {"0 " + tmp.at("link-to-file")}},
        {tmp.at("dangling"), false, {"0 " + tmp.at("dangling")}},
        {tmp.at("dangling"), true, {"error 1 " + tmp.at("dangling")}},
    };
    for (const auto& c : cases) {
        Walker walker(options(c.xdev));
        RecordingSink sink;
        // The walk returns true even where its sole item is an error: error items do not count as
        // the consumer stopping it.
        ASSERT_TRUE(walker.walk(c.start, sink));
        EXPECT_EQ(sink.texts(), c.expected) << c.start << " xdev " << c.xdev;
    }
    // The link start's own entry reports the link, not its target.
    Walker walker(options());
    RecordingSink sink;
    ASSERT_TRUE(walker.walk(tmp.at("link-to-dir"), sink));
    // The texts leave out the mode, so the cases above would pass even if the target's status were
    // reported here.
    EXPECT_TRUE(S_ISLNK(sink.items.at(0).mode));
}

TEST(Walker, RelativeStartKeepsItsSpelling) {
    TempDir tmp;
    tmp.file("a/b");
    const std::string cwd = std::filesystem::current_path();
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    Walker walker(options());
    RecordingSink sink;
    // The result is kept and asserted only after the working directory is restored, because a
    // failing ASSERT returns at once and would leave the later tests in the process in the
    // temporary directory.
    const bool walked = walker.walk(".", sink);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    ASSERT_TRUE(walked);
    EXPECT_EQ(sink.texts(), (std::vector<std::string>{"0 .", "1 ./a", "2 ./a/b"}));
}

TEST(Walker, ConsumerErrorStopsAtOnceAndClosesHandles) {
    TempDir tmp;
    testing::make_chain(tmp.path(), 12, "d",
                        [](int fd, std::size_t) { testing::make_file_at(fd, "f", 1, 0); });
    // The walker outlives the check against this count, so the handles must be closed by the
    // stopped walk itself and not by the destructor.
    const std::size_t baseline = testing::open_descriptor_count();
    class StopSink final : public WalkSink {
      public:
        std::size_t seen = 0;
        bool entry(const WalkEntry& entry) override {
            ++seen;
            // Refuses the first entry at depth 11, be it the file or the next directory, whichever
            // is listed first.
            return entry.depth != 11;
        }
        void error(const WalkError&) override {}
    } sink;
    Walker walker(options());
    ASSERT_FALSE(walker.walk(tmp.path(), sink));
    EXPECT_EQ(walker.open_handles(), 0u);
    EXPECT_EQ(testing::open_descriptor_count(), baseline);
    // At least the start and one directory at each of depths 1 to 10, then the refused entry, make
    // 12. Files listed before the directories at depths 2 to 10 add up to 9 more, which gives 21
    // and stays within the upper bound.
    EXPECT_GE(sink.seen, 12u);
    EXPECT_LE(sink.seen, 22u);
}

// Entries and directories that vanish after they were listed: the entry comes with its error,
// a directory that cannot be opened any more gives the error item right after its entry.
TEST(Walker, EntriesRemovedWhileWalking) {
    TempDir tmp;
    const std::string crowd = tmp.dir("crowd");
    for (int i = 0; i < 600; ++i) tmp.file("crowd/f" + std::to_string(i));
    Walker walker(options());
    RecordingSink sink;
    bool removed = false;
    sink.on_entry = [&](const WalkEntry& entry) {
        // The start has depth 0 and crowd depth 1, so this fires once, at the first file delivered
        // from crowd.
        if (removed || entry.depth != 2) return;
        removed = true;
        for (int i = 0; i < 600; ++i) ::unlink((crowd + "/f" + std::to_string(i)).c_str());
    };
    ASSERT_TRUE(walker.walk(tmp.path(), sink));
    std::size_t vanished = 0;
    std::size_t files = 0;
    for (const Item& item : sink.items) {
        // A file that has gone is still an entry, with its errno in status_error; it must not turn
        // into an error item.
        ASSERT_FALSE(item.is_error) << item.text();
        if (item.depth != 2) continue;
        ++files;
        if (item.status_error != 0) {
            EXPECT_EQ(item.status_error, ENOENT);
            ++vanished;
        }
    }
    // This count relies on the names having been read before the first of them is delivered. A
    // much larger directory, read in several parts, could lose names that were unlinked before
    // their part was read.
    EXPECT_EQ(files, 600u);   // everything listed is still yielded
    // Not all 600 can be expected to fail: the entry that set off the removal already had its
    // status.
    EXPECT_GT(vanished, 0u);  // and what went after its listing says so

    TempDir second;
    second.file("a/x");
    second.file("b/x");
    Walker walker2(options());
    RecordingSink sink2;
    std::string victim;
    sink2.on_entry = [&](const WalkEntry& entry) {
        // The victim's path doubles as the flag that the removal is done. Whichever of a and b is
        // listed first stays, and the other is removed before the walk gets to it.
        if (!victim.empty() || entry.depth != 1) return;
        const std::string name = std::filesystem::path(std::string(entry.path)).filename();
        victim = second.at(name == "a" ? "b" : "a");
        std::filesystem::remove_all(victim);
    };
    ASSERT_TRUE(walker2.walk(second.path(), sink2));
    const std::vector<std::string> texts = sink2.texts();
    // If a is listed first: the start, a, a/x, b, and the error for b.
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[3], "1 " + victim);
    EXPECT_EQ(texts[4], "error 2 " + victim);
    EXPECT_EQ(sink2.items[4].error, ENOENT);
}

// A directory moved away while its handle is closed is not walked further under its old name:
// reopening it from below finds another directory, which is reported, not entered.
TEST(Walker, DirectoryMovedWhileItsHandleWasClosed) {
    TempDir tmp;
    // The start and the 14 directories below it make 15 nested ones, so the upper ones cannot all
    // keep their handles by the time the deepest file, at depth 15, is delivered.
    testing::make_chain(tmp.path(), 14, "d",
                        [](int fd, std::size_t) { testing::make_file_at(fd, "f", 1, 0); });
    const std::size_t baseline = testing::open_descriptor_count();
    Walker walker(options());
    RecordingSink sink;
    bool moved = false;
    sink.on_entry = [&](const WalkEntry& entry) {
        if (moved || entry.depth != 15) return;
        moved = true;
        // The fifth directory of the chain moves to directly below the start. Its ".." now leads
        // to the start and no longer to the fourth directory.
        check(::rename(tmp.at("d/d/d/d/d").c_str(), tmp.at("moved").c_str()) == 0, "rename");
    };
    ASSERT_TRUE(walker.walk(tmp.path(), sink));
    ASSERT_TRUE(moved);
    std::size_t replaced = 0;
    // An error of 0 tells a directory that turned out to be another one from an opening that
    // failed with an errno.
    for (const Item& item : sink.items)
        if (item.is_error && item.kind == WalkErrorKind::OpenDirectory && item.error == 0)
            ++replaced;
    EXPECT_GE(replaced, 1u);
    EXPECT_EQ(walker.open_handles(), 0u);
    EXPECT_EQ(testing::open_descriptor_count(), baseline);
}

// A directory of 200,000 entries whose listing is cut short by a descent deeper than the handle
// bound, names of 255 bytes, control characters and invalid UTF-8, and link loops: all walked in
// order, each entry once.
TEST(Walker, LargeDirectoriesAndOddNames) {
    testing::DeepScratch tmp;
    const std::string crowd = tmp.path() + "/crowd";
    check(::mkdir(crowd.c_str(), 0755) == 0, "mkdir");
    const int fd = ::open(crowd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(fd >= 0, "open");
    for (int i = 0; i < 200000; ++i) {
        const std::string name = "entry-" + std::to_string(i);
        const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        check(file >= 0, "create");
        ::close(file);
        // Made after the files 0 to 1000, so on a file system that lists in order of creation, or
        // in reverse, the descent falls in the middle of the listing with over a thousand names on
        // either side.
        if (i == 1000) testing::make_chain(crowd, 12, "deep");
    }
    const std::string long_name(255, 'n');
    testing::make_file_at(fd, long_name.c_str(), 1, 0);
    testing::make_file_at(fd, "tab\there\nnewline\x01\xff\xfe", 1, 0);
    // Each link points at the other, so resolving either would fail with ELOOP. They count as two
    // ordinary entries.
    check(::symlinkat("loop-b", fd, "loop-a") == 0 && ::symlinkat("loop-a", fd, "loop-b") == 0,
          "symlink");
    ::close(fd);
    std::vector<std::string> expected;
    reference_walk(tmp.path(), 0, expected);
    // The start, crowd, the numbered files, the 12 directories named deep, and the long name, the
    // odd name and the two links. This checks the reference itself before the walker is held
    // against it.
    ASSERT_EQ(expected.size(), 1u + 1u + 200000u + 12u + 4u);
    const std::size_t baseline = testing::open_descriptor_count();
    Walker walker(options());
    RecordingSink sink;
    std::size_t most_open = 0;
    sink.on_entry = [&](const WalkEntry&) {
        most_open = std::max(most_open, walker.open_handles());
    };
    ASSERT_TRUE(walker.walk(tmp.path(), sink));
    EXPECT_EQ(sink.texts(), expected);
    EXPECT_LE(most_open, kMaxOpenDirectories);
    EXPECT_EQ(testing::open_descriptor_count(), baseline);
}

// /proc: entries vanish and many cannot be read; the walk still ends and leaks nothing.
TEST(Walker, ProcWalksToTheEnd) {
    const std::size_t baseline = testing::open_descriptor_count();
    Walker walker(options());
    RecordingSink sink;
    ASSERT_TRUE(walker.walk("/proc", sink));
    // The contents of /proc change between two readings, so there is no exact list to compare
    // with, only a rough minimum that shows the walk got well into it.
    EXPECT_GT(sink.items.size(), 1000u);
    EXPECT_EQ(walker.open_handles(), 0u);
    EXPECT_EQ(testing::open_descriptor_count(), baseline);
}

// As an unprivileged user: a directory without read permission is yielded and followed by the
// error item; one with read but no search permission is listed, but its entries have no status
// and its subdirectories cannot be opened.
TEST(Walker, PermissionErrors) {
    const std::optional<unsigned> uid = testing::unprivileged_uid();
    // Root passes the permission checks that this test needs to fail. Without another account to
    // switch to, the test can run only if the process is not root already.
    if (!uid && ::geteuid() == 0) GTEST_SKIP() << "running as root without an unprivileged account";
    TempDir tmp;
    tmp.file("locked/hidden");
    tmp.file("listable/file");
    tmp.file("listable/sub/deeper");
    // 0300 allows search and write but no listing; 0600 allows listing but no search, so names can
    // be read while nothing below can be looked up.
    testing::make_permission_holes(tmp, uid, {{"locked", 0300}, {"listable", 0600}});
    // The child reports through its exit status and the text it writes, and the parent does the
    // comparing. Both walks add to the same sink, so their items follow one another.
    const testing::ChildOutcome outcome = testing::run_in_child(uid, [&](int out) {
        Walker walker(options());
        RecordingSink sink;
        if (!walker.walk(tmp.at("locked"), sink) || !walker.walk(tmp.at("listable"), sink))
            return 1;
        std::string text;
        for (const Item& item : sink.items)
            text += item.text() +
                    (item.is_error ? " " + std::to_string(item.error)
                                   : " " + std::to_string(item.status_error)) +
                    "\n";
        testing::write_text(out, text);
        return 0;
    });
    ASSERT_TRUE(outcome.ran) << "could not drop privileges";
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::vector<std::string> lines = testing::lines_of(outcome.out);
    ASSERT_EQ(lines.size(), 6u) << outcome.out;
    // The status of locked itself needs search permission on its parent, not on locked, so it
    // succeeds.
    EXPECT_EQ(lines[0], "0 " + tmp.at("locked") + " 0");
    EXPECT_EQ(lines[1], "error 2 " + tmp.at("locked") + " " + std::to_string(EACCES));
    EXPECT_EQ(lines[2], "0 " + tmp.at("listable") + " 0");
    // The two entries come in listing order; sub is followed by its open error.
    std::vector<std::string> rest(lines.begin() + 3, lines.end());
    const std::string file = "1 " + tmp.at("listable/file") + " " + std::to_string(EACCES);
    // The status of sub fails, and yet an attempt to open it is expected, which is why an error
    // item follows its entry.
    const std::string sub = "1 " + tmp.at("listable/sub") + " " + std::to_string(EACCES);
    const std::string sub_error =
        "error 2 " + tmp.at("listable/sub") + " " + std::to_string(EACCES);
    // The listing order of the two names depends on the file system, so both orders are accepted,
    // with the error right behind sub in each.
    if (rest[0] == file)
        EXPECT_EQ(rest, (std::vector<std::string>{file, sub, sub_error}));
    else
        EXPECT_EQ(rest, (std::vector<std::string>{sub, sub_error, file}));
}

// A file system mounted below the start: with xdev its mount point is yielded but not entered.
TEST(Walker, StaysOnTheStartFileSystemWithXdev) {
    TempDir tmp;
    tmp.file("before");
    const std::string mount_point = tmp.dir("mnt");
    // The mount is made in a child with its own mount namespace, so it goes away with the child
    // and needs no unmounting.
    const testing::ChildOutcome outcome = testing::run_in_child(std::nullopt, [&](int out) {
        if (::unshare(CLONE_NEWNS) != 0) return 3;
        // Where the root mount is shared, the new mount would otherwise propagate back to the
        // namespace the child came from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 3;
        if (::mount("none", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) return 3;
        const int fd =
            ::open((mount_point + "/inside").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) return 4;
        ::close(fd);
        std::string text;
        // The order matters to the parent, which takes the text before the first "--" as the walk
        // with xdev and what follows as the one without.
        for (bool xdev : {true, false}) {
            Walker walker(options(xdev));
            RecordingSink sink;
            if (!walker.walk(tmp.path(), sink)) return 5;
            for (const std::string& line : sink.texts()) text += line + "\n";
            text += "--\n";
        }
        testing::write_text(out, text);
        return 0;
    });
    // Status 3 means that the namespace or the mount could not be had, often for lack of
    // privilege, so the test is skipped. Other non-zero statuses are failures.
    if (outcome.status == 3) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string with_xdev = outcome.out.substr(0, outcome.out.find("--\n"));
    const std::string without = outcome.out.substr(outcome.out.find("--\n") + 3);
    // The newline in the pattern makes it match the mount point's own line and not the beginning
    // of a longer path.
    EXPECT_NE(with_xdev.find("1 " + mount_point + "\n"), std::string::npos);
    EXPECT_EQ(with_xdev.find(mount_point + "/inside"), std::string::npos);
    EXPECT_NE(with_xdev.find("1 " + tmp.at("before")), std::string::npos);
    EXPECT_NE(without.find("2 " + mount_point + "/inside"), std::string::npos);
}

}  // namespace
}  // namespace mordavine
