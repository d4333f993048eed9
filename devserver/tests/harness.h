// One in-process devserver per test, on port 0 with a temporary data folder.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devserver/crypto.h"
#include "devserver/server.h"

namespace kestil::devserver::test {

using json = nlohmann::json;
namespace fs = std::filesystem;

// mkdtemp fills in the X's with a unique suffix and creates the folder. If that fails, an empty
// path is returned.
inline fs::path tempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kestil-devserver-test-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  return made ? fs::path(made) : fs::path();
}

// Builds the checksum text: "sha256 " followed by the base64 SHA-256 digest.
inline std::string checksum(const std::string& data) { return "sha256 " + crypto::base64(crypto::sha256(data)); }

// Returns n bytes that depend only on n and seed, so tests can rebuild the expected data. Each
// step is a 32-bit linear congruential update, wrapping modulo 2^32, and each byte is the top 8
// bits of the new state.
inline std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A missing response gives a null json. With exceptions off, a body that is not JSON gives a
// discarded value rather than throwing.
inline json body(const httplib::Result& r) {
  if (!r) return json();
  return json::parse(r->body, nullptr, false);
}

class DevServer {
 public:
  // The harness deletes the folder on destruction only when it made the folder itself. A folder
  // passed in by the caller is kept.
  explicit DevServer(bool hooks = true, fs::path dir = {}) : dir_(dir.empty() ? tempDir() : dir), owned_(dir.empty()) {
    start(hooks);
  }
  ~DevServer() {
    // The server is stopped before the folder is removed so that it no longer holds files inside
    // it.
    server_.reset();
    if (owned_) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  void start(bool hooks = true) {
    Options o;
    o.dataDir = dir_;
    o.testHooks = hooks;
    // Server threads may log mail while the test thread reads the log, so both sides take mu_.
    o.mailLog = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      mails_.emplace_back(line);
    };
    server_ = std::make_unique<Server>(o);
    auto ends = server_->start();
    // ASSERT_TRUE returns only from start, and the test goes on with ends_ unset, so a failed
    // start shows up as later request failures as well.
    ASSERT_TRUE(ends.has_value()) << ends.error().message();
    ends_ = *ends;
  }
  // Restarts on the same folder, so tests can check that state persists across a restart.
  void restart() {
    server_.reset();
    start();
  }
  Server& server() { return *server_; }
  const Endpoints& ends() const { return ends_; }
  const fs::path& dir() const { return dir_; }
  // Returns a copy taken under the lock, so the caller can read it while the server keeps logging.
  std::vector<std::string> mails() {
    std::lock_guard lk(mu_);
    return mails_;
  }
  std::unique_ptr<httplib::Client> api() const { return client(ends_.apiURL); }
  std::unique_ptr<httplib::Client> storage() const { return client(ends_.storageURL); }
  static std::unique_ptr<httplib::Client> client(const std::string& url) {
    auto c = std::make_unique<httplib::Client>(url);
    // Waits up to 20 seconds for a read and leaves compressed bodies as they are, so tests compare
    // the exact bytes sent.
    c->set_read_timeout(20, 0);
    c->set_decompress(false);
    return c;
  }

  // Signs in and returns an API key.
  std::string apiKey(const std::string& email = "user@example.com") {
    // Runs the code sign-in and key creation in order. A failure after the first request is not
    // asserted; it shows up as an empty returned key.
    auto c = api();
    auto r = c->Post("/api/auth/request-code", json{{"email", email}}.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200);
    std::string code = server_->mailedCode(email);
    r = c->Post("/api/auth/verify-code", json{{"email", email}, {"code", code}}.dump(), "application/json");
    std::string token = body(r).value("token", "");
    r = c->Post("/api/account/api-keys", {{"Authorization", "Bearer " + token}},
                json{{"name", "Kestil Vo Windows"}}.dump(), "application/json");
    return body(r)["apiKey"].value("key", "");
  }

  // Seeds a finished file through the hook; returns its ID.
  std::string seed(const std::string& data, const std::string& query = "name=a.bin") {
    // Sends the data as the file body, with the options given in the query string. A refused seed
    // is reported through EXPECT and returns an empty ID.
    auto r = api()->Put("/_test/files?" + query, data, "application/octet-stream");
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
    return body(r).value("id", "");
  }

 private:
  fs::path dir_;
  bool owned_;
  std::unique_ptr<Server> server_;
  Endpoints ends_;
  std::mutex mu_;
  std::vector<std::string> mails_;
};

}  // namespace kestil::devserver::test
