// JSON record: the ranked list as one compact JSON document.
// Invariant: whole or not at all; its bytes never depend on the zone, locale or terminal.
#pragma once

#include <span>
#include <string>

#include "base/result_entry.hpp"
#include "base/run_error.hpp"

namespace mordavine {

// [{"timeattr":{"secs_since_epoch":S,"nanos_since_epoch":N},"path":"P","size_b":B},...]
// Fails with "SystemTime must be later than UNIX_EPOCH" when any time lies before the epoch.
Result<std::string> write_json_document(std::span<const ResultEntry> entries);

}  // namespace mordavine
