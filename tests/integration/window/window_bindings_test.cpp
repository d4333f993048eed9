// The chat page's host functions, called by name with JSON arguments as the
// page calls them, against the reference service over HTTPS: the update
// (check, download with progress, hand-over to the new setup program with the
// update options, refusals that reach the page) and the busy rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "base/crypto.h"
#include "base/files.h"
#include "client/core/config.h"
#include "client/core/task_history.h"
#include "clientwindow/history_window.h"
#include "clientwindow/host.h"
#include "devserver/server.h"
#include "engine_doors.h"
#include "process.h"
#include "temp_home.h"
#include "test_authority.h"

using namespace kestil;
using namespace kestil::testsupport;
namespace fs = std::filesystem;

namespace {

// Keeps what the host binds and every event it hands to window.receive.
class RecordingPage : public clientwindow::Page {
 public:
  base::Status bind(const std::string& name, clientwindow::Binding fn) override {
    names.push_back(name);
    functions_[name] = std::move(fn);
    return {};
  }
  base::Status bindAsync(const std::string& name, clientwindow::AsyncBinding fn) override {
    names.push_back(name);
    async_[name] = std::move(fn);
    return {};
  }
  void deliver(const std::string& json) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back(base::Json::parse(json));
    }
    cv_.notify_all();
  }
  void close() override { closed = true; }
  // The test thread stands in for the UI thread.
  void settle(clientwindow::Reply reply, clientwindow::BindingResult result) override { reply(std::move(result)); }

  // Calls a function the way the page does; the future is what its promise
  // settles with. Whatever is still pending when this returns was left to a
  // worker, and the UI thread is free meanwhile.
  std::shared_future<clientwindow::BindingResult> start(const std::string& name, base::Json args = base::Json::array()) {
    auto settled = std::make_shared<std::promise<clientwindow::BindingResult>>();
    std::shared_future<clientwindow::BindingResult> answer = settled->get_future().share();
    if (auto it = functions_.find(name); it != functions_.end()) {
      settled->set_value(it->second(args));
    } else if (auto a = async_.find(name); a != async_.end()) {
      a->second(args, [settled](clientwindow::BindingResult r) { settled->set_value(std::move(r)); });
    } else {
      settled->set_value(base::fail("not bound: " + name));
    }
    return answer;
  }
  // What the page's promise settles with.
  clientwindow::BindingResult call(const std::string& name, base::Json args = base::Json::array()) {
    auto answer = start(name, std::move(args));
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return base::fail("never settled");
    return answer.get();
  }
  // The first event of `kind` after the `from`-th, once it has arrived.
  std::optional<base::Json> await(const std::string& kind, size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<base::Json> found;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (size_t i = from; i < events_.size() && !found; ++i) {
        if (events_[i]["kind"] == kind) found = events_[i];
      }
      return found.has_value();
    });
    return found;
  }
  std::vector<base::Json> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::atomic<bool> closed{false};
  std::vector<std::string> names;  // in the order they were bound

 private:
  std::map<std::string, clientwindow::Binding> functions_;
  std::map<std::string, clientwindow::AsyncBinding> async_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Json> events_;
};

class WindowBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(marks);
    setenv("KESTIL_TEST_MARKS", marks.c_str(), 1);
    // The new setup program stands in as a script that notes its arguments.
    ASSERT_TRUE(base::writeFileAtomic(
        home.root() + "/devserver/releases/1.0.23/Kestil-Desktop-1.0.23-linux-x64-setup.run",
        "#!/bin/sh\necho \"$@\" > \"$KESTIL_TEST_MARKS/setup.tmp\" && mv \"$KESTIL_TEST_MARKS/setup.tmp\" "
        "\"$KESTIL_TEST_MARKS/setup\"\n"));
    devserver::Options o;
    o.dataDir = home.root() + "/devserver";
    o.tlsCert = ca.cert();
    o.tlsKey = ca.key();
    o.testHooks = true;  // faults apply only with the hooks on
    o.mailLog = [](std::string_view) {};
    server = std::make_unique<devserver::Server>(o);
    auto ends = server->start();
    ASSERT_TRUE(ends) << ends.error().message();

    auto cfg = client::LoadConfig();
    ASSERT_TRUE(cfg) << cfg.error().message();
    cfg->Language = "zh-CN";
    cfg->Server = ends->apiURL;
    state = std::make_shared<clientwindow::WindowState>(std::make_unique<client::Engine>(client::Engine::New(*cfg)));
    auto owned = std::make_unique<RecordingPage>();
    page = owned.get();
    state->channel().setPage(std::move(owned));
    state->updates().setServer(ends->apiURL);
    state->channel().start();
    ASSERT_TRUE(clientwindow::bindChatFunctions(state));
  }
  void TearDown() override {
    if (state) state->shutdown();
    if (server) server->stop();
    unsetenv("KESTIL_TEST_MARKS");
  }

  std::string message(const clientwindow::BindingResult& r) { return r ? r->dump() : r.error().message(); }

  TempHome home;
  TestAuthority ca{home.root() + "/ca"};
  std::string marks = home.root() + "/marks";
  std::unique_ptr<devserver::Server> server;
  std::shared_ptr<clientwindow::WindowState> state;
  RecordingPage* page = nullptr;
};

}  // namespace

TEST_F(WindowBindingsTest, CheckDownloadAndHandOverToTheNewSetup) {
  auto applied = page->call("applyUpdate");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "请先下载更新");
  EXPECT_FALSE(state->requests().busy()) << "a refused update releases the window";

  auto checked = page->call("checkUpdate");
  ASSERT_TRUE(checked) << message(checked);
  EXPECT_EQ((*checked)["currentVersion"], "1.0.22");
  EXPECT_EQ((*checked)["latestVersion"], "1.0.23");
  EXPECT_EQ((*checked)["available"], true);
  EXPECT_TRUE((*checked)["setupUrl"].get<std::string>().ends_with("/Kestil-Desktop-1.0.23-linux-x64-setup.run"));

  auto started = page->call("downloadUpdate");
  ASSERT_TRUE(started) << message(started);
  auto ready = page->await("update-ready");
  ASSERT_TRUE(ready) << "events: " << base::Json(page->events()).dump();
  EXPECT_EQ((*ready)["version"], "1.0.23");
  auto progress = page->await("update-progress");
  ASSERT_TRUE(progress);
  const std::string setup = home.root() + "/devserver/releases/1.0.23/Kestil-Desktop-1.0.23-linux-x64-setup.run";
  EXPECT_EQ((*progress)["total"], fs::file_size(setup));

  applied = page->call("applyUpdate");
  ASSERT_TRUE(applied) << message(applied);
  EXPECT_TRUE(page->closed) << "the window closes so the new setup can replace it";
  EXPECT_TRUE(state->requests().busy()) << "nothing new starts while the window closes";
  ASSERT_TRUE(waitUntil([&] { return fs::exists(marks + "/setup"); }, std::chrono::seconds(30)));
  // This test program runs outside any installation, so setup is not given --dir.
  EXPECT_EQ(base::readFile(marks + "/setup").value_or(""),
            "--update --wait-pid " + std::to_string(getpid()) + " --restart --language zh-CN\n");
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(home.configDir() + "/updates")) kept.push_back(e.path().filename());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with("Kestil-Desktop-1.0.23-update-")) << kept[0];
}

