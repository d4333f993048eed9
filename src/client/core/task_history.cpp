/*
 * Keeps the task history file, tasks/history.json under the config directory, sorted newest first
 * and capped at kHistoryLimit records. Every change goes through editHistory, which takes the
 * in-process mutex and the file lock, then reloads, marks ended runs interrupted, applies the
 * change, sorts, truncates and saves. Lookups such as findTask, resumableTask and
 * rememberedTransfer reload and mark interrupted only in memory. A running record stays running
 * only while runBy finds a living process that matches it, either by its stored Pid or by
 * recomputing its ID.
 */
#include "client/core/task_history.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/time.h"
#include "base/utf8.h"
#include "client/core/config.h"
#include "client/core/engine_core.h"
#include "client/core/task_liveness.h"
#include "client/text/language.h"

namespace kestil::client {

std::string taskID(std::string_view text) { return base::hexEncode(base::bytesOf(base::sha256(text))); }

bool newerTask(const Task& a, const Task& b) {
  auto ta = base::parseRFC3339(a.StartedAt);
  auto tb = base::parseRFC3339(b.StartedAt);
  // A start time that does not parse counts as the earliest possible, so such records sort last.
  auto earliest = base::SystemTime::min();
  return (ta ? *ta : earliest) > (tb ? *tb : earliest);
}

std::string historyPath(const std::string& configDir) { return base::joinPath(configDir, "tasks/history.json"); }

base::Result<std::vector<Task>> LoadTaskHistory(const std::string& configDir) {
  std::vector<Task> tasks;
  auto text = base::readFile(historyPath(configDir));
  if (!text) {
    // A missing file is an empty history, not an error.
    if (text.error().is(base::ErrorKind::NotFound)) return tasks;
    return std::unexpected(text.error());
  }
  auto j = base::parseJson(*text);
  if (!j) return std::unexpected(j.error());
  if (j->is_null()) return tasks;
  if (!j->is_array()) return base::fail("json: cannot unmarshal " + std::string(j->type_name()) + " into task list");
  for (const auto& item : *j) {
    auto t = Task::fromJson(item);
    // One malformed record fails the whole load.
    if (!t) return std::unexpected(t.error());
    tasks.push_back(std::move(*t));
  }
  // A stable sort keeps file order among records with equal start times.
  std::stable_sort(tasks.begin(), tasks.end(), newerTask);
  return tasks;
}

namespace {

// Serialises threads in this process; the file lock in editHistory serialises separate clients.
std::mutex historyMu;

// The transfer kinds a record's kind may have started as.
std::vector<std::string_view> transferKinds(std::string_view kind) {
  // Folder records may have been started by these commands, so each one is tried when matching IDs
  // and transfers.
  if (kind == "upload-folder") return {"publish", "publish-selection"};
  if (kind == "download-folder") return {"download"};
  return {kind};
}

// The target as the transfer received it: a selection's paths as the JSON
// array the interpreter and "resume" pass on.
std::string transferTarget(std::string_view kind, const std::string& target) {
  // A selection's target is stored one path per line. It is rebuilt as a compact JSON array to
  // match what the transfer received, e.g. "a\nb" becomes ["a","b"].
  if (kind != "publish-selection") return target;
  base::OrderedJson paths = base::OrderedJson::array();
  for (std::string_view path : base::splitLines(target)) paths.push_back(std::string(path));
  return base::dumpCompact(paths);
}

// A task's ID hashes the starting process's ID with the start time, kind and
// target, so the process that runs it can be recognised among the living; one
// that started after the task is a later process that got the same number.
bool runBy(const Task& t, const LiveProcess& p) {
  // A record with a Pid matches only that pid, and only a process that started at most 2 s after
  // this run began.
  if (t.Pid != 0) {
    auto run = base::parseRFC3339(t.RunStartedAt);
    return run && p.pid == t.Pid && p.started <= *run + std::chrono::seconds(2);
  }
  auto started = base::parseRFC3339(t.StartedAt);
  // Without a Pid, the ID is recomputed from each candidate process's pid under every kind the
  // record may have started as.
  if (!started || p.started > *started + std::chrono::seconds(2)) return false;
  for (std::string_view kind : transferKinds(t.Kind)) {
    if (taskID(std::to_string(p.pid) + t.StartedAt + std::string(kind) + transferTarget(kind, t.Target)) == t.ID) {
      return true;
    }
  }
  return false;
}

// Whether the record is of the transfer of `kind` and `target` as `transfer`
// received them, on `server`.
bool sameTransfer(const Task& t, std::string_view server, std::string_view kind, std::string_view target) {
  if (t.Server != server) return false;
  auto kinds = transferKinds(t.Kind);
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end() && transferTarget(kind, t.Target) == target;
}

bool unfinished(const Task& t) { return t.Status == "paused" || t.Status == "failed" || t.Status == "interrupted"; }

}  // namespace

base::Result<std::optional<Task>> rememberedTransfer(const Config& cfg) {
  const std::string command = cfg.profile().LastCommand;
  if (command.empty()) return std::optional<Task>();
  // Splits at the first space, e.g. "download x y" gives kind "download" and target "x y". A
  // command without a space has an empty target.
  const size_t space = command.find(' ');
  const std::string kind = command.substr(0, space);
  const std::string target = space == std::string::npos ? "" : command.substr(space + 1);
  auto tasks = LoadTaskHistory(cfg.Dir);
  if (!tasks) return std::unexpected(tasks.error());
  markInterrupted(*tasks);
  const Task* newest = nullptr;
  for (const Task& t : *tasks) {
    if (!sameTransfer(t, cfg.Server, kind, target)) continue;
    if (!newest || newerTask(t, *newest)) newest = &t;
  }
  // The newest matching record still running means another living client has this transfer.
  if (newest && newest->Status == "running") return std::optional<Task>();
  if (newest && unfinished(*newest)) return std::optional<Task>(*newest);
  // No unfinished record gives a paused placeholder with this kind, target and server, and zero
  // progress.
  Task t;
  t.Kind = kind;
  t.Target = target;
  t.Server = cfg.Server;
  t.Status = "paused";
  return std::optional<Task>(t);
}

void markInterrupted(std::vector<Task>& tasks) {
  std::vector<LiveProcess> live;
  bool listed = false;
  for (Task& t : tasks) {
    if (t.Status != "running") continue;
    // The process list is fetched at most once, and only if some record is running.
    if (!listed) live = liveProcesses();
    listed = true;
    if (std::none_of(live.begin(), live.end(), [&](const LiveProcess& p) { return runBy(t, p); })) {
      t.Status = "interrupted";
    }
  }
}

namespace {

// One read-modify-write of the history: under the process's mutex and the
// file's lock, so neither threads nor clients interleave their changes.
base::Status editHistory(const std::string& configDir, const std::function<void(std::vector<Task>&)>& change) {
  // The mutex is taken before the file lock, in the same order on every call.
  std::lock_guard guard(historyMu);
  std::string path = historyPath(configDir);
  auto lock = lockTask(path);
  if (!lock) return std::unexpected(lock.error());
  auto tasks = LoadTaskHistory(configDir);
  if (!tasks) return std::unexpected(tasks.error());
  // Interruptions found here are saved along with the change.
  markInterrupted(*tasks);
  change(*tasks);
  std::stable_sort(tasks->begin(), tasks->end(), newerTask);
  // Truncating after the sort drops the oldest records.
  if (tasks->size() > kHistoryLimit) tasks->resize(kHistoryLimit);
  base::OrderedJson list = base::OrderedJson::array();
  for (const Task& t : *tasks) list.push_back(t.toJson());
  return SaveJSON(path, list);
}

}  // namespace

base::Status saveTask(const std::string& configDir, const Task& task) {
  return editHistory(configDir, [&task](std::vector<Task>& tasks) {
    // A record with the same ID is replaced in place; a new one goes in front.
    auto same = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.ID == task.ID; });
    if (same != tasks.end()) {
      *same = task;
    } else {
      tasks.insert(tasks.begin(), task);
    }
  });
}

