// "任务" / "tasks": the task history as the console lists it, newest first,
// one line a task with the short ID that "继续 ID" and "取消 ID" take.
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "client/core/engine_core.h"
#include "client/core/task_history.h"
#include "client/text/language.h"

namespace kestil::client {

namespace {

// The characters of an ID a list shows: enough to tell tasks apart, and
// more than "继续 ID" needs.
constexpr size_t kShortID = 8;

std::string_view kindLabel(std::string_view kind) {
  if (kind == "upload") return "上传";
  if (kind == "upload-folder" || kind == "publish") return "目录上传";
  if (kind == "download") return "下载";
  if (kind == "download-folder") return "目录下载";
  return "传输";
}

std::string_view statusLabel(std::string_view status) {
  if (status == "running") return "运行中";
  if (status == "completed") return "已完成";
  if (status == "paused") return "已暂停";
  if (status == "failed") return "失败";
  if (status == "cancelled") return "已取消";
  return "已中断";
}

}  // namespace

base::Status EngineCore::listTasks() const {
  auto tasks = LoadTaskHistory(config_->dir());
  if (!tasks) return std::unexpected(tasks.error());
  markInterrupted(*tasks);
  if (tasks->empty()) {
    say("还没有任务记录");
    return {};
  }
  const std::string lang = language();
  say("任务记录（最新的在前；输入“继续 编号”或“取消 编号”处理暂停、失败或中断的任务）：");
  for (const Task& t : *tasks) {
    // A selection's paths are one a line in the record; here they share one.
    std::string target;
    for (std::string_view line : base::splitLines(t.Target)) target += (target.empty() ? "" : ", ") + std::string(line);
    std::string row = t.ID.substr(0, kShortID) + "  " + Translate(kindLabel(t.Kind), lang) + "  " +
                      Translate(statusLabel(t.Status), lang) + "  " + (target.empty() ? "—" : target) + "  →  " +
                      (t.OutputPath.empty() ? "—" : t.OutputPath);
    // The row is composed in the user's language already; say() passes it on.
    say(row);
  }
  return {};
}

}  // namespace kestil::client
