// The real console program killed with SIGKILL at random moments of an upload
// and of a download, restarted each time, until it finishes: the result is
// byte for byte the source, a part or chunk the service had already stored
// or served into a record is never sent or fetched again, and nothing of the
// killed runs is left behind (temporary files, tasks still "running"). The
// same for a folder: published, and downloaded from its site, it ends as the
// same tree.
//
// KESTIL_CRASH_KILLS and KESTIL_CRASH_MIB make it the long run that
// bench/crash-resume/run.sh starts; the defaults keep it short for CI.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <regex>
#include <set>

#include "base/files.h"
#include "base/http.h"
#include "client/crypto/encryption.h"
#include "client/core/task_history.h"
#include "litter.h"
#include "publish_support.h"

using namespace kestil;
using namespace kestil::testsupport;

namespace {

int64_t envNumber(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoll(v) : fallback;
}

}  // namespace

class CrashResume : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    ASSERT_EQ(server->setFlags({{"partSize", kPart}}), "");
    edit([this](client::Config& c) {
      c.Language = "zh-CN";
      c.Server = api;
    });
    kills_ = envNumber("KESTIL_CRASH_KILLS", 3);
    size_ = envNumber("KESTIL_CRASH_MIB", 64) << 20;
    seed_ = static_cast<uint32_t>(envNumber("KESTIL_CRASH_SEED", std::random_device{}()));
    std::cout << "seed " << seed_ << " (KESTIL_CRASH_SEED repeats it)\n";
    rng_.seed(seed_);
  }

  static constexpr int64_t kPart = 4 << 20;

  struct Figures {
    int kills = 0;
    int restarts = 0;
    int64_t moved = 0;  // bytes sent or fetched in all runs
    std::chrono::steady_clock::duration time{};
  };

  // Runs `args` until it exits 0, killing the first `kills_` runs at a
  // random moment; `afterKill` looks at what each killed run left.
  Figures untilDone(const std::vector<std::string>& args, const std::function<void()>& afterKill) {
    Figures f;
    const auto start = std::chrono::steady_clock::now();
    const std::string log = home.root() + "/crash.log";
    std::uniform_int_distribution<int> moment(20, 400);
    for (int run = 0;; ++run) {
      pid_t pid = startProgram(KESTIL_DESKTOP_BIN, args, log);
      EXPECT_GT(pid, 0);
      if (run > 0) ++f.restarts;
      if (run < kills_) {
        int status = 0;
        // Wait on the child itself: one that ends first is not killed.
        bool ended = testsupport::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                            std::chrono::milliseconds(moment(rng_)));
        if (!ended) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          ++f.kills;
          afterKill();
          continue;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
        ADD_FAILURE() << "a run ended on its own with status " << status << ": " << slurp(log);
        break;
      }
      int status = waitExit(pid, std::chrono::seconds(600));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(log);
      break;
    }
    f.time = std::chrono::steady_clock::now() - start;
    return f;
  }

  // `retransferred` < 0: not counted.
  void report(const char* what, const Figures& f, int64_t retransferred) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(f.time).count();
    std::cout << what << ": " << (size_ >> 20) << " MiB, " << f.kills << " kills, " << f.restarts << " restarts, ";
    if (retransferred >= 0)
      std::cout << retransferred << " bytes re-transferred (" << (retransferred * 100 / size_) << "% of the file), ";
    std::cout << ms << " ms\n";
    RecordProperty(std::string(what) + "_kills", f.kills);
    if (retransferred >= 0) RecordProperty(std::string(what) + "_retransferred", std::to_string(retransferred));
  }

  // Nothing of the killed runs is left: no temporary file of ours, every
  // state file readable, and no task still marked running.
  void checkNoLitter(const std::vector<std::string>& roots) {
    expectNoLitter(roots);
    auto tasks = client::LoadTaskHistory(home.configDir());
    ASSERT_TRUE(tasks);
    for (const auto& t : *tasks) {
      EXPECT_NE(t.Status, "running") << t.Target << " started " << t.StartedAt;
    }
  }

  static int64_t headerNumber(const nlohmann::json& r, const char* name) {
    auto v = headerOf(r, name);
    return v ? std::atoll(v->c_str()) : 0;
  }

  // Replays the service's log: a part counts as stored once relayed or
  // completed, and from then on no request may start sending it again.
  // Returns the bytes of every part sent, in all runs, and the upload sessions
  // that parts were sent in.
  struct Sent {
    int64_t bytes = 0;
    std::set<std::string> sessions;
  };
  Sent sentWithoutRepeatingStoredParts() {
    static const std::regex relay("^/api/upload/part/([^/]+)/(\\d+)$");
    static const std::regex grant("^/api/upload/direct/([^/]+)/parts/(\\d+)$");
    static const std::regex done("^/api/upload/direct/([^/]+)/parts/(\\d+)/complete$");
    std::set<std::string> stored;
    Sent sent;
    for (const auto& r : received()) {
      const std::string p = r["path"];
      std::smatch m;
      if (r["method"] == "PUT" && (p.starts_with("/u/") || std::regex_match(p, relay))) {
        sent.bytes += headerNumber(r, "Content-Length");
      }
      const bool sending = std::regex_match(p, m, relay) || std::regex_match(p, m, grant);
      const std::string part = sending ? m[1].str() + "/" + m[2].str() : "";
      if (sending) {
        EXPECT_FALSE(stored.contains(part)) << "stored part sent again: " << part;
        sent.sessions.insert(m[1].str());
      }
      if (r["status"] == 200 && (std::regex_match(p, m, relay) || std::regex_match(p, m, done))) {
        stored.insert(m[1].str() + "/" + m[2].str());
      }
    }
    return sent;
  }

  int kills_ = 3;
  int64_t size_ = 64 << 20;
  uint32_t seed_ = 0;
  std::mt19937 rng_;
};