bool resumableStatus(std::string_view status) {
  return status == "paused" || status == "failed" || status == "interrupted";
}

base::Status taskActionable(const Task& task) {
  if (task.Status == "running")
    return base::fail("这个任务正在运行，现在不能继续或取消；请等它结束，或先暂停它", base::ErrorKind::TaskLocked);
  if (task.Status == "completed") return base::fail("这个任务已完成，无需继续或取消");
  if (task.Status == "cancelled") return base::fail("这个任务已取消；如需再次传输，请重新输入原来的命令");
  if (!resumableStatus(task.Status) || task.Command.empty())
    return base::fail("这个任务的记录缺少继续所需的信息；请重新输入原来的命令");
  return {};
}

base::Result<Task> findTask(const std::string& configDir, std::string_view prefix) {
  const std::string wanted = base::toLowerASCII(prefix);
  // Prefixes match case-insensitively because IDs are lower-case hex; the length check counts the
  // lowered text.
  if (wanted.size() < kMinTaskPrefix)
    return base::fail(base::format("任务编号至少要输入 6 个字符：%s", {std::string(prefix)}));
  auto tasks = LoadTaskHistory(configDir);
  if (!tasks) return std::unexpected(tasks.error());
  markInterrupted(*tasks);
  const Task* found = nullptr;
  for (const Task& t : *tasks) {
    if (!t.ID.starts_with(wanted)) continue;
    // Fails on the second match, so an ambiguous prefix never picks one record.
    if (found != nullptr)
      return base::fail(base::format("有多个任务的编号以 %s 开头，请多输入几个字符", {std::string(prefix)}));
    found = &t;
  }
  if (found == nullptr)
    return base::fail(base::format("没有编号为 %s 的任务；输入“任务”查看任务列表", {std::string(prefix)}));
  return *found;
}

