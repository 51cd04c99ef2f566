// The search end to end in-process: rankings against find and sort, ties in walk order, the
// debug and warning lines, filters and the directory rule, permissions, time errors, and a tree
// far deeper than PATH_MAX.
#include "search/collect.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>
#include <algorithm>

#include "engine/file_status.hpp"
#include "engine/system_calls.hpp"
#include "support/fault_plan.hpp"
#include "support/process.hpp"
#include "support/search_fixture.hpp"

namespace mordavine {
namespace {

using testing::check;
using testing::make_cfg;
using testing::TempDir;

// Renders each entry as size, space, path, the same form that truth() leaves after cutting the
// time, so the two lists compare directly, order included.
std::vector<std::string> result_lines(const std::vector<ResultEntry>& entries) {
    std::vector<std::string> lines;
    for (const ResultEntry& e : entries) lines.push_back(std::to_string(e.size_b) + " " + e.path);
    return lines;
}

// For searches that must succeed: a failed one is reported with its message through check() before
// value() is touched.
std::vector<ResultEntry> collect(const Cfg& cfg) {
    Result<std::vector<ResultEntry>> result = collect_top_entries(cfg);
    check(result.ok(), result.ok() ? "" : result.error().message());
    return std::move(result).value();
}

// Files, fifos and links in nested directories; every time (with nanoseconds) and every size
// distinct, so that each order has exactly one right answer.
void make_ranking_tree(const TempDir& tmp) {
    // The generator starts from a fixed seed, so each run builds the same tree; the shift drops
    // the weaker low bits and leaves 31 bits.
    std::uint64_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        return seed >> 33;
    };
    // Each entry is empty or ends in a slash, so a name can be appended directly. New directories
    // join the list at once and can become parents of later ones, which gives the nesting.
    std::vector<std::string> dirs = {""};
    for (int i = 0; i < 12; ++i) {
        const std::string parent = dirs[next() % dirs.size()];
        dirs.push_back(parent + "dir" + std::to_string(i) + "/");
        tmp.dir(dirs.back());
    }
    for (int i = 0; i < 140; ++i) {
        const std::string path = tmp.at(dirs[next() % dirs.size()] + "file" + std::to_string(i));
        // tmp.file() gets the path relative to the root, so the root and the slash after it are
        // cut off.
        tmp.file(path.substr(tmp.path().size() + 1));
        // The random part is at most 29 and the step is 37, so sizes cannot collide: file 0 gets
        // 1000 to 1029 and file 1 gets 1037 to 1066.
        check(::truncate(path.c_str(), 1000 + i * 37 + static_cast<off_t>(next() % 30)) == 0,
              "truncate");
        testing::set_times(path, 1, 0,
                           1000000000 + static_cast<long long>(next() % 600000000) * 1 + i,
                           static_cast<long>(next() % 1000000000));
    }
    check(::mkfifo(tmp.at(dirs[2] + "pipe").c_str(), 0644) == 0, "mkfifo");
    testing::set_times(tmp.at(dirs[2] + "pipe"), 1, 0, 1600000000, 1);
    // A link's size is the length of its target text, here 3 bytes and 14 for the dangling one.
    // Both stay below the smallest file and differ from each other.
    check(::symlink("abc", tmp.at("short-link").c_str()) == 0, "symlink");
    testing::set_times(tmp.at("short-link"), 1, 0, 900000000, 999999999);
    check(::symlink("no/such/target", tmp.at(dirs[1] + "dangling").c_str()) == 0, "symlink");
    testing::set_times(tmp.at(dirs[1] + "dangling"), 1, 0, 1700000000, 5);
    // Directory times last, since every creation above changed them.
    for (std::size_t i = 0; i < dirs.size(); ++i)
        testing::set_times(tmp.at(dirs[i]), 1, 0, 1200000000 + static_cast<long long>(i) * 1000,
                           static_cast<long>(i * 7));
}

// Computes the expected ranking with outside tools, as size and path lines with the best entry
// last, the order in which the search returns its results.
std::vector<std::string> truth(const std::string& root, ResultOrder order, std::uint64_t number,
                               bool directories) {
    // Each sort puts the best entry at the end, where tail picks it up: youngest sorts times
    // upward, oldest sorts them downward. The -s flag stops sort from breaking ties by comparing
    // whole lines.
    const char* sort = order == ResultOrder::Youngest  ? "sort -s -k1,1n"
                       : order == ResultOrder::Oldest  ? "sort -s -k1,1nr"
                       : order == ResultOrder::Largest ? "sort -s -k2,2n"
                                                       : "sort -s -k2,2nr";
    // find does not follow links by default, so links report their own time and size and pass the
    // directory filter. LC_ALL=C makes the dot the decimal point, so fractions of a second count
    // in the numeric sort.
    const std::string command = "find '" + root + "' " + (directories ? "" : "! -type d ") +
                                "-printf '%T@ %s %p\\n' | LC_ALL=C " + sort + " | tail -n " +
                                std::to_string(number);
    const testing::ProcessResult run = testing::run_program({"/bin/sh", "-c", command});
    check(run.status == 0, "find: " + run.err);
    std::vector<std::string> lines;
    for (const std::string& line : testing::lines_of(run.out))
        lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
}

// Every order and several sizes, files and directories, against find and sort.
void expect_rankings_match_find_and_sort(const TempDir& tmp) {
    for (ResultOrder order : {ResultOrder::Youngest, ResultOrder::Oldest, ResultOrder::Largest,
                              ResultOrder::Smallest}) {
        // The tree has 143 candidates without directories: 140 files, a fifo and two links. The
        // numbers cover a single survivor, a partly kept list, exactly everything, and a limit
        // that is not reached.
        for (std::uint64_t number : {1u, 7u, 50u, 143u, 1000u}) {
            const Cfg cfg = make_cfg({tmp.path()}, order, number);
            EXPECT_EQ(result_lines(collect(cfg)), truth(tmp.path(), order, number, false))
                << "order " << static_cast<int>(order) << " number " << number;
        }
    }
    // With directories, a directory is a candidate with its own time.
    for (ResultOrder order : {ResultOrder::Youngest, ResultOrder::Oldest}) {
        Cfg cfg = make_cfg({tmp.path()}, order, 20);
        cfg.directories = true;
        EXPECT_EQ(result_lines(collect(cfg)), truth(tmp.path(), order, 20, true));
    }
}

TEST(Collect, RankingsMatchFindAndSort) {
    TempDir tmp;
    make_ranking_tree(tmp);
    expect_rankings_match_find_and_sort(tmp);
}

// A kernel without statx: its first call answers ENOSYS, and from then on every status comes
// from the classic query, converted; the rankings are the same.
TEST(Collect, RankingsWithoutTheExtendedStatusQuery) {
    TempDir tmp;
    make_ranking_tree(tmp);
    std::uint64_t statx_calls = 0;
    std::uint64_t classic_calls = 0;
    {
        // The fault starts at the first statx call and persists, so a second try would fail too
        // and be counted.
        const testing::FaultPlan plan({SystemCall::Statx, 1, ENOSYS, true});
        expect_rankings_match_find_and_sort(tmp);
        // The counts are copied out while the plan is still in scope, since the assertions run
        // after it has ended.
        statx_calls = system_call_count(SystemCall::Statx);
        classic_calls = system_call_count(SystemCall::Fstatat);
    }
    // One call over all the searches shows that the fallback is remembered from one search to the
    // next, not found out again each time.
    EXPECT_EQ(statx_calls, 1u);
    // The helper runs 22 searches, 20 without directories and 2 with them, each over at least 143
    // candidates, so a working fallback passes this bound easily.
    EXPECT_GT(classic_calls, 1000u);
}

// An entry that the filters leave out costs no status query; nor does a listed directory that
// is not a candidate: only the start and each matching file are queried.
TEST(Collect, StatusQueriesOnlyForCandidates) {
    TempDir tmp;
    make_ranking_tree(tmp);
    Cfg cfg = make_cfg({tmp.path()}, ResultOrder::Youngest, 1000);
    // The end anchor keeps out file100 to file139, so exactly file10 to file19 match.
    cfg.include = testing::compile_regex("file1[0-9]$");
    // An empty fault makes nothing fail; the plan is here for its call counters.
    testing::FaultPlan counting(SystemCallFault{});
    const std::vector<ResultEntry> filtered = collect(cfg);
    const std::uint64_t filtered_queries = system_call_count(SystemCall::Statx);
    // Planning again starts the counters afresh, so the second figure does not include the
    // filtered search.
    counting.plan(SystemCallFault{});
    const std::vector<ResultEntry> all =
        collect(make_cfg({tmp.path()}, ResultOrder::Youngest, 1000));
    const std::uint64_t all_queries = system_call_count(SystemCall::Statx);
    EXPECT_EQ(filtered.size(), 10u);
    // One query for the start and one for each of the ten matches, 11 in all. A query made before
    // the filter would raise this at once.
    EXPECT_EQ(filtered_queries, 1u + filtered.size());
    // 140 files, a fifo and two links are candidates; the 12 directories are not. Each link
    // costs a second query, following it, for the directory rule.
    EXPECT_EQ(all.size(), 143u);
    EXPECT_EQ(all_queries, 1u + all.size() + 2u);
}

// A helper thread that cannot be started (a process or thread limit, as a container's small
// pids.max sets) leaves the walk to those that did start, none included: the same result as on
// one thread, on a local plan and reading ahead, and one debug line that says so.
TEST(Collect, HelperThreadsThatCannotStartLeaveTheResultAsOnOneThread) {
    TempDir tmp;
    make_ranking_tree(tmp);
    const Cfg cfg = make_cfg({tmp.path()}, ResultOrder::Youngest, 30);
    ::setenv("MORDAVINE_THREADS", "1", 1);
    // The single-threaded run is the reference. The variables set here last for the whole process,
    // so they are unset at the end for the tests that follow.
    const std::vector<std::string> expected = result_lines(collect(cfg));
    ::setenv("MORDAVINE_THREADS", "9", 1);
    for (const char* read_ahead : {"0", "1"}) {
        ::setenv("MORDAVINE_READ_AHEAD", read_ahead, 1);
        // Failing from start 1 leaves no helper, and failing from start 3 leaves two, which is the
        // nth - 1 that the log line must report.
        for (const std::uint64_t nth : {1u, 3u}) {
            SCOPED_TRACE(std::string("reading ahead ") + read_ahead + ", failing from start " +
                         std::to_string(nth));
            testing::LogCapture captured("debug");
            std::vector<std::string> got;
            {
                // The plan covers only the search itself, so that the checks afterwards run
                // without the fault.
                const testing::FaultPlan plan({SystemCall::ThreadStart, nth, EAGAIN, true});
                got = result_lines(collect(cfg));
            }
            EXPECT_EQ(got, expected);
            const std::string said =
                "Could not start a helper thread: Resource temporarily "
                "unavailable (os error 11); walking on with " +
                std::to_string(nth - 1) + " helper threads";
            std::size_t lines = 0;
            // The comparison adds 0 or 1, which counts matching lines. Later starts would fail as
            // well, yet the failure must be reported once, not once per helper.
            for (const std::string& line : testing::lines_of(captured.text()))
                lines += line.find("Could not start a helper thread") != std::string::npos;
            EXPECT_EQ(lines, 1u) << captured.text().substr(0, 2000);
            EXPECT_NE(captured.text().find(said), std::string::npos);
        }
    }
    ::unsetenv("MORDAVINE_READ_AHEAD");
    ::unsetenv("MORDAVINE_THREADS");
}

TEST(Collect, ResultCarriesTheOtherValueAndExactBytes) {
    TempDir tmp;
    // The literal is split because b is a hex digit: written together, the escape would take it in
    // and no longer mean the single byte 0xff.
    tmp.file(
        "a\xff"
        "b",
        "1234");
    // The modification time lies one day before the epoch, so negative seconds have to survive the
    // whole search along with their nanoseconds.
    testing::set_times(tmp.at("a\xff"
                              "b"),
                       5, 6, -86400, 250);
    // Whichever value the ranking uses, the entry must carry the other one too: the size when
    // ordered by time, the time when ordered by size.
    for (ResultOrder order : {ResultOrder::Youngest, ResultOrder::Largest}) {
        const std::vector<ResultEntry> result = collect(make_cfg({tmp.path()}, order, 5));
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result[0].path, tmp.path() +
                                      "/a\xEF\xBF\xBD"
                                      "b");
        // path is the printable form with the bad byte replaced, while path_bytes keeps the name
        // as the file system has it. Only the latter can be used to open the file.
        EXPECT_EQ(result[0].path_bytes, tmp.path() +
                                            "/a\xff"
                                            "b");
        EXPECT_EQ(result[0].timeattr, (SystemTime{-86400, 250}));
        EXPECT_EQ(result[0].size_b, 4u);
    }
    Cfg accessed = make_cfg({tmp.path()});
    accessed.time_attribute = TimeAttribute::Accessed;
    EXPECT_EQ(collect(accessed).at(0).timeattr, (SystemTime{5, 6}));
}