TEST_F(WindowBindingsTest, ARefusedDownloadReachesThePageAndAllowsANewAttempt) {
  const std::string setup = home.root() + "/devserver/releases/1.0.23/Kestil-Desktop-1.0.23-linux-x64-setup.run";
  // A manifest that promises other bytes; held back a moment so a second
  // click meets the running download.
  const std::string manifest = base::Json{{"version", "1.0.23"},
                                          {"files",
                                           {{"Kestil-Desktop-1.0.23-linux-x64-setup.run",
                                             {{"sha256", std::string(64, '0')}, {"size", fs::file_size(setup)}}}}}}
                                   .dump();
  std::string error;
  ASSERT_GE(server->addFault({{"method", "GET"},
                              {"path", "/client-releases/vo/linux-amd64/1.0.23/release.json"},
                              {"times", 1},
                              {"delayMs", 1500},
                              {"status", 200},
                              {"body", manifest}},
                             &error),
            0)
      << error;

  ASSERT_TRUE(page->call("downloadUpdate"));
  auto again = page->call("downloadUpdate");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "正在下载更新");
  auto refused = page->await("update-error");
  ASSERT_TRUE(refused) << "events: " << base::Json(page->events()).dump();
  EXPECT_EQ((*refused)["text"], "安装包校验失败，未执行更新。请重新下载");
  auto applied = page->call("applyUpdate");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "请先下载更新") << "nothing unverified may be started";
  EXPECT_TRUE(fs::is_empty(home.configDir() + "/updates")) << "a failed download leaves no file";

  // The flag is free again once the failed worker has ended.
  ASSERT_TRUE(waitUntil([&] { return !state->updates().downloading(); }));
  const size_t seen = page->events().size();
  ASSERT_TRUE(page->call("downloadUpdate"));
  EXPECT_TRUE(page->await("update-ready", seen)) << "events: " << base::Json(page->events()).dump();
  EXPECT_FALSE(fs::exists(marks + "/setup"));
}

TEST_F(WindowBindingsTest, ClaimingFunctionsWaitForTheRunningRequestAndReleaseTheWindow) {
  EXPECT_EQ(page->names,
            (std::vector<std::string>{"appInfo", "openTaskHistory", "uploadSettings", "saveUploadSettings",
                                      "saveSpeedLimits", "accountUsage", "savedServers", "deleteSavedServer", "setLanguage",
                                      "checkUpdate", "sendMessage", "downloadUpdate", "applyUpdate", "pauseTask",
                                      "answerPrompt", "choosePath", "openURL", "revealPath", "readClipboard",
                                      "windowReady", "serverStatus", "pauseAndClose"}));
  const base::Json options = {{"encrypt", false}, {"notifyUpload", false}, {"notifyDownload", false},
                              {"expiryHours", 0}};
  struct Row {
    const char* name;
    base::Json args;
    const char* error;  // nullptr: answers
  } rows[] = {
      {"uploadSettings", base::Json::array(), nullptr},
      {"saveUploadSettings", base::Json::array({options}), nullptr},
      {"saveSpeedLimits", base::Json::array({base::Json::object()}), nullptr},
      {"accountUsage", base::Json::array(), "查看用量需要登录。（HTTP 401，login_required）"},
      {"savedServers", base::Json::array(), nullptr},
      {"deleteSavedServer", base::Json::array({"https://nowhere.example"}), "服务器记录不存在"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(state->requests().claim());
    auto refused = page->call(r.name, r.args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "请先完成或暂停当前任务");
    EXPECT_TRUE(state->requests().busy()) << "a refused call leaves the running request's claim alone";
    state->requests().release();
    auto answered = page->call(r.name, r.args);
    EXPECT_FALSE(state->requests().busy()) << "the claim ends with the call, whatever it answered";
    if (r.error != nullptr) {
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error().message(), r.error);
    } else {
      EXPECT_TRUE(answered) << answered.error().message();
    }
  }
  auto capabilities = page->call("uploadSettings");
  ASSERT_TRUE(capabilities);
  EXPECT_TRUE((*capabilities)["capabilities"].is_object());
  EXPECT_EQ((*capabilities)["options"]["expiryHours"], 0);
}

