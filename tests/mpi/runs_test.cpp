// Whole runs of mordavine-mpi under mpirun with 1, 2, 4 and 8 processes, against mordavine on
// the same trees: byte-identical results where the best entries have no equal keys, the tie rule
// where they do, the same texts and statuses for every refusal and error, the log's targets,
// permission holes, a broken pipe, and a process that dies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "mpi/mpi_job.hpp"
#include "support/child.hpp"
#include "support/process.hpp"
#include "support/sanitized.hpp"

namespace mordavine::testing {
namespace {

constexpr int kProcessCounts[] = {1, 2, 4, 8};

// How many of the process counts case i of a table runs at, and which: `how_many` of them,
// spread over the four and turning with i, so that the cases between them still cover all four.
// Under a sanitizer, where each process of a job takes seconds to start, the tables ask for fewer.
std::vector<int> counts_for_case(std::size_t i, std::size_t how_many) {
    std::vector<int> counts;
    for (std::size_t j = 0; j < how_many; ++j)
        counts.push_back(kProcessCounts[(i + j * 4 / how_many) % 4]);
    return counts;
}

// The log's time stamps may differ by a second between two runs.
std::string without_times(const std::string& text) {
    static const std::regex stamp(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
    return std::regex_replace(text, stamp, "[T ");
}

// The program names itself in its usage lines.
std::string as_mordavine(std::string text) {
    for (std::size_t at; (at = text.find("mordavine-mpi")) != std::string::npos;)
        text.erase(at + 9, 4);
    return text;
}

void expect_same_as_mordavine(int processes, const std::vector<std::string>& args,
                              const ProcessOptions& options) {
    const ProcessResult single = run_mordavine(args, options);
    const ProcessResult spread = run_mpi(processes, args, options);
    const std::string what =
        "P=" + std::to_string(processes) + " " + ::testing::PrintToString(args);
    EXPECT_EQ(as_mordavine(spread.out), single.out) << what;
    EXPECT_EQ(without_times(as_mordavine(spread.err)), without_times(single.err)) << what;
    EXPECT_EQ(spread.status, single.status) << what;
}

TEST(MpiRuns, MpirunStartsTheProgram) {
    // If mpirun cannot start processes here, every test below would fail; this one says why.
    const ProcessResult r = run_mpi(2, {"-V"});
    EXPECT_EQ(r.out, "mordavine 4.1.9\n") << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
}

// Every file, directory and link has its own time, access time and size, so that no two
// candidates tie: the output must be mordavine's byte for byte.
class DistinctTree : public ::testing::Test {
  protected:
    void SetUp() override {
        long long next = 1500000000;
        auto stamp = [&](const std::string& relative) {
            next += 1000;
            set_times(tree.at(relative), next + 37, static_cast<long>(next % 997) * 1000, next,
                      static_cast<long>(next % 1009) * 1000);
        };
        std::vector<std::string> files;
        for (int i = 0; i < 300; ++i) files.push_back("t/big/f" + std::to_string(i));
        for (const char* name :
             {"t/a/b/c/deep", "t/a/one", "t/sub/x\xff", "t/sub/nl\nname", "t/sub/mount/z", "t/top"})
            files.emplace_back(name);
        for (std::size_t i = 0; i < files.size(); ++i)
            tree.file(files[i], std::string(i * 7 + 1, 'x'));
        check_ok(::symlink("../a", tree.at("t/big/link_to_a").c_str()));
        check_ok(::symlink("nowhere", tree.at("t/sub/dangling").c_str()));
        check_ok(::mkfifo(tree.at("t/sub/fifo").c_str(), 0644));
        tree.dir("t/empty");
        for (const std::string& f : files) stamp(f);
        for (const char* other : {"t/big/link_to_a", "t/sub/dangling", "t/sub/fifo"}) stamp(other);
        for (const char* dir :
             {"t/a/b/c", "t/a/b", "t/a", "t/sub/mount", "t/sub", "t/big", "t/empty", "t"})
            stamp(dir);
        options.cwd = tree.path();
    }

    static void check_ok(int result) { ASSERT_EQ(result, 0) << std::strerror(errno); }

    TempDir tree;
    ProcessOptions options;
};

TEST_F(DistinctTree, OutputIsMordavinesForEveryOrderFormAndFilter) {
    const std::vector<std::vector<std::string>> cases = {
        {"t"},
        {"-n", "25", "-o", "bup", "t"},
        {"-r", "oldest", "-n", "7", "-o", "iup", "t"},
        {"-r", "largest", "-n", "12", "-o", "bp", "t"},
        {"-r", "smallest", "-n", "5", "-o", "j", "t"},
        {"-n", "40", "-o", "0", "t"},
        {"-d", "-n", "15", "-o", "up", "t"},
        {"-a", "accessed", "-n", "6", "-o", "up", "t"},
        {"-e", "big/f1", "-i", "f|sub", "-n", "30", "-o", "p", "t"},
        {"-x", "-d", "-n", "1000", "-o", "bp", "t"},
        {"-n", "9", "t/sub", "t/big", "t/a"},
        {"-w", "-n", "0", "t"},
    };
    // Every case at two process counts in turn (one under a sanitizer), the default one at all
    // four: the table stays quick on two cores and still runs each count against many cases.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::size_t how_many = i == 0 ? 4 : static_cast<std::size_t>(sized_for_build(2, 1));
        for (const int processes : counts_for_case(i, how_many))
            expect_same_as_mordavine(processes, cases[i], options);
    }
}

TEST_F(DistinctTree, BirthTimesSelectTheSameFiles) {
    // Birth times cannot be set, and files made together often share one: only the set of
    // files is compared (or the same error where the file system records none).
    auto sorted_lines = [](std::string text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    const std::vector<std::string> args = {"-a", "created", "-n", "1000", "-o", "p", "t"};
    const ProcessResult single = run_mordavine(args, options);
    const ProcessResult spread = run_mpi(3, args, options);
    EXPECT_EQ(sorted_lines(spread.out), sorted_lines(single.out));
    EXPECT_EQ(spread.err, single.err);
    EXPECT_EQ(spread.status, single.status);
}

TEST_F(DistinctTree, RefusalsAndErrorsAreMordavines) {
    tree.file("plain");
    const std::vector<std::vector<std::string>> cases = {
        {"plain"},                                 // not a directory
        {"missing"},                               // resolution fails: os error 2
        {"t", "t/"},                               // not unique
        {"-e", "(", "t"},                          // bad expression
        {"-o", "q", "t"},                          // bad output letter
        {"-r", "largest", "-a", "accessed", "t"},  // refused combination
        {"--bogus", "t"},                          // refused command line, status 2
        {},                                        // no start directory, status 2
        {"--help"},
    };
    for (const auto& args : cases) expect_same_as_mordavine(2, args, options);
}

// The standard error of each process of a job run with --output-filename DIR, by rank.
std::map<int, std::string> streams_by_rank(const std::string& dir) {
    std::map<int, std::string> streams;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string rank_dir = entry.path().parent_path().filename();
        if (entry.path().filename() != "stderr" || rank_dir.rfind("rank.", 0) != 0) continue;
        std::ifstream file(entry.path());
        streams[std::stoi(rank_dir.substr(5))] =
            std::string((std::istreambuf_iterator<char>(file)), {});
    }
    return streams;
}

TEST_F(DistinctTree, LogLinesOfTheChecksComeOnceAndSearchLinesNameTheirProcess) {
    ProcessOptions logged = options;
    logged.env["MORDAVINE_LOG"] = "debug";
    const ProcessResult single = run_mordavine({"-n", "3", "t"}, logged);
    // mpirun passes on the processes' standard error as it reads it, so the lines of processes
    // writing at the same moment can be cut into each other there; what each process writes is
    // kept apart with --output-filename, and that is what is checked line by line.
    std::vector<std::string> argv = mpirun_argv(4);
    const std::string streams_dir = tree.at("streams");
    argv.insert(argv.end() - 1, {"--output-filename", streams_dir});
    for (const char* word : {"-n", "3", "t"}) argv.emplace_back(word);
    const ProcessResult spread = run_program(argv, mpi_options(logged));
    ASSERT_EQ(spread.status, 0) << spread.err;
    EXPECT_EQ(spread.out, single.out);
    const std::map<int, std::string> streams = streams_by_rank(streams_dir);
    ASSERT_EQ(streams.size(), 4u);
    std::map<std::string, int> once;
    int added = 0;
    for (const auto& [rank, text] : streams) {
        const std::string own = " DEBUG mordavine::rank" + std::to_string(rank) + "] Adding";
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            for (const char* check : {"] startdirs: ", "] canonpath seen: ",
                                      "] unique canonical start dirs: ", "] cfg: "})
                if (line.find(check) != std::string::npos) {
                    ++once[check];
                    EXPECT_EQ(rank, 0) << line;
                    EXPECT_NE(line.find(" DEBUG mordavine] "), std::string::npos) << line;
                }
            if (line.find("Adding to scoreboard: ") != std::string::npos) {
                ++added;
                EXPECT_NE(line.find(own), std::string::npos) << line;
            }
        }
    }
    EXPECT_EQ(once.size(), 4u);
    for (const auto& [check, count] : once) EXPECT_EQ(count, 1) << check;
    const auto single_added =
        static_cast<int>(std::count(single.err.begin(), single.err.end(), '\n')) - 4;
    EXPECT_GT(added, 300);
    EXPECT_LE(added, single_added);  // minus the "Removed" lines, both count the same candidates
    // A filter naming one process shows only that process's search lines.
    logged.env["MORDAVINE_LOG"] = "mordavine::rank1=debug";
    // Start directories are dealt by index, so the second process always has one of its own.
    const ProcessResult one = run_mpi(2, {"-n", "3", "t/sub", "t/big"}, logged);
    std::istringstream only(one.err);
    int lines_seen = 0;
    for (std::string line; std::getline(only, line); ++lines_seen)
        EXPECT_NE(line.find(" mordavine::rank1] "), std::string::npos) << line;
    EXPECT_GT(lines_seen, 0);
}

TEST_F(DistinctTree, PermissionHolesGiveTheSameResultsAndOneWarning) {
    const std::optional<unsigned> uid = unprivileged_uid();
    // t/a/b cannot be listed; t/sub is listed, but the statuses of its entries cannot be read.
    make_permission_holes(tree, uid, {{"t/a/b", 0}, {"t/sub", 0644}});
    ProcessOptions holes = options;
    holes.run_as_uid = uid;
    const auto how_many = static_cast<std::size_t>(sized_for_build(4, 2));
    for (const int processes : counts_for_case(0, how_many))
        expect_same_as_mordavine(processes, {"-n", "20", "-o", "up", "t"}, holes);
    for (const int processes : counts_for_case(1, how_many))
        expect_same_as_mordavine(processes, {"-d", "-r", "oldest", "-n", "1000", "-o", "up", "t"},
                                 holes);
    const ProcessResult r = run_mpi(4, {"-n", "2", "t"}, mpi_options(holes));
    EXPECT_EQ(without_times(r.err),
              "[T WARN  mordavine] At least one inaccessible directory was skipped\n");
}

// Few distinct keys: the result is the best by key, and among equal keys the later in
// single-process walk order, listed worst first, for any number of processes.
class TieTree : public ::testing::Test {
  protected:
    void SetUp() override {
        int i = 0;
        for (const char* dir : {"t/p", "t/q/r", "t/q", "t/s", "t"}) {
            for (int k = 0; k < 40; ++k, ++i) {
                const std::string name = std::string(dir) + "/f" + std::to_string(k);
                tree.file(name, std::string(static_cast<std::size_t>(i % 3) * 10, 'x'));
                times[tree.at(name)] = 1600000000 + (i * 7 % 3);
            }
        }
        for (const auto& [path, sec] : times) set_times(path, sec, 0, sec, 0);
        options.cwd = tree.path();
    }

