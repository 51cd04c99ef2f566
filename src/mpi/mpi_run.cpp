// The first process decides whether the run goes on and broadcasts its decision, its log
// settings and its command line; the others build their configuration from these.
// Invariant: a process other than the first never writes a refusal, a report or a log line of
// the checks, and its configuration equals the first process's.
#include "mpi/mpi_run.hpp"

#include <mpi.h>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "mpi/distributed_search.hpp"
#include "mpi/messaging_choice.hpp"
#include "mpi/wire.hpp"
#include "output/path_rendering.hpp"
#include "output/print_results.hpp"
#include "program/build_cfg.hpp"
#include "program/process_start.hpp"
#include "program/run.hpp"

namespace mordavine {

namespace {

constexpr int kGoOn = -1;

void put_optional(WireWriter& writer, const std::optional<std::string>& value) {
    writer.put(static_cast<std::uint8_t>(value.has_value()));
    writer.put_bytes(value ? *value : std::string());
}

std::optional<std::string> get_optional(WireReader& reader) {
    const bool present = reader.get<std::uint8_t>() != 0;
    std::string value(reader.get_bytes());
    if (!present) return std::nullopt;
    return value;
}

// The decision, the log settings and the command line, as the first process has them.
std::string pack_setup(int verdict, const LogEnvironment& env, int argc, char** argv) {
    std::string out;
    WireWriter writer(out);
    writer.put(static_cast<std::int32_t>(verdict));
    for (const auto* value : {&env.filter, &env.style, &env.no_color, &env.clicolor,
                              &env.clicolor_force, &env.term, &env.ci})
        put_optional(writer, *value);
    writer.put(static_cast<std::uint8_t>(env.stderr_is_terminal));
    for (int i = 0; i < argc; ++i) writer.put_bytes(argv[i]);
    return out;
}

// Sends the first process's bytes to every process.
void broadcast(std::string& bytes, MPI_Comm comm) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        internal_failure("command line too long to share");
    int length = static_cast<int>(bytes.size());
    MPI_Bcast(&length, 1, MPI_INT, 0, comm);
    bytes.resize(static_cast<std::size_t>(length));
    MPI_Bcast(bytes.data(), length, MPI_BYTE, 0, comm);
}

// What the first process did before the search; the run goes on only with kGoOn.
int prepare_first(int argc, char** argv, const LogEnvironment& env, std::optional<Cfg>& cfg) {
    init_logging_from(env);
    const auto parsed = parse_command_line(argc, argv);
    if (const auto* ending = std::get_if<CommandLineEnding>(&parsed))
        return finish_command_line(*ending);
    Result<Cfg> prepared = prepare_cfg(std::get<ParsedOptions>(parsed));
    if (!prepared) return report(prepared.error());
    cfg = std::move(prepared).value();
    // Under a launcher, standard output is the launcher's pseudo-terminal whatever the user's
    // output is, so a terminal test says nothing; the output is then judged as a pipe or a file
    // would be.
    if (std::getenv("OMPI_COMM_WORLD_SIZE") != nullptr)
        cfg->unicode_supported =
            decide_unicode_support(false, [](const char* name) { return std::getenv(name); });
    return kGoOn;
}

// The configuration of another process, from the first one's settings and command line. The
// checks already passed there, so nothing is checked or logged again.
Cfg prepare_other(WireReader& reader) {
    LogEnvironment env;
    for (auto* value : {&env.filter, &env.style, &env.no_color, &env.clicolor, &env.clicolor_force,
                        &env.term, &env.ci})
        *value = get_optional(reader);
    env.stderr_is_terminal = reader.get<std::uint8_t>() != 0;
    // The first process has written any warning about the filter already.
    const LogSink previous = set_log_sink([](std::string_view) {});
    init_logging_from(env);
    set_log_sink(previous);
    std::vector<std::string> args;
    while (!reader.done()) args.emplace_back(reader.get_bytes());
    const auto parsed = parse_command_line(std::span<const std::string>(args), 80);
    if (!std::holds_alternative<ParsedOptions>(parsed))
        internal_failure("command line read differently");
    Result<Cfg> built = build_cfg(std::get<ParsedOptions>(parsed));
    if (!built) internal_failure("configuration built differently");
    Cfg cfg = std::move(built).value();
    if (cfg.time_attribute == TimeAttribute::Unset) cfg.time_attribute = TimeAttribute::Modified;
    return cfg;
}

}  // namespace

int run_mpi_job(int argc, char** argv) {
    const MPI_Comm comm = MPI_COMM_WORLD;
    int rank = 0;
    MPI_Comm_rank(comm, &rank);
    std::optional<Cfg> cfg;
    std::string setup;
    if (rank == 0) {
        const LogEnvironment env = read_log_environment();
        const int verdict = prepare_first(argc, argv, env, cfg);
        setup = pack_setup(verdict, env, argc, argv);
    }
    broadcast(setup, comm);
    WireReader reader(setup);
    const int verdict = reader.get<std::int32_t>();
    if (verdict != kGoOn) return rank == 0 ? verdict : 0;
    if (rank != 0) cfg = prepare_other(reader);

    Result<std::vector<ResultEntry>> entries = collect_top_entries_mpi(*cfg, comm);
    if (rank != 0) return 0;
    if (!entries) return report(entries.error());
    const Status printed = print_results(*cfg, std::move(entries).value());
    if (!printed) return report(printed.error());
    return static_cast<int>(ExitStatus::Success);
}

int run_mpi_main(int argc, char** argv) {
    choose_local_messaging();
    MPI_Init(&argc, &argv);
    const int status = run_mpi_job(argc, argv);
    MPI_Finalize();
    return status;
}

}  // namespace mordavine
