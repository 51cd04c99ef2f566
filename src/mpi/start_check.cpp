// Each start directory opened on every process and compared by inode with the first process's.
// Invariant: a verdict every process computes alike from the same gathered reports.
#include "mpi/start_check.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/checked_path.hpp"
#include "engine/dir_handle.hpp"
#include "mpi/directory_trail.hpp"

namespace mordavine {

namespace {

// What one process found: the first start that failed there, and why.
struct StartReport {
    std::int32_t start = INT32_MAX;  // INT32_MAX: every start is the first process's
    std::int32_t errnum = 0;         // 0: opened, but another directory
    char host[64] = {};
};

// The inode of start directory `path` here, or 0 with errnum set.
std::uint64_t inode_of_start(const std::string& path, int& errnum) {
    const int fd = open_start_directory(path);
    if (fd < 0) {
        errnum = errno;
        return 0;
    }
    DirHandle* const handle = DirHandle::adopt(fd, nullptr);
    struct stat st {};
    const bool ok = ::fstat(handle->fd(), &st) == 0;
    errnum = ok ? 0 : errno;
    handle->release();
    return ok ? st.st_ino : 0;
}

StartReport check_here(const Cfg& cfg, const std::vector<std::uint64_t>& first_inodes) {
    StartReport report;
    for (std::size_t i = 0; i < cfg.startdirs.size(); ++i) {
        int errnum = 0;
        const std::uint64_t inode = inode_of_start(cfg.startdirs[i], errnum);
        // The first process met its own failure when it checked the start directories.
        if (first_inodes[i] == 0 || (errnum == 0 && inode == first_inodes[i])) continue;
        report.start = static_cast<std::int32_t>(i);
        report.errnum = errnum;
        break;
    }
    char name[MPI_MAX_PROCESSOR_NAME] = {};
    int length = 0;
    MPI_Get_processor_name(name, &length);
    const auto kept =
        std::min(static_cast<std::size_t>(std::max(length, 0)), sizeof report.host - 1);
    std::memcpy(report.host, name, kept);
    return report;
}

}  // namespace

Status check_starts_on_every_host(const Cfg& cfg, MPI_Comm comm) {
    int rank = 0;
    int size = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &size);
    if (size == 1) return {};
    std::vector<std::uint64_t> first_inodes(cfg.startdirs.size());
    if (rank == 0) {
        for (std::size_t i = 0; i < cfg.startdirs.size(); ++i) {
            int errnum = 0;
            first_inodes[i] = inode_of_start(cfg.startdirs[i], errnum);
        }
    }
    MPI_Bcast(first_inodes.data(), static_cast<int>(first_inodes.size()), MPI_UINT64_T, 0, comm);
    const StartReport mine = check_here(cfg, first_inodes);
    std::vector<StartReport> all(static_cast<std::size_t>(size));
    const int bytes = static_cast<int>(sizeof mine);
    MPI_Allgather(&mine, bytes, MPI_BYTE, all.data(), bytes, MPI_BYTE, comm);
    const StartReport* failed = nullptr;
    int failed_rank = 0;
    for (int r = 0; r < size; ++r) {
        const StartReport& report = all[static_cast<std::size_t>(r)];
        if (failed == nullptr || report.start < failed->start) {
            failed = &report;
            failed_rank = r;
        }
    }
    if (failed->start == INT32_MAX) return {};
    const std::string where =
        "Start directory '" + cfg.startdirs[static_cast<std::size_t>(failed->start)] +
        "' on host " + std::string(failed->host) + " (rank " + std::to_string(failed_rank) + ")";
    if (failed->errnum == 0)
        return RunError::from_message(where + " is not the directory the first process found");
    return RunError::from_message(where + ": " + os_error_text(failed->errnum));
}

}  // namespace mordavine
