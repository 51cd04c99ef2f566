// Set-up of the log, the line layout with its colours, and the writing of lines.
// Invariant: a line is formatted whole, then written in one piece or dropped; errno is kept.
#include "base/log.hpp"

#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <utility>
#include <vector>

#include "base/log_filter.hpp"
#include "base/write_all.hpp"

namespace mordavine {

namespace {

struct LevelLook {
    std::string_view word;
    std::string_view style;  // SGR sequence of the word when colour is on
};

// Indexed by LogLevel; Off never reaches a line.
constexpr std::array<LevelLook, 6> kLevelLooks = {{{"OFF", ""},
                                                   {"ERROR", "\x1b[1;31m"},
                                                   {"WARN", "\x1b[33m"},
                                                   {"INFO", "\x1b[32m"},
                                                   {"DEBUG", "\x1b[34m"},
                                                   {"TRACE", "\x1b[36m"}}};
constexpr std::string_view kDim = "\x1b[90m";
constexpr std::string_view kReset = "\x1b[0m";

struct LogState {
    bool colour = false;
    LogFilter filter = LogFilter(std::vector<LogDirective>{});  // nothing passes before set-up
    LogSink sink;
    std::string target = std::string(kLogTarget);
    LogClock clock = nullptr;
    const LogNeighbour* neighbour = nullptr;
};

LogState& state() {
    static LogState s;
    return s;
}

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool non_empty(const std::optional<std::string>& value) {
    return value && !value->empty();
}

// Hands bytes to standard error; an interrupted or partial write goes on with the rest, a full
// non-blocking descriptor is waited for, any other failure drops what is left.
void write_to_stderr(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            wait_until_writable(STDERR_FILENO) == 0)
            continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A shown neighbour is erased and drawn again in the same write as the line, so that no reader
// of the terminal ever sees the line appended to it.
void write_beside(const LogNeighbour& neighbour, std::string_view bytes) {
    const std::string_view erasing = neighbour.erasing();
    if (erasing.empty()) {
        write_to_stderr(bytes);
        return;
    }
    std::string joined;
    joined.reserve(erasing.size() + bytes.size() + neighbour.drawing().size());
    joined.append(erasing).append(bytes).append(neighbour.drawing());
    write_to_stderr(joined);
}

void deliver(std::string_view bytes) {
    const int saved_errno = errno;
    if (state().sink) {
        state().sink(bytes);
    } else if (state().neighbour != nullptr) {
        write_beside(*state().neighbour, bytes);
    } else {
        write_to_stderr(bytes);
    }
    errno = saved_errno;
}

void append_styled(std::string& out, std::string_view text, std::string_view style, bool colour) {
    if (!colour) {
        out += text;
        return;
    }
    out += style;
    out += text;
    out += kReset;
}

void append_utc_time(std::string& out, std::int64_t unix_seconds) {
    const auto seconds = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The message, laid out so that no outside text it carries (a file name, an expression) can
// act on a terminal or forge a line: each C0 control but line feed and tab, DEL and each C1
// control is written as \u{hex}; a line feed starts a continuation line indented by four spaces.
void append_message(std::string& line, std::string_view message) {
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto byte = static_cast<unsigned char>(message[i]);
        unsigned code = 0x100;  // no control
        if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) {
            code = byte;
        } else if (byte == 0xC2 && i + 1 < message.size()) {
            const auto next = static_cast<unsigned char>(message[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                code = next;  // U+0080 .. U+009F
                ++i;
            }
        }
        if (code != 0x100) {
            fmt::format_to(std::back_inserter(line), "\\u{{{:x}}}", code);
            continue;
        }
        line += message[i];
        if (byte == '\n') line += "    ";
    }
}

}  // namespace

namespace log_detail {

LogLevel program_level = LogLevel::Off;

void emit(LogLevel level, std::string_view message) {
    const LogState& s = state();
    if (!s.filter.message_matches(message)) return;
    const std::int64_t now =
        s.clock != nullptr ? s.clock() : static_cast<std::int64_t>(std::time(nullptr));
    deliver(format_log_line(level, message, now, s.colour, s.target));
}

}  // namespace log_detail

LogEnvironment read_log_environment() {
    LogEnvironment environment;
    environment.filter = variable("MORDAVINE_LOG");
    environment.style = variable("MORDAVINE_LOG_STYLE");
    environment.no_color = variable("NO_COLOR");
    environment.clicolor = variable("CLICOLOR");
    environment.clicolor_force = variable("CLICOLOR_FORCE");
    environment.term = variable("TERM");
    environment.ci = variable("CI");
    environment.stderr_is_terminal = ::isatty(STDERR_FILENO) == 1;
    return environment;
}

void init_logging() {
    init_logging_from(read_log_environment());
}

void init_logging_from(const LogEnvironment& environment) {
    std::vector<std::string> problems;
    LogFilter filter = LogFilter::from_variable(environment.filter, problems);
    for (const std::string& problem : problems) deliver("warning: " + problem + ", ignoring it\n");
    // Every line of the program has one target, so the filter's verdict on levels is fixed
    // now, and a call can be judged by one comparison.
    log_detail::program_level = filter.level_for(state().target);
    state().filter = std::move(filter);
    state().colour = decide_colour(environment);
}

bool decide_colour(const LogEnvironment& env) {
    if (env.style == "always") return true;
    if (env.style == "never") return false;
    if (non_empty(env.no_color)) return false;
    if (non_empty(env.clicolor_force)) return true;
    if (env.clicolor == "0") return false;
    if (!env.stderr_is_terminal) return false;
    if (env.term && *env.term != "dumb") return true;
    return (env.clicolor && *env.clicolor != "0") || env.ci.has_value();
}

void set_log_target(std::string_view target) {
    state().target = std::string(target);
    log_detail::program_level = state().filter.level_for(target);
}

std::string format_log_line(LogLevel level, std::string_view message, std::int64_t unix_seconds,
                            bool colour, std::string_view target) {
    const LevelLook& look = kLevelLooks.at(static_cast<std::size_t>(level));
    std::string line;
    line.reserve(message.size() + 48);
    append_styled(line, "[", kDim, colour);
    append_utc_time(line, unix_seconds);
    line += ' ';
    append_styled(line, look.word, look.style, colour);
    line.append(5 - look.word.size(), ' ');
    line += ' ';
    line += target;
    append_styled(line, "]", kDim, colour);
    line += ' ';
    append_message(line, message);
    line += '\n';
    return line;
}

LogSink set_log_sink(LogSink sink) {
    LogSink previous = std::move(state().sink);
    state().sink = std::move(sink);
    return previous;
}

void set_log_neighbour(const LogNeighbour* neighbour) {
    state().neighbour = neighbour;
}

LogClock set_log_clock(LogClock clock) {
    const LogClock previous = state().clock;
    state().clock = clock;
    return previous;
}

}  // namespace mordavine
