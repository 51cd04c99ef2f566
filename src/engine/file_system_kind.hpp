// Which kind of file system a directory handle lies on: local, or latency-bound (network and
// FUSE), where every status query waits for a round trip. Invariant: a handle whose file system
// cannot be told is taken as local, the kind that gets the fewest helper threads.
#pragma once

#include <cstdint>

namespace mordavine {

enum class FileSystemKind : std::uint8_t { Local, LatencyBound };

// By the file system's magic number as statfs reports it in f_type.
FileSystemKind file_system_kind(std::uint64_t magic);

// Of the file system holding the open directory handle fd.
FileSystemKind file_system_kind_of(int fd);

}  // namespace mordavine
