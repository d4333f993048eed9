// "取消" / "cancel" against the reference service: a paused download, upload,
// publish and encrypted upload are dropped with their state, part and lock
// files; what finished stays; the history says cancelled and "继续" has
// nothing left; a transfer whose lock another client holds is refused; the
// states are found where the transfer ran, whichever folder "取消" is typed
// in; and the plain archive a killed packing left is removed.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "client/core/config.h"
#include "client/crypto/encryption.h"
#include "client/files/file_ops.h"
#include "client/text/language.h"
#include "client/sites/publish.h"
#include "client/sites/site_writes.h"
#include "client/core/task_history.h"
#include "client/upload/upload.h"
#include "litter.h"
#include "publish_support.h"

using namespace kestil;
using namespace kestil::testsupport;
namespace fs = std::filesystem;

namespace {

class Discard : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    ASSERT_EQ(server->setFlags({{"partSize", 1000}, {"directUpload", false}}), "");
    editProfile([](client::Profile& p) { p.Parallel = 1; });
    engine.setDownloadDir(dir());
  }

  // Cancels `ctx` at the first progress event that `when` accepts.
  void pauseWhen(base::Context ctx, std::function<bool(const client::Event&)> when) {
    auto fired = std::make_shared<std::atomic<bool>>(false);
    onEvent = [ctx, when, fired](const client::Event& e) {
      if (e.Kind == client::EventKind::Progress && when(e) && !fired->exchange(true)) ctx.cancel();
    };
  }

  // Runs `kind` `target` as typed, paused by `ctx`, and checks it paused.
  void runPaused(const base::Context& ctx, const std::string& kind, const std::string& target) {
    auto st = engine.transfer(ctx, kind, target, "");
    ASSERT_FALSE(st);
    ASSERT_TRUE(st.error().cancelled()) << st.error().message();
    ASSERT_EQ(client::LoadTaskHistory(home.configDir()).value().front().Status, "paused");
    ASSERT_FALSE(cfg().profile().LastCommand.empty());
    onEvent = nullptr;
  }

  // "取消" succeeds and names `name`; the task is cancelled, nothing is left
  // to resume, and no temporary or broken state file is anywhere.
  void expectCancelled(const std::string& name) {
    reset();
    auto st = engine.Execute(base::Context(), "取消");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(texts().back(), "已取消：" + name);
    EXPECT_TRUE(received().empty()) << "dropping is local";
    auto tasks = client::LoadTaskHistory(home.configDir()).value();
    EXPECT_EQ(tasks.front().Status, "cancelled");
    auto told = eventsOf(client::EventKind::Task);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back().task->Status, "cancelled");
    EXPECT_EQ(cfg().profile().LastCommand, "");
    auto again = engine.Execute(base::Context(), "继续");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "没有保存的未完成任务");
    expectNoLitter({home.root()});
  }

  // Names in `folder` (not below it).
  static std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
    return out;
  }

  std::string uploadState(const std::string& path) {
    return client::uploadStatePath(home.configDir(), api, path, 0);
  }

  // Every name below `folder`, with its size.
  static std::map<std::string, uintmax_t> treeOf(const std::string& folder) {
    std::map<std::string, uintmax_t> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
      out[e.path().string()] = e.is_regular_file() ? e.file_size() : 0;
    }
    return out;
  }

  // A published folder of a small file and a file of several chunks, and its
  // download paused in `folder` while the large file is under way.
  std::string pausedFolderDownload(const std::string& folder) {
    writeTree("site", {{"a.txt", "a"}, {"sub/big.bin", patternBytes(2 * client::kChunkSize + 10, 7)}});
    // Parts of the size a real service takes keep the publish of a file of
    // several download chunks short.
    EXPECT_EQ(server->setFlags({{"partSize", 4 << 20}}), "");
    EXPECT_TRUE(engine.Publish(base::Context(), home.root() + "/site"));
    const std::string link = linkOf("目录发布完成");
    EXPECT_FALSE(link.empty());
    reset();
    engine.setDownloadDir(folder);
    base::Context paused;
    pauseWhen(paused, [](const client::Event& e) { return e.Done > client::kChunkSize && e.Done < e.Total; });
    runPaused(paused, "download", link);
    return link;
  }
};

constexpr const char* kRunningElsewhere =
    "这个任务正在另一个客户端中运行，现在不能取消；请等它结束，或先在那里暂停，再输入“取消”";

}  // namespace

