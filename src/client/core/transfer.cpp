// One transfer from its command to its task record: remembered for "继续"
// and "取消", tracked in the history while it runs, and sent to the engine
// call its kind names.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/time.h"
#include "client/core/auto_resume.h"
#include "client/core/config.h"
#include "client/core/engine_core.h"
#include "client/core/user_error.h"
#include "client/core/task_history.h"

namespace kestil::client {

namespace {

std::string stampOf(std::chrono::system_clock::time_point t) { return base::formatRFC3339Nano(t); }

std::string taskKind(std::string_view kind) {
  if (kind == "publish" || kind == "publish-selection") return "upload-folder";
  return std::string(kind);
}

// The target as the history shows it: a selection's paths one per line.
std::string taskTarget(std::string_view kind, std::string_view target) {
  if (kind != "publish-selection") return std::string(target);
  auto j = base::parseJson(target);
  if (!j || !j->is_array()) return std::string(target);
  std::string joined;
  for (const auto& p : *j) {
    if (!p.is_string()) continue;
    if (!joined.empty()) joined += "\n";
    joined += p.get<std::string>();
  }
  return joined;
}

// The record of one running transfer: the sink its events pass through on
// their way to the sink it wraps, from any worker thread.
class Tracker : public EventSink {
 public:
  Tracker(Task task, std::string configDir, std::string transferKind, EngineCore forward)
      : task_(std::move(task)),
        configDir_(std::move(configDir)),
        transferKind_(std::move(transferKind)),
        forward_(std::move(forward)) {}

  void emit(Event e) override {
    std::shared_ptr<const Task> copy;
    std::optional<Task> toSave;
    {
      std::lock_guard lock(mu_);
      if (apply(e)) {
        task_.UpdatedAt = stampOf(forward_.frontEnd().now());
        auto now = std::chrono::steady_clock::now();
        if (!saved_ || now - lastSave_ >= std::chrono::seconds(2)) {
          saved_ = true;
          lastSave_ = now;
          toSave = task_;
        }
        copy = std::make_shared<Task>(task_);
      }
    }
    // Disk and the front end are reached outside the record's mutex.
    if (toSave) (void)saveTask(configDir_, *toSave);
    forward_.emit(std::move(e));
    if (copy) sendTask(copy);
  }

  void sendTask(std::shared_ptr<const Task> copy) const {
    Event t;
    t.Kind = EventKind::Task;
    t.task = std::move(copy);
    forward_.emit(std::move(t));
  }

  // The final state; `cancelled` wins over whatever the error says.
  Task finish(const base::Status& result, bool cancelled) {
    std::lock_guard lock(mu_);
    task_.UpdatedAt = task_.FinishedAt = stampOf(forward_.frontEnd().now());
    task_.Status = "completed";
    if (!result && cancelled) {
      task_.Status = "paused";
      task_.Error.clear();
    } else if (!result) {
      task_.Status = "failed";
      task_.Error = result.error().message();
    } else if (task_.Total > 0) {
      task_.Done = task_.Total;
    }
    return task_;
  }

  const std::string& configDir() const { return configDir_; }
  const EngineCore& forward() const { return forward_; }

 private:
  // True when the event changed the record.
  bool apply(const Event& e) {
    bool changed = false;
    if (e.Kind == EventKind::Progress || e.Kind == EventKind::Skip) {
      if (e.Total > 0) {
        task_.Done = e.Done;
        task_.Total = e.Total;
        changed = true;
      }
      if (e.FilesTotal > 0) {
        task_.FilesDone = e.FilesDone;
        task_.FilesTotal = e.FilesTotal;
        task_.FilesSkipped = e.FilesSkipped;
        if (transferKind_ == "download") task_.Kind = "download-folder";
        changed = true;
      }
    }
    if (e.Kind == EventKind::Link && !e.URL.empty()) {
      task_.ResultURL = e.URL;
      changed = true;
    }
    if (!e.OutputPath.empty()) {
      task_.OutputPath = e.OutputPath;
      changed = true;
    }
    return changed;
  }

