// Jobs of mordavine-mpi over 2 to 4 hosts (network namespaces of this machine, TCP only between
// them), as a cluster runs it: the same bytes as the same job on one host, on a local tree and
// through a file system each host mounts itself; a host that dies mid-job; a start directory
// missing on one host; and the messaging layer left to Open MPI when a job spans hosts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "mpi/cluster.hpp"
#include "mpi/mpi_job.hpp"
#include "support/child.hpp"
#include "support/process.hpp"
#include "support/sanitized.hpp"

namespace mordavine::testing {
namespace {

using Clock = std::chrono::steady_clock;

#define SKIP_WITHOUT(reason)                   \
    do {                                       \
        const std::string why = (reason);      \
        if (!why.empty()) GTEST_SKIP() << why; \
    } while (false)

// A tree whose entries all have keys of their own (no ties), deep and wide enough that the
// processes share its work: a chain 12 deep, directories of 60 files, odd names, a link, a fifo.
void make_distinct_tree(const TempDir& dir, const std::string& top) {
    std::vector<std::string> files;
    for (int d = 0; d < 4; ++d)
        for (int i = 0; i < 60; ++i)
            files.push_back(top + "/d" + std::to_string(d) + "/f" + std::to_string(i));
    std::string chain = top + "/c";
    for (int level = 0; level < 12; ++level, chain += "/c")
        files.push_back(chain + "/x" + std::to_string(level));
    for (const char* name : {"/sub/x\xff", "/sub/nl\nname", "/a/b/one", "/top"})
        files.push_back(top + name);
    for (std::size_t i = 0; i < files.size(); ++i)
        dir.file(files[i], std::string(i * 7 % 1000 + 1, 'x'));
    ASSERT_EQ(::symlink("../d0", dir.at(top + "/sub/link").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.at(top + "/sub/fifo").c_str(), 0644), 0);
    long long next = 1500000000;
    auto stamp = [&](const std::string& relative) {
        next += 1000;
        set_times(dir.at(relative), next + 37, static_cast<long>(next % 997) * 1000, next,
                  static_cast<long>(next % 1009) * 1000);
    };
    for (const std::string& f : files) stamp(f);
    for (const char* other : {"/sub/link", "/sub/fifo"}) stamp(top + other);
    stamp(top + "/sub");
    stamp(top);
}

const std::vector<std::vector<std::string>>& option_table() {
    static const std::vector<std::vector<std::string>> cases = {
        {"-n", "25", "-o", "bup", "t"},
        {"-r", "oldest", "-n", "7", "-o", "iup", "t"},
        {"-r", "largest", "-n", "12", "-o", "bp", "t"},
        {"-x", "-r", "smallest", "-n", "9", "-o", "j", "t"},
        {"-d", "-n", "15", "-o", "up", "t"},
        {"-a", "accessed", "-e", "d1/", "-i", "f|sub|c", "-n", "30", "-o", "p", "t"},
        {"-n", "9", "-o", "0", "t/sub", "t/d2", "t/c"},
    };
    return cases;
}

enum class Tree { Local, Slowfs };

struct Layout {
    int hosts;
    Tree tree;
};

class AcrossHosts : public ::testing::TestWithParam<Layout> {};

// Each case as a job of one process more than hosts (so one host has two) over the hosts, against
// the same job on this machine alone (shared memory): output, error and status byte for byte.
TEST_P(AcrossHosts, OptionTableIsTheSameAsOnOneHost) {
    const Layout layout = GetParam();
    if (layout.tree == Tree::Slowfs) SKIP_WITHOUT(slowfs_unavailable());
    const Cluster cluster(layout.hosts);
    SKIP_WITHOUT(cluster.unavailable());
    TempDir dir;
    make_distinct_tree(dir, "back/t");
    ProcessOptions options;
    options.cwd = dir.at("back");
    std::unique_ptr<SlowfsMounts> mounts;
    if (layout.tree == Tree::Slowfs) {
        // A fresh mount point, since the hosts' mount namespaces were copied before it existed.
        mounts = std::make_unique<SlowfsMounts>(cluster, layout.hosts, dir.at("back"), dir.dir("m"),
                                                100);
        options.cwd = dir.at("m");
    }
    const int processes = layout.hosts + 1;
    // Under a sanitizer, where a job takes seconds to start, the cases are shared out between
    // the host counts (turning with them) instead of all of them at each.
    const auto& cases = option_table();
    const std::size_t step = kSanitized ? 4 : 1;
    for (std::size_t i = static_cast<std::size_t>(layout.hosts) % step; i < cases.size();
         i += step) {
        const ProcessResult alone = run_mpi(processes, cases[i], options);
        const ProcessResult spread = cluster.run(processes, cases[i], options);
        const std::string what = ::testing::PrintToString(cases[i]);
        EXPECT_EQ(alone.status, 0) << what << alone.err;
        EXPECT_FALSE(alone.out.empty()) << what;
        EXPECT_EQ(spread.out, alone.out) << what;
        EXPECT_EQ(spread.err, alone.err) << what;
        EXPECT_EQ(spread.status, alone.status) << what;
    }
}

std::string layout_name(const ::testing::TestParamInfo<Layout>& info) {
    static const char* const counts[] = {"", "", "two", "three", "four"};
    return std::string(counts[info.param.hosts]) + "_hosts_" +
           (info.param.tree == Tree::Local ? "local" : "slowfs");
}

INSTANTIATE_TEST_SUITE_P(Cluster, AcrossHosts,
                         ::testing::Values(Layout{2, Tree::Local}, Layout{3, Tree::Local},
                                           Layout{4, Tree::Local}, Layout{2, Tree::Slowfs},
                                           Layout{3, Tree::Slowfs}, Layout{4, Tree::Slowfs}),
                         layout_name);

// The rank-processes of the job on one host: its mordavine-mpi processes, once there are any.
std::vector<pid_t> ranks_on(const Cluster& cluster, int host, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        std::vector<pid_t> ranks;
        for (const pid_t pid : cluster.pids(host)) {
            std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
            std::string argv0;
            std::getline(cmdline, argv0, '\0');
            if (argv0 == MORDAVINE_MPI_BINARY) ranks.push_back(pid);
        }
        if (!ranks.empty()) return ranks;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {};
}

// Every process of one host killed while the job runs (the host that holds the first process,
// then one that does not): the job ends within seconds with a failure and prints no results.
TEST(ClusterFaults, AHostWhoseProcessesAreKilledEndsTheJobWithAFailureWithinSeconds) {
    const Cluster cluster(2);
    SKIP_WITHOUT(cluster.unavailable());
    TempDir dir;
    for (int i = 0; i < 2000; ++i)
        dir.file("t/d" + std::to_string(i % 40) + "/f" + std::to_string(i));
    for (const int victim : {1, 2}) {
        std::vector<std::string> argv = cluster.mpirun_argv(4);
        for (const char* word : {"-n", "5", "t"}) argv.emplace_back(word);
        ProcessOptions options = mpi_options();
        ChildSetup setup;
        setup.cwd = dir.path();
        setup.stdout_path = dir.at("out.txt");
        setup.stderr_fd = kNullDevice;
        const Clock::time_point started = Clock::now();
        const pid_t job = start_program(setup, argv, options.env);
        // Its processes there are stopped as soon as they exist, so that the job cannot end
        // before the host goes; the other host's go on meanwhile, as far as they can alone.
        const std::vector<pid_t> ranks =
            ranks_on(cluster, victim, started + std::chrono::seconds(60));
        for (const pid_t pid : ranks) ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const Clock::time_point killed = Clock::now();
        cluster.kill_host(victim);
        const ChildEnd end = wait_for_child(job);
        const double seconds = std::chrono::duration<double>(Clock::now() - killed).count();
        ASSERT_FALSE(ranks.empty()) << "no process of the job appeared on host " << victim;
        std::ifstream out_file(dir.at("out.txt"));
        const std::string out((std::istreambuf_iterator<char>(out_file)), {});
        EXPECT_NE(end.status, 0) << "host " << victim;
        EXPECT_NE(end.status, 124) << "the job hung after host " << victim << " died";
        EXPECT_EQ(out, "") << "host " << victim;
        EXPECT_LT(seconds, 5.0) << "host " << victim;
    }
}

// A start directory that one host does not have, or has but as another directory, ends the job
// with status 1 and one error line naming it, the host and the rank there; nothing is printed.
TEST(ClusterErrors, AStartDirectoryMissingOnOneHostIsTheDocumentedError) {
    const Cluster cluster(2);
    SKIP_WITHOUT(cluster.unavailable());
    TempDir dir;
    dir.file("x/t/a/f");
    dir.file("x/u/g");
    ProcessOptions options;
    options.cwd = dir.path();
    const std::string host = cluster.host_name(2);
    const std::string missing = "Error: Start directory 'x/u' on host " + host +
                                " (rank 1): No such file or directory "
                                "(os error 2)\n";
    const std::string other = "Error: Start directory 'x/t' on host " + host +
                              " (rank 1) is not the directory the first "
                              "process found\n";
    // On host 2, x is an empty file system of its own, then one that holds another x/t.
    ASSERT_EQ(cluster.on_host(2, {"/bin/mount", "-t", "tmpfs", "none", dir.at("x")}).status, 0);
    const struct {
        std::vector<std::string> args;
        const std::string& expected;
    } cases[] = {
        {{"x/u"}, missing},
        {{"-n", "3", "x/u", "x/t"}, missing},
    };
    for (const auto& c : cases) {
        const ProcessResult r = cluster.run(3, c.args, options);
        EXPECT_EQ(r.err, c.expected) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
    ASSERT_EQ(cluster.on_host(2, {"/bin/mkdir", "-p", dir.at("x/t/a")}).status, 0);
    const ProcessResult r = cluster.run(3, {"-n", "3", "x/t"}, options);
    EXPECT_EQ(r.err, other);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
}

// The hosts and messaging layers the processes of a job name in their debug lines.
struct Messaging {
    std::set<std::string> hosts;
    std::set<std::string> layers;
    int lines = 0;
};

Messaging messaging_of(const std::string& err) {
    Messaging seen;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find("] host ");
        if (at == std::string::npos) continue;
        const std::size_t colon = line.find(": messaging layer: ", at);
        if (colon == std::string::npos) continue;
        seen.hosts.insert(line.substr(at + 7, colon - at - 7));
        seen.layers.insert(line.substr(colon + 19));
        ++seen.lines;
    }
    return seen;
}

// A job on one machine asks for shared memory; one that spans hosts leaves the layer to Open
// MPI on every process, even on a host that holds two of them.
TEST(ClusterMessaging, AJobAcrossHostsLeavesTheLayerToOpenMpi) {
    const Cluster cluster(2);
    SKIP_WITHOUT(cluster.unavailable());
    TempDir dir;
    for (int i = 0; i < 30; ++i) dir.file("t/d" + std::to_string(i % 3) + "/f" + std::to_string(i));
    ProcessOptions options;
    options.cwd = dir.path();
    options.env["MORDAVINE_LOG"] =
        "info,mordavine::rank0=debug,mordavine::rank1=debug,"
        "mordavine::rank2=debug";
    const ProcessResult alone = run_mpi(3, {"-n", "4", "t"}, options);
    const Messaging local = messaging_of(alone.err);
    EXPECT_EQ(local.lines, 3) << alone.err;
    EXPECT_EQ(local.hosts.size(), 1u) << alone.err;
    EXPECT_EQ(local.layers, std::set<std::string>{"ob1, every process of the job on this machine"});
    const ProcessResult spread = cluster.run(3, {"-n", "4", "t"}, options);
    const Messaging across = messaging_of(spread.err);
    EXPECT_EQ(across.lines, 3) << spread.err;
    EXPECT_EQ(across.hosts, (std::set<std::string>{cluster.host_name(1), cluster.host_name(2)}));
    EXPECT_EQ(across.layers, std::set<std::string>{"Open MPI's choice"});
    EXPECT_EQ(spread.out, alone.out);
    EXPECT_EQ(spread.status, 0) << spread.err;
}

}  // namespace
}  // namespace mordavine::testing