TEST_F(Discard, APausedDownloadLeavesOnlyTheFinishedFiles) {
  // A finished download in the same folder is never touched.
  const std::string kept = patternBytes(3000, 1);
  auto finished = seed(kept, "name=kept.bin");
  ASSERT_TRUE(engine.transfer(base::Context(), "download", finished["url"].get<std::string>(), ""));
  ASSERT_EQ(slurp(dir() + "/kept.bin"), kept);
  const std::set<std::string> before = namesIn(dir());

  auto f = seed(patternBytes(2 * client::kChunkSize + 10, 2), "name=big.bin");
  base::Context paused;
  pauseWhen(paused, [](const client::Event& e) { return e.Done > 0 && e.Done < e.Total; });
  runPaused(paused, "download", f["url"].get<std::string>());
  ASSERT_TRUE(exists(dir() + "/big.bin.kestil-vo.part"));
  ASSERT_TRUE(exists(dir() + "/big.bin.kestil-vo.json"));

  expectCancelled("big.bin");
  EXPECT_EQ(namesIn(dir()), before);
  EXPECT_EQ(slurp(dir() + "/kept.bin"), kept);

  // Downloading again starts from nothing.
  reset();
  ASSERT_TRUE(engine.transfer(base::Context(), "download", f["url"].get<std::string>(), ""));
  EXPECT_EQ(slurp(dir() + "/big.bin"), patternBytes(2 * client::kChunkSize + 10, 2));
}

TEST_F(Discard, AFolderDownloadDropsWhatAKilledRunLeftOfAFileWithoutRecord) {
  writeTree("site", {{"a.txt", "a"}, {"sub/b.bin", patternBytes(3000, 3)}});
  ASSERT_TRUE(engine.Publish(base::Context(), home.root() + "/site"));
  const std::string link = linkOf("目录发布完成");
  ASSERT_FALSE(link.empty());
  reset();
  base::Context paused;
  pauseWhen(paused, [](const client::Event& e) { return e.FilesDone >= 1; });
  runPaused(paused, "download", link);
  // A run killed while fetching a file of one chunk leaves its part file
  // and lock file, and no record.
  const std::string gone = dir() + "/" + std::string("site") + "/sub/gone.bin";
  fs::create_directories(dir() + "/" + std::string("site") + "/sub");
  spit(gone + client::kPartSuffix, "partial");
  spit(gone + client::kRecordSuffix + ".lock", "");
  ASSERT_TRUE(exists(gone + client::kPartSuffix));

  expectCancelled(std::string("site"));
  EXPECT_FALSE(exists(gone + client::kPartSuffix));
  EXPECT_FALSE(exists(gone + client::kRecordSuffix + ".lock"));
}

TEST_F(Discard, APausedUploadDropsItsSessionButNotACompletedOnes) {
  const std::string done = home.root() + "/done.bin";
  spit(done, patternBytes(2500, 3));
  ASSERT_TRUE(engine.transfer(base::Context(), "upload", done, ""));
  ASSERT_TRUE(exists(uploadState(done)));

  const std::string source = home.root() + "/movie.bin";
  const std::string bytes = patternBytes(5000, 4);
  spit(source, bytes);
  base::Context paused;
  pauseWhen(paused, [](const client::Event& e) { return e.Done >= 2000 && e.Done < e.Total; });
  runPaused(paused, "upload", source);
  ASSERT_TRUE(exists(uploadState(source)));

  expectCancelled("movie.bin");
  EXPECT_FALSE(exists(uploadState(source)));
  EXPECT_FALSE(exists(uploadState(source) + ".lock"));
  EXPECT_TRUE(exists(uploadState(done))) << "a completed upload keeps what reports its link";
  EXPECT_EQ(slurp(source), bytes);

  // The next upload of the file prepares a new session.
  reset();
  ASSERT_TRUE(engine.transfer(base::Context(), "upload", source, ""));
  EXPECT_EQ(received("/api/upload/prepare").size(), 1u);
  EXPECT_TRUE(received("/api/upload/status/").empty());
}

TEST_F(Discard, APausedPublishDropsItsSite) {
  Tree tree;
  for (int i = 0; i < 4; ++i) tree["f" + std::to_string(i) + ".bin"] = patternBytes(2500, i + 10);
  const std::string root = writeTree("album", tree);
  base::Context paused;
  pauseWhen(paused, [](const client::Event& e) { return e.FilesDone == 2; });
  runPaused(paused, "publish", root);
  const std::string state = client::publishStatePath(home.configDir(), api, root);
  ASSERT_TRUE(exists(state));

  expectCancelled("album");
  EXPECT_FALSE(exists(state));
  EXPECT_FALSE(exists(state + ".lock"));
  EXPECT_EQ(readTree(root), fingerprints(tree));

  // Publishing again makes a new site.
  reset();
  ASSERT_TRUE(engine.transfer(base::Context(), "publish", root, "")) << texts().back();
  EXPECT_EQ(received("/api/site/prepare").size(), 1u);
}

