// The built binary on hostile trees: very deep, very wide, looping, of every file type, with
// names of every byte, with permission holes, changing under the walk, with a mount below the
// start, and the kernel's own trees; each run ends with the documented status and output, never
// holds more than the bounded number of directory handles, and its memory does not grow with
// the tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/plain_text.hpp"
#include "engine/walker.hpp"
#include "support/process.hpp"
#include "support/search_fixture.hpp"
#include "support/watched_run.hpp"

namespace mordavine::testing {
namespace {

using Paths = std::multiset<std::string>;

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "the output ends with a separator";
    return parts;
}

Paths paths_of(const std::string& out, char separator = '\n') {
    const std::vector<std::string> parts = split(out, separator);
    return {parts.begin(), parts.end()};
}

// The one diagnostic a run that met an inaccessible directory writes by default.
bool is_walk_warning(const std::string& err) {
    const std::string end = " WARN  mordavine] At least one inaccessible directory was skipped\n";
    return err.size() > end.size() && err.front() == '[' && err.ends_with(end) &&
           std::count(err.begin(), err.end(), '\n') == 1;
}

void expect_clean_end(const WatchedRun& run, bool warning_allowed = false) {
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 0) << run.err;
    if (warning_allowed) {
        EXPECT_TRUE(run.err.empty() || is_walk_warning(run.err)) << run.err;
    } else {
        EXPECT_EQ(run.err, "");
    }
}

// The code points of valid UTF-8 text (checked with the program's own validator first).
std::vector<char32_t> code_points(const std::string& text) {
    EXPECT_TRUE(is_valid_utf8(text));
    std::vector<char32_t> out;
    for (std::size_t at = 0; at < text.size();) out.push_back(decode_utf8(text, at));
    return out;
}

TEST(Stress, DeepTreeWithPathsBeyondFortyKibibytes) {
    DeepScratch tmp;
    constexpr std::size_t kDepth = 10000;
    make_chain(tmp.path(), kDepth, "dddd", [](int fd, std::size_t level) {
        if (level == kDepth / 2) make_file_at(fd, "middle", 2000, 0);
        if (level == kDepth) make_file_at(fd, "deepest", 3000, 0);
    });
    std::string middle = tmp.path();
    for (std::size_t i = 0; i < kDepth / 2; ++i) middle += "/dddd";
    std::string deepest = middle;
    for (std::size_t i = kDepth / 2; i < kDepth; ++i) deepest += "/dddd";
    ASSERT_GT(deepest.size(), 40u * 1024);

    WatchOptions watch;
    watch.sample_descriptors = true;
    const WatchedRun run = run_watched({"-n", "2", "-o", "up", tmp.path()}, watch);
    expect_clean_end(run);
    EXPECT_TRUE(run.out == "2000 " + middle + "/middle\n3000 " + deepest + "/deepest\n")
        << run.out.size() << " bytes of output";
    // The walk held handles while it was watched, and never more than its bound.
    EXPECT_GT(run.samples, 0u);
    EXPECT_GE(run.max_directory_fds, 2u);
    EXPECT_LE(run.max_directory_fds, kMaxOpenDirectories);
    RecordProperty("max_directory_fds", static_cast<int>(run.max_directory_fds));
    RecordProperty("samples", static_cast<int>(run.samples));

    // Every directory a candidate too (all younger than the two files), the exact bytes back.
    const WatchedRun dirs = run_watched({"-d", "-r", "oldest", "-n", "2", "-o", "0", tmp.path()});
    expect_clean_end(dirs);
    EXPECT_TRUE(dirs.out == deepest + "/deepest" + '\0' + middle + "/middle" + '\0');
}

// Peak memory of a run over one directory of n entries.
long peak_memory_kib(const std::string& dir) {
    const WatchedRun run = run_watched({"-n", "3", "-o", "p", dir});
    expect_clean_end(run);
    EXPECT_EQ(split(run.out, '\n').size(), 3u);
    return run.max_rss_kib;
}

