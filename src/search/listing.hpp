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

#include "search/dir_handle.hpp"
#include "search/entry_selection.hpp"
#include "search/query_pool.hpp"

namespace mordavine {

// An entry's ticket once the walk has taken its query over (or decided it needs none).
inline constexpr Ticket kTicketTaken = UINT32_MAX - 1;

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

// A node's begin or end mark in the read-ahead's list (see read_ahead.hpp).
struct NodeMark {
    NodeMark* prev = nullptr;
    NodeMark* next = nullptr;
    DirNode* node = nullptr;
    bool is_end = false;
};

struct DirNode {
    enum class Opening : std::uint8_t { Opening, Open, Failed };

    // Fixed once made, before the node is shared.
    DirNode* parent = nullptr;
    std::uint32_t depth = 0;
    std::string name;  // a start as typed, else the entry's name in the parent's listing

    // Under the read-ahead's lock once shared; the walk's alone otherwise.
    Opening opening = Opening::Opening;
    int open_error = 0;
    DirHandle* handle = nullptr;    // null while opening, after failing, and once spilled
    ListingBlock* first = nullptr;  // listed and not yet passed by the walk
    ListingBlock* last = nullptr;
    std::size_t bytes = 0;    // of those blocks
    bool ended = false;       // getdents64 has nothing more to give
    int listing_error = 0;    // the call that ended it failed with this, after the blocks
    bool busy = false;        // a thread is opening, listing or parking it now
    bool walk_owned = false;  // a frame of the walk, no longer read ahead
    bool dropped = false;     // unlinked; freed by the thread busy on it when done
    // Read ahead to the end (listed, every query run or running, every subdirectory made), its
    // handle let go, so that it no longer counts against the window; its identity was read from
    // the handle first, for the walk to check when it opens it again.
    bool parked = false;
    bool identity_known = false;
    int identity_error = 0;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    // Parked, and so is everything read ahead below it: a helper's scan skips the subtree.
    bool subtree_done = false;
    bool in_chain = false;            // followed down as a chain, beside the walk order
    std::uint32_t live_children = 0;  // children read ahead whose subtree is not done
    ListingCursor queries;            // the next entry whose query a helper may claim or queue
    ListingCursor children;           // the next entry that may be read ahead as a directory
    NodeMark begin;
    NodeMark end;

    DirNode(DirNode* parent_node, std::string_view entry_name);
    DirNode(const DirNode&) = delete;
    DirNode& operator=(const DirNode&) = delete;
    ~DirNode();

    void append(ListingBlock* block);
    // Frees the first block, moving the cursors off it.
    void pass_first_block();
};

// Appends the path of node (its ancestors' names joined as the walk joins them, a start as
// typed) and a trailing slash to out.
void append_directory_prefix(const DirNode& node, std::string& out);

// Reads a listing one getdents64 call at a time and turns each call's entries into a block.
class ListingReader {
  public:
    static constexpr std::size_t kBufferSize = 32 * 1024;

    ListingReader();

    struct Piece {
        ListingBlock* block = nullptr;  // null when the call listed nothing
        bool ended = false;
        int error = 0;
        unsigned queries = 0;  // kept entries whose status is to be read
    };
    // One call on handle: the kept entries in a block, each entry's plan from planner (prefix
    // is the directory's path with its slash, needed only when the planner selects by name).
    Piece read(DirHandle& handle, const EntryPlanner& planner, std::string_view prefix);

  private:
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
