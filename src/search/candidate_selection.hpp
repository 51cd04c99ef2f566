// The search's selection of listed entries: the path filters, then the shortcut of the directory
// rule, before any status query. Invariant: a path the filters reject costs no query, and a
// directory by its listed type costs none either unless directories are candidates.
#pragma once

#include <string_view>

#include "base/cfg.hpp"
#include "engine/entry_selection.hpp"
#include "search/filters.hpp"

namespace mordavine {

class CandidateSelection final : public EntrySelector {
  public:
    explicit CandidateSelection(const Cfg& cfg)
        : directories_(cfg.directories), filter_(cfg), has_filters_(filter_.active()) {}

    bool selects_by_type_only() const override { return !has_filters_; }
    void select_prefix(std::string_view prefix, SelectionScratch& scratch) const override;
    Selection select(std::string_view name, unsigned char type,
                     SelectionScratch& scratch) const override;

  private:
    const bool directories_;
    const PathFilter filter_;
    const bool has_filters_;
};

}  // namespace mordavine
