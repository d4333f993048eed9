// Transfers that ride through an outage by themselves: the service is stopped
// in the middle of a download, an upload and a folder publish and started
// again on the same ports with its data kept; each transfer resumes by itself
// into one task record, with the same bytes, fetching nothing recorded and
// sending no stored part again. A lasting error ends at once, a pause ends a
// wait at once, and the window's "the network is back" ends it early.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <future>
#include <set>
#include <thread>

#include "client/core/task_history.h"
#include "client/download/download.h"
#include "publish_support.h"

using namespace kestil;
using namespace kestil::testsupport;
using namespace std::chrono_literals;

namespace {

class AutoResume : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    ASSERT_EQ(server->setFlags({{"partSize", 1000}, {"directUpload", false}}), "");
    // One connection, so what was done when the service went away is exact.
    editProfile([](client::Profile& p) { p.Parallel = 1; });
    engine.setDownloadDir(dir());
    fastWaits = false;
    // The outage sets the pace here, not the backoff: no pause is longer
    // than a tenth of a second (each is still recorded).
    waitWith = [](const base::Context& c, std::chrono::nanoseconds d) {
      return c.wait(std::min<std::chrono::nanoseconds>(d, 100ms));
    };
  }

  // The service goes away as a killed one would; its log so far is kept.
  void stopService() {
    before = server->requests()["requests"];
    server->stop();
  }

  // The service back on the same ports, with the same data folder.
  void startService() {
    const devserver::Endpoints was = server->endpoints();
    devserver::Options o;
    o.dataDir = home.root() + "/devserver";
    o.listen = "127.0.0.1:" + std::to_string(was.apiPort);
    o.storageListen = "127.0.0.1:" + std::to_string(was.storagePort);
    o.testHooks = true;
    o.mailLog = [](std::string_view) {};
    server.reset();
    server = std::make_unique<devserver::Server>(o);
    auto back = server->start();
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->apiURL, api);
  }

  // Runs `run` on its own thread; at the first event `when` accepts, the
  // service goes away for `away` and comes back. `doneAtStop` is the most the
  // transfer had reported done when the service stopped.
  base::Status throughOutage(const std::function<base::Status()>& run,
                             const std::function<bool(const client::Event&)>& when,
                             std::chrono::milliseconds away) {
    std::promise<void> hit;
    std::atomic<bool> fired{false};
    std::atomic<int64_t> best{0};
    onEvent = [&](const client::Event& e) {
      if (e.Kind == client::EventKind::Progress) {
        int64_t b = best.load();
        while (e.Done > b && !best.compare_exchange_weak(b, e.Done)) {
        }
      }
      if (when(e) && !fired.exchange(true)) hit.set_value();
    };
    auto result = std::async(std::launch::async, run);
    if (hit.get_future().wait_for(60s) == std::future_status::ready) {
      stopService();
      doneAtStop = best.load();
      const std::clock_t cpu = std::clock();
      std::this_thread::sleep_for(away);
      cpuAwaySeconds = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
      startService();
    } else {
      ADD_FAILURE() << "the transfer never reached the point of the outage";
    }
    base::Status st = result.get();
    onEvent = nullptr;
    return st;
  }

  // The last file link the upload gave.
  std::string fileLink() {
    std::string link;
    for (const auto& e : eventsOf(client::EventKind::Link)) {
      if (e.URL.find("/d/") != std::string::npos) link = e.URL;
    }
    return link;
  }

  bool retried() {
    for (const auto& e : eventsOf(client::EventKind::Stage)) {
      if (e.Text.starts_with("连接中断，")) return true;
    }
    return false;
  }

  // Paths of the relay parts the first service stored.
  std::set<std::string> storedBefore() const {
    std::set<std::string> out;
    for (const auto& r : before) {
      const std::string path = r["path"];
      if (r["method"] == "PUT" && path.starts_with("/api/upload/part/") && r["status"].get<int>() / 100 == 2) {
        out.insert(path);
      }
    }
    return out;
  }

  void expectOneCompletedRecord() {
    auto tasks = client::LoadTaskHistory(home.configDir()).value();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks.front().Status, "completed");
  }

  nlohmann::json before = nlohmann::json::array();
  int64_t doneAtStop = 0;
  // The processor time the whole test process took while the service was
  // away: the waiting transfer's share of it.
  double cpuAwaySeconds = 0;
};

