// Folder links against the reference service: the tree comes back byte for
// byte, identical files are skipped without a request, a different file is
// replaced only by a verified copy, "preparing" is waited out, and manifest
// paths that would leave the folder end the download.
#include <gtest/gtest.h>

#include "client/task_history.h"
#include "publish_support.h"

using namespace kestil;
using namespace kestil::testsupport;

// Fixture helpers for these tests: publish a tree and get its folder link, count the requests that
// fetch or probe file content, and find the closing summary line of a folder download.
class SiteDownload : public PublishTest {
 protected:
  // Publishes `tree` and returns the folder link.
  std::string published(const Tree& tree, const std::string& name = "src") {
    const std::string root = writeTree(name, tree);
    EXPECT_TRUE(engine.Publish(base::Context(), root)) << texts().back();
    // The link is read from the publish events before reset() runs, so later checks in each test
    // see only the download's events and requests.
    std::string link = linkOf("目录发布完成");
    reset();
    return link;
  }

  // HEAD requests count too, so a run that only checks a file's size against the server still
  // shows up; zero means nothing was fetched or probed.
  size_t fileRequests() { return count("GET", "/d/") + count("HEAD", "/d/") + received("/", "storage").size(); }

  // Returns an empty string when no summary was sent, so the equality checks fail with a readable
  // diff.
  std::string endMessage() {
    for (const auto& e : eventsOf("message"))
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
  // big.bin is 2 * kChunkSize + 12345 bytes: two full chunks and a last one of 12345 bytes.
  const std::string link = published(tree);
  ASSERT_FALSE(link.empty());
  const std::string out = home.root() + "/out";

  ASSERT_TRUE(engine.transfer(base::Context(), "download", link, out)) << texts().back();
  EXPECT_EQ(readTree(out), fingerprints(tree));
  // The summary counts all 4 files and 0 skipped on a first run into an empty folder.
  EXPECT_EQ(endMessage(), "目录下载完成：" + out + "（4 个文件，跳过 0 个相同文件）");
  client::Event last = checkCombinedProgress("正在下载目录");
  EXPECT_EQ(last.FilesDone, 4);
  EXPECT_EQ(last.Done, last.Total);
  auto tasks = client::LoadTaskHistory(home.configDir()).value();
  EXPECT_EQ(tasks.front().Kind, "download-folder");
  EXPECT_EQ(tasks.front().OutputPath, out);

  reset();
  // The second run goes through Download rather than transfer("download") into the same folder, so
  // every file is already there byte for byte.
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
  const std::string link = published(tree);
  const std::string out = home.root() + "/out";
  ASSERT_TRUE(engine.Download(base::Context(), link, out)) << texts().back();
  // Same length as the published file (5000 bytes) but a different pattern, so skipping cannot
  // rest on size alone.
  const std::string local = testsupport::patternBytes(5000, 4);
  spit(out + "/sub/changed.bin", local);

  // Every read of the file fails: the local copy stays as it was.
  reset();
  // Both ways of reading the file fail, one on the storage origin and one on the api origin, so no
  // verified copy can be obtained.
  ASSERT_GE(server->addFault({{"origin", "storage"}, {"method", "GET"}, {"path", "/o/*"}, {"status", 500}}), 0);
  ASSERT_GE(server->addFault({{"origin", "api"}, {"method", "GET"}, {"path", "/d/*"}, {"status", 500}}), 0);
  auto st = engine.Download(base::Context(), link, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("目录下载在 sub/changed.bin 处停止：")) << st.error().message();
  EXPECT_EQ(slurp(out + "/sub/changed.bin"), local);

  reset();
  ASSERT_TRUE(engine.Download(base::Context(), link, out)) << texts().back();
  EXPECT_EQ(readTree(out), fingerprints(tree));
  // keep.txt is skipped as identical; only sub/changed.bin is fetched again, giving 2 files and 1
  // skipped.
  EXPECT_EQ(endMessage(), "目录下载完成：" + out + "（2 个文件，跳过 1 个相同文件）");
}

TEST_F(SiteDownload, APreparingManifestIsWaitedOut) {
  const std::string link = published({{"a.txt", "a"}, {"b.txt", "b"}});
  // The first two manifest reads answer "preparing" and the third is ready: 3 reads of
  // /api/sites/, 2 stage lines and 2 waits of 3.
  ASSERT_EQ(server->setFlags({{"manifestPreparingReads", 2}}), "");
  engine.setDownloadDir(home.root() + "/downloads");
  // An empty output path makes the download use the download folder, under a subfolder named by
  // the site ID.
  ASSERT_TRUE(engine.Download(base::Context(), link, "")) << texts().back();
  size_t stages = 0;
  for (const auto& e : eventsOf("stage")) stages += e.Text == "目录仍在上传，正在等待完整目录；可以暂停后继续。";
  EXPECT_EQ(stages, 2u);
  EXPECT_EQ(waits, (std::vector<int64_t>{3, 3}));
  EXPECT_EQ(received("/api/sites/").size(), 3u);
  EXPECT_EQ(readTree(engine.DownloadDir() + "/" + siteIDOf(link)).size(), 2u);

  // A pause while waiting ends the download with the pause.
  reset();
  ASSERT_EQ(server->setFlags({{"manifestPreparingReads", 1}}), "");
  base::Context paused;
  // The test relies on cancelling a copy of the context to stop the download that was given
  // `paused`.
  onEvent = [paused](const client::Event& e) {
    if (e.Kind == "stage") paused.cancel();
  };
  auto st = engine.Download(paused, link, home.root() + "/never");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().cancelled());
  // Cancelling while the manifest is still preparing leaves no output folder behind.
  EXPECT_FALSE(testsupport::exists(home.root() + "/never"));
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
    // The output folder sits one level below a fresh site<n> folder, so a path that climbs out by
    // one level would land in site<n>.
    const std::string out = home.root() + "/site" + std::to_string(++n) + "/inner";
    auto st = engine.Download(base::Context(), link, out);
    if (r.lands == nullptr) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "服务器返回了不安全的站点路径");
      // site<n> must be empty, which also shows that no partial file or folder was written before
      // the refusal.
      EXPECT_TRUE(readTree(home.root() + "/site" + std::to_string(n)).empty());
    } else {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(readTree(out), fingerprints(Tree{{r.lands, "first"}, {"second.txt", "second"}}));
    }
  }
  // A refused path must not have written evil.txt anywhere, including at the home root.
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
  // The fault answers the manifest request with this body in place of the real manifest.
  ASSERT_GE(server->addFault({{"method", "GET"}, {"path", "/api/sites/" + site + "/manifest"}, {"status", 200},
                              {"body", body.dump()}}),
            0);
  auto st = engine.Download(base::Context(), link, home.root() + "/out");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "目录下载在 loop 处停止：请输入完整的 Kestil 下载链接或文件 ID");
  // Only the manifest itself was requested, so the nested folder link was refused without being
  // fetched.
  EXPECT_EQ(received("/api/sites/").size(), 1u);
}
