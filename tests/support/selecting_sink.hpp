// A walk sink for tests that selects entries as a given selection does, or asks every status
// when there is none. Invariant: only the recording (entry, error, progress) is the test's own.
#pragma once

#include <string_view>

#include "engine/entry_selection.hpp"
#include "engine/walker.hpp"

namespace mordavine::testing {

class SelectingSink : public WalkSink {
  public:
    explicit SelectingSink(const EntrySelector* selection) : selection_(selection) {}

    bool selects_by_type_only() const override {
        return selection_ == nullptr || selection_->selects_by_type_only();
    }
    void select_prefix(std::string_view prefix, SelectionScratch& scratch) const override {
        if (selection_ != nullptr) selection_->select_prefix(prefix, scratch);
    }
    Selection select(std::string_view name, unsigned char type,
                     SelectionScratch& scratch) const override {
        return selection_ != nullptr ? selection_->select(name, type, scratch)
                                     : Selection::OfferStatus;
    }

  protected:
    ~SelectingSink() = default;  // never deleted through this base

  private:
    const EntrySelector* selection_;
};

}  // namespace mordavine::testing