// Equal keys: the survivors and the removals follow the walk order exactly.
TEST(Collect, EqualTimesSurviveInWalkOrder) {
    TempDir tmp;
    // Counts the digit up in place, giving f0 to f9, all with the same modification time.
    for (char name[] = "f0"; name[1] <= '9'; ++name[1]) {
        tmp.file(name);
        testing::set_times(tmp.at(name), 1, 0, 1000, 0);
    }
    std::vector<std::string> walk_order;  // the directory's listing order, as readdir gives it
    // Listing order depends on the file system, so it is read here and the cases speak of
    // positions in it, not of names.
    DIR* dir = ::opendir(tmp.path().c_str());
    while (const dirent* d = ::readdir(dir))
        if (d->d_name[0] != '.') walk_order.push_back(tmp.at(d->d_name));
    ::closedir(dir);
    // With number 1 each newcomer pushes out the one before, so 4 remains. The last case shows
    // that the survivors are not simply the latest three: position 2 stays between 9 and 10, so a
    // change to how ties are kept would show here.
    const struct {
        std::size_t files;  // the first files of the walk order take part (others are excluded)
        std::uint64_t number;
        std::vector<int> survivors;  // 1-based positions in the walk order
        // These are in the order of the removal lines in the log, which is compared as a sequence,
        // not as a set.
        std::vector<int> removed;
    } cases[] = {
        {4, 1, {4}, {1, 2, 3}},
        {5, 2, {4, 5}, {1, 2, 3}},
        {10, 3, {9, 2, 10}, {1, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto& c : cases) {
        Cfg cfg = make_cfg({tmp.path()}, ResultOrder::Youngest, c.number);
        // The first alternative matches only an empty path, so it excludes nothing and each later
        // one can start with a bar. For 4 files, positions 5 to 10 are added; for 10 files nothing
        // is.
        std::string exclude = "^$";
        for (std::size_t i = c.files; i < walk_order.size(); ++i) {
            exclude += "|^";
            exclude += walk_order[i];
            exclude += '$';
        }
        cfg.exclude = testing::compile_regex(exclude);
        testing::LogCapture captured("debug");
        const std::vector<ResultEntry> result = collect(cfg);
        const std::string log = captured.text();
        std::vector<std::string> expected;
        for (int position : c.survivors)
            expected.push_back(walk_order[static_cast<std::size_t>(position - 1)]);
        std::vector<std::string> got;
        for (const ResultEntry& e : result) got.push_back(e.path);
        EXPECT_EQ(got, expected) << "number " << c.number;
        std::vector<std::string> removed;
        for (const std::string& line : testing::lines_of(log)) {
            const std::size_t at =
                line.find("Removed from scoreboard: Some(TimeOrderedScoreBoardEntry");
            if (at == std::string::npos) continue;
            // The 7 is the length of the searched text, which puts the index on the first
            // character of the path; the substring then runs to the closing quote.
            const std::size_t path = line.find("path: \"", at) + 7;
            removed.push_back(line.substr(path, line.find('"', path) - path));
        }
        std::vector<std::string> expected_removed;
        for (int position : c.removed)
            expected_removed.push_back(walk_order[static_cast<std::size_t>(position - 1)]);
        EXPECT_EQ(removed, expected_removed) << "number " << c.number;
    }
}

TEST(Collect, DebugLinesNumberZeroAndTheLargestNumber) {
    TempDir tmp;
    tmp.file("only", "abc");
    testing::set_times(tmp.at("only"), 1, 0, 1000, 5);
    testing::LogCapture captured("debug");
    // With number 0 the entry is still added and then removed at once, so the log holds both lines
    // while the result is empty.
    const std::vector<ResultEntry> none = collect(make_cfg({tmp.path()}, ResultOrder::Youngest, 0));
    const std::string log = captured.text();
    EXPECT_TRUE(none.empty());
    const std::string entry =
        "TimeOrderedScoreBoardEntry { timeattr: SystemTimeForYoungest { timeattr: SystemTime { "
        "tv_sec: 1000, tv_nsec: 5 } }, path: \"" +
        tmp.at("only") + "\", size_b: 3 }";
    const std::vector<std::string> lines = testing::lines_of(log);
    // Log lines may carry a prefix before the message, so only the end of each line is compared.
    // The length test comes first because the subtraction would wrap on a shorter line.
    auto has_line_ending = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.size() >= text.size() &&
                   line.compare(line.size() - text.size(), text.size(), text) == 0;
        });
    };
    EXPECT_TRUE(has_line_ending("Skipping path' " + tmp.path() + "' because it is a directory"))
        << log;
    EXPECT_TRUE(has_line_ending("Adding to scoreboard: " + entry)) << log;
    EXPECT_TRUE(has_line_ending("Removed from scoreboard: Some(" + entry + ")")) << log;
    EXPECT_EQ(log.find("inaccessible"), std::string::npos);

    tmp.file("second", "abcdef");
    testing::set_times(tmp.at("second"), 1, 0, 999, 0);
    // The largest possible limit must simply keep everything; code that added one to it would wrap
    // to 0 and keep nothing. The new file is a second or so older, so it comes first.
    const std::vector<ResultEntry> all =
        collect(make_cfg({tmp.path()}, ResultOrder::Youngest, UINT64_MAX));
    EXPECT_EQ(result_lines(all),
              (std::vector<std::string>{"6 " + tmp.at("second"), "3 " + tmp.at("only")}));
}

