// A reference service in the test process, with a fresh data folder, and an
// engine pointed at it from a throw-away configuration folder.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>

#include <filesystem>
#include <memory>

#include "client/engine.h"
#include "devserver/server.h"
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
    cfg = std::make_shared<client::Config>(client::LoadConfig().value());
    cfg->Language = "zh-CN";
    cfg->Server = api;
    engine = client::Engine::New(cfg);
    // A client of its own, closed before the server stops, so the server never
    // waits for idle keep-alive connections at the end of a test.
    engine.HTTP = std::make_shared<base::http::Client>();
    engine.Emit = [this](const client::Event& e) {
      std::lock_guard lock(eventsMu);
      events.push_back(e);
    };
    engine.Prompt = [this](const base::Context&, const std::string& label,
                           bool hidden) -> base::Result<std::string> {
      asked.emplace_back(label, hidden);
      if (label == "邮箱验证码" && answers.empty()) return server->mailedCode(lastEmail);
      if (answers.empty()) return base::fail("EOF");
      std::string a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
  }

  void TearDown() override {
    engine.HTTP.reset();
    if (server) server->stop();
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

  std::vector<client::Event> eventsOf(std::string_view kind) {
    std::lock_guard lock(eventsMu);
    std::vector<client::Event> out;
    for (const auto& e : events) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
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
  std::shared_ptr<client::Config> cfg;
  client::Engine engine;
  std::mutex eventsMu;
  std::vector<client::Event> events;
  std::vector<std::string> answers;
  std::vector<std::pair<std::string, bool>> asked;
  std::string lastEmail;
};

}  // namespace kestil::testsupport