  std::mutex mu_;  // guards task_, saved_, lastSave_
  Task task_;
  const std::string configDir_;
  const std::string transferKind_;
  const EngineCore forward_;  // events go on through this engine's sink
  bool saved_ = false;
  std::chrono::steady_clock::time_point lastSave_;
};

}  // namespace

TransferTracking trackTransfer(const EngineCore& engine, const base::Context& ctx, std::string_view kind,
                               std::string_view target, std::string_view outputPath, std::string_view folder,
                               std::string_view continueID) {
  const Config cfg = engine.config();
  const std::string now = stampOf(engine.frontEnd().now());
  Task fresh;
  fresh.ID = taskID(std::to_string(base::processID()) + now + std::string(kind) + std::string(target));
  fresh.Kind = taskKind(kind);
  fresh.Target = taskTarget(kind, target);
  fresh.Server = cfg.Server;
  fresh.StartedAt = fresh.UpdatedAt = fresh.RunStartedAt = now;
  fresh.Pid = base::processID();
  fresh.Status = "running";
  fresh.OutputPath = std::string(outputPath);
  fresh.Command = std::string(kind) + " " + std::string(target);
  fresh.Folder = std::string(folder);
  fresh.Output = outputPath.empty() ? "" : base::absolutePath(outputPath);
  // A resumed transfer goes on in its own record, so the history keeps one
  // row per transfer with its true status.
  // The same command typed again in the same place resumes the same
  // transfer, so it takes the same record too.
  std::string continued(continueID);
  if (continued.empty()) {
    if (auto same = resumableTask(cfg.Dir, fresh.Server, fresh.Command, fresh.Folder, fresh.Output))
      continued = same->ID;
  }
  Task t = startTask(cfg.Dir, fresh, continued);
  EngineCore forward = engine;
  auto tracker = std::make_shared<Tracker>(t, cfg.Dir, std::string(kind), std::move(forward));
  tracker->sendTask(std::make_shared<Task>(t));

  auto finish = [tracker, ctx](const base::Status& result) {
    Task done = tracker->finish(result, ctx.done());
    if (!saveTask(tracker->configDir(), done)) tracker->forward().say("本次传输记录未能保存，任务列表记录可能不完整。");
    tracker->sendTask(std::make_shared<Task>(done));
  };
  return TransferTracking{engine.withSink(tracker).withTransferLimits(), std::move(finish)};
}

namespace {

base::Result<std::vector<std::string>> selectionPaths(std::string_view target) {
  auto j = base::parseJson(target);
  std::vector<std::string> paths;
  bool ok = j && j->is_array();
  for (size_t i = 0; ok && i < j->size(); ++i) {
    ok = (*j)[i].is_string();
    if (ok) paths.push_back((*j)[i].get<std::string>());
  }
  if (!ok) return base::fail("多文件上传记录损坏，请重新粘贴文件");
  return paths;
}

}  // namespace

base::Status dispatch(EngineCore& engine, const base::Context& ctx, std::string_view kind, std::string_view target,
                      std::string_view outputPath) {
  if (kind == "upload") {
    auto id = engine.Upload(ctx, target);
    return id ? base::Status() : std::unexpected(id.error());
  }
  if (kind == "publish") return engine.Publish(ctx, target);
  if (kind == "download") return engine.Download(ctx, target, outputPath);
  if (kind == "publish-selection") {
    auto paths = selectionPaths(target);
    if (!paths) return std::unexpected(paths.error());
    return engine.PublishSelection(ctx, *paths);
  }
  return base::fail("未知传输任务");
}

base::Status EngineCore::transfer(const base::Context& ctx, std::string_view kindArg, std::string_view target,
                                  std::string_view outputPath, std::string_view continueID) {
  auto scope = command();
  std::string kind(kindArg);
  if (kind == "upload") {
    auto info = followedPathInfo(std::string(target));
    if (info && info->directory) kind = "publish";
  }
  const std::string command = kind + " " + std::string(target);
  const bool remember = outputPath.empty();
  // The command is remembered under the server that is current now; a server
  // switch during the transfer must not leave it behind. Its folder goes with
  // it, so "继续" and "取消" typed anywhere act where it ran.
  const std::string server = this->server();
  const std::string folder = base::absolutePath(kind == "download" && !downloadDir_.empty() ? downloadDir_ : ".");
  if (remember) {
    if (auto st = editConfig([server, command, folder](Config& c) {
          Profile& p = c.profileFor(server);
          p.LastCommand = command;
          p.LastCommandFolder = folder;
        });
        !st) {
      return st;
    }
  }
  auto tracking = trackTransfer(*this, ctx, kind, target, outputPath, folder, continueID);
  // One record however many times the transfer resumes by itself.
  base::Status result =
      runWithResume(tracking.engine, ctx, [&](EngineCore& e) { return dispatch(e, ctx, kind, target, outputPath); });
  if (result && remember) {
    result = editConfig([server, command](Config& c) {
      auto it = c.Profiles.find(server);
      if (it != c.Profiles.end() && it->second.LastCommand == command) {
        it->second.LastCommand.clear();
        it->second.LastCommandFolder.clear();
      }
    });
  }
  tracking.finish(result);
  return UserError(result);
}

}  // namespace kestil::client
