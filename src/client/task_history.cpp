/*
 * Keeps the JSON history of transfers and records each running transfer into it. saveTask reloads
 * the list and replaces the entry with the same ID or adds a new one. It then sorts the list
 * newest first by start time, cuts it to kHistoryLimit and writes it back while holding both a
 * process-wide mutex and the file lock. Engine::transfer picks the transfer by its kind, remembers
 * the command on the profile, and wraps the run with trackTransfer. trackTransfer routes Emit
 * through a Tracker that updates the Task from events and saves it now and then; calling the
 * function it returns restores Emit and saves the final status.
 */
#include "client/task_history.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "client/config.h"
#include "client/engine.h"
#include "client/language.h"

namespace kestil::client {

std::string taskID(std::string_view text) { return base::hexEncode(base::bytesOf(base::sha256(text))); }

bool newerTask(const Task& a, const Task& b) {
  auto ta = base::parseRFC3339(a.StartedAt);
  auto tb = base::parseRFC3339(b.StartedAt);
  auto earliest = base::SystemTime::min();
  // A start time that cannot be parsed counts as the earliest, so that task sorts last. Two such
  // tasks compare equal, and the stable sort keeps their file order.
  return (ta ? *ta : earliest) > (tb ? *tb : earliest);
}

std::string historyPath(const std::string& configDir) { return base::joinPath(configDir, "tasks/history.json"); }

base::Result<std::vector<Task>> LoadTaskHistory(const std::string& configDir) {
  std::vector<Task> tasks;
  auto text = base::readFile(historyPath(configDir));
  if (!text) {
    if (text.error().is(base::ErrorKind::NotFound)) return tasks;
    return std::unexpected(text.error());
  }
  auto j = base::parseJson(*text);
  if (!j) return std::unexpected(j.error());
  // A history file holding JSON null reads as an empty list.
  if (j->is_null()) return tasks;
  if (!j->is_array()) return base::fail("json: cannot unmarshal " + std::string(j->type_name()) + " into task list");
  for (const auto& item : *j) {
    auto t = Task::fromJson(item);
    // One bad entry fails the whole load, and saveTask then stops without overwriting the file.
    if (!t) return std::unexpected(t.error());
    tasks.push_back(std::move(*t));
  }
  std::stable_sort(tasks.begin(), tasks.end(), newerTask);
  return tasks;
}

namespace {
// Threads of this process queue on this mutex. lockTask never waits, so if another holder has the
// history lock, saveTask fails instead of waiting.
std::mutex historyMu;
}

base::Status saveTask(const std::string& configDir, const Task& task) {
  std::lock_guard guard(historyMu);
  std::string path = historyPath(configDir);
  auto lock = lockTask(path);
  if (!lock) return std::unexpected(lock.error());
  auto tasks = LoadTaskHistory(configDir);
  if (!tasks) return std::unexpected(tasks.error());
  auto same = std::find_if(tasks->begin(), tasks->end(), [&](const Task& t) { return t.ID == task.ID; });
  if (same != tasks->end()) {
    *same = task;
  } else {
    tasks->insert(tasks->begin(), task);
  }
  std::stable_sort(tasks->begin(), tasks->end(), newerTask);
  // With 201 entries after sorting, the one with the oldest start is dropped, even if it is the
  // task just saved.
  if (tasks->size() > kHistoryLimit) tasks->resize(kHistoryLimit);
  base::OrderedJson list = base::OrderedJson::array();
  for (const Task& t : *tasks) list.push_back(t.toJson());
  return SaveJSON(path, list);
}

namespace {

std::string nowStamp() { return base::formatRFC3339Nano(std::chrono::system_clock::now()); }

std::string taskKind(std::string_view kind) {
  // Both publish kinds are recorded under a single task kind.
  if (kind == "publish" || kind == "publish-selection") return "upload-folder";
  return std::string(kind);
}

// The record of one running transfer, updated from its own events on any
// worker thread.
struct Tracker {
  std::mutex mu;
  Task task;
  std::string configDir;
  std::string transferKind;
  bool saved = false;
  std::chrono::steady_clock::time_point lastSave;
  EmitFunc forward;

