// One work item at a time: start entries, listings into batches, batches into offers and new
// listings. Invariant: a batch's directory is checked by device and inode when it is opened, so
// a directory swapped since its parent was listed is a walk error, never a different tree.
#include "mpi/directory_pass.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "driver/log.hpp"
#include "driver/plain_text.hpp"
#include "search/attributes.hpp"
#include "search/walk_startdirs.hpp"

namespace mordavine {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void join_path(std::string& out, const std::string& dir, const char* name) {
    out.assign(dir);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
}

}  // namespace

int open_directory_path(const std::string& path, bool follow) {
    const int last_flags = kDirectoryFlags | (follow ? 0 : O_NOFOLLOW);
    if (path.size() < PATH_MAX) return ::open(path.c_str(), last_flags);
    // Too long for one call: open it piece by piece, each piece ending at a separator.
    int fd = AT_FDCWD;
    std::size_t begin = 0;
    while (begin < path.size()) {
        std::size_t end = path.size();
        if (end - begin >= PATH_MAX) {
            end = path.rfind('/', begin + PATH_MAX - 2);
            if (end == std::string::npos || end < begin) {
                if (fd != AT_FDCWD) ::close(fd);
                errno = ENAMETOOLONG;
                return -1;
            }
            end += 1;
        }
        const std::string piece = path.substr(begin, end - begin);
        const int next =
            ::openat(fd, piece.c_str(), end == path.size() ? last_flags : kDirectoryFlags);
        const int saved = errno;
        if (fd != AT_FDCWD) ::close(fd);
        errno = saved;
        if (next < 0) return -1;
        fd = next;
        begin = end;
    }
    return fd;
}

DirectoryPass::DirectoryPass(const Cfg& cfg, CandidateSink& sink, WorkList& pending)
    : cfg_(cfg),
      sink_(sink),
      pending_(pending),
      mask_(status_mask_for(cfg.time_attribute)),
      filter_(cfg) {}

DirectoryPass::~DirectoryPass() {
    close_directory();
}

void DirectoryPass::run(const WorkItem& item) {
    // Once a time error is known nothing later in walk order can change the outcome.
    if (error_) {
        const bool later = item.kind == WorkKind::Batch
                               ? compare_places(error_place_, item.place, item.first_position) < 0
                               : compare_places(error_place_, item.place) < 0;
        if (later) return;
    }
    switch (item.kind) {
        case WorkKind::Start:
            start(item);
            return;
        case WorkKind::Listing:
            list(item, false, item.dev, item.ino);
            return;
        case WorkKind::Batch:
            batch(item);
            return;
    }
}

// As a single-process walk begins a start: its own entry (a link to a directory reports the
// link), then its listing, following that link.
void DirectoryPass::start(const WorkItem& item) {
    FileStatus status;
    ++counts_.entries;
    if (query_status(AT_FDCWD, item.path.c_str(), mask_, status) != 0) {
        walk_error_ = true;
        return;
    }
    bool descend = status.is_directory();
    std::uint64_t dev = status.dev();
    std::uint64_t ino = status.ino();
    if (status.is_symlink()) {
        FileStatus target;
        const int follow_error =
            query_status_following(AT_FDCWD, item.path.c_str(), STATX_TYPE | STATX_INO, target);
        if (follow_error != 0 && cfg_.xdev) {
            walk_error_ = true;
            return;
        }
        descend = follow_error == 0 && target.is_directory();
        dev = target.dev();
        ino = target.ino();
    }
    path_ = item.path;
    const WalkEntry entry{path_, 0, AT_FDCWD, item.path.c_str(), DT_UNKNOWN, 0, &status};
    bool passes = true;
    if (filter_.active()) {
        filter_.set_prefix("");
        passes = filter_.passes(path_);
    }
    if (!consider(entry, passes, PlaceView{}, item.place.at(0)) || !descend) return;
    WorkItem listing = item;
    listing.start_dev = dev;
    list(listing, true, dev, ino);
}

// Reads the whole listing into batches, pushed so that the first batch is done next here.
void DirectoryPass::list(const WorkItem& item, bool follow, std::uint64_t dev, std::uint64_t ino) {
    if (!open_directory(item.path, follow, dev, ino)) return;
    ++counts_.directories;
    std::vector<WorkItem> batches;
    std::uint32_t position = 0;
    std::size_t in_batch = 0;
    for (;;) {
        errno = 0;
        const dirent* record = ::readdir(dir_);
        if (record == nullptr) {
            if (errno != 0) walk_error_ = true;
            break;
        }
        if (is_dot_or_dot_dot(record->d_name)) continue;
        if (in_batch == 0) {
            WorkItem& next = batches.emplace_back();
            next.kind = WorkKind::Batch;
            next.path = item.path;
            next.place = item.place;
            next.start_dev = item.start_dev;
            next.dev = dir_dev_;
            next.ino = dir_ino_;
            next.first_position = position;
        }
        std::string& names = batches.back().names;
        names += static_cast<char>(record->d_type);
        names.append(record->d_name, std::strlen(record->d_name) + 1);
        ++position;
        if (++in_batch == kBatchNames) in_batch = 0;
    }
    for (auto it = batches.rbegin(); it != batches.rend(); ++it) pending_.push_back(std::move(*it));
}

