// The option-combination checks, in their fixed order; `weird` lifts some and not others.
// Invariant: nothing is touched but the record; a refusal is one fixed message.
#include "program/option_checks.hpp"

namespace mordavine {

namespace {

constexpr const char* kZeroNumber = "Number of returned files cannot be 0";
constexpr const char* kDirectoriesWithAccess =
    "Sorting on access time and including directory-type directory entries is likely a mistake";
constexpr const char* kDirectoriesWithSize =
    "Sorting on size and including directory-type directory entries is likely a mistake";
constexpr const char* kTimeWithSize =
    "Refusing to evaluate file time attributes when sorting on file size";
constexpr const char* kNoItems = "It is likely a mistake to only want blank output lines";
constexpr const char* kNullsCombined =
    "The 0 output option can not be combined with other output items";

// Directories and the sort key: one decision of two branches. Directory access times change
// as the walk itself reads them, and directory sizes say little about their contents.
const char* check_directories_and_key(const Cfg& cfg) {
    if (cfg.directories && !cfg.weird) {
        if (cfg.time_attribute == TimeAttribute::Accessed) return kDirectoriesWithAccess;
        if (is_size_order(cfg.result_order)) return kDirectoriesWithSize;
        return nullptr;
    }
    // Not liftable: a size order prints the modification time, whatever was asked for.
    if (is_size_order(cfg.result_order) && cfg.time_attribute != TimeAttribute::Unset)
        return kTimeWithSize;
    return nullptr;
}

const char* check_output_items(const Cfg& cfg) {
    const OutputCombo& items = cfg.output_combo;
    if (items.empty()) return cfg.weird ? nullptr : kNoItems;
    if (items.size() >= 2 && items.contains(OutputItem::Nulls)) return kNullsCombined;
    return nullptr;
}

}  // namespace

Status check_option_combinations(const Cfg& cfg) {
    const char* refusal = nullptr;
    if (cfg.number == 0 && !cfg.weird) refusal = kZeroNumber;
    if (refusal == nullptr) refusal = check_directories_and_key(cfg);
    if (refusal == nullptr) refusal = check_output_items(cfg);
    if (refusal != nullptr) return RunError::from_message(refusal);
    return {};
}

}  // namespace mordavine
