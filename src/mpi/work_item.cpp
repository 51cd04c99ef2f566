// Packing work items into one message and back, and the identities of their levels as every
// host can check them. Invariant: unpack(pack(items)) gives the same items in the same order.
#include "mpi/work_item.hpp"

#include "mpi/wire.hpp"

namespace mordavine {

// Items leave the front of one list as a run of bytes and are rebuilt at the back of another. The
// message carries no item count or field tags, so both loops must handle the same fields in the
// same order and widths. Device numbers never travel: portable_identities replaces them with level
// indexes, which is_expected_level resolves against the devices found on the checking host.
void pack_work(WorkList& list, std::size_t count, std::string& out) {
    WireWriter writer(out);
    for (std::size_t i = 0; i < count && !list.empty(); ++i) {
        const WorkItem& item = list.front();
        writer.put(static_cast<std::uint8_t>(item.kind));
        writer.put_bytes(item.path);
        writer.put_place(item.place);
        writer.put(static_cast<std::uint64_t>(item.identities.size()));
        for (const LevelIdentity& identity : item.identities) {
            writer.put(identity.ino);
            writer.put(identity.device_level);
        }
        writer.put(item.first_position);
        writer.put_bytes(item.names);
        // item refers into the list, so it is removed only once its last field is written.
        list.pop_front();
    }
}

std::size_t unpack_work(std::string_view message, WorkList& list) {
    WireReader reader(message);
    std::size_t count = 0;
    for (; !reader.done(); ++count) {
        WorkItem& item = list.emplace_back();
        const auto kind = reader.get<std::uint8_t>();
        // Checked before the cast; this relies on Batch staying the last enumerator.
        if (kind > static_cast<std::uint8_t>(WorkKind::Batch))
            internal_failure("unknown kind of work between processes");
        item.kind = static_cast<WorkKind>(kind);
        item.path = reader.get_bytes();
        reader.get_place(item.place);
        const auto levels = reader.get<std::uint64_t>();
        // Checked before the resize, so a corrupt count cannot size the allocation.
        if (levels != (item.kind == WorkKind::Start ? 0 : item.place.size()))
            internal_failure("work item without its identities");
        item.identities.resize(levels);
        for (std::size_t level = 0; level < levels; ++level) {
            LevelIdentity& identity = item.identities[level];
            identity.ino = reader.get<std::uint64_t>();
            identity.device_level = reader.get<std::uint32_t>();
            // A level may name itself or one above it, never a deeper one.
            if (identity.device_level > level)
                internal_failure("work item with a device below its own level");
        }
        item.first_position = reader.get<std::uint32_t>();
        item.names = reader.get_bytes();
    }
    return count;
}

// With devices 5, 5, 9, 5 the device levels come out as 0, 0, 2, 0. Unknown levels keep the
// default inode 0.
std::vector<LevelIdentity> portable_identities(std::span<const DirectoryIdentity> levels) {
    std::vector<LevelIdentity> portable(levels.size());
    // Past the end means no known level yet, so the shortcut below is not taken.
    std::size_t last_known = levels.size();
    for (std::size_t level = 0; level < levels.size(); ++level) {
        if (!levels[level].known()) continue;
        // Most levels share their parent's device; only a mount crossing is looked up.
        std::size_t first = level;
        if (last_known < level && levels[last_known].dev == levels[level].dev) {
            first = portable[last_known].device_level;
        } else {
            for (std::size_t j = 0; j < level; ++j)
                if (levels[j].known() && levels[j].dev == levels[level].dev) {
                    first = j;
                    break;
                }
        }
        portable[level] = {levels[level].ino, static_cast<std::uint32_t>(first)};
        last_known = level;
    }
    return portable;
}

bool is_expected_level(const LevelIdentity& expected, const DirectoryIdentity& found,
                       std::span<const DirectoryIdentity> above) {
    if (!expected.known()) return true;
    if (found.ino != expected.ino) return false;
    const std::size_t level = above.size();
    // With two levels above, a device level of 0 requires the start's device, while 2 requires a
    // device that neither level above has.
    if (expected.device_level < level) return above[expected.device_level].dev == found.dev;
    if (expected.device_level > level) return false;
    // A device the levels above are not on.
    for (const DirectoryIdentity& other : above)
        if (other.dev == found.dev) return false;
    return true;
}

}  // namespace mordavine
