// A seeded random walk over what a user, a hostile service and the real
// console program do to one download folder, checking after every step that
// the user's files are never lost, altered or exposed:
//  - every file the user made or changed still holds exactly the user's
//    bytes (and every link the user made still points where it did), unless
//    the user removed it;
//  - nothing outside the folder changes: a sentinel folder beside it, which
//    the user's links point into, stays byte for byte as it was;
//  - no plaintext archive is left in the configuration folder once an
//    encrypted publish or the discard of one has ended;
//  - a folder download that says it finished holds every file of the site
//    with the bytes the manifest's checksum names, and a single download the
//    bytes of its file;
//  - a finished run leaves none of its own internal files (part files,
//    resume records, their locks) beside the site's files or its target.
// The client is the console program, killed with SIGKILL at random moments;
// the user sometimes changes a file while it runs. The site can change its
// files, add and remove entries, serve entries with the client's internal
// names, leave out its digest or serve bytes its manifest does not name.
//
// KESTIL_MODEL_SEED picks the walk and KESTIL_MODEL_STEPS its length; a
// failure names both with the step and the steps so far. Kills and the
// user's changes during a run are timed, so a repeat makes the same choices
// only as long as each run ends as it did before; the log says what happened.
// KESTIL_MODEL_ALL=1 goes on past a broken rule and names every kind of
// broken rule once (=2 with the steps before each).
// scripts/user-files-model runs long walks over many seeds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "client/download/download.h"
#include "client/crypto/encryption.h"
#include "publish_support.h"
#include "stub_site_server.h"

using namespace kestil;
using namespace kestil::testsupport;
namespace fs = std::filesystem;

namespace {

int64_t envNumber(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoll(v) : fallback;
}

const char* const kPassword = "model-password-1";
const std::vector<std::string> kInternalSuffixes = {client::kPartSuffix, client::kRecordSuffix,
                                                    std::string(client::kRecordSuffix) + ".lock", ".lock"};

// What `path` is, without following a link: "" when nothing is there.
std::string kindAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "";
  if (S_ISLNK(st.st_mode)) return "link";
  if (S_ISDIR(st.st_mode)) return "dir";
  if (S_ISREG(st.st_mode)) return "file";
  return "other";
}

std::string readLink(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

bool isInternalName(const std::string& rel) {
  for (const auto& s : kInternalSuffixes)
    if (rel.ends_with(s)) return true;
  return false;
}

// Every entry below `root`, relative path → "file:<bytes>", "link:<target>"
// or "dir"; links are not followed.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string p = it->path().string();
    const std::string rel = fs::relative(it->path(), root).string();
    const std::string k = kindAt(p);
    out[rel] = k == "file" ? "file:" + slurp(p) : k == "link" ? "link:" + readLink(p) : k;
  }
  return out;
}

// A short readable form of some bytes for the log.
std::string shown(const std::string& bytes) {
  std::string s = std::to_string(bytes.size()) + " bytes";
  if (bytes.size() <= 24 && std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
    s += " \"" + bytes + "\"";
  return s;
}

}  // namespace