// The filters come before the directory rule and apply under every order; links to directories
// count as directories and are never entered.
TEST(Collect, FiltersAndTheDirectoryRule) {
    TempDir tmp;
    tmp.file("keep/a.c", "1");
    tmp.file("keep/.git/config", "22");
    tmp.file("sub/inner", "333");
    ASSERT_EQ(::symlink(tmp.at("keep").c_str(), tmp.at("dirlink").c_str()), 0);
    // This time is later than any other in the tree, so the link wins the final search, which
    // keeps a single entry.
    testing::set_times(tmp.at("dirlink"), 1, 0, 4000000000, 1);
    for (ResultOrder order : {ResultOrder::Youngest, ResultOrder::Largest}) {
        Cfg cfg = make_cfg({tmp.path()}, order, 100);
        // The pattern drops what lies inside .git, but for sub it matches only the directory
        // itself. sub/inner must still be found, so an excluded directory is still walked.
        cfg.exclude = testing::compile_regex("/\\.git/|/sub$");
        testing::LogCapture captured("debug");
        const std::vector<ResultEntry> result = collect(cfg);
        const std::string log = captured.text();
        std::vector<std::string> paths;
        for (const ResultEntry& e : result) paths.push_back(e.path);
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, (std::vector<std::string>{tmp.at("keep/a.c"), tmp.at("sub/inner")}));
        // An excluded directory never reaches the directory rule, so it gets no skip line, unlike
        // keep and dirlink, which pass the filter.
        EXPECT_EQ(log.find("Skipping path' " + tmp.at("sub") + "'"), std::string::npos) << log;
        EXPECT_NE(log.find("Skipping path' " + tmp.at("keep") + "' because it is a directory"),
                  std::string::npos);
        EXPECT_NE(log.find("Skipping path' " + tmp.at("dirlink") + "' because it is a directory"),
                  std::string::npos);
    }
    // With directories the link is a candidate with its own time and size, and still not entered.
    Cfg cfg = make_cfg({tmp.path()}, ResultOrder::Youngest, 1);
    cfg.directories = true;
    cfg.include = testing::compile_regex("link");
    // The expected size is the length of the link's target, the full path of keep, and not the
    // size of the directory behind it.
    EXPECT_EQ(result_lines(collect(cfg)),
              (std::vector<std::string>{std::to_string(tmp.at("keep").size()) + " " +
                                        tmp.at("dirlink")}));
}

