// The distributed search: the start directories dealt out by index, work shared until none is
// left, each process's summary and board gathered on the first process and merged there.
// Invariant: the search lines of a process carry its rank in their log target, and the lines of
// the whole run (the warning, the shares) the program's own target.
#include "mpi/distributed_search.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "base/internal_failure.hpp"
#include "base/log.hpp"
#include "mpi/messaging_choice.hpp"
#include "mpi/place_board.hpp"
#include "mpi/start_check.hpp"
#include "mpi/wire.hpp"
#include "mpi/work_sharing.hpp"
#include "mpi/work_walk.hpp"

namespace mordavine {

namespace {

// Adapts the candidates a walk offers to a PlaceBoard of the chosen Entry type. The walk sees only
// CandidateSink, so the ranking order stays a template argument of collect_with and the board.
template <class Entry>
class BoardSink final : public CandidateSink {
  public:
    explicit BoardSink(std::uint64_t number) : board(number) {}
    void offer(SystemTime time, std::uint64_t size, std::string_view path, PlaceView dir,
               std::uint32_t position) override {
        // The middle argument is the same 0 for every candidate here and in merge_boards, so it
        // cannot tell two candidates apart: equal keys are settled by place alone.
        board.offer(Entry::make(time, 0, size), path, dir, position);
    }
    PlaceBoard<Entry> board;
};

// What one process reports besides its board.
struct Summary {
    bool walk_error = false;
    // error_place and error_message mean something only when this is set; otherwise the message is
    // empty.
    bool failed = false;
    Place error_place;
    std::string error_message;
    PassCounts counts;
    SharingCounts sharing;
};

// Fields are written without tags, so their order and widths must match unpack_summary exactly. A
// field added here has to be added there at the same position, or everything after it, the board
// included, is misread.
void pack_summary(const WorkWalk& pass, PassCounts counts, const SharingCounts& sharing,
                  std::string& out) {
    WireWriter writer(out);
    writer.put(static_cast<std::uint8_t>(pass.walk_error()));
    writer.put(static_cast<std::uint8_t>(pass.error().has_value()));
    writer.put_place(pass.error_place());
    // An empty message is still written when there is no error, so the layout does not depend on
    // the outcome.
    writer.put_bytes(pass.error() ? pass.error()->message() : std::string());
    writer.put(counts.entries);
    writer.put(counts.directories);
    writer.put(sharing);
}

// Reads the fields in the order pack_summary wrote them and leaves the reader at the first byte of
// the board that follows.
Summary unpack_summary(WireReader& reader) {
    Summary summary;
    summary.walk_error = reader.get<std::uint8_t>() != 0;
    summary.failed = reader.get<std::uint8_t>() != 0;
    reader.get_place(summary.error_place);
    summary.error_message = reader.get_bytes();
    summary.counts.entries = reader.get<std::uint64_t>();
    summary.counts.directories = reader.get<std::uint64_t>();
    summary.sharing = reader.get<SharingCounts>();
    return summary;
}

// Every process's message, concatenated on the first process, with where each one begins.
std::vector<std::string_view> gather(const std::string& mine, MPI_Comm comm, std::string& all) {
    int rank = 0;
    int size = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &size);
    // MPI counts are ints, so a longer message could not be described to MPI_Gatherv.
    if (mine.size() > static_cast<std::size_t>(INT_MAX))
        internal_failure("board too large to send");
    const int length = static_cast<int>(mine.size());
    std::vector<int> lengths(static_cast<std::size_t>(size));
    // Lengths go first because the first process needs them to size its buffer and place each
    // message. On the others lengths stays all zero, and the totals below come to 0.
    MPI_Gather(&length, 1, MPI_INT, lengths.data(), 1, MPI_INT, 0, comm);
    std::vector<int> offsets(static_cast<std::size_t>(size));
    // Summed in 64 bits so that the check below sees the true total. Lengths 10, 0 and 25 give
    // offsets 0, 10 and 10 and a total of 35. An offset too large for an int implies a total too
    // large as well, which is caught before the offsets are used.
    std::int64_t total = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        offsets[i] = static_cast<int>(total);
        total += lengths[i];
    }
    if (rank == 0 && total > INT_MAX) internal_failure("boards too large to gather");
    all.resize(rank == 0 ? static_cast<std::size_t>(total) : 0);
    MPI_Gatherv(mine.data(), length, MPI_BYTE, all.data(), lengths.data(), offsets.data(), MPI_BYTE,
                0, comm);
    std::vector<std::string_view> parts;
    if (rank != 0) return parts;
    // The parts are in rank order and are views into all, which the caller must keep unchanged
    // while it uses them.
    for (std::size_t i = 0; i < lengths.size(); ++i)
        parts.push_back(std::string_view(all).substr(static_cast<std::size_t>(offsets[i]),
                                                     static_cast<std::size_t>(lengths[i])));
    return parts;
}

// Under a target of their own, so that a run can log them without the search's lines.
void log_shares(const std::vector<Summary>& summaries) {
    set_log_target(std::string(kLogTarget) + "::shares");
    if (log_enabled(LogLevel::Debug)) {
        double idle_shares = 0;
        for (std::size_t rank = 0; rank < summaries.size(); ++rank) {
            const PassCounts& c = summaries[rank].counts;
            const SharingCounts& s = summaries[rank].sharing;
            idle_shares += s.idle_share();
            // A negative first_item_seconds counts as 0 in the subtraction, so the whole of
            // total_seconds is then shown.
            log_debug(
                "search share of rank {}: {} entries, {} directories; first item at {:.3f} s, "
                "last ended at {:.3f} s; {:.3f} s idle of {:.3f} s after the first ({:.1f} %); "
                "items given {}, taken {}; asks sent {}, refused {}, answered {}; "
                "messages sent {}, received {}",
                rank, c.entries, c.directories, s.first_item_seconds, s.last_item_end_seconds,
                s.idle_seconds, s.total_seconds - std::max(s.first_item_seconds, 0.0),
                100 * s.idle_share(), s.items_given, s.items_taken, s.asks_sent, s.asks_refused,
                s.asks_answered, s.messages_sent, s.messages_received);
        }
        // There is one summary per process, so the divisor is at least 1.
        log_debug("mean idle share per process: {:.1f} %",
                  100 * idle_shares / static_cast<double>(summaries.size()));
    }
    set_log_target(kLogTarget);
}

