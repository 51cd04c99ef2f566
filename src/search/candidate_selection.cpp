// The search's selection: filters by prefix and name, then the listed type. Invariant: the
// verdict depends on the path and listed type alone, so any thread may ask at any time.
#include "search/candidate_selection.hpp"

#include <dirent.h>

namespace mordavine {

void CandidateSelection::select_prefix(std::string_view prefix, SelectionScratch& scratch) const {
    if (has_filters_) filter_.set_prefix(prefix, scratch);
}

Selection CandidateSelection::select(std::string_view name, unsigned char type,
                                     SelectionScratch& scratch) const {
    if (has_filters_ && !filter_.passes(name, scratch)) return Selection::Skip;
    // A directory is dropped by the directory rule unless directories are candidates: its
    // listed type says so without a status, once one query has shown statuses can be read.
    if (!directories_ && type == DT_DIR) return Selection::OfferListed;
    return Selection::OfferStatus;
}

}  // namespace mordavine