  void onEvent(const Event& e) {
    std::shared_ptr<const Task> copy;
    std::optional<Task> toSave;
    {
      std::lock_guard lock(mu);
      bool changed = false;
      // Progress is taken only from events that carry a positive total, so events without totals
      // never reset the counts already recorded.
      if (e.Kind == "progress" || e.Kind == "skip") {
        if (e.Total > 0) {
          task.Done = e.Done;
          task.Total = e.Total;
          changed = true;
        }
        if (e.FilesTotal > 0) {
          task.FilesDone = e.FilesDone;
          task.FilesTotal = e.FilesTotal;
          task.FilesSkipped = e.FilesSkipped;
          // A download that reports file counts is a folder download, and its task kind is changed
          // to show that.
          if (transferKind == "download") task.Kind = "download-folder";
          changed = true;
        }
      }
      if (e.Kind == "link" && !e.URL.empty()) {
        task.ResultURL = e.URL;
        changed = true;
      }
      if (!e.OutputPath.empty()) {
        task.OutputPath = e.OutputPath;
        changed = true;
      }
      if (changed) {
        task.UpdatedAt = nowStamp();
        auto now = std::chrono::steady_clock::now();
        // The first change is always saved, and later ones at most every two seconds. For example,
        // changes at 0 s, 1 s and 2.5 s are saved at 0 s and 2.5 s only.
        if (!saved || now - lastSave >= std::chrono::seconds(2)) {
          saved = true;
          lastSave = now;
          toSave = task;
        }
        copy = std::make_shared<Task>(task);
      }
    }
    // Disk and the front end are reached outside the record's mutex.
    if (toSave) (void)saveTask(configDir, *toSave);
    // The event always goes on unchanged; a "task" event with the updated snapshot follows only
    // when something changed.
    forward(e);
    if (copy) {
      Event t;
      t.Kind = "task";
      t.task = copy;
      forward(t);
    }
  }
};

}  // namespace

std::function<void(const base::Status&)> Engine::trackTransfer(const base::Context& ctx, std::string_view kind,
                                                              std::string_view target, std::string_view outputPath) {
  auto tracker = std::make_shared<Tracker>();
  std::string now = nowStamp();
  Task& t = tracker->task;
  // The process id and start time are part of the hash, so repeated transfers of the same target
  // get distinct IDs.
  t.ID = taskID(std::to_string(::getpid()) + now + std::string(kind) + std::string(target));
  t.Kind = taskKind(kind);
  t.Target = std::string(target);
  if (kind == "publish-selection") {
    // A selection target is a JSON array of paths and is stored with one path per line. If it does
    // not parse as an array, the raw target is kept.
    if (auto j = base::parseJson(target); j && j->is_array()) {
      std::string joined;
      for (const auto& p : *j) {
        if (!p.is_string()) continue;
        if (!joined.empty()) joined += "\n";
        joined += p.get<std::string>();
      }
      t.Target = joined;
    }
  }
  t.Server = config->Server;
  t.StartedAt = t.UpdatedAt = now;
  t.Status = "running";
  t.OutputPath = std::string(outputPath);
  tracker->configDir = config->Dir;
  tracker->transferKind = std::string(kind);
  tracker->forward = Emit;
  (void)saveTask(config->Dir, t);
  Event created;
  created.Kind = "task";
  created.task = std::make_shared<Task>(t);
  emit(created);
  // From here on, every event goes through the tracker, which passes it on to the Emit saved in
  // forward.
  Emit = [tracker](const Event& e) { tracker->onEvent(e); };

  return [this, tracker, ctx](const base::Status& result) {
    // Emit is restored before the final event, so that event goes straight to the earlier sink.
    Emit = tracker->forward;
    Task done;
    {
      std::lock_guard lock(tracker->mu);
      Task& t = tracker->task;
      t.UpdatedAt = t.FinishedAt = nowStamp();
      t.Status = "completed";
      // A failure after the context is done counts as a pause and carries no error message; any
      // other failure keeps its message.
      if (!result) {
        if (ctx.done()) {
          t.Status = "paused";
          t.Error.clear();
        } else {
          t.Status = "failed";
          t.Error = result.error().message();
        }
      } else if (t.Total > 0) {
        // On success, progress shows as full even if the last event reported less.
        t.Done = t.Total;
      }
      done = t;
    }
    if (!saveTask(tracker->configDir, done)) say("本次传输记录未能保存，任务列表记录可能不完整。");
    Event e;
    e.Kind = "task";
    e.task = std::make_shared<Task>(done);
    emit(e);
  };
}

base::Status Engine::transfer(const base::Context& ctx, std::string_view kindArg, std::string_view target,
                              std::string_view outputPath) {
  std::string kind(kindArg);
  if (kind == "upload") {
    struct stat st {};
    // An upload whose target is a directory runs as a publish; if stat fails, it stays an upload.
    if (::stat(std::string(target).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) kind = "publish";
  }
  const std::string command = kind + " " + std::string(target);
  const bool remember = outputPath.empty();
  // The command is remembered only when no output path was given. If saving the config fails, no
  // transfer starts.
  if (remember) {
    config->currentProfile().LastCommand = command;
    if (auto st = config->Save(); !st) return st;
  }
  // The server is taken before the run so the remembered command is cleared under that same
  // profile afterwards.
  const std::string server = config->Server;
  auto finish = trackTransfer(ctx, kind, target, outputPath);

  base::Status result;
  if (kind == "upload") {
    auto id = Upload(ctx, target);
    if (!id) result = std::unexpected(id.error());
  } else if (kind == "publish") {
    result = Publish(ctx, target);
  } else if (kind == "download") {
    result = Download(ctx, target, outputPath);
  } else if (kind == "publish-selection") {
    auto j = base::parseJson(target);
    std::vector<std::string> paths;
    bool ok = j && j->is_array();
    if (ok) {
      for (const auto& p : *j) {
        // A single non-string element rejects the whole selection.
        if (!p.is_string()) {
          ok = false;
          break;
        }
        paths.push_back(p.get<std::string>());
      }
    }
    result = ok ? PublishSelection(ctx, paths) : base::Status(base::fail("多文件上传记录损坏，请重新粘贴文件"));
  } else {
    result = base::fail("未知传输任务");
  }

  // The remembered command is cleared only after success, so a failed or paused transfer keeps it.
  if (result && remember) {
    // The command was remembered under the server that was current when it
    // started; a server switch during the transfer must not leave it behind.
    auto it = config->Profiles.find(server);
    if (it != config->Profiles.end() && it->second.LastCommand == command) it->second.LastCommand.clear();
    // A config save that fails after a successful transfer becomes the result, and the task is
    // then recorded as failed.
    if (auto st = config->Save(); !st) result = st;
  }
  finish(result);
  return result;
}

}  // namespace kestil::client
