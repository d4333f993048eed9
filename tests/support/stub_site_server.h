// A published folder served by a loopback stub, so a test can hand the
// folder download any manifest at all: paths no publisher makes, sizes no
// file has, names that repeat. Files are served as the reference service
// serves them (HEAD with length, ETag and digest; ranged GETs), or as a
// careless one does: without a digest, or with bytes the manifest's checksum
// does not match.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "stub_http_server.h"

namespace kestil::testsupport {

class StubSite {
 public:
  StubSite() : server_([this](StubServer&, StubServer::Request& r) { answer(r); }) {}

  std::string url() const { return server_.url(); }
  std::string link() const { return url() + "/sites/st_stubsite/"; }

  // How a file is served, when not as the reference service serves it.
  struct Serving {
    bool digest = true;              // send Repr-Digest
    std::optional<std::string> body;  // bytes sent instead of the manifest's
  };

  // A file the stub serves as "/d/" + id; returns its manifest entry.
  nlohmann::json file(const std::string& path, const std::string& id, const std::string& bytes) {
    return file(path, id, bytes, Serving{});
  }
  nlohmann::json file(const std::string& path, const std::string& id, const std::string& bytes,
                      const Serving& serving) {
    {
      std::lock_guard lock(mu_);
      bodies_[id] = serving.body.value_or(bytes);
      if (serving.digest) {
        noDigest_.erase(id);
      } else {
        noDigest_.insert(id);
      }
    }
    return {{"path", path},
            {"downloadUrl", url() + "/d/" + id},
            {"checksum", "sha256 " + base::base64Encode(base::bytesOf(base::sha256(bytes)))},
            {"size", bytes.size()}};
  }

  void setFiles(const nlohmann::json& files) { setManifest({{"status", "ready"}, {"files", files}}); }
  void setManifest(const nlohmann::json& manifest) {
    std::lock_guard lock(mu_);
    manifest_ = manifest.dump();
  }

  // Every file request waits this long before it is answered, so a client
  // can be stopped in the middle of a folder.
  void setDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delay_ = delay;
  }

  // Serves `bytes` for `id` while the manifest entry keeps what file() gave:
  // a server whose file does not match its own list.
  void serveInstead(const std::string& id, const std::string& bytes) {
    std::lock_guard lock(mu_);
    bodies_[id] = bytes;
  }
  // Leaves out "Repr-Digest" for every file, so only the manifest's checksum
  // vouches for one.
  void withoutDigests() {
    std::lock_guard lock(mu_);
    digests_ = false;
  }
  // Marks `id` as an envelope, as a sealed upload is served.
  void sealed(const std::string& id) {
    std::lock_guard lock(mu_);
    sealed_.insert(id);
  }
  // Runs before a ranged GET of a file is answered, off the stub's lock: the
  // moment a user's action lands in the middle of a download.
  void beforeFileBody(std::function<void(const std::string& id)> hook) {
    std::lock_guard lock(mu_);
    beforeBody_ = std::move(hook);
  }

  // Requests for files ("/d/...") answered so far.
  int fileRequests() {
    std::lock_guard lock(mu_);
    return fileRequests_;
  }

 private:
  void answer(StubServer::Request& r) {
    std::unique_lock lock(mu_);
    if (r.path.starts_with("/api/sites/")) {
      const std::string body = manifest_;
      lock.unlock();
      StubServer::send(r, StubServer::head(200, {{"Content-Type", "application/json"}}, std::ssize(body)) + body);
      return;
    }
    auto it = r.path.starts_with("/d/") ? bodies_.find(r.path.substr(3)) : bodies_.end();
    if (it == bodies_.end()) {
      lock.unlock();
      StubServer::send(r, StubServer::head(404, {}, 0));
      return;
    }
    ++fileRequests_;
    const std::string bytes = it->second;
    const bool digest = digests_ && !noDigest_.contains(r.path.substr(3));
    const bool sealed = sealed_.contains(r.path.substr(3));
    auto hook = beforeBody_;
    const auto delay = delay_;
    lock.unlock();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    const std::string size = std::to_string(bytes.size());
    std::vector<std::pair<std::string, std::string>> fields{
        {"ETag", "\"" + r.path.substr(3) + "\""},
        {"Kestil-Parallel-Ranges", "true"}};
    if (digest) fields.emplace_back("Repr-Digest", "sha-256=:" + base::base64Encode(base::bytesOf(base::sha256(bytes))) + ":");
    if (sealed) fields.emplace_back("Kestil-Client-Encryption", "password-v1");
    if (r.method == "HEAD") {
      StubServer::send(r, StubServer::head(200, fields, std::ssize(bytes)));
      return;
    }
    if (hook) hook(r.path.substr(3));
    const std::string range = r.header("range");  // "bytes=A-B"
    const size_t a = std::strtoull(range.c_str() + 6, nullptr, 10);
    const size_t b = std::strtoull(range.c_str() + range.find('-') + 1, nullptr, 10);
    const std::string body = bytes.substr(a, b - a + 1);
    fields.emplace_back("Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + size);
    StubServer::send(r, StubServer::head(206, fields, std::ssize(body)) + body);
  }

  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::set<std::string> noDigest_;
  bool digests_ = true;
  std::set<std::string> sealed_;
  std::function<void(const std::string&)> beforeBody_;
  std::chrono::milliseconds delay_{0};
  std::string manifest_ = R"({"status":"ready","files":[]})";
  int fileRequests_ = 0;
  StubServer server_;  // last: stopped before the rest goes
};

}  // namespace kestil::testsupport
