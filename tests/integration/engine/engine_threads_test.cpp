// One engine driven from two threads, as the window drives it: a request
// worker runs an upload and then a download while the settings bindings change
// the language, the parallelism and the upload options and read the task
// history. Run under ThreadSanitizer by scripts/test-sanitizers tsan.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/core/task_history.h"
#include "download_support.h"
#include "engine_doors.h"

using namespace kestil;
using namespace kestil::client;
using namespace kestil::testsupport;

namespace {

// The settings side: one round changes each setting once and reads back.
class SettingsLoop {
 public:
  explicit SettingsLoop(const Engine& engine) : engine_(engine) {}

  void start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) round();
    });
  }
  void stop() {
    thread_.request_stop();
    thread_.join();
  }
  // Waits until `more` further rounds have run; false if none came in time.
  bool waitRounds(int more) {
    std::unique_lock lock(mu_);
    const int target = rounds_ + more;
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return rounds_ >= target; });
  }
  int rounds() {
    std::lock_guard lock(mu_);
    return rounds_;
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  void round() {
    const int i = rounds();
    check(engine_.SetLanguage(i % 2 ? "English" : "中文"));
    check(engine_.SetParallel(std::to_string(1 + i % 16)));
    const std::string server = engine_.server();
    check(testsupport::editConfig(engine_, [server, i](Config& c) {
      UploadOptions& o = c.profileFor(server).uploadOptions;
      o.ExpiryHours = (i % 3) * 24;
      o.NotifyDownload = i % 2 == 0;
    }));
    auto history = LoadTaskHistory(engine_.configDir());
    if (!history) record(history.error().message());
    const Config now = engine_.config();
    if (now.profile().Parallel < 1 || now.profile().Parallel > 16) record("parallel out of range");
    std::lock_guard lock(mu_);
    ++rounds_;
    cv_.notify_all();
  }
  void check(const base::Status& st) {
    if (!st) record(st.error().message());
  }
  void record(std::string failure) {
    std::lock_guard lock(mu_);
    failures_.push_back(std::move(failure));
  }

  const Engine& engine_;
  std::mutex mu_;
  std::condition_variable cv_;
  int rounds_ = 0;
  std::vector<std::string> failures_;
  std::jthread thread_;
};

}  // namespace

class EngineThreads : public DownloadTest {};

TEST_F(EngineThreads, SettingsAndHistoryChangeWhileAnUploadAndADownloadRun) {
  lastEmail = "owner@b.example";
  ASSERT_TRUE(engine.Login(base::Context(), lastEmail, ""));
  ASSERT_EQ(server->setFlags({{"partSize", 1 << 20}, {"verificationPendingPolls", 2}}), "");
  fastWaits = true;
  const std::string bytes = patternBytes(2 * kChunkSize + 1000, 7);
  const std::string source = dir() + "/source.bin";
  spit(source, bytes);

  // Each transfer holds its first progress report until the settings have
  // changed twice more, so the two threads surely overlap.
  SettingsLoop settings(engine);
  std::atomic<bool> holding{false};
  std::atomic<bool> overlapped{true};
  onEvent = [&](const Event& e) {
    if (e.Kind == EventKind::Progress && e.Done > 0 && holding.exchange(false)) {
      if (!settings.waitRounds(2)) overlapped = false;
    }
  };
  settings.start();

  holding = true;
  const base::Status uploaded = engine.transfer(base::Context(), "upload", source, "");
  std::string link;
  for (const Event& e : eventsOf(EventKind::Link)) link = e.URL;
  holding = true;
  const std::string copy = dir() + "/copy.bin";
  const base::Status downloaded =
      link.empty() ? base::fail("no link") : engine.transfer(base::Context(), "download", link, copy);
  settings.stop();

  ASSERT_TRUE(uploaded) << uploaded.error().message();
  ASSERT_TRUE(downloaded) << downloaded.error().message();
  EXPECT_EQ(slurp(copy), bytes);
  EXPECT_TRUE(overlapped);
  EXPECT_GE(settings.rounds(), 4);
  EXPECT_EQ(settings.failures(), std::vector<std::string>{});

  auto history = LoadTaskHistory(home.configDir());
  ASSERT_TRUE(history) << history.error().message();
  std::vector<std::string> finished;
  for (const Task& t : *history) finished.push_back(t.Kind + " " + t.Status);
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(finished, (std::vector<std::string>{"download completed", "upload completed"}));
  // The last round's settings are the ones on disk.
  Config saved = LoadConfig().value();
  EXPECT_EQ(saved.profileFor(api).Parallel, engine.config().profile().Parallel);
  EXPECT_EQ(saved.Language, engine.config().Language);
}