// As an unprivileged user: unreadable directories are skipped with one warning for the whole
// search; in a directory without search permission every entry fails its status read.
TEST(Collect, InaccessibleDirectories) {
    const std::optional<unsigned> uid = testing::unprivileged_uid();
    // Root passes permission checks, so without another account to switch to the modes set below
    // would have no effect.
    if (!uid && ::geteuid() == 0) GTEST_SKIP() << "running as root without an unprivileged account";
    TempDir tmp;
    tmp.file("s1/locked/hidden");
    tmp.file("s1/ok");
    tmp.file("s2/locked/hidden");
    tmp.file("s2/file");
    tmp.file("s3/listable/file");
    tmp.file("s3/listable/sub/deeper");
    // Mode 0300 lacks read and 0000 lacks everything, so neither directory can be listed. Mode
    // 0600 allows listing the names but not reaching them, so the failure moves to the status
    // read.
    testing::make_permission_holes(
        tmp, uid, {{"s1/locked", 0300}, {"s2/locked", 0000}, {"s3/listable", 0600}});
    // The search runs in a child so that the change of user does not touch the test process. Paths
    // come back through out, and the log is read from the child's error output.
    const testing::ChildOutcome outcome = testing::run_in_child(uid, [&](int out) {
        testing::set_log_filter("debug");
        const Result<std::vector<ResultEntry>> result = collect_top_entries(
            make_cfg({tmp.at("s1"), tmp.at("s2"), tmp.at("s3")}, ResultOrder::Youngest, 100));
        if (!result.ok()) return 1;
        std::vector<std::string> paths;
        for (const ResultEntry& e : result.value()) paths.push_back(e.path);
        // Ranking is not the point here and the files' times are not set, so sorting by name makes
        // the output predictable.
        std::sort(paths.begin(), paths.end());
        std::string text;
        for (const std::string& p : paths) text += p + "\n";
        testing::write_text(out, text);
        return 0;
    });
    ASSERT_TRUE(outcome.ran);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, tmp.at("s1/ok") + "\n" + tmp.at("s2/file") + "\n");
    const std::string& log = outcome.err;
    std::size_t warnings = 0;
    for (const std::string& line : testing::lines_of(log))
        if (line.find("At least one inaccessible directory was skipped") != std::string::npos)
            ++warnings;
    // Two directories could not be listed and three starts were searched, yet a single warning is
    // expected.
    EXPECT_EQ(warnings, 1u) << log;
    // The locked directory's own status is read through its parent, which is searchable, so it is
    // still recognised as a directory and gets the usual skip line.
    EXPECT_NE(log.find("Skipping path' " + tmp.at("s1/locked") + "' because it is a directory"),
              std::string::npos);
    for (const char* name : {"s3/listable/file", "s3/listable/sub"}) {
        const std::string path = tmp.at(name);
        EXPECT_NE(
            log.find("Could not get metadata for path '" + path + "': IO error for operation on " +
                     path + ": Permission denied (os error 13)"),
            std::string::npos)
            << log;
    }
    // Without a status, sub cannot be handled as a directory, so only the metadata failure is
    // logged for it.
    EXPECT_EQ(log.find("Skipping path' " + tmp.at("s3/listable/sub")), std::string::npos);
    EXPECT_EQ(log.find("hidden"), std::string::npos);
}

