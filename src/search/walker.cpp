// The directory walker on openat, getdents64 and at most one status query per entry, with an
// explicit stack instead of recursion. Invariant: the open frames are always the deepest ones,
// so the top frame has a handle whenever its entries are offered; a frame whose handle was
// closed has every remaining entry in memory and is reopened through ".." of its child or by
// name from the start, checked by device and inode.
#include "search/walker.hpp"

#include "search/invariant.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace mordavine {

namespace {

constexpr std::size_t kListingBufferSize = 64 * 1024;
// Entries listed, then queried, then offered together. Small enough that the batches of the
// open frames stay small, large enough that the stages can later run apart.
constexpr std::size_t kBatchSize = 256;
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kSubdirectoryFlags = kDirectoryFlags | O_NOFOLLOW;

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

const dirent64* record_at(const char* buffer, std::size_t pos) {
    return reinterpret_cast<const dirent64*>(buffer + pos);
}

// Spilled entries are kept as: the listing's type byte, the name, a NUL.
void append_spilled(std::vector<char>& spill, unsigned char type, const char* name,
                    std::size_t len) {
    spill.push_back(static_cast<char>(type));
    spill.insert(spill.end(), name, name + len + 1);
}

}  // namespace

// Whether statuses can be read in a directory: a successful query proves it, EACCES disproves it.
enum class Walker::SearchPermission : std::uint8_t { Unknown, Granted, Denied };

struct Walker::BatchItem {
    const char* name;  // NUL-terminated, in the frame's listing buffer or spill storage
    std::uint32_t name_len;
    unsigned char type;     // DT_* as the listing reported it
    bool offer;             // the sink selected it to be offered
    bool query;             // its status is to be read (by the sink's choice or the walk's need)
    int status_error;       // 0 when not queried
    FileStatus status;      // filled by the status stage when query is set, or taken when due
    PrefetchTicket ticket;  // the queued query, until its result is taken
    PrefetchTicket open_ticket;  // a listed subdirectory's opening ahead, until it is due
};

struct Walker::Frame {
    int fd = -1;
    // The directory's identity, checked when it is reopened: from its status when one was read,
    // otherwise from its handle just before that is closed (identity_error if that failed).
    bool identity_known = false;
    int identity_error = 0;
    SearchPermission search = SearchPermission::Unknown;  // as the statuses read in it show
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::size_t dir_len = 0;     // the directory's own path is path_[0, dir_len)
    std::size_t prefix_len = 0;  // a child's name follows path_[0, prefix_len)
    std::size_t depth = 0;
    char* buffer = nullptr;  // listing buffer while entries are read from the handle
    std::size_t buffer_pos = 0;
    std::size_t buffer_end = 0;
    bool listed = false;    // the handle has nothing more to give
    int listing_error = 0;  // reported once the entries listed before it are offered
    bool from_spill = false;
    std::vector<char> spill;
    std::size_t spill_pos = 0;
    std::size_t batch_begin = 0;  // the batch is items_[batch_begin, batch_end)
    std::size_t batch_end = 0;
    std::size_t next = 0;        // the next item to offer
    std::size_t ahead_scan = 0;  // the next item whose opening ahead may be queued ahead
};

Walker::Walker(WalkOptions options)
    : options_(options), path_(new char[4096]), path_capacity_(4096) {
    path_[0] = '\0';
}

Walker::~Walker() {
    close_all();
}

std::size_t Walker::open_handles() const {
    return open_count_;
}

std::string_view Walker::directory_path(const Frame& frame) const {
    return std::string_view(path_.get(), frame.dir_len);
}

void Walker::report_progress(WalkSink& sink) const {
    sink.progress(counts_, directory_path(frames_[depth_count_ - 1]));
}

void Walker::set_path_length(std::size_t length) {
    path_length_ = length;
    path_[length] = '\0';
}

void Walker::append_path(const char* bytes, std::size_t length) {
    const std::size_t needed = path_length_ + length + 1;
    if (needed > path_capacity_) {
        const std::size_t capacity = std::max(needed, 2 * path_capacity_);
        std::unique_ptr<char[]> grown(new char[capacity]);
        std::memcpy(grown.get(), path_.get(), path_length_);
        path_ = std::move(grown);
        path_capacity_ = capacity;
    }
    std::memcpy(path_.get() + path_length_, bytes, length);
    path_length_ += length;
    path_[path_length_] = '\0';
}