TEST_F(Discard, APausedEncryptedUploadDropsItsEnvelope) {
  editProfile([](client::Profile& p) { p.uploadOptions.Encrypt = true; });
  const std::string source = home.root() + "/secret.bin";
  spit(source, patternBytes(5000, 5));
  answers = {"open-sesame-42"};
  base::Context paused;
  pauseWhen(paused, [](const client::Event& e) { return e.Done >= 2000 && e.Done < e.Total; });
  runPaused(paused, "upload", source);
  const std::string cache = client::encryptedUploadsDir(home.configDir());
  const std::string envelope = client::fileEnvelopePath(home.configDir(), api, source).value();
  ASSERT_TRUE(exists(envelope));
  ASSERT_TRUE(exists(uploadState(envelope)));

  expectCancelled("secret.bin");
  EXPECT_EQ(namesIn(cache), std::set<std::string>{});
  EXPECT_FALSE(exists(uploadState(envelope)));
  EXPECT_FALSE(exists(uploadState(envelope) + ".lock"));
  EXPECT_TRUE(asked.size() == 1) << "dropping asks for no password";
}

TEST_F(Discard, APausedEncryptedPublishDropsItsEnvelope) {
  editProfile([](client::Profile& p) { p.uploadOptions.Encrypt = true; });
  Tree tree;
  for (int i = 0; i < 3; ++i) tree["f" + std::to_string(i) + ".bin"] = patternBytes(2500, i + 20);
  const std::string root = writeTree("sealed", tree);
  answers = {"open-sesame-42"};
  base::Context paused;
  pauseWhen(paused, [](const client::Event& e) { return e.Done >= 2000 && e.Done < e.Total; });
  runPaused(paused, "publish", root);
  const std::string cache = client::encryptedUploadsDir(home.configDir());
  ASSERT_FALSE(namesIn(cache).empty()) << "the sealed envelope waits for its upload";

  expectCancelled("sealed");
  EXPECT_EQ(namesIn(cache), std::set<std::string>{});
  EXPECT_TRUE(fs::is_empty(home.configDir() + "/uploads")) << "the envelope's session goes with it";
  EXPECT_EQ(readTree(root), fingerprints(tree));
}

TEST_F(Discard, ATransferAnotherClientHoldsIsRefusedAndKept) {
  auto f = seed(patternBytes(2 * client::kChunkSize + 10, 6), "name=held.bin");
  base::Context paused;
  pauseWhen(paused, [](const client::Event& e) { return e.Done > 0 && e.Done < e.Total; });
  runPaused(paused, "download", f["url"].get<std::string>());
  const std::string record = dir() + "/held.bin.kestil-vo.json";
  const std::set<std::string> before = namesIn(dir());
  const std::string command = cfg().profile().LastCommand;

  {
    auto other = client::lockTask(record);
    ASSERT_TRUE(other);
    auto st = engine.Execute(base::Context(), "cancel");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), kRunningElsewhere);
    EXPECT_EQ(namesIn(dir()), before);
    EXPECT_EQ(cfg().profile().LastCommand, command);
    EXPECT_EQ(client::LoadTaskHistory(home.configDir()).value().front().Status, "paused");
  }
  // Once the other client lets go, it can be dropped.
  expectCancelled("held.bin");
  EXPECT_EQ(namesIn(dir()), std::set<std::string>{});
}

TEST_F(Discard, NothingToDropIsSaidInTheUsersLanguage) {
  auto st = engine.Execute(base::Context(), "取消");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "没有可取消的未完成任务");
  ASSERT_TRUE(engine.SetLanguage("en"));
  st = engine.Execute(base::Context(), "cancel");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "There is no unfinished task to cancel.");
  EXPECT_EQ(client::Translate("已取消：big.bin", "en"), "Cancelled: big.bin");
}

