// Any task of the history by the start of its ID, against the reference
// service: a paused download given its own output name (which "继续" does not
// remember) is resumed or dropped by ID from another folder; a running task
// is refused; and a transfer paused twice and resumed keeps one record, which
// ends "completed".
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "client/core/task_history.h"
#include "client/text/language.h"
#include "download_support.h"

using namespace kestil;
using namespace kestil::testsupport;
namespace fs = std::filesystem;

namespace {

// Each test starts with one connection per transfer, short waits and `dir()` as the download
// folder, so the tests below control a transfer only through its progress events.
class TaskByID : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    editProfile([](client::Profile& p) { p.Parallel = 1; });
    fastWaits = true;
    engine.setDownloadDir(dir());
  }

  // `value()` assumes the history loads; the tests read `front()` as the task they just started.
  std::vector<client::Task> history() { return client::LoadTaskHistory(home.configDir()).value(); }

  // Cancels `ctx` at the first progress event whose Done passes `after`.
  void pauseAfter(base::Context ctx, int64_t after) {
    // The flag is shared by every copy of the callback, and `exchange(true)` returns false only
    // once, so `ctx` is cancelled at most once.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    onEvent = [ctx, after, fired](const client::Event& e) {
      // `Done < Total` skips the closing progress event, so the cancel lands mid-transfer; with
      // `after` = `kChunkSize + 1` it waits until more than one chunk has arrived.
      if (e.Kind == client::EventKind::Progress && e.Done > after && e.Done < e.Total && !fired->exchange(true)) {
        ctx.cancel();
      }
    };
  }

  // Names in `folder`.
  static std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> out;
    // With the `error_code` overload a missing folder yields an empty set instead of throwing,
    // which the "elsewhere" checks rely on.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
    return out;
  }

  // A download of a file of several chunks to `output`, paused while under
  // way; returns the ID of its task.
  std::string pausedOutputDownload(const std::string& output, int seedByte) {
    // Three chunks plus 10 bytes make four parts, so a pause at the first progress still leaves
    // work to resume.
    auto f = seed(patternBytes(3 * client::kChunkSize + 10, seedByte), "name=big.bin");
    base::Context paused;
    pauseAfter(paused, 0);
    auto st = engine.transfer(paused, "download", f["url"].get<std::string>(), output);
    // Cleared so that later transfers in the same test are not cancelled too.
    onEvent = nullptr;
    EXPECT_FALSE(st);
    // An empty `LastCommand` is why a bare "继续" cannot find this task later.
    EXPECT_EQ(cfg().profile().LastCommand, "") << "a download given -o is not remembered";
    const client::Task t = history().front();
    EXPECT_EQ(t.Status, "paused");
    EXPECT_EQ(t.Output, output);
    // The partial data stays beside the output under `kPartSuffix` until the task is resumed or
    // cancelled.
    EXPECT_TRUE(exists(output + client::kPartSuffix));
    return t.ID;
  }
};

TEST_F(TaskByID, APausedDownloadWithItsOwnNameResumesByIDFromAnotherFolder) {
  const std::string out = home.root() + "/kept/film.bin";
  fs::create_directories(home.root() + "/kept");
  const std::string id = pausedOutputDownload(out, 3);

  // Typed elsewhere, with only "继续" it cannot be reached.
  engine.setDownloadDir(home.root() + "/elsewhere");
  EXPECT_EQ(engine.Execute(base::Context(), "继续").error().message(), "没有保存的未完成任务");
  reset();
  // Six characters is the shortest ID prefix accepted, as `AnIDMustBeLongEnoughAndUnique` checks.
  auto st = engine.Execute(base::Context(), "resume " + id.substr(0, 6));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(slurp(out), patternBytes(3 * client::kChunkSize + 10, 3));
  // Only the finished file remains, so the part file is gone once the download completes.
  EXPECT_EQ(namesIn(home.root() + "/kept"), std::set<std::string>{"film.bin"});
  // The resume writes to the saved output, so the current download folder is never created.
  EXPECT_FALSE(exists(home.root() + "/elsewhere"));
  auto tasks = history();
  ASSERT_EQ(tasks.size(), 1u) << "the resume goes on in the paused record";
  EXPECT_EQ(tasks.front().ID, id);
  EXPECT_EQ(tasks.front().Status, "completed");

  // A completed task refuses a second resume with its own message.
  auto again = engine.Execute(base::Context(), "继续 " + id.substr(0, 8));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "这个任务已完成，无需继续或取消");
}

