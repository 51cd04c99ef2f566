// PlaceBoard: one process's best `number` candidates by (key, place), and the merge of every
// process's board into the ranked list. Among equal keys the candidate later in walk order is
// the better one, so the result cannot depend on which process handled which directory.
// Invariant: the board holds at most `number` entries between offers, and its top is the worst.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/plain_text.hpp"
#include "base/result_entry.hpp"
#include "mpi/place.hpp"
#include "mpi/wire.hpp"
#include "search/board_log.hpp"
#include "search/scoreboard.hpp"
#include "search/scoreboard_entry.hpp"

namespace mordavine {

template <class Entry>
struct PlacedEntry {
    Entry entry;
    Place place;
    std::string path;  // exact bytes
};

// Whether a ranks better than b: a better key, or an equal key later in walk order.
template <class Entry>
bool ranks_better(const PlacedEntry<Entry>& a, const PlacedEntry<Entry>& b) {
    if (a.entry != b.entry) return a.entry < b.entry;
    return compare_places(a.place, b.place) > 0;
}

template <class Entry>
class PlaceBoard {
  public:
    explicit PlaceBoard(std::uint64_t number) : number_(number) {
        slots_.reserve(static_cast<std::size_t>(std::min(number, kScoreBoardReserve)) + 1);
    }

    std::size_t size() const { return slots_.size(); }

    // Offers the candidate at place dir + [position]. Its place and path are copied only when
    // it stays, into the storage of the entry it pushes out.
    void offer(const Entry& entry, std::string_view path, PlaceView dir, std::uint32_t position) {
        const bool debug = log_enabled(LogLevel::Debug);
        if (debug) log_board_entry("Adding to scoreboard: ", entry, path, "");
        if (slots_.size() < number_) {
            PlacedEntry<Entry>& slot = slots_.emplace_back();
            fill(slot, entry, path, dir, position);
            std::push_heap(slots_.begin(), slots_.end(), ranks_better<Entry>);
            return;
        }
        if (slots_.empty() || !beats_top(entry, dir, position)) {
            if (debug) log_board_entry("Removed from scoreboard: Some(", entry, path, ")");
            return;
        }
        std::pop_heap(slots_.begin(), slots_.end(), ranks_better<Entry>);
        PlacedEntry<Entry>& slot = slots_.back();
        if (debug) log_board_entry("Removed from scoreboard: Some(", slot.entry, slot.path, ")");
        fill(slot, entry, path, dir, position);
        std::push_heap(slots_.begin(), slots_.end(), ranks_better<Entry>);
    }

    // Appends every kept entry to out, in no particular order, and empties the board.
    void pack(std::string& out) {
        WireWriter writer(out);
        for (const PlacedEntry<Entry>& slot : slots_) {
            const SystemTime time = slot.entry.time();
            writer.put(time.tv_sec);
            writer.put(time.tv_nsec);
            writer.put(slot.entry.size());
            writer.put_place(slot.place);
            writer.put_bytes(slot.path);
        }
        slots_.clear();
    }

  private:
    bool beats_top(const Entry& entry, PlaceView dir, std::uint32_t position) const {
        const PlacedEntry<Entry>& top = slots_.front();
        if (entry != top.entry) return entry < top.entry;
        return compare_places(top.place, dir, position) < 0;
    }

    static void fill(PlacedEntry<Entry>& slot, const Entry& entry, std::string_view path,
                     PlaceView dir, std::uint32_t position) {
        slot.entry = entry;
        slot.place.assign(dir.begin(), dir.end());
        slot.place.push_back(position);
        slot.path.assign(path);
    }

    std::uint64_t number_;
    std::vector<PlacedEntry<Entry>> slots_;  // a heap under ranks_better: the top is the worst
};

// Reads packed boards, keeps the best number by (key, place) and returns them worst first.
template <class Entry>
std::vector<ResultEntry> merge_boards(const std::vector<std::string_view>& packed,
                                      std::uint64_t number) {
    std::vector<PlacedEntry<Entry>> all;
    for (const std::string_view message : packed) {
        WireReader reader(message);
        while (!reader.done()) {
            SystemTime time;
            time.tv_sec = reader.get<std::int64_t>();
            time.tv_nsec = reader.get<std::uint32_t>();
            const auto size = reader.get<std::uint64_t>();
            PlacedEntry<Entry>& placed = all.emplace_back();
            placed.entry = Entry::make(time, 0, size);
            reader.get_place(placed.place);
            placed.path = reader.get_bytes();
        }
    }
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return ranks_better(b, a); });
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(number, all.size()));
    std::vector<ResultEntry> list;
    list.reserve(kept);
    for (std::size_t i = all.size() - kept; i < all.size(); ++i) {
        PlacedEntry<Entry>& placed = all[i];
        list.push_back(ResultEntry{plain_text(placed.path), std::move(placed.path),
                                   placed.entry.time(), placed.entry.size()});
    }
    return list;
}

}  // namespace mordavine
