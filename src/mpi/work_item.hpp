// WorkItem: the unit of work a process holds and can give away: a start directory, a directory
// to list, or a batch of names already listed from one directory.
// Invariant: an item carries everything needed to do it on any process of the job (path, place,
// the identity of every directory from its start down), so its entries get the same places
// wherever it is done, and its directory is reached by the same checked steps.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "engine/walker.hpp"
#include "mpi/place.hpp"

namespace mordavine {

enum class WorkKind : std::uint8_t {
    Start,    // a start directory: its own entry, then its listing
    Listing,  // a directory below a start, whose own entry was offered where it was listed
    Batch,    // names listed from one directory, from first_position on
};

struct WorkItem {
    WorkKind kind = WorkKind::Start;
    std::string path;             // the directory: a start as typed, else parent + "/" + name
    Place place;                  // the directory's own place
    std::uint64_t start_dev = 0;  // with xdev: the device of the start directory
    // Listing and Batch: one per level of place, the start first: each directory on the way as
    // it was opened; a Listing's own as its parent's status query saw it (unknown when that
    // failed: the opening then reads it).
    std::vector<DirectoryIdentity> identities;
    std::uint32_t first_position = 0;  // Batch: the listing position of its first name
    std::string names;                 // Batch: per name its listing type byte, the name, a NUL
};

using WorkList = std::deque<WorkItem>;

// Appends count items taken from the front of list (the oldest, nearest the starts, so the
// largest share of the tree) to out, and removes them.
void pack_work(WorkList& list, std::size_t count, std::string& out);

// Appends every item of a packed message to the back of list.
void unpack_work(std::string_view message, WorkList& list);

}  // namespace mordavine
