/*
 * Keeps the set of files this window's downloads produced and lets the page open only those. When
 * a task update arrives, noteDownloadedFile records a qualifying download through DownloadedFiles
 * and emits an Openable event so the page can offer "Open". The page's openPath binding looks the
 * path up in that same set before handing it to the desktop's default application.
 */
#include "clientwindow/open_file.h"

#include "client/text/language.h"
#include "clientwindow/host.h"
#include "clientwindow/script_json.h"

namespace kestil::clientwindow {

// Only a completed download with a finish time and an output path is considered, and only if the
// file passes checkOpenableFile now; otherwise nothing is stored.
bool DownloadedFiles::remember(const client::Task& task) {
  if (task.Kind != "download" || task.Status != "completed" || task.FinishedAt.empty() || task.OutputPath.empty()) {
    return false;
  }
  // The file system check runs before the lock, so the mutex is never held during it.
  if (!checkOpenableFile(task.OutputPath)) return false;
  std::lock_guard lock(mu_);
  paths_.insert(task.OutputPath);
  return true;
}

bool DownloadedFiles::contains(const std::string& path) const {
  std::lock_guard lock(mu_);
  return paths_.count(path) > 0;
}

void noteDownloadedFile(WindowState& state, const client::Task& task) {
  if (!state.downloaded().remember(task)) return;
  state.emit(base::OrderedJson{{"kind", client::kindName(client::EventKind::Openable)}, {"path", task.OutputPath}});
}

base::Status bindOpenPath(WindowState& s) {
  return s.channel().page().bind("openPath", [&s](const base::Json& args) -> BindingResult {
    auto path = argText(args, 0);
    if (!path) return std::unexpected(path.error());
    // Starts as a refusal; only a remembered path replaces it with the result of opening, and
    // either error is localized into the user's language.
    base::Status st = base::fail("只能打开本窗口下载的文件");
    if (s.downloaded().contains(*path)) st = openWithDefaultApplication(*path);
    if (!st) return std::unexpected(client::LocalizeError(st.error(), s.language()));
    return base::OrderedJson();
  });
}

}  // namespace kestil::clientwindow