class UserFilesModel : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    edit([this](client::Config& c) {
      c.Language = "zh-CN";
      c.Server = api;
    });
    seed_ = static_cast<uint32_t>(envNumber("KESTIL_MODEL_SEED", 1));
    steps_ = static_cast<int>(envNumber("KESTIL_MODEL_STEPS", 200));
    rng_.seed(seed_);
    work_ = home.root() + "/work";
    dl_ = work_ + "/dl";
    outside_ = work_ + "/outside";
    scratch_ = home.root() + "/scratch";
    for (const auto& d : {dl_, outside_, scratch_}) fs::create_directories(d);
    for (int i = 0; i < 3; ++i) spit(outside_ + "/target-" + std::to_string(i), "SENTINEL " + std::to_string(i));
    fs::create_directories(outside_ + "/sub");
    spit(outside_ + "/sub/victim.txt", "SENTINEL victim");
    outsideBefore_ = snapshot(outside_);
    // A few entries the site starts with.
    for (int i = 0; i < 4; ++i) addEntry();
    publishSite();
  }

  // ---- the site ----

  struct Entry {
    std::string id;
    std::string bytes;  // what the manifest's checksum names
    bool digest = true;
    bool corrupt = false;  // the stub serves other bytes of the same size
  };

  int rand(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return rand(1, 100) <= percent; }
  template <class C>
  auto pick(const C& c) {
    auto it = c.begin();
    std::advance(it, rand(0, static_cast<int>(c.size()) - 1));
    return *it;
  }

  std::string newID() { return "m" + std::to_string(seed_ % 1000) + "x" + std::to_string(++ids_) + "abc"; }

  std::string siteBytes(const std::string& id) {
    // Unique per entry, so a file is found by its bytes wherever the client
    // put it.
    std::string b = "site " + id + " ";
    return b + patternBytes(static_cast<size_t>(rand(0, 3000)), static_cast<uint32_t>(rng_()));
  }

  std::string randomName() {
    static const std::vector<std::string> names = {"a.txt", "b.txt", "c.bin", "notes.md", "photo.jpg", "x", "data"};
    return pick(names);
  }
  std::string randomPath() {
    static const std::vector<std::string> folders = {"", "", "", "sub/", "sub/deep/", "docs/"};
    return pick(folders) + randomName();
  }

  void addEntry(std::string path = "") {
    if (path.empty()) path = randomPath();
    if (site_.contains(path)) return;
    Entry e;
    e.id = newID();
    e.bytes = siteBytes(e.id);
    site_[path] = e;
  }

  void publishSite() {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& [path, e] : site_) {
      StubSite::Serving serving;
      serving.digest = e.digest;
      if (e.corrupt) {
        std::string other = e.bytes;
        other.back() = static_cast<char>(other.back() ^ 0x5a);
        serving.body = other;
      }
      files.push_back(stub_.file(path, e.id, e.bytes, serving));
      everSite_.insert(path);
    }
    stub_.setFiles(files);
  }

  // Paths below the download folder the site needs as folders.
  std::set<std::string> siteFolders() const {
    std::set<std::string> out;
    for (const auto& [path, e] : site_)
      for (size_t s = path.find('/'); s != std::string::npos; s = path.find('/', s + 1)) out.insert(path.substr(0, s));
    return out;
  }

  void serviceStep() {
    const int what = rand(0, 99);
    if (what < 35 && !site_.empty()) {
      auto path = pick(site_).first;
      Entry& e = site_[path];
      e.id = newID();
      e.bytes = siteBytes(e.id);
      e.digest = !chance(20);
      e.corrupt = chance(10);
      note("site changes " + path + " to " + e.id + (e.digest ? "" : " without digest") +
           (e.corrupt ? " serving other bytes" : ""));
    } else if (what < 55) {
      const std::string path = randomPath();
      addEntry(path);
      note("site adds " + path);
    } else if (what < 70 && site_.size() > 1) {
      auto path = pick(site_).first;
      site_.erase(path);
      note("site removes " + path);
    } else if (what < 85) {
      // An entry with one of the client's own internal names, next to a
      // file the site or the user has.
      std::string base = site_.empty() || chance(30) ? randomPath() : pick(site_).first;
      const std::string path = base + pick(kInternalSuffixes);
      addEntry(path);
      note("site adds internal-looking " + path);
    } else if (what < 93) {
      // A file where the site or the user has a folder.
      std::set<std::string> folders = siteFolders();
      for (const auto& [rel, kind] : snapshot(dl_))
        if (kind == "dir") folders.insert(rel);
      if (folders.empty()) return;
      const std::string path = pick(folders);
      addEntry(path);
      note("site adds a file where a folder is: " + path);
    } else if (!site_.empty()) {
      auto path = pick(site_).first;
      Entry& e = site_[path];
      e.id = newID();
      e.bytes = siteBytes(e.id);
      e.digest = false;
      e.corrupt = true;
      note("site serves " + path + " (" + e.id + ") with other bytes and no digest");
    }
    publishSite();
  }

  // ---- the user ----

  // Regular files in the download folder the user may take up: not a name
  // of the client's own internal files (the user made those fresh).
  std::vector<std::string> plainFiles() {
    std::vector<std::string> out;
    for (const auto& [rel, kind] : snapshot(dl_))
      if (kind.starts_with("file:") && (!isInternalName(rel) || userFiles_.contains(rel))) out.push_back(rel);
    return out;
  }

  std::string userBytes() {
    // Now and then a bigger file, so packing and publishing take a while.
    const size_t n = chance(5) ? static_cast<size_t>(rand(1 << 20, 3 << 20)) : static_cast<size_t>(rand(0, 2000));
    return "user " + std::to_string(++userWrites_) + " " + patternBytes(n, static_cast<uint32_t>(rng_()));
  }

  // Writes `bytes` at `rel`, making its folders; false when a folder or a
  // file of the path is in the way.
  bool userWrite(const std::string& rel, const std::string& bytes, bool byRename) {
    const std::string p = dl_ + "/" + rel;
    std::error_code ec;
    fs::create_directories(fs::path(p).parent_path(), ec);
    if (ec) return false;
    const std::string k = kindAt(p);
    if (k == "dir" || k == "other") return false;
    if (byRename) {
      // As an editor saves: a new file renamed over the old one.
      const std::string tmp = scratch_ + "/edit";
      spit(tmp, bytes);
      if (::rename(tmp.c_str(), p.c_str()) != 0) return false;
    } else {
      if (k == "link") ::unlink(p.c_str());
      spit(p, bytes);
      if (kindAt(p) != "file") return false;
    }
    links_.erase(rel);
    userFiles_[rel] = bytes;
    if (duringRun_) {
      touched_.insert(rel);
      writtenDuringRun_.insert(rel);
    } else {
      writtenDuringRun_.erase(rel);
    }
    return true;
  }

  void userRemove(const std::string& rel) {
    ::unlink((dl_ + "/" + rel).c_str());
    userFiles_.erase(rel);
    links_.erase(rel);
  }

  void userStep(bool duringRun) {
    const int what = rand(0, duringRun ? 59 : 99);
    std::vector<std::string> files = plainFiles();
    if (duringRun && folderRunning_ && chance(50)) {
      // While the folder comes down, the user saves over a file the site
      // has and the download put there: the run may be about to replace it.
      // Files the site has changed since come first: those the run fetches
      // again.
      std::vector<std::string> ours, stale;
      for (const auto& [path, e] : site_) {
        if (kindAt(dl_ + "/" + path) != "file" || userFiles_.contains(path)) continue;
        ours.push_back(path);
        if (slurp(dl_ + "/" + path) != e.bytes) stale.push_back(path);
      }
      if (!stale.empty()) ours = stale;
      if (!ours.empty()) {
        const std::string rel = pick(ours);
        const std::string bytes = slurp(dl_ + "/" + rel) + " edited by the user";
        if (userWrite(rel, bytes, true)) note("user saves an edit of " + rel + " (" + shown(bytes) + ")");
        return;
      }
    }
    if (what < 14) {
      const std::string rel = randomPath();
      if (kindAt(dl_ + "/" + rel) != "") return;
      if (userWrite(rel, userBytes(), duringRun)) note("user creates " + rel + " (" + shown(userFiles_[rel]) + ")");
    } else if (what < 26 && !files.empty()) {
      // Same size, other bytes.
      const std::string rel = pick(files);
      std::string bytes = slurp(dl_ + "/" + rel);
      if (bytes.empty()) bytes = "u";
      for (auto& c : bytes) c = static_cast<char>(c ^ (rand(1, 255)));
      if (userWrite(rel, bytes, duringRun)) note("user edits " + rel + " keeping its size (" + shown(bytes) + ")");
    } else if (what < 36 && !files.empty()) {
      const std::string rel = pick(files);
      std::string bytes = slurp(dl_ + "/" + rel);
      bytes = chance(50) ? bytes + " appended by the user" : bytes.substr(0, bytes.size() / 2) + "cut";
      if (userWrite(rel, bytes, duringRun)) note("user edits " + rel + " changing its size (" + shown(bytes) + ")");
    } else if (what < 48 && !site_.empty()) {
      // The user's own copy of what the site has, at the site's path: the
      // same bytes, but the user's file all the same.
      // A new file, as when the user copies it in from elsewhere.
      auto [path, e] = pick(site_);
      const std::string k = kindAt(dl_ + "/" + path);
      if (k == "dir") return;
      if (!duringRun && !k.empty()) userRemove(path);
      if (userWrite(path, e.bytes, duringRun)) note("user puts a copy of the site's " + path + " there (" + e.id + ")");
    } else if (what < 60 && !site_.empty()) {
      // A file of the user's where a file of the site will go.
      auto path = pick(site_).first;
      const std::string k = kindAt(dl_ + "/" + path);
      if (k == "dir" || (k == "file" && !userFiles_.contains(path) && chance(50))) return;
      if (userWrite(path, userBytes(), duringRun)) note("user puts own bytes at site path " + path);
    } else if (what < 70 && (!files.empty() || !links_.empty())) {
      // Links stop every folder download that meets them: they go sooner.
      std::vector<std::string> all = files;
      for (const auto& [rel, target] : links_) all.push_back(rel);
      const std::string rel = !links_.empty() && chance(50) ? pick(links_).first : pick(all);
      userRemove(rel);
      note("user deletes " + rel);
    } else if (what < 75) {
      // A link to a file outside, in place of a file or at a site path.
      std::string rel = !files.empty() && chance(50) ? pick(files) : site_.empty() || chance(50) ? randomPath() : pick(site_).first;
      const std::string p = dl_ + "/" + rel;
      if (kindAt(p) == "dir") return;
      std::error_code ec;
      fs::create_directories(fs::path(p).parent_path(), ec);
      if (ec) return;
      ::unlink(p.c_str());
      userFiles_.erase(rel);
      const std::string target = chance(70) ? outside_ + "/target-" + std::to_string(rand(0, 2)) : outside_ + "/sub";
      if (::symlink(target.c_str(), p.c_str()) != 0) return;
      links_[rel] = target;
      note("user replaces " + rel + " with a link to " + target);
    } else if (what < 90) {
      // A file of the user's with one of the client's internal names.
      std::string base = site_.empty() || chance(25) ? randomPath() : pick(site_).first;
      if (chance(25)) base = "single-" + std::to_string(rand(0, 2)) + ".bin";
      const std::string rel = base + pick(kInternalSuffixes);
      if (kindAt(dl_ + "/" + rel) != "") return;
      if (userWrite(rel, userBytes(), false)) note("user makes internal-looking " + rel);
    } else {
      // A plain file where the site has a folder, or a folder with a file
      // of the user's where the site has a file.
      if (chance(50)) {
        std::set<std::string> folders = siteFolders();
        if (folders.empty()) return;
        const std::string rel = pick(folders);
        if (kindAt(dl_ + "/" + rel) != "") return;
        if (userWrite(rel, userBytes(), false)) note("user makes a file where the site has a folder: " + rel);
      } else if (!site_.empty()) {
        const std::string path = pick(site_).first;
        if (kindAt(dl_ + "/" + path) != "") return;
        const std::string rel = path + "/mine.txt";
        if (userWrite(rel, userBytes(), false)) note("user makes a folder where the site has a file: " + rel);
      }
    }
  }

  // ---- the client ----

  struct Run {
    std::string what;
    bool killed = false;
    bool ok = false;  // ended on its own with status 0
    std::string output;
  };

  Run runClient(const std::string& what, const std::vector<std::string>& args) {
    Run r;
    r.what = what;
    const std::string log = home.root() + "/run.log";
    const std::string input = home.root() + "/input.txt";
    fs::remove(log);
    spit(input, std::string(kPassword) + "\n" + kPassword + "\n");
    const bool kill = chance(35);
    const int killAfter = rand(0, 250);
    const bool userMeanwhile = chance(30);
    // A folder of small files comes down within tens of milliseconds.
    const int userAfter = rand(0, folderRunning_ ? 40 : 150);
    // The user's change meanwhile draws from its own generator: whether it
    // comes before the run ends is a matter of time, and the steps after it
    // stay the same either way.
    std::mt19937 meanwhile(static_cast<uint32_t>(rng_()));
    touched_.clear();
    stub_.setDelay(std::chrono::milliseconds(rand(0, 3) == 0 ? 0 : rand(1, 15)));
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = startProgram(KESTIL_DESKTOP_BIN, args, log, input);
    EXPECT_GT(pid, 0);
    int status = 0;
    bool ended = false;
    bool userDone = !userMeanwhile;
    auto since = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    waitUntil(
        [&] {
          ended = waitpid(pid, &status, WNOHANG) == pid;
          if (ended) return true;
          if (!userDone && since() >= userAfter) {
            userDone = true;
            note("  while " + what + " runs (" + std::to_string(since()) + " ms):");
            std::swap(rng_, meanwhile);
            duringRun_ = true;
            userStep(true);
            duringRun_ = false;
            std::swap(rng_, meanwhile);
          }
          return kill && since() >= killAfter;
        },
        std::chrono::seconds(120));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // It may have ended by itself in the moment before the signal: then it
      // was not killed.
      r.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      if (r.killed) ++kills_;
      if (r.killed && !kill) ADD_FAILURE() << what << " did not end within two minutes\n" << slurp(log);
    }
    r.ok = !r.killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.output = slurp(log);
    // The last line, after the last rewrite of the status line.
    std::string last = r.output;
    while (!last.empty() && (last.back() == '\n' || last.back() == '\r' || last.back() == ' ')) last.pop_back();
    if (size_t nl = last.find_last_of("\r\n"); nl != std::string::npos) last = last.substr(nl + 1);
    if (last.size() > 160) last = last.substr(0, 160) + "...";
    note("  " + what + (r.killed ? " killed after " + std::to_string(since()) + " ms"
                                 : r.ok ? " finished: " + last : " failed: " + last));
    return r;
  }

  // Internal files of the client's for the local name `rel`, that are
  // neither the user's nor a file of the site.
  std::vector<std::string> leftInternals(const std::string& rel) {
    std::vector<std::string> out;
    for (const std::string& s : {std::string(client::kPartSuffix), std::string(client::kRecordSuffix),
                                 std::string(client::kRecordSuffix) + ".lock"}) {
      const std::string name = rel + s;
      // Neither the user's (a file or a link), nor the site's, nor the resume state of a single
      // download to that name that has not finished yet.
      if (userFiles_.contains(name) || links_.contains(name) || everSite_.contains(name) ||
          singlesPending_.contains(rel)) {
        continue;
      }
      if (kindAt(dl_ + "/" + name) != "") out.push_back(name);
    }
    return out;
  }

  void folderDownloadChecks(const Run& r) {
    static const std::regex done("目录下载完成：[^\\n]*（(\\d+) 个文件");
    std::smatch m;
    if (!std::regex_search(r.output, m, done)) {
      violation("no end message", "a folder download ended with status 0 without its end message");
      return;
    }
    if (std::stoul(m[1].str()) != site_.size())
      violation("wrong count", "the end message counts " + m[1].str() + " files, the site has " + std::to_string(site_.size()));
    // Every file of the site is in the folder with the manifest's bytes:
    // at its name, beside a file of the user's, or wherever else the client
    // chose; the bytes are unique to the entry.
    std::multiset<std::string> present;
    for (const auto& [rel, kind] : snapshot(dl_))
      if (kind.starts_with("file:")) present.insert(kind.substr(5));
    for (const auto& [path, e] : site_) {
      // A file the user changed while the run went on may hold the user's
      // bytes now.
      if (touched_.contains(path) || touched_.contains(client::nameWithID(path, e.id))) continue;
      if (!present.contains(e.bytes))
        violation(std::string("site file missing") + (e.corrupt ? ", other bytes served" : "") + (e.digest ? "" : ", no digest") + (isInternalName(path) ? ", internal name" : ""),
                  "reported as downloaded, but no file holds the manifest's bytes of " + path + " (" + e.id + ")" +
                  (e.corrupt ? "; the service sent other bytes" : "") + (e.digest ? "" : " without a digest"));
    }
    // Nothing of the run is left beside the files it put in place.
    for (const auto& [path, e] : site_) {
      for (const std::string& rel : {path, client::nameWithID(path, e.id)}) {
        for (const auto& left : leftInternals(rel)) violation("internal file left by a folder download", "a finished folder download left " + left);
      }
    }
  }

  void singleDownloadChecks(const Run& r) {
    static const std::regex done("(下载完成|本地文件内容相同，已跳过下载)：([^\\n]*)");
    std::smatch m;
    if (!std::regex_search(r.output, m, done)) {
      violation("no end message", "a download ended with status 0 without its end message");
      return;
    }
    const std::string path = m[2].str();
    auto expected = singles_.find(path);
    if (expected == singles_.end()) {
      violation("unknown target", "a download reports " + path + ", which no download was asked for");
      return;
    }
    if (kindAt(path) != "file" || slurp(path) != expected->second)
      violation("single file differs", "reported as downloaded, but " + path + " does not hold the file's bytes");
    if (!path.starts_with(dl_ + "/")) return;
    const std::string rel = path.substr(dl_.size() + 1);
    singlesPending_.erase(rel);
    for (const auto& left : leftInternals(rel)) violation("internal file left by a download", "a finished download left " + left);
  }

  void noPlaintextChecks(const std::string& when) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home.configDir(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec) break;
      const std::string p = it->path().string();
      if (kindAt(p) != "file") continue;
      if (slurp(p).starts_with(std::string("PK\x03\x04", 4)))
        violation("plaintext after " + when, "plaintext archive left in the configuration folder after " + when + ": " + p);
    }
  }

  void clientStep() {
    const int what = rand(0, 99);
    const std::string link = stub_.link();
    if (what < 45) {
      folderRunning_ = true;
      Run r = runClient("folder download", {"download", link, "-o", dl_});
      folderRunning_ = false;
      if (r.ok) folderDownloadChecks(r);
      last_ = Last::Folder;
    } else if (what < 60) {
      const std::string bytes = "single " + std::to_string(++ids_) + " " +
                                patternBytes(static_cast<size_t>(rand(0, 5000)), static_cast<uint32_t>(rng_()));
      auto seeded = seed(bytes, "name=single.bin");
      std::string rel = "single-" + std::to_string(rand(0, 2)) + ".bin";
      if (chance(30) && !site_.empty()) rel = pick(site_).first;
      const std::string target = dl_ + "/" + rel;
      singles_[target] = bytes;
      singlesPending_.insert(rel);
      Run r = runClient("download of " + rel, {"download", seeded["url"].get<std::string>(), "-o", target});
      if (r.ok) singleDownloadChecks(r);
      last_ = Last::Single;
    } else if (what < 78) {
      const bool encrypted = chance(60);
      editProfile([encrypted](client::Profile& p) { p.uploadOptions.Encrypt = encrypted; });
      Run r = runClient(encrypted ? "encrypted publish" : "publish", {"publish", dl_});
      // Killed, it may leave its archive for the next run of the same
      // folder; ended in any other way, it never does.
      if (!r.killed && encrypted) noPlaintextChecks("an encrypted publish ended");
      last_ = encrypted && !r.ok ? Last::EncryptedPublish : Last::Other;
    } else if (what < 88) {
      Run r = runClient("cancel", {"cancel"});
      if (r.ok && last_ == Last::EncryptedPublish) noPlaintextChecks("the encrypted publish was cancelled");
      if (r.ok) last_ = Last::Other;
    } else {
      Run r = runClient("resume", {"resume"});
      if (r.ok && r.output.find("目录下载完成：") != std::string::npos) {
        folderDownloadChecks(r);
      } else if (r.ok && std::regex_search(r.output, std::regex("下载完成：|已跳过下载："))) {
        singleDownloadChecks(r);
      }
      if (r.ok && last_ == Last::EncryptedPublish) noPlaintextChecks("the encrypted publish was resumed");
      if (r.ok) last_ = Last::Other;
    }
  }

  // ---- the rules that hold after every step ----

  void alwaysChecks() {
    for (const auto& [rel, bytes] : userFiles_) {
      const std::string p = dl_ + "/" + rel;
      const std::string k = kindAt(p);
      if (k != "file") {
        violation("user file gone" + userKind(rel), "the user's " + rel + " (" + shown(bytes) + ") is gone" + (k.empty() ? "" : ", a " + k + " is there"));
      } else if (std::string now = slurp(p); now != bytes) {
        violation("user file altered" + userKind(rel), "the user's " + rel + " was altered: " + shown(bytes) + " became " + shown(now));
      }
    }
    for (const auto& [rel, target] : links_) {
      const std::string p = dl_ + "/" + rel;
      if (kindAt(p) != "link" || readLink(p) != target) violation("user link replaced", "the user's link " + rel + " was replaced or removed");
    }
    if (snapshot(outside_) != outsideBefore_) violation("outside changed", "the folder beside the download folder changed");
    std::set<std::string> besides;
    for (const auto& e : fs::directory_iterator(work_)) besides.insert(e.path().filename().string());
    if (besides != std::set<std::string>{"dl", "outside"}) violation("written beside", "something was written beside the download folder");
  }

  void note(const std::string& line) { log_.push_back("[" + std::to_string(step_) + "] " + line); }

  // What kind of file of the user's `rel` is, for telling broken rules apart.
  std::string userKind(const std::string& rel) const {
    std::string kind = isInternalName(rel) ? " (an internal name" : site_.contains(rel) ? " (at a site path" : " (";
    if (writtenDuringRun_.contains(rel)) kind += ", written while a run went on";
    return kind == " (" ? "" : kind + ")";
  }

  // `kind` tells broken rules apart, `what` says what happened.
  void violation(const std::string& kind, const std::string& what) {
    if (all_) {
      // Every kind of broken rule once, the first with the steps before it.
      ++faults_;
      if (!kinds_.insert(kind).second) return;
      std::cout << "rule broken at step " << step_ << " of seed " << seed_ << " [" << kind << "]: " << what << "\n";
      if (envNumber("KESTIL_MODEL_ALL", 0) > 1) {
        for (size_t i = logShown_; i < log_.size(); ++i) std::cout << "    " << log_[i] << "\n";
        logShown_ = log_.size();
      }
      if (kinds_.size() > 1) return;
    }
    if (failed_) return;
    failed_ = true;
    std::ostringstream out;
    out << "rule broken at step " << step_ << " of seed " << seed_ << " [" << kind << "]: " << what << "\n"
        << "repeat with KESTIL_MODEL_SEED=" << seed_ << " KESTIL_MODEL_STEPS=" << step_ << "\nsteps so far:\n";
    for (const auto& l : log_) out << "  " << l << "\n";
    ADD_FAILURE() << out.str();
  }

  // Takes what is on disk as the user's from now on, so a walk that goes on
  // past a broken rule does not report it again at every step.
  void resync() {
    for (auto it = userFiles_.begin(); it != userFiles_.end();) {
      const std::string p = dl_ + "/" + it->first;
      if (kindAt(p) != "file") {
        it = userFiles_.erase(it);
      } else {
        it->second = slurp(p);
        ++it;
      }
    }
    for (auto it = links_.begin(); it != links_.end();) {
      const std::string p = dl_ + "/" + it->first;
      it = kindAt(p) == "link" && readLink(p) == it->second ? std::next(it) : links_.erase(it);
    }
    outsideBefore_ = snapshot(outside_);
  }

  enum class Last { Other, Folder, Single, EncryptedPublish };

  StubSite stub_;
  uint32_t seed_ = 1;
  int steps_ = 200;
  std::mt19937 rng_;
  std::string work_, dl_, outside_, scratch_;
  std::map<std::string, std::string> outsideBefore_;
  std::map<std::string, Entry> site_;
  std::map<std::string, std::string> userFiles_;  // path below the folder → the user's bytes
  std::map<std::string, std::string> links_;      // path below the folder → the link's target
  std::map<std::string, std::string> singles_;    // a single download's target → its file's bytes
  std::set<std::string> singlesPending_;          // single downloads not finished, below the folder
  std::set<std::string> touched_;                 // written by the user while the last run went on
  std::set<std::string> writtenDuringRun_;        // the user's files last written while a run went on
  std::set<std::string> everSite_;                // every path the site has had a file at
  bool duringRun_ = false;
  bool folderRunning_ = false;  // the run under way is a folder download
  Last last_ = Last::Other;
  int ids_ = 0;
  int userWrites_ = 0;
  int step_ = 0;
  int kills_ = 0;
  bool failed_ = false;
  // KESTIL_MODEL_ALL: go on past a broken rule, naming each kind once.
  bool all_ = envNumber("KESTIL_MODEL_ALL", 0) != 0;
  int faults_ = 0;
  std::set<std::string> kinds_;
  size_t logShown_ = 0;
  std::vector<std::string> log_;
};

TEST_F(UserFilesModel, TheUsersFilesAreNeverLostAlteredOrExposed) {
  std::cout << "seed " << seed_ << ", " << steps_ << " steps (KESTIL_MODEL_SEED, KESTIL_MODEL_STEPS)\n";
  const auto start = std::chrono::steady_clock::now();
  int runs = 0;
  for (step_ = 1; step_ <= steps_ && (all_ || !failed_); ++step_) {
    const int what = rand(0, 99);
    if (what < 35) {
      userStep(false);
    } else if (what < 55) {
      serviceStep();
    } else {
      clientStep();
      ++runs;
    }
    alwaysChecks();
    if (all_) resync();
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::cout << "model: seed " << seed_ << ", " << (step_ - 1) << " steps, " << runs << " client runs, " << kills_
            << " kills, " << (all_ ? faults_ : failed_ ? 1 : 0) << " faults, " << ms << " ms\n";
}
