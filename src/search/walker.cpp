// The directory walker on openat, getdents64 and at most one status query per entry, with an
// explicit stack instead of recursion. Invariant: the open frames are always the deepest ones,
// so the top frame has a handle whenever its entries are offered; a frame whose handle was
// closed has its whole listing in memory and is reopened through ".." of its child or by name
// from the start, checked by device and inode.
#include "search/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "search/invariant.hpp"

namespace mordavine {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kSubdirectoryFlags = kDirectoryFlags | O_NOFOLLOW;

bool is_ticket(Ticket ticket) {
    return ticket < kTicketTaken;
}

}  // namespace

// Whether statuses can be read in a directory: a successful query proves it, EACCES disproves it.
enum class Walker::SearchPermission : std::uint8_t { Unknown, Granted, Denied };

struct Walker::Frame {
    DirNode* node = nullptr;
    ListingBlock* block = nullptr;  // the node's first block, whose entries are being offered
    std::uint32_t index = 0;        // the next of them
    SearchPermission search = SearchPermission::Unknown;  // as the statuses read in it show
    // The directory's identity, checked when it is reopened: from its status when one was read,
    // otherwise from its handle just before that is closed (identity_error if that failed).
    bool identity_known = false;
    int identity_error = 0;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::size_t depth = 0;
    std::size_t dir_len = 0;     // the directory's own path is path_[0, dir_len)
    std::size_t prefix_len = 0;  // a child's name follows path_[0, prefix_len)
    // The subdirectory being entered, as its status showed it (the device seen last without).
    struct Entered {
        bool has_status = false;
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
    } entered;

    int fd() const { return node->handle != nullptr ? node->handle->fd() : -1; }
    void set_identity(std::uint64_t device, std::uint64_t inode) {
        identity_known = true;
        dev = device;
        ino = inode;
    }
};

Walker::Walker(WalkOptions options)
    : options_(options),
      read_ahead_(options.read_ahead),
      path_(new char[4096]),
      path_capacity_(4096) {
    path_[0] = '\0';
}

Walker::~Walker() {
    close_all();
}

std::string_view Walker::directory_path(const Frame& frame) const {
    return std::string_view(path_.get(), frame.dir_len);
}

