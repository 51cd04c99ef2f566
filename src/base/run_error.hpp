// RunError: the one error value of a run, and Result<T>, a value or a RunError.
// Invariant: only the message is ever shown to the user; the cause is kept for diagnostics.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace mordavine {

class RunError {
  public:
    // A message text, shown as it is.
    static RunError from_message(std::string message);
    // An operating-system error: the system's text for errnum, " (os error ", errnum, ")".
    static RunError from_os_error(int errnum);
    // An operating-system error that carries no number, such as a write accepted with zero bytes.
    static RunError from_os_text(std::string text);
    // An underlying error under a context: the context alone is the message.
    static RunError with_context(std::string context, RunError cause);

    const std::string& message() const { return message_; }
    const RunError* cause() const { return cause_.get(); }
    // The error number of an operating-system error, 0 for every other kind.
    int os_errno() const { return errno_; }

  private:
    RunError(std::string message, int errnum, std::shared_ptr<const RunError> cause)
        : message_(std::move(message)), errno_(errnum), cause_(std::move(cause)) {}

    std::string message_;
    int errno_ = 0;
    std::shared_ptr<const RunError> cause_;
};

// The text of an operating-system error: strerror's message, " (os error ", errnum, ")".
std::string os_error_text(int errnum);

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(RunError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const RunError& error() const { return std::get<1>(state_); }

  private:
    std::variant<T, RunError> state_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(RunError error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const RunError& error() const { return *error_; }

  private:
    std::optional<RunError> error_;
};

using Status = Result<void>;

}  // namespace mordavine
