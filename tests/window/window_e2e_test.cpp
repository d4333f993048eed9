// The real window program on a virtual X display, against the reference
// service: keyboard input through the X test extension, the clipboard owned
// by another X client, links handed over by later starts, and the window
// closed the way a window manager closes it. Screenshots land in the build
// folder (tests/window-out) for people to look at.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/url.h"
#include "client/core/task_history.h"
#include "devserver_fixture.h"
#include "process.h"

using namespace kestil;
using kestil::testsupport::startProgram;
using kestil::testsupport::waitExit;
using kestil::testsupport::waitUntil;

namespace {

// Runs a command to its end and gives its exit status and output.
struct RunResult {
  int status = -1;
  std::string out;
};

RunResult runCommand(const std::vector<std::string>& argv, const std::string& log,
                     std::chrono::seconds bound = std::chrono::seconds(30)) {
  std::filesystem::remove(log);
  pid_t pid = startProgram(argv[0], {argv.begin() + 1, argv.end()}, log);
  RunResult r;
  if (pid <= 0) return r;
  int status = waitExit(pid, bound);
  r.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = base::readFile(log).value_or("");
  return r;
}

class WindowTest : public testsupport::DevServerTest {
 protected:
  void SetUp() override {
    DevServerTest::SetUp();
    if (HasFatalFailure()) return;
    std::string why = startDisplay();
    if (!why.empty()) GTEST_SKIP() << "no X display could be started (" << why << "); the window is not tested";
    const std::string run = home.root() + "/run";
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.root() + "/cache").c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // The web content sandbox needs user namespaces that containers running
    // tests as root often lack; it is not what these tests are about.
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    // Without a GPU the DMA-BUF renderer paints through a software GL that
    // falls seconds behind on a busy machine; the shared-memory path does not.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    std::filesystem::create_directories(home.root() + "/home");
    std::filesystem::create_directories(KESTIL_WINDOW_OUT);
    installBrowser();
    // The window reads config.json: it needs this server and Chinese texts.
    edit([this](client::Config& c) {
      c.Language = "zh-CN";
      c.Server = api;
    });
  }

  void TearDown() override {
    for (pid_t pid : started) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (xvfb > 0) {
      kill(xvfb, SIGTERM);
      waitpid(xvfb, nullptr, 0);
    }
    DevServerTest::TearDown();
  }

  // Xvfb picks a free display and writes its number to the descriptor we give.
  std::string startDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return "pipe";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const std::string log = home.root() + "/xvfb.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1366x768x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&xvfb, "Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      xvfb = -1;
      return "Xvfb is not installed";
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 15000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return "Xvfb did not start: " + base::readFile(log).value_or("");
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return "";
  }

  // A stand-in browser: the default handler of web addresses writes each
  // address it is given to a file.
  void installBrowser() {
    const std::string apps = home.root() + "/xdg-data/applications";
    std::filesystem::create_directories(apps);
    std::ofstream(apps + "/test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\n"
        << "Exec=sh -c 'echo \"$1\" >> " << browserLog() << "' sh %u\n"
        << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::filesystem::create_directories(home.root() + "/xdg-config");
    std::ofstream(home.root() + "/xdg-config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
        << "x-scheme-handler/https=test-browser.desktop\n";
  }

  std::string browserLog() const { return home.root() + "/browser.log"; }

  pid_t startWindow(const std::vector<std::string>& args) {
    pid_t pid = startProgram(KESTIL_WINDOW_BIN, args, home.root() + "/window.log");
    started.push_back(pid);
    return pid;
  }

  std::string windowLog() { return base::readFile(home.root() + "/window.log").value_or(""); }

  // The X window of a title, once it is shown.
  // xdotool's search gives up at once on an X error, which a window of an
  // earlier start that is being torn down can raise mid-search: search again
  // until the bound.
  std::string findWindow(const std::string& title) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      auto r = runCommand({"/usr/bin/timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name", title},
                          home.root() + "/xdotool.log");
      if (r.status == 0) return r.out.substr(0, r.out.find('\n'));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return "";
  }

  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    args.insert(args.begin(), "/usr/bin/env");
    auto r = runCommand(args, home.root() + "/xdotool.log");
    ASSERT_EQ(r.status, 0) << r.out;
  }

  void screenshot(const std::string& name) {
    auto r = runCommand({KESTIL_X_HELPER_BIN, "screenshot", std::string(KESTIL_WINDOW_OUT) + "/" + name + ".png"},
                        home.root() + "/helper.log");
    EXPECT_EQ(r.status, 0) << r.out;
  }

  // Another X client owns the clipboard with `path` as a copied file.
  void copyFile(const std::string& path) {
    std::string escaped;
    for (char c : path) {
      if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/-_.~", c)) {
        escaped += c;
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
        escaped += buf;
      }
    }
    std::filesystem::remove(clipboardLog());
    pid_t pid = startProgram(KESTIL_X_HELPER_BIN, {"clipboard", "file://" + escaped + "\r\n"}, clipboardLog());
    started.push_back(pid);
    EXPECT_TRUE(waitUntil([&] { return clipboardSaid("owned"); }));
  }

  std::string clipboardLog() const { return home.root() + "/clipboard.log"; }
  bool clipboardSaid(const std::string& word) {
    return base::readFile(clipboardLog()).value_or("").find(word) != std::string::npos;
  }

  // Ctrl+V and Enter in the chat input, which the page focuses when ready.
  void pasteAndSend(const std::string& window) {
    xdotool({"mousemove", "--window", window, "500", "300"});
    xdotool({"key", "--clearmodifiers", "ctrl+v"});
    ASSERT_TRUE(waitUntil([&] { return clipboardSaid("served"); })) << "the window never read the clipboard";
    // The answer still travels from the window into the page before Enter may send it.
    xdotool({"sleep", "0.5"});
    xdotool({"key", "Return"});
  }

  void closeWindow(const std::string& window) {
    auto r = runCommand({KESTIL_X_HELPER_BIN, "close", window}, home.root() + "/helper.log");
    ASSERT_EQ(r.status, 0) << r.out;
  }

  std::string makeFile(const std::string& name, size_t size) {
    const std::string path = home.root() + "/" + name;
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7 + i / 251));
    return path;
  }

  std::string shareLink(const std::string& path) {
    auto id = engine.Upload(base::Context(), path);
    EXPECT_TRUE(id) << id.error().message();
    return api + "/d/" + id.value_or("");
  }

  std::optional<client::Task> task(const std::string& kind, const std::string& target) {
    auto tasks = client::LoadTaskHistory(home.configDir());
    if (!tasks) return std::nullopt;
    for (const auto& t : *tasks) {
      if (t.Kind == kind && t.Target == target) return t;
    }
    return std::nullopt;
  }

  bool taskIs(const std::string& kind, const std::string& target, const std::string& status) {
    auto t = task(kind, target);
    return t && t->Status == status;
  }

  pid_t xvfb = -1;
  std::vector<pid_t> started;
};

