// WorkItem: the unit of work a process holds and can give away: a start directory, a directory
// to list, or a batch of names already listed from one directory.
// Invariant: an item carries everything needed to do it on any process of the job (path, place,
// the identity of every directory from its start down), so its entries get the same places
// wherever it is done, and its directory is reached by the same checked steps.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/walker.hpp"
#include "mpi/place.hpp"

namespace mordavine {

// A directory's identity as any host of the job can check it. Its inode number is the file
// system's own, the same on every host that mounts it; its device number is not (each host
// numbers its mounts its own way), so in its place stands the shallowest level of the path that
// lies on the same device.
struct LevelIdentity {
    std::uint64_t ino = 0;  // 0: unknown
    std::uint32_t device_level = 0;
    bool known() const { return ino != 0; }
    friend bool operator==(const LevelIdentity&, const LevelIdentity&) = default;
};

enum class WorkKind : std::uint8_t {
    Start,    // a start directory: its own entry, then its listing
    Listing,  // a directory below a start, whose own entry was offered where it was listed
    Batch,    // names listed from one directory, from first_position on
};

struct WorkItem {
    WorkKind kind = WorkKind::Start;
    std::string path;  // the directory: a start as typed, else parent + "/" + name
    Place place;       // the directory's own place
    // Listing and Batch: one per level of place, the start first: each directory on the way as
    // it was opened; a Listing's own as its parent's status query saw it (unknown when that
    // failed: the opening then reads it).
    std::vector<LevelIdentity> identities;
    std::uint32_t first_position = 0;  // Batch: the listing position of its first name
    std::string names;                 // Batch: per name its listing type byte, the name, a NUL
};

using WorkList = std::deque<WorkItem>;

// The identities of the levels of a path, the start first, as every host of the job can check
// them (see LevelIdentity); an unknown identity stays unknown.
std::vector<LevelIdentity> portable_identities(std::span<const DirectoryIdentity> levels);

// Whether found, the directory opened at level `level` below levels `above` (the identities the
// same host found there, the start first), is the one expected names.
bool is_expected_level(const LevelIdentity& expected, const DirectoryIdentity& found,
                       std::span<const DirectoryIdentity> above);

// Appends count items taken from the front of list (the oldest, nearest the starts, so the
// largest share of the tree) to out, and removes them.
void pack_work(WorkList& list, std::size_t count, std::string& out);

// Appends every item of a packed message to the back of list; returns how many.
std::size_t unpack_work(std::string_view message, WorkList& list);

}  // namespace mordavine