TEST_F(TaskByID, APausedDownloadWithItsOwnNameIsDroppedByIDFromAnotherFolder) {
  const std::string out = home.root() + "/kept/film.bin";
  fs::create_directories(home.root() + "/kept");
  // The user's own file in the same folder stays.
  spit(home.root() + "/kept/mine.txt", "mine");
  const std::string id = pausedOutputDownload(out, 4);

  engine.setDownloadDir(home.root() + "/elsewhere");
  reset();
  auto st = engine.Execute(base::Context(), "取消 " + id.substr(0, 8));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(texts().back(), "已取消：film.bin");
  // The cancel removes the part file but leaves the user's `mine.txt` untouched.
  EXPECT_EQ(namesIn(home.root() + "/kept"), std::set<std::string>{"mine.txt"});
  EXPECT_EQ(history().front().Status, "cancelled");
  // Exactly one Task event is raised, and it already carries the new status.
  auto told = eventsOf(client::EventKind::Task);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told.front().task->Status, "cancelled");

  auto again = engine.Execute(base::Context(), "resume " + id.substr(0, 8));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "这个任务已取消；如需再次传输，请重新输入原来的命令");
}

TEST_F(TaskByID, ARunningTaskIsNotDroppedByID) {
  auto f = seed(patternBytes(3 * client::kChunkSize + 10, 5), "name=big.bin");
  const std::string out = dir() + "/running.bin";
  auto fired = std::make_shared<std::atomic<bool>>(false);
  base::Status refused;
  std::set<std::string> namesWhileRefused;
  // The callback runs inside the synchronous `transfer`, so capturing locals by reference is sound
  // and the cancel is attempted while the task is running.
  onEvent = [&](const client::Event& e) {
    // Acts only on the first progress event strictly between zero and `Total`.
    if (e.Kind != client::EventKind::Progress || e.Done == 0 || e.Done >= e.Total || fired->exchange(true)) return;
    const std::string id = history().front().ID;
    refused = engine.Execute(base::Context(), "cancel " + id.substr(0, 8));
    namesWhileRefused = namesIn(dir());
  };
  auto st = engine.transfer(base::Context(), "download", f["url"].get<std::string>(), out);
  onEvent = nullptr;
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(fired->load());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "这个任务正在运行，现在不能继续或取消；请等它结束，或先暂停它");
  // The refusal leaves the part file in place.
  EXPECT_TRUE(namesWhileRefused.contains(std::string("running.bin") + client::kPartSuffix));
  EXPECT_EQ(slurp(out), patternBytes(3 * client::kChunkSize + 10, 5));
  EXPECT_EQ(history().front().Status, "completed");
}

// Four chunks plus 10 bytes: the first pause comes at the first progress, the second after more
// than one chunk, and each stays short of the end.
TEST_F(TaskByID, ADownloadPausedTwiceAndResumedKeepsOneRecord) {
  const int64_t size = 4 * client::kChunkSize + 10;
  auto f = seed(patternBytes(size, 6), "name=twice.bin");
  const std::string link = f["url"].get<std::string>();
  base::Context first;
  pauseAfter(first, 0);
  ASSERT_FALSE(engine.transfer(first, "download", link, ""));
  base::Context second;
  pauseAfter(second, client::kChunkSize + 1);
  // A bare "继续" works here because the download was given no output name.
  ASSERT_FALSE(engine.Execute(second, "继续"));
  onEvent = nullptr;
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history().front().Status, "paused");
  ASSERT_TRUE(engine.Execute(base::Context(), "继续"));

  auto tasks = history();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks.front().Status, "completed");
  // `Done` equals the full size, so the progress of all three runs adds up in one record.
  EXPECT_EQ(tasks.front().Done, size);
  EXPECT_EQ(slurp(dir() + "/twice.bin"), patternBytes(size, 6));
}

TEST_F(TaskByID, AnIDMustBeLongEnoughAndUnique) {
  const struct {
    std::string typed;
    std::string error;
  } cases[] = {
      {"resume abc12", "任务编号至少要输入 6 个字符：abc12"},
      {"取消 abcdef12", "没有编号为 abcdef12 的任务；输入“任务”查看任务列表"},
  };
  // One prefix is too short (5 characters), the other is long enough but matches no task.
  for (const auto& c : cases) {
    auto st = engine.Execute(base::Context(), c.typed);
    ASSERT_FALSE(st) << c.typed;
    EXPECT_EQ(st.error().message(), c.error) << c.typed;
    // Each message must have an English row in the translation table.
    EXPECT_NE(client::Translate(c.error, "en"), c.error) << "an English row exists";
  }
}

}  // namespace