    // The candidates in walk order, as mordavine offers them to its board.
    std::vector<std::string> walk_order() {
        ProcessOptions logged = options;
        logged.env["MORDAVINE_LOG"] = "debug";
        const ProcessResult r =
            run_mordavine({"-w", "-n", "0", "-o", "p", tree.path() + "/t"}, logged);
        std::vector<std::string> order;
        static const std::regex added(R"re(Adding to scoreboard: .* path: "([^"]*)")re");
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_search(line, m, added)) order.push_back(m[1]);
        }
        return order;
    }

    std::map<std::string, long long> times;
    TempDir tree;
    ProcessOptions options;
};

TEST_F(TieTree, EqualKeysKeepTheLatestInWalkOrder) {
    const std::vector<std::string> order = walk_order();
    ASSERT_EQ(order.size(), 200u);
    std::map<std::string, std::size_t> place;
    for (std::size_t i = 0; i < order.size(); ++i) place[order[i]] = i;
    struct Case {
        std::string order;
        std::function<long long(const std::string&)> badness;  // greater is worse
    };
    auto size_of = [](const std::string& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return static_cast<long long>(st.st_size);
    };
    const std::vector<Case> cases = {
        {"youngest", [&](const std::string& p) { return -times.at(p); }},
        {"oldest", [&](const std::string& p) { return times.at(p); }},
        {"largest", [&](const std::string& p) { return -size_of(p); }},
        {"smallest", [&](const std::string& p) { return size_of(p); }},
    };
    for (std::size_t case_index = 0; case_index < cases.size(); ++case_index) {
        const Case& c = cases[case_index];
        std::vector<std::string> ranked = order;
        std::stable_sort(
            ranked.begin(), ranked.end(), [&](const std::string& a, const std::string& b) {
                return c.badness(a) > c.badness(b);  // worst first; equal keys stay in walk order
            });
        for (const std::size_t number : {1u, 67u}) {
            std::string expected;
            for (std::size_t i = ranked.size() - std::min(number, ranked.size()); i < ranked.size();
                 ++i)
                expected += ranked[i] + "\n";
            // The best alone at 4 processes; the 67 best at every count (one in turn under a
            // sanitizer, the four orders between them at all four).
            const std::vector<int> counts =
                number == 1
                    ? std::vector<int>{4}
                    : counts_for_case(case_index, static_cast<std::size_t>(sized_for_build(4, 1)));
            for (const int processes : counts) {
                const ProcessResult r = run_mpi(
                    processes,
                    {"-r", c.order, "-n", std::to_string(number), "-o", "p", tree.path() + "/t"},
                    options);
                EXPECT_EQ(r.out, expected) << c.order << " -n " << number << " P=" << processes;
                EXPECT_EQ(r.status, 0) << r.err;
            }
        }
    }
}

TEST(MpiFaults, BrokenPipeOfTheProcessItselfIsReportedAsByMordavine) {
    TempDir tree;
    for (int i = 0; i < 50; ++i) tree.file("t/f" + std::to_string(i));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ProcessOptions options = mpi_options();
    options.cwd = tree.path();
    options.stdout_fd = fds[1];
    // Started on its own, the program is a job of one process whose output is its own.
    const ProcessResult alone = run_program({MORDAVINE_MPI_BINARY, "-n", "50", "t"}, options);
    EXPECT_EQ(alone.err, "Error: Broken pipe (os error 32)\n");
    EXPECT_EQ(alone.status, 1);
    // Under mpirun the output passes through mpirun, and a reader that went away is mpirun's
    // to handle (OpenMPI 4.1 drops the rest or aborts the job): whatever it does, it must end.
    std::vector<std::string> argv = mpirun_argv(2);
    for (const char* word : {"-n", "50", "t"}) argv.emplace_back(word);
    const ProcessResult spread = run_program(argv, options);
    ::close(fds[1]);
    EXPECT_NE(spread.status, 124) << "the job hung";
}

// Starts argv with standard output thrown away and standard error to err_path; returns the
// child's pid, for the test to wait for.
pid_t spawn(const std::vector<std::string>& argv, const ProcessOptions& options,
            const std::string& err_path) {
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err_fd < 0) throw std::runtime_error("cannot create " + err_path);
    ChildSetup setup;
    setup.stdout_fd = kNullDevice;
    setup.stderr_fd = err_fd;
    setup.cwd = options.cwd;
    const pid_t pid = start_program(setup, argv, options.env);
    ::close(err_fd);
    return pid;
}