TEST_F(CrashResume, UploadKilledAgainAndAgainSendsEveryStoredPartOnce) {
  const std::string path = home.root() + "/big.bin";
  spit(path, patternBytes(static_cast<size_t>(size_), 31));
  // Parts trickle in, so the kills land while parts are on their way.
  ASSERT_GE(server->addFault({{"origin", "storage"}, {"method", "PUT"}, {"path", "/u/*"}, {"delayMs", 60}}), 0);
  ASSERT_GE(server->addFault({{"origin", "api"}, {"method", "PUT"}, {"path", "/api/upload/part/*"}, {"delayMs", 60}}),
            0);

  Figures f = untilDone({"upload", path}, [] {});
  const int64_t sent = sentWithoutRepeatingStoredParts().bytes;
  const std::string out = slurp(home.root() + "/crash.log");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("上传完成：http://[^\\s]+/d/([A-Za-z0-9_-]+)"))) << out;
  base::http::Client c;
  base::http::Request req;
  req.url = api + "/_test/files/" + m[1].str();
  auto resp = c.fetch(base::Context(), req, 1 << 20);
  ASSERT_TRUE(resp && resp->status == 200);
  EXPECT_EQ(nlohmann::json::parse(resp->body).value("sha256", ""),
            base::hexEncode(base::bytesOf(base::sha256(slurp(path)))));
  report("upload", f, sent - size_);
  checkNoLitter({home.configDir(), home.root()});
}

