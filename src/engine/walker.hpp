// The directory walker: yields a start directory and everything below it, pre-order and depth
// first, in listing order, each entry with the status its sink selected it for. Invariant: at
// most kMaxOpenDirectories frame handles are open at once, every status query and opening is
// relative to the handle of the directory that holds the entry, and everything the sink sees
// comes on the walk's thread in walk order, whatever helpers read ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/checked_path.hpp"
#include "engine/entry_selection.hpp"
#include "engine/file_status.hpp"
#include "engine/listing.hpp"
#include "engine/read_ahead.hpp"

namespace mordavine {

inline constexpr std::uint64_t kProgressEntries = 4096;

// Entries without a subdirectory among them that are worth handing to another walk: whoever
// takes them first reaches their directory again, a few queries a level (on a local disk).
inline constexpr std::size_t kFilesWorthHandingOver = 32;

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
    // Where the entry stands in walk order: its directory's place (the place given to the walk
    // for its root, then the position of each directory entered below it) and its position in
    // that directory's listing, counting the kept entries. Places compare lexicographically, a
    // prefix first, as pre-order walk order does. The start's own entry: the place given to the
    // walk, its last element as the position.
    std::span<const std::uint32_t> place{};
    std::uint32_t position = 0;
};

// A directory as its device and inode; both 0 when nobody could read them.
struct DirectoryIdentity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool known() const { return dev != 0 || ino != 0; }
    friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;
};

// A directory a walk begins in, opened and checked by the caller, whose own entry was offered
// elsewhere: listed here from its start, or its entries given already as names.
struct WalkRoot {
    int fd = -1;            // the walker takes it over and closes it
    std::string_view path;  // as its entries' paths begin
    std::size_t depth = 0;  // its own depth: its entries are one deeper
    DirectoryIdentity identity;
    std::uint64_t start_dev = 0;  // with xdev: the device of the start it lies below
    // The entries listed elsewhere, per entry its listed type byte, its name and a NUL, and the
    // position of the first; null: the directory is listed here, from position 0.
    const std::string* names = nullptr;
    std::uint32_t first_position = 0;
};

// Entries a walk hands over to another walk: the later part of one directory's listing,
// which the walk then leaves out. Enough to reach the directory again from the walk's root
// and to give the entries the same places.
struct CededEntries {
    std::string directory;             // its path
    std::uint64_t start_dev = 0;       // with xdev: the device of the walk's start
    std::size_t depth = 0;             // its depth
    std::vector<std::uint32_t> place;  // its place
    // The identity of each directory from the walk's root down to this one.
    std::vector<DirectoryIdentity> identities;
    std::uint32_t first_position = 0;
    std::string names;  // as WalkRoot::names
};

enum class CedeChoice : std::uint8_t {
    // The later half of what is left of the shallowest directory with a subdirectory left (or
    // else with a few dozen entries left).
    LaterHalf,
    // Everything left of the directory being walked, unless that is the walk's root.
    AllOfTop,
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

// Receives the walk's items in order, on the walk's thread. Its selection (EntrySelector) is
// asked ahead of the entries and possibly on other threads, so it must have no effects.
class WalkSink : public EntrySelector {
  public:
    // An entry answered with false stops the walk at once.
    virtual bool entry(const WalkEntry& entry) = 0;
    virtual void error(const WalkError& error) = 0;
    // The counts so far and the directory being listed, at every directory entered (counts with
    // one more directory than at the call before), when the walk takes the first piece of a
    // listing past each multiple of kProgressEntries entries, and after every progress_stride()
    // steps of the walk (an entry taken, or a directory left): often enough for a display,
    // rare enough to cost nothing.
    virtual void progress(const WalkCounts& counts, std::string_view directory) {
        static_cast<void>(counts);
        static_cast<void>(directory);
    }
    // The steps before the next call on that count, at least 1; asked when a walk begins and
    // after each such call. A display that reads a clock asks often while steps are slow.
    virtual std::uint32_t progress_stride() const { return kNoProgressStride; }
    static constexpr std::uint32_t kNoProgressStride = UINT32_MAX;
    // The counts so far and the directory being listed, about every 50 ms while the walk sleeps
    // for a helper's work (with progress calls on): a display stays alive through long waits.
    // Called from deep inside the walk, it must neither hand entries over nor stop the walk.
    virtual void waiting(const WalkCounts& counts, std::string_view directory) {
        static_cast<void>(counts);
        static_cast<void>(directory);
    }