Walker::BatchItem& Walker::add_item(const char* name, std::size_t len, unsigned char type) {
    if (items_size_ == items_capacity_) [[unlikely]]
        grow_items();
    BatchItem& item = items_[items_size_++];
    item.ticket = kNoTicket;
    item.open_ticket = kNoTicket;
    item.name = name;
    item.name_len = static_cast<std::uint32_t>(len);
    item.type = type;
    return item;
}

void Walker::grow_items() {
    const std::size_t capacity = std::max<std::size_t>(2 * items_capacity_, kBatchSize);
    std::unique_ptr<BatchItem[]> grown(new BatchItem[capacity]);
    if (items_size_ > 0)
        std::memcpy(static_cast<void*>(grown.get()), items_.get(), items_size_ * sizeof(BatchItem));
    items_ = std::move(grown);
    items_capacity_ = capacity;
}

bool Walker::walk(std::string_view start, WalkSink& sink) {
    close_all();
    // A sink that never looks at names is asked once per type, not once per entry.
    plans_by_type_ = sink.selects_by_type_only();
    for (unsigned type = 0; plans_by_type_ && type < type_plans_.size(); ++type) {
        const auto listed = static_cast<unsigned char>(type);
        type_plans_[type] = plan_for(sink.select({}, listed), listed);
    }
    set_path_length(0);
    append_path(start.data(), start.size());
    const char* start_path = path_.get();
    FileStatus status;
    const int error = query_status(AT_FDCWD, start_path, options_.status_mask, status);
    if (error != 0) {
        sink.error({WalkErrorKind::StartStatus, error, path()});
        return true;
    }
    // A start that is a link to a directory is descended; its own entry still reports the link.
    bool descend = status.is_directory();
    std::uint64_t dev = status.dev();
    std::uint64_t ino = status.ino();
    int follow_error = 0;
    if (status.is_symlink()) {
        FileStatus target;
        follow_error = query_status_following(AT_FDCWD, start_path, STATX_TYPE | STATX_INO, target);
        descend = follow_error == 0 && target.is_directory();
        dev = target.dev();
        ino = target.ino();
    }
    if (options_.xdev) {
        if (follow_error != 0) {
            sink.error({WalkErrorKind::DeviceNumber, follow_error, path()});
            return true;
        }
        start_dev_ = dev;
    }
    const auto type = static_cast<unsigned char>(IFTODT(status.mode()));
    sink.select_prefix({});
    if (sink.select(path(), type) != Selection::Skip &&
        !sink.entry({path(), 0, AT_FDCWD, start_path, type, 0, &status}))
        return false;
    if (!descend) return true;
    const int fd = sys_open(start_path, kDirectoryFlags);
    if (fd < 0) {
        sink.error({WalkErrorKind::OpenDirectory, errno, path()});
        return true;
    }
    if (options_.prefetch != nullptr) options_.prefetch->file_system_met(fd);
    seen_dev_ = status.dev();
    push_frame(fd, 0);
    set_identity(frames_[0], dev, ino);
    if (options_.progress) report_progress(sink);
    return run(sink);
}

bool Walker::run(WalkSink& sink) {
    while (depth_count_ > 0) {
        Frame& frame = frames_[depth_count_ - 1];
        if (frame.next == frame.batch_end && !fill_batch(frame, sink)) {
            pop_frame(sink);
            continue;
        }
        check_debug_state();
        // Every query and opening below is relative to this handle; without it they would fail
        // as if the entries were unreadable.
        check_always(frame.fd >= 0, "the top frame has no handle while it offers its entries");
        if (frame.ahead_scan < frame.batch_end && options_.prefetch->helpers_have_nothing_queued())
            queue_ahead(frame);
        BatchItem& item = items_[frame.next++];
        take_status(item, frame);
        const PrefetchTicket opened_ahead = std::exchange(item.open_ticket, kNoTicket);
        const ItemStep step = offer_item(item, frame, sink);
        if (step == ItemStep::Descend) {
            const bool has_status = item.query && item.status_error == 0;
            descend(item.name, has_status ? &item.status : nullptr, opened_ahead, sink);
            continue;
        }
        if (opened_ahead != kNoTicket) options_.prefetch->release(opened_ahead);
        if (step == ItemStep::Stop) {
            close_all();
            return false;
        }
    }
    close_all();
    return true;
}

