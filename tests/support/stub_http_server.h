// A loopback HTTP/1.1 server whose answers a test writes byte for byte, so it
// can do what no sound server does: stop in the middle of a body, or never
// read the body it is sent. One connection per request ("Connection: close").
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestil::testsupport {

class StubServer {
 public:
  struct Request {
    std::string method;
    std::string path;  // the request target as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;  // what has been read of the body so far
    int fd = -1;

    std::string header(const std::string& lowerName) const {
      auto it = headers.find(lowerName);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  using Handler = std::function<void(StubServer&, Request&)>;

  explicit StubServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive window, inherited by every connection, so a body that
    // is not read stops the sender after a few kilobytes instead of
    // megabytes of socket buffers.
    int window = 16 << 10;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~StubServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    released_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }

  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Writes all of `bytes`; false once the peer has gone.
  static bool send(const Request& req, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(req.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // A status line, the given fields, Content-Length and "Connection: close".
  static std::string head(int status, const std::vector<std::pair<std::string, std::string>>& fields,
                          int64_t contentLength) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [k, v] : fields) out += k + ": " + v + "\r\n";
    return out + "Content-Length: " + std::to_string(contentLength) + "\r\nConnection: close\r\n\r\n";
  }

  // Reads the request body up to its Content-Length into req.body.
  static bool readBody(Request& req) {
    const size_t want = static_cast<size_t>(std::atoll(req.header("content-length").c_str()));
    char buf[65536];
    while (req.body.size() < want) {
      ssize_t n = ::recv(req.fd, buf, std::min(sizeof buf, want - req.body.size()), 0);
      if (n <= 0) return false;
      req.body.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Holds the connection open and silent until the server is destroyed.
  void stall() {
    std::unique_lock lock(mu_);
    released_.wait(lock, [&] { return stopping_; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    Request req;
    req.fd = fd;
    if (readHead(req)) handler_(*this, req);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  static bool readHead(Request& req) {
    std::string data;
    char buf[4096];
    size_t end = std::string::npos;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(req.fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    req.body = data.substr(end + 4);
    std::string_view head(data.data(), end);
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.find(' ', sp1 + 1);
    req.method = std::string(line.substr(0, sp1));
    req.path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      std::string_view field = head.substr(0, eol);
      size_t colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(field.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers[name] = std::string(value);
    }
    return true;
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::vector<std::thread> connections_;  // guarded by mu_ while accepting
};

}  // namespace kestil::testsupport
