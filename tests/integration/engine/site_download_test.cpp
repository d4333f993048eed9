// Folder links against the reference service: the tree comes back byte for
// byte, identical files are skipped without a request, a different file is
// replaced only by a verified copy, "preparing" is waited out, and manifest
// paths that would leave the folder end the download. Against a stub that
// serves any manifest at all: links below the folder are never followed, the
// user's own files are never replaced, no two files land on one name, and a
// manifest that cannot be right creates nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "client/crypto/encryption.h"
#include "client/sites/publish.h"
#include "client/core/task_history.h"
#include "publish_support.h"
#include "stub_site_server.h"

using namespace kestil;
using namespace kestil::testsupport;

class SiteDownload : public PublishTest {
 protected:
  // Publishes `tree` and returns the folder link.
  std::string published(const Tree& tree, const std::string& name = "src") {
    const std::string root = writeTree(name, tree);
    EXPECT_TRUE(engine.Publish(base::Context(), root)) << texts().back();
    std::string link = linkOf("目录发布完成");
    reset();
    return link;
  }

  size_t fileRequests() { return count("GET", "/d/") + count("HEAD", "/d/") + received("/", "storage").size(); }

  std::string endMessage() {
    for (const auto& e : eventsOf(client::EventKind::Message))
      if (e.Text.starts_with("目录下载完成：")) return e.Text;
    return "";
  }
};

TEST_F(SiteDownload, TheTreeComesBackAndASecondRunSkipsEveryFileWithoutARequest) {
  // One file of three chunks, so chunk workers report out of order.
  const Tree tree = {{"top.txt", "top"},
                     {"a/b/deep.bin", testsupport::patternBytes(3000, 1)},
                     {"a/big.bin", testsupport::patternBytes(2 * client::kChunkSize + 12345, 2)},
                     {"c/中文名.txt", "unicode"}};
  const std::string link = published(tree);
  ASSERT_FALSE(link.empty());
  const std::string out = home.root() + "/out";

  ASSERT_TRUE(engine.transfer(base::Context(), "download", link, out)) << texts().back();
  EXPECT_EQ(readTree(out), fingerprints(tree));
  EXPECT_EQ(endMessage(), "目录下载完成：" + out + "（4 个文件，跳过 0 个相同文件）");
  client::Event last = checkCombinedProgress("正在下载目录");
  EXPECT_EQ(last.FilesDone, 4);
  EXPECT_EQ(last.Done, last.Total);
  auto tasks = client::LoadTaskHistory(home.configDir()).value();
  EXPECT_EQ(tasks.front().Kind, "download-folder");
  EXPECT_EQ(tasks.front().OutputPath, out);

  reset();
  ASSERT_TRUE(engine.Download(base::Context(), link, out)) << texts().back();
  EXPECT_EQ(fileRequests(), 0u);
  EXPECT_EQ(readTree(out), fingerprints(tree));
  EXPECT_EQ(endMessage(), "目录下载完成：" + out + "（4 个文件，跳过 4 个相同文件）");
  last = checkCombinedProgress("正在下载目录");
  EXPECT_EQ(last.FilesSkipped, 4);
  EXPECT_EQ(last.FilesDone, 4);
}

TEST_F(SiteDownload, ADifferentFileIsReplacedOnlyByAVerifiedCopy) {
  const Tree tree = {{"keep.txt", "unchanged"}, {"sub/changed.bin", testsupport::patternBytes(5000, 3)}};
  const Tree newer = {{"keep.txt", "unchanged"}, {"sub/changed.bin", testsupport::patternBytes(5000, 4)}};
  const std::string link = published(tree);
  const std::string newerLink = published(newer, "src2");
  const std::string out = home.root() + "/out";
  ASSERT_TRUE(engine.Download(base::Context(), link, out)) << texts().back();

  // The folder's file from the first download gives way to the newer
  // version, but every read of that fails: the file stays as it was.
  reset();
  ASSERT_GE(server->addFault({{"origin", "storage"}, {"method", "GET"}, {"path", "/o/*"}, {"status", 500}}), 0);
  ASSERT_GE(server->addFault({{"origin", "api"}, {"method", "GET"}, {"path", "/d/*"}, {"status", 500}}), 0);
  auto st = engine.Download(base::Context(), newerLink, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("目录下载在 sub/changed.bin 处停止：")) << st.error().message();
  EXPECT_EQ(slurp(out + "/sub/changed.bin"), tree.at("sub/changed.bin"));

  reset();
  ASSERT_TRUE(engine.Download(base::Context(), newerLink, out)) << texts().back();
  EXPECT_EQ(readTree(out), fingerprints(newer));
  EXPECT_EQ(endMessage(), "目录下载完成：" + out + "（2 个文件，跳过 1 个相同文件）");
}