Walker::ItemStep Walker::offer_item(BatchItem& item, Frame& frame, WalkSink& sink) {
    path_length_ = frame.prefix_len;
    append_path(item.name, item.name_len);
    if (item.query && item.status_error != 0 && item.type == DT_UNKNOWN) {
        // Neither the listing nor the status says what the entry is.
        sink.error({WalkErrorKind::ReadEntry, item.status_error, path()});
        return ItemStep::Next;
    }
    if (item.offer && !item.query) confirm_listed_type(frame, item);
    const bool has_status = item.query && item.status_error == 0;
    if (item.offer) {
        const WalkEntry entry{path(),
                              frame.depth + 1,
                              frame.fd,
                              item.name,
                              item.type,
                              item.status_error,
                              has_status ? &item.status : nullptr};
        if (!sink.entry(entry)) return ItemStep::Stop;
    }
    const bool is_directory = has_status ? item.status.is_directory() : item.type == DT_DIR;
    if (!is_directory) return ItemStep::Next;
    if (options_.xdev) {
        // Selection queries every listed directory's status under xdev.
        check_always(item.query, "a directory's device number was not read under xdev");
        if (item.status_error != 0) {
            sink.error({WalkErrorKind::DeviceNumber, item.status_error, path()});
            return ItemStep::Next;
        }
        if (item.status.dev() != start_dev_) return ItemStep::Next;
    }
    return ItemStep::Descend;
}

bool Walker::fill_batch(Frame& frame, WalkSink& sink) {
    // A batch that began before its parent's end would overwrite entries still to be offered.
    const std::size_t parent_end = depth_count_ > 1 ? frames_[depth_count_ - 2].batch_end : 0;
    check_always(frame.batch_begin == parent_end, "a batch does not follow its parent's");
    items_size_ = frame.batch_begin;
    sink.select_prefix(std::string_view(path_.get(), frame.prefix_len));
    if (frame.from_spill)
        list_from_spill(frame, sink);
    else
        list_from_handle(frame, sink);
    frame.batch_end = items_size_;
    frame.next = frame.batch_begin;
    // Each listed entry is kept in exactly one batch or skipped (and counted) by select_item.
    counts_.entries += frame.batch_end - frame.batch_begin;
    if (options_.progress && counts_.entries >= progress_due_) [[unlikely]] {
        progress_due_ = counts_.entries - counts_.entries % kProgressEntries + kProgressEntries;
        report_progress(sink);
    }
    // Only where queries are round trips, and the selection is by type alone, so that a
    // listing read ahead tells which entries the query stage will queue.
    const bool ahead = plans_by_type_ && options_.prefetch != nullptr &&
                       !options_.prefetch->watches_file_systems();
    frame.ahead_scan = ahead ? frame.batch_begin : frame.batch_end;
    if (frame.batch_end == frame.batch_begin) {
        if (frame.listing_error != 0) {
            sink.error({WalkErrorKind::ReadEntry, frame.listing_error, directory_path(frame)});
            frame.listing_error = 0;
        }
        return false;
    }
    query_batch(frame);
    return true;
}

// Listing stage: names and types of up to kBatchSize entries, all from one buffer fill, since
// the batch points into the buffer.
void Walker::list_from_handle(Frame& frame, WalkSink& sink) {
    const std::size_t limit = frame.batch_begin + kBatchSize;
    while (items_size_ < limit) {
        if (frame.buffer_pos == frame.buffer_end) {
            if (frame.listed || items_size_ != frame.batch_begin) break;
            if (frame.buffer == nullptr) frame.buffer = acquire_buffer();
            const ssize_t n = sys_getdents64(frame.fd, frame.buffer, kListingBufferSize);
            if (n <= 0) {
                if (n < 0) frame.listing_error = errno;
                frame.listed = true;
                release_buffer(frame);
                break;
            }
            frame.buffer_pos = 0;
            frame.buffer_end = static_cast<std::size_t>(n);
        }
        const dirent64* record = record_at(frame.buffer, frame.buffer_pos);
        frame.buffer_pos += record->d_reclen;
        if (is_dot_or_dot_dot(record->d_name)) continue;
        select_item(record->d_name, std::strlen(record->d_name), record->d_type, sink);
    }
}

void Walker::list_from_spill(Frame& frame, WalkSink& sink) {
    const std::size_t limit = frame.batch_begin + kBatchSize;
    while (items_size_ < limit && frame.spill_pos < frame.spill.size()) {
        const char* record = frame.spill.data() + frame.spill_pos;
        const char* name = record + 1;
        const std::size_t len = std::strlen(name);
        frame.spill_pos += len + 2;
        select_item(name, len, static_cast<unsigned char>(record[0]), sink);
    }
}