TEST(Stress, TwoHundredThousandEntriesInOneDirectory) {
    DeepScratch tmp;
    const std::size_t kWide = kSanitized ? 50000 : 200000;
    const std::string wide = tmp.path() + "/wide";
    ASSERT_EQ(::mkdir(wide.c_str(), 0755), 0);
    make_many_files(wide, kWide, "f");
    set_times(wide + "/f77", 0, 0, 4000000000, 3);
    set_times(wide + "/f12345", 0, 0, 4000000000, 2);
    set_times(wide + "/f" + std::to_string(kWide - 1), 0, 0, 4000000000, 1);
    ::truncate((wide + "/f999").c_str(), 1 << 20);

    const WatchedRun youngest = run_watched({"-n", "3", "-o", "p", wide});
    expect_clean_end(youngest);
    EXPECT_EQ(youngest.out, wide + "/f" + std::to_string(kWide - 1) + "\n" + wide + "/f12345\n" +
                                wide + "/f77\n");
    const WatchedRun largest = run_watched({"-r", "largest", "-n", "1", "-o", "bp", wide});
    expect_clean_end(largest);
    EXPECT_EQ(largest.out, "1048576 " + wide + "/f999\n");
}

// Ten times the entries, the same memory: the walk streams a directory and the scoreboard keeps
// only its few entries.
TEST(Stress, PeakMemoryDoesNotGrowWithTheTree) {
    if (kSanitized)
        GTEST_SKIP() << "peak memory under AddressSanitizer measures its own shadow and quarantine";
    DeepScratch tmp;
    const std::string small = tmp.path() + "/small";
    const std::string wide = tmp.path() + "/wide";
    ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(wide.c_str(), 0755), 0);
    make_many_files(small, 20000, "f");
    make_many_files(wide, 200000, "f");
    const long small_kib = peak_memory_kib(small);
    const long wide_kib = peak_memory_kib(wide);
    RecordProperty("peak_kib_small", static_cast<int>(small_kib));
    RecordProperty("peak_kib_wide", static_cast<int>(wide_kib));
    // A growth of even 6 bytes per added entry would show as one more MiB.
    EXPECT_LT(wide_kib, small_kib + 1024)
        << small_kib << " KiB for 20,000 entries, " << wide_kib << " KiB for 200,000";
}

TEST(Stress, SymbolicLinkLoops) {
    TempDir tree;
    tree.file("loop/a/b/f");
    const struct {
        const char* target;
        const char* link;
    } links[] = {
        {"../..", "loop/a/b/up"}, {"self", "loop/self"}, {"y", "loop/x"},
        {"x", "loop/y"},          {".", "loop/dot"},     {"loop/a", "start-link"},
    };
    for (const auto& l : links)
        ASSERT_EQ(::symlink(l.target, tree.at(l.link).c_str()), 0) << l.link;
    WatchOptions watch;
    watch.cwd = tree.path();
    watch.deadline = std::chrono::seconds(60);

    // Links are never followed, so each is one entry; those that resolve to a directory are
    // directories for the directory rule, the loops that resolve to nothing are candidates.
    const WatchedRun files = run_watched({"-n", "100", "-o", "p", "loop"}, watch);
    expect_clean_end(files);
    EXPECT_EQ(paths_of(files.out), (Paths{"loop/a/b/f", "loop/self", "loop/x", "loop/y"}));
    const WatchedRun all = run_watched({"-d", "-n", "100", "-o", "p", "loop"}, watch);
    expect_clean_end(all);
    EXPECT_EQ(paths_of(all.out), (Paths{"loop", "loop/a", "loop/a/b", "loop/a/b/f", "loop/a/b/up",
                                        "loop/self", "loop/x", "loop/y", "loop/dot"}));
    // A start directory that is a link is descended once, through the link's path.
    const WatchedRun linked = run_watched({"-d", "-n", "100", "-o", "p", "start-link"}, watch);
    expect_clean_end(linked);
    EXPECT_EQ(paths_of(linked.out),
              (Paths{"start-link", "start-link/b", "start-link/b/f", "start-link/b/up"}));
}

int make_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) return -1;
    path.copy(address.sun_path, path.size());
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
    return bound;
}

