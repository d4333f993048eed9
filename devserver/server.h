// kestil-devserver: a local stand-in for the Kestil service (API server plus object
// storage on a second origin), strict enough that client mistakes show up in tests.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kestil::devserver {

struct Options {
  std::filesystem::path dataDir;             // required; created 0700 when missing
  std::string listen = "127.0.0.1:0";         // API origin
  std::string storageListen = "127.0.0.1:0";  // object storage origin
  std::string tlsCert;                        // both set: both origins speak HTTPS
  std::string tlsKey;
  bool testHooks = false;  // enables the /_test/ endpoints
  // Receives the "mailed" messages (sign-in codes, notices), one line each.
  // Empty: they go to standard output.
  std::function<void(std::string_view)> mailLog;
};

struct Endpoints {
  int apiPort = 0;
  int storagePort = 0;
  std::string apiURL;      // e.g. "http://127.0.0.1:41234"
  std::string storageURL;  // e.g. "http://127.0.0.1:41235"
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the data folder, binds both ports and serves on background threads.
  base::Result<Endpoints> start();
  // Stops serving and waits for the worker threads; safe to call twice.
  void stop();
  const Endpoints& endpoints() const;

  // In-process equivalents of the test hooks, usable with or without testHooks.
  // Latest unexpired code mailed to `email`, or empty.
  std::string mailedCode(const std::string& email) const;
  // Merges `flags` into the capability switches (same keys as PUT /_test/flags);
  // returns an error text for unknown keys or wrong types, else empty.
  std::string setFlags(const nlohmann::json& flags);
  nlohmann::json flags() const;
  // Adds one fault (same shape as POST /_test/faults); returns its id, or -1 and
  // fills `error`.
  int addFault(const nlohmann::json& fault, std::string* error = nullptr);
  void clearFaults();
  // The fault table with its counters (same shape as GET /_test/faults).
  nlohmann::json faults() const;
  // The request log (same shape as GET /_test/requests).
  nlohmann::json requests() const;
  void clearRequests();
  // Queues the plan for the next interpretation request.
  void queuePlan(const nlohmann::json& plan);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestil::devserver