// Runs after the log target has been given the rank, so each process's line can be told apart.
void log_messaging() {
    if (!log_enabled(LogLevel::Debug)) return;
    char host[MPI_MAX_PROCESSOR_NAME] = {};
    int length = 0;
    MPI_Get_processor_name(host, &length);
    if (const char* layer = chosen_messaging_layer())
        log_debug("host {}: messaging layer: {}, every process of the job on this machine", host,
                  layer);
    else
        log_debug("host {}: messaging layer: Open MPI's choice", host);
}

// Runs the whole search for one ranking order: check the starts, walk and share the work, gather,
// then merge on the first process. The MPI calls are collective, so every process must reach them
// in the same order.
template <class Entry>
Result<std::vector<ResultEntry>> collect_with(const Cfg& cfg, MPI_Comm comm) {
    int rank = 0;
    int size = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &size);
    if (const Status checked = check_starts_on_every_host(cfg, comm); !checked)
        return checked.error();
    BoardSink<Entry> sink(cfg.number);
    WorkList pending;
    // Dealt by index; pushed last first, so that each process begins with its earliest.
    for (std::size_t i = cfg.startdirs.size(); i-- > 0;) {
        // With 5 starts on 2 processes, rank 0 pushes 4, 2, 0 and rank 1 pushes 3, 1.
        if (i % static_cast<std::size_t>(size) != static_cast<std::size_t>(rank)) continue;
        WorkItem& item = pending.emplace_back();
        item.path = cfg.startdirs[i];
        // The place begins with the start's index in the whole list, not in this process's share,
        // so places from different processes compare directly.
        item.place = {static_cast<std::uint32_t>(i)};
    }
    WorkWalk pass(cfg, sink, pending, size > 1);
    set_log_target(std::string(kLogTarget) + "::rank" + std::to_string(rank));
    log_messaging();
    MPI_Comm sharing;
    // A communicator of its own keeps the sharing messages from being matched with the gather's on
    // comm.
    MPI_Comm_dup(comm, &sharing);
    // Start directories are dealt by index: those past the first `starts` have none and ask one
    // that has, spread over them.
    const std::size_t starts = std::min(cfg.startdirs.size(), static_cast<std::size_t>(size));
    // With 3 starts and 8 processes, ranks 3 to 7 get 0, 1, 2, 0, 1. The test for 0 avoids a
    // remainder by zero.
    const int first_victim =
        starts == 0 ? 0 : static_cast<int>(static_cast<std::size_t>(rank) % starts);
    const SharingCounts shared = share_work(sharing, pass, pending, first_victim);
    MPI_Comm_free(&sharing);
    set_log_target(kLogTarget);

    std::string mine;
    // Packed only after the sharing has ended, when the counts are final. The summary goes before
    // the board because the board carries no length and is read to the end of the message.
    pack_summary(pass, pass.counts(), shared, mine);
    sink.board.pack(mine);
    std::string all;
    const std::vector<std::string_view> parts = gather(mine, comm, all);
    if (rank != 0) return std::vector<ResultEntry>{};

    std::vector<Summary> summaries;
    std::vector<std::string_view> boards;
    for (const std::string_view part : parts) {
        WireReader reader(part);
        summaries.push_back(unpack_summary(reader));
        // With 40 of 100 bytes unread, the board is the view from byte 60 on.
        boards.push_back(part.substr(part.size() - reader.remaining()));
    }
    log_shares(summaries);
    const Summary* earliest = nullptr;
    bool walk_error = false;
    for (const Summary& s : summaries) {
        walk_error = walk_error || s.walk_error;
        // The smallest place is the error met first in walk order: [0, 7] comes before [1, 2],
        // whichever rank reported it. The pointer stays valid because summaries no longer grows.
        if (s.failed &&
            (earliest == nullptr || compare_places(s.error_place, earliest->error_place) < 0))
            earliest = &s;
    }
    // As in a single walk, a search that ends with an error gives no warning.
    if (earliest != nullptr) return RunError::from_message(earliest->error_message);
    if (walk_error) log_warn("At least one inaccessible directory was skipped");
    return merge_boards<Entry>(boards, cfg.number);
}

}  // namespace

// Turns the configured order into the Entry type whose comparison ranks the boards and their
// merge.
Result<std::vector<ResultEntry>> collect_top_entries_mpi(const Cfg& cfg, MPI_Comm comm) {
    switch (cfg.result_order) {
        case ResultOrder::Oldest:
            return collect_with<TimeOrderedScoreBoardEntry<SystemTimeForOldest>>(cfg, comm);
        case ResultOrder::Youngest:
            return collect_with<TimeOrderedScoreBoardEntry<SystemTimeForYoungest>>(cfg, comm);
        case ResultOrder::Largest:
            return collect_with<SizeOrderedScoreBoardEntry<FileSizeForLargest>>(cfg, comm);
        case ResultOrder::Smallest:
            return collect_with<SizeOrderedScoreBoardEntry<FileSizeForSmallest>>(cfg, comm);
    }
    internal_failure("unknown result order");
}

}  // namespace mordavine
