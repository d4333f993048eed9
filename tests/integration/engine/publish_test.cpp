// Publishing folders and selections against the reference service: the
// 300-file limit, refusals before any request, name collisions as the site
// shows them, pause and resume of one site, and the combined progress.
#include <gtest/gtest.h>
#include <unistd.h>

#include "client/core/config.h"
#include "client/core/task_history.h"
#include "client/upload/upload.h"
#include "publish_support.h"

using namespace kestil;
using namespace kestil::testsupport;

class Publishing : public PublishTest {};

TEST_F(Publishing, ThreeHundredFilesPublishAndOneMoreFailsBeforeAnyRequest) {
  Tree tree;
  for (int i = 0; i < 300; ++i) tree["d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt"] = std::to_string(i);
  const std::string root = writeTree("full", tree);

  ASSERT_TRUE(engine.transfer(base::Context(), "publish", root, "")) << texts().back();
  const std::string link = linkOf("目录发布完成");
  ASSERT_TRUE(link.starts_with(api + "/sites/st_")) << link;
  EXPECT_EQ(manifestPaths(siteIDOf(link)).size(), 300u);
  EXPECT_EQ(manifest(siteIDOf(link))["name"], "full");
  EXPECT_EQ(checkCombinedProgress("正在发布目录").FilesDone, 300);
  for (const auto& e : std::filesystem::directory_iterator(home.configDir() + "/publishes")) {
    EXPECT_NE(e.path().extension(), ".json") << "the publish record outlives its completed site";
  }
  EXPECT_EQ(cfg().profile().LastCommand, "");

  spit(root + "/one-more.txt", "x");
  reset();
  auto st = engine.transfer(base::Context(), "publish", root, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "此版本每次最多发布 300 个文件");
  EXPECT_TRUE(received().empty());
}

TEST_F(Publishing, LinksAndEmptyFilesAreRefusedWithTheirPathBeforeAnyRequest) {
  const std::string withLink = writeTree("linked", {{"a.txt", "a"}, {"sub/b.txt", "b"}});
  ASSERT_EQ(::symlink("../a.txt", (withLink + "/sub/l").c_str()), 0);
  const std::string withEmpty = writeTree("hollow", {{"a.txt", "a"}, {"sub/zero.txt", ""}});
  struct Row {
    std::string folder;
    std::string message;
  } rows[] = {
      {withLink, "目录中包含链接，请先移除：" + withLink + "/sub/l"},
      {withEmpty, "目录包含空文件或特殊文件：" + withEmpty + "/sub/zero.txt"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.folder);
    reset();
    auto st = engine.transfer(base::Context(), "upload", r.folder, "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), r.message);
    EXPECT_TRUE(received().empty());
    auto tasks = client::LoadTaskHistory(home.configDir()).value();
    EXPECT_EQ(tasks.front().Kind, "upload-folder");
    EXPECT_EQ(tasks.front().Error, r.message);
  }
}

TEST_F(Publishing, PastedSelectionKeepsCollidingNamesApartWithoutRegardToCase) {
  const std::string one = writeTree("one", {{"a.txt", "first"}, {"Photos/p.jpg", "photo"}});
  const std::string two = writeTree("two", {{"a.txt", "second"}, {"photos/q.jpg", "other photo"}});
  // As the chat page sends it: one quoted path per line.
  const std::string pasted = "\"" + one + "/a.txt\"\n\"" + two + "/a.txt\"\r\n\"" + one + "/Photos\"\n\"" + two +
                             "/photos\"";
  ASSERT_TRUE(engine.Execute(base::Context(), pasted)) << texts().back();

  const std::string link = linkOf("目录发布完成");
  ASSERT_FALSE(siteIDOf(link).empty()) << link;
  const auto m = manifest(siteIDOf(link));
  EXPECT_EQ(m["name"], "文件分享（4 个文件）");
  std::vector<std::string> paths = manifestPaths(siteIDOf(link));
  // In byte order of the absolute paths: "Photos" sorts before "a.txt".
  EXPECT_EQ(paths, (std::vector<std::string>{"Photos/p.jpg", "a.txt", "a (2).txt", "photos (2)/q.jpg"}));
  EXPECT_EQ(checkCombinedProgress("正在批量上传").FilesDone, 4);
  auto tasks = client::LoadTaskHistory(home.configDir()).value();
  EXPECT_EQ(tasks.front().Kind, "upload-folder");
  EXPECT_EQ(tasks.front().Status, "completed");
  EXPECT_EQ(tasks.front().Target, one + "/a.txt\n" + two + "/a.txt\n" + one + "/Photos\n" + two + "/photos");
  EXPECT_EQ(tasks.front().ResultURL, link);
}

TEST_F(Publishing, APausedPublishResumesTheSameSiteAndCountsFinishedFilesAsSkipped) {
  ASSERT_EQ(server->setFlags({{"partSize", 1000}}), "");
  // One file at a time, so that the pause falls between two files and the
  // counts below are exact.
  editProfile([](client::Profile& p) { p.Parallel = 1; });
  Tree tree;
  for (int i = 0; i < 5; ++i) tree["f" + std::to_string(i) + ".bin"] = testsupport::patternBytes(4500, i + 1);
  const std::string root = writeTree("resumable", tree);

  // Paused as Ctrl+C would: once two files are through.
  base::Context paused;
  onEvent = [paused](const client::Event& e) {
    if (e.Kind == client::EventKind::Progress && e.FilesDone == 2) paused.cancel();
  };
  auto first = engine.transfer(paused, "publish", root, "");
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().cancelled()) << first.error().message();
  const std::string sharedEarly = eventsOf(client::EventKind::Share).front().URL;
  ASSERT_TRUE(sharedEarly.starts_with(api + "/sites/st_")) << sharedEarly;
  EXPECT_EQ(client::LoadTaskHistory(home.configDir()).value().front().Status, "paused");
  const int finishedBeforePause = checkCombinedProgress("正在发布目录").FilesDone;
  ASSERT_EQ(finishedBeforePause, 2);

  reset();
  onEvent = nullptr;
  ASSERT_TRUE(engine.Execute(base::Context(), "继续")) << texts().back();
  EXPECT_TRUE(received("/api/site/prepare").empty()) << "a second site was prepared";
  EXPECT_EQ(linkOf("目录发布完成"), sharedEarly);
  const client::Event last = checkCombinedProgress("正在发布目录");
  EXPECT_EQ(last.FilesDone, 5);
  EXPECT_EQ(last.FilesSkipped, finishedBeforePause);
  EXPECT_EQ(last.Done, last.Total);
  EXPECT_EQ(last.Total, 5 * 4500);
  // The finished files sent nothing again.
  const size_t prepared = received("/api/upload/prepare").size();
  EXPECT_GE(prepared, 2u);
  EXPECT_LE(prepared, 3u);
  EXPECT_EQ(manifestPaths(siteIDOf(sharedEarly)).size(), 5u);
}