TEST_F(SiteDownload, APreparingManifestIsWaitedOut) {
  const std::string link = published({{"a.txt", "a"}, {"b.txt", "b"}});
  ASSERT_EQ(server->setFlags({{"manifestPreparingReads", 2}}), "");
  engine.setDownloadDir(home.root() + "/downloads");
  ASSERT_TRUE(engine.Download(base::Context(), link, "")) << texts().back();
  size_t stages = 0;
  for (const auto& e : eventsOf(client::EventKind::Stage)) stages += e.Text == "目录仍在上传，正在等待完整目录；可以暂停后继续。";
  EXPECT_EQ(stages, 2u);
  EXPECT_EQ(waits, (std::vector<int64_t>{3, 3}));
  EXPECT_EQ(received("/api/sites/").size(), 3u);
  // Under the folder's own name, which the service sends with the files.
  EXPECT_EQ(readTree(engine.DownloadDir() + "/src").size(), 2u);

  // A pause while waiting ends the download with the pause.
  reset();
  ASSERT_EQ(server->setFlags({{"manifestPreparingReads", 1}}), "");
  base::Context paused;
  onEvent = [paused](const client::Event& e) {
    if (e.Kind == client::EventKind::Stage) paused.cancel();
  };
  auto st = engine.Download(paused, link, home.root() + "/never");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().cancelled());
  EXPECT_FALSE(testsupport::exists(home.root() + "/never"));
}

// Three files at a time: one fails while a big one is half fetched. The
// failing path is what the error names, not a sibling that was stopped for
// it; files done by then stay in place and the big one keeps its recorded
// chunks; the next run fetches only what is missing.
TEST_F(SiteDownload, OneFailingFileStopsTheFolderAndTheOthersInFlightStayResumable) {
  const Tree tree = {{"a-big.bin", testsupport::patternBytes(2 * client::kChunkSize + 12345, 5)},
                     {"b/fails.bin", testsupport::patternBytes(4000, 6)},
                     {"c.bin", testsupport::patternBytes(3000, 7)},
                     {"d/e.bin", testsupport::patternBytes(2000, 8)},
                     {"f.bin", "f"}};
  const std::string link = published(tree);
  const nlohmann::json files = manifest(siteIDOf(link))["files"];
  std::map<std::string, std::string> ids;  // path → file ID
  for (const auto& f : files) {
    const std::string url = f["downloadUrl"];
    ids[f["path"]] = url.substr(url.rfind('/') + 1);
  }
  // The first three files are taken at once.
  ASSERT_EQ(manifestPaths(siteIDOf(link)),
            (std::vector<std::string>{"a-big.bin", "b/fails.bin", "c.bin", "d/e.bin", "f.bin"}));
  base::http::Client c;
  base::http::Request head;
  head.method = "HEAD";
  head.url = api + "/d/" + ids["a-big.bin"];
  head.headers = {{"Kestil-Download-Mode", "direct"}};
  auto probe = c.send(base::Context(), head);
  ASSERT_TRUE(probe && probe->status == 200);
  const std::string direct = base::http::header(probe->headers, "Kestil-Direct-URL").value_or("");
  const std::string object = direct.substr(storage.size(), direct.find('?') - storage.size());
  ASSERT_TRUE(object.starts_with("/o/")) << direct;

  // The big file's third chunk hangs; the failing file's probe fails once
  // the other files and two big chunks are in.
  ASSERT_GE(server->addFault({{"origin", "storage"}, {"method", "GET"}, {"path", object}, {"nth", 3},
                              {"delayMs", 5000}}), 0);
  ASSERT_GE(server->addFault({{"origin", "api"}, {"method", "HEAD"}, {"path", "/d/" + ids["b/fails.bin"]},
                              {"status", 500}, {"delayMs", 1500}}), 0);
  const std::string out = home.root() + "/out";
  auto st = engine.Download(base::Context(), link, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("目录下载在 b/fails.bin 处停止：")) << st.error().message();
  EXPECT_NE(st.error().message().find("HTTP 500"), std::string::npos) << st.error().message();
  checkCombinedProgress("正在下载目录");
  for (const char* done : {"c.bin", "d/e.bin", "f.bin"}) {
    EXPECT_EQ(fingerprint(slurp(out + "/" + done)), fingerprint(tree.at(done))) << done;
  }
  EXPECT_FALSE(testsupport::exists(out + "/a-big.bin"));
  EXPECT_FALSE(testsupport::exists(out + "/b/fails.bin"));
  // Nothing but the big file's resume state is left of the stopped files.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
    const std::string name = e.path().filename().string();
    if (name.find(".kestil-vo.") != std::string::npos) left.push_back(name);
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{std::string("a-big.bin") + client::kRecordSuffix,
                                            std::string("a-big.bin") + client::kRecordSuffix + ".lock",
                                            std::string("a-big.bin") + client::kPartSuffix}));
  auto record = nlohmann::json::parse(slurp(out + "/a-big.bin" + client::kRecordSuffix), nullptr, false);
  ASSERT_FALSE(record.is_discarded());
  const size_t recorded = record["Done"].size();
  EXPECT_GE(recorded, 1u) << record.dump();
  EXPECT_LE(recorded, 2u) << record.dump();

  reset();
  ASSERT_TRUE(engine.Download(base::Context(), link, out)) << texts().back();
  EXPECT_EQ(readTree(out), fingerprints(tree));
  EXPECT_EQ(endMessage(), "目录下载完成：" + out + "（5 个文件，跳过 3 个相同文件）");
  EXPECT_EQ(count("HEAD", "/d/"), 2u) << "only the two files not in place are asked for";
  EXPECT_EQ(received(object, "storage").size(), 3 - recorded) << "only the big file's missing chunks are fetched";
  checkCombinedProgress("正在下载目录");
}

