// Packing work items into one message and back.
// Invariant: unpack(pack(items)) gives the same items in the same order.
#include "mpi/work_item.hpp"

#include "mpi/wire.hpp"

namespace mordavine {

void pack_work(WorkList& list, std::size_t count, std::string& out) {
    WireWriter writer(out);
    for (std::size_t i = 0; i < count && !list.empty(); ++i) {
        const WorkItem& item = list.front();
        writer.put(static_cast<std::uint8_t>(item.kind));
        writer.put_bytes(item.path);
        writer.put_place(item.place);
        writer.put(item.start_dev);
        writer.put(static_cast<std::uint64_t>(item.identities.size()));
        for (const DirectoryIdentity& identity : item.identities) {
            writer.put(identity.dev);
            writer.put(identity.ino);
        }
        writer.put(item.first_position);
        writer.put_bytes(item.names);
        list.pop_front();
    }
}

void unpack_work(std::string_view message, WorkList& list) {
    WireReader reader(message);
    while (!reader.done()) {
        WorkItem& item = list.emplace_back();
        const auto kind = reader.get<std::uint8_t>();
        if (kind > static_cast<std::uint8_t>(WorkKind::Batch))
            internal_failure("unknown kind of work between processes");
        item.kind = static_cast<WorkKind>(kind);
        item.path = reader.get_bytes();
        reader.get_place(item.place);
        item.start_dev = reader.get<std::uint64_t>();
        const auto levels = reader.get<std::uint64_t>();
        if (levels != (item.kind == WorkKind::Start ? 0 : item.place.size()))
            internal_failure("work item without its identities");
        item.identities.resize(levels);
        for (DirectoryIdentity& identity : item.identities) {
            identity.dev = reader.get<std::uint64_t>();
            identity.ino = reader.get<std::uint64_t>();
        }
        item.first_position = reader.get<std::uint32_t>();
        item.names = reader.get_bytes();
    }
}

}  // namespace mordavine
