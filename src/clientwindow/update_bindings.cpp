// The page's update functions: the check against the built-in update server,
// the verified download on the update worker, and the hand-over to the new
// setup program, after which the window closes so setup can replace it.
#include <chrono>

#include "base/files.h"
#include "client/core/config.h"
#include "client/text/language.h"
#include "client/desktop/update.h"
#include "clientwindow/host.h"

namespace kestil::clientwindow {
namespace {

// Checks again and downloads within one limit; the page hears of progress,
// the finished installer or the error.
void runUpdateDownload(WindowState& s) {
  base::Context ctx = s.app.withTimeout(std::chrono::seconds(600));
  auto progress = [&s](int64_t done, int64_t total) {
    s.emit(base::OrderedJson{
        {"kind", client::kindName(client::EventKind::UpdateProgress)}, {"done", done}, {"total", total}});
  };
  auto installer = [&]() -> base::Result<client::DesktopInstaller> {
    auto update = client::CheckDesktopUpdate(ctx, s.updateServer);
    if (!update) return std::unexpected(update.error());
    auto dir = client::configDir();
    if (!dir) return std::unexpected(dir.error());
    return client::DownloadDesktopInstaller(ctx, *update, base::joinPath(*dir, "updates"), progress);
  }();
  if (installer) {
    {
      std::lock_guard lock(s.installerMu);
      s.installerPath = installer->Path;
      s.installerSHA256 = installer->SHA256;
    }
    s.emit(
        base::OrderedJson{{"kind", client::kindName(client::EventKind::UpdateReady)}, {"version", installer->Version}});
  } else {
    s.emit(base::OrderedJson{
        {"kind", client::kindName(client::EventKind::UpdateError)}, {"text", installer.error().message()}});
  }
  s.updating = false;
}

}  // namespace

base::Status bindCheckUpdate(const std::shared_ptr<WindowState>& state) {
  WindowState* s = state.get();
  // Up to ten seconds of waiting for the server: off the UI thread.
  return s->page->bindAsync("checkUpdate", [s](const base::Json&, Reply reply) {
    s->answerInBackground(
        [s]() -> BindingResult {
          auto update = client::CheckDesktopUpdate(s->app.withTimeout(std::chrono::seconds(10)), s->updateServer);
          // The page shows why a check by hand failed, in the user's language.
          if (!update) return std::unexpected(client::LocalizeError(update.error(), s->language()));
          return update->toJson();
        },
        std::move(reply));
  });
}

base::Status bindDownloadUpdate(const std::shared_ptr<WindowState>& state) {
  WindowState* s = state.get();
  return s->page->bind("downloadUpdate", [s](const base::Json&) -> BindingResult {
    bool expected = false;
    if (!s->updating.compare_exchange_strong(expected, true)) return base::fail("正在下载更新");
    std::lock_guard lock(s->workersMu);
    // The previous worker has released the flag and is at its very end.
    if (s->updateWorker.joinable()) s->updateWorker.join();
    s->updateWorker = std::thread([s] { runUpdateDownload(*s); });
    return base::OrderedJson();
  });
}

base::Status bindApplyUpdate(const std::shared_ptr<WindowState>& state) {
  WindowState* s = state.get();
  return s->page->bind("applyUpdate", [s](const base::Json&) -> BindingResult {
    bool expected = false;
    if (!s->busy.compare_exchange_strong(expected, true)) return base::fail("请先完成或暂停当前传输，再立即更新");
    std::string path, sha256;
    {
      std::lock_guard lock(s->installerMu);
      path = s->installerPath;
      sha256 = s->installerSHA256;
    }
    if (path.empty()) {
      s->busy = false;
      return base::fail("请先下载更新");
    }
    if (auto st = client::StartDesktopUpdate(path, sha256, s->language()); !st) {
      s->busy = false;
      return std::unexpected(st.error());
    }
    // Busy stays claimed: nothing new starts while the window closes.
    s->page->close();
    return base::OrderedJson();
  });
}

}  // namespace kestil::clientwindow
