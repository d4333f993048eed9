// The service's HTTP/1.1 listener: Boost.Beast parses requests and reads bodies
// in large pieces, one thread per connection, and file bodies go out with
// sendfile on plain connections. Handlers see plain request and response
// values and pull a request body through a reader when they want it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace kestil::devserver::http {

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseLess>;

struct Request {
  std::string method;  // "HEAD" requests reach the GET routes with this kept
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded
  std::multimap<std::string, std::string> params;  // decoded query
  Headers headers;
  std::string remoteAddr;
  std::smatch matches;  // of the route pattern against `path`

  bool hasHeader(const std::string& name) const { return headers.contains(name); }
  std::string headerValue(const std::string& name) const;
  bool hasParam(const std::string& name) const { return params.contains(name); }
  std::string param(const std::string& name) const;
};

// Receives one piece of a request body; false stops reading.
using Receiver = std::function<bool(const char* data, size_t n)>;
// Feeds the whole remaining body to the receiver; false when the body could
// not be read in full (the connection is then closed).
using BodyReader = std::function<bool(const Receiver&)>;

// A response body taken from a file, so large objects never pass through memory.
struct FileBody {
  std::shared_ptr<base::Fd> file;
  int64_t offset = 0;
  int64_t length = 0;
  // Told the byte count once: the full length just before the block that ends
  // the body goes out, otherwise what was written when the body stops early.
  std::function<void(int64_t)> report;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<FileBody> file;  // instead of `body`
  // Non-negative: the connection is closed after this many body bytes, with
  // the full length still announced (a dropped connection, for tests).
  int64_t cutAfter = -1;
  // The connection is closed without writing anything (a peer that vanished).
  bool hangUp = false;

  void setContent(std::string content, const std::string& type);
  std::string headerValue(const std::string& name) const;
};

using Handler = std::function<void(Request&, Response&, const BodyReader*)>;

class Listener {
 public:
  // `notFound` fills the answer to a request no route matches.
  explicit Listener(std::function<void(const Request&, Response&)> notFound);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Routes are matched in the order added; `pattern` must match the whole path.
  void route(const std::string& method, const std::string& pattern, Handler h);
  // Binds host:port (port 0 picks one) and returns the port; with a
  // certificate and key, connections speak TLS.
  base::Result<int> bind(const std::string& host, int port, const std::string& tlsCert, const std::string& tlsKey);
  // Accepts on a thread of its own until stop().
  void start();
  // Closes the listening socket and every connection and joins their threads.
  void stop();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace kestil::devserver::http
