// The fault harness: the real console program in a child process against the
// in-process reference service, with the checks every row shares. Rows name a
// transfer, the faults to inject, something to do while the first run is
// under way, and how the first run must end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>

#include "base/files.h"
#include "litter.h"
#include "process.h"
#include "publish_support.h"

namespace kestil::testsupport {

struct FaultRow {
  enum class Op { Upload, Download, ApiDownload, Publish, FolderDownload };
  enum class During { None, InterruptOnStall, RestartServer, ChangeSource, DiskFull, DiskFills };
  std::string name;
  Op op;
  std::vector<nlohmann::json> faults;
  During during = During::None;
  // The first run's error text (after "Kestil > "); empty: it succeeds. A
  // "*" stands for text of the same line the run chooses itself, such as the
  // name of the file whose write found the disk full.
  std::string message;
  // Where the fault lands decides whether the first run survives it (a
  // restart between two requests or during one): only the end is fixed.
  bool eitherWay = false;
};

inline void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

class FaultHarness : public PublishTest, public ::testing::WithParamInterface<FaultRow> {
 public:
  using Op = FaultRow::Op;
  using During = FaultRow::During;

 protected:
  static constexpr int64_t kPart = 1 << 20;
  static constexpr int64_t kDownloadSize = 3 * client::kChunkSize + 12345;

  void SetUp() override {
    PublishTest::SetUp();
    ASSERT_EQ(server->setFlags({{"partSize", kPart}}), "");
    edit([this](client::Config& c) {
      c.Language = "zh-CN";
      c.Server = api;
    });
  }

  void TearDown() override {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    PublishTest::TearDown();
  }

  struct Run {
    int code = -1;
    std::string output;
  };

  // One console run to its end; `during` acts while it is under way.
  Run console(const std::vector<std::string>& args, const std::function<void(pid_t)>& during = {}) {
    const std::string log = home.root() + "/run-" + std::to_string(++runs_) + ".log";
    pid_t pid = startProgram(KESTIL_DESKTOP_BIN, args, log);
    EXPECT_GT(pid, 0);
    if (during) during(pid);
    int status = waitExit(pid, std::chrono::seconds(90));
    Run r;
    r.output = base::readFile(log).value_or("");
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  // ---- the transfers ---------------------------------------------------------------

  struct Subject {
    std::vector<std::string> args;
    std::function<void()> verify;  // after the successful run
  };

  Subject upload() {
    const std::string path = home.root() + "/src/up.bin";
    std::filesystem::create_directories(home.root() + "/src");
    spit(path, patternBytes(6 * kPart + 777, 3));
    return {{"upload", path}, [this, path] { expectUploaded(path); }};
  }

  Subject download(bool direct) {
    EXPECT_EQ(server->setFlags({{"downloadDirect", direct}}), "");
    auto bytes = std::make_shared<std::string>(patternBytes(kDownloadSize, 7));
    auto f = seed(*bytes);
    const std::string out = target_ + "/got.bin";
    return {{"download", f["url"], "-o", out}, [bytes, out] { EXPECT_TRUE(slurp(out) == *bytes) << "content differs"; }};
  }

  Tree publishTree() {
    return {{"a.txt", patternBytes(3 * kPart + 5, 11)},
            {"b/b.bin", patternBytes(2 * kPart + 9, 12)},
            {"c/d/c.bin", patternBytes(kPart / 2, 13)}};
  }

  Subject publish() {
    const std::string root = writeTree("site", publishTree());
    return {{"upload", root}, [this] {
              EXPECT_FALSE(siteLink_.empty());
              const std::string back = home.root() + "/site-back";
              Run r = console({"download", siteLink_, "-o", back});
              EXPECT_EQ(r.code, 0) << r.output;
              EXPECT_EQ(readTree(back), fingerprints(publishTree()));
            }};
  }

  Subject folderDownload() {
    const Tree tree = {{"small.txt", "hello"}, {"big.bin", patternBytes(kDownloadSize, 21)}};
    const std::string root = writeTree("served", tree);
    Run up = console({"upload", root});
    EXPECT_EQ(up.code, 0) << up.output;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(up.output, m, std::regex("(http://[^\\s]+/sites/st_[A-Za-z0-9_-]+/)")));
    const std::string out = target_ + "/tree";
    // One connection: the files then go one after another and their chunks
    // in order, so a row's n-th storage request is always the same file's.
    return {{"download", m.empty() ? "" : m[1].str(), "-o", out, "--parallel", "1"},
            [out, tree] { EXPECT_EQ(readTree(out), fingerprints(tree)); }};
  }