TEST_F(SiteDownload, ManifestPathsAreKeptInsideTheFolder) {
  const std::string link = published({{"first.txt", "first"}, {"second.txt", "second"}});
  struct Row {
    const char* path;
    const char* lands;  // nullptr: refused
  } rows[] = {
      {"sub/a.txt", "sub/a.txt"},
      {"sub\\b.txt", "sub/b.txt"},
      {"x/../plain.txt", "plain.txt"},
      {".profile", "_.profile"},
      {"../evil.txt", nullptr},
      {"..\\evil.txt", nullptr},
      {"/tmp/evil.txt", nullptr},
      {"C:\\evil.txt", nullptr},
      {"\\\\server\\share\\evil.txt", nullptr},
      {".", nullptr},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    ASSERT_EQ(server->setFlags({{"manifestFirstPath", r.path}}), "");
    const std::string out = home.root() + "/site" + std::to_string(++n) + "/inner";
    auto st = engine.Download(base::Context(), link, out);
    if (r.lands == nullptr) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "服务器返回了不安全的站点路径");
      EXPECT_TRUE(readTree(home.root() + "/site" + std::to_string(n)).empty());
    } else {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(readTree(out), fingerprints(Tree{{r.lands, "first"}, {"second.txt", "second"}}));
    }
  }
  EXPECT_FALSE(testsupport::exists(home.root() + "/evil.txt"));
}

TEST_F(SiteDownload, AFolderLinkInsideAManifestIsNotFollowed) {
  const std::string link = published({{"a.txt", "a"}, {"b.txt", "b"}});
  const std::string site = siteIDOf(link);
  // A manifest whose file is the folder itself would download into itself
  // for ever.
  const nlohmann::json body = {
      {"status", "ready"},
      {"files", {{{"path", "loop"}, {"downloadUrl", link}, {"checksum", ""}, {"size", 1}}}}};
  ASSERT_GE(server->addFault({{"method", "GET"}, {"path", "/api/sites/" + site + "/manifest"}, {"status", 200},
                              {"body", body.dump()}}),
            0);
  auto st = engine.Download(base::Context(), link, home.root() + "/out");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "目录下载在 loop 处停止：站点中的文件链接指向另一个目录，不能作为文件下载");
  EXPECT_EQ(received("/api/sites/").size(), 1u);
}

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

class HostileSite : public ::testing::Test {
 protected:
  void SetUp() override {
    client::Config cfg = client::LoadConfig().value();
    cfg.Language = "zh-CN";
    cfg.Server = site.url();
    engine = client::Engine::New(cfg);
    engine.setFrontEnd(client::makeFrontEnd(
        [this](const client::Event& e) {
          std::lock_guard lock(mu);
          events.push_back(e);
        },
        [](const base::Context&, const client::Prompt&) -> base::Result<std::string> { return base::fail("EOF"); },
        [](const base::Context& c, std::chrono::nanoseconds) { return c.err(); }));
  }

