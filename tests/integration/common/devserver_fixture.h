// A reference service in the test process, with a fresh data folder, and an
// engine pointed at it from a throw-away configuration folder.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>

#include <filesystem>
#include <memory>

#include "client/core/engine.h"
#include "devserver/server.h"
#include "engine_doors.h"
#include "temp_home.h"

namespace kestil::testsupport {

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options o;
    o.dataDir = home.root() + "/devserver";
    o.testHooks = true;
    o.mailLog = [](std::string_view) {};
    server = std::make_unique<devserver::Server>(o);
    auto ends = server->start();
    ASSERT_TRUE(ends) << ends.error().message();
    api = ends->apiURL;
    storage = ends->storageURL;
    client::Config cfg = client::LoadConfig().value();
    cfg.Language = "zh-CN";
    cfg.Server = api;
    engine = client::Engine::New(cfg);
    engine.setFrontEnd(client::makeFrontEnd(
        [this](const client::Event& e) {
          {
            std::lock_guard lock(eventsMu);
            events.push_back(e);
          }
          if (onEvent) onEvent(e);
        },
        [this](const base::Context&, const client::Prompt& q) -> base::Result<std::string> {
          // A person confirming a new password types the one they just
          // typed; a test that is about the confirmation answers it itself.
          if (typeConfirmations && q.label == "再次输入密码以确认") {
            ++confirmations;
            return lastPassword;
          }
          asked.emplace_back(q.label, q.hidden());
          askedKinds.push_back(q.kind);
          if (q.kind == client::PromptKind::Code && answers.empty()) return server->mailedCode(lastEmail);
          if (answers.empty()) return base::fail("EOF");
          std::string a = answers.front();
          answers.erase(answers.begin());
          if (q.kind == client::PromptKind::Password) lastPassword = a;
          return a;
        },
        [this](const base::Context& c, std::chrono::nanoseconds d) -> base::Status {
          {
            std::lock_guard lock(eventsMu);
            waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
          }
          if (waitWith) return waitWith(c, d);
          return fastWaits ? c.err() : c.wait(d);
        }));
  }

  void TearDown() override {
    // A fresh client drops the kept-alive connections, so the server never
    // waits for them when it stops.
    testsupport::setHTTP(engine, std::make_shared<base::http::Client>());
    if (server) server->stop();
  }

  client::Config cfg() const { return engine.config(); }
  void edit(const std::function<void(client::Config&)>& change) {
    ASSERT_TRUE(testsupport::editConfig(engine, change));
  }
  // Changes the profile of the engine's server, in memory and in config.json.
  void editProfile(const std::function<void(client::Profile&)>& change) {
    edit([&, server = engine.server()](client::Config& c) { change(c.profileFor(server)); });
  }

  // Requests the service received, optionally only those whose path starts with `prefix`.
  std::vector<nlohmann::json> received(std::string_view prefix = "", std::string_view origin = "") const {
    std::vector<nlohmann::json> out;
    const nlohmann::json log = server->requests();
    for (const auto& r : log["requests"]) {
      if (!origin.empty() && r["origin"] != origin) continue;
      if (r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

  static std::optional<std::string> headerOf(const nlohmann::json& request, std::string_view name) {
    for (auto it = request["headers"].begin(); it != request["headers"].end(); ++it) {
      if (it.key().size() == name.size() && strncasecmp(it.key().c_str(), name.data(), name.size()) == 0) {
        return it.value().get<std::string>();
      }
    }
    return std::nullopt;
  }

  std::vector<client::Event> eventsOf(client::EventKind kind) {
    std::lock_guard lock(eventsMu);
    std::vector<client::Event> out;
    for (const auto& e : events) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
  }

  // Between the cases of one test: no logged request, fault, event or wait
  // of the case before.
  void reset() {
    server->clearRequests();
    server->clearFaults();
    std::lock_guard lock(eventsMu);
    events.clear();
    waits.clear();
  }

  std::vector<std::string> texts() {
    std::lock_guard lock(eventsMu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Text);
    return out;
  }

  TempHome home;
  std::unique_ptr<devserver::Server> server;
  std::string api;
  std::string storage;
  // Replaced in SetUp, once the temporary home is in place.
  client::Engine engine = client::Engine::New(client::Config{});
  std::mutex eventsMu;
  std::vector<client::Event> events;
  // Called after recording each event; set before the operation starts.
  std::function<void(const client::Event&)> onEvent;
  // Waits the engine asked for, in seconds; with fastWaits they end at once.
  std::vector<int64_t> waits;
  bool fastWaits = false;
  // When set, the engine's waits go here instead (recorded all the same).
  std::function<base::Status(const base::Context&, std::chrono::nanoseconds)> waitWith;
  std::vector<std::string> answers;
  bool typeConfirmations = true;
  std::string lastPassword;
  int confirmations = 0;
  std::vector<std::pair<std::string, bool>> asked;
  std::vector<client::PromptKind> askedKinds;
  std::string lastEmail;
};

}  // namespace kestil::testsupport