  void expectUploaded(const std::string& path) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lastOutput_, m, std::regex("上传完成：http://[^\\s]+/d/([A-Za-z0-9_-]+)")))
        << lastOutput_;
    base::http::Client c;
    base::http::Request req;
    req.url = api + "/_test/files/" + m[1].str();
    auto resp = c.fetch(base::Context(), req, 1 << 20);
    ASSERT_TRUE(resp && resp->status == 200);
    const auto rec = nlohmann::json::parse(resp->body, nullptr, false);
    EXPECT_EQ(rec.value("sha256", ""), base::hexEncode(base::bytesOf(base::sha256(slurp(path)))));
  }

  // ---- what is left on disk ---------------------------------------------------------

  // Every state file readable, no temporary file of ours anywhere, and no
  // download target that is not the finished file.
  void checkLeftovers(bool finished) {
    expectNoLitter({home.configDir(), target_, home.root() + "/src", home.root() + "/site"},
                   finished ? client::kRecordSuffix : "");
    if (!finished && GetParam().op != Op::FolderDownload) {
      EXPECT_FALSE(exists(target_ + "/got.bin")) << "an unfinished download was moved into place";
    }
  }

  // ---- what the repeat may send or fetch ---------------------------------------------

  // Parts the service stored: "SESSION/N".
  std::set<std::string> storedParts() {
    static const std::regex relay("^/api/upload/part/([^/]+)/(\\d+)$");
    static const std::regex direct("^/api/upload/direct/([^/]+)/parts/(\\d+)/complete$");
    std::set<std::string> out;
    for (const auto& r : received("/api/upload/")) {
      const std::string p = r["path"];
      std::smatch m;
      if (r["status"] == 200 && (std::regex_match(p, m, relay) || std::regex_match(p, m, direct)))
        out.insert(m[1].str() + "/" + m[2].str());
    }
    return out;
  }

  // Parts the client started to send: "SESSION/N".
  std::set<std::string> sentParts() {
    static const std::regex relay("^/api/upload/part/([^/]+)/(\\d+)$");
    static const std::regex grant("^/api/upload/direct/([^/]+)/parts/(\\d+)$");
    std::set<std::string> out;
    for (const auto& r : received("/api/upload/")) {
      const std::string p = r["path"];
      std::smatch m;
      if (std::regex_match(p, m, relay) || std::regex_match(p, m, grant)) out.insert(m[1].str() + "/" + m[2].str());
    }
    return out;
  }

  // Bytes still missing in the download targets: every byte of the files
  // not in place, less the chunks their records list.
  int64_t missingBytes(int64_t total) {
    int64_t have = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(target_, ec)) {
      const std::string p = e.path().string();
      if (!e.is_regular_file()) continue;
      if (p.ends_with(client::kRecordSuffix)) {
        auto j = nlohmann::json::parse(slurp(p), nullptr, false);
        if (j.is_discarded() || !j.contains("Done")) continue;
        const int64_t size = j.value("Size", int64_t{0});
        for (auto it = j["Done"].begin(); it != j["Done"].end(); ++it)
          have += client::chunkLength(std::stoll(it.key()), size);
      } else if (!p.ends_with(client::kPartSuffix) && !p.ends_with(".lock")) {
        have += static_cast<int64_t>(e.file_size());
      }
    }
    return total - have;
  }

  // Bytes the service answered to ranged and whole reads.
  int64_t fetchedBytes() {
    int64_t sum = 0;
    static const std::regex contentRange("^bytes=(\\d+)-(\\d+)$");
    for (const auto& r : received()) {
      if (r["method"] != "GET" || (r["status"] != 206 && r["status"] != 200)) continue;
      const std::string p = r["path"];
      if (!p.starts_with("/o/") && !p.starts_with("/d/")) continue;
      std::smatch m;
      const std::string range = headerOf(r, "Range").value_or("");
      if (std::regex_match(range, m, contentRange)) sum += std::stoll(m[2]) - std::stoll(m[1]) + 1;
    }
    return sum;
  }

  // ---- acting during the first run ---------------------------------------------------

  // True once the service has logged a request that a delaying fault holds.
  bool stalled() {
    const nlohmann::json table = server->faults();
    for (const auto& f : table["faults"])
      if (f["delayMs"].get<int>() > 0 && f["fired"].get<int>() > 0) return true;
    return false;
  }

  void restartServer() {
    const auto port = [](const std::string& url) { return url.substr(url.rfind(':') + 1); };
    server->stop();
    server.reset();
    devserver::Options o;
    o.dataDir = home.root() + "/devserver";
    o.testHooks = true;
    o.mailLog = [](std::string_view) {};
    o.listen = "127.0.0.1:" + port(api);
    o.storageListen = "127.0.0.1:" + port(storage);
    server = std::make_unique<devserver::Server>(o);
    auto ends = server->start();
    ASSERT_TRUE(ends) << ends.error().message();
  }

  // A small file system for the download target; false when this process may
  // not mount one.
  bool mountSmall(int64_t bytes) {
    std::filesystem::create_directories(target_);
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", target_.c_str(), "tmpfs", 0, opts.c_str()) != 0) return false;
    mounted_ = target_;
    return true;
  }
  bool growSmall(int64_t bytes) {
    const std::string opts = "size=" + std::to_string(bytes);
    return ::mount("tmpfs", target_.c_str(), "tmpfs", MS_REMOUNT, opts.c_str()) == 0;
  }

  std::function<void(pid_t)> duringAction(const FaultRow& row, const std::string& source) {
    switch (row.during) {
      case During::InterruptOnStall:
        return [this](pid_t pid) {
          EXPECT_TRUE(waitUntil([this] { return stalled(); }));
          ::kill(pid, SIGINT);
        };
      case During::RestartServer:
        return [this](pid_t) {
          EXPECT_TRUE(waitUntil([this] { return stalled(); }));
          restartServer();
        };
      case During::DiskFills:
        return [this](pid_t) {
          EXPECT_TRUE(waitUntil([this] { return stalled(); }));
          std::ofstream filler(target_ + "/filler", std::ios::binary);
          const std::string block(1 << 16, 'f');
          while (filler.write(block.data(), block.size())) {
          }
        };
      case During::ChangeSource:
        return [this, source](pid_t) {
          EXPECT_TRUE(waitUntil([this] { return stalled(); }));
          std::string bytes = slurp(source);
          bytes[bytes.size() / 2] ^= 0x5a;
          spit(source, bytes);
        };
      default:
        return {};
    }
  }

  // ---- one row -----------------------------------------------------------------------

  void runRow(const FaultRow& row) {
    Subject s;
    int64_t total = 0;
    switch (row.op) {
      case Op::Upload: s = upload(); break;
      case Op::Download: s = download(true); total = kDownloadSize; break;
      case Op::ApiDownload: s = download(false); total = kDownloadSize; break;
      case Op::Publish: s = publish(); break;
      case Op::FolderDownload: s = folderDownload(); total = kDownloadSize + 5; break;
    }
    const bool small = row.during == During::DiskFull || row.during == During::DiskFills;
    if (small && !mountSmall((row.during == During::DiskFull ? 2 : 4) * client::kChunkSize)) {
      GTEST_SKIP() << "this process may not mount a small file system for the full disk";
    }
    server->clearRequests();
    for (const auto& f : row.faults) {
      std::string error;
      ASSERT_GE(server->addFault(f, &error), 0) << error;
    }
    const std::string source = s.args.size() > 1 ? s.args[1] : "";
    Run first = console(s.args, duringAction(row, source));
    lastOutput_ = first.output;
    noteSite(first.output);
    const bool firstOk = first.code == 0;
    // The table in the report: how each row's first run ended.
    const size_t said = first.output.rfind("Kestil > ");
    std::cout << "first run: exit " << first.code << (said == std::string::npos ? "" : ", ")
              << (said == std::string::npos ? "" : first.output.substr(said, first.output.find('\n', said) - said))
              << "\n";
    if (!row.eitherWay) {
      if (row.message.empty()) {
        EXPECT_EQ(first.code, 0) << first.output;
      } else {
        EXPECT_EQ(first.code, 1) << first.output;
        std::string message = row.message;
        if (size_t at = message.find("{target}"); at != std::string::npos) message.replace(at, 8, target_);
        EXPECT_TRUE(heard(first.output, message)) << first.output;
      }
    }
    checkLeftovers(firstOk);
    if (firstOk) {
      s.verify();
      return;
    }
    // The repeat, as "resume" would run it: nothing of the first run's
    // finished work is sent or fetched again.
    if (row.during == During::DiskFills) ::unlink((target_ + "/filler").c_str());
    const std::set<std::string> stored = storedParts();
    const int64_t missing = total > 0 ? missingBytes(total) : 0;
    if (row.during == During::DiskFull) {
      ASSERT_TRUE(growSmall(4 * client::kChunkSize));
    }
    if (row.during == During::ChangeSource) spit(source, patternBytes(6 * kPart + 777, 4));
    server->clearFaults();
    server->clearRequests();
    Run again = console(s.args);
    lastOutput_ = again.output;
    noteSite(again.output);
    ASSERT_EQ(again.code, 0) << again.output;
    checkLeftovers(true);
    if (row.during != During::ChangeSource) {
      for (const std::string& part : sentParts()) {
        EXPECT_FALSE(stored.contains(part)) << "part sent again: " << part;
      }
    }
    if (total > 0) {
      EXPECT_LE(fetchedBytes(), missing) << "the repeat fetched finished chunks again";
    }
    s.verify();
  }

  // True when something the run said reads as `message`: each "*" in it
  // matches any text within the line, and more text may follow.
  static bool heard(const std::string& output, const std::string& message) {
    const std::string mark = "Kestil > ";
    for (size_t at = output.find(mark); at != std::string::npos; at = output.find(mark, at + 1)) {
      const size_t start = at + mark.size();
      if (reads(output.substr(start, output.find('\n', start) - start), message)) return true;
    }
    return false;
  }
  static bool reads(const std::string& line, const std::string& message) {
    size_t pos = 0;
    for (size_t from = 0;;) {
      const size_t star = message.find('*', from);
      const std::string piece = message.substr(from, star - from);
      const size_t found = line.find(piece, pos);
      if (found == std::string::npos || (from == 0 && found != 0)) return false;
      if (star == std::string::npos) return true;
      pos = found + piece.size();
      from = star + 1;
    }
  }

  void noteSite(const std::string& output) {
    std::smatch m;
    if (std::regex_search(output, m, std::regex("目录发布完成：(http://[^\\s]+/sites/st_[A-Za-z0-9_-]+/)"))) {
      siteLink_ = m[1];
    }
  }

  std::string target_ = home.root() + "/target";
  std::string mounted_;
  std::string siteLink_;
  std::string lastOutput_;
  int runs_ = 0;
};

}  // namespace kestil::testsupport
