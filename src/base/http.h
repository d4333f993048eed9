// The one HTTP client every server and storage request goes through.
//
// Bodies stream both ways: a request body comes from a buffer or a reader, and
// the response body reaches a sink piece by piece, so nothing here holds a whole
// download in memory. A response of any status is a success at this level,
// redirects included (they are never followed); only transport failures,
// time limits and cancellation are errors.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/rate_limit.h"

namespace kestil::base::http {

struct Settings {
  // Time to establish the TCP (and TLS) connection.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(15);
  // TCP keep-alive idle time and probe interval; zero turns probes off.
  std::chrono::milliseconds keepAlive = std::chrono::seconds(30);
  // From the end of sending the request to the end of the response header.
  // The body may then take as long as it takes. Zero means no limit.
  std::chrono::milliseconds responseHeaderTimeout = std::chrono::seconds(45);
  // How long a request body being sent or a response body being received may
  // go without moving a single byte before the request fails with
  // ErrorKind::Stalled. A server that sends its headers and then nothing
  // would otherwise hold the request until it is cancelled. Zero means no
  // limit.
  std::chrono::milliseconds stallTimeout = std::chrono::seconds(60);
  // Idle connections kept per scheme, host and port; there is no overall limit.
  int maxIdlePerHost = 16;
};

// Header fields in the order they were given or received; names keep their case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of the field `name`, matched without regard to letter case.
std::optional<std::string> header(const Headers& headers, std::string_view name);
// Every value of the field `name`, in order.
std::vector<std::string> headerValues(const Headers& headers, std::string_view name);

// Fills `buf` with at most `size` bytes of request body; 0 means the end.
using BodyReader = std::function<Result<size_t>(char* buf, size_t size)>;

struct Request {
  std::string method = "GET";  // sent upper-cased
  std::string url;
  // Sent as given, after the Host line. Content-Length and Transfer-Encoding
  // are ignored here: the body below decides the framing.
  Headers headers;
  // A body from memory; it must outlive send(). Used when `reader` is empty.
  std::string_view body;
  // A streamed body. With contentLength >= 0 exactly that many bytes are sent
  // (a reader that ends sooner fails the request); a negative length sends
  // the body chunked.
  BodyReader reader;
  int64_t contentLength = -1;
  // Speed limits the body's bytes pass through on their way out and in,
  // shared by every request of one transfer; empty: no limit.
  std::shared_ptr<RateLimiter> sendLimit;
  std::shared_ptr<RateLimiter> receiveLimit;
};

struct Response {
  int status = 0;
  std::string reason;  // the status line's reason phrase; may be empty
  Headers headers;     // of the final response (interim 1xx answers are skipped)
  // The handler declined (the rest of) the body. The connection was dropped
  // rather than drained; this is not an error.
  bool stoppedEarly = false;
};

// A Response together with the first bytes of its body.
struct BodyResponse : Response {
  std::string body;
  // The body was longer than the limit and was cut there.
  bool truncated = false;
};

struct ResponseHandler {
  // Called once, when the whole response header has arrived. Returning false
  // leaves the body unread. Empty: the body is read.
  std::function<bool(const Response&)> onHeaders;
  // Called with each piece of the body in order. Returning false stops the
  // transfer at once. Empty: the body is read and discarded (which lets the
  // connection be reused).
  std::function<bool(std::string_view)> onBody;
};

// Proxies come from the environment as it is when the client is built:
// http_proxy or HTTP_PROXY for http addresses (only the lower-case name when
// REQUEST_METHOD says we run under CGI), https_proxy or HTTPS_PROXY for https,
// all_proxy or ALL_PROXY for both, no_proxy or NO_PROXY for exceptions.
// Loopback hosts (localhost, 127.0.0.0/8, ::1) are never proxied.
// Nothing is added to a request beyond Host and the body's framing: no
// Accept, Expect, User-Agent, Accept-Encoding or cookies, and bodies arrive
// exactly as sent (never decompressed).
class Client {
 public:
  explicit Client(Settings settings = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and streams the answer into `handler`. Safe to call from
  // several threads at once. Errors: the context's own error when it ends
  // first (so callers can test ErrorKind::Cancelled / DeadlineExceeded), a
  // reader's error as the reader returned it, otherwise a transport error
  // whose text names the method, the address and what went wrong.
  Result<Response> send(const Context& ctx, const Request& request, const ResponseHandler& handler = {});

  // Sends one request and keeps at most `limit` bytes of the body; a longer
  // body is cut there (truncated, stoppedEarly) without reading the rest.
  Result<BodyResponse> fetch(const Context& ctx, const Request& request, size_t limit);

  const Settings& settings() const { return settings_; }

  struct Impl;

 private:
  Settings settings_;
  std::unique_ptr<Impl> impl_;
};


}  // namespace kestil::base::http
