// The run sequence: log set-up, command line, configuration, checks, search, output; and the
// single place where a run error becomes a report and an exit status.
// Invariant: nothing reaches standard output before the final step, except help and version.
#include "program/run.hpp"

#include <unistd.h>
#include <memory>

#include "base/cfg_debug.hpp"
#include "base/log.hpp"
#include "base/write_all.hpp"
#include "output/path_rendering.hpp"
#include "output/print_results.hpp"
#include "program/build_cfg.hpp"
#include "program/command_line.hpp"
#include "program/option_checks.hpp"
#include "program/progress_watcher.hpp"
#include "program/start_dirs.hpp"
#include "search/collect.hpp"

namespace mordavine {

namespace {

int status_of(ExitStatus status) {
    return static_cast<int>(status);
}

Status run(const ParsedOptions& options) {
    Result<Cfg> prepared = prepare_cfg(options);
    if (!prepared) return prepared.error();
    const Cfg& cfg = prepared.value();
    // Erased when the walk ends, however it ends, before the warning or the results.
    const std::unique_ptr<ProgressWatcher> progress = progress_watcher_for_this_process();
    Result<std::vector<ResultEntry>> entries = collect_top_entries(cfg, progress.get());
    if (!entries) return entries.error();
    return print_results(cfg, std::move(entries).value());
}

}  // namespace

// "Error: " + message, in one write; a report that cannot be written has nowhere else to go.
int report(const RunError& error) {
    [[maybe_unused]] const Status written =
        write_all(STDERR_FILENO, "Error: " + error.message() + "\n");
    return status_of(ExitStatus::Failure);
}

// Help and version are the program's output: losing them is an error. A refusal that cannot be
// written still ends with the refusal's status.
int finish_command_line(const CommandLineEnding& ending) {
    const Status written = write_all(ending.to_stderr ? STDERR_FILENO : STDOUT_FILENO, ending.text);
    if (!written && !ending.to_stderr) return report(written.error());
    return ending.status;
}

Result<Cfg> prepare_cfg(const ParsedOptions& options) {
    Result<Cfg> built = build_cfg(options);
    if (!built) return built.error();
    Cfg& cfg = built.value();
    if (Status checked = check_option_combinations(cfg); !checked) return checked.error();
    if (Status checked = check_start_directories(cfg); !checked) return checked.error();
    // Only now, so that the checks above can tell "not asked for" from "modified".
    if (cfg.time_attribute == TimeAttribute::Unset) cfg.time_attribute = TimeAttribute::Modified;
    if (log_enabled(LogLevel::Debug)) log_message(LogLevel::Debug, "cfg: " + cfg_debug_text(cfg));
    cfg.unicode_supported = detect_unicode_support();
    return built;
}

int run_main(int argc, char** argv) {
    init_logging();
    const auto parsed = parse_command_line(argc, argv);
    if (const auto* ending = std::get_if<CommandLineEnding>(&parsed))
        return finish_command_line(*ending);
    const Status outcome = run(std::get<ParsedOptions>(parsed));
    if (!outcome) return report(outcome.error());
    return status_of(ExitStatus::Success);
}

}  // namespace mordavine
