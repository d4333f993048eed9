/*
 * A small blocking HTTP/1.1 server built on Boost.Beast, optionally over TLS, with one accept
 * thread and one thread per connection. Listener keeps a route table; each accepted socket goes to
 * connection(), which runs session() to read headers, fill a Request and dispatch it to the first
 * route whose method and whole-path regex match. A handler pulls the body through a BodyReader
 * only if it wants it, and any unread rest is drained so the connection can take the next request.
 * Responses are written by hand from memory or a file range, and stop() shuts sockets down to wake
 * blocked threads before joining them.
 */
#include "devserver/http_server.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <limits>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "base/ascii_case.h"
#include "devserver/platform.h"

namespace kestil::devserver::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Orders header names without regard to ASCII case, so lookups such as "content-length" find
// "Content-Length".
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return base::lessIgnoreCase(a, b);
}

std::string Request::headerValue(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// Setting an in-memory body drops any file body. The old Content-Type is erased first so exactly
// one remains.
void Response::setContent(std::string content, const std::string& type) {
  body = std::move(content);
  file.reset();
  headers.erase("Content-Type");
  headers.emplace("Content-Type", type);
}

std::string Response::headerValue(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

namespace {

constexpr size_t kBodyBlock = 1 << 20;     // request body pieces handed to handlers
constexpr int64_t kSendBlock = 4 << 20;    // response file blocks

// Value of one hex digit in either case, or -1 for any other character.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes text, keeping a '%' that is not followed by two hex digits as it is. '+' becomes
// a space only in query parts, not in the path. Example: "a%2Fb+c" gives "a/b c" as a query value
// and "a/b+c" as a path, so an encoded slash reaches route matching as a real '/'.
std::string decode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits on '&' and then on the first '='. Empty pairs are skipped, a key without '=' gets an
// empty value, and repeated keys are all kept. Example: "a=1&&b&a=2" yields a→"1", b→"" and a→"2".
void parseQuery(std::string_view q, std::multimap<std::string, std::string>& out) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.emplace(decode(key, true), decode(value, true));
  }
}

template <class Message>
void fillRequest(Request& req, const Message& msg) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string_view target(req.target);
  size_t q = target.find('?');
  req.path = decode(target.substr(0, q), false);
  if (q != std::string_view::npos) parseQuery(target.substr(q + 1), req.params);
  for (const auto& field : msg) req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
}

// Content-Length always states the full body length, even for HEAD or a body cut short, so a probe
// learns the size. It is left out for 1xx, 204 and 304 answers, and Connection: close is added
// when the connection will not be reused.
std::string headerBlock(const Response& res, int64_t length, bool keep) {
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(res.status)));
  std::string h = "HTTP/1.1 " + std::to_string(res.status) + " " + reason + "\r\n";
  for (const auto& [k, v] : res.headers) h += k + ": " + v + "\r\n";
  if (res.status >= 200 && res.status != 204 && res.status != 304)
    h += "Content-Length: " + std::to_string(length) + "\r\n";
  if (!keep) h += "Connection: close\r\n";
  h += "\r\n";
  return h;
}

// Writes up to `limit` bytes of a file body; returns the bytes written.
// Plain connections hand the copy to the kernel; TLS goes through a buffer.
template <class Stream>
int64_t writeFile(Stream& stream, int rawFd, const FileBody& f, int64_t limit) {
  // One buffer per thread, reused across responses; only the TLS branch uses it.
  thread_local std::vector<char> buf;
  int64_t sent = 0;
  bool reported = false;
  while (sent < limit) {
    const int64_t want = std::min(kSendBlock, limit - sent);
    // Accounted before the last block leaves, so whoever reads the final byte
    // already sees it in the figures.
    if (sent + want == f.length && f.report) {
      f.report(f.length);
      reported = true;
    }
    int64_t n;
    // Plain connections pass a raw descriptor for an in-kernel copy of up to 4 MiB per step. TLS
    // passes -1 and reads at most 1 MiB per step into the buffer.
    if (rawFd >= 0) {
      n = platform::sendFileRange(rawFd, f.file->get(), f.offset + sent, static_cast<size_t>(want));
    } else {
      buf.resize(kBodyBlock);
      n = platform::readAt(f.file->get(), buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(want)),
                           f.offset + sent);
      beast::error_code ec;
      if (n > 0) asio::write(stream, asio::buffer(buf.data(), static_cast<size_t>(n)), ec);
      if (ec) n = -1;
    }
    // A zero or failed read or write ends the body early.
    if (n <= 0) break;
    sent += n;
  }
  // report runs once per call: either before the last block or here with the count actually sent,
  // which can fall short of the length.
  if (!reported && f.report) f.report(sent);
  return sent;
}

