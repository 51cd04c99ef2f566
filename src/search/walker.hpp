// The directory walker: yields a start directory and everything below it, pre-order and depth
// first, in listing order, each entry with the status its sink selected it for. Invariant: at
// most kMaxOpenDirectories directory handles are open at once, and every status query and
// opening is relative to the handle of the directory that holds the entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "search/file_status.hpp"
#include "search/status_prefetch.hpp"

namespace mordavine {

inline constexpr std::size_t kMaxOpenDirectories = 10;
inline constexpr std::uint64_t kProgressEntries = 4096;

struct WalkEntry {
    std::string_view path;   // exact bytes: the start as typed, or parent path + "/" + name
    std::size_t depth = 0;   // 0 for the start directory
    int dir_fd = -1;         // handle of the directory holding the entry (AT_FDCWD for a start)
    const char* name = "";   // the entry relative to dir_fd, NUL-terminated
    unsigned char type = 0;  // DT_* as the listing reported it (for a start, from its status)
    int status_error = 0;    // 0 when status holds the entry's own status, else the error number
    // The entry's own status, read without following links; nullptr when the sink chose to have
    // it offered on its listed type alone (Selection::OfferListed) and nothing else needed it.
    const FileStatus* status = nullptr;
};

// The selection stage's verdict on a listed entry, taken before any status query: an entry
// costs a status query only when it is offered with one, or when the walk itself needs it (a
// type the listing did not give, or a directory's device number with xdev).
enum class Selection : std::uint8_t {
    Skip,         // never offered; a directory is still descended into
    OfferListed,  // offered, with the listing's type only
    OfferStatus,  // offered with its own status
};

enum class WalkErrorKind : std::uint8_t {
    StartStatus,    // the start directory's status cannot be read
    DeviceNumber,   // with xdev: a directory's device number cannot be read
    OpenDirectory,  // a directory cannot be opened (or reopened as itself)
    ReadEntry,      // an entry of a directory cannot be read
};

struct WalkError {
    WalkErrorKind kind;
    int error;              // the error number, 0 when the directory was found replaced
    std::string_view path;  // the directory or entry concerned
};

// How far a walk has got, counted on the walking thread in walk order.
struct WalkCounts {
    std::uint64_t entries = 0;      // listed in the directories entered
    std::uint64_t directories = 0;  // entered, the start included
};

// Receives the walk's items in order. The selection calls come in walk order too, but ahead
// of the entries: a batch of names is listed and selected before its first entry is offered,
// so they must not have effects that the entries' order can see (such as log lines).
class WalkSink {
  public:
    // The path prefix ("dir/", or empty before a start) shared by the names selected next.
    virtual void select_prefix(std::string_view prefix) { static_cast<void>(prefix); }
    // True when select() depends on the type alone: it is then asked once per type, with an
    // empty name, and select_prefix() is not needed.
    virtual bool selects_by_type_only() const { return false; }
    // The verdict on prefix + name; type is DT_* as listed (DT_UNKNOWN when it was not).
    virtual Selection select(std::string_view name, unsigned char type) {
        static_cast<void>(name);
        static_cast<void>(type);
        return Selection::OfferStatus;
    }
    // An entry answered with false stops the walk at once.
    virtual bool entry(const WalkEntry& entry) = 0;
    virtual void error(const WalkError& error) = 0;
    // The counts so far and the directory being listed, at every directory entered and at the
    // end of the first batch listed past each multiple of kProgressEntries entries: often enough
    // for a display, rare enough to cost nothing.
    virtual void progress(const WalkCounts& counts, std::string_view directory) {
        static_cast<void>(counts);
        static_cast<void>(directory);
    }

  protected:
    ~WalkSink() = default;
};

struct WalkOptions {
    bool xdev = false;
    unsigned status_mask = 0;  // the fields every status query asks for
    // Runs the status queries ahead on helper threads; null: each is run when its entry is due.
    StatusPrefetch* prefetch = nullptr;
    bool progress = false;  // the sink's progress() is called (the counts are kept regardless)
};

class Walker {
  public:
    explicit Walker(WalkOptions options);
    ~Walker();
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // Walks one start directory tree to its end (true), or until the sink answers an entry
    // with false (false). All handles are closed when this returns.
    bool walk(std::string_view start, WalkSink& sink);

