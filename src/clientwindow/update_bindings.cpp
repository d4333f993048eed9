// The page's update functions. The update check, the verified download and
// the hand-over to the setup program plug in here; until they exist every
// call fails with a clear message and the page shows it.
#include "clientwindow/host.h"

namespace kestil::clientwindow {
namespace {

base::Error updateUnavailable() { return base::Error("此版本的窗口暂不支持自动更新"); }

}  // namespace

base::Status bindCheckUpdate(const std::shared_ptr<WindowState>& state) {
  return state->view->bind("checkUpdate", [](const base::Json&) -> BindingResult {
    return std::unexpected(updateUnavailable());
  });
}

base::Status bindDownloadUpdate(const std::shared_ptr<WindowState>& state) {
  WindowState* s = state.get();
  return s->view->bind("downloadUpdate", [s](const base::Json&) -> BindingResult {
    bool expected = false;
    if (!s->updating.compare_exchange_strong(expected, true)) return base::fail("正在下载更新");
    s->updating = false;
    return std::unexpected(updateUnavailable());
  });
}

base::Status bindApplyUpdate(const std::shared_ptr<WindowState>& state) {
  WindowState* s = state.get();
  return s->view->bind("applyUpdate", [s](const base::Json&) -> BindingResult {
    bool expected = false;
    if (!s->busy.compare_exchange_strong(expected, true)) return base::fail("请先完成或暂停当前传输，再立即更新");
    std::string path;
    {
      std::lock_guard lock(s->installerMu);
      path = s->installerPath;
    }
    s->busy = false;
    if (path.empty()) return base::fail("请先下载更新");
    return std::unexpected(updateUnavailable());
  });
}

}  // namespace kestil::clientwindow