// False when the connection must end (write failed or the body was cut).
template <class Stream>
bool writeResponse(Stream& stream, int rawFd, const Request& req, Response& res, bool keep) {
  // HEAD, 204 and 304 send headers only. cutAfter >= 0 sends fewer bytes than the announced
  // length; example: length 100 and cutAfter 40 send 40 bytes and return false, so the connection
  // ends.
  const int64_t length = res.file ? res.file->length : static_cast<int64_t>(res.body.size());
  const bool head = req.method == "HEAD" || res.status == 204 || res.status == 304;
  const int64_t limit = head ? 0 : (res.cutAfter >= 0 ? std::min(length, res.cutAfter) : length);
  const std::string h = headerBlock(res, length, keep);
  beast::error_code ec;
  if (!res.file) {
    std::array<asio::const_buffer, 2> out{asio::buffer(h), asio::buffer(res.body.data(), static_cast<size_t>(limit))};
    asio::write(stream, out, ec);
    return !ec && limit == (head ? 0 : length);
  }
  asio::write(stream, asio::buffer(h), ec);
  if (ec) {
    // When the header write fails, report still runs with 0 so the handler's accounting always
    // sees an outcome.
    if (res.file->report) res.file->report(0);
    return false;
  }
  return writeFile(stream, rawFd, *res.file, limit) == (head ? 0 : length);
}

// Feeds a chunked body through the parser, a block at a time.
template <class Stream, class Parser>
bool readChunked(Stream& stream, beast::flat_buffer& buffer, Parser& parser, std::vector<char>& block,
                 const Receiver& receive, bool& broken) {
  // Each pass points the buffer body at the whole block. After the read, body().size holds the
  // unused space, so the difference is the bytes decoded into the block; need_buffer only means
  // the block filled.
  while (!broken && !parser.is_done()) {
    parser.get().body().data = block.data();
    parser.get().body().size = block.size();
    beast::error_code ec;
    bhttp::read(stream, buffer, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    const size_t n = block.size() - parser.get().body().size;
    if (ec || (n > 0 && !receive(block.data(), n))) broken = true;
  }
  return !broken;
}

struct Route {
  std::string method;
  std::regex pattern;
  Handler handler;
};

}  // namespace

struct Listener::State {
  std::function<void(const Request&, Response&)> notFound;
  std::vector<Route> routes;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::ssl::context> tls;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};

  struct Connection {
    int fd = -1;  // -1 once its thread closes it
    bool done = false;
    std::thread thread;
  };
  std::mutex mu;  // guards `connections`
  std::map<uint64_t, Connection> connections;
  uint64_t nextId = 1;

  void acceptLoop();
  void reap();
  void connection(uint64_t id, tcp::socket socket);
  template <class Stream>
  void session(Stream& stream, int rawFd);
  void dispatch(Request& req, Response& res, const BodyReader* reader);
};

void Listener::State::dispatch(Request& req, Response& res, const BodyReader* reader) {
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  for (const Route& r : routes) {
    if (r.method != method || !std::regex_match(req.path, req.matches, r.pattern)) continue;
    r.handler(req, res, reader);
    return;
  }
  res.status = 404;
  if (notFound) notFound(req, res);
}

template <class Stream>
void Listener::State::session(Stream& stream, int rawFd) {
  // The header is capped at 64 KiB while the body limit is lifted, so large uploads are not
  // refused by the parser.
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  std::vector<char> block(kBodyBlock);
  while (!stopping) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(64 * 1024);
    beast::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec) return;
    Request req;
    fillRequest(req, parser.get());
    beast::error_code cont;
    // 100 Continue is sent before dispatch only when a body remains and the client asked for it; a
    // failed write marks the request broken.
    if (!parser.is_done() && beast::iequals(parser.get()[bhttp::field::expect], "100-continue"))
      asio::write(stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), cont);
    bool broken = static_cast<bool>(cont);
    // A body of known length is read straight from the socket in large pieces;
    // the parser only decodes chunked bodies.
    const auto declared = parser.content_length();
    uint64_t remaining = declared ? *declared : 0;
    BodyReader reader = [&](const Receiver& receive) {
      if (!declared) return readChunked(stream, buffer, parser, block, receive, broken);
      while (!broken && remaining > 0) {
        // Bytes already buffered behind the header are handed on first, straight from the flat
        // buffer and consumed afterwards. Only when the buffer is empty does it read from the
        // socket into block, never past the declared length.
        size_t n = std::min<uint64_t>(buffer.size(), remaining);
        const char* data = static_cast<const char*>(buffer.data().data());
        beast::error_code rec;
        if (n == 0) {
          n = stream.read_some(asio::buffer(block.data(), std::min<uint64_t>(block.size(), remaining)), rec);
          data = block.data();
        }
        remaining -= n;
        if (rec || !receive(data, n)) broken = true;
        if (data != block.data()) buffer.consume(n);
      }
      return !broken;
    };
    // Handlers receive a null reader when no body is left, so they can tell that case apart from
    // an empty read.
    const bool bodyLeft = declared ? remaining > 0 : !parser.is_done();
    Response res;
    dispatch(req, res, bodyLeft ? &reader : nullptr);
    // hangUp ends the connection with no answer at all.
    if (res.hangUp) return;
    // Any body the handler left unread is drained, so the next request on a kept-alive connection
    // is parsed from the right byte.
    if (!broken && (declared ? remaining > 0 : !parser.is_done())) reader([](const char*, size_t) { return true; });
    // The connection is reused only when the body was read cleanly, the client allows keep-alive,
    // no cut was requested and the listener is not stopping.
    const bool keep = !broken && parser.get().keep_alive() && res.cutAfter < 0 && !stopping;
    if (!writeResponse(stream, rawFd, req, res, keep) || !keep) return;
  }
}