// Files go up side by side, never more at once than the parallel setting; a
// file larger than one part goes alone, with every slot for its own parts.
TEST_F(Publishing, FilesGoUpSideBySideWithinTheParallelCountAndALargeFileAlone) {
  ASSERT_EQ(server->setFlags({{"verificationPendingPolls", 0}}), "");
  Tree tree;
  for (int i = 0; i < 4; ++i) tree["a" + std::to_string(i) + ".bin"] = testsupport::patternBytes(40000, i + 1);
  tree["b.bin"] = testsupport::patternBytes(static_cast<size_t>(client::kPreferredPartSize) + 1, 9);
  for (int i = 0; i < 4; ++i) tree["c" + std::to_string(i) + ".bin"] = testsupport::patternBytes(40000, i + 11);
  const std::string root = writeTree("side-by-side", tree);
  // Parts trickle in, so that the files overlap.
  ASSERT_GE(server->addFault({{"origin", "storage"}, {"method", "PUT"}, {"path", "/u/*"}, {"delayMs", 50}}), 0);
  ASSERT_GE(server->addFault({{"origin", "api"}, {"method", "PUT"}, {"path", "/api/upload/part/*"}, {"delayMs", 50}}),
            0);

  ASSERT_TRUE(engine.transfer(base::Context(), "publish", root, "")) << texts().back();
  EXPECT_EQ(manifestPaths(siteIDOf(linkOf("目录发布完成"))).size(), tree.size());
  const client::Event last = checkCombinedProgress("正在发布目录");
  EXPECT_EQ(last.FilesDone, static_cast<int>(tree.size()));
  EXPECT_EQ(last.Done, last.Total);

  // Replay the log: a file is under way from its prepare to its completion,
  // and the prepares come in file order by turns.
  int open = 0;
  int most = 0;
  std::vector<int> openAtPrepare;
  for (const auto& r : received("/api/upload/")) {
    if (r["path"] == "/api/upload/prepare") {
      openAtPrepare.push_back(open);
      most = std::max(most, ++open);
    }
    if (r["path"] == "/api/upload/complete") --open;
  }
  ASSERT_EQ(openAtPrepare.size(), tree.size());
  EXPECT_GE(most, 2) << "the files went one after another";
  EXPECT_LE(most, 3) << "more files at once than the parallel setting";
  EXPECT_EQ(openAtPrepare[4], 0) << "the large file started beside others";
  EXPECT_EQ(openAtPrepare[5], 0) << "a file started beside the large one";
}

