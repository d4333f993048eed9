// The loopback HTTP server behind the window's activation endpoint. Every
// connection carries one request and is read under deadlines for the whole
// header and the whole request (not for each read), all connections are read
// side by side on one worker, and connections that have not yet shown their
// credentials are the first to go when too many are open, so idle or slow
// local clients never hold up a hand-over that carries the token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestil::clientwindow {

struct ActivationLimits {
  std::chrono::milliseconds header{2000};   // from accept to the end of the header
  std::chrono::milliseconds request{3000};  // from accept to the end of the body
  std::chrono::milliseconds write{3000};    // for the answer
  uint32_t headerBytes = 4096;
  uint64_t bodyBytes = 16384;
  // Connections still reading their header; the oldest is dropped for a newer one.
  size_t unadmitted = 32;
};

struct ActivationHead {
  std::string method;
  std::string path;  // the request target before any query
  bool hasOrigin = false;
  std::string authorization;
};

struct ActivationReply {
  int status = 0;
  std::string text;  // empty: no body
};

class ActivationServer {
 public:
  // Decides on the header alone: a reply refuses the request before its body
  // is read; none admits it.
  using Admit = std::function<std::optional<ActivationReply>(const ActivationHead&)>;
  // Answers an admitted request from its whole body; nullopt stands for a
  // body over the limit or cut short in a way the parser refused.
  using Handle = std::function<ActivationReply(std::optional<std::string_view> body)>;

  struct Impl;
  explicit ActivationServer(std::unique_ptr<Impl> impl);
  ~ActivationServer();
  ActivationServer(const ActivationServer&) = delete;
  ActivationServer& operator=(const ActivationServer&) = delete;

  int port() const;
  // Serves on a worker of its own until stop().
  void start();
  // Closes every connection and ends the worker; later calls do nothing.
  void stop();

 private:
  std::unique_ptr<Impl> impl_;
};

// Listens on 127.0.0.1 with a port the system chooses. Both functions run on
// the server's worker and must not block.
base::Result<std::unique_ptr<ActivationServer>> listenForActivations(ActivationLimits limits, ActivationServer::Admit admit,
                                                                     ActivationServer::Handle handle);

}  // namespace kestil::clientwindow
