// A directory as the walk and the read-ahead hold it: its node (opening, handle, place in the
// tree) and the blocks of entries listed from it, each with its plan and queued status query.
// Invariant: a block is never changed once linked to its node, but for each entry's ticket:
//
//   kNoTicket --queued (its lister, or a helper for an entry that found no slot)--> a ticket
//   kNoTicket or a ticket --taken over by the walk, its turn come--> kTicketTaken
//
// and for its child, the node read ahead for it, which only the read-ahead's lock guards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/dir_handle.hpp"
#include "engine/entry_selection.hpp"
#include "engine/query_pool.hpp"

namespace mordavine {

struct DirNode;

struct ListedEntry {
    std::atomic<Ticket> ticket{kNoTicket};
    // The directory read ahead for this entry, if any (written and read under the read-ahead's
    // lock; always null where nothing is read ahead).
    DirNode* child = nullptr;
    std::uint32_t name_offset = 0;
    std::uint16_t name_len = 0;
    unsigned char type = 0;  // DT_* as listed
    std::uint8_t plan = 0;   // PlanBit
};

// The kept entries of one getdents64 call, in listing order, sized to fit them.
struct ListingBlock {
    ListingBlock* next = nullptr;  // the next block of the same listing
    std::uint32_t count = 0;
    std::uint32_t listed = 0;  // the call's entries, those not kept included (for the counts)
    std::uint32_t bytes = 0;   // the whole allocation, for the read-ahead's budget

    ListedEntry* entries() { return reinterpret_cast<ListedEntry*>(this + 1); }
    // The names, each NUL-terminated, after the entries.
    char* names() { return reinterpret_cast<char*>(this + 1) + count * sizeof(ListedEntry); }
    const char* name(const ListedEntry& entry) { return names() + entry.name_offset; }
    static ListingBlock* make(std::uint32_t count, std::size_t name_bytes);
    static void destroy(ListingBlock* block);
};

// A place in a node's listing: entry `index` of `block`, or, with no block, the start of the
// node's first block (the blocks before it have been passed by the walk).
struct ListingCursor {
    ListingBlock* block = nullptr;
    std::uint32_t index = 0;
};

// What one getdents64 call on a directory gave.
struct ListingPiece {
    ListingBlock* block = nullptr;  // null when the call listed nothing
    bool ended = false;
    int error = 0;
    unsigned queries = 0;  // kept entries whose status is to be read
};

// A node's begin or end mark in the read-ahead's list (see read_ahead.hpp).
struct NodeMark {
    NodeMark* prev = nullptr;
    NodeMark* next = nullptr;
    DirNode* node = nullptr;
    bool is_end = false;
};

// A directory node's life. Each move is checked against this table (NodeState edges in
// listing.cpp), under the read-ahead's lock once the node is shared:
//
//   Opening --opened: by the helper busy on it, or by the walk-----------> Open
//   Opening --the opening failed (the error is the walk's to report)-----> Failed
//   Open ----parked: a helper, read ahead to its end, lets the handle go--> Parked
//   Parked --taken over by the walk: a frame without a handle-------------> Open
//   Opening, Open, Parked, Failed --dropped while a helper is busy on it--> Dropped
//
// A node dropped while nobody is busy on it is freed at once; a Dropped one by the helper busy on
// it, when that one is done. A helper that cannot finish an opening (out of descriptors or
// memory) leaves the node Opening and no longer busy: the walk opens it itself.
//
// Independent of the state: who owns the node (the read-ahead, until the walk takes it over as a
// frame, in any state but Dropped; a node the walk makes is its own from the start); whether a
// thread is busy on it (an opening, a listing piece, a parking); how far its listing has got;
// whether it is followed down as a chain; whether its subtree is done.
enum class NodeState : std::uint8_t { Opening, Open, Parked, Failed, Dropped };
enum class NodeOwner : std::uint8_t { ReadAhead, Walk };

struct DirNode {
    // Fixed once made, before the node is shared.
    DirNode* parent = nullptr;
    std::uint32_t depth = 0;
    std::string name;  // a start as typed, else the entry's name in the parent's listing