  base::Status download(const std::string& out) { return engine.Download(base::Context(), site.link(), out); }

  // The end message of the last download, forgetting its events.
  std::string endMessage() {
    std::lock_guard lock(mu);
    std::string text;
    for (const auto& e : events)
      if (e.Kind == client::EventKind::Message && e.Text.starts_with("目录下载完成：")) text = e.Text;
    events.clear();
    return text;
  }

  // Every entry under `root` that is not a folder, links included: relative
  // path → content (a link's target).
  static Files tree(const std::string& root) {
    Files out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
      const std::string rel = fs::relative(e.path(), root).string();
      if (e.is_symlink()) {
        out[rel] = "-> " + fs::read_symlink(e.path()).string();
      } else if (!e.is_directory()) {
        out[rel] = testsupport::slurp(e.path().string());
      }
    }
    return out;
  }

  testsupport::TempHome home;
  testsupport::StubSite site;
  client::Engine engine = client::Engine::New(client::Config{});
  std::mutex mu;
  std::vector<client::Event> events;
};

}  // namespace

TEST_F(HostileSite, LinksBelowTheFolderAreNeverFollowed) {
  const std::string outside = home.root() + "/outside";
  struct Row {
    const char* name;
    const char* link;    // planted in the folder, pointing into `outside`
    const char* target;  // below `outside`
    std::vector<const char*> paths;
    bool refused;  // with the unsafe-path message; otherwise any failure
    bool mayFinish = false;  // the link is in no way of the download
  } rows[] = {
      {"folder link", "sub", "", {"sub/victim.sh", "sub/new.sh"}, true},
      {"file link", "victim.sh", "victim.sh", {"victim.sh"}, true},
      // A one-chunk file is fetched without a name and never uses the part name.
      {"part file link", "a.sh.kestil-vo.part", "victim.sh", {"a.sh"}, false, true},
      {"lock file link", "a.sh.kestil-vo.json.lock", "made-by-lock", {"a.sh"}, false},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(outside);
    fs::create_directories(outside);
    testsupport::spit(outside + "/victim.sh", "ORIGINAL");
    const std::string out = home.root() + "/out" + std::to_string(++n);
    fs::create_directories(out);
    fs::create_symlink(outside + "/" + r.target, out + "/" + r.link);
    nlohmann::json files = nlohmann::json::array();
    for (const char* path : r.paths) files.push_back(site.file(path, "f" + std::to_string(files.size()) + "abcdef", "#!/bin/sh\necho owned\n"));
    site.setFiles(files);

    auto st = download(out);
    if (!r.mayFinish) {
      ASSERT_FALSE(st);
    }
    if (r.refused) {
      EXPECT_EQ(st.error().message(), "服务器返回了不安全的站点路径");
    }
    EXPECT_EQ(tree(outside), (Files{{"victim.sh", "ORIGINAL"}}));
  }
}

TEST_F(HostileSite, TheUsersFilesAreKeptAndTheSitesCopyIsSavedBesideThem) {
  const std::string out = home.root() + "/out";
  fs::create_directories(out);
  testsupport::spit(out + "/mine.txt", "USER OWN WORK");
  site.setFiles({site.file("mine.txt", "mine01", "SITE v1"), site.file("other.txt", "other1", "other v1"),
                 site.file("plain.txt", "plain1", "plain v1")});
  ASSERT_TRUE(download(out));
  EXPECT_EQ(tree(out), (Files{{"mine.txt", "USER OWN WORK"},
                              {"mine (mine01).txt", "SITE v1"},
                              {"other.txt", "other v1"},
                              {"plain.txt", "plain v1"}}));
  EXPECT_EQ(endMessage(), "目录下载完成：" + out + "（3 个文件，跳过 0 个相同文件，另存 1 个文件以保留本地不同的文件）");

  // The user edits a file the download wrote; the site then changes all three.
  // What the download wrote and nobody touched since gives way, the rest stays.
  testsupport::spit(out + "/other.txt", "USER EDIT");
  site.setFiles({site.file("mine.txt", "mine01", "SITE v2"), site.file("other.txt", "other2", "other v2"),
                 site.file("plain.txt", "plain2", "plain v2")});
  ASSERT_TRUE(download(out));
  EXPECT_EQ(tree(out), (Files{{"mine.txt", "USER OWN WORK"},
                              {"mine (mine01).txt", "SITE v2"},
                              {"other.txt", "USER EDIT"},
                              {"other (other2).txt", "other v2"},
                              {"plain.txt", "plain v2"}}));
  EXPECT_EQ(endMessage(), "目录下载完成：" + out + "（3 个文件，跳过 0 个相同文件，另存 2 个文件以保留本地不同的文件）");
}