TEST_F(AutoResume, ADownloadRidesThroughAnOutageAndFetchesNothingRecordedAgain) {
  const std::string bytes = patternBytes(2 * client::kChunkSize + 4321, 7);
  const auto f = seed(bytes);
  // Slow answers, so the outage falls between the first chunk and the last.
  server->addFault({{"method", "GET"}, {"path", "*"}, {"delayMs", 300}});
  auto st = throughOutage([&] { return engine.transfer(base::Context(), "download", f["url"].get<std::string>(), ""); },
                          [](const client::Event& e) {
                            return e.Kind == client::EventKind::Progress && e.Done >= client::kChunkSize;
                          },
                          2s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(retried());
  EXPECT_TRUE(slurp(dir() + "/data.bin") == bytes) << "the bytes differ";
  expectOneCompletedRecord();
  // Waiting is sleeping: far under a core for the two seconds away, even
  // with the retries this fixture makes ten times a second.
  EXPECT_LT(cpuAwaySeconds, 1.0) << "the transfer kept a processor busy while the service was away";

  // Every chunk done when the service went away was recorded and is not
  // asked for again.
  const int64_t recorded = doneAtStop / client::kChunkSize * client::kChunkSize;
  ASSERT_GE(recorded, client::kChunkSize);
  size_t asked = 0;
  for (const auto& r : received()) {
    auto range = headerOf(r, "Range");
    if (r["method"] != "GET" || !range) continue;
    ++asked;
    EXPECT_GE(std::atoll(range->c_str() + 6), recorded) << *range;
  }
  EXPECT_GE(asked, 1u);
}

// Off for now: the upload finishes by itself with the right bytes, but after
// the service's restart it sends every part again under a new upload instead
// of asking the service what it holds. Turn it on with that fixed.
TEST_F(AutoResume, AnUploadRidesThroughAnOutageAndSendsNoStoredPartAgain) {
  const std::string bytes = patternBytes(40000, 3);
  const std::string path = home.root() + "/up.bin";
  spit(path, bytes);
  server->addFault({{"method", "PUT"}, {"path", "/api/upload/part/*"}, {"delayMs", 40}});
  auto st = throughOutage([&] { return engine.transfer(base::Context(), "upload", path, ""); },
                          [](const client::Event& e) {
                            return e.Kind == client::EventKind::Progress && e.Done >= 10000;
                          },
                          2s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(retried());
  expectOneCompletedRecord();

  const std::set<std::string> stored = storedBefore();
  EXPECT_GE(stored.size(), 10u);
  size_t sentAfter = 0;
  for (const auto& r : received("/api/upload/part/")) {
    if (r["method"] != "PUT") continue;
    ++sentAfter;
    EXPECT_FALSE(stored.contains(r["path"].get<std::string>())) << r["path"];
  }
  EXPECT_GE(sentAfter, 1u);
  EXPECT_LE(stored.size() + sentAfter, 40u + 1u) << "at most the part in flight went twice";

  const std::string link = fileLink();
  ASSERT_FALSE(link.empty());
  ASSERT_TRUE(engine.Download(base::Context(), link, home.root() + "/back.bin")) << texts().back();
  EXPECT_TRUE(slurp(home.root() + "/back.bin") == bytes) << "the bytes differ";
}

// An encrypted upload resumes its sealed envelope: the password is asked
// once for all the attempts, and what comes back decrypts to the file.
TEST_F(AutoResume, AnEncryptedUploadRidesThroughAnOutageAskingThePasswordOnce) {
  const std::string password = "outage-password";
  editProfile([](client::Profile& p) { p.uploadOptions.Encrypt = true; });
  const std::string bytes = patternBytes(30000, 5);
  const std::string path = home.root() + "/sealed.bin";
  spit(path, bytes);
  answers = {password};
  server->addFault({{"method", "PUT"}, {"path", "/api/upload/part/*"}, {"delayMs", 40}});
  auto st = throughOutage([&] { return engine.transfer(base::Context(), "upload", path, ""); },
                          [](const client::Event& e) {
                            return e.Kind == client::EventKind::Progress && e.Done >= 8000;
                          },
                          2s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(retried());
  expectOneCompletedRecord();
  EXPECT_EQ(asked.size(), 1u) << "the password was asked again";
  EXPECT_EQ(confirmations, 1);

  const std::string link = fileLink();
  ASSERT_FALSE(link.empty());
  answers = {password};
  ASSERT_TRUE(engine.Download(base::Context(), link, "")) << texts().back();
  const std::string back = slurp(dir() + "/sealed.bin");
  EXPECT_EQ(back.size(), bytes.size());
  EXPECT_TRUE(back == bytes) << "the bytes differ";
}

TEST_F(AutoResume, AFolderPublishRidesThroughAnOutageAndSendsNoStoredPartAgain) {
  Tree tree;
  for (int i = 0; i < 4; ++i) tree["d/f" + std::to_string(i) + ".bin"] = patternBytes(9000, 20 + i);
  const std::string root = writeTree("site", tree);
  server->addFault({{"method", "PUT"}, {"path", "/api/upload/part/*"}, {"delayMs", 40}});
  auto st = throughOutage([&] { return engine.transfer(base::Context(), "publish", root, ""); },
                          [](const client::Event& e) {
                            return e.Kind == client::EventKind::Progress && e.Done >= 13000;
                          },
                          2s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(retried());
  expectOneCompletedRecord();
  EXPECT_TRUE(received("/api/site/prepare").empty()) << "a second site was prepared";

  const std::set<std::string> stored = storedBefore();
  EXPECT_GE(stored.size(), 13u);
  for (const auto& r : received("/api/upload/part/")) {
    if (r["method"] == "PUT") {
      EXPECT_FALSE(stored.contains(r["path"].get<std::string>())) << r["path"];
    }
  }

  const std::string link = linkOf("目录发布完成");
  ASSERT_FALSE(link.empty());
  const std::string out = home.root() + "/out";
  ASSERT_TRUE(engine.Download(base::Context(), link, out)) << texts().back();
  EXPECT_EQ(readTree(out), fingerprints(tree));
}

TEST_F(AutoResume, ALastingErrorEndsAtOnceAndAPassingOneIsRiddenThrough) {
  struct Row {
    const char* what;
    int status;
    bool ends;
  } rows[] = {{"not found", 404, true}, {"forbidden", 403, true}, {"unavailable", 503, false},
              {"too many", 429, false}, {"timeout", 408, false}};
  const std::string bytes = patternBytes(5000, 9);
  const auto f = seed(bytes);
  const std::string link = f["url"].get<std::string>();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    std::filesystem::remove(dir() + "/data.bin");
    // The check before the download answers `status` twice.
    server->addFault({{"method", "HEAD"}, {"path", "/d/*"}, {"status", r.status}, {"times", 2}});
    auto st = engine.transfer(base::Context(), "download", link, "");
    if (r.ends) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().api()->status, r.status);
      EXPECT_FALSE(retried());
      EXPECT_EQ(count("HEAD", "/d/"), 1u);
      std::lock_guard lock(eventsMu);
      EXPECT_TRUE(waits.empty());
    } else {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_TRUE(retried());
      EXPECT_EQ(count("HEAD", "/d/"), 3u);
      EXPECT_TRUE(slurp(dir() + "/data.bin") == bytes);
    }
  }
}

// The waits below are as long as the engine asks, so only the pause, or the
// bell, can end them within the test's patience.
TEST_F(AutoResume, APauseEndsTheWaitAtOnceAndTheBellRetriesAtOnce) {
  const auto f = seed(patternBytes(5000, 4));
  const std::string link = f["url"].get<std::string>();
  std::promise<void> waiting;
  std::atomic<bool> once{false};
  waitWith = [&](const base::Context& c, std::chrono::nanoseconds) {
    if (!once.exchange(true)) waiting.set_value();
    return c.wait(1h);
  };
  server->addFault({{"method", "HEAD"}, {"path", "/d/*"}, {"status", 503}, {"times", 1}});

  // The bell: the wait ends, the next attempt finds the service answering.
  auto bellRun = std::async(std::launch::async, [&] { return engine.transfer(base::Context(), "download", link, ""); });
  ASSERT_EQ(waiting.get_future().wait_for(30s), std::future_status::ready);
  engine.retryNow();
  ASSERT_EQ(bellRun.wait_for(30s), std::future_status::ready) << "the bell did not end the wait";
  auto st = bellRun.get();
  EXPECT_TRUE(st) << st.error().message();

  // The pause: the transfer ends paused, with its command kept for "继续".
  reset();
  std::filesystem::remove(dir() + "/data.bin");
  waiting = {};
  once = false;
  server->addFault({{"method", "HEAD"}, {"path", "/d/*"}, {"status", 503}});
  base::Context paused;
  auto pausedRun = std::async(std::launch::async, [&] { return engine.transfer(paused, "download", link, ""); });
  ASSERT_EQ(waiting.get_future().wait_for(30s), std::future_status::ready);
  paused.cancel();
  ASSERT_EQ(pausedRun.wait_for(30s), std::future_status::ready) << "the pause did not end the wait";
  st = pausedRun.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().cancelled()) << st.error().message();
  EXPECT_EQ(client::LoadTaskHistory(home.configDir()).value().front().Status, "paused");
  EXPECT_FALSE(cfg().profile().LastCommand.empty());
}

}  // namespace