// The window's speed limits are the engine's own setting: what the page saves
// is what a transfer of this server reads, also after a restart, and a value
// the engine refuses comes back with its words and changes nothing.
TEST_F(WindowBindingsTest, SpeedLimitsSavedInTheWindowAreTheEnginesSetting) {
  auto saved = page->call("saveSpeedLimits", base::Json::array({{{"down", "8M"}, {"up", "512k"}}}));
  ASSERT_TRUE(saved) << message(saved);
  EXPECT_EQ(base::Json::parse(saved->dump()), base::Json::parse(R"({"down": "8M", "up": "512K"})"));
  EXPECT_EQ(state->engine().profile().LimitDown, 8 << 20);
  EXPECT_EQ(state->engine().profile().LimitUp, 512 << 10);
  auto reloaded = client::LoadConfig();
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_EQ(reloaded->profileFor(state->engine().server()).LimitDown, 8 << 20) << "saved, not only in memory";
  EXPECT_EQ(reloaded->profileFor(state->engine().server()).LimitUp, 512 << 10);

  struct Row {
    base::Json limits;
    const char* error;
  } refused[] = {
      {{{"up", "fast"}}, "限速应写成每秒字节数，如 8M、512K 或 off：fast"},
      {{{"down", "-1M"}}, "限速应写成每秒字节数，如 8M、512K 或 off：-1M"},
      {{{"down", 8}}, "参数格式无效"},
  };
  for (const Row& r : refused) {
    SCOPED_TRACE(r.limits.dump());
    auto answer = page->call("saveSpeedLimits", base::Json::array({r.limits}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), r.error);
    EXPECT_EQ(state->engine().profile().LimitDown, 8 << 20);
    EXPECT_EQ(state->engine().profile().LimitUp, 512 << 10);
  }

  auto lifted = page->call("saveSpeedLimits", base::Json::array({{{"down", "off"}}}));
  ASSERT_TRUE(lifted) << message(lifted);
  EXPECT_EQ(base::Json::parse(lifted->dump()), base::Json::parse(R"({"down": "", "up": "512K"})"));
  EXPECT_EQ(state->engine().profile().LimitDown, 0);
  auto shown = page->call("uploadSettings");
  ASSERT_TRUE(shown) << message(shown);
  EXPECT_EQ(base::Json::parse((*shown)["limits"].dump()), base::Json::parse(R"({"down": "", "up": "512K"})"));
}

// The page's prompt follows the question's kind: only the e-mail question
// comes with the remembered address, whatever its label says, and secrets
// are masked.
TEST_F(WindowBindingsTest, PromptsFollowTheirKind) {
  ASSERT_TRUE(testsupport::editConfig(
      state->engine(),
      [server = state->engine().server()](client::Config& c) { c.profileFor(server).LastEmail = "me@example.com"; }));
  using K = client::PromptKind;
  struct Row {
    client::Prompt question;
    bool secret;
    const char* defaultValue;
  } rows[] = {
      {{K::Email, "邮箱"}, false, "me@example.com"},
      {{K::Email, "Email"}, false, "me@example.com"},
      {{K::Plain, "邮箱"}, false, ""},
      {{K::Code, "邮箱验证码"}, true, ""},
      {{K::Password, "输入文件解密密码"}, true, ""},
      {{K::AccessPassword, "文件访问密码"}, true, ""},
      {{K::APIKey, "API Key"}, true, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.question.label);
    const size_t seen = page->events().size();
    base::Result<std::string> answer = base::fail("not asked");
    std::thread asking([&] { answer = clientwindow::askPage(*state, state->app(), r.question); });
    auto shown = page->await("prompt", seen);
    ASSERT_TRUE(page->call("answerPrompt", base::Json::array({"an answer"})));
    asking.join();
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["text"], r.question.label);
    EXPECT_EQ((*shown)["secret"], r.secret);
    EXPECT_EQ((*shown)["defaultValue"], r.defaultValue);
    EXPECT_EQ(answer.value_or(""), "an answer");
  }
}

