// The helper threads change nothing that can be seen: on random trees (tie-heavy ones included)
// every order, count and output form gives the same standard output, the same debug log line for
// line and the same status with MORDAVINE_THREADS=1 as with 2 and 9 threads; and entries that
// come and go during the walk change no result in either mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/process.hpp"
#include "support/sanitized.hpp"
#include "support/test_fs.hpp"

namespace mordavine::testing {
namespace {

struct TreeShape {
    const char* name;
    unsigned seed;
    int entries;
    int distinct_times;  // 0: every time differs; else times are drawn from this many values
    int distinct_sizes;
};

// A seeded random tree below root: directories hang below random earlier ones, one of them
// 14 levels deep (past the walk's 10 open handles), one with 600 entries (several batches),
// links to directories and dangling ones, odd name bytes.
void make_random_tree(const TempDir& tmp, const std::string& root, const TreeShape& shape) {
    std::mt19937 random(shape.seed);
    auto below = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::vector<std::string> dirs{root};
    tmp.dir(root);
    std::string chain = root;
    for (int i = 0; i < 14; ++i) {
        chain += "/c" + std::to_string(i);
        dirs.push_back(tmp.dir(chain).substr(tmp.path().size() + 1));
    }
    dirs.push_back(tmp.dir(root + "/wide").substr(tmp.path().size() + 1));
    const int wide = static_cast<int>(dirs.size()) - 1;
    for (int i = 0; i < shape.entries; ++i) {
        const int kind = below(20);
        const std::string& parent = dirs[static_cast<std::size_t>(
            i % 3 == 0 ? wide : below(static_cast<int>(dirs.size())))];
        std::string name = parent + "/e" + std::to_string(i);
        if (kind == 0) {
            dirs.push_back(tmp.dir(name).substr(tmp.path().size() + 1));
            continue;
        }
        if (kind == 1) {
            const std::string target =
                below(2) == 0
                    ? tmp.at(dirs[static_cast<std::size_t>(below(static_cast<int>(dirs.size())))])
                    : "nowhere";
            ASSERT_EQ(::symlink(target.c_str(), tmp.at(name).c_str()), 0);
            continue;
        }
        if (kind == 2) name += "\xff\x01 \n";
        const int size = shape.distinct_sizes ? below(shape.distinct_sizes) * 100 : below(100000);
        tmp.file(name, std::string(static_cast<std::size_t>(size % 5000), 'x'));
        if (size >= 5000) {
            ASSERT_EQ(::truncate(tmp.at(name).c_str(), size), 0);
        }
        const long long sec = shape.distinct_times ? 1600000000 + below(shape.distinct_times)
                                                   : 1000000000 + below(900000000);
        const long nsec = shape.distinct_times ? 0 : below(1000000000);
        set_times(tmp.at(name), sec, nsec, sec, nsec);
    }
}

// The log with each line's time stamp taken out, since two runs may fall in different seconds.
std::string without_stamps(const std::string& log) {
    static const std::regex stamp(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
    return std::regex_replace(log, stamp, "[");
}

// threads null: chosen automatically. read_ahead: every file system taken for a latency-bound
// one, so that directories are opened, listed and queried ahead as on a network file system.
ProcessResult run_with_threads(const std::vector<std::string>& args, const std::string& cwd,
                               const char* threads, bool debug, bool read_ahead = false,
                               std::optional<unsigned long long> address_space = std::nullopt) {
    ProcessOptions options;
    options.cwd = cwd;
    options.address_space_limit = address_space;
    if (threads != nullptr) options.env["MORDAVINE_THREADS"] = threads;
    if (read_ahead) options.env["MORDAVINE_READ_AHEAD"] = "1";
    if (debug) options.env["MORDAVINE_LOG"] = "debug";
    ProcessResult result = run_mordavine(args, options);
    result.err = without_stamps(result.err);
    return result;
}

std::vector<std::vector<std::string>> argument_sets() {
    std::vector<std::vector<std::string>> sets;
    for (const char* order : {"oldest", "youngest", "largest", "smallest"})
        for (const char* number : {"1", "3", "40"})
            sets.push_back({"-r", order, "-n", number, "-o", "bip", "t"});
    sets.push_back({"-d", "-n", "25", "-o", "j", "t"});
    sets.push_back({"-a", "accessed", "-n", "7", "-o", "0", "t"});
    sets.push_back({"-i", "e[0-9]*7", "-e", "wide", "-n", "5", "t", "t/wide"});
    sets.push_back({"-w", "-n", "0", "t"});
    return sets;
}

// One test per tree shape and half of the argument sets, so that each stays well inside its
// time limit under a sanitizer on a busy machine. Smaller trees under a sanitizer; every shape,
// argument set and thread count is compared all the same.
constexpr std::size_t kArgumentHalves = 2;
class ThreadsDifferentialOnTree
    : public ::testing::TestWithParam<std::tuple<TreeShape, std::size_t>> {};

TEST_P(ThreadsDifferentialOnTree, EveryOutputAndDebugLineIsTheSameWithAndWithoutHelpers) {
    const auto& [shape, half] = GetParam();
    TempDir tmp;
    make_random_tree(tmp, "t", shape);
    const std::vector<std::vector<std::string>> sets = argument_sets();
    for (std::size_t i = half; i < sets.size(); i += kArgumentHalves) {
        const std::vector<std::string>& args = sets[i];
        std::string joined;
        for (const std::string& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        const ProcessResult one = run_with_threads(args, tmp.path(), "1", true);
        ASSERT_EQ(one.status, 0) << one.err.substr(0, 2000);
        ASSERT_NE(one.err.find("Adding to scoreboard: "), std::string::npos);
        // Helpers on a local plan, and reading ahead as on a network file system: with 9
        // threads and the automatic count always, with 2 and 64 (and automatic on the local
        // plan) for the first arguments.
        struct Variant {
            const char* threads;
            bool read_ahead;
        };
        std::vector<Variant> variants{{"2", false}, {"9", false}, {"9", true}, {nullptr, true}};
        if (i == 0) {
            variants.push_back({"2", true});
            variants.push_back({"64", true});
            variants.push_back({"64", false});
            variants.push_back({nullptr, false});
        }
        for (const Variant& v : variants) {
            const std::string name = std::string(v.threads != nullptr ? v.threads : "automatic") +
                                     (v.read_ahead ? " reading ahead" : "");
            const ProcessResult many =
                run_with_threads(args, tmp.path(), v.threads, true, v.read_ahead);
            EXPECT_EQ(many.status, one.status) << name;
            EXPECT_EQ(many.out, one.out) << name;
            EXPECT_TRUE(many.err == one.err) << name << ": the debug logs differ";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ThreadsDifferentialOnTree,
    ::testing::Combine(
        ::testing::Values(TreeShape{"distinct", 1, sized_for_build(2500, 900), 0, 0},
                          TreeShape{"tie_heavy", 2, sized_for_build(2500, 900), 3, 4},
                          TreeShape{"all_equal", 3, sized_for_build(1500, 600), 1, 1}),
        ::testing::Range<std::size_t>(0, kArgumentHalves)),
    [](const ::testing::TestParamInfo<std::tuple<TreeShape, std::size_t>>& test) {
        return std::string(std::get<0>(test.param).name) + "_half" +
               std::to_string(std::get<1>(test.param) + 1);
    });

// A thread count that is not a positive whole number (or is beyond the most taken) gets one
// warning naming it and what is used instead, and changes nothing else.
TEST(ThreadsDifferential, AThreadCountNotTakenAsSetIsSaidOnce) {
    TempDir tmp;
    make_random_tree(tmp, "t", {"small", 6, 200, 0, 0});
    const std::vector<std::string> args{"-n", "5", "t"};
    const ProcessResult one = run_with_threads(args, tmp.path(), "1", false);
    ASSERT_EQ(one.status, 0);
    ASSERT_EQ(one.err, "");
    const struct {
        const char* value;
        const char* said;
    } cases[] = {
        {"0",
         "MORDAVINE_THREADS=\"0\" is not a positive whole number; the number of threads is "
         "chosen automatically"},
        {"4 ", "MORDAVINE_THREADS=\"4 \" is not a positive whole number"},
        {"abc", "MORDAVINE_THREADS=\"abc\" is not a positive whole number"},
        {"", "MORDAVINE_THREADS=\"\" is not a positive whole number"},
        {"65", "MORDAVINE_THREADS=\"65\" is more than 64; 64 threads are used"},
    };
    for (const auto& c : cases) {
        const ProcessResult run = run_with_threads(args, tmp.path(), c.value, false);
        EXPECT_EQ(run.status, 0) << c.value;
        EXPECT_EQ(run.out, one.out) << c.value;
        // One line: one line feed, at the end.
        ASSERT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.err.back(), '\n');
        EXPECT_EQ(run.err.rfind("[WARN  mordavine] ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    }
}

// A birth time that cannot be read ends the search at the first candidate with the same report
// and the same log before it, however far the helpers have run ahead.
TEST(ThreadsDifferential, AMissingBirthTimeStopsAtTheSameEntry) {
    struct statx stx {};
    if (::statx(AT_FDCWD, "/sys/kernel", 0, STATX_BTIME, &stx) != 0 ||
        (stx.stx_mask & STATX_BTIME) != 0)
        GTEST_SKIP() << "sysfs here records birth times";
    const std::vector<std::string> args{"-a", "created", "-d", "/sys/kernel"};
    const ProcessResult one = run_with_threads(args, "/", "1", true);
    EXPECT_EQ(one.status, 1);
    EXPECT_NE(one.err.find("Error: Failed getting created time\n"), std::string::npos);
    for (const char* threads : {"2", "9"}) {
        const ProcessResult many = run_with_threads(args, "/", threads, true);
        EXPECT_EQ(many.status, one.status);
        EXPECT_EQ(many.out, "");
        EXPECT_EQ(many.err, one.err) << threads;
    }
}

// Old entries renamed into the tree and removed again while it is walked: they are listed and
// vanish before their status is read, or are read and rank below every stable file. Either way
// the ranked output must be the one of the quiet tree, in both modes.
TEST(ThreadsDifferential, ChurnDuringTheWalkChangesNoResult) {
    TempDir tmp;
    make_random_tree(tmp, "t", {"churn", 4, sized_for_build(3000, 1000), 0, 0});
    tmp.dir("outside");
    const std::vector<std::string> args{"-n", "30", "-o", "bip", "t"};
    const ProcessResult quiet = run_with_threads(args, tmp.path(), "1", false);
    ASSERT_EQ(quiet.status, 0);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        std::mt19937 random(5);
        const std::string targets[] = {tmp.at("t"), tmp.at("t/wide"),
                                       tmp.at("t/c0/c1/c2/c3/c4/c5/c6/c7/c8/c9/c10")};
        for (unsigned i = 0; !stop.load(); ++i) {
            const std::string staged = tmp.at("outside/n" + std::to_string(i));
            const bool directory = i % 4 == 0;
            if (directory) {
                if (::mkdir(staged.c_str(), 0755) != 0) continue;
            } else {
                const int f = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (f < 0) continue;
                ::close(f);
            }
            set_times(staged, 500000000, 0, 500000000, 0);
            const std::string placed = targets[random() % 3] + "/churn" + std::to_string(i);
            if (::rename(staged.c_str(), placed.c_str()) != 0) continue;
            if (directory)
                ::rmdir(placed.c_str());
            else
                ::unlink(placed.c_str());
        }
    });
    for (int round = 0; round < sized_for_build(5, 2); ++round) {
        for (const char* threads : {"1", "2", "9"}) {
            const ProcessResult busy = run_with_threads(args, tmp.path(), threads, false);
            EXPECT_EQ(busy.status, 0) << threads;
            EXPECT_EQ(busy.out, quiet.out) << threads;
        }
    }
    stop = true;
    churn.join();
}

// A memory limit that the walk on one thread fits in: 64 helpers reading ahead fit in it too
// (each on a small stack), and a helper that cannot allocate stops without costing a result, so
// the output and the status are those of the walk on one thread.
TEST(ThreadsDifferential, AMemoryLimitTheWalkAloneFitsInChangesNoResult) {
    if (kAddressSanitized || kThreadSanitized)
        GTEST_SKIP() << "a sanitizer reserves more address space than any such limit";
    TempDir tmp;
    for (int i = 0; i < 300; ++i) {
        const std::string dir = "t/d" + std::to_string(i);
        tmp.file(dir + "/f1", "1");
        tmp.file(dir + "/f2", "22");
        tmp.file(dir + "/e/g", "333");
    }
    const std::vector<std::string> args{"-n", "3", "-r", "largest", "-o", "bp", "t"};
    for (const unsigned long long mebibytes : {60ull, 120ull, 200ull, 400ull}) {
        const unsigned long long limit = mebibytes << 20;
        const ProcessResult one = run_with_threads(args, tmp.path(), "1", false, false, limit);
        if (one.status != 0) continue;  // too tight for the walk alone here: nothing to compare
        for (const char* threads : {"64", "9"}) {
            const ProcessResult many =
                run_with_threads(args, tmp.path(), threads, false, true, limit);
            EXPECT_EQ(many.status, 0) << mebibytes << " MiB, " << threads << ": " << many.err;
            EXPECT_EQ(many.out, one.out) << mebibytes << " MiB, " << threads;
        }
    }
}

// The mixed mode: a walk that starts on a local file system (helpers run the queries of its
// pieces) and crosses into a mount whose every request is a round trip (helpers open, list and
// query ahead from then on); and a walk that starts on that mount. Output, debug log and status
// are those of the walk on one thread, with a few helpers, many, and as many as the plan
// chooses.
TEST(ThreadsDifferential, AMountOfRoundTripsBelowALocalStartChangesNothing) {
    TempDir tmp;
    make_random_tree(tmp, "source", {"remote", 8, sized_for_build(1500, 500), 0, 0});
    make_random_tree(tmp, "t", {"local", 9, sized_for_build(1500, 500), 0, 0});
    tmp.dir("t/wide/remote");
    TestFsMount mount(tmp.at("source"), tmp.at("t/wide/remote"), std::chrono::microseconds(100));
    if (!mount.mounted()) GTEST_SKIP() << mount.why_not();
    const std::vector<std::vector<std::string>> sets{
        {"-n", "40", "-o", "bip", "t"},
        {"-r", "largest", "-n", "7", "-o", "bp", "t"},
        {"-d", "-n", "25", "-o", "j", "t"},
        {"-i", "e[0-9]*3", "-n", "12", "t"},
        {"-x", "-n", "9", "t"},
        {"-i", "/remote/", "-n", "30", "-o", "bp", "t"},
        {"-n", "25", "-o", "bip", "t/wide/remote"},
    };
    for (const std::vector<std::string>& args : sets) {
        const ProcessResult one = run_with_threads(args, tmp.path(), "1", true);
        ASSERT_EQ(one.status, 0) << one.err;
        if (args.front() == "-i") {
            EXPECT_NE(one.out.find("t/wide/remote/"), std::string::npos);  // walked the mount
        }
        for (const char* threads : {"2", "9", "64", static_cast<const char*>(nullptr)}) {
            const char* shown = threads != nullptr ? threads : "automatic";
            const ProcessResult many = run_with_threads(args, tmp.path(), threads, true);
            EXPECT_EQ(many.status, one.status) << shown << ": " << args.front();
            EXPECT_EQ(many.out, one.out) << shown << ": " << args.front();
            EXPECT_EQ(many.err, one.err) << shown << ": " << args.front();
        }
    }
}

}  // namespace
}  // namespace mordavine::testing
