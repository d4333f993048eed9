// Desktop update over HTTPS against a private authority that the test trusts
// through its environment: check, download, verify, hand over to the new
// setup program, and every refusal on the way.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <cctype>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "client/files/install_record.h"
#include "client/desktop/update.h"
#include "devserver/server.h"
#include "setup_program.h"
#include "temp_home.h"
#include "test_authority.h"

using namespace kestil;
using namespace kestil::testsupport;
namespace fs = std::filesystem;

namespace {

// Hex text of the SHA-256 of `bytes`, the form the release manifests below carry.
std::string hexSha256(const std::string& bytes) { return base::hexEncode(base::bytesOf(base::sha256(bytes))); }

std::string upper(std::string s) {
  // Each char goes through unsigned char because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A release server whose every answer a test sets.
class ReleaseServer {
 public:
  // One canned reply; a non-empty location is sent as the Location header, which the redirect rows
  // use with 302.
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;
  };
  // The server serves HTTPS with the test authority's certificate and answers every GET path from
  // the answers map, with 404 for any path no test has set.
  explicit ReleaseServer(const TestAuthority& ca) : server_(ca.cert().c_str(), ca.key().c_str()) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's threads while the test thread calls set, so both take the
      // same mutex.
      std::lock_guard lock(mu_);
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      if (!it->second.location.empty()) res.set_header("Location", it->second.location);
      res.set_content(it->second.body, "application/octet-stream");
    });
    // The port is bound on loopback in the constructor before the listening thread starts, so
    // url() is valid as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ReleaseServer() {
    // stop() is needed before join() because listen_after_bind does not return until the server is
    // stopped.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Replaces any earlier answer at the same path, so rows can change one reply without rebuilding
  // the server.
  void set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  // Announces `version` at /r/setup.run with `setup` and a manifest naming
  // `manifestVersion`, `hash` and `size`.
  void release(const std::string& version, const std::string& setup, const std::string& manifestVersion,
               const std::string& hash, int64_t size) {
    set("/api/client/releases/latest", {200, R"({"version":")" + version + R"(","setupUrl":")" + url() + R"(/r/setup.run"})"});
    set("/r/setup.run", {200, setup});
    set("/r/release.json", {200, R"({"version":")" + manifestVersion + R"(","files":{"setup.run":{"sha256":")" + hash +
                                     R"(","size":)" + std::to_string(size) + "}}}"});
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
};

// Each test gets a temporary home, a test certificate authority stored under it, and the folder
// where downloads are kept.
class UpdateTest : public ::testing::Test {
 protected:
  TempHome home;
  // Declared after home, so home.root() already exists when the authority is built.
  TestAuthority ca{home.root() + "/ca"};
  std::string folder = home.root() + "/config/updates";

  std::set<std::string> leftovers() const {
    std::set<std::string> out;
    std::error_code ec;
    // The error_code overload makes a missing folder give an empty set instead of throwing.
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
    return out;
  }
};

}  // namespace