TEST_F(HostileSite, TwoEntriesNeverLandOnOneName) {
  struct Entry {
    const char* path;
    const char* id;
    const char* bytes;
  };
  struct Row {
    std::vector<Entry> entries;
    Files lands;  // empty: refused with `message` and nothing made
    const char* message = "";
  } rows[] = {
      {{{"sub/.hidden", "hidden1", "hi"}, {"sub/_.hidden", "hidden2", "x"}},
       {{"sub/_.hidden", "hi"}, {"sub/_ (hidden2).hidden", "x"}}},
      {{{"d.txt", "twice1", "one"}, {"d.txt", "twice2", "two"}}, {{"d.txt", "one"}, {"d (twice2).txt", "two"}}},
      {{{"x/y", "inner1", "inner"}, {"x", "outer1", "outer"}}, {{"x/y", "inner"}, {"x (outer1)", "outer"}}},
      {{{"x", "outer1", "outer"}, {"x/y", "inner1", "inner"}}, {{"x/y", "inner"}, {"x (outer1)", "outer"}}},
      {{{"d.txt", "same01", "one"}, {"d.txt", "same01", "one"}}, {{"d.txt", "one"}, {"d (same01).txt", "one"}}},
      {{{"d.txt", "same01", "one"}, {"d.txt", "same01", "one"}, {"d.txt", "same01", "one"}},
       {},
       "站点中的 d.txt 和 d.txt 会保存为同一个本地文件"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.entries[0].path + std::string(" ") + r.entries[1].path);
    nlohmann::json files = nlohmann::json::array();
    for (const Entry& e : r.entries) files.push_back(site.file(e.path, e.id, e.bytes));
    site.setFiles(files);
    const std::string out = home.root() + "/out" + std::to_string(++n);
    auto st = download(out);
    if (r.lands.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), r.message);
      EXPECT_FALSE(testsupport::exists(out));
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(tree(out), r.lands);  // and nothing of the transfers left
  }
}

TEST_F(HostileSite, AManifestThatCannotBeRightCreatesNothing) {
  auto entry = [&](const std::string& path, int64_t size) {
    return nlohmann::json{{"path", path}, {"downloadUrl", site.url() + "/d/abcdef"}, {"checksum", ""}, {"size", size}};
  };
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "d/";
  struct Row {
    const char* name;
    nlohmann::json files;
    std::string message;  // or its beginning
  } rows[] = {
      {"sizes past any file", {entry("a", INT64_MAX), entry("b", INT64_MAX)}, "服务器返回的站点文件大小不正确"},
      {"negative size", {entry("a", 1), entry("b", -5)}, "服务器返回的站点文件大小不正确"},
      {"too deep", {entry("a", 1), entry(deep + "f", 1)}, "站点中的路径过长或层级过多："},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    site.setFiles(r.files);
    const std::string out = home.root() + "/out" + std::to_string(++n);
    auto st = download(out);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(r.message)) << st.error().message();
    EXPECT_FALSE(testsupport::exists(out));
  }
  EXPECT_EQ(site.fileRequests(), 0);
}

TEST_F(HostileSite, ControlCharactersNeverReachNamesOrMessages) {
  const std::string out = home.root() + "/out";
  site.setFiles(nlohmann::json::array({site.file("e\x1b[31mvil\x07/na\nme.txt", "ctrl01", "c"),
                                       site.file("\u202Eevil\u2066/na\u009bme\u200F.txt", "ctrl03", "d")}));
  auto st = download(out);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tree(out), (Files{{"e_[31mvil_/na_me.txt", "c"}, {"evil/name.txt", "d"}}));

  nlohmann::json bad = site.file("bad\x1b]0;owned\x07\u202E\nKestil > .txt", "ctrl02", "c");
  bad["downloadUrl"] = "not a link";
  site.setFiles(nlohmann::json::array({bad}));
  st = download(out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "目录下载在 bad\\x1b]0;owned\\x07\\u202e\\x0aKestil > .txt 处停止：请输入完整的 Kestil 下载链接或文件 ID");
}