std::string_view Walker::prefix(const Frame& frame) const {
    return std::string_view(path_.get(), frame.prefix_len);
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

bool Walker::walk(std::string_view start, WalkSink& sink) {
    close_all();
    planner_.emplace(sink, options_.xdev);
    set_path_length(0);
    append_path(start.data(), start.size());
    const char* start_path = path_.get();
    const int error = query_status(AT_FDCWD, start_path, options_.status_mask, status_);
    if (error != 0) {
        sink.error({WalkErrorKind::StartStatus, error, path()});
        return true;
    }
    // A start that is a link to a directory is descended; its own entry still reports the link.
    bool descend = status_.is_directory();
    std::uint64_t dev = status_.dev();
    std::uint64_t ino = status_.ino();
    const std::uint64_t own_dev = status_.dev();
    int follow_error = 0;
    if (status_.is_symlink()) {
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
    const auto type = static_cast<unsigned char>(IFTODT(status_.mode()));
    SelectionScratch scratch;
    sink.select_prefix({}, scratch);
    if (sink.select(path(), type, scratch) != Selection::Skip &&
        !sink.entry({path(), 0, AT_FDCWD, start_path, type, 0, &status_}))
        return false;
    if (!descend) return true;
    const int fd = sys_open(start_path, kDirectoryFlags);
    if (fd < 0) {
        sink.error({WalkErrorKind::OpenDirectory, errno, path()});
        return true;
    }
    auto* root = new DirNode(nullptr, start);
    root->walk_owned = true;
    root->opening = DirNode::Opening::Open;
    root->handle = DirHandle::adopt(fd, read_ahead_ ? read_ahead_->open_counter() : nullptr);
    if (read_ahead_ != nullptr) {
        read_ahead_->file_system_met(fd);
        read_ahead_->begin_walk(*root, {&*planner_, options_.xdev, start_dev_,
                                        (options_.status_mask & STATX_ATIME) != 0});
        walking_ = true;
    }
    seen_dev_ = own_dev;
    Frame& frame = push_frame(*root, 0);
    frame.set_identity(dev, ino);
    return run(sink);
}

bool Walker::run(WalkSink& sink) {
    while (depth_count_ > 0) {
        Frame& frame = frames_[depth_count_ - 1];
        ListedEntry* entry = next_entry(frame, sink);
        if (entry == nullptr) {
            pop_frame(sink);
            continue;
        }
        check_debug_state();
        // Every query and opening below is relative to this handle; without it they would fail
        // as if the entries were unreadable.
        check_always(frame.fd() >= 0, "the top frame has no handle while it offers its entries");
        const Step step = offer_entry(*entry, frame, sink);
        if (step == Step::Descend) {
            descend(*entry, sink);
            continue;
        }
        const bool maybe_directory = entry->type == DT_DIR || entry->type == DT_UNKNOWN;
        if (read_ahead_ != nullptr && maybe_directory) read_ahead_->pass(*frame.node, frame.index - 1);
        if (step == Step::Stop) {
            close_all();
            return false;
        }
    }
    close_all();
    return true;
}

ListedEntry* Walker::next_entry(Frame& frame, WalkSink& sink) {
    if (frame.block == nullptr || frame.index == frame.block->count) {
        frame.block = advance(frame);
        frame.index = 0;
        if (frame.block == nullptr) {
            const int error = std::exchange(frame.node->listing_error, 0);
            if (error != 0) sink.error({WalkErrorKind::ReadEntry, error, directory_path(frame)});
            return nullptr;
        }
    }
    return &frame.block->entries()[frame.index++];
}

// The frame's next block, once the one it offered is freed.
ListingBlock* Walker::advance(Frame& frame) {
    DirNode& node = *frame.node;
    const bool passed = frame.block != nullptr;
    if (read_ahead_ != nullptr) return read_ahead_->advance(node, passed, reader_, prefix(frame));
    if (passed) node.pass_first_block();
    while (node.first == nullptr && !node.ended) {
        const ListingReader::Piece piece =
            reader_.read(*node.handle, *planner_, prefix(frame), nullptr);
        if (piece.block != nullptr) node.append(piece.block);
        node.ended = piece.ended;
        node.listing_error = piece.error;
    }
    return node.first;
}

Walker::Step Walker::offer_entry(ListedEntry& entry, Frame& frame, WalkSink& sink) {
    const char* name = frame.block->name(entry);
    set_path_length(frame.prefix_len);
    append_path(name, entry.name_len);
    bool query = (entry.plan & kPlanQuery) != 0;
    int status_error = query ? read_status(entry, frame) : 0;
    if (query && status_error != 0 && entry.type == DT_UNKNOWN) {
        // Neither the listing nor the status says what the entry is.
        sink.error({WalkErrorKind::ReadEntry, status_error, path()});
        return Step::Next;
    }
    const bool offer = (entry.plan & kPlanOffer) != 0;
    if (offer && !query && !search_granted(frame)) {
        query = true;
        status_error = read_status(entry, frame);
    }
    const bool has_status = query && status_error == 0;
    if (offer) {
        const WalkEntry walked{path(),      frame.depth + 1, frame.fd(),
                               name,        entry.type,      status_error,
                               has_status ? &status_ : nullptr};
        if (!sink.entry(walked)) return Step::Stop;
    }
    const bool is_directory = has_status ? status_.is_directory() : entry.type == DT_DIR;
    if (!is_directory) return Step::Next;
    if (options_.xdev) {
        // Selection queries every listed directory's status under xdev.
        check_always(query, "a directory's device number was not read under xdev");
        if (status_error != 0) {
            sink.error({WalkErrorKind::DeviceNumber, status_error, path()});
            return Step::Next;
        }
        if (status_.dev() != start_dev_) return Step::Next;
    }
    frame.entered = Frame::Entered{has_status, has_status ? status_.dev() : seen_dev_,
                                   has_status ? status_.ino() : 0};
    return Step::Descend;
}

// The entry's status: the result of its queued query, however far the walk has gone since, or
// read here and now.
int Walker::read_status(ListedEntry& entry, Frame& frame) {
    const char* name = frame.block->name(entry);
    const Ticket ticket = read_ahead_ != nullptr
                              ? entry.ticket.exchange(kTicketTaken, std::memory_order_acq_rel)
                              : kNoTicket;
    const int error =
        is_ticket(ticket)
            ? read_ahead_->pool().take(ticket, frame.fd(), name, status_, read_ahead_->take_wait())
            : query_status(frame.fd(), name, options_.status_mask, status_);
    note_status(frame, error);
    return error;
}

// An entry offered on its listed type is what the listing says only where statuses can be read
// at all: in a directory without search permission every status read fails, and the entry is
// then offered with that error like its siblings. One query settles it for the whole
// directory: the queued query of another entry of the block, when there is one.
bool Walker::search_granted(Frame& frame) {
    for (std::uint32_t i = 0;
         read_ahead_ != nullptr && frame.search == SearchPermission::Unknown &&
         i < frame.block->count;
         ++i) {
        const Ticket ticket = frame.block->entries()[i].ticket.load(std::memory_order_acquire);
        if (is_ticket(ticket))
            note_search_permission(frame, read_ahead_->pool().await(ticket));
    }
    return frame.search == SearchPermission::Granted;
}

void Walker::note_search_permission(Frame& frame, int status_error) {
    if (status_error == 0)
        frame.search = SearchPermission::Granted;
    else if (status_error == EACCES)
        frame.search = SearchPermission::Denied;
}

// A status from a device not seen before means a mount was crossed: the read-ahead looks at
// that file system's kind then. A directory is looked at once entered, through its own handle
// (its parent's is on the other side of the mount); anything else through its directory's.
void Walker::note_status(Frame& frame, int status_error) {
    note_search_permission(frame, status_error);
    if (read_ahead_ == nullptr || status_error != 0 || status_.dev() == seen_dev_ ||
        status_.is_directory() || !read_ahead_->watches_file_systems())
        return;
    seen_dev_ = status_.dev();
    read_ahead_->file_system_met(frame.fd());
}

void Walker::descend(ListedEntry& entry, WalkSink& sink) {
    if (open_count_ >= kMaxOpenDirectories) spill_oldest_open();
    Frame& parent = frames_[depth_count_ - 1];
    const char* name = parent.block->name(entry);
    const Frame::Entered entered = parent.entered;
    DirNode* child = nullptr;
    if (read_ahead_ != nullptr) {
        child = read_ahead_->descend(*parent.node, parent.index - 1, name);
    } else {
        child = new DirNode(parent.node, name);
        child->walk_owned = true;
    }
    if (child->opening == DirNode::Opening::Opening ||
        (child->open_error == EMFILE || child->open_error == ENFILE)) {
        // No helper opened it, or one ran out of descriptors: this walk knows how to make room.
        // No link is followed below the start, even one swapped in since the listing.
        const int fd = open_directory_at(parent.fd(), name, kSubdirectoryFlags);
        open_child(*child, fd, fd < 0 ? errno : 0);
    }
    if (child->opening != DirNode::Opening::Open) {
        sink.error({WalkErrorKind::OpenDirectory, child->open_error, path()});
        free_node(*child);
        return;
    }
    Frame& frame = push_frame(*child, parent.depth + 1);
    if (entered.has_status) frame.set_identity(entered.dev, entered.ino);
    if (read_ahead_ != nullptr && entered.dev != seen_dev_ && read_ahead_->watches_file_systems()) {
        // A mount crossed, judged by its own file system, not by its parent's.
        seen_dev_ = entered.dev;
        read_ahead_->file_system_met(frame.fd());
    }
}

int Walker::open_child(DirNode& child, int fd, int error) {
    if (read_ahead_ != nullptr) {
        read_ahead_->opened(child, fd, error);
        return fd;
    }
    if (fd >= 0) child.handle = DirHandle::adopt(fd, nullptr);
    child.opening = fd >= 0 ? DirNode::Opening::Open : DirNode::Opening::Failed;
    child.open_error = error;
    return fd;
}

Walker::Frame& Walker::push_frame(DirNode& node, std::size_t depth) {
    if (depth_count_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[depth_count_++];
    frame = Frame{};
    frame.node = &node;
    frame.depth = depth;
    frame.dir_len = path_length_;
    if (path_length_ == 0 || path_[path_length_ - 1] != '/') append_path("/", 1);
    frame.prefix_len = path_length_;
    ++open_count_;
    return frame;
}

void Walker::free_node(DirNode& node) {
    if (read_ahead_ != nullptr)
        read_ahead_->pop(node);
    else
        delete &node;
}

void Walker::pop_frame(WalkSink& sink) {
    Frame& child = frames_[depth_count_ - 1];
    // Kept for a moment: ".." of it is the quickest way back into a closed parent.
    DirHandle* child_handle = child.node->handle;
    if (child_handle != nullptr) {
        child_handle->hold();
        --open_count_;
    }
    free_node(*child.node);
    --depth_count_;
    if (depth_count_ > 0 && frames_[depth_count_ - 1].fd() < 0 &&
        has_entries_left(frames_[depth_count_ - 1]))
        reopen_top(child_handle, sink);
    if (child_handle != nullptr) child_handle->release();
}

// A closed frame's listing was read to its end before its handle was closed (after it offered
// an entry), so nothing else changes it any more.
bool Walker::has_entries_left(const Frame& frame) const {
    return frame.index < frame.block->count || frame.block->next != nullptr;
}

// The top frame's handle was closed on the way down. ".." of the child is tried first (one
// step, and right even when the pair moved together); when that is not the directory any more,
// the path is followed by name from the nearest open ancestor or the start. A directory found
// moved or gone is the one walk error: it and the frames below it are given up, and the walk
// goes on with the frame above it, which is reopened in turn.
void Walker::reopen_top(DirHandle* child, WalkSink& sink) {
    if (child != nullptr) {
        Frame& frame = frames_[depth_count_ - 1];
        int error = 0;
        const int fd = open_checked(child->fd(), "..", kDirectoryFlags, frame, error);
        if (fd >= 0) {
            adopt_handle(frame, fd);
            return;
        }
    }
    while (depth_count_ > 0 && frames_[depth_count_ - 1].fd() < 0 &&
           has_entries_left(frames_[depth_count_ - 1])) {
        std::size_t failed = 0;
        int error = 0;
        if (reopen_by_name(depth_count_ - 1, failed, error)) return;
        sink.error({WalkErrorKind::OpenDirectory, error, directory_path(frames_[failed])});
        while (depth_count_ > failed) {
            Frame& given_up = frames_[--depth_count_];
            if (given_up.fd() >= 0) --open_count_;
            free_node(*given_up.node);
        }
    }
}

// Opens frames_[top] component by component from the nearest open ancestor (or the start),
// never following a link below the start and checking each directory's device and inode. On
// failure, failed is the first frame that is not where it was, and error its error number (0
// when another directory stands in its place).
bool Walker::reopen_by_name(std::size_t top, std::size_t& failed, int& error) {
    std::size_t first = top;
    while (first > 0 && frames_[first - 1].fd() < 0) --first;
    int base = first > 0 ? frames_[first - 1].fd() : AT_FDCWD;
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
    if (read_ahead_ != nullptr)
        read_ahead_->reopen(*frame.node, fd);
    else
        frame.node->handle = DirHandle::adopt(fd, nullptr);
    ++open_count_;
}

// Closes the handle of the shallowest frame that still has one, its listing read to the end
// first, so that it can be reopened later with nothing lost.
void Walker::spill_oldest_open() {
    std::size_t oldest = depth_count_ - 1;
    while (oldest > 0 && frames_[oldest - 1].fd() >= 0) --oldest;
    Frame& frame = frames_[oldest];
    DirNode& node = *frame.node;
    if (read_ahead_ != nullptr) {
        read_ahead_->finish_listing(node, reader_, prefix(frame));
    } else {
        while (!node.ended) {
            const ListingReader::Piece piece =
                reader_.read(*node.handle, *planner_, prefix(frame), nullptr);
            if (piece.block != nullptr) node.append(piece.block);
            node.ended = piece.ended;
            node.listing_error = piece.error;
        }
    }
    record_identity(frame);
    if (read_ahead_ != nullptr) {
        read_ahead_->release_handle(node);
    } else {
        node.handle->release();
        node.handle = nullptr;
    }
    --open_count_;
}

// A directory entered without a status read learns its identity from its handle, which is
// about to be closed, so that it can be checked when the directory is reopened.
void Walker::record_identity(Frame& frame) {
    if (frame.identity_known) return;
    struct stat st {};
    if (sys_fstat(frame.fd(), &st) != 0) {
        frame.identity_error = errno;
        return;
    }
    frame.set_identity(st.st_dev, st.st_ino);
}

// Handles kept open by the read-ahead count against the descriptor limit, which a walk on its
// own thread would not meet: they give way before the walk reports a failed opening.
int Walker::open_directory_at(int dir_fd, const char* name, int flags) {
    const int fd = sys_openat(dir_fd, name, flags);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || read_ahead_ == nullptr ||
        !read_ahead_->give_back_handles())
        return fd;
    return sys_openat(dir_fd, name, flags);
}

void Walker::close_all() {
    if (read_ahead_ != nullptr) {
        // Frees every node, the frames' included, once no helper works on any of them.
        if (std::exchange(walking_, false)) read_ahead_->end_walk();
    } else {
        for (std::size_t i = depth_count_; i > 0; --i) delete frames_[i - 1].node;
    }
    depth_count_ = 0;
    open_count_ = 0;
}

// Looks at the deepest frames only (the open ones and the first closed one), so that the check
// stays cheap on a very deep walk.
void Walker::check_debug_state() const {
#ifndef NDEBUG
    check_debug(open_count_ <= kMaxOpenDirectories, "more directory handles open than the bound");
    std::size_t open = 0;
    std::size_t i = depth_count_;
    while (i > 0 && frames_[i - 1].fd() >= 0) {
        --i;
        ++open;
    }
    check_debug(open == open_count_, "an open frame lies above a closed one, or the count is off");
    if (depth_count_ > 0 && frames_[depth_count_ - 1].block != nullptr) {
        // Read without the read-ahead's lock: only the walk changes a first block once set.
        const Frame& top = frames_[depth_count_ - 1];
        check_debug(top.block == top.node->first, "the block offered is not the node's first");
    }
#endif
}

}  // namespace mordavine