std::optional<Task> resumableTask(const std::string& configDir, std::string_view server, std::string_view command,
                                  std::string_view folder, std::string_view output) {
  auto tasks = LoadTaskHistory(configDir);
  // A history that cannot be read is treated as having no resumable task.
  if (!tasks) return std::nullopt;
  markInterrupted(*tasks);
  // The list is newest first, so the first match is the newest.
  for (const Task& t : *tasks) {
    if (resumableStatus(t.Status) && !t.Command.empty() && t.Server == server && t.Command == command &&
        t.Folder == folder && t.Output == output)
      return t;
  }
  return std::nullopt;
}

Task startTask(const std::string& configDir, const Task& fresh, std::string_view continueID) {
  Task started = fresh;
  (void)editHistory(configDir, [&](std::vector<Task>& tasks) {
    auto same = continueID.empty()
                    ? tasks.end()
                    : std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.ID == continueID; });
    // An unknown ID, or a record no longer paused, failed or interrupted, starts fresh instead.
    if (same == tasks.end() || !resumableStatus(same->Status)) {
      tasks.insert(tasks.begin(), fresh);
      return;
    }
    same->Status = "running";
    same->Error.clear();
    same->FinishedAt.clear();
    same->UpdatedAt = fresh.UpdatedAt;
    same->Pid = fresh.Pid;
    same->RunStartedAt = fresh.RunStartedAt;
    // Its command, folder and output stay as first given: "resume ID" runs
    // them where they first ran, whichever folder this run came from.
    started = *same;
  });
  return started;
}

base::Result<std::optional<Task>> cancelTask(const std::string& configDir, std::string_view id, std::string_view now) {
  std::optional<Task> cancelled;
  auto st = editHistory(configDir, [&](std::vector<Task>& tasks) {
    for (Task& t : tasks) {
      // Only a resumable record with this ID changes; otherwise the result stays nullopt.
      if (t.ID != id || !resumableStatus(t.Status)) continue;
      t.Status = "cancelled";
      t.UpdatedAt = std::string(now);
      cancelled = t;
    }
  });
  if (!st) return std::unexpected(st.error());
  return cancelled;
}

base::Result<std::vector<Task>> cancelTasks(const std::string& configDir, std::string_view server,
                                            std::string_view kind, std::string_view target, std::string_view now) {
  std::vector<Task> cancelled;
  auto st = editHistory(configDir, [&](std::vector<Task>& tasks) {
    for (Task& t : tasks) {
      // A living client's record stays "running" here; a finished one stays as
      // it is.
      if (!unfinished(t) || !sameTransfer(t, server, kind, target)) continue;
      t.Status = "cancelled";
      t.UpdatedAt = std::string(now);
      cancelled.push_back(t);
    }
  });
  if (!st) return std::unexpected(st.error());
  return cancelled;
}

}  // namespace kestil::client