// A line reaches the page in the chosen language with its other form beside
// it, so the page can say the conversation again after a switch.
TEST_F(WindowBindingsTest, LinesCarryBothLanguagesForTheSwitch) {
  ASSERT_TRUE(state->engine().SetLanguage("en", client::Engine::Confirm::Quietly));
  ASSERT_TRUE(page->call("sendMessage", base::Json::array({"parallel 99"})));
  auto refused = page->await("error");
  ASSERT_TRUE(refused) << base::Json(page->events()).dump();
  EXPECT_EQ((*refused)["text"], "Parallel connections must be between 1 and 16.");
  EXPECT_EQ((*refused)["texts"], base::Json::parse(R"({"zh-CN": "并行数量应为 1 到 16",
                                                       "en": "Parallel connections must be between 1 and 16."})"));
  ASSERT_TRUE(page->await("idle"));

  // A line the engine already translated, one it left to the window, and
  // one that reads the same in both languages.
  client::Event translated;
  translated.Kind = client::EventKind::Message;
  translated.Source = "上传和下载并行数已设为 4。";
  translated.Text = "Upload and download connections set to 4.";
  client::Event untranslated;
  untranslated.Kind = client::EventKind::Message;
  untranslated.Text = "已暂停。输入“继续”可以恢复传输。";
  client::Event same;
  same.Kind = client::EventKind::Message;
  same.Text = "open /tmp/x: No such file or directory";
  const size_t seen = page->events().size();
  for (const auto* e : {&translated, &untranslated, &same}) state->emit(*e);
  ASSERT_TRUE(waitUntil([&] { return page->events().size() == seen + 3; }));
  auto said = page->events();
  EXPECT_EQ(said[seen]["text"], "Upload and download connections set to 4.");
  EXPECT_EQ(said[seen]["texts"]["zh-CN"], "上传和下载并行数已设为 4。");
  EXPECT_EQ(said[seen + 1]["text"], said[seen + 1]["texts"]["en"]);
  EXPECT_EQ(said[seen + 1]["texts"]["zh-CN"], "已暂停。输入“继续”可以恢复传输。");
  EXPECT_FALSE(said[seen + 2].contains("texts"));
}