// Selection stage: the sink's verdict, and whether the walk needs the status for itself. An
// entry that is neither offered nor possibly a directory is not kept at all.
void Walker::select_item(const char* name, std::size_t len, unsigned char type, WalkSink& sink) {
    const ItemPlan plan = plans_by_type_
                              ? type_plans_[type & 15u]
                              : plan_for(sink.select(std::string_view(name, len), type), type);
    if (!plan.keep) {
        ++counts_.entries;
        return;
    }
    BatchItem& item = add_item(name, len, type);
    item.offer = plan.offer;
    item.query = plan.query;
    item.status_error = 0;
}

Walker::ItemPlan Walker::plan_for(Selection selection, unsigned char type) const {
    const bool maybe_directory = type == DT_DIR || type == DT_UNKNOWN;
    return {selection != Selection::Skip || maybe_directory, selection != Selection::Skip,
            selection == Selection::OfferStatus || type == DT_UNKNOWN ||
                (type == DT_DIR && options_.xdev)};
}

// Status stage: one query per selected entry, relative to the directory's handle; queued for
// the helpers when there are any (a query that finds no room in the queue runs here and now).
void Walker::query_batch(Frame& frame) {
    StatusPrefetch* prefetch = options_.prefetch;
    for (std::size_t i = frame.batch_begin; i < frame.batch_end; ++i) {
        BatchItem& item = items_[i];
        if (item.query) {
            if (prefetch != nullptr)
                item.ticket = prefetch->queue(frame.fd, item.name, item.name_len);
            if (item.ticket == kNoTicket) {
                item.status_error =
                    query_status(frame.fd, item.name, options_.status_mask, item.status);
                note_status(frame, item);
            }
        }
        // A listed subdirectory is opened ahead too, right after its own status.
        if (prefetch != nullptr && item.type == DT_DIR)
            item.open_ticket =
                prefetch->queue_open(frame.fd, item.name, item.name_len, kSubdirectoryFlags);
    }
    if (prefetch != nullptr) prefetch->publish();
}

// Where queries are round trips and the helpers have nothing left to do: queues the queries of
// the subdirectories opened ahead whose listings are in, next in the walk's order, as its query
// stage will queue them there (selection by type alone is the same there as here), so that the
// helpers keep round trips going while the walk comes to them.
void Walker::queue_ahead(Frame& frame) {
    StatusPrefetch& prefetch = *options_.prefetch;
    bool queued = false;
    frame.ahead_scan = std::max(frame.ahead_scan, frame.next);
    for (; frame.ahead_scan < frame.batch_end; ++frame.ahead_scan) {
        const PrefetchTicket opening = items_[frame.ahead_scan].open_ticket;
        if (opening == kNoTicket) continue;
        const char* bytes = nullptr;
        std::size_t size = 0;
        const StatusPrefetch::AheadListing listing = prefetch.listing_ahead(opening, bytes, size);
        if (listing == StatusPrefetch::AheadListing::NotYet) break;
        for (std::size_t pos = 0; listing == StatusPrefetch::AheadListing::Listed && pos < size;) {
            const dirent64* record = record_at(bytes, pos);
            pos += record->d_reclen;
            if (is_dot_or_dot_dot(record->d_name)) continue;
            const ItemPlan plan = type_plans_[record->d_type & 15u];
            if (!plan.keep) continue;
            const std::size_t len = std::strlen(record->d_name);
            // In the order the query stage queues them there: the query, then the opening.
            if (plan.query && !prefetch.queue_ahead(opening, record->d_name, len)) break;
            if (record->d_type == DT_DIR &&
                !prefetch.queue_ahead(opening, record->d_name, len, kSubdirectoryFlags))
                break;
            queued = queued || plan.query || record->d_type == DT_DIR;
        }
    }
    if (queued) prefetch.publish();
}

// The entry is due: its queued query's result, however far the walk has gone since.
void Walker::take_status(BatchItem& item, Frame& frame) {
    if (item.ticket == kNoTicket) return;
    item.status_error = options_.prefetch->take(item.ticket, frame.fd, item.status);
    item.ticket = kNoTicket;
    note_status(frame, item);
}

