// collect_top_entries over an MPI job: every process walks what it holds or is given, keeps its
// best `number` by (key, place), and the first process merges the boards.
// Invariant: the outcome (ranked list, run error, walk warning) depends on the trees and the
// configuration alone, never on the number of processes or on who did what.
#pragma once

#include <mpi.h>
#include <vector>

#include "base/cfg.hpp"
#include "base/result_entry.hpp"
#include "base/run_error.hpp"

namespace mordavine {

// Collective over comm. On the first process: the ranked list, worst first, or the time error
// earliest in walk order; the walk warning is logged there once. Elsewhere: an empty list.
Result<std::vector<ResultEntry>> collect_top_entries_mpi(const Cfg& cfg, MPI_Comm comm);

}  // namespace mordavine