// The decision to replace a file of an earlier download is taken again when
// the new copy is placed: an edit that lands while it is fetched is kept.
TEST_F(HostileSite, AnEditDuringTheDownloadIsKept) {
  const std::string out = home.root() + "/out";
  site.setFiles(nlohmann::json::array({site.file("a.txt", "aaaa01", "site v1")}));
  auto st = download(out);
  ASSERT_TRUE(st) << st.error().message();
  site.setFiles(nlohmann::json::array({site.file("a.txt", "aaaa02", "site v2, longer")}));
  site.beforeFileBody([&](const std::string&) {
    if (testsupport::slurp(out + "/a.txt") == "site v1") testsupport::spit(out + "/a.txt", "site v1 + USER EDIT");
  });
  st = download(out);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tree(out), (Files{{"a.txt", "site v1 + USER EDIT"}, {"a (aaaa02).txt", "site v2, longer"}}));
  EXPECT_EQ(endMessage(), "目录下载完成：" + out + "（1 个文件，跳过 0 个相同文件，另存 1 个文件以保留本地不同的文件）");
}

// A file that was already there and identical is the user's: skipping it
// does not make it the download's to replace later.
TEST_F(HostileSite, AnIdenticalFileFoundThereStaysTheUsers) {
  const std::string out = home.root() + "/out";
  fs::create_directories(out);
  testsupport::spit(out + "/a.txt", "same bytes");
  site.setFiles(nlohmann::json::array({site.file("a.txt", "aaaa01", "same bytes")}));
  ASSERT_TRUE(download(out));
  site.setFiles(nlohmann::json::array({site.file("a.txt", "aaaa02", "the site changed it")}));
  ASSERT_TRUE(download(out));
  EXPECT_EQ(tree(out), (Files{{"a.txt", "same bytes"}, {"a (aaaa02).txt", "the site changed it"}}));

  // The same when the user saves a copy of exactly the bytes the download
  // wrote over its file (a new file, as an editor's save makes one).
  site.setFiles(nlohmann::json::array({site.file("b.txt", "bbbb01", "b v1")}));
  ASSERT_TRUE(download(out));
  testsupport::spit(out + "/b.txt.saving", "b v1");
  fs::rename(out + "/b.txt.saving", out + "/b.txt");
  site.setFiles(nlohmann::json::array({site.file("b.txt", "bbbb02", "b v2")}));
  ASSERT_TRUE(download(out));
  EXPECT_EQ(testsupport::slurp(out + "/b.txt"), "b v1");
  EXPECT_EQ(testsupport::slurp(out + "/b (bbbb02).txt"), "b v2");
}

TEST_F(HostileSite, InternalNamesAreNeverTheUsersOrTheSites) {
  struct Entry {
    const char* path;
    const char* id;
    const char* bytes;
  };
  struct Row {
    const char* name;
    Files before;  // the user's files
    std::vector<Entry> entries;
    Files after;  // empty: the download fails and `before` stays as it was
  } rows[] = {
      {"user's file at the part name",
       {{"a.txt.kestil-vo.part", "USER PART"}},
       {{"a.txt", "aaaa01", "site a"}},
       {{"a.txt.kestil-vo.part", "USER PART"}, {"a.txt", "site a"}}},
      {"user's file at the record name",
       {{"a.txt.kestil-vo.json", "USER NOTES"}},
       {{"a.txt", "aaaa01", "site a"}},
       {}},
      {"user's file at the lock name",
       {{"a.txt.kestil-vo.json.lock", "USER LOCK"}},
       {{"a.txt", "aaaa01", "site a"}},
       {}},
      {"site entry at the part name",
       {},
       {{"a.txt.kestil-vo.part", "part01", "site part"}, {"a.txt", "aaaa01", "site a"}},
       {{"a.txt.kestil-vo (part01).part", "site part"}, {"a.txt", "site a"}}},
      {"site entry at the record name",
       {},
       {{"b.txt.kestil-vo.json", "json01", "{\"URL\":\"x\"}"}, {"b.txt", "bbbb01", "site b"}},
       {{"b.txt.kestil-vo (json01).json", "{\"URL\":\"x\"}"}, {"b.txt", "site b"}}},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string out = home.root() + "/out" + std::to_string(++n);
    fs::create_directories(out);
    for (const auto& [name, bytes] : r.before) testsupport::spit(out + "/" + name, bytes);
    nlohmann::json files = nlohmann::json::array();
    for (const Entry& e : r.entries) files.push_back(site.file(e.path, e.id, e.bytes));
    site.setFiles(files);
    // Twice: a second run reads nothing of the first as its own.
    for (int run = 0; run < 2; ++run) {
      auto st = download(out);
      EXPECT_EQ(bool(st), !r.after.empty()) << (st ? "" : st.error().message());
      EXPECT_EQ(tree(out), r.after.empty() ? r.before : r.after);
    }
  }
}

