// Hosts of a cluster on this machine for the jobs of one test (scripts/cluster.sh: network
// namespaces on a bridge, TCP only between processes), and a file system mounted on each of them.
// Invariant: whatever the test does, the hosts and their mounts are taken down when their
// objects go, every process on them ended first.
#pragma once

#include <unistd.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "mpi/mpi_job.hpp"
#include "support/process.hpp"

namespace mordavine::testing {

inline const std::string kClusterScript = MORDAVINE_SOURCE_DIR "/scripts/cluster.sh";

// The environment of the cluster script: ip, tc and mount live in the system directories.
inline ProcessOptions cluster_script_options() {
    ProcessOptions options;
    options.env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
    return options;
}

class Cluster {
  public:
    explicit Cluster(int hosts) {
        const ProcessResult r =
            run_program({kClusterScript, "up", std::to_string(hosts), std::to_string(::getpid())},
                        cluster_script_options());
        // Status 3: no namespaces on this machine (no root, no ip): the test is skipped with why.
        if (r.status == 3) {
            unavailable_ = r.err;
            return;
        }
        if (r.status != 0 || r.out.empty())
            throw std::runtime_error("cannot make the cluster's hosts: " + r.err);
        dir_ = r.out.substr(0, r.out.find('\n'));
    }
    ~Cluster() {
        if (!dir_.empty()) run_program({kClusterScript, "down", dir_}, cluster_script_options());
    }
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // Why no hosts could be made here; empty when they were.
    const std::string& unavailable() const { return unavailable_; }

    // mpirun over the hosts, processes dealt to them in turn (rank r on host r % hosts + 1).
    std::vector<std::string> mpirun_argv(int processes) const {
        std::vector<std::string> argv = {"/usr/bin/timeout", "-k", "5", "120",
                                         MORDAVINE_MPIEXEC,  "-q"};
        const ProcessResult words = run_program({"/bin/cat", dir_ + "/mpirun-args"});
        std::size_t at = 0;
        for (std::size_t end; (end = words.out.find('\n', at)) != std::string::npos; at = end + 1)
            argv.push_back(words.out.substr(at, end - at));
        if (::geteuid() == 0) argv.push_back("--allow-run-as-root");
        argv.insert(argv.end(), {"-np", std::to_string(processes), MORDAVINE_MPI_BINARY});
        return argv;
    }

    ProcessResult run(int processes, const std::vector<std::string>& args,
                      const ProcessOptions& options) const {
        std::vector<std::string> argv = mpirun_argv(processes);
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, mpi_options(options));
    }

    // Runs argv on host `host` (from 1), in its namespaces.
    ProcessResult on_host(int host, const std::vector<std::string>& argv,
                          ProcessOptions options = cluster_script_options()) const {
        std::vector<std::string> full = {kClusterScript, "exec", dir_, std::to_string(host)};
        full.insert(full.end(), argv.begin(), argv.end());
        return run_program(full, options);
    }

    std::string host_name(int host) const {
        const std::string name = on_host(host, {"/bin/hostname"}).out;
        return name.substr(0, name.find('\n'));
    }

    // Kills every process of the host at once, as a host that fails would lose them.
    void kill_host(int host) const {
        const ProcessResult r = run_program({kClusterScript, "kill", dir_, std::to_string(host)},
                                            cluster_script_options());
        if (r.status != 0) throw std::runtime_error("cannot kill host: " + r.err);
    }

    // The processes of the host, by pid.
    std::vector<pid_t> pids(int host) const {
        const std::string ns =
            "mdv" + dir_.substr(dir_.rfind('/') + 1) + "h" + std::to_string(host);
        const ProcessResult r = run_program({"/usr/sbin/ip", "netns", "pids", ns});
        std::vector<pid_t> found;
        std::size_t at = 0;
        for (std::size_t end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
            found.push_back(static_cast<pid_t>(std::stol(r.out.substr(at, end - at))));
        return found;
    }

  private:
    std::string dir_;
    std::string unavailable_;
};

// slowfs (a FUSE file system that answers every request after a fixed delay) of the benchmark's
// shared tools, beside the project; not part of it, so a test that needs it skips without it.
inline std::string slowfs_script() {
    if (const char* own = std::getenv("MORDAVINE_SLOWFS")) return own;
    return MORDAVINE_SOURCE_DIR "/../shared/tools/slowfs";
}

// Why slowfs cannot be used here; empty when it can.
inline std::string slowfs_unavailable() {
    if (::access(slowfs_script().c_str(), X_OK) != 0)
        return "no slowfs at " + slowfs_script() + " (set MORDAVINE_SLOWFS to use another)";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse on this machine";
    return "";
}

// One tree served through slowfs at the same path on this machine and on every host of a
// cluster, each by a mount of its own, as every node of a cluster mounts a shared file system:
// the same inodes everywhere, but device numbers of each host's own.
class SlowfsMounts {
  public:
    SlowfsMounts(const Cluster& cluster, int hosts, const std::string& backing,
                 const std::string& mount_point, int delay_us)
        : cluster_(cluster), mount_point_(mount_point) {
        options_.env["HOME"] = state_.path();
        mount(0, {slowfs_script(), "mount", backing, mount_point, std::to_string(delay_us)});
        for (int host = 1; host <= hosts; ++host)
            mount(host, {slowfs_script(), "mount", backing, mount_point, std::to_string(delay_us)});
    }
    ~SlowfsMounts() {
        for (const int host : mounted_) {
            ProcessOptions options = with_state(host);
            const std::vector<std::string> argv = {slowfs_script(), "umount", mount_point_};
            if (host == 0)
                run_program(argv, options);
            else
                cluster_.on_host(host, argv, options);
        }
    }
    SlowfsMounts(const SlowfsMounts&) = delete;
    SlowfsMounts& operator=(const SlowfsMounts&) = delete;

  private:
    // Each mount keeps its daemon's state apart, since all share the mount point's path.
    ProcessOptions with_state(int host) const {
        ProcessOptions options = options_;
        options.env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
        options.env["SLOWFS_STATE"] = state_.at("state" + std::to_string(host));
        // Built once, into this test's own directory, so that tests beside it never share the
        // binary being written.
        options.env["XDG_CACHE_HOME"] = state_.at("cache");
        return options;
    }

    void mount(int host, const std::vector<std::string>& argv) {
        const ProcessOptions options = with_state(host);
        const ProcessResult r =
            host == 0 ? run_program(argv, options) : cluster_.on_host(host, argv, options);
        if (r.status != 0)
            throw std::runtime_error("slowfs mount on host " + std::to_string(host) +
                                     " failed: " + r.out + r.err);
        mounted_.push_back(host);
    }

    const Cluster& cluster_;
    std::string mount_point_;
    TempDir state_;
    ProcessOptions options_;
    std::vector<int> mounted_;
};

}  // namespace mordavine::testing