// Entries that will never be offered give up their queued queries.
void Walker::drop_tickets(Frame& frame) {
    for (std::size_t i = frame.next; i < frame.batch_end; ++i) {
        if (items_[i].open_ticket != kNoTicket) options_.prefetch->release(items_[i].open_ticket);
        items_[i].open_ticket = kNoTicket;
        if (items_[i].ticket == kNoTicket) continue;
        options_.prefetch->cancel(items_[i].ticket);
        items_[i].ticket = kNoTicket;
    }
}

// Handles kept open for queued queries count against the descriptor limit, which a walk on the
// main thread alone would not meet: they give way before the walk reports a failed opening.
int Walker::open_directory_at(int dir_fd, const char* name, int flags) {
    const int fd = sys_openat(dir_fd, name, flags);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || options_.prefetch == nullptr ||
        !options_.prefetch->release_kept_handles())
        return fd;
    return sys_openat(dir_fd, name, flags);
}

void Walker::close_handle(int fd) {
    if (options_.prefetch != nullptr)
        options_.prefetch->close_handle(fd);
    else
        ::close(fd);
}

// status is the directory's own when it was read, else nullptr: the handle gives its identity
// later, and only if the handle is ever closed before the directory is done.
// An entry offered on its listed type is what the listing says only where statuses can be read
// at all: in a directory without search permission every status read fails, and the entry is
// offered with that error like its siblings. One query settles it for the whole directory.
void Walker::confirm_listed_type(Frame& frame, BatchItem& item) {
    // The queued queries of the batch settle it as the batch's queries on this thread would.
    for (std::size_t i = frame.next;
         i < frame.batch_end && frame.search == SearchPermission::Unknown; ++i)
        take_status(items_[i], frame);
    if (frame.search == SearchPermission::Granted) return;
    item.query = true;
    item.status_error = query_status(frame.fd, item.name, options_.status_mask, item.status);
    note_status(frame, item);
}

// A status from another device than the last one seen means a mount was crossed: the prefetch
// looks at that file system's kind then, instead of at every directory opened.
void Walker::note_status(Frame& frame, const BatchItem& item) {
    note_search_permission(frame, item.status_error);
    if (options_.prefetch == nullptr || item.status_error != 0 || item.status.dev() == seen_dev_ ||
        !options_.prefetch->watches_file_systems())
        return;
    seen_dev_ = item.status.dev();
    options_.prefetch->file_system_met(frame.fd);
}

void Walker::note_search_permission(Frame& frame, int status_error) {
    if (status_error == 0)
        frame.search = SearchPermission::Granted;
    else if (status_error == EACCES)
        frame.search = SearchPermission::Denied;
}

void Walker::descend(const char* name, const FileStatus* status, PrefetchTicket opened_ahead,
                     WalkSink& sink) {
    if (open_count_ >= kMaxOpenDirectories) spill_oldest_open();
    const Frame& parent = frames_[depth_count_ - 1];
    const std::size_t depth = parent.depth + 1;
    int fd = StatusPrefetch::kNotOpened;
    char* listing = nullptr;
    StatusPrefetch::ListedAhead listed;
    if (opened_ahead != kNoTicket) {
        int error = 0;
        listing = acquire_buffer();
        fd = options_.prefetch->take_open(opened_ahead, error, listing, kListingBufferSize, listed);
        errno = error;
        if (fd < 0) {
            free_buffers_.push_back(listing);
            listing = nullptr;
        }
    }
    // No link is followed below the start, even one swapped in since the listing.
    if (fd == StatusPrefetch::kNotOpened)
        fd = open_directory_at(parent.fd, name, kSubdirectoryFlags);
    if (fd < 0) {
        sink.error({WalkErrorKind::OpenDirectory, errno, path()});
        return;
    }
    Frame& frame = push_frame(fd, depth);
    if (status != nullptr) set_identity(frame, status->dev(), status->ino());
    if (options_.progress) report_progress(sink);
    if (listing == nullptr) return;
    // The helper's first reading of the listing stands for the walk's own.
    frame.buffer = listing;
    frame.buffer_end = listed.bytes;
    frame.listed = listed.ended;
    frame.listing_error = listed.error;
}