void DirectoryPass::batch(const WorkItem& item) {
    // A start directory is reached through a link as typed; below it no link is followed.
    if (!open_directory(item.path, item.place.size() == 1, item.dev, item.ino)) return;
    const int fd = ::dirfd(dir_);
    if (filter_.active()) {
        join_path(path_, item.path, "");
        filter_.set_prefix(path_);
    }
    std::uint32_t position = item.first_position;
    for (std::size_t at = 0; at < item.names.size(); ++position) {
        const auto type = static_cast<unsigned char>(item.names[at]);
        const char* name = item.names.data() + at + 1;
        at += std::strlen(name) + 2;
        if (!entry(item, fd, name, type, position)) return;
    }
}

// One listed name: its status, the candidate tests, and the descent into it.
bool DirectoryPass::entry(const WorkItem& item, int fd, const char* name, unsigned char type,
                          std::uint32_t position) {
    FileStatus status;
    ++counts_.entries;
    const int status_error = query_status(fd, name, mask_, status);
    join_path(path_, item.path, name);
    if (status_error != 0 && type == DT_UNKNOWN) {
        // Neither the listing nor the status says what the entry is.
        walk_error_ = true;
        return true;
    }
    const WalkEntry entry{path_, item.place.size(), fd, name, type, status_error, &status};
    const bool passes = !filter_.active() || filter_.passes(name);
    if (!consider(entry, passes, item.place, position)) return false;
    const bool is_directory = status_error == 0 ? status.is_directory() : type == DT_DIR;
    if (!is_directory) return true;
    if (cfg_.xdev) {
        if (status_error != 0) {
            walk_error_ = true;
            return true;
        }
        if (status.dev() != item.start_dev) return true;
    }
    WorkItem& listing = pending_.emplace_back();
    listing.kind = WorkKind::Listing;
    listing.path = path_;
    listing.place.reserve(item.place.size() + 1);
    listing.place = item.place;
    listing.place.push_back(position);
    listing.start_dev = item.start_dev;
    if (status_error == 0) {
        listing.dev = status.dev();
        listing.ino = status.ino();
    }
    return true;
}

// The path filters (their verdict), the directory rule, the time and the offer. False when the time
// cannot be read: that ends the search.
bool DirectoryPass::consider(const WalkEntry& entry, bool passes_filters, PlaceView dir,
                             std::uint32_t position) {
    if (!passes_filters) return true;
    if (!cfg_.directories && names_directory(entry)) {
        if (log_enabled(LogLevel::Debug))
            log_debug("Skipping path' {}' because it is a directory",
                      plain_text(entry.path, scratch_));
        return true;
    }
    if (entry.status_error != 0) {
        log_status_failure(entry.path, entry.status_error);
        return true;
    }
    SystemTime time;
    if (!try_read_time_attribute(cfg_.time_attribute, *entry.status, time)) {
        if (!error_ || compare_places(error_place_, dir, position) > 0) {
            error_ = read_time_attribute(cfg_.time_attribute, *entry.status).error();
            error_place_.assign(dir.begin(), dir.end());
            error_place_.push_back(position);
        }
        pending_.clear();
        return false;
    }
    sink_.offer(time, entry.status->size(), entry.path, dir, position);
    return true;
}

// Opens path unless it is the directory open already; checks it is the one its parent listed
// (dev and ino 0: not known, taken as found). A failure is a walk error.
bool DirectoryPass::open_directory(const std::string& path, bool follow, std::uint64_t dev,
                                   std::uint64_t ino) {
    const bool known = dev != 0 || ino != 0;
    if (dir_ != nullptr && known && dev == dir_dev_ && ino == dir_ino_ && path == dir_path_)
        return true;
    if (before_opening_) before_opening_(path);
    // A directory just listed by its parent's batch is opened from the parent's handle: one step,
    // however deep, where a whole path would cost a lookup per level.
    const std::string_view name = follow ? std::string_view() : name_below_open_directory(path);
    const int fd = name.empty() ? open_directory_path(path, follow)
                                : ::openat(::dirfd(dir_), std::string(name).c_str(),
                                           O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    close_directory();
    if (fd < 0) {
        walk_error_ = true;
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (known && (st.st_dev != dev || st.st_ino != ino))) {
        ::close(fd);
        walk_error_ = true;
        return false;
    }
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) {
        ::close(fd);
        walk_error_ = true;
        return false;
    }
    dir_dev_ = st.st_dev;
    dir_ino_ = st.st_ino;
    dir_path_ = path;
    return true;
}

// The last component of path when path names an entry of the directory open now, else empty.
std::string_view DirectoryPass::name_below_open_directory(std::string_view path) const {
    if (dir_ == nullptr || !path.starts_with(dir_path_)) return {};
    std::string_view rest = path.substr(dir_path_.size());
    if (dir_path_.empty() || dir_path_.back() != '/') {
        if (!rest.starts_with('/')) return {};
        rest.remove_prefix(1);
    }
    if (rest.empty() || rest.find('/') != std::string_view::npos) return {};
    return rest;
}

void DirectoryPass::close_directory() {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = nullptr;
}

}  // namespace mordavine
