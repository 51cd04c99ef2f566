// The directory walker on openat, getdents64 and at most one status query per entry, with an
// explicit stack instead of recursion. Invariant: the open frames are always the deepest ones,
// so the top frame has a handle whenever its entries are offered; a frame whose handle was
// closed has its whole listing in memory and is reopened through ".." of its child or by name
// from the start, checked by device and inode.
#include "engine/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/invariant.hpp"

namespace mordavine {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kSubdirectoryFlags = kDirectoryFlags | O_NOFOLLOW;

// A frame given up because its handle could not be opened again.
constexpr int kGivenUp = -2;
// No query settled whether the directory may be searched (its handle was closed).
constexpr int kUnsettled = -3;

}  // namespace

// Whether statuses can be read in a directory: a successful query proves it, EACCES disproves it.
enum class Walker::SearchPermission : std::uint8_t { Unknown, Granted, Denied };

struct Walker::Settled {
    const ListedEntry* entry = nullptr;
    int error = 0;
    FileStatus status;
};

struct Walker::Frame {
    DirNode* node = nullptr;
    ListingBlock* block = nullptr;    // the node's first block, whose entries are being offered
    std::uint32_t index = 0;          // the next of them
    std::uint32_t stop = 0;           // where the block's entries end for this walk
    std::uint32_t position_base = 0;  // the position of the block's first entry
    // Where the entries handed to another walk begin (no block: none were).
    ListingBlock* cede_block = nullptr;
    std::uint32_t cede_index = 0;
    SearchPermission search = SearchPermission::Unknown;  // as the statuses read in it show
    // The directory's identity, checked when it is reopened: from its status when one was read,
    // otherwise from its handle just before that is closed (identity_error if that failed).
    bool identity_known = false;
    int identity_error = 0;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    // A query run ahead of its entry's turn to settle the search permission (made when needed).
    std::unique_ptr<Settled> settled;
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
    // The identity a helper read when it parked the node.
    void adopt_identity(const DirNode& read_ahead) {
        identity_known = read_ahead.identity_known;
        identity_error = read_ahead.identity_error;
        dev = read_ahead.dev;
        ino = read_ahead.ino;
    }
};