  protected:
    ~WalkSink() = default;
};

struct WalkOptions {
    bool xdev = false;
    unsigned status_mask = 0;  // the fields every status query asks for
    // The walk engine (helpers that read ahead, as its plan says); null: the walker makes one of
    // its own without helpers, for a walk on its thread alone.
    ReadAhead* engine = nullptr;
    bool progress = false;  // the sink's progress() is called (the counts are kept regardless)
};

class Walker final : private CheckedPath::Levels {
  public:
    explicit Walker(WalkOptions options);
    ~Walker();
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // Walks one start directory tree to its end (true), or until the sink answers an entry
    // with false (false). All handles are closed when this returns.
    bool walk(std::string_view start, WalkSink& sink);
    // Walks everything below root as walk() does below a start, root's own handle kept open
    // throughout (it is never reopened by name).
    bool walk_from(const WalkRoot& root, WalkSink& sink);
    // The place of the next walk's start (or root): empty unless set.
    void set_place(std::span<const std::uint32_t> place) {
        place_.assign(place.begin(), place.end());
        place_root_ = place_.size();
    }
    // Hands over entries not yet offered (see CedeChoice), from a sink's call; false when there
    // is nothing worth handing over (files alone: fewer than files_worth). The walk goes on
    // without them.
    bool cede(CedeChoice choice, CededEntries& out,
              std::size_t files_worth = kFilesWorthHandingOver);

    // Directory handles the frames hold right now (for checking the bound).
    std::size_t open_handles() const { return checked_.open_handles(); }
    // The counts of the walk so far (of the last one, once it has ended).
    const WalkCounts& counts() const { return counts_; }

  private:
    // The state, for a walk 13 levels down with the bound at 10 handles:
    //
    //   frames_[0]  start  no handle  listing read to its end, in blocks   <- reopened by name
    //   frames_[1]  a      no handle  listing read to its end, in blocks      from the nearest
    //   frames_[2]  a/b    no handle  listing read to its end, in blocks      open ancestor
    //   frames_[3]  ...    handle                                              when next needed
    //   ...                handle
    //   frames_[12] top    handle     its first block's entries are offered, one by one
    //
    // Each frame's node holds the blocks listed and not yet passed; the walk offers the first
    // block's entries in order and frees the block when it moves on. Going deeper past the
    // bound closes the shallowest open frame's handle once its listing is read to the end. A
    // handle is opened again only when something needs it (a query the walk runs itself, a
    // link to follow, a subdirectory to open), checked by device and inode. With a read-ahead,
    // helpers list, query and open ahead into the same nodes, and the walk takes what they did
    // (or does it itself when they have not got to it); a directory read ahead to its end may
    // come without a handle, as one whose handle was closed.
    struct Frame;
    struct Settled;
    enum class SearchPermission : std::uint8_t;
    // What the walk does after an entry: the next one, descend into it, go on with the frame
    // above (the entry's frame was given up), or stop.
    enum class Step : std::uint8_t { Next, Descend, GivenUp, Stop };