// A folder download that runs in another client holds its folder's record
// for the whole run and each file's record while that file is fetched;
// either lock refuses "取消", and nothing of the download is removed.
TEST_F(Discard, AFolderDownloadRunningElsewhereIsRefusedAndKept) {
  const std::string link = pausedFolderDownload(dir());
  const std::string folder = dir() + "/" + std::string("site");
  const std::string big = folder + "/sub/big.bin";
  ASSERT_TRUE(exists(big + client::kPartSuffix));
  ASSERT_TRUE(exists(big + client::kRecordSuffix));
  const std::string command = cfg().profile().LastCommand;

  const std::string held[] = {
      client::SiteWrites::recordPath(home.configDir(), folder),  // the run itself
      big + client::kRecordSuffix,                                // the file it fetches
  };
  for (const std::string& path : held) {
    SCOPED_TRACE(path);
    const auto before = treeOf(dir());
    auto other = client::lockTask(path);
    ASSERT_TRUE(other);
    reset();
    auto st = engine.Execute(base::Context(), "cancel");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), kRunningElsewhere);
    EXPECT_EQ(treeOf(dir()), before) << "nothing is removed while it runs";
    EXPECT_EQ(cfg().profile().LastCommand, command);
    EXPECT_EQ(client::LoadTaskHistory(home.configDir()).value().front().Status, "paused");
    for (const std::string& line : texts()) EXPECT_FALSE(line.starts_with("已取消")) << line;
  }
  ASSERT_TRUE(engine.SetLanguage("en"));
  auto st = [&] {
    auto other = client::lockTask(held[0]);
    return engine.Execute(base::Context(), "cancel");
  }();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "This task is running in another client and cannot be cancelled now. Wait for it to finish, or pause it "
            "there first, then enter cancel.");
}

// "取消" and "继续" act in the folder the download ran in, whichever folder
// is current when they are typed.
TEST_F(Discard, AFolderDownloadIsDroppedWhereItRanNotWhereCancelIsTyped) {
  const std::string ranIn = home.root() + "/ran-here";
  const std::string link = pausedFolderDownload(ranIn);
  const std::string big = ranIn + "/" + std::string("site") + "/sub/big.bin";
  ASSERT_TRUE(exists(big + client::kPartSuffix));
  ASSERT_TRUE(exists(big + client::kRecordSuffix));

  EXPECT_EQ(cfg().profile().LastCommandFolder, ranIn);
  engine.setDownloadDir(dir());
  expectCancelled(std::string("site"));
  EXPECT_EQ(cfg().profile().LastCommandFolder, "");
  for (const char* suffix : {client::kPartSuffix, client::kRecordSuffix}) {
    EXPECT_FALSE(exists(big + suffix)) << suffix;
    EXPECT_FALSE(exists(big + client::kRecordSuffix + std::string(".lock")));
  }
  EXPECT_EQ(namesIn(dir()), std::set<std::string>{}) << "nothing happens where it was typed";
}

TEST_F(Discard, AFolderDownloadResumesWhereItRanNotWhereResumeIsTyped) {
  const std::string ranIn = home.root() + "/ran-here";
  const std::string link = pausedFolderDownload(ranIn);
  const std::string big = ranIn + "/" + std::string("site") + "/sub/big.bin";
  ASSERT_TRUE(exists(big + client::kRecordSuffix));

  engine.setDownloadDir(dir());
  reset();
  auto st = engine.Execute(base::Context(), "继续");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(slurp(big) == patternBytes(2 * client::kChunkSize + 10, 7)) << "the folder it ran in has the file";
  EXPECT_FALSE(exists(big + client::kPartSuffix));
  EXPECT_EQ(namesIn(dir()), std::set<std::string>{});
  EXPECT_EQ(cfg().profile().LastCommand, "");
}

// The plain archive a packing killed before it was sealed left under its
// task's temporary name: by a client that notes the packing first (an empty
// note), and by one that noted nothing. "取消" removes it and says so.
TEST_F(Discard, APackingKilledBeforeSealingLeavesNoPlainArchive) {
  editProfile([](client::Profile& p) { p.uploadOptions.Encrypt = true; });
  const std::string root = writeTree("sealed", {{"f.bin", patternBytes(2500, 30)}});
  const std::string cache = client::encryptedUploadsDir(home.configDir());
  const std::string packing = client::sealedArchivePath(home.configDir(), api, "folder:" + root);
  for (bool noted : {false, true}) {
    SCOPED_TRACE(noted ? "noted" : "not noted");
    fs::create_directories(cache);
    editProfile([&](client::Profile& p) { p.LastCommand = "publish " + root; });
    spit(packing + ".lock", "");
    if (noted) spit(packing + std::string(client::kSealedEnvelopeNote), "");
    const std::string archive = base::tempPathFor(packing);
    spit(archive, "PK\x03\x04" + patternBytes(2500, 30));

    reset();
    auto st = engine.Execute(base::Context(), "取消");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_FALSE(exists(archive));
    EXPECT_EQ(namesIn(cache), std::set<std::string>{});
    const auto said = texts();
    ASSERT_GE(said.size(), 2u);
    EXPECT_EQ(said[said.size() - 2], "已删除打包时留下的未加密临时归档");
    EXPECT_EQ(said.back(), "已取消：sealed");
  }
  EXPECT_EQ(client::Translate("已删除打包时留下的未加密临时归档", "en"),
            "Removed the unencrypted temporary archive an interrupted packing left.");
}