Walker::Frame& Walker::push_frame(int fd, std::size_t depth) {
    if (depth_count_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[depth_count_++];
    ++counts_.directories;
    frame.fd = fd;
    frame.identity_known = false;
    frame.identity_error = 0;
    frame.search = SearchPermission::Unknown;
    frame.depth = depth;
    frame.dir_len = path_length_;
    if (path_length_ == 0 || path_[path_length_ - 1] != '/') append_path("/", 1);
    frame.prefix_len = path_length_;
    frame.buffer = nullptr;
    frame.buffer_pos = frame.buffer_end = 0;
    frame.listed = false;
    frame.listing_error = 0;
    frame.from_spill = false;
    frame.spill.clear();
    frame.spill_pos = 0;
    frame.batch_begin = frame.batch_end = frame.next = items_size_;
    ++open_count_;
    return frame;
}

void Walker::set_identity(Frame& frame, std::uint64_t dev, std::uint64_t ino) {
    frame.identity_known = true;
    frame.dev = dev;
    frame.ino = ino;
}

void Walker::pop_frame(WalkSink& sink) {
    Frame& child = frames_[depth_count_ - 1];
    release_buffer(child);
    const int child_fd = child.fd;
    child.fd = -1;
    if (child_fd >= 0) --open_count_;
    items_size_ = child.batch_begin;
    --depth_count_;
    if (depth_count_ > 0 && frames_[depth_count_ - 1].fd < 0) {
        reopen_top(child_fd, sink);
    } else if (child_fd >= 0) {
        close_handle(child_fd);
    }
}

// The top frame's handle was closed on the way down. ".." of the child is tried first (one
// step, and right even when the pair moved together); when that is not the directory any more,
// the path is followed by name from the nearest open ancestor or the start. A directory found
// moved or gone is the one walk error: it and the frames below it are given up, and the walk
// goes on with the frame above it, which is reopened in turn.
void Walker::reopen_top(int child_fd, WalkSink& sink) {
    if (child_fd >= 0) {
        Frame& frame = frames_[depth_count_ - 1];
        int error = 0;
        const int fd = open_checked(child_fd, "..", kDirectoryFlags, frame, error);
        close_handle(child_fd);
        if (fd >= 0) {
            adopt_handle(frame, fd);
            return;
        }
    }
    while (depth_count_ > 0 && frames_[depth_count_ - 1].fd < 0) {
        std::size_t failed = 0;
        int error = 0;
        if (reopen_by_name(depth_count_ - 1, failed, error)) return;
        sink.error({WalkErrorKind::OpenDirectory, error, directory_path(frames_[failed])});
        for (std::size_t i = failed; i < depth_count_; ++i) {
            if (options_.prefetch != nullptr) drop_tickets(frames_[i]);
            release_buffer(frames_[i]);
        }
        items_size_ = frames_[failed].batch_begin;
        depth_count_ = failed;
    }
}

// Opens frames_[top] component by component from the nearest open ancestor (or the start),
// never following a link below the start and checking each directory's device and inode. On
// failure, failed is the first frame that is not where it was, and error its error number (0
// when another directory stands in its place).
bool Walker::reopen_by_name(std::size_t top, std::size_t& failed, int& error) {
    std::size_t first = top;
    while (first > 0 && frames_[first - 1].fd < 0) --first;
    int base = first > 0 ? frames_[first - 1].fd : AT_FDCWD;
    std::string component;  // a rare path: the copy is what makes the name NUL-terminated
    for (std::size_t i = first; i <= top; ++i) {
        const std::size_t from = i == 0 ? 0 : frames_[i - 1].prefix_len;
        component.assign(path_.get() + from, frames_[i].dir_len - from);
        // The start is opened as typed, link included; nothing below it follows a link.
        const int flags = i == 0 ? kDirectoryFlags : kSubdirectoryFlags;
        const int fd = open_checked(base, component.c_str(), flags, frames_[i], error);
        if (i > first) ::close(base);
        if (fd < 0) {
            failed = i;
            return false;
        }
        base = fd;
    }
    adopt_handle(frames_[top], base);
    return true;
}

// Opens name relative to base and checks that it is the directory recorded for frame; -1 with
// error set otherwise (error 0: another directory now stands in its place).
int Walker::open_checked(int base, const char* name, int flags, const Frame& frame, int& error) {
    if (frame.identity_error != 0) {
        error = frame.identity_error;  // nothing to check a reopened handle against
        return -1;
    }
    const int fd = open_directory_at(base, name, flags);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st {};
    error = sys_fstat(fd, &st) != 0 ? errno : 0;
    if (error != 0 || st.st_dev != frame.dev || st.st_ino != frame.ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void Walker::adopt_handle(Frame& frame, int fd) {
    frame.fd = fd;
    ++open_count_;
}

void Walker::spill_oldest_open() {
    std::size_t oldest = depth_count_ - 1;
    while (oldest > 0 && frames_[oldest - 1].fd >= 0) --oldest;
    spill(frames_[oldest]);
}

// Reads what the handle has left into memory, in order, and closes it.
void Walker::spill(Frame& frame) {
    if (!frame.listed) {
        frame.spill.clear();
        for (std::size_t i = frame.next; i < frame.batch_end; ++i)
            append_spilled(frame.spill, items_[i].type, items_[i].name, items_[i].name_len);
        for (;;) {
            while (frame.buffer_pos < frame.buffer_end) {
                const dirent64* record = record_at(frame.buffer, frame.buffer_pos);
                frame.buffer_pos += record->d_reclen;
                if (!is_dot_or_dot_dot(record->d_name))
                    append_spilled(frame.spill, record->d_type, record->d_name,
                                   std::strlen(record->d_name));
            }
            if (frame.buffer == nullptr) frame.buffer = acquire_buffer();
            const ssize_t n = sys_getdents64(frame.fd, frame.buffer, kListingBufferSize);
            if (n <= 0) {
                if (n < 0) frame.listing_error = errno;
                break;
            }
            frame.buffer_pos = 0;
            frame.buffer_end = static_cast<std::size_t>(n);
        }
        release_buffer(frame);
        frame.listed = true;
        frame.from_spill = true;
        // The batch's remaining entries keep their statuses; only their names move.
        std::size_t pos = 0;
        for (std::size_t i = frame.next; i < frame.batch_end; ++i) {
            items_[i].name = frame.spill.data() + pos + 1;
            pos += items_[i].name_len + 2;
        }
        frame.spill_pos = pos;
    }
    record_identity(frame);
    // Queued queries of the batch's remaining entries may still need the handle.
    close_handle(frame.fd);
    frame.fd = -1;
    --open_count_;
}

// A directory entered without a status read learns its identity from its handle, which is
// about to be closed, so that it can be checked when the directory is reopened.
void Walker::record_identity(Frame& frame) {
    if (frame.identity_known) return;
    struct stat st {};
    if (sys_fstat(frame.fd, &st) != 0) {
        frame.identity_error = errno;
        return;
    }
    set_identity(frame, st.st_dev, st.st_ino);
}

// Looks at the deepest frames only (the open ones and the first closed one), so that the check
// stays cheap on a very deep walk.
void Walker::check_debug_state() const {
#ifndef NDEBUG
    check_debug(open_count_ <= kMaxOpenDirectories, "more directory handles open than the bound");
    std::size_t open = 0;
    std::size_t i = depth_count_;
    while (i > 0 && frames_[i - 1].fd >= 0) {
        --i;
        ++open;
    }
    check_debug(open == open_count_, "an open frame lies above a closed one, or the count is off");
    check_debug(depth_count_ == 0 || frames_[depth_count_ - 1].batch_end == items_size_,
                "the top batch does not end the item storage");
    if (depth_count_ > 0) {
        const Frame& top = frames_[depth_count_ - 1];
        check_debug(top.next == top.batch_begin || items_[top.next - 1].ticket == kNoTicket,
                    "an offered item still holds its queued query");
    }
#endif
}

char* Walker::acquire_buffer() {
    if (free_buffers_.empty()) {
        // Left uninitialised: only the part a listing fills is ever touched.
        buffers_.emplace_back(new char[kListingBufferSize]);
        return buffers_.back().get();
    }
    char* buffer = free_buffers_.back();
    free_buffers_.pop_back();
    return buffer;
}

void Walker::release_buffer(Frame& frame) {
    if (frame.buffer == nullptr) return;
    free_buffers_.push_back(frame.buffer);
    frame.buffer = nullptr;
    frame.buffer_pos = frame.buffer_end = 0;
}

void Walker::close_all() {
    // No helper may use a handle once it is closed, and no later query's result is wanted.
    if (options_.prefetch != nullptr) options_.prefetch->cancel_all();
    for (std::size_t i = 0; i < depth_count_; ++i) {
        Frame& frame = frames_[i];
        if (frame.fd >= 0) ::close(frame.fd);
        frame.fd = -1;
        release_buffer(frame);
    }
    depth_count_ = 0;
    open_count_ = 0;
    items_size_ = 0;
}

}  // namespace mordavine