TEST_F(Publishing, ChangingTheExpiryPreparesANewSite) {
  const std::string root = writeTree("expiry", {{"a.txt", "a"}, {"b.txt", "b"}});
  // Paused as soon as the site's link is shown: the site is prepared and
  // recorded, no file is uploaded.
  base::Context paused;
  onEvent = [paused](const client::Event& e) {
    if (e.Kind == client::EventKind::Share) paused.cancel();
  };
  ASSERT_FALSE(engine.Publish(paused, root));
  ASSERT_EQ(received("/api/site/prepare").size(), 1u);
  const std::string firstSite = eventsOf(client::EventKind::Share).front().URL;

  onEvent = nullptr;
  editProfile([](client::Profile& p) { p.uploadOptions.ExpiryHours = 12; });
  reset();
  ASSERT_TRUE(engine.Publish(base::Context(), root)) << texts().back();
  EXPECT_EQ(received("/api/site/prepare").size(), 1u);
  EXPECT_NE(linkOf("目录发布完成"), firstSite);
}

TEST_F(Publishing, ACompletionWithoutEntryAddressReportsTheSiteAddress) {
  const std::string root = writeTree("plain", {{"a.txt", "a"}, {"b.txt", "b"}});
  const std::string answer = R"({"entryUrl":"","siteUrl":"http://elsewhere.example/sites/st_answered/"})";
  ASSERT_GE(server->addFault({{"method", "POST"}, {"path", "/api/site/complete"}, {"status", 200}, {"body", answer}}), 0);
  ASSERT_TRUE(engine.Publish(base::Context(), root)) << texts().back();
  EXPECT_EQ(linkOf("目录发布完成"), "http://elsewhere.example/sites/st_answered/");
  EXPECT_EQ(eventsOf(client::EventKind::Share).back().URL, "http://elsewhere.example/sites/st_answered/");
}

// The walk refuses links, but a file can be swapped after it: every file is
// opened without following a link and must still be the file the walk saw.
TEST_F(Publishing, AFileSwappedAfterTheWalkIsRefusedNotFollowed) {
  ASSERT_EQ(server->setFlags({{"directUpload", false}}), "");
  struct Row {
    const char* name;
    bool selection;
    bool asLink;  // otherwise a different file of the same size
  } rows[] = {
      {"folder, link", false, true},
      {"folder, other file", false, false},
      {"selection, link", true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    reset();
    const std::string tag = std::string("swap-") + (r.selection ? "s" : "f") + (r.asLink ? "l" : "o");
    const std::string root = writeTree(tag, {{"a-note.txt", "first note"}, {"b-note.txt", "second note"}});
    const std::string secret = home.root() + "/" + tag + "-secret.txt";
    spit(secret, "SECRET-TEXT");
    ASSERT_EQ(slurp(secret).size(), slurp(root + "/b-note.txt").size());
    const std::string victim = root + "/b-note.txt";
    onEvent = [&](const client::Event& e) {
      if (e.Kind != client::EventKind::Share || std::filesystem::is_symlink(victim)) return;
      // Put in place by a rename, as editors save, so the new file
      // cannot take over the old one's inode number.
      if (r.asLink) {
        std::filesystem::create_symlink("../" + tag + "-secret.txt", victim + ".new");
      } else {
        spit(victim + ".new", "SECRET-TEXT");
      }
      std::filesystem::rename(victim + ".new", victim);
    };
    auto st = r.selection ? engine.PublishSelection(base::Context(), {root + "/a-note.txt", victim})
                          : engine.Publish(base::Context(), root);
    onEvent = nullptr;
    ASSERT_FALSE(st) << "the swapped-in file was published";
    EXPECT_EQ(st.error().message(), "上传时文件发生变化，请重新上传");
    const std::string secretSum = "sha256 " + base::base64Encode(base::bytesOf(base::sha256("SECRET-TEXT")));
    // Parts go through the service, each with its checksum in a header.
    for (const auto& req : received()) {
      EXPECT_EQ(req.dump().find(secretSum), std::string::npos) << "the secret was sent";
    }
    EXPECT_TRUE(received("/api/site/complete").empty());
  }
}