    // Under the read-ahead's lock once shared; the walk's alone otherwise.
    NodeState state = NodeState::Opening;
    NodeOwner owner = NodeOwner::ReadAhead;
    int open_error = 0;
    DirHandle* handle = nullptr;    // null but while Open, and even then once spilled
    ListingBlock* first = nullptr;  // listed and not yet passed by the walk
    ListingBlock* last = nullptr;
    std::size_t bytes = 0;  // of those blocks
    bool ended = false;     // getdents64 has nothing more to give
    int listing_error = 0;  // the call that ended it failed with this, after the blocks
    bool busy = false;      // a thread is opening, listing or parking it now
    // Read from the handle before a helper parks the node, for the walk to check when it opens
    // the directory again.
    bool identity_known = false;
    int identity_error = 0;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    // Parked or failed, and so is everything read ahead below it: a helper's scan skips the
    // subtree.
    bool subtree_done = false;
    bool in_chain = false;            // followed down as a chain, beside the walk order
    std::uint32_t live_children = 0;  // children read ahead whose subtree is not done
    ListingCursor queries;            // the next entry whose query a helper may claim or queue
    ListingCursor children;           // the next entry that may be read ahead as a directory
    // Where the walk's share of the listing ends, when the rest was handed to another walk: no
    // helper reads ahead from there on (no block: the listing is the walk's to its end).
    ListingCursor stop;
    NodeMark begin;
    NodeMark end;

    DirNode(DirNode* parent_node, std::string_view entry_name);
    DirNode(const DirNode&) = delete;
    DirNode& operator=(const DirNode&) = delete;
    ~DirNode();

    bool walk_owned() const { return owner == NodeOwner::Walk; }
    // Nothing more can come of it read ahead: parked, or its opening failed.
    bool settled_ahead() const { return state == NodeState::Parked || state == NodeState::Failed; }
    // Moves along an edge of the table above; any other move is a broken invariant.
    void move_to(NodeState to);
    // The walk takes the node over as a frame (Parked becomes a frame without a handle).
    void take_over();

    void append(ListingBlock* block);
    // A piece read from the directory joins the listing: its block, and whether it ended it.
    // Whoever read it, the walk or a helper, it joins this one way.
    void take_piece(const ListingPiece& piece);
    // Frees the first block, moving the cursors off it.
    void pass_first_block();
};

// Appends the path of node (its ancestors' names joined as the walk joins them, a start as
// typed) and a trailing slash to out.
void append_directory_prefix(const DirNode& node, std::string& out);

// One block of entries listed elsewhere, as names: per entry its listed type byte, its name and a
// NUL. Each entry is planned as a listed one would be (prefix as for ListingReader::read), and
// every entry is kept, so that the block's positions are the names' own.
ListingBlock* block_of_names(std::string_view names, const EntryPlanner& planner,
                             std::string_view prefix, SelectionScratch& scratch);

// Reads a listing one getdents64 call at a time and turns each call's entries into a block.
class ListingReader {
  public:
    static constexpr std::size_t kBufferSize = 32 * 1024;

    ListingReader();

    using Piece = ListingPiece;
    // What a read that fails after the call (an allocation, or the selection's own work) does
    // to the entries the call took: for the walk, nothing (the run ends anyway); for a helper,
    // whose failure only stops it, the directory goes back to where the call began, so that
    // whoever reads next gets them again.
    enum class OnFailure : std::uint8_t { Throw, RewindAndThrow };
    // One call on handle: the kept entries in a block, each entry's plan from planner (prefix
    // is the directory's path with its slash, needed only when the planner selects by name).
    Piece read(DirHandle& handle, const EntryPlanner& planner, std::string_view prefix,
               OnFailure on_failure = OnFailure::Throw);

  private:
    Piece keep(std::size_t size, const EntryPlanner& planner);

    struct Kept {
        std::uint32_t name_offset;
        std::uint16_t name_len;
        unsigned char type;
        std::uint8_t plan;
    };
    std::unique_ptr<char[]> buffer_;
    std::unique_ptr<Kept[]> kept_;
    std::unique_ptr<char[]> names_;  // the kept names, each with its NUL
    SelectionScratch scratch_;
};

}  // namespace mordavine