TEST_F(CrashResume, DownloadKilledAgainAndAgainFetchesEveryRecordedChunkOnce) {
  const std::string bytes = patternBytes(static_cast<size_t>(size_), 37);
  auto file = seed(bytes);
  const std::string out = dir() + "/big.bin";
  const std::string record = out + client::kRecordSuffix;
  ASSERT_GE(server->addFault({{"origin", "storage"}, {"path", "/o/*"}, {"delayMs", 150}}), 0);

  // After each kill: the chunks the record lists, and where the log stood.
  std::set<int64_t> recorded;
  std::vector<std::pair<int64_t, std::set<int64_t>>> marks;
  auto lastSeq = [this] {
    auto log = received();
    return log.empty() ? int64_t{0} : log.back()["seq"].get<int64_t>();
  };
  Figures f = untilDone({"download", file["url"], "-o", out}, [&] {
    const std::string text = base::readFile(record).value_or("");
    if (!text.empty()) {
      auto j = nlohmann::json::parse(text, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << "the record was damaged by the kill";
      for (auto it = j["Done"].begin(); it != j["Done"].end(); ++it) recorded.insert(std::stoll(it.key()));
    }
    marks.emplace_back(lastSeq(), recorded);
  });
  EXPECT_TRUE(slurp(out) == bytes) << "the finished file differs";

  static const std::regex range("^bytes=(\\d+)-(\\d+)$");
  int64_t fetched = 0;
  for (const auto& r : received()) {
    std::smatch m;
    const std::string asked = headerOf(r, "Range").value_or("");
    if (r["method"] != "GET" || !std::regex_match(asked, m, range)) continue;
    if (r["status"] == 206) fetched += std::stoll(m[2]) - std::stoll(m[1]) + 1;
    const int64_t chunk = std::stoll(m[1]) / client::kChunkSize;
    const int64_t seq = r["seq"];
    for (const auto& [after, chunks] : marks) {
      if (seq > after) {
        EXPECT_FALSE(chunks.contains(chunk)) << "recorded chunk fetched again: " << chunk;
      }
    }
  }
  report("download", f, fetched - size_);
  checkNoLitter({home.configDir(), dir()});
}

namespace {

// The first file that `pid` holds open under `dir` whose name passes `match`
// (an unnamed file shows as "#<number> (deleted)"); "" when there is none.
std::string openFileUnder(pid_t pid, const std::string& dir, const std::function<bool(const std::string&)>& match) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code rec;
    const std::string target = std::filesystem::read_symlink(fd.path(), rec).string();
    if (rec || !target.starts_with(dir + "/")) continue;
    const std::string name = target.substr(dir.size() + 1);
    if (name.find('/') == std::string::npos && match(name)) return target;
  }
  return "";
}

// No temporary name of the encryption side anywhere under `roots`.
void expectNoPlaintextLeft(const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
      const std::string name = e.path().filename().string();
      for (const char* prefix : {".folder-", ".selection-", ".decrypt-", ".encrypt-"}) {
        EXPECT_FALSE(name.starts_with(prefix)) << "left: " << e.path();
      }
    }
  }
}

const std::string kCrashPassword = "crash-password-1";

}  // namespace

class EncryptedCrash : public CrashResume {
 protected:
  // Runs `args` with the password on standard input, kills it with SIGKILL
  // as soon as it holds a file under `dir` that `match` takes, then (unless
  // told not to) runs it again to the end. Returns whether the kill landed.
  bool killWhileHolding(const std::vector<std::string>& args, const std::string& dir,
                        const std::function<bool(const std::string&)>& match, bool runAgain = true) {
    const std::string input = home.root() + "/password.txt";
    // A new password is typed twice.
    spit(input, kCrashPassword + "\n" + kCrashPassword + "\n");
    const std::string log = home.root() + "/crash.log";
    pid_t pid = startProgram(KESTIL_DESKTOP_BIN, args, log, input);
    EXPECT_GT(pid, 0);
    int status = 0;
    std::string held;
    bool ended = false;
    testsupport::waitUntil(
        [&] {
          ended = waitpid(pid, &status, WNOHANG) == pid;
          if (!ended) held = openFileUnder(pid, dir, match);
          return ended || !held.empty();
        },
        std::chrono::seconds(60));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    if (!runAgain) return !held.empty();
    pid = startProgram(KESTIL_DESKTOP_BIN, args, log, input);
    status = waitExit(pid, std::chrono::seconds(120));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(log);
    return !held.empty();
  }
};

TEST_F(EncryptedCrash, AKilledEncryptedFolderPublishLeavesNoPlainArchive) {
  editProfile([](client::Profile& p) { p.uploadOptions.Encrypt = true; });
  const std::string folder = home.root() + "/Photos";
  std::filesystem::create_directories(folder + "/sub");
  spit(folder + "/a.bin", patternBytes(24 << 20, 41));
  spit(folder + "/sub/b.bin", patternBytes(8 << 20, 42));
  const std::string cache = client::encryptedUploadsDir(home.configDir());
  // The archive being packed: anything in the cache that is neither a lock
  // nor a finished envelope.
  const bool killed = killWhileHolding({"publish", folder}, cache, [](const std::string& name) {
    return !name.ends_with(".lock") && !name.ends_with(".ksenc");
  });
  EXPECT_TRUE(killed) << "the publish ended before the archive could be caught";
  expectNoPlaintextLeft({home.configDir(), home.root()});
  expectNoLitter({home.configDir(), folder});
}