// Rows feed the latest-release answer to CheckDesktopUpdate: an equal or older version is not
// available, capitalized keys are accepted, and http, localhost, a user part, a two-part version
// or HTTP 503 are refused with the given text.
TEST_F(UpdateTest, CheckAnswers) {
  ReleaseServer server(ca);
  struct Row {
    ReleaseServer::Answer latest;
    bool ok;
    std::string want;  // the latest version, or the error text
    bool available;
  } rows[] = {
      {{200, R"({"version":"1.0.22","setupUrl":"https://127.0.0.1/x.run"})"}, true, "1.0.22", false},
      {{200, R"({"version":"1.0.21","setupUrl":""})"}, true, "1.0.21", false},
      {{200, R"({"Version":"1.0.23","SetupUrl":"URL/r/setup.run"})"}, true, "1.0.23", true},
      {{200, R"({"version":"2.0.0","setupUrl":"http://127.0.0.1:PORT/r/setup.run"})"}, false,
       "更新服务器返回了不安全的下载地址", false},
      {{200, R"({"version":"1.1.0","setupUrl":"https://localhost:PORT/r/setup.run"})"}, false,
       "更新服务器返回了不安全的下载地址", false},
      {{200, R"({"version":"1.1.0","setupUrl":"https://me@127.0.0.1:PORT/r/setup.run"})"}, false,
       "更新服务器返回了不安全的下载地址", false},
      {{200, R"({"version":"1.0","setupUrl":""})"}, false, "更新服务器返回了无效版本", false},
      {{503, "{}"}, false, "检查更新失败：HTTP 503", false},
  };
  const std::string port = server.url().substr(server.url().rfind(':') + 1);
  for (Row& r : rows) {
    SCOPED_TRACE(r.latest.body);
    for (auto [from, to] : {std::pair<std::string, std::string>{"URL", server.url()}, {"PORT", port}}) {
      // Every occurrence of URL or PORT in the row's body is replaced before it is served, so rows
      // can name the server's real address.
      for (size_t at; (at = r.latest.body.find(from)) != std::string::npos;) r.latest.body.replace(at, from.size(), to);
    }
    server.set("/api/client/releases/latest", r.latest);
    auto got = client::CheckDesktopUpdate(base::Context(), server.url());
    ASSERT_EQ(got.has_value(), r.ok) << (got ? got->LatestVersion : got.error().message());
    if (!r.ok) {
      EXPECT_EQ(got.error().message(), r.want);
      continue;
    }
    EXPECT_EQ(got->LatestVersion, r.want);
    EXPECT_EQ(got->Available, r.available);
    // SetupURL is empty exactly when no update is available, even though the first row's answer
    // carried an address.
    EXPECT_EQ(got->SetupURL.empty(), !r.available);
  }
}

// The download is checked against the manifest's version, size and hash; only a download that
// passes all three is kept, in a 0700 folder, and every failure leaves the folder empty.
TEST_F(UpdateTest, DownloadIsVerifiedBeforeItIsKept) {
  ReleaseServer server(ca);
  // A small script followed by 300 KiB of padding, so the download is far larger than the one-byte
  // file the implausible-size row uses.
  const std::string setup = "#!/bin/sh\nexit 0\n" + std::string(300 * 1024, 'k');
  const std::string hash = hexSha256(setup);
  const int64_t size = static_cast<int64_t>(setup.size());
  // Each call re-checks the server, so every row downloads against the answers its own arrange
  // step set.
  auto update = [&] { return client::CheckDesktopUpdate(base::Context(), server.url()).value(); };
  struct Row {
    const char* name;
    std::function<void()> arrange;
    const char* message;  // nullptr: succeeds
  } rows[] = {
      {"upper-case hash", [&] { server.release("1.0.23", setup, "1.0.23", upper(hash), size); }, nullptr},
      {"another version in the manifest", [&] { server.release("1.0.23", setup, "1.0.24", hash, size); },
       "更新校验清单无效，请稍后重试"},
      {"a file one byte longer", [&] { server.release("1.0.23", setup + "x", "1.0.23", hash, size); },
       "安装包校验失败，未执行更新。请重新下载"},
      {"a file one byte shorter", [&] { server.release("1.0.23", setup.substr(1), "1.0.23", hash, size); },
       "安装包校验失败，未执行更新。请重新下载"},
      {"a changed byte", [&] { server.release("1.0.23", "X" + setup.substr(1), "1.0.23", hash, size); },
       "安装包校验失败，未执行更新。请重新下载"},
      {"an implausible size", [&] { server.release("1.0.23", "x", "1.0.23", hexSha256("x"), 1); },
       "更新校验清单无效，请稍后重试"},
      {"no manifest",
       [&] {
         server.release("1.0.23", setup, "1.0.23", hash, size);
         server.set("/r/release.json", {404, ""});
       },
       "更新下载失败：HTTP 404"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The folder is removed before each row, so leftovers and the mode check see only this row's
    // download.
    fs::remove_all(folder);
    r.arrange();
    std::vector<std::pair<int64_t, int64_t>> reports;
    auto got = client::DownloadDesktopInstaller(base::Context(), update(), folder,
                                                [&](int64_t done, int64_t total) { reports.emplace_back(done, total); });
    if (r.message != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), r.message);
      EXPECT_EQ(leftovers(), std::set<std::string>{}) << "a failed download leaves no file";
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Version, "1.0.23");
    // The hash is returned exactly as the manifest gave it, here in upper case.
    EXPECT_EQ(got->SHA256, upper(hash));
    EXPECT_EQ(base::readFile(got->Path).value(), setup);
    EXPECT_TRUE(base::baseName(got->Path).starts_with("Kestil-Desktop-1.0.23-update-")) << got->Path;
    EXPECT_TRUE(got->Path.ends_with(".run"));
    EXPECT_EQ(leftovers(), std::set<std::string>{base::baseName(got->Path)});
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_FALSE(reports.empty());
    // The first progress report already carries the manifest's size as the total, and the last one
    // reports all bytes done.
    EXPECT_EQ(reports.front().second, size);
    EXPECT_EQ(reports.back(), std::make_pair(size, size));
  }
}

// Redirects from the setup address are followed only on the same HTTPS host and port: four hops
// succeed, a fifth is too many, a path without a leading slash ends at 404, and localhost or plain
// http are refused.
TEST_F(UpdateTest, RedirectsStayOnTheUpdateHost) {
  ReleaseServer server(ca);
  const std::string setup = "#!/bin/sh\nexit 0\n";
  server.release("1.0.23", "", "1.0.23", hexSha256(setup), static_cast<int64_t>(setup.size()));
  // Builds a chain of `hops` 302 replies from /r/setup.run; for example hops 2 gives /r/setup.run
  // to /hop1 and /hop1 to `last`, and /final/setup.run always serves the script.
  auto chain = [&](int hops, const std::string& last) {
    for (int i = 0; i < hops; ++i) {
      std::string next = i + 1 == hops ? last : "/hop" + std::to_string(i + 1);
      server.set(i == 0 ? "/r/setup.run" : "/hop" + std::to_string(i), {302, "", next});
    }
    server.set("/final/setup.run", {200, setup});
  };
  struct Row {
    int hops;
    std::string last;
    const char* message;
  } rows[] = {
      {4, "/final/setup.run", nullptr},
      {1, "final/setup.run", "更新下载失败：HTTP 404"},
      {5, "/final/setup.run", "更新下载重定向次数过多"},
      {1, "https://localhost:" + server.url().substr(server.url().rfind(':') + 1) + "/final/setup.run",
       "更新服务器返回了不安全的下载地址"},
      {2, "http://127.0.0.1/final/setup.run", "更新服务器返回了不安全的下载地址"},
  };
  // One check before the loop is enough because the setup address stays /r/setup.run; only the
  // chain behind it changes per row.
  auto update = client::CheckDesktopUpdate(base::Context(), server.url());
  ASSERT_TRUE(update) << update.error().message();
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.hops) + " " + r.last);
    chain(r.hops, r.last);
    auto got = client::DownloadDesktopInstaller(base::Context(), *update, folder, nullptr);
    if (r.message == nullptr) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    // The message is searched for rather than compared, so extra text around it does not fail the
    // row.
    EXPECT_NE(got.error().message().find(r.message), std::string::npos) << got.error().message();
  }
}

// The reference service announces 1.0.23; the installed 1.0.22 checks,
// downloads, verifies and starts the new setup program, which replaces the
// installation and starts the window again.
TEST_F(UpdateTest, EndToEndAgainstTheReferenceService) {
  const std::string marks = home.root() + "/marks";
  fs::create_directories(marks);
  // The marks folder lets the test see the restarted window through the mark it writes, as in the
  // setup program tests.
  setenv("KESTIL_TEST_MARKS", marks.c_str(), 1);
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(name);
  const std::string installDir = home.root() + "/xdg-data/kestil-desktop";
  // The installed version is 1.0.22 so the reference service's 1.0.23 counts as newer.
  writeSetup(home.root() + "/kestil-setup", standardEntries("1.0.22"));
  auto installed = runProgram(home.root() + "/kestil-setup", {"--silent"}, home.root() + "/install.log");
  ASSERT_EQ(installed.status, 0) << installed.output;

  // The reference service keeps its data in the temporary home, serves TLS with the test
  // authority's certificate, and drops its mail log.
  devserver::Options o;
  o.dataDir = home.root() + "/devserver";
  o.tlsCert = ca.cert();
  o.tlsKey = ca.key();
  o.mailLog = [](std::string_view) {};
  // The 1.0.23 setup program is written under the service's data folder before the service starts.
  writeSetup(home.root() + "/devserver/releases/1.0.23/Kestil-Desktop-1.0.23-linux-x64-setup.run",
             standardEntries("1.0.23"));
  devserver::Server server(o);
  auto ends = server.start();
  ASSERT_TRUE(ends) << ends.error().message();

  auto update = client::CheckDesktopUpdate(base::Context(), ends->apiURL);
  ASSERT_TRUE(update) << update.error().message();
  EXPECT_TRUE(update->Available);
  EXPECT_EQ(update->LatestVersion, "1.0.23");
  auto installer = client::DownloadDesktopInstaller(base::Context(), *update, folder, nullptr);
  ASSERT_TRUE(installer) << installer.error().message();
  // Starts the downloaded setup program, passing its hash and the locale; the call returns without
  // waiting for the install to finish.
  auto started = client::StartDesktopUpdate(installer->Path, installer->SHA256, "zh-CN");
  ASSERT_TRUE(started) << started.error().message();

  // The new setup waits for this process (the "window") for 2.5 s, installs and restarts the window.
  EXPECT_TRUE(waitUntil([&] { return fs::exists(marks + "/kestil-desktop-window"); }, std::chrono::seconds(60)));
  // The README of the 1.0.23 payload shows the installation was replaced, and the record still
  // loads afterwards.
  EXPECT_EQ(base::readFile(installDir + "/README.txt").value_or(""), "Kestil Desktop 1.0.23\n");
  EXPECT_TRUE(client::loadRecord(installDir).status);
  unsetenv("KESTIL_TEST_MARKS");
}
