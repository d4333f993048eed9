// Errors travel as values. An Error carries the text the user sees, an optional
// cause (the error it wraps) and a kind for the few errors callers must recognise.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestil::base {

enum class ErrorKind {
  None,
  Cancelled,
  DeadlineExceeded,
  API,
  UnsafeStorageURL,
  TaskLocked,
  NotFound,
  Stalled,  // a body stopped moving (see http::Settings::stallTimeout)
  // The transport's verdicts, so callers can tell an outage from a refusal:
  NameLookup,          // the host name did not resolve
  ConnectFailed,       // refused, unreachable or timed out while connecting
  ConnectionLost,      // reset, cut or timed out after connecting
  CertificateRefused,  // the server's certificate was not trusted
};

// What a server said when it refused a request.
struct APIErrorInfo {
  int status = 0;
  std::string message;
  std::string code;
  // The wait the server asked for (Retry-After in seconds); -1 when it named none.
  int retryAfterSeconds = -1;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::None)
      : message_(std::move(message)), kind_(kind) {}

  // The text is `pattern` with "%w" replaced by the cause's text (Go's "%w"
  // convention, which the product's messages are written in). A pattern
  // without "%w" simply becomes the text, and the cause stays reachable.
  static Error wrap(std::string_view pattern, Error cause);
  // An error with its own text that keeps `cause` for is()/api() checks; used by
  // translation, where the text changes but callers still test the cause.
  static Error withCause(std::string message, Error cause);
  // A server's refusal; its text is "message（HTTP status，code）".
  static Error apiError(int status, std::string message, std::string code = {}, int retryAfterSeconds = -1);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // Looks through the cause chain.
  bool is(ErrorKind kind) const;
  const APIErrorInfo* api() const;
  // The "host:port" a transport failure happened with, looked for through the
  // cause chain; empty when none carries one. A person reads it to see which
  // address could not be reached.
  const std::string& endpoint() const;
  Error&& withEndpoint(std::string hostPort) &&;
  bool cancelled() const { return is(ErrorKind::Cancelled) || is(ErrorKind::DeadlineExceeded); }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::None;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const APIErrorInfo> api_;
  std::string endpoint_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::None) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> failWrap(std::string_view pattern, Error cause) {
  return std::unexpected<Error>(Error::wrap(pattern, std::move(cause)));
}

// printf-like "%s" substitution for the product's message patterns, in order.
std::string format(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace kestil::base