// A file system that records no birth time: the first candidate ends the search with the
// error, nothing is returned and no warning is logged although a walker error came first.
TEST(Collect, CreatedTimeMissingEndsTheSearch) {
    TempDir tmp;
    const std::string mount_point = tmp.dir("ramfs");
    const testing::ChildOutcome outcome = testing::run_in_child(std::nullopt, [&](int out) {
        // A private mount namespace keeps the ramfs out of the rest of the system. Making the tree
        // private comes before the mount, which could otherwise propagate, and status 3 turns a
        // lack of privileges into a skip.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", mount_point.c_str(), "ramfs", 0, nullptr) != 0)
            return 3;
        for (const char* name : {"/a", "/b"}) {
            const int fd =
                ::open((mount_point + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0) return 4;
            struct statx stx {};
            // An empty name with AT_EMPTY_PATH queries the open file itself. If the returned mask
            // has the birth time bit, the condition under test does not exist here, and status 5
            // skips the test.
            if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &stx) == 0 &&
                (stx.stx_mask & STATX_BTIME) != 0)
                return 5;
            ::close(fd);
        }
        testing::set_log_filter("debug");
        // The missing start comes first, so a walker error is already recorded when the first
        // ramfs entry fails.
        Cfg cfg = make_cfg({tmp.at("missing"), mount_point});
        cfg.time_attribute = TimeAttribute::Created;
        const Result<std::vector<ResultEntry>> result = collect_top_entries(cfg);
        if (result.ok()) return 6;
        testing::write_text(
            out, result.error().message() + "\n" + result.error().cause()->message() + "\n");
        return 0;
    });
    if (outcome.status == 3) GTEST_SKIP() << "no private mount namespace here";
    if (outcome.status == 5) GTEST_SKIP() << "ramfs records birth times on this kernel";
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              "Failed getting created time\ncreation time is not available for the filesystem\n");
    // The failure must come before any entry is scored, so not even a partial ranking is begun.
    EXPECT_EQ(outcome.err.find("Adding to scoreboard"), std::string::npos);
    EXPECT_EQ(outcome.err.find("inaccessible"), std::string::npos) << outcome.err;

    // Where birth times exist they rank like any other time.
    tmp.file("born");
    Cfg cfg = make_cfg({tmp.at("born")});
    cfg.time_attribute = TimeAttribute::Created;
    // collect() insists on success, so this search also requires the scratch directory's file
    // system to record birth times.
    EXPECT_EQ(collect(cfg).size(), 1u);
}