    // Directory handles open right now (for checking the bound).
    std::size_t open_handles() const;
    // What this walker has listed and entered since it was made.
    const WalkCounts& counts() const { return counts_; }

  private:
    // The state, for a walk 13 levels down with the bound at 10 handles:
    //
    //   frames_[0]  start  fd closed  remaining entries spilled into memory   <- reopened by
    //   frames_[1]  a      fd closed  remaining entries spilled into memory      ".." of the
    //   frames_[2]  a/b    fd closed  remaining entries spilled into memory      child, or by
    //   frames_[3]  ...    fd open    listing buffer                              name from
    //   ...                fd open                                                the start
    //   frames_[12] top    fd open    listing buffer; its entries are offered
    //
    //   items_: [ batch of 0 | batch of 1 | ... | batch of 12 ]   (each at most kBatchSize)
    //
    // The open frames are always the deepest ones. A frame's batch holds its entries listed and
    // selected, then queried, not yet offered. With a prefetch, the query stage only queues
    // each query (an item holds its ticket) and the item takes the result when it is offered,
    // so helpers run the queries of every stacked batch while the walk goes on; where queries
    // are round trips, a listed subdirectory is also opened and its listing begun ahead, and
    // the walk takes that handle and buffer when it descends; helpers that run out of work
    // there get the queries and openings of those listings queued ahead, which the query stage
    // takes over when the walk gets there. Going deeper
    // past the bound spills the oldest open frame (reads what its handle has left into memory,
    // then closes it, or hands it to the prefetch while its queued queries still need it);
    // coming back up to a closed frame reopens it, checked by device and inode.
    struct Frame;
    struct BatchItem;
    enum class SearchPermission : std::uint8_t;
    // What selection makes of one listed entry.
    struct ItemPlan {
        bool keep = false;   // kept in the batch (offered, or possibly a directory to descend)
        bool offer = false;  // offered to the sink
        bool query = false;  // its status is read
    };

    // What the walk does after an item: the next one, descend into it, or stop.
    enum class ItemStep : std::uint8_t { Next, Descend, Stop };

