// The search: offers every candidate to a scoreboard of one entry type and empties it worst
// first. Invariant: the board holds at most number entries between offers, and a candidate's
// path bytes are copied only when it stays on the board.
#include "search/collect.hpp"

#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/plain_text.hpp"
#include "search/attributes.hpp"
#include "search/board_log.hpp"
#include "search/scoreboard.hpp"
#include "search/scoreboard_entry.hpp"
#include "search/walk_startdirs.hpp"

namespace mordavine {

namespace {

template <class Entry>
class Search final : public EntryConsumer {
  public:
    explicit Search(const Cfg& cfg) : cfg_(cfg), board_(cfg.number) {
        paths_.reserve(static_cast<std::size_t>(std::min(cfg.number, kScoreBoardReserve)) + 1);
        paths_.emplace_back();
    }

    bool consume(const WalkEntry& entry) override {
        if (entry.status_error != 0) {
            log_status_failure(entry.path, entry.status_error);
            return true;
        }
        SystemTime time;
        if (!try_read_time_attribute(cfg_.time_attribute, *entry.status, time)) {
            error_ = read_time_attribute(cfg_.time_attribute, *entry.status).error();
            return false;
        }
        offer(Entry::make(time, spare_, entry.status->size()), entry.path);
        return true;
    }

    RunError error() const override { return *error_; }

    std::vector<ResultEntry> empty_board() {
        std::vector<ResultEntry> list;
        list.reserve(board_.size());
        while (std::optional<Entry> entry = board_.pop()) {
            std::string& bytes = paths_[entry->path];
            list.push_back(
                ResultEntry{plain_text(bytes), std::move(bytes), entry->time(), entry->size()});
        }
        return list;
    }

  private:
    void offer(const Entry& entry, std::string_view path) {
        const bool debug = log_enabled(LogLevel::Debug);
        if (debug) log_board_entry("Adding to scoreboard: ", entry, path, "");
        const bool full = board_.size() >= cfg_.number;
        if (full && board_.push_then_pop_returns(entry)) {
            // Worse than every kept entry: it would come straight back off the board.
            if (debug) log_board_entry("Removed from scoreboard: Some(", entry, path, ")");
            return;
        }
        keep(entry, path, full, debug);
    }

    // The new entry takes the spare slot; its path is written there only once it is known to
    // stay, and the slot of whatever left becomes the spare.
    [[gnu::noinline]] void keep(const Entry& entry, std::string_view path, bool full, bool debug) {
        board_.push(entry);
        if (full) {
            const Entry removed = *board_.pop();
            const bool new_entry_left = removed.path == spare_;
            if (debug)
                log_board_entry("Removed from scoreboard: Some(", removed,
                                new_entry_left ? path : paths_[removed.path], ")");
            if (new_entry_left) return;
            paths_[spare_].assign(path);
            spare_ = removed.path;
            return;
        }
        paths_[spare_].assign(path);
        paths_.emplace_back();
        spare_ = paths_.size() - 1;
    }

    const Cfg& cfg_;
    ScoreBoard<Entry> board_;
    std::vector<std::string> paths_;  // owned path copies, by slot; at most number + 1
    PathSlot spare_ = 0;              // the slot the next offered entry takes
    std::optional<RunError> error_;   // why the walk was stopped
};

template <class Entry>
Result<std::vector<ResultEntry>> collect_with(const Cfg& cfg, WalkWatcher* watcher) {
    Search<Entry> search(cfg);
    if (Status walked = walk_startdirs(cfg, search, watcher); !walked) return walked.error();
    return search.empty_board();
}

}  // namespace

Result<std::vector<ResultEntry>> collect_top_entries(const Cfg& cfg, WalkWatcher* watcher) {
    switch (cfg.result_order) {
        case ResultOrder::Oldest:
            return collect_with<TimeOrderedScoreBoardEntry<SystemTimeForOldest>>(cfg, watcher);
        case ResultOrder::Youngest:
            return collect_with<TimeOrderedScoreBoardEntry<SystemTimeForYoungest>>(cfg, watcher);
        case ResultOrder::Largest:
            return collect_with<SizeOrderedScoreBoardEntry<FileSizeForLargest>>(cfg, watcher);
        case ResultOrder::Smallest:
            return collect_with<SizeOrderedScoreBoardEntry<FileSizeForSmallest>>(cfg, watcher);
    }
    return collect_with<TimeOrderedScoreBoardEntry<SystemTimeForYoungest>>(cfg, watcher);
}

}  // namespace mordavine
