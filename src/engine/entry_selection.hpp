// The selection stage: which listed entries the walk keeps, offers, and queries, decided from the
// name and listed type before any status query. Invariant: a selection has no effects and may run
// on any thread, for any directory, in any order, since directories are listed ahead of the walk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mordavine {

// The selector's verdict on a listed entry, taken before any status query: an entry costs a
// status query only when it is offered with one, or when the walk itself needs it (a type the
// listing did not give, or a directory's device number with xdev).
enum class Selection : std::uint8_t {
    Skip,         // never offered; a directory is still descended into
    OfferListed,  // offered, with the listing's type only
    OfferStatus,  // offered with its own status
};

// Whatever a selector keeps between the prefix and the names of one directory (the text the
// path filters match): each thread that lists has its own.
struct SelectionScratch {
    std::string text;
    std::size_t prefix_size = 0;
};

class EntrySelector {
  public:
    // True when select() depends on the type alone: it is then asked once per type, with an
    // empty name, and select_prefix() is never called.
    virtual bool selects_by_type_only() const { return false; }
    // The path prefix ("dir/", or empty before a start) shared by the names selected next.
    virtual void select_prefix(std::string_view prefix, SelectionScratch& scratch) const {
        static_cast<void>(prefix);
        static_cast<void>(scratch);
    }
    // The verdict on prefix + name; type is DT_* as listed (DT_UNKNOWN when it was not).
    virtual Selection select(std::string_view name, unsigned char type,
                             SelectionScratch& scratch) const {
        static_cast<void>(name);
        static_cast<void>(type);
        static_cast<void>(scratch);
        return Selection::OfferStatus;
    }

  protected:
    ~EntrySelector() = default;
};

// What the walk makes of a listed entry: bits of EntryPlanner::plan().
enum PlanBit : std::uint8_t {
    kPlanKeep = 1,   // kept: offered, or possibly a directory to descend into
    kPlanOffer = 2,  // offered to the sink
    kPlanQuery = 4,  // its status is read
};

// The selector's verdicts with the walk's own needs. Thread-safe: const after construction.
class EntryPlanner {
  public:
    EntryPlanner(const EntrySelector& selector, bool xdev);

    bool needs_prefix() const { return !by_type_; }
    void set_prefix(std::string_view prefix, SelectionScratch& scratch) const {
        selector_.select_prefix(prefix, scratch);
    }
    // The plan bits of prefix + name, listed with type (0: not kept at all).
    std::uint8_t plan(std::string_view name, unsigned char type, SelectionScratch& scratch) const {
        if (by_type_) return type_plans_[type & 15u];
        return plan_for(selector_.select(name, type, scratch), type);
    }

  private:
    std::uint8_t plan_for(Selection selection, unsigned char type) const;

    const EntrySelector& selector_;
    const bool xdev_;
    const bool by_type_;
    std::array<std::uint8_t, 16> type_plans_{};
};

}  // namespace mordavine
