#include "clientwindow/transfer_notice.h"

#include "base/files.h"
#include "client/text/language.h"
#include "clientwindow/host.h"
#include "clientwindow/webview.h"

namespace kestil::clientwindow {
namespace {

// The name the user knows the transfer by: the saved file, else the file or
// folder sent, else the link.
std::string shownName(const client::Task& task) {
  const std::string& where = task.OutputPath.empty() ? task.Target : task.OutputPath;
  std::string name = where.find("://") == std::string::npos ? base::baseName(where) : where;
  if (name.empty()) name = where;
  // The name may come from a server: no control characters reach the desktop.
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) continue;
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> transferEndNotice(const client::Task& task, std::string_view language) {
  if (task.FinishedAt.empty()) return std::nullopt;
  if (task.Status == "completed") return client::Translate("传输完成：" + shownName(task), language);
  if (task.Status == "failed") return client::Translate("传输未完成：" + shownName(task), language);
  return std::nullopt;
}

void noticeTransferEnd(WindowState& state, const client::Task& task) {
  auto text = transferEndNotice(task, state.language());
  if (!text) return;
  PageChannel& channel = state.channel();
  channel.withView([weak = channel.weak_from_this(), text = std::move(*text)](WebView& view) {
    if (view.isActive()) return;
    notifyDesktop("Kestil", text, [weak] {
      if (auto c = weak.lock()) c->bringToFront();
    });
  });
}

}  // namespace kestil::clientwindow