std::string wrapped(const std::string& link) { return "kestil://download?url=" + base::escapeQueryComponent(link); }

}  // namespace

TEST_F(WindowTest, LinksFromLaterStartsLandInTheRunningWindowAndAPastedPathUploads) {
  const std::string first = shareLink(makeFile("first.bin", 300000));
  const std::string second = shareLink(makeFile("second.bin", 200000));

  pid_t window = startWindow({});
  ASSERT_GT(window, 0);
  std::string chat = findWindow("Kestil · 文件传输");
  ASSERT_FALSE(chat.empty()) << windowLog();

  // A second start with a link hands it over and ends with success.
  pid_t later = startProgram(KESTIL_WINDOW_BIN, {wrapped(first)}, home.root() + "/second.log");
  int status = waitExit(later, std::chrono::seconds(20));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << base::readFile(home.root() + "/second.log").value_or("");
  ASSERT_TRUE(waitUntil([&] { return taskIs("download", first, "completed"); }, std::chrono::seconds(30)))
      << windowLog();

  EXPECT_TRUE(std::filesystem::exists(home.root() + "/home/Downloads/first.bin"));

  // So does the console's open-url, as the kestil link handler runs it.
  auto console = runCommand({KESTIL_DESKTOP_BIN, "open-url", wrapped(second)}, home.root() + "/console.log");
  EXPECT_EQ(console.status, 0) << console.out;
  ASSERT_TRUE(waitUntil([&] { return taskIs("download", second, "completed"); }, std::chrono::seconds(30)))
      << windowLog();

  // A file copied in another program and pasted with Ctrl+V uploads on Enter.
  const std::string pasted = makeFile("旅行记录 2024.bin", 400000);
  copyFile(pasted);
  pasteAndSend(chat);
  ASSERT_TRUE(waitUntil([&] { return taskIs("upload", pasted, "completed"); }, std::chrono::seconds(30)))
      << windowLog();
  EXPECT_FALSE(received("/api/upload").empty());
  xdotool({"sleep", "1"});
  screenshot("window-chat-zh-CN");

  // The link of the finished upload opens in the user's browser. The view
  // follows the newest line, so the link sits above the share text.
  xdotool({"mousemove", "--window", chat, "313", "325", "click", "1"});
  ASSERT_TRUE(waitUntil([&] { return base::readFile(browserLog()).value_or("").find(api + "/d/") == 0; }))
      << "the link button did not reach the browser";

  // The history button opens the second window with the tasks.
  xdotool({"mousemove", "--window", chat, "382", "617", "click", "1"});
  std::string history = findWindow("Kestil · 历史任务");
  ASSERT_FALSE(history.empty()) << "the history button did not open the task history";
  xdotool({"sleep", "1"});
  screenshot("window-history-zh-CN");

  // Closing the chat window ends the program and the history window with it.
  closeWindow(chat);
  status = waitExit(window, std::chrono::seconds(20));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << windowLog();
  EXPECT_FALSE(std::filesystem::exists(home.configDir() + "/window-instance.json"));
}