// Killed while it packs, then dropped with "取消" instead of run again: no
// plain archive stays in the configuration folder, and the console says it
// cancelled only once nothing of the publish is left.
TEST_F(EncryptedCrash, AFolderPublishKilledWhilePackingAndCancelledLeavesNoPlainArchive) {
  editProfile([](client::Profile& p) { p.uploadOptions.Encrypt = true; });
  const std::string folder = home.root() + "/Photos";
  std::filesystem::create_directories(folder + "/sub");
  spit(folder + "/a.bin", patternBytes(24 << 20, 44));
  spit(folder + "/sub/b.bin", patternBytes(8 << 20, 45));
  const std::string cache = client::encryptedUploadsDir(home.configDir());
  // The archive: under the packing's temporary name, or without a name.
  const std::string packing = client::sealedArchivePath(home.configDir(), api, "folder:" + folder);
  std::string named = base::baseName(base::tempPathFor(packing));
  named.erase(named.find_last_not_of("0123456789") + 1);
  const bool killed = killWhileHolding(
      {"publish", folder}, cache,
      [&](const std::string& name) { return name.starts_with(named) || name.starts_with("#"); }, false);
  ASSERT_TRUE(killed) << "the publish ended before the archive could be caught";

  const std::string log = home.root() + "/cancel.log";
  const int status = waitExit(startProgram(KESTIL_DESKTOP_BIN, {"cancel"}, log), std::chrono::seconds(60));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(log);
  EXPECT_NE(slurp(log).find("已取消：Photos"), std::string::npos) << slurp(log);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(cache, ec)) {
    ADD_FAILURE() << "left in the configuration folder: " << e.path();
  }
  expectNoPlaintextLeft({home.configDir(), home.root()});
  expectNoLitter({home.configDir(), folder});
}

TEST_F(EncryptedCrash, AKilledDecryptionLeavesNoPlaintext) {
  editProfile([](client::Profile& p) { p.uploadOptions.Encrypt = true; });
  const std::string source = home.root() + "/files/movie.bin";
  std::filesystem::create_directories(home.root() + "/files");
  spit(source, patternBytes(32 << 20, 43));
  answers = {kCrashPassword};
  auto id = engine.Upload(base::Context(), source);
  ASSERT_TRUE(id) << id.error().message();

  const std::string out = dir() + "/movie.bin.ksenc";
  // The plain file being written, named or not.
  const bool killed = killWhileHolding({"download", api + "/d/" + *id, "-o", out}, dir(), [](const std::string& name) {
    return name.starts_with(".decrypt-") || name.starts_with("#");
  });
  EXPECT_TRUE(killed) << "the download ended before the decryption could be caught";
  EXPECT_TRUE(slurp(dir() + "/movie.bin") == slurp(source)) << "the opened file differs";
  expectNoPlaintextLeft({dir(), home.configDir()});
  expectNoLitter({dir(), home.configDir()});
}

// A folder of files in two levels, together `size` bytes, in at least 12 files,
// and beside them 48 small files in four folders: these go many at a time,
// their names made durable a folder at a time, so a kill lands in the middle
// of such a batch.
static std::map<std::string, std::string> folderOf(int64_t size) {
  std::map<std::string, std::string> tree;
  const int files = static_cast<int>(std::max<int64_t>(12, size >> 21));
  for (int i = 0; i < files; ++i)
    tree["group" + std::to_string(i % 3) + "/part" + std::to_string(i % 2) + "/file" + std::to_string(i) + ".bin"] =
        patternBytes(static_cast<size_t>(size / files), static_cast<uint32_t>(100 + i));
  for (int i = 0; i < 48; ++i)
    tree["small" + std::to_string(i % 4) + "/note" + std::to_string(i) + ".bin"] =
        patternBytes(static_cast<size_t>(1000 + 997 * i), static_cast<uint32_t>(500 + i));
  return tree;
}