TEST(Stress, EveryFileType) {
    TempDir tree;
    tree.file("types/regular", "12345");
    tree.dir("types/directory");
    ASSERT_EQ(::symlink("nowhere/at/all", tree.at("types/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(tree.at("types/fifo").c_str(), 0644), 0);
    ASSERT_EQ(make_socket(tree.at("types/socket")), 0);
    Paths expected = {"5 types/regular", "14 types/dangling", "0 types/fifo", "0 types/socket"};
    std::string devices_skipped;
    if (::mknod(tree.at("types/char").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 &&
        ::mknod(tree.at("types/block").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0) {
        expected.insert({"0 types/char", "0 types/block"});
    } else {
        devices_skipped = std::string("device nodes: ") + std::strerror(errno);
    }
    WatchOptions watch;
    watch.cwd = tree.path();
    watch.deadline = std::chrono::seconds(60);  // a fifo that was opened would block forever

    const WatchedRun run = run_watched({"-n", "100", "-o", "bp", "types"}, watch);
    expect_clean_end(run);
    EXPECT_EQ(paths_of(run.out), expected);
    const WatchedRun with_dirs = run_watched({"-d", "-n", "100", "-o", "p", "types"}, watch);
    expect_clean_end(with_dirs);
    EXPECT_EQ(paths_of(with_dirs.out).size(), expected.size() + 2);
    if (!devices_skipped.empty()) GTEST_SKIP() << devices_skipped << " (the other types passed)";
}

TEST(Stress, NamesOfEveryByte) {
    TempDir tree;
    tree.dir("bytes");
    std::set<std::string> names;
    std::string every;
    for (int b = 1; b <= 255; ++b) {
        if (b == '/') continue;
        const char c = static_cast<char>(b);
        names.insert(std::string("n") + c);
        every += c;
    }
    names.insert(every);  // 254 bytes, just within a name's limit
    for (const std::string& name : names) tree.file("bytes/" + name);
    WatchOptions watch;
    watch.cwd = tree.path();
    const std::string count = std::to_string(names.size() + 10);

    // The exact bytes come back in the NUL-separated form.
    const WatchedRun nul = run_watched({"-n", count, "-o", "0", "bytes"}, watch);
    expect_clean_end(nul);
    Paths exact;
    for (const std::string& name : names) exact.insert("bytes/" + name);
    EXPECT_EQ(paths_of(nul.out, '\0'), exact);

    // Lines: one per file, valid UTF-8 with no raw control character.
    const WatchedRun lines = run_watched({"-n", count, "-o", "p", "bytes"}, watch);
    expect_clean_end(lines);
    EXPECT_EQ(split(lines.out, '\n').size(), names.size());
    for (const char32_t c : code_points(lines.out))
        EXPECT_FALSE(c != U'\n' && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) << std::hex << +c;

    // JSON: the plain text of each name.
    const WatchedRun json = run_watched({"-n", count, "-o", "j", "bytes"}, watch);
    expect_clean_end(json);
    const auto document = nlohmann::json::parse(json.out);
    Paths plain;
    for (const std::string& path : exact) plain.insert(mordavine::plain_text(path));
    Paths parsed;
    for (const auto& entry : document) parsed.insert(entry.at("path").get<std::string>());
    EXPECT_EQ(parsed, plain);

    // The debug log shows every name and stays valid UTF-8.
    WatchOptions logged = watch;
    logged.env["MORDAVINE_LOG"] = "debug";
    const WatchedRun debug = run_watched({"-n", count, "-o", "p", "bytes"}, logged);
    EXPECT_EQ(debug.status, 0);
    EXPECT_TRUE(is_valid_utf8(debug.err));
    EXPECT_NE(debug.err.find("Adding to scoreboard"), std::string::npos);
}

// A directory without read permission and one without search permission, half-way down a tree,
// met by an unprivileged user: what is above and beside them is found, what is below them is
// not, and the one warning is written.
TEST(Stress, UnreadableAndUnsearchableDirectoriesHalfWayDown) {
    const std::optional<unsigned> uid = unprivileged_uid();
    if (!uid && ::geteuid() == 0) GTEST_SKIP() << "running as root without an unprivileged account";
    TempDir tree;
    for (const char* file :
         {"top/f0", "top/l1/f1", "top/l1/l2/noread/f3", "top/l1/l2/noread/l4/f4",
          "top/l1/l2/nosearch/f5", "top/l1/l2/nosearch/sub/f6", "top/l1/l2/ok/f7"})
        tree.file(file);
    make_permission_holes(tree, uid, {{"top/l1/l2/noread", 0311}, {"top/l1/l2/nosearch", 0644}});

    ProcessOptions options;
    options.cwd = tree.path();
    options.run_as_uid = uid;
    const ProcessResult files = run_mordavine({"-n", "100", "-o", "p", "top"}, options);
    if (files.status == 125) GTEST_SKIP() << "could not drop to uid " << *uid;
    EXPECT_EQ(files.signal, 0);
    EXPECT_EQ(files.status, 0);
    EXPECT_EQ(paths_of(files.out), (Paths{"top/f0", "top/l1/f1", "top/l1/l2/ok/f7"}));
    EXPECT_TRUE(is_walk_warning(files.err)) << files.err;

    const ProcessResult dirs = run_mordavine({"-d", "-n", "100", "-o", "p", "top"}, options);
    EXPECT_EQ(dirs.status, 0);
    EXPECT_EQ(paths_of(dirs.out),
              (Paths{"top", "top/f0", "top/l1", "top/l1/f1", "top/l1/l2", "top/l1/l2/noread",
                     "top/l1/l2/nosearch", "top/l1/l2/ok", "top/l1/l2/ok/f7"}));
    EXPECT_TRUE(is_walk_warning(dirs.err)) << dirs.err;
}

// Creates, renames and removes files and whole directories below top, forever: the body of a
// background child.
[[noreturn]] void churn(const std::string& top) {
    for (unsigned round = 0;; ++round) {
        const std::string dir = top + "/d" + std::to_string(round % 7);
        ::mkdir(dir.c_str(), 0755);
        ::mkdir((dir + "/sub").c_str(), 0755);
        for (int i = 0; i < 20; ++i) {
            const std::string file = dir + "/sub/f" + std::to_string(i);
            ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        }
        for (int i = 0; i < 20; ++i) ::unlink((dir + "/sub/f" + std::to_string(i)).c_str());
        ::rmdir((dir + "/sub").c_str());
        ::rename(dir.c_str(), (dir + "-moved").c_str());
        ::rmdir((dir + "-moved").c_str());
    }
}

// Another process creates and removes files and whole directories in the tree while the walks
// run: every walk ends cleanly, at most with the warning, and the old files that never change
// are found every time.
TEST(Stress, EntriesCreatedAndRemovedDuringTheWalk) {
    TempDir tree;
    Paths stable;
    for (int i = 0; i < 5; ++i) {
        const std::string name = "churn/stable/s" + std::to_string(i);
        tree.file(name);
        set_times(tree.at(name), 1000 + i, 0, 1000 + i, 0);
        stable.insert(name);
    }
    const std::string churned = tree.at("churn");
    const BackgroundChild churner([&churned] { churn(churned); });
    WatchOptions watch;
    watch.cwd = tree.path();
    watch.deadline = std::chrono::seconds(60);
    std::size_t warned = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kSanitized ? 6 : 3);
    int runs = 0;
    while (std::chrono::steady_clock::now() < until || runs < 10) {
        const char* form = runs % 2 == 0 ? "p" : "0";
        const WatchedRun run = run_watched({"-r", "oldest", "-n", "5", "-o", form, "churn"}, watch);
        expect_clean_end(run, true);
        EXPECT_EQ(paths_of(run.out, *form == 'p' ? '\n' : '\0'), stable);
        warned += run.err.empty() ? 0u : 1u;
        ++runs;
        if (::testing::Test::HasFailure()) break;
    }
    RecordProperty("runs", runs);
    RecordProperty("runs_with_warning", static_cast<int>(warned));
}

// 2,000 old files at the top of the start, and 30,000 new ones at the bottom of a chain 14
// levels deep, where the walk has closed the handles of the levels above; meanwhile a directory
// halfway down the chain moves to another parent and back. The top-level files never move, so
// every run finds every one of them, whatever the moving directory costs.
TEST(Stress, DirectoryMovedBackAndForthDuringTheWalk) {
    TempDir tree;
    Paths top;
    for (int i = 0; i < 2000; ++i) {
        const std::string name = "start/f" + std::to_string(i);
        tree.file(name);
        set_times(tree.at(name), 1000 + i, 0, 1000 + i, 0);
        top.insert(name);
    }
    std::string chain = "start/chain";
    for (int level = 0; level < 14; ++level) chain.append("/c").append(std::to_string(level));
    const int bottom = ::open(tree.dir(chain).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(bottom, 0);
    for (int i = 0; i < 30000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "g%d", i);
        make_file_at(bottom, name, 2000000000, 0);
    }
    ::close(bottom);
    tree.dir("other");
    // Another process moves a directory halfway down the chain to another parent and back.
    const std::string from = tree.at("start/chain/c0/c1/c2/c3/c4");
    const std::string to = tree.at("other/c4");
    const BackgroundChild mover([&from, &to] {
        for (;;) {
            ::rename(from.c_str(), to.c_str());
            ::rename(to.c_str(), from.c_str());
        }
    });
    WatchOptions watch;
    watch.cwd = tree.path();
    watch.deadline = std::chrono::seconds(60);
    int complete = 0;
    // Fewer runs under a sanitizer, each checked in full.
    const int runs = sized_for_build(20, 6);
    for (int run = 0; run < runs; ++run) {
        const WatchedRun walked =
            run_watched({"-r", "oldest", "-n", "2000", "-o", "p", "start"}, watch);
        expect_clean_end(walked, true);
        const Paths found = paths_of(walked.out);
        EXPECT_EQ(found, top) << "run " << run;
        complete += found == top ? 1 : 0;
    }
    EXPECT_EQ(complete, runs);
}

// A tmpfs mounted below the start, in a private mount namespace of the child: found without -x,
// left out (its mount point only yielded) with -x.
TEST(Stress, MountBelowTheStartWithAndWithoutXdev) {
    TempDir tree;
    tree.file("top/f");
    const std::string mount_point = tree.dir("top/mnt");
    WatchOptions watch;
    watch.cwd = tree.path();
    watch.before_exec = [mount_point] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0)
            return 77;
        const int fd =
            ::open((mount_point + "/inside").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) return 78;
        ::close(fd);
        return 0;
    };
    const WatchedRun across = run_watched({"-n", "10", "-o", "p", "top"}, watch);
    if (across.status == 77)
        GTEST_SKIP() << "mounting a tmpfs in a private mount namespace is not allowed here";
    expect_clean_end(across);
    EXPECT_EQ(paths_of(across.out), (Paths{"top/f", "top/mnt/inside"}));
    const WatchedRun same = run_watched({"-x", "-n", "10", "-o", "p", "top"}, watch);
    expect_clean_end(same);
    EXPECT_EQ(paths_of(same.out), (Paths{"top/f"}));
    const WatchedRun same_dirs = run_watched({"-x", "-d", "-n", "10", "-o", "p", "top"}, watch);
    expect_clean_end(same_dirs);
    EXPECT_EQ(paths_of(same_dirs.out), (Paths{"top", "top/f", "top/mnt"}));
}

// The kernel's trees: entries that vanish, files that claim huge sizes, links everywhere.
TEST(Stress, ProcAndSysAsStartDirectories) {
    for (const std::string start : {"/proc", "/sys"}) {
        SCOPED_TRACE(start);
        struct stat st {};
        if (::stat(start.c_str(), &st) != 0) {
            ADD_FAILURE() << start << " is missing";
            continue;
        }
        WatchOptions watch;
        watch.deadline = std::chrono::seconds(kSanitized ? 600 : 240);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-n", "5", "-o", "up", start},
              std::vector<std::string>{"-x", "-r", "largest", "-n", "3", "-o", "bp", start}}) {
            const WatchedRun run = run_watched(args, watch);
            expect_clean_end(run, true);
            const std::vector<std::string> lines = split(run.out, '\n');
            EXPECT_EQ(lines.size(), args[0] == "-n" ? 5u : 3u) << run.out;
            for (const std::string& line : lines) {
                const std::size_t space = line.find(' ');
                ASSERT_NE(space, std::string::npos) << line;
                EXPECT_TRUE(std::all_of(line.begin(), line.begin() + static_cast<long>(space),
                                        [](char c) { return c >= '0' && c <= '9'; }))
                    << line;
                EXPECT_EQ(line.compare(space + 1, start.size() + 1, start + "/"), 0) << line;
            }
        }
    }
}

}  // namespace
}  // namespace mordavine::testing
