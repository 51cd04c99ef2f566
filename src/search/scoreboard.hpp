// ScoreBoard: a binary max-heap of entries whose top is the worst candidate kept.
// Invariant: no entry is greater than its parent; push and pop move entries exactly as their
// steps below say, so which of several equal entries survive is fixed by the offer order alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace mordavine {

// Room reserved up front; a larger board grows as entries arrive.
inline constexpr std::uint64_t kScoreBoardReserve = 4096;

template <class Entry>
class ScoreBoard {
  public:
    explicit ScoreBoard(std::uint64_t number) {
        heap_.reserve(static_cast<std::size_t>(std::min(number, kScoreBoardReserve)) + 1);
    }

    std::size_t size() const { return heap_.size(); }
    bool empty() const { return heap_.empty(); }
    const Entry& top() const { return heap_.front(); }

    // Whether pushing entry and then popping would hand back entry itself and leave every kept
    // entry where it was, so that both steps can be skipped with the same outcome. That is so
    // when entry is greater than the top (it rises to the top and is popped) and the pop's hole
    // sinks back down exactly the path the push came up. The answer for the current heap is
    // kept until the heap changes, so a full board rejecting entries costs one comparison each.
    bool push_then_pop_returns(const Entry& entry) {
        if (heap_.empty() || entry <= heap_[0]) return false;
        if (!retrace_known_) {
            retraces_ = hole_retraces_push_path();
            retrace_known_ = true;
        }
        return retraces_;
    }

    // Appends at the end, then moves the entry up past every parent it is greater than.
    void push(const Entry& entry) {
        retrace_known_ = false;
        heap_.push_back(entry);
        rise(heap_.size() - 1, entry);
    }

    // Takes the top away. The last entry fills the hole: the hole first sinks to the bottom
    // along the greater children (the right one on a tie) without comparing the last entry,
    // which then rises from there.
    std::optional<Entry> pop() {
        if (heap_.empty()) return std::nullopt;
        retrace_known_ = false;
        const Entry last = heap_.back();
        heap_.pop_back();
        if (heap_.empty()) return last;
        const Entry result = heap_[0];
        const std::size_t len = heap_.size();
        std::size_t hole = 0;
        std::size_t child = 1;
        while (child + 2 <= len) {
            if (heap_[child] <= heap_[child + 1]) child += 1;
            heap_[hole] = heap_[child];
            hole = child;
            child = 2 * hole + 1;
        }
        if (child + 1 == len) {
            heap_[hole] = heap_[child];
            hole = child;
        }
        rise(hole, last);
        return result;
    }

  private:
    // The push of an entry greater than all moves every entry on the path from position len up
    // to the top one step down. The pop then takes the last entry away and sinks the hole from
    // the top along the greater children. Where the path goes to a right child the hole follows
    // it (a sibling is never greater than its parent); where it goes to a left child the hole
    // follows only if the displaced parent is greater than the right sibling, since the right
    // one wins a tie. At the bottom, when position len is a right child, its left sibling moves
    // up and the last entry rises back only if it is greater than that sibling.
    bool hole_retraces_push_path() const {
        const std::size_t len = heap_.size();
        for (std::size_t child = len; child != 0;) {
            const std::size_t parent = (child - 1) / 2;
            const bool left = child % 2 == 1;
            if (child == len) {
                if (!left && !(heap_[parent] > heap_[child - 1])) return false;
            } else if (left && !(heap_[parent] > heap_[child + 1])) {
                return false;
            }
            child = parent;
        }
        return true;
    }

    // Writes entry at the hole or above it: it stops below the first parent that is greater
    // than or equal to it.
    void rise(std::size_t hole, const Entry& entry) {
        while (hole != 0) {
            const std::size_t parent = (hole - 1) / 2;
            if (entry <= heap_[parent]) break;
            heap_[hole] = heap_[parent];
            hole = parent;
        }
        heap_[hole] = entry;
    }

    std::vector<Entry> heap_;
    bool retrace_known_ = false;
    bool retraces_ = false;
};

}  // namespace mordavine
