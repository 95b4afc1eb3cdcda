// Error values and Result<T>.
//
// An Error is a message, a kind that callers may test for, an optional numeric code (an HTTP
// status, an errno or a Windows error) and an optional cause. Wrapping keeps the cause inspectable:
// the message of `wrap("read config", e)` is "read config: " + e.message(), and `is(kind)` looks
// through the whole chain. Errors are cheap to copy (the cause is shared) and immutable, so they
// may be handed between threads freely.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace wendlo {

enum class ErrorKind {
  Other,
  NotFound,    // a file or entry that does not exist
  Canceled,    // the context was cancelled
  Deadline,    // the context's deadline passed, or a time limit fired
  HttpStatus,  // a reply outside the success range; code() holds the status
  Exceeded,    // a size limit was exceeded
  Escape,      // a path left the folder it must stay in
  Decode,      // input that does not parse
  Io,          // an operating-system call failed; code() holds its error number
  Invalid,     // input refused by a rule (a setting out of range, a malformed address)
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other, long long code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  // An error whose message is "<prefix>: <cause's message>", keeping the cause and its kind.
  static Error wrap(std::string_view prefix, const Error& cause) {
    return wrapWithMessage(fmt::format("{}: {}", prefix, cause.message_), cause);
  }
  // Like wrap, but the whole message is given (for formats where the cause is not at the end).
  static Error wrapWithMessage(std::string message, const Error& cause) {
    Error e(std::move(message), cause.kind_, cause.code_);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  // The whole of the outside text whose shortened form the message shows, for the kinds that keep
  // it (the reply body of an HttpStatus error). Wrapping leaves it with the cause.
  Error withDetail(std::string detail) const {
    Error e = *this;
    e.detail_ = std::move(detail);
    return e;
  }
  const std::string& detail() const { return detail_; }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  long long code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool is(ErrorKind k) const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->kind_ == k) return true;
    }
    return false;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  long long code_ = 0;
  std::string detail_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace wendlo

template <>
struct fmt::formatter<wendlo::Error> : fmt::formatter<std::string_view> {
  auto format(const wendlo::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
