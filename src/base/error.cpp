/*
 * Builds and inspects the Error values of base/error.h. The factories hang a cause or server
 * details off shared read-only pointers, so copies of an Error share one chain. The lookups walk
 * that chain from the outermost error inward and answer from the first error that matches; format
 * fills the product's message patterns.
 */
#include "base/error.h"

namespace kestil::base {

Error Error::wrap(std::string_view pattern, Error cause) {
  std::string text(pattern);
  // Only the first "%w" is replaced: with cause text "timeout", "upload: %w" becomes "upload:
  // timeout".
  if (auto at = text.find("%w"); at != std::string::npos) text.replace(at, 2, cause.message());
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::withCause(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::apiError(int status, std::string message, std::string code, int retryAfterSeconds) {
  // With status 404 and no code the text ends in "（HTTP 404）"; a code follows the status after the
  // comma.
  std::string text = message + "（HTTP " + std::to_string(status) + (code.empty() ? "" : "，" + code) + "）";
  Error e(std::move(text), ErrorKind::API);
  e.api_ = std::make_shared<const APIErrorInfo>(APIErrorInfo{status, std::move(message), std::move(code), retryAfterSeconds});
  return e;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

const APIErrorInfo* Error::api() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->api_) return e->api_.get();
  }
  return nullptr;
}

const std::string& Error::endpoint() const {
  static const std::string none;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (!e->endpoint_.empty()) return e->endpoint_;
  }
  return none;
}

// Callable only on an rvalue, and it returns a reference to the same object, so the result must be
// moved from within the expression that made the temporary.
Error&& Error::withEndpoint(std::string hostPort) && {
  endpoint_ = std::move(hostPort);
  return std::move(*this);
}

std::string format(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(pattern.size() + 16);
  auto next = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      char c = pattern[i + 1];
      // When the arguments run out, the marker stays as written: format("%s of %d", {"3"}) yields
      // "3 of %d". A '%' at the very end is copied.
      if ((c == 's' || c == 'd' || c == 'v') && next != args.end()) {
        out.append(*next++);
        ++i;
        continue;
      }
      if (c == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
    }
    out.push_back(pattern[i]);
  }
  return out;
}

}  // namespace kestil::base