TEST_F(WindowTest, ClosingTheWindowDuringAnUploadPausesItAndResumeFinishesIt) {
  // Starting with a link proves the page is ready before any key is pressed.
  const std::string ready = shareLink(makeFile("ready.bin", 100000));
  ASSERT_EQ(server->setFlags({{"partSize", 65536}, {"directUpload", false}}), "");
  // Slow enough parts that the transfer still runs while the window asks.
  ASSERT_GE(server->addFault({{"method", "PUT"}, {"path", "/api/upload/part/*"}, {"delayMs", 800}}), 0);
  edit([this](client::Config& c) { c.profileFor(api).Parallel = 1; });

  pid_t window = startWindow({ready});
  ASSERT_GT(window, 0);
  std::string chat = findWindow("Kestil · 文件传输");
  ASSERT_FALSE(chat.empty()) << windowLog();
  ASSERT_TRUE(waitUntil([&] { return taskIs("download", ready, "completed"); }, std::chrono::seconds(30)))
      << windowLog();

  const std::string big = makeFile("big.bin", 16 * 65536);
  copyFile(big);
  pasteAndSend(chat);
  // Distinct parts the service accepted (one in flight when the window closed
  // may be accepted and still be sent again on resume).
  auto accepted = [&] {
    std::set<std::string> parts;
    for (const auto& r : received("/api/upload/part/")) {
      if (r["method"] == "PUT" && r["status"] == 200) parts.insert(r["path"].get<std::string>());
    }
    return parts.size();
  };
  ASSERT_TRUE(waitUntil([&] { return accepted() >= 2; }, std::chrono::seconds(30))) << windowLog();
  xdotool({"sleep", "1"});
  screenshot("window-uploading-zh-CN");

  // Closing asks first. Cancel has the focus: Escape keeps the window and
  // the transfer.
  closeWindow(chat);
  xdotool({"sleep", "1"});
  screenshot("window-close-question-zh-CN");
  xdotool({"mousemove", "--window", chat, "500", "300"});
  xdotool({"key", "Escape"});
  xdotool({"sleep", "1"});
  ASSERT_EQ(waitpid(window, nullptr, WNOHANG), 0) << "Cancel closed the window: " << windowLog();
  EXPECT_TRUE(taskIs("upload", big, "running"));

  // "Pause and close" pauses it, resumable, and closes.
  closeWindow(chat);
  xdotool({"sleep", "1"});
  xdotool({"key", "Tab"});
  xdotool({"key", "Return"});
  int status = waitExit(window, std::chrono::seconds(20));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto paused = task("upload", big);
  ASSERT_TRUE(paused) << windowLog();
  EXPECT_EQ(paused->Status, "paused");
  EXPECT_LT(accepted(), 16u);

  // The next start lists it with Resume and Discard; with nothing running,
  // closing does not ask.
  window = startWindow({});
  ASSERT_GT(window, 0);
  chat = findWindow("Kestil · 文件传输");
  ASSERT_FALSE(chat.empty()) << windowLog();
  xdotool({"sleep", "2"});
  screenshot("window-unfinished-zh-CN");
  closeWindow(chat);
  status = waitExit(window, std::chrono::seconds(20));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(task("upload", big)->Status, "paused");

  server->clearFaults();
  auto resumed = runCommand({KESTIL_DESKTOP_BIN, "resume"}, home.root() + "/resume.log", std::chrono::seconds(60));
  EXPECT_EQ(resumed.status, 0) << resumed.out;
  EXPECT_TRUE(taskIs("upload", big, "completed"));
  EXPECT_EQ(accepted(), 16u);
}

TEST_F(WindowTest, EndingTheSessionClosesTheWindowLikeClosingIt) {
  // Starting with a link proves the page is ready before the signal comes.
  const std::string ready = shareLink(makeFile("ready.bin", 100000));
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::filesystem::remove(home.root() + "/home/Downloads/ready.bin");
    pid_t window = startWindow({ready});
    ASSERT_GT(window, 0);
    ASSERT_FALSE(findWindow("Kestil · 文件传输").empty()) << windowLog();
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(home.root() + "/home/Downloads/ready.bin"); },
                          std::chrono::seconds(30)))
        << windowLog();
    ASSERT_EQ(kill(window, sig), 0);
    int status = waitExit(window, std::chrono::seconds(20));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal instead of shutting down: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << windowLog();
    EXPECT_FALSE(std::filesystem::exists(home.configDir() + "/window-instance.json"))
        << "the next start must not find a stale instance";
  }
}