Walker::Walker(WalkOptions options)
    : options_(options),
      own_engine_(options.engine != nullptr ? nullptr
                                            : std::make_unique<ReadAhead>(options.status_mask)),
      engine_(options.engine != nullptr ? *options.engine : *own_engine_),
      path_(new char[4096]),
      path_capacity_(4096),
      checked_(*this, CheckedPath::Keep::Deepest) {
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

void Walker::report_progress(WalkSink& sink) const {
    sink.progress(counts_, directory_path(frames_[depth_count_ - 1]));
}

void Walker::report_waiting(void* walker) {
    const Walker& self = *static_cast<const Walker*>(walker);
    if (self.waiting_sink_ != nullptr && self.depth_count_ > 0)
        self.waiting_sink_->waiting(self.counts_,
                                    self.directory_path(self.frames_[self.depth_count_ - 1]));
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
    checked_.pin(0);
    counts_ = WalkCounts{};
    progress_due_ = kProgressEntries;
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
    const std::span<const std::uint32_t> place(place_);
    const WalkEntry own{path(),
                        0,
                        AT_FDCWD,
                        start_path,
                        type,
                        0,
                        &status_,
                        place.first(place.empty() ? 0 : place.size() - 1),
                        place.empty() ? 0 : place.back()};
    if (sink.select(path(), type, scratch) != Selection::Skip && !sink.entry(own)) return false;
    if (!descend) return true;
    const int fd = sys_open(start_path, kDirectoryFlags);
    if (fd < 0) {
        sink.error({WalkErrorKind::OpenDirectory, errno, path()});
        return true;
    }
    auto* root = new DirNode(nullptr, start);
    root->handle = DirHandle::adopt(fd, engine_.open_counter());
    return begin_root(*root, 0, {dev, ino}, own_dev, sink);
}

bool Walker::walk_from(const WalkRoot& root, WalkSink& sink) {
    close_all();
    checked_.pin(1);  // reopening it by its path could take another way than the caller's
    counts_ = WalkCounts{};
    progress_due_ = kProgressEntries;
    planner_.emplace(sink, options_.xdev);
    set_path_length(0);
    append_path(root.path.data(), root.path.size());
    if (options_.xdev) start_dev_ = root.start_dev;
    auto* node = new DirNode(nullptr, root.path);
    node->handle = DirHandle::adopt(root.fd, engine_.open_counter());
    if (root.names != nullptr) {
        std::string prefix(root.path);
        if (prefix.empty() || prefix.back() != '/') prefix += '/';
        SelectionScratch scratch;
        node->append(block_of_names(*root.names, *planner_, prefix, scratch));
        node->ended = true;
    }
    return begin_root(*node, root.depth, root.identity, root.identity.dev, sink,
                      root.first_position);
}

// The walk of a root directory whose handle is open, as the walk's only frame.
bool Walker::begin_root(DirNode& root, std::size_t depth, DirectoryIdentity identity,
                        std::uint64_t own_dev, WalkSink& sink, std::uint32_t first_position) {
    root.owner = NodeOwner::Walk;
    root.move_to(NodeState::Open);
    auto* const node = &root;
    const int fd = root.handle->fd();
    const std::uint64_t dev = identity.dev;
    const std::uint64_t ino = identity.ino;
    engine_.file_system_met(fd);
    engine_.begin_walk(
        *node, {&*planner_, options_.xdev, start_dev_, (options_.status_mask & STATX_ATIME) != 0});
    walking_ = true;
    if (options_.progress) {
        waiting_sink_ = &sink;
        engine_.set_wait_hook({&Walker::report_waiting, this});
    }
    seen_dev_ = own_dev;
    Frame& frame = push_frame(*node, depth);
    frame.set_identity(dev, ino);
    frame.position_base = first_position;
    if (options_.progress) report_progress(sink);
    return run(sink);
}

bool Walker::run(WalkSink& sink) {
    // Without progress calls, the steps are counted nowhere.
    return options_.progress ? run_steps<true>(sink) : run_steps<false>(sink);
}

template <bool kProgress>
bool Walker::run_steps(WalkSink& sink) {
    [[maybe_unused]] std::uint32_t steps_left = kProgress ? sink.progress_stride() : 0;
    while (depth_count_ > 0) {
        if constexpr (kProgress) {
            // Between two entries, as after a directory entered: the sink may hand entries over.
            if (--steps_left == 0) [[unlikely]] {
                report_progress(sink);
                steps_left = sink.progress_stride();
            }
        }
        Frame& frame = frames_[depth_count_ - 1];
        ListedEntry* entry = frame.index < frame.stop ? &frame.block->entries()[frame.index++]
                                                      : next_entry(frame, sink);
        if (entry == nullptr) {
            pop_frame();
            continue;
        }
        check_debug_state();
        const Step step = offer_entry(*entry, frame, sink);
        if (step == Step::Descend) {
            descend(*entry, sink);
            continue;
        }
        if (step == Step::GivenUp) continue;
        if (entry->type == DT_DIR || entry->type == DT_UNKNOWN)
            engine_.pass_entry(*frame.node, frame.index - 1);
        if (step == Step::Stop) {
            close_all();
            return false;
        }
    }
    close_all();
    return true;
}

ListedEntry* Walker::next_entry(Frame& frame, WalkSink& sink) {
    // A piece that kept nothing is passed at once, its entries counted.
    while (frame.index == frame.stop) {
        // At the first entry handed to another walk, this walk's share of the listing ends.
        const bool handed_over = frame.block != nullptr && frame.block == frame.cede_block;
        if (!handed_over) {
            if (frame.settled) frame.settled->entry = nullptr;  // its block goes
            if (frame.block != nullptr) frame.position_base += frame.block->count;
            frame.block = advance(frame);
            frame.index = 0;
        }
        if (frame.block == nullptr || handed_over) {
            // A listing error is this walk's to report, entries handed over or not.
            const int error = std::exchange(frame.node->listing_error, 0);
            if (error != 0) sink.error({WalkErrorKind::ReadEntry, error, directory_path(frame)});
            return nullptr;
        }
        frame.stop = frame.block == frame.cede_block ? frame.cede_index : frame.block->count;
        counts_.entries += frame.block->listed;
        if (options_.progress && counts_.entries >= progress_due_) [[unlikely]] {
            progress_due_ = counts_.entries - counts_.entries % kProgressEntries + kProgressEntries;
            report_progress(sink);
        }
    }
    return &frame.block->entries()[frame.index++];
}

// The frame's next block, once the one it offered is freed.
ListingBlock* Walker::advance(Frame& frame) {
    return engine_.advance(*frame.node, frame.block != nullptr, reader_, prefix(frame));
}

Walker::Step Walker::offer_entry(ListedEntry& entry, Frame& frame, WalkSink& sink) {
    const char* name = frame.block->name(entry);
    set_path_length(frame.prefix_len);
    append_path(name, entry.name_len);
    bool query = (entry.plan & kPlanQuery) != 0;
    int status_error = 0;
    if (query) {
        // The walk alone with its directory open, as on most entries of a local walk: the query
        // of its turn, nothing else to look at (no helper can have queued it).
        const int fd = frame.fd();
        if (engine_.alone() && fd >= 0 && !(frame.settled && frame.settled->entry)) {
            status_error = query_status(fd, name, options_.status_mask, status_);
            note_search_permission(frame, status_error);
        } else {
            status_error = read_status(entry, sink);
            if (status_error == kGivenUp) return Step::GivenUp;
        }
    }
    if (query && status_error != 0 && entry.type == DT_UNKNOWN) {
        // Neither the listing nor the status says what the entry is.
        sink.error({WalkErrorKind::ReadEntry, status_error, path()});
        return Step::Next;
    }
    const bool offer = (entry.plan & kPlanOffer) != 0;
    if (offer && !query && !search_granted(frame)) {
        query = true;
        status_error = read_status(entry, sink);
        if (status_error == kGivenUp) return Step::GivenUp;
    }
    const bool has_status = query && status_error == 0;
    if (offer) {
        // A link's target is looked up from the directory's handle: it must be open then.
        const int fd = has_status && status_.is_symlink() ? top_fd(sink) : frame.fd();
        if (fd == kGivenUp) return Step::GivenUp;
        const WalkEntry walked{path(),
                               frame.depth + 1,
                               fd,
                               name,
                               entry.type,
                               status_error,
                               has_status ? &status_ : nullptr,
                               place_,
                               frame.position_base + frame.index - 1};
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
// read here and now. kGivenUp when the frame's handle was needed and it could not be reopened.
int Walker::read_status(ListedEntry& entry, WalkSink& sink) {
    Frame& frame = frames_[depth_count_ - 1];
    if (frame.settled && frame.settled->entry == &entry) {
        // Run ahead of its turn to settle the search permission; taken over now (a query a
        // helper queued for it meanwhile is not needed).
        frame.settled->entry = nullptr;
        engine_.forget_query(entry);
        status_ = frame.settled->status;
        note_status(frame, frame.settled->error);
        return frame.settled->error;
    }
    int error = 0;
    const QueryTaken taken = engine_.take_query(entry, status_, error);
    if (taken == QueryTaken::NotQueued) {
        // Where queries are round trips, the ones after it should not wait for it too.
        if (top_fd(sink) == kGivenUp) return kGivenUp;
        engine_.queue_rest(*frame.node, frame.index);
    }
    if (taken != QueryTaken::Done) {
        const int fd = top_fd(sink);
        if (fd == kGivenUp) return kGivenUp;
        error = query_status(fd, frame.block->name(entry), options_.status_mask, status_);
    }
    note_status(frame, error);
    return error;
}

// An entry offered on its listed type is what the listing says only where statuses can be read
// at all: in a directory without search permission every status read fails, and the entry is
// then offered with that error like its siblings. One query settles it for the whole directory:
// the next queried entry's of the same piece, run now (kept for when the walk gets to it) or
// taken from a helper, else the entry's own. Either way each entry costs one query at most,
// and which query settles it depends on the listing alone.
bool Walker::search_granted(Frame& frame) {
    ListedEntry* entries = frame.block->entries();
    for (std::uint32_t i = frame.index; frame.search == SearchPermission::Unknown && i < frame.stop;
         ++i) {
        if ((entries[i].plan & kPlanQuery) == 0) continue;
        note_search_permission(frame, settle(frame, entries[i]));
        break;
    }
    return frame.search == SearchPermission::Granted;
}

// Runs (or awaits) the query of a later entry of the top frame's piece ahead of its turn; the
// walk takes the outcome when it gets there. kUnsettled when the frame's handle is closed: the
// entry's own status decides then, its handle opened again as for any query.
int Walker::settle(Frame& frame, ListedEntry& entry) {
    if (const std::optional<int> awaited = engine_.settle_query(*frame.node, *frame.block, entry))
        return *awaited;
    if (frame.fd() < 0) return kUnsettled;
    if (!frame.settled) frame.settled = std::make_unique<Settled>();
    Settled& settled = *frame.settled;
    settled.entry = &entry;
    settled.error =
        query_status(frame.fd(), frame.block->name(entry), options_.status_mask, settled.status);
    return settled.error;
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
    if (status_error != 0 || status_.dev() == seen_dev_ || status_.is_directory() ||
        !engine_.adapts_to_mounts())
        return;
    seen_dev_ = status_.dev();
    engine_.file_system_met(frame.fd());
}

void Walker::descend(ListedEntry& entry, WalkSink& sink) {
    Frame& parent = frames_[depth_count_ - 1];
    const char* name = parent.block->name(entry);
    const Frame::Entered entered = parent.entered;
    const std::uint32_t position = parent.position_base + parent.index - 1;
    DirNode* const child = engine_.descend(*parent.node, parent.index - 1, name);
    if (child->state == NodeState::Opening) {
        // No helper opened it, or one could not (out of descriptors or memory): this walk
        // knows how to make room. No link is followed below the start, even one swapped in
        // since the listing.
        checked_.make_room();
        // The engine holds the child below its parent's frame, and drops it with that frame
        // should the parent be given up.
        const int parent_fd = top_fd(sink);
        if (parent_fd == kGivenUp) return;
        const int fd = open_directory_at(parent_fd, name, kSubdirectoryFlags);
        open_child(*child, fd, fd < 0 ? errno : 0);
    }
    if (child->state != NodeState::Open) {
        sink.error({WalkErrorKind::OpenDirectory, child->open_error, path()});
        free_node(*child);
        return;
    }
    if (child->handle != nullptr) checked_.make_room();
    Frame& frame = push_frame(*child, frames_[depth_count_ - 1].depth + 1);
    place_.push_back(position);
    if (entered.has_status)
        frame.set_identity(entered.dev, entered.ino);
    else if (child->identity_known || child->identity_error != 0)
        frame.adopt_identity(*child);
    // The sink may hand entries over from here: the frame is complete.
    if (options_.progress) report_progress(sink);
    if (entered.dev != seen_dev_ && engine_.adapts_to_mounts()) {
        // A mount crossed, judged by its own file system, not by its parent's.
        seen_dev_ = entered.dev;
        const int fd = top_fd(sink);
        if (fd != kGivenUp) engine_.file_system_met(fd);
    }
}

void Walker::open_child(DirNode& child, int fd, int error) {
    engine_.opened(child, fd, error);
}

Walker::Frame& Walker::push_frame(DirNode& node, std::size_t depth) {
    if (depth_count_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[depth_count_++];
    ++counts_.directories;
    std::unique_ptr<Settled> settled = std::move(frame.settled);  // its storage is kept
    frame = Frame{};
    frame.settled = std::move(settled);
    if (frame.settled) frame.settled->entry = nullptr;
    frame.node = &node;
    frame.depth = depth;
    frame.dir_len = path_length_;
    if (path_length_ == 0 || path_[path_length_ - 1] != '/') append_path("/", 1);
    frame.prefix_len = path_length_;
    const std::size_t name_from = depth_count_ > 1 ? frames_[depth_count_ - 2].prefix_len : 0;
    checked_.push(std::string_view(path_.get() + name_from, frame.dir_len - name_from));
    if (frame.fd() >= 0) checked_.gained(depth_count_ - 1);
    return frame;
}

void Walker::free_node(DirNode& node, bool handle_kept) {
    engine_.pop(node, handle_kept);
}

// A closed parent with entries still to offer keeps the popped child's handle as its way back:
// ".." of it is the parent wherever it is now (right even when the pair moved together), one
// step instead of a path, taken only if the parent's handle is needed again.
void Walker::pop_frame() {
    Frame& frame = frames_[--depth_count_];
    if (depth_count_ > 0) place_.pop_back();
    const bool open = frame.fd() >= 0;
    Frame* parent = depth_count_ > 0 ? &frames_[depth_count_ - 1] : nullptr;
    const bool keep = open && parent != nullptr && parent->fd() < 0 && entries_left(*parent);
    if (keep) {
        frame.node->handle->hold();
        checked_.keep_way_back(depth_count_ - 1, frame.node->handle);
    }
    if (open) checked_.lost();
    checked_.cut(depth_count_);
    free_node(*frame.node, keep);
}

// A closed frame's listing was read to its end before its handle went, so nothing else changes
// what is left of it.
bool Walker::entries_left(const Frame& frame) {
    return frame.block != nullptr &&
           (frame.index < frame.stop ||
            (frame.block->next != nullptr && frame.block != frame.cede_block));
}

// The top frame's handle, opened again if it was closed (on the way down, or read ahead and
// parked), checked by device and inode. A directory found moved or gone is the one walk error:
// it and the frames below it are given up (kGivenUp), and the walk goes on with the frame above.
int Walker::top_fd(WalkSink& sink) {
    const std::size_t top = depth_count_ - 1;
    if (const int fd = frames_[top].fd(); fd >= 0) return fd;
    std::size_t failed = 0;
    int error = 0;
    const int fd = checked_.reach(top, failed, error);
    if (fd >= 0) return fd;
    sink.error({WalkErrorKind::OpenDirectory, error, directory_path(frames_[failed])});
    while (depth_count_ > failed) pop_frame();
    return kGivenUp;
}

// A frame's handle goes to keep within the bound once its listing is read to the end and its
// identity is known, so that it can be reopened later with nothing lost.
void Walker::close(std::size_t level) {
    Frame& frame = frames_[level];
    list_to_end(frame);
    record_identity(frame);
    engine_.release_handle(*frame.node);
}

int Walker::fd(std::size_t level) const {
    return frames_[level].fd();
}

void Walker::adopt(std::size_t level, int fd) {
    open_child(*frames_[level].node, fd, 0);
}

bool Walker::checkable(std::size_t level, int& error) const {
    error = frames_[level].identity_error;  // nothing to check a reopened handle against
    return error == 0;
}

bool Walker::expected(std::size_t level, const struct stat& found, int& error) {
    const Frame& frame = frames_[level];
    error = 0;
    return frame.identity_known && found.st_dev == frame.dev && found.st_ino == frame.ino;
}

int Walker::open_at(int dir_fd, const char* name, int flags) {
    return open_directory_at(dir_fd, name, flags);
}

void Walker::list_to_end(Frame& frame) {
    engine_.finish_listing(*frame.node, reader_, prefix(frame));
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

bool Walker::cede(CedeChoice choice, CededEntries& out, std::size_t files_worth) {
    if (depth_count_ == 0) return false;
    files_worth_ = files_worth;
    if (choice == CedeChoice::AllOfTop)
        return depth_count_ > 1 && cede_frame(depth_count_ - 1, choice, false, out);
    // The shallowest directory first, as the largest share of the walk is below it; one with a
    // subdirectory left over one with files alone.
    for (const bool files_alone : {false, true})
        for (std::size_t level = 0; level < depth_count_; ++level)
            if (cede_frame(level, choice, files_alone, out)) return true;
    return false;
}

// The frame's entries not yet offered, in order, into cede_scratch_, with where its
// subdirectories lie among them and how far its subdirectories are read ahead.
Walker::Leftover Walker::lay_out_leftover(Frame& frame) {
    list_to_end(frame);
    const ListingCursor reached = engine_.children_reached(*frame.node);
    std::vector<std::pair<ListingBlock*, std::uint32_t>>& left = cede_scratch_;
    left.clear();
    Leftover leftover;
    std::uint32_t index = frame.block != nullptr ? frame.index : 0;
    for (ListingBlock* block = frame.block != nullptr ? frame.block : frame.node->first;
         block != nullptr; block = block->next, index = 0) {
        const std::uint32_t end = block == frame.cede_block ? frame.cede_index : block->count;
        for (std::uint32_t i = index; i < end; ++i) {
            if (block == reached.block && i == reached.index) leftover.read_ahead_to = left.size();
            const unsigned char type = block->entries()[i].type;
            if (type == DT_DIR || type == DT_UNKNOWN) {
                if (leftover.subdirectories++ == 0) leftover.first_subdirectory = left.size();
                leftover.last_subdirectory = left.size();
            }
            left.emplace_back(block, i);
        }
        if (block == reached.block && reached.index >= end) leftover.read_ahead_to = left.size();
        if (block == frame.cede_block) break;
    }
    return leftover;
}

// Where the later half of what is left begins, or nothing when it is not worth handing over.
std::optional<std::size_t> Walker::later_half(std::size_t level, bool files_alone,
                                              const Leftover& leftover) const {
    const std::size_t count = cede_scratch_.size();
    if (files_alone ? count < files_worth_ : leftover.subdirectories == 0) return std::nullopt;
    // The walk keeps the earlier half, at least one entry, which it may have read ahead.
    std::size_t from = (count + 1) / 2;
    if (files_alone) return from;
    // In the directory the walk is in, it keeps a subdirectory too: handing over the last one
    // would leave it a few files while the taker pays a round trip or more a level to reach the
    // rest (a chain of single subdirectories would go back and forth).
    if (level + 1 == depth_count_) {
        if (leftover.subdirectories < 2) return std::nullopt;
        from = std::clamp(from, leftover.first_subdirectory + 1, leftover.last_subdirectory);
    }
    // Subdirectories read ahead stay with the walk, which has them in hand: the taker would
    // read them, and all below them, again.
    from = std::max(from, leftover.read_ahead_to);
    if (from > leftover.last_subdirectory) return std::nullopt;
    return from;
}

// Hands over entries of frames_[level] not yet offered: all of them, or the later half (of two
// entries at least, with a subdirectory among them, or with files_alone of enough files).
bool Walker::cede_frame(std::size_t level, CedeChoice choice, bool files_alone, CededEntries& out) {
    Frame& frame = frames_[level];
    const Leftover leftover = lay_out_leftover(frame);
    const std::vector<std::pair<ListingBlock*, std::uint32_t>>& left = cede_scratch_;
    std::size_t from = 0;
    if (choice == CedeChoice::LaterHalf) {
        const std::optional<std::size_t> half = later_half(level, files_alone, leftover);
        if (!half) return false;
        from = *half;
    }
    if (from == left.size()) return false;
    // Whoever takes them reaches the directory from the root, checking each one on the way (an
    // identity not known yet costs a query, so only once there is something to hand over).
    for (std::size_t i = 0; i <= level; ++i) {
        Frame& above = frames_[i];
        if (!above.identity_known && above.fd() >= 0) record_identity(above);
        if (!above.identity_known) return false;
    }
    out.directory.assign(directory_path(frame));
    out.start_dev = start_dev_;
    out.depth = frame.depth;
    out.place.assign(place_.begin(),
                     place_.begin() + static_cast<std::ptrdiff_t>(place_root_ + level));
    out.identities.clear();
    for (std::size_t i = 0; i <= level; ++i)
        out.identities.push_back({frames_[i].dev, frames_[i].ino});
    const std::uint32_t first = frame.position_base + (frame.block != nullptr ? frame.index : 0);
    out.first_position = first + static_cast<std::uint32_t>(from);
    out.names.clear();
    for (std::size_t k = from; k < left.size(); ++k) {
        ListingBlock& block = *left[k].first;
        const ListedEntry& entry = block.entries()[left[k].second];
        out.names += static_cast<char>(entry.type);
        out.names.append(block.name(entry), entry.name_len + 1u);
    }
    // This walk's share of the listing ends where the entries handed over begin.
    frame.cede_block = left[from].first;
    frame.cede_index = left[from].second;
    if (frame.block == frame.cede_block) frame.stop = frame.cede_index;
    engine_.cede(*frame.node, ListingCursor{frame.cede_block, frame.cede_index});
    return true;
}

// Handles kept open by the engine's helpers count against the descriptor limit, which a walk on
// its own thread would not meet: they give way before the walk reports a failed opening, as
// often as it takes (helpers may take the room again at once, with a smaller share each time).
int Walker::open_directory_at(int dir_fd, const char* name, int flags) {
    for (;;) {
        const int fd = sys_openat(dir_fd, name, flags);
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || !engine_.give_back_handles())
            return fd;
    }
}

void Walker::close_all() {
    place_.resize(place_root_);
    checked_.cut(0);  // its ways back dropped
    if (std::exchange(waiting_sink_, nullptr) != nullptr) engine_.set_wait_hook({});
    // Frees every node, the frames' included, once no helper works on any of them.
    if (std::exchange(walking_, false)) engine_.end_walk();
    depth_count_ = 0;
}

// Looks at the deepest frames only, so that the check stays cheap on a very deep walk.
void Walker::check_debug_state() const {
#ifndef NDEBUG
    check_debug(checked_.open_handles() <= kMaxOpenDirectories,
                "more directory handles open than the bound");
    if (depth_count_ > 0 && frames_[depth_count_ - 1].block != nullptr) {
        // Read without the read-ahead's lock: only the walk changes a first block once set.
        const Frame& top = frames_[depth_count_ - 1];
        check_debug(top.block == top.node->first, "the block offered is not the node's first");
    }
#endif
}

}  // namespace mordavine
