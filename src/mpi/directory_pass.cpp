// One work item at a time: start entries, listings into batches, batches into offers and new
// listings. Invariant: every directory is reached through the trail, checked by device and inode
// at each step, so a directory swapped since its parent was listed is a walk error, never a
// different tree.
#include "mpi/directory_pass.hpp"

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "driver/log.hpp"
#include "driver/plain_text.hpp"
#include "search/attributes.hpp"
#include "search/walk_startdirs.hpp"

namespace mordavine {

namespace {

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void join_path(std::string& out, const std::string& dir, const char* name) {
    out.assign(dir);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
}

}  // namespace

DirectoryPass::DirectoryPass(const Cfg& cfg, CandidateSink& sink, WorkList& pending)
    : cfg_(cfg),
      sink_(sink),
      pending_(pending),
      mask_(status_mask_for(cfg.time_attribute)),
      filter_(cfg),
      trail_(cfg.startdirs) {}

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
            list(item);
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
    listing.identities = {DirectoryIdentity{dev, ino}};
    list(listing);
}

// Reads the whole listing into batches, pushed so that the first batch is done next here.
void DirectoryPass::list(const WorkItem& item) {
    DIR* const dir = trail_.reach(item) ? trail_.stream() : nullptr;
    if (dir == nullptr) {
        walk_error_ = true;
        return;
    }
    ++counts_.directories;
    const std::span<const DirectoryIdentity> identities = trail_.identities();
    std::vector<WorkItem> batches;
    std::uint32_t position = 0;
    std::size_t in_batch = 0;
    for (;;) {
        errno = 0;
        const dirent* record = ::readdir(dir);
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
            next.identities.assign(identities.begin(), identities.end());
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
    if (!trail_.reach(item)) {
        walk_error_ = true;
        return;
    }
    const int fd = trail_.handle();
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
    listing.identities.reserve(item.identities.size() + 1);
    listing.identities = item.identities;
    // Unknown when the status query failed: the opening reads it.
    listing.identities.push_back(status_error == 0 ? DirectoryIdentity{status.dev(), status.ino()}
                                                   : DirectoryIdentity{});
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

}  // namespace mordavine