static std::string siteLinkIn(const std::string& output) {
  std::smatch m;
  static const std::regex link("http://[^\\s]+/sites/st_[A-Za-z0-9_-]+/");
  return std::regex_search(output, m, link) ? m[0].str() : "";
}

TEST_F(CrashResume, PublishKilledAgainAndAgainEndsWithTheSameTree) {
  const Tree tree = folderOf(size_);
  const std::string root = writeTree("folder", tree);
  ASSERT_GE(server->addFault({{"origin", "storage"}, {"method", "PUT"}, {"path", "/u/*"}, {"delayMs", 40}}), 0);
  ASSERT_GE(server->addFault({{"origin", "api"}, {"method", "PUT"}, {"path", "/api/upload/part/*"}, {"delayMs", 40}}),
            0);

  Figures f = untilDone({"publish", root}, [] {});
  // Files go up several at once, so each kill stops more than one upload;
  // each resumes its own session, and a file once stored is not sent again
  // in a new one.
  const Sent sent = sentWithoutRepeatingStoredParts();
  EXPECT_EQ(sent.sessions.size(), tree.size());
  const std::string link = siteLinkIn(slurp(home.root() + "/crash.log"));
  ASSERT_FALSE(link.empty()) << slurp(home.root() + "/crash.log");
  server->clearFaults();
  const std::string out = home.root() + "/back";
  ASSERT_TRUE(download(link, out)) << link;
  EXPECT_EQ(readTree(out), fingerprints(tree));
  EXPECT_EQ(readTree(root), fingerprints(tree)) << "the source folder changed";
  report("publish", f, sent.bytes - size_);
  checkNoLitter({home.configDir(), root});
}

TEST_F(CrashResume, FolderDownloadKilledAgainAndAgainEndsWithTheSameTree) {
  const Tree tree = folderOf(size_);
  const std::string root = writeTree("folder", tree);
  ASSERT_TRUE(engine.Publish(base::Context(), root));
  const std::string link = linkOf("目录发布完成");
  ASSERT_FALSE(link.empty());
  ASSERT_GE(server->addFault({{"origin", "storage"}, {"path", "/o/*"}, {"delayMs", 60}}), 0);
  ASSERT_GE(server->addFault({{"origin", "api"}, {"method", "GET"}, {"path", "/d/*"}, {"delayMs", 60}}), 0);

  // Which link each path of the site has, from the site's manifest.
  std::map<std::string, std::string> idOf;
  {
    base::http::Client client;
    base::http::Request req;
    const std::string site = link.substr(link.find("/sites/") + 7, link.size() - link.find("/sites/") - 8);
    req.url = api + "/api/sites/" + site + "/manifest";
    auto r = client.fetch(base::Context(), req, 1 << 20);
    ASSERT_TRUE(r && r->status == 200) << req.url;
    const nlohmann::json manifest = nlohmann::json::parse(r->body);
    for (const auto& f : manifest.at("files")) {
      const std::string url = f.at("downloadUrl").get<std::string>();
      idOf[f.at("path").get<std::string>()] = url.substr(url.rfind('/') + 1);
    }
    for (const auto& [path, bytes] : tree) ASSERT_TRUE(idOf.contains(path)) << path;
  }

  // At each kill: how far the service's log was, and which files were in
  // place with their bytes. A file in place is never asked for again.
  const std::string out = dir() + "/tree";
  std::vector<std::pair<size_t, std::set<std::string>>> kills;
  Figures f = untilDone({"download", link, "-o", out}, [&] {
    std::set<std::string> placed;
    const Tree now = readTree(out);
    for (const auto& [path, print] : fingerprints(tree)) {
      if (auto it = now.find(path); it != now.end() && it->second == print) placed.insert(idOf[path]);
    }
    kills.emplace_back(received().size(), std::move(placed));
  });
  EXPECT_EQ(readTree(out), fingerprints(tree));
  const auto log = received();
  for (const auto& [from, placed] : kills) {
    for (size_t k = from; k < log.size(); ++k) {
      const std::string p = log[k]["path"];
      if (!p.starts_with("/d/")) continue;
      EXPECT_FALSE(placed.contains(p.substr(3))) << "a file in place before a kill was fetched again: " << p;
    }
  }
  report("folder download", f, -1);
  checkNoLitter({home.configDir(), dir()});
}