    bool run(WalkSink& sink);
    template <bool kProgress>
    bool run_steps(WalkSink& sink);
    // The top frame's next entry, listing or waiting for its next piece when needed; null when
    // the frame is done (a listing error is reported then).
    ListedEntry* next_entry(Frame& frame, WalkSink& sink);
    ListingBlock* advance(Frame& frame);
    // Reads the entry's status as planned and offers it; says whether the walk goes into it.
    Step offer_entry(ListedEntry& entry, Frame& frame, WalkSink& sink);
    int read_status(ListedEntry& entry, WalkSink& sink);
    // Whether statuses can be read in the frame, as far as the queries of its block tell.
    bool search_granted(Frame& frame);
    int settle(Frame& frame, ListedEntry& entry);
    static void note_search_permission(Frame& frame, int status_error);
    // Learns from a query's outcome whether statuses can be read in the frame, and whether a
    // mount was crossed.
    void note_status(Frame& frame, int status_error);
    void descend(ListedEntry& entry, WalkSink& sink);
    void open_child(DirNode& child, int fd, int error);
    Frame& push_frame(DirNode& node, std::size_t depth);
    void pop_frame();
    static bool entries_left(const Frame& frame);
    void free_node(DirNode& node, bool handle_kept = false);
    // The top frame's handle, reopened by name when it was closed; a negative value when the
    // frame was given up instead (the error reported).
    int top_fd(WalkSink& sink);
    // The frames as the levels of their checked path (see CheckedPath::Levels).
    int fd(std::size_t level) const override;
    void adopt(std::size_t level, int fd) override;
    void close(std::size_t level) override;
    bool checkable(std::size_t level, int& error) const override;
    bool expected(std::size_t level, const struct stat& found, int& error) override;
    int open_at(int dir_fd, const char* name, int flags) override;
    static void record_identity(Frame& frame);
    void list_to_end(Frame& frame);
    struct Leftover {
        std::size_t subdirectories = 0;
        std::size_t first_subdirectory = 0;
        std::size_t last_subdirectory = 0;
        std::size_t read_ahead_to = 0;  // entries before it have their subdirectories read ahead
    };
    bool cede_frame(std::size_t level, CedeChoice choice, bool files_alone, CededEntries& out);
    Leftover lay_out_leftover(Frame& frame);
    std::optional<std::size_t> later_half(std::size_t level, bool files_alone,
                                          const Leftover& leftover) const;
    bool begin_root(DirNode& root, std::size_t depth, DirectoryIdentity identity,
                    std::uint64_t own_dev, WalkSink& sink, std::uint32_t first_position = 0);
    // openat through the seam; at EMFILE or ENFILE the read-ahead's handles give way first.
    int open_directory_at(int dir_fd, const char* name, int flags);
    void close_all();
    void check_debug_state() const;
    // Hands the counts and the top frame's directory to the sink's progress call.
    void report_progress(WalkSink& sink) const;
    // The read-ahead's wait hook while a walk with progress calls runs: the sink's waiting().
    static void report_waiting(void* walker);
    void set_path_length(std::size_t length);
    void append_path(const char* bytes, std::size_t length);
    std::string_view path() const { return std::string_view(path_.get(), path_length_); }
    std::string_view directory_path(const Frame& frame) const;
    std::string_view prefix(const Frame& frame) const;

    WalkOptions options_;
    const std::unique_ptr<ReadAhead> own_engine_;  // when none was given
    ReadAhead& engine_;
    std::unique_ptr<char[]> path_;
    std::size_t path_length_ = 0;
    std::size_t path_capacity_ = 0;
    std::vector<Frame> frames_;    // reused between directories so their storage is kept
    std::size_t depth_count_ = 0;  // frames in use: frames_[0 .. depth_count_)
    // The frames' directories as reached by checked names: their handles' bound, and the way
    // to open a closed one again.
    CheckedPath checked_;
    ListingReader reader_;
    std::optional<EntryPlanner> planner_;
    FileStatus status_;  // the status of the entry being offered
    std::uint64_t start_dev_ = 0;
    std::uint64_t seen_dev_ = 0;  // the device whose file system was last looked at
    bool walking_ = false;        // the read-ahead has a walk begun
    WalkCounts counts_;
    // The place of the top frame's directory: the place given, then one position per frame
    // below the root.
    std::vector<std::uint32_t> place_;
    std::size_t place_root_ = 0;  // place_'s length for the root frame
    std::vector<std::pair<ListingBlock*, std::uint32_t>> cede_scratch_;
    std::size_t files_worth_ = kFilesWorthHandingOver;  // of the cede under way
    std::uint64_t progress_due_ = kProgressEntries;     // the entry count of the next progress call
    WalkSink* waiting_sink_ = nullptr;  // the sink told while the walk sleeps, during a walk
};

}  // namespace mordavine
