/*
 * Tests the client's task bookkeeping and the helpers around it. saveTask and LoadTaskHistory keep
 * one record per task ID in a history file under the config directory, and cancelTasks rewrites
 * that file. lockTask guards one task file across threads and forked processes, and clears
 * temporary files left by killed saves of that file. Further tests cover the completed-file moves,
 * taskID, the parallel worker pool and validStorageURL. The last tests check how Engine::transfer
 * and trackTransfer turn a transfer and its events into stored and emitted task records. The tests
 * fork and set resource limits, so they assume a POSIX system.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "base/files.h"
#include "base/time.h"
#include "client/core/storage.h"
#include "client/core/task_history.h"
#include "engine_doors.h"
#include "temp_home.h"

using namespace kestil;
using namespace kestil::client;

namespace {

// taskAt returns a completed upload. Its start time is what the history sorts and caps by.
Task taskAt(std::string id, std::string startedAt) {
  Task t;
  t.ID = std::move(id);
  t.Kind = "upload";
  t.StartedAt = std::move(startedAt);
  t.Status = "completed";
  return t;
}

}  // namespace

// A missing history file loads as an empty list.
TEST(TaskHistory, NewestFirstAndCapped) {
  testsupport::TempHome home;
  const std::string dir = home.configDir();
  EXPECT_TRUE(LoadTaskHistory(dir).value().empty());
  for (int i = 0; i < 200; ++i) {
    char stamp[64];
    // Start times are one second apart: minute i/60 and second i%60. So t199 is minute 3, second
    // 19, and the order by time equals the order by i.
    std::snprintf(stamp, sizeof stamp, "2026-01-01T00:%02d:%02dZ", i / 60, i % 60);
    ASSERT_TRUE(saveTask(dir, taskAt("t" + std::to_string(i), stamp)));
  }
  // 202 tasks are saved in all. bad-stamp's start does not parse, and newest uses fractional
  // seconds, which does parse.
  ASSERT_TRUE(saveTask(dir, taskAt("bad-stamp", "yesterday")));
  ASSERT_TRUE(saveTask(dir, taskAt("newest", "2026-02-01T00:00:00.5Z")));
  auto tasks = LoadTaskHistory(dir).value();
  // Of 202, only 200 remain: t0, the oldest, and bad-stamp are dropped.
  ASSERT_EQ(tasks.size(), 200u);
  EXPECT_EQ(tasks.front().ID, "newest");
  EXPECT_EQ(tasks[1].ID, "t199");
  // The oldest and the one whose time does not parse fell out.
  std::set<std::string> ids;
  for (const Task& t : tasks) ids.insert(t.ID);
  EXPECT_EQ(ids.count("t0"), 0u);
  EXPECT_EQ(ids.count("bad-stamp"), 0u);

  // Replacing keeps one record per ID.
  Task again = taskAt("t150", "2026-01-01T00:02:30Z");
  again.Status = "failed";
  ASSERT_TRUE(saveTask(dir, again));
  tasks = LoadTaskHistory(dir).value();
  EXPECT_EQ(tasks.size(), 200u);
  auto it = std::find_if(tasks.begin(), tasks.end(), [](const Task& t) { return t.ID == "t150"; });
  ASSERT_NE(it, tasks.end());
  EXPECT_EQ(it->Status, "failed");
}

// Saving a loaded task again must give the same file bytes, so reading and writing keep every
// field and the key order. The file uses a space after each colon, unlike dumpCompact, and it
// leaves out an empty finishedAt.
TEST(TaskHistory, RoundTripsByteForByte) {
  testsupport::TempHome home;
  Task t = taskAt("abc", "2026-01-01T00:00:00.123Z");
  t.Target = "/tmp/报告.pdf";
  t.ResultURL = "http://h/d/x";
  t.Done = t.Total = 5;
  ASSERT_TRUE(saveTask(home.configDir(), t));
  std::string first = base::readFile(historyPath(home.configDir())).value();
  auto loaded = LoadTaskHistory(home.configDir()).value();
  ASSERT_TRUE(saveTask(home.configDir(), loaded[0]));
  EXPECT_EQ(base::readFile(historyPath(home.configDir())).value(), first);
  EXPECT_NE(first.find("\"resultUrl\": \"http://h/d/x\""), std::string::npos);
  EXPECT_EQ(first.find("finishedAt"), std::string::npos);
}

// Unparsable text is an error, but a literal null loads as an empty history.
TEST(TaskHistory, DamagedFileIsAnError) {
  testsupport::TempHome home;
  ASSERT_TRUE(base::writeFileAtomic(historyPath(home.configDir()), "{oops"));
  EXPECT_FALSE(LoadTaskHistory(home.configDir()));
  ASSERT_TRUE(base::writeFileAtomic(historyPath(home.configDir()), "null"));
  EXPECT_TRUE(LoadTaskHistory(home.configDir()).value().empty());
}

// Only the unfinished records of the one transfer on its server become
// cancelled: a selection by its paths, a folder download by its link.
TEST(TaskHistory, CancellingMarksOnlyTheTransfersUnfinishedRecords) {
  testsupport::TempHome home;
  const std::string dir = home.configDir();
  struct Case {
    std::string id, kind, target, server, status;
    bool cancelled;
  };
  const std::string link = "https://k.example/sites/st_abcdef/";
  const std::vector<Case> cases = {
      {"paused", "download-folder", link, "https://k.example", "paused", true},
      {"failed", "download", link, "https://k.example", "failed", true},
      {"interrupted", "download", link, "https://k.example", "interrupted", true},
      {"finished", "download", link, "https://k.example", "completed", false},
      {"other-server", "download", link, "https://other.example", "paused", false},
      {"other-link", "download", link + "x", "https://k.example", "paused", false},
      {"upload-same-target", "upload", link, "https://k.example", "paused", false},
      {"selection", "upload-folder", "/a\n/b", "https://k.example", "paused", false},
  };
  // Each case gets its own single-digit second (0 to 7), so the eight records are stored with
  // distinct start times.
  int second = 0;
  for (const Case& c : cases) {
    Task t = taskAt(c.id, "2026-01-01T00:00:0" + std::to_string(second++) + "Z");
    t.Kind = c.kind;
    t.Target = c.target;
    t.Server = c.server;
    t.Status = c.status;
    ASSERT_TRUE(saveTask(dir, t));
  }
  // Only downloads on that server, with exactly that target and an unfinished status, change. A
  // download-folder counts as a download here, while an upload with the same target does not. The
  // changed tasks come back, each with UpdatedAt set to the time given.
  auto changed = cancelTasks(dir, "https://k.example", "download", link, "2026-03-01T00:00:00Z");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->size(), 3u);
  std::map<std::string, Task> byID;
  const std::vector<Task> stored = LoadTaskHistory(dir).value();
  for (const Task& t : stored) byID[t.ID] = t;
  for (const Case& c : cases) {
    // Cases not cancelled must keep their status unchanged, including "completed".
    EXPECT_EQ(byID[c.id].Status, c.cancelled ? "cancelled" : c.status) << c.id;
    if (c.cancelled) {
      EXPECT_EQ(byID[c.id].UpdatedAt, "2026-03-01T00:00:00Z") << c.id;
    }
  }

  // A selection is named by its paths as the transfer received them.
  changed = cancelTasks(dir, "https://k.example", "publish-selection", R"(["/a","/b"])", "2026-03-02T00:00:00Z");
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ(changed->front().ID, "selection");
}

// In one process, the second lock fails at once with the TaskLocked kind and a fixed message.
TEST(LockTask, SecondLockFailsAtOnceAlsoFromAnotherProcess) {
  testsupport::TempHome home;
  std::string state = home.root() + "/uploads/x.json";
  auto held = lockTask(state);
  ASSERT_TRUE(held) << held.error().message();
  auto again = lockTask(state);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "该任务正被另一个客户端使用");
  EXPECT_TRUE(again.error().is(base::ErrorKind::TaskLocked));

  pid_t child = ::fork();
  // The child exits with 0 if it got the lock and with 3 if it was refused, so its exit status
  // reports what lockTask did in another process.
  if (child == 0) _exit(lockTask(state) ? 0 : 3);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 3);

  // Once unlocked, the same path can be locked again.
  held->unlock();
  EXPECT_TRUE(lockTask(state));
}

TEST(LockTask, RemovingTheLockFileKeepsProcessesApart) {
  // Processes race for one task; each holder removes the lock file when it is
  // done, as a finished download does. Someone who opened the old file just
  // before must not believe they hold the task beside a newer holder.
  testsupport::TempHome home;
  const std::string record = home.root() + "/downloads/film.mkv.kestil-vo.json";
  const std::string inside = home.root() + "/downloads/holder";
  ASSERT_TRUE(base::makeDirs(home.root() + "/downloads"));
  std::vector<pid_t> children;
  for (int p = 0; p < 4; ++p) {
    pid_t child = ::fork();
    if (child == 0) {
      // Four processes with 150 rounds each. A refused lock just moves on to the next round.
      for (int round = 0; round < 150; ++round) {
        auto lock = lockTask(record);
        if (!lock) continue;
        // Two holders at once would find each other's mark.
        int mark = ::open(inside.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (mark < 0) _exit(1);
        ::close(mark);
        ::usleep(200);
        ::unlink(inside.c_str());
        // removeAndUnlock deletes the lock file. The check after the loop asserts that no .lock
        // file is left.
        lock->removeAndUnlock();
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "two holders of one task at once";
  }
  EXPECT_FALSE(std::filesystem::exists(record + ".lock"));
}

namespace {

// A process killed by the file size limit in the middle of an atomic save of
// `path`, as a crash leaves it: the temporary file stays behind.
void killedDuringSave(const std::string& path) {
  // The child may write at most 4096 bytes per file. Writing 1 MiB past that limit ends it by
  // signal, which the parent asserts, and the temporary file is left behind.
  pid_t child = ::fork();
  if (child == 0) {
    struct rlimit small {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    (void)base::writeFileAtomic(path, std::string(1 << 20, 'x'));
    _exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the save was not cut short";
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

// Three killed saves leave three temporary files: two of the record and one of other. With the
// decoy and the user's file, that makes five names.
TEST(LockTask, RemovesWhatKilledSavesOfTheSameFileLeft) {
  testsupport::TempHome home;
  const std::string dir = home.root() + "/downloads";
  const std::string record = dir + "/film.mkv.kestil-vo.json";
  const std::string other = dir + "/other.mkv.kestil-vo.json";
  killedDuringSave(record);
  killedDuringSave(record);
  killedDuringSave(other);
  std::ofstream(dir + "/.kestil-1234567") << "not from a save of the record";
  std::ofstream(dir + "/notes.txt") << "the user's";
  const std::set<std::string> before = namesIn(dir);
  ASSERT_EQ(before.size(), 5u);

  // Locking the record removes the temporaries of saves of that record only. The lock file it adds
  // is taken out of the set before the counts.
  auto lock = lockTask(record);
  ASSERT_TRUE(lock) << lock.error().message();
  std::set<std::string> after = namesIn(dir);
  after.erase("film.mkv.kestil-vo.json.lock");
  // Only the two left by saves of the record are gone.
  std::set<std::string> gone;
  for (const auto& n : before)
    if (!after.contains(n)) gone.insert(n);
  EXPECT_EQ(gone.size(), 2u);
  EXPECT_TRUE(after.contains(".kestil-1234567"));
  EXPECT_TRUE(after.contains("notes.txt"));
  // What remains is other's temporary file, the decoy and notes.txt.
  EXPECT_EQ(after.size(), 3u);
  // And the save itself still works.
  EXPECT_TRUE(base::writeFileAtomic(record, "{}"));
}

// Three running tasks test whether their process lives: this process's own task, the task of a
// process that has ended, and a task under this process's number that began before this process
// started.
TEST(TaskHistory, RunningTaskOfAProcessThatEndedReadsAsInterrupted) {
  testsupport::TempHome home;
  const std::string dir = home.configDir();
  const std::string now = base::formatRFC3339Nano(std::chrono::system_clock::now());
  auto running = [&](std::string target, pid_t pid, std::string startedAt) {
    Task t = taskAt("", startedAt);
    t.Target = std::move(target);
    t.Status = "running";
    t.ID = taskID(std::to_string(pid) + startedAt + "upload" + t.Target);
    return t;
  };
  // The child exits at once and is reaped, so its process number belongs to a process known to
  // have ended.
  pid_t gone = ::fork();
  if (gone == 0) _exit(0);
  ::waitpid(gone, nullptr, 0);
  const Task mine = running("/mine", ::getpid(), now);
  const Task dead = running("/dead", gone, now);
  // Same process number, but the task began before this process did.
  const Task reused = running("/reused", ::getpid(), "2020-01-01T00:00:00Z");
  for (const Task& t : {mine, dead, reused}) ASSERT_TRUE(saveTask(dir, t));
  ASSERT_TRUE(saveTask(dir, taskAt("later", now)));

  std::map<std::string, std::string> status;
  auto stored = LoadTaskHistory(dir);
  ASSERT_TRUE(stored);
  for (const Task& t : *stored) status[t.Target] = t.Status;
  EXPECT_EQ(status["/mine"], "running");
  EXPECT_EQ(status["/dead"], "interrupted");
  EXPECT_EQ(status["/reused"], "interrupted");
}

// moveCompleted refuses an existing destination and leaves both files unchanged. replaceCompleted
// overwrites it and removes the source. After that, moveCompleted into the now-free path succeeds.
TEST(CompletedMoves, NeverReplaceVersusReplace) {
  testsupport::TempHome home;
  std::string a = home.root() + "/a";
  std::string b = home.root() + "/b";
  ASSERT_TRUE(base::writeFileAtomic(a, "new"));
  ASSERT_TRUE(base::writeFileAtomic(b, "old"));
  EXPECT_FALSE(moveCompleted(a, b));
  EXPECT_EQ(base::readFile(a).value(), "new");
  EXPECT_EQ(base::readFile(b).value(), "old");
  ASSERT_TRUE(replaceCompleted(a, b));
  EXPECT_EQ(base::readFile(b).value(), "new");
  EXPECT_FALSE(base::readFile(a));
  ASSERT_TRUE(moveCompleted(b, a));
  EXPECT_EQ(base::readFile(a).value(), "new");
}

// A fixed input must give this fixed 64-character hex digest. Task IDs are built with taskID, as
// in the running-task test above.
TEST(TaskID, IsTheHexSha256) {
  EXPECT_EQ(taskID("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Zero items succeed without a single call.
TEST(Parallel, EdgesOfTheWorkerCount) {
  base::Context ctx;
  std::atomic<int> calls{0};
  auto count = [&](const base::Context&, size_t) -> base::Status {
    ++calls;
    return {};
  };
  EXPECT_TRUE(parallel(ctx, 0, 4, count));
  EXPECT_EQ(calls, 0);
  std::mutex mu;
  std::unordered_set<std::thread::id> threads;
  std::vector<size_t> order;
  // Zero workers still runs every item, on one thread and in index order.
  ASSERT_TRUE(parallel(ctx, 5, 0, [&](const base::Context&, size_t i) -> base::Status {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    order.push_back(i);
    return {};
  }));
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

// With three workers, items 0 to 2 finish first. Item 3 waits until 4 and 5 are running, then
// fails. Cancelling the pool's context wakes 4 and 5, and their later errors must not replace the
// first one.
TEST(Parallel, FirstErrorWinsAndNothingStartsAfterIt) {
  // Items 4 and 5 are running when item 3 fails; nothing above 5 may start.
  base::Context ctx;
  std::mutex mu;
  std::condition_variable cv;
  std::set<size_t> running;
  std::set<size_t> started;
  auto f = [&](const base::Context& c, size_t i) -> base::Status {
    {
      std::unique_lock lock(mu);
      started.insert(i);
      running.insert(i);
      cv.notify_all();
      if (i == 3) {
        cv.wait(lock, [&] { return running.count(4) && running.count(5); });
        running.erase(i);
        return base::fail("item 3 failed");
      }
    }
    if (i == 4 || i == 5) {
      (void)c.wait(std::chrono::seconds(30));  // ends when the pool cancels
      std::lock_guard lock(mu);
      running.erase(i);
      return base::fail("late error " + std::to_string(i));
    }
    std::lock_guard lock(mu);
    running.erase(i);
    return {};
  };
  auto st = parallel(ctx, 20, 3, f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "item 3 failed");
  EXPECT_EQ(*started.rbegin(), 5u);
  // The failure cancels only the pool's context. The caller's ctx stays live.
  EXPECT_FALSE(ctx.done());
}

// Every call succeeds, but the callback cancels the caller's context, so the pool's result is a
// Cancelled error.
TEST(Parallel, CallerCancellationIsReturned) {
  base::Context ctx;
  auto st = parallel(ctx, 3, 2, [&](const base::Context&, size_t) -> base::Status {
    ctx.cancel();
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(base::ErrorKind::Cancelled));
}

// The target must match the origin in scheme, host and port, with 443 treated as the https default
// and a trailing slash on the origin allowed. In this table, plain http passes only for localhost,
// [::1] and 127.0.0.1. A user part, a fragment, or an origin with a path or query is refused.
TEST(ValidStorageURL, Table) {
  struct Row {
    const char* target;
    const char* origin;
    bool ok;
  } rows[] = {
      {"https://s.example/o/1?sig=x", "https://s.example:443", true},
      {"https://s.example:443/o/1", "https://s.example/", true},
      {"http://localhost:9000/o", "http://localhost:9000", true},
      {"http://[::1]:9000/o", "http://[::1]:9000", true},
      {"http://127.0.0.1:9000/o", "http://127.0.0.1:9000", true},
      {"http://s.example/o", "http://s.example", false},
      {"https://u@s.example/o", "https://s.example", false},
      {"https://s.example/o#f", "https://s.example", false},
      {"https://s.example/o", "https://s.example/base", false},
      {"https://s.example/o", "https://s.example?x=1", false},
      {"https://s.example:8443/o", "https://s.example", false},
      {"https://t.example/o", "https://s.example", false},
      {"ftp://s.example/o", "ftp://s.example", false},
      {"not a url", "https://s.example", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.target) + " / " + r.origin);
    EXPECT_EQ(validStorageURL(r.target, r.origin), r.ok);
  }
}

// Within this test, the history and the config go to the temporary home set up on the line above.
TEST(Transfer, RecordsTheTaskAndKeepsTheCommandForResume) {
  testsupport::TempHome home;
  Engine engine = Engine::New(LoadConfig().value());
  std::vector<Event> events;
  engine.setFrontEnd(makeFrontEnd([&](const Event& e) { events.push_back(e); }));
  ASSERT_TRUE(base::makeDirs(home.root() + "/folder"));

  // A folder given as "upload" becomes a publish; an empty folder fails it.
  auto st = engine.transfer(base::Context(), "upload", home.root() + "/folder", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(engine.config().profile().LastCommand, "publish " + home.root() + "/folder");
  auto tasks = LoadTaskHistory(home.configDir()).value();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Kind, "upload-folder");
  EXPECT_EQ(tasks[0].Status, "failed");
  EXPECT_EQ(tasks[0].Error, "目录为空");
  // The first event is a task copy marked running, and the last is the same task marked failed.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().Kind, EventKind::Task);
  EXPECT_EQ(events.front().task->Status, "running");
  EXPECT_EQ(events.back().task->Status, "failed");

  // A cancelled transfer is paused, whatever its error says; an output path is not remembered.
  base::Context cancelled;
  cancelled.cancel();
  // LastCommand is cleared first, so the empty value checked next shows this download was not
  // stored as a command.
  ASSERT_TRUE(testsupport::editConfig(engine, [](Config& c) { c.currentProfile().LastCommand.clear(); }));
  ASSERT_FALSE(engine.transfer(cancelled, "download", "http://h/d/1", "/tmp/out"));
  EXPECT_EQ(engine.config().profile().LastCommand, "");
  tasks = LoadTaskHistory(home.configDir()).value();
  ASSERT_EQ(tasks.size(), 2u);
  auto paused = std::find_if(tasks.begin(), tasks.end(), [](const Task& t) { return t.Kind == "download"; });
  ASSERT_NE(paused, tasks.end());
  // A cancelled context makes the task paused with an empty error. The output path is still kept
  // on the task.
  EXPECT_EQ(paused->Status, "paused");
  EXPECT_EQ(paused->Error, "");
  EXPECT_EQ(paused->OutputPath, "/tmp/out");

  // A damaged selection fails with its own message and the paths shown one per line otherwise.
  st = engine.transfer(base::Context(), "publish-selection", "[\"/a\",", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "多文件上传记录损坏，请重新粘贴文件");
  ASSERT_FALSE(engine.transfer(base::Context(), "publish-selection", R"(["/a","/b"])", ""));
  tasks = LoadTaskHistory(home.configDir()).value();
  EXPECT_TRUE(std::any_of(tasks.begin(), tasks.end(), [](const Task& t) { return t.Target == "/a\n/b"; }));
}

TEST(Transfer, TrackerFollowsProgressLinksAndFolders) {
  testsupport::TempHome home;
  Engine engine = Engine::New(LoadConfig().value());
  std::vector<Event> events;
  engine.setFrontEnd(makeFrontEnd([&](const Event& e) { events.push_back(e); }));
  // trackTransfer wraps the engine so each event is forwarded and then followed by an updated task
  // copy. The /sites/ link makes the kind download-folder.
  auto tracking = trackTransfer(testsupport::core(engine), base::Context(), "download", "http://h/sites/st_1", "");
  auto finish = tracking.finish;
  Event p;
  p.Kind = EventKind::Progress;
  p.Done = 10;
  p.Total = 100;
  p.FilesDone = 1;
  p.FilesTotal = 3;
  tracking.engine.emit(p);
  Event l;
  l.Kind = EventKind::Link;
  l.URL = "http://h/d/r";
  tracking.engine.emit(l);
  Event m;
  m.Kind = EventKind::Message;
  m.Text = "hi";
  m.OutputPath = "/tmp/dl";
  tracking.engine.emit(m);
  // finish with a success status marks the task completed and sets FinishedAt. Done becomes 100,
  // the last Total, and not the 10 last reported.
  finish({});
  const Task& last = *events.back().task;
  EXPECT_EQ(last.Kind, "download-folder");
  EXPECT_EQ(last.Status, "completed");
  EXPECT_EQ(last.Done, 100);
  EXPECT_EQ(last.FilesTotal, 3);
  EXPECT_EQ(last.ResultURL, "http://h/d/r");
  EXPECT_EQ(last.OutputPath, "/tmp/dl");
  EXPECT_FALSE(last.FinishedAt.empty());
  // Every change forwarded the event itself, then a task copy.
  std::vector<std::string> kinds;
  for (const Event& e : events) kinds.push_back(std::string(kindName(e.Kind)));
  // The first "task" comes from the start of tracking and the last from finish. In between, each
  // event is followed by its task copy.
  EXPECT_EQ(kinds, (std::vector<std::string>{"task", "progress", "task", "link", "task", "message", "task", "task"}));
  // Emit is the front end's again.
  size_t before = events.size();
  // After finish, events go straight to the front end again, adding exactly one event.
  testsupport::core(engine).say("after");
  EXPECT_EQ(events.size(), before + 1);
}