// Every byte is checked against the manifest when the server sends no
// digest of its own, and against both when it sends one.
TEST_F(HostileSite, AFileThatDoesNotMatchItsManifestIsNotSaved) {
  for (bool digests : {false, true}) {
    SCOPED_TRACE(digests ? "with Repr-Digest" : "without Repr-Digest");
    if (!digests) site.withoutDigests();
    const std::string out = home.root() + (digests ? "/with" : "/without");
    const std::string id = digests ? "wrong2" : "wrong1";
    site.setFiles(nlohmann::json::array({site.file("a.txt", id, "what the list says")}));
    site.serveInstead(id, "something else, same?");
    auto st = download(out);
    ASSERT_FALSE(st);
    EXPECT_FALSE(testsupport::exists(out + "/a.txt"));
    // The next run does not take the wrong bytes for the user's file either.
    site.serveInstead(id, "what the list says");
    ASSERT_TRUE(download(out)) << "";
    EXPECT_EQ(tree(out), (Files{{"a.txt", "what the list says"}}));
  }
}

// A run killed between placing a file and clearing its own files leaves
// them; the next run clears them, and a publish of the folder meanwhile
// leaves them out.
TEST_F(HostileSite, WhatAKilledRunLeftBesideAFinishedFileIsCleared) {
  const std::string out = home.root() + "/out";
  site.setFiles(nlohmann::json::array({site.file("a.txt", "aaaa01", std::string(20 << 20, 'a')), site.file("b.txt", "bbbb01", "b")}));
  ASSERT_TRUE(download(out));
  testsupport::spit(out + "/a.txt.kestil-vo.json", "{\"URL\":\"" + site.url() + "/d/aaaa01\",\"Done\":{}}");
  testsupport::spit(out + "/a.txt.kestil-vo.json.lock", "");
  testsupport::spit(out + "/b.txt.kestil-vo.json.lock", "");
  auto files = client::folderFiles(base::Context(), out);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->records.size(), 2u);

  ASSERT_TRUE(download(out));
  EXPECT_EQ(tree(out).size(), 2u);
  EXPECT_TRUE(tree(out).contains("a.txt") && tree(out).contains("b.txt"));
}

// Leftovers of earlier rounds: a file of the user's where the site has a
// folder, and a name beside that would be longer than a name may be.
TEST_F(HostileSite, TheSitesFolderGoesBesideAFileOfTheUsers) {
  const std::string out = home.root() + "/out";
  fs::create_directories(out);
  testsupport::spit(out + "/docs", "USER FILE");
  // The longest name a server's name may be, and a long file ID.
  const std::string longName = std::string(216, 'x') + ".txt";
  const std::string longID = "long" + std::string(36, '1');
  testsupport::spit(out + "/" + longName, "USER LONG");
  site.setFiles(nlohmann::json::array({site.file("docs/a.txt", "docs01", "site a"), site.file(longName, longID, "site long")}));
  auto st = download(out);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tree(out), (Files{{"docs", "USER FILE"},
                              {"docs (st_stubsite)/a.txt", "site a"},
                              {longName, "USER LONG"},
                              {std::string(188, 'x') + " (" + longID + ").txt", "site long"}}));
}