// A file of /proc, or nothing when its process has gone meanwhile (reading a vanished
// process's file fails with ESRCH, which a stream would turn into an exception).
std::string read_proc_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

pid_t parent_of(pid_t pid) {
    const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    // pid (comm) state ppid ...: the name may hold spaces, so read after its closing parenthesis.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

// The pid of the process with the given rank in the job that launcher (the timeout wrapping
// mpirun) started, once it exists; other jobs running at the same time are left alone.
pid_t find_rank(pid_t launcher, int rank, std::chrono::steady_clock::time_point deadline) {
    const std::string wanted = std::string("OMPI_COMM_WORLD_RANK=") + std::to_string(rank);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = std::stoi(name);
            if (parent_of(parent_of(pid)) != launcher) continue;
            const std::string cmdline = read_proc_file(entry.path() / "cmdline");
            if (cmdline.rfind(MORDAVINE_MPI_BINARY, 0) != 0) continue;
            const std::string env = read_proc_file(entry.path() / "environ");
            if (env.find(std::string(1, '\0') + wanted + '\0') != std::string::npos) return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

TEST(MpiFaults, AProcessThatDiesEndsTheJobWithAFailureNeverAHang) {
    TempDir tree;
    for (int i = 0; i < 2000; ++i)
        tree.file("t/d" + std::to_string(i % 40) + "/f" + std::to_string(i));
    for (const bool quiet : {true, false}) {
        ProcessOptions options = mpi_options();
        options.cwd = tree.path();
        std::vector<std::string> argv = mpirun_argv(4, quiet);
        for (const char* word : {"-n", "5", "t"}) argv.emplace_back(word);
        const std::string err_path = tree.at("err.txt");
        const auto started = std::chrono::steady_clock::now();
        const pid_t job = spawn(argv, options, err_path);
        // Stopped before it can finish, then killed: the others cannot end the search without it.
        const pid_t victim = find_rank(job, 2, started + std::chrono::seconds(30));
        ASSERT_GT(victim, 0) << "rank 2 never appeared";
        ::kill(victim, SIGSTOP);
        ::kill(victim, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(job, &status, 0), job);
        std::ifstream err_file(err_path);
        const std::string err((std::istreambuf_iterator<char>(err_file)), {});
        // The launcher ends by the signal that ended mpirun, if one did: which, and what it said.
        ASSERT_TRUE(WIFEXITED(status))
            << (quiet ? "quiet" : "not quiet") << ", ended by signal " << WTERMSIG(status) << ":\n"
            << err;
        EXPECT_NE(WEXITSTATUS(status), 0);
        EXPECT_NE(WEXITSTATUS(status), 124) << "the job hung";
        if (quiet) {
            EXPECT_EQ(WEXITSTATUS(status), 128 + SIGKILL) << err;
        } else {
            // mpirun's own notice: the job was aborted, or which process died of which signal.
            EXPECT_TRUE(err.find("aborted") != std::string::npos ||
                        err.find("exited on signal 9") != std::string::npos)
                << err;
        }
    }
}

}  // namespace
}  // namespace mordavine::testing