// 100,000 levels: far past PATH_MAX, walked without recursion, every entry ranked.
TEST(Collect, TreeOneHundredThousandLevelsDeep) {
    testing::DeepScratch tmp;
    constexpr std::size_t kDepth = 100000;
    const int root = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    testing::make_file_at(root, "shallow", 1000, 0);
    ::close(root);
    // The callback gets an open descriptor for each level, so files are made relative to it; the
    // full path would be far too long to pass to open. Level 50000 gets middle and level 100000
    // gets deepest.
    testing::make_chain(tmp.path(), kDepth, "d", [](int fd, std::size_t level) {
        if (level == kDepth / 2) testing::make_file_at(fd, "middle", 2000, 0, 20);
        if (level == kDepth) testing::make_file_at(fd, "deepest", 3000, 0, 30);
    });
    std::string middle = tmp.path();
    for (std::size_t i = 0; i < kDepth / 2; ++i) middle += "/d";
    // The copy is taken before the file name is added to middle, so deepest continues from the
    // bare directory path for the other 50,000 levels.
    std::string deepest = middle;
    for (std::size_t i = kDepth / 2; i < kDepth; ++i) deepest += "/d";
    middle += "/middle";
    deepest += "/deepest";
    // Taken after the tree is built, so the comparison at the end covers only what the two
    // searches leave open.
    const std::size_t baseline = testing::open_descriptor_count();
    // The times are 1000, 2000 and 3000 from top to bottom, so keeping two drops shallow and puts
    // deepest last.
    EXPECT_EQ(result_lines(collect(make_cfg({tmp.path()}, ResultOrder::Youngest, 2))),
              (std::vector<std::string>{"20 " + middle, "30 " + deepest}));
    EXPECT_EQ(result_lines(collect(make_cfg({tmp.path()}, ResultOrder::Oldest, 1))),
              (std::vector<std::string>{"0 " + tmp.path() + "/shallow"}));
    EXPECT_EQ(testing::open_descriptor_count(), baseline);
}

}  // namespace
}  // namespace mordavine