// Calls that wait for a server leave the UI thread at once (it is shared by
// the chat and history windows); their answer comes later, and a claiming
// one holds the window until then.
TEST_F(WindowBindingsTest, CallsThatWaitForTheServerLeaveTheUIThreadFree) {
  struct Row {
    const char* name;
    const char* path;
    bool claims;
  } rows[] = {
      {"uploadSettings", "/api/upload/config", true},
      {"accountUsage", "/api/account/usage", true},
      {"checkUpdate", "/api/client/releases/latest", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string error;
    ASSERT_GE(server->addFault({{"method", "GET"}, {"path", r.path}, {"times", 1}, {"delayMs", 1500}}, &error), 0)
        << error;
    auto answer = page->start(r.name);
    EXPECT_NE(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
        << "the call waited for the server on the UI thread";
    EXPECT_EQ(state->requests().busy(), r.claims);
    if (r.claims) {
      auto refused = page->call("savedServers");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "请先完成或暂停当前任务");
    }
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(state->requests().busy());
  }
}

// The server dot turns green only on an answer from the server, a refusal
// included, and red with the reason in both languages when none came.
TEST_F(WindowBindingsTest, ServerStatusSaysWhetherTheServerAnswered) {
  auto answered = page->call("serverStatus");
  ASSERT_TRUE(answered) << message(answered);
  EXPECT_EQ((*answered)["answered"], true);

  // Nothing listens on the discard port of the loopback address.
  ASSERT_TRUE(state->engine().UseServer("http://127.0.0.1:9"));
  auto unreachable = page->call("serverStatus");
  ASSERT_TRUE(unreachable) << message(unreachable);
  EXPECT_EQ((*unreachable)["answered"], false);
  EXPECT_FALSE((*unreachable)["text"].get<std::string>().empty());
  EXPECT_TRUE((*unreachable)["texts"]["zh-CN"].is_string());
  EXPECT_TRUE((*unreachable)["texts"]["en"].is_string());
}

// At start the page lists what "继续" would carry on, with the figures of its
// paused record; nothing when no transfer is remembered.
TEST_F(WindowBindingsTest, AppInfoListsTheRememberedTransfer) {
  auto none = page->call("appInfo");
  ASSERT_TRUE(none) << message(none);
  EXPECT_EQ((*none)["unfinished"].dump(), "[]");

  const std::string server = state->engine().server();
  const std::string target = home.root() + "/work/movie.mp4";
  ASSERT_TRUE(testsupport::editConfig(state->engine(), [&](client::Config& c) {
    c.profileFor(server).LastCommand = "upload " + target;
  }));
  client::Task t;
  t.ID = "t1";
  t.Kind = "upload";
  t.Target = target;
  t.Server = server;
  t.StartedAt = t.UpdatedAt = "2025-03-14T09:30:00Z";
  t.Status = "paused";
  t.Done = 12;
  t.Total = 50;
  ASSERT_TRUE(client::saveTask(state->engine().configDir(), t));
  auto listed = page->call("appInfo");
  ASSERT_TRUE(listed) << message(listed);
  EXPECT_EQ(base::Json::parse((*listed)["unfinished"].dump()), base::Json::parse(R"([{"kind": "upload", "target": ")" + target +
                                                       R"(", "name": "movie.mp4", "status": "paused", "done": 12, "total": 50}])"));

  // Another client running it now: nothing to resume here.
  t.Status = "completed";
  ASSERT_TRUE(client::saveTask(state->engine().configDir(), t));
  ASSERT_TRUE(testsupport::editConfig(state->engine(), [&](client::Config& c) { c.profileFor(server).LastCommand.clear(); }));
  auto cleared = page->call("appInfo");
  ASSERT_TRUE(cleared);
  EXPECT_EQ((*cleared)["unfinished"].dump(), "[]");
}

// Closing asks the page while a transfer runs, and pauseAndClose closes.
TEST_F(WindowBindingsTest, ClosingWhileATransferRunsAsksThePage) {
  ASSERT_TRUE(page->call("windowReady"));
  EXPECT_TRUE(state->mayClose()) << "nothing runs: the window closes";
  client::Task running;
  running.ID = "r1";
  running.Kind = "upload";
  running.Target = "/x/a.bin";
  running.Status = "running";
  state->history().publish(running);
  EXPECT_FALSE(state->mayClose()) << "a running transfer: the page asks first";
  EXPECT_FALSE(page->closed);
  ASSERT_TRUE(page->call("pauseAndClose"));
  EXPECT_TRUE(page->closed);
  running.Status = "paused";
  state->history().publish(running);
  EXPECT_TRUE(state->mayClose());
}

// A share card reaches the page with its words in both languages, so the
// page can say it again after a switch.
TEST_F(WindowBindingsTest, ShareCardsCarryBothLanguages) {
  client::Event e;
  e.Kind = client::EventKind::Share;
  e.URL = "https://s/d/X";
  e.Text = "分享已就绪";
  e.ShareText = "我用 Kestil 给你发送了文件";
  e.ShareForms["zh-CN"] = {"分享已就绪", "我用 Kestil 给你发送了文件"};
  e.ShareForms["en"] = {"Ready to share", "I'm sharing a file via Kestil"};
  state->emit(e);
  auto share = page->await("share");
  ASSERT_TRUE(share) << base::Json(page->events()).dump();
  EXPECT_EQ((*share)["shareTexts"], base::Json::parse(R"({"zh-CN": {"intro": "分享已就绪", "text": "我用 Kestil 给你发送了文件"},
                                                         "en": {"intro": "Ready to share", "text": "I'm sharing a file via Kestil"}})"));
}