void Listener::State::connection(uint64_t id, tcp::socket socket) {
  // A peer that went away must end the write with EPIPE, not end the process.
  platform::blockBrokenPipeOnThisThread();
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // The TLS stream borrows the socket and passes -1 as the descriptor, so writeFile goes through
  // its buffer instead of the kernel copy.
  if (tls) {
    asio::ssl::stream<tcp::socket&> stream(socket, *tls);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) session(stream, -1);
  } else {
    session(socket, socket.native_handle());
  }
  {
    // Setting done lets reap join this thread. Setting fd to -1 keeps stop() from shutting down a
    // socket this thread is about to close.
    std::lock_guard lk(mu);
    connections[id].fd = -1;
    connections[id].done = true;
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Joins connection threads that have ended (call with mu held; an ended
// thread no longer needs the lock).
void Listener::State::reap() {
  // Only threads that have set done are joined, so each join waits at most for the few steps left
  // after connection() released the lock.
  for (auto it = connections.begin(); it != connections.end();) {
    if (!it->second.done) {
      ++it;
      continue;
    }
    if (it->second.thread.joinable()) it->second.thread.join();
    it = connections.erase(it);
  }
}

void Listener::State::acceptLoop() {
  while (!stopping) {
    tcp::socket socket(io);
    beast::error_code ec;
    // accept blocks until a client arrives; stop() shuts down the acceptor to wake it, and
    // stopping is checked first so that wake-up is not taken for an error.
    acceptor->accept(socket, ec);
    if (stopping) return;
    // Other accept errors are skipped and the loop waits for the next client.
    if (ec) continue;
    std::lock_guard lk(mu);
    // Ended connections are joined lazily, whenever a new one arrives.
    reap();
    const uint64_t id = nextId++;
    Connection& c = connections[id];
    // The descriptor is recorded so stop() can shut the socket down and wake a thread blocked in a
    // read.
    c.fd = socket.native_handle();
    c.thread = std::thread([this, id, s = std::move(socket)]() mutable { connection(id, std::move(s)); });
  }
}

Listener::Listener(std::function<void(const Request&, Response&)> notFound) : s_(std::make_unique<State>()) {
  s_->notFound = std::move(notFound);
}

Listener::~Listener() { stop(); }

void Listener::route(const std::string& method, const std::string& pattern, Handler h) {
  // Routes are tried in the order added, and connection threads read the list without taking mu,
  // so routes are added before start().
  s_->routes.push_back({method, std::regex(pattern), std::move(h)});
}

// TLS is enabled only when a certificate path is given. The return value is the bound port, which
// is the one the system picked when port is 0.
base::Result<int> Listener::bind(const std::string& host, int port, const std::string& tlsCert,
                                 const std::string& tlsKey) {
  beast::error_code ec;
  if (!tlsCert.empty()) {
    s_->tls.emplace(asio::ssl::context::tls_server);
    s_->tls->use_certificate_chain_file(tlsCert, ec);
    if (!ec) s_->tls->use_private_key_file(tlsKey, asio::ssl::context::pem, ec);
    if (ec) return base::fail("cannot load the TLS certificate or key: " + ec.message());
  }
  tcp::resolver resolver(s_->io);
  // The service is parsed as a number, and the first resolved endpoint is used.
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return base::fail("cannot resolve " + host + ": " + ec.message());
  const tcp::endpoint at = found.begin()->endpoint();
  tcp::acceptor& a = s_->acceptor.emplace(s_->io);
  a.open(at.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    s_->acceptor.reset();
    return base::fail(ec.message());
  }
  return static_cast<int>(a.local_endpoint().port());
}

void Listener::start() {
  // Does nothing without a bound acceptor or when the accept thread is already running.
  if (!s_->acceptor || s_->acceptThread.joinable()) return;
  s_->stopping = false;
  s_->acceptThread = std::thread([this] { s_->acceptLoop(); });
}

void Listener::stop() {
  s_->stopping = true;
  if (s_->acceptor) platform::shutdownSocket(s_->acceptor->native_handle());
  if (s_->acceptThread.joinable()) s_->acceptThread.join();
  // Threads are moved out under mu and joined after releasing it, because each connection thread
  // takes mu as it ends; joining while holding the lock would deadlock.
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(s_->mu);
    for (auto& [id, c] : s_->connections) {
      if (c.fd >= 0) platform::shutdownSocket(c.fd);
      threads.push_back(std::move(c.thread));
    }
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  // The emptied entries are cleared and the acceptor is closed last, so bind must run again before
  // another start().
  std::lock_guard lk(s_->mu);
  s_->connections.clear();
  if (s_->acceptor) {
    beast::error_code ec;
    s_->acceptor->close(ec);
    s_->acceptor.reset();
  }
}

}  // namespace kestil::devserver::http
