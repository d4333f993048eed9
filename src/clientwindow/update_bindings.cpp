// The page's update functions: the check against the built-in update server,
// the verified download on the update worker, and the hand-over to the new
// setup program, after which the window closes so setup can replace it.
#include "client/text/language.h"
#include "clientwindow/host.h"

namespace kestil::clientwindow {

base::Status bindCheckUpdate(const std::shared_ptr<WindowState>& state) {
  WindowState* s = state.get();
  // Up to ten seconds of waiting for the server: off the UI thread.
  return s->channel().page().bindAsync("checkUpdate", [s](const base::Json&, Reply reply) {
    s->answerInBackground(
        [s]() -> BindingResult {
          auto update = s->updates().check();
          // The page shows why a check by hand failed, in the user's language.
          if (!update) return std::unexpected(client::LocalizeError(update.error(), s->language()));
          return update->toJson();
        },
        std::move(reply));
  });
}

base::Status bindDownloadUpdate(const std::shared_ptr<WindowState>& state) {
  WindowState* s = state.get();
  return s->channel().page().bind("downloadUpdate", [s](const base::Json&) -> BindingResult {
    if (auto st = s->updates().startDownload(); !st) return std::unexpected(st.error());
    return base::OrderedJson();
  });
}

base::Status bindApplyUpdate(const std::shared_ptr<WindowState>& state) {
  WindowState* s = state.get();
  return s->channel().page().bind("applyUpdate", [s](const base::Json&) -> BindingResult {
    if (!s->requests().claim()) return base::fail("请先完成或暂停当前传输，再立即更新");
    if (auto st = s->updates().install(s->language()); !st) {
      s->requests().release();
      return std::unexpected(st.error());
    }
    // The claim stays: nothing new starts while the window closes.
    s->channel().closeWindow();
    return base::OrderedJson();
  });
}

}  // namespace kestil::clientwindow