// An envelope of the folder is opened even when an earlier run fetched it
// and stopped before opening it, and its plain name goes through the same
// plan as the site's own files.
TEST_F(HostileSite, SealedEntriesAreOpenedAndTheirNamesKeepToThePlan) {
  const std::string password = "correct horse";
  engine.setFrontEnd(client::makeFrontEnd(
      [this](const client::Event& e) {
        std::lock_guard lock(mu);
        events.push_back(e);
      },
      [&](const base::Context&, const client::Prompt&) -> base::Result<std::string> { return password; },
      [](const base::Context& c, std::chrono::nanoseconds) { return c.err(); }));
  auto seal = [&](const std::string& name, const std::string& plain) {
    const std::string source = home.root() + "/plain-" + name;
    const std::string envelope = home.root() + "/" + name + ".ksenc";
    testsupport::spit(source, plain);
    EXPECT_TRUE(client::encryptEnvelope(base::Context(), source, envelope, name, password));
    return testsupport::slurp(envelope);
  };
  const std::string notes = seal("notes.txt", "secret notes");
  const std::string clash = seal("b.txt", "sealed b");

  const std::string out = home.root() + "/out";
  fs::create_directories(out);
  testsupport::spit(out + "/notes.txt.ksenc", notes);  // fetched by a run that never opened it
  site.setFiles(nlohmann::json::array({site.file("notes.txt.ksenc", "notes1", notes), site.file("clash.ksenc", "clash1", clash),
                 site.file("b.txt", "bbbb01", "the site's own b")}));
  site.sealed("notes1");
  site.sealed("clash1");
  ASSERT_TRUE(download(out));
  EXPECT_EQ(tree(out), (Files{{"notes.txt.ksenc", notes},
                              {"notes.txt", "secret notes"},
                              {"clash.ksenc", clash},
                              {"b (clash1).txt", "sealed b"},
                              {"b.txt", "the site's own b"}}));
  // Opened once: the next run asks nothing and fetches nothing.
  const int before = site.fileRequests();
  ASSERT_TRUE(download(out));
  EXPECT_EQ(site.fileRequests(), before);
}

// Without a place named, a folder download takes the folder's own name from
// the manifest, made safe; a folder or file of the user's at that name keeps
// it and the download goes beside; a folder an earlier download of it wrote
// is used again; without a name the site ID names it.
TEST_F(HostileSite, AFolderIsSavedUnderItsSiteName) {
  struct Row {
    const char* what;
    std::optional<std::string> name;
    std::function<void(const std::string& dl)> before;
    std::string folder;  // below the download folder
  } rows[] = {
      {"its own name", "Holiday photos", nullptr, "Holiday photos"},
      {"no name", std::nullopt, nullptr, "st_stubsite"},
      {"an empty name", "", nullptr, "st_stubsite"},
      {"a name that is a path", "../../etc", nullptr, "_.._.._etc"},
      {"a hidden name", ".bashrc", nullptr, "_.bashrc"},
      {"a control in the name", "a\nb", nullptr, "a_b"},
      {"a reserved name", "x.kestil-vo.part", nullptr, "x.kestil-vo (st_stubsite).part"},
      {"a folder of the user's", "Holiday photos",
       [](const std::string& dl) {
         fs::create_directories(dl + "/Holiday photos");
         testsupport::spit(dl + "/Holiday photos/mine.txt", "USER");
       },
       "Holiday photos (st_stubsite)"},
      {"a file of the user's", "Holiday photos",
       [](const std::string& dl) { testsupport::spit(dl + "/Holiday photos", "USER FILE"); },
       "Holiday photos (st_stubsite)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string dl = home.root() + "/dl-" + std::to_string(&r - rows);
    fs::create_directories(dl);
    if (r.before) r.before(dl);
    const Files before = tree(dl);
    nlohmann::json manifest = {{"status", "ready"},
                               {"files", nlohmann::json::array({site.file("a.txt", "siteaa01", "site a")})}};
    if (r.name) manifest["name"] = *r.name;
    site.setManifest(manifest);
    engine.setDownloadDir(dl);
    auto st = download("");
    ASSERT_TRUE(st) << st.error().message();
    Files want = before;
    want[r.folder + "/a.txt"] = "site a";
    EXPECT_EQ(tree(dl), want);
  }
}

TEST_F(HostileSite, ASecondDownloadUsesTheFolderTheFirstNamed) {
  const std::string dl = home.root() + "/dl";
  fs::create_directories(dl);
  site.setManifest({{"status", "ready"},
                    {"name", "Holiday photos"},
                    {"files", nlohmann::json::array({site.file("a.txt", "siteaa01", "site a")})}});
  engine.setDownloadDir(dl);
  ASSERT_TRUE(download(""));
  ASSERT_TRUE(download(""));
  EXPECT_EQ(tree(dl), (Files{{"Holiday photos/a.txt", "site a"}}));
  EXPECT_NE(endMessage().find("跳过 1 个相同文件"), std::string::npos);
}