    // The walk loop: offers the top frame's next item, descends, or pops a finished frame.
    bool run(WalkSink& sink);
    // Offers a due item to the sink (or reports what keeps it from being offered) and says
    // whether the walk goes into it.
    ItemStep offer_item(BatchItem& item, Frame& frame, WalkSink& sink);
    // Lists, selects and queries the top frame's next batch; false when the frame is done.
    bool fill_batch(Frame& frame, WalkSink& sink);
    // Listing stage from the handle: one buffer fill at most, since the batch points into it.
    void list_from_handle(Frame& frame, WalkSink& sink);
    // Listing stage from the spilled entries of a frame whose handle was closed.
    void list_from_spill(Frame& frame, WalkSink& sink);
    // Selection stage: the sink's verdict and the walk's own need decide what is kept and queried.
    void select_item(const char* name, std::size_t len, unsigned char type, WalkSink& sink);
    // The plan for a verdict on an entry of that listed type.
    ItemPlan plan_for(Selection selection, unsigned char type) const;
    // Appends an item to the top batch, growing the shared item storage when needed.
    BatchItem& add_item(const char* name, std::size_t len, unsigned char type);
    // Doubles the item storage, keeping every batch in place: rare, so kept out of add_item.
    [[gnu::noinline]] void grow_items();
    // Status stage: one query per item that needs one, relative to the frame's handle.
    void query_batch(Frame& frame);
    // Queues ahead the queries of subdirectories opened ahead, for helpers with nothing to do.
    void queue_ahead(Frame& frame);
    // Takes a due item's queued query result from the prefetch, noting what it shows.
    void take_status(BatchItem& item, Frame& frame);
    // Cancels the queued queries of a frame's items that will never be offered.
    void drop_tickets(Frame& frame);
    // openat through the seam; at EMFILE or ENFILE the prefetch's kept handles give way first.
    int open_directory_at(int dir_fd, const char* name, int flags);
    // Closes a walk handle, or hands it to the prefetch while queued queries still use it.
    void close_handle(int fd);
    // Queries an item offered on its listed type while the frame's search permission is unproven.
    void confirm_listed_type(Frame& frame, BatchItem& item);
    // Learns from a query's outcome what it shows of the frame and of mounts crossed.
    void note_status(Frame& frame, const BatchItem& item);
    // Learns from a query's outcome whether statuses can be read in the frame.
    static void note_search_permission(Frame& frame, int status_error);
    // Opens a subdirectory of the top frame (spilling the oldest open frame at the bound), or
    // takes the handle a helper opened ahead.
    void descend(const char* name, const FileStatus* status, PrefetchTicket opened_ahead,
                 WalkSink& sink);
    // Makes a new top frame for an opened directory whose path is the current path.
    Frame& push_frame(int fd, std::size_t depth);
    // Records the device and inode that a reopened handle must match.
    static void set_identity(Frame& frame, std::uint64_t dev, std::uint64_t ino);
    // Takes the identity from the handle when no status gave it, before the handle is closed.
    static void record_identity(Frame& frame);
    // Drops the finished top frame and makes sure the new top one has a handle.
    void pop_frame(WalkSink& sink);
    // Reopens a closed top frame through ".." of the child, else by name; reports what is lost.
    void reopen_top(int child_fd, WalkSink& sink);
    // Opens frames_[top] component by component from the nearest open ancestor or the start.
    bool reopen_by_name(std::size_t top, std::size_t& failed, int& error);
    // Opens one directory and checks it against the frame's identity.
    int open_checked(int base, const char* name, int flags, const Frame& frame, int& error);
    // Gives a reopened handle to its frame.
    void adopt_handle(Frame& frame, int fd);
    // Spills the shallowest frame that still has a handle.
    void spill_oldest_open();
    // Reads what a handle has left into memory, in order, and closes it.
    void spill(Frame& frame);
    // A listing buffer from the pool (allocated only when the pool is empty).
    char* acquire_buffer();
    // Returns a frame's listing buffer to the pool.
    void release_buffer(Frame& frame);
    // Closes every handle and forgets every frame: the walk's end, however it ends.
    void close_all();
    // Checks, in debug builds, the invariants that hold between two offered entries.
    void check_debug_state() const;
    // Cuts the current path to length bytes.
    void set_path_length(std::size_t length);
    // Appends bytes to the current path, growing its storage when needed.
    void append_path(const char* bytes, std::size_t length);
    std::string_view path() const { return std::string_view(path_.get(), path_length_); }
    // A frame's own path, a prefix of the current path.
    std::string_view directory_path(const Frame& frame) const;
    // Hands the counts and the top frame's directory to the sink's progress call.
    void report_progress(WalkSink& sink) const;

    WalkOptions options_;
    // The current entry's path, NUL-terminated; every frame's directory path stays a prefix.
    std::unique_ptr<char[]> path_;
    std::size_t path_length_ = 0;
    std::size_t path_capacity_ = 0;
    std::vector<Frame> frames_;    // reused between directories so their storage is kept
    std::size_t depth_count_ = 0;  // frames in use: frames_[0 .. depth_count_)
    std::size_t open_count_ = 0;   // frames whose handle is open
    // The batches of all frames in use, deepest last: a frame's batch is items_[begin, end),
    // and items_size_ is the top frame's end. Left uninitialised until listed and queried.
    std::unique_ptr<BatchItem[]> items_;
    std::size_t items_size_ = 0;
    std::size_t items_capacity_ = 0;
    std::vector<char*> free_buffers_;  // listing buffers not owned by an open frame
    std::vector<std::unique_ptr<char[]>> buffers_;
    std::uint64_t start_dev_ = 0;
    std::uint64_t seen_dev_ = 0;             // the device of the last status read
    bool plans_by_type_ = false;             // the sink selects by type alone
    std::array<ItemPlan, 16> type_plans_{};  // its plan for each DT_* value
    WalkCounts counts_;
    std::uint64_t progress_due_ = kProgressEntries;  // the entry count of the next progress call
};

}  // namespace mordavine
