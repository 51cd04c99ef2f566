// A terminal line's erasure by a terminating signal: SIGINT, SIGTERM, SIGHUP or SIGQUIT while the
// line is shown blank it, then the signal takes its own course, so the shell starts on a clean
// line. Invariant: the handlers are installed only while a SignalErasure exists (one at a time),
// and a handler writes only constant bytes, over every column the line can show at that moment.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace mordavine {

// The signals whose own action ends the process (or whose handler, found installed, may).
inline constexpr int kErasingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

class SignalErasure {
  public:
    // Installs the handlers for a line on fd, drawn on this thread. A signal found ignored stays
    // ignored: whoever started the process wanted it so.
    explicit SignalErasure(int fd);
    // Puts back the dispositions found.
    ~SignalErasure();
    SignalErasure(const SignalErasure&) = delete;
    SignalErasure& operator=(const SignalErasure&) = delete;

    // Brackets each write of the line's bytes: `during` covers every column the line can show
    // while they are written, `after` those it shows once they are. False (write nothing) once a
    // signal has erased the line: it is never drawn again.
    bool begin_write(std::size_t during);
    void end_write(std::size_t after);
    // Whether a signal has erased the line; only where a handler found installed let the process
    // go on can anybody see this turn true.
    bool closed() const;

  private:
    std::uint64_t writing_ = 0;  // the columns announced by the last begin_write
};

// The bytes that erase `columns` columns: a carriage return, a blank for each, a carriage
// return. Async-signal-safe: several write(2) calls from constant memory.
void write_erasure(int fd, std::size_t columns);

}  // namespace mordavine
