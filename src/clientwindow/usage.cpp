/*
 * Help for the window program: recognizing a lone help flag, the translated usage text, and the
 * user's language to show it in.
 */
#include <string>
#include <string_view>
#include <vector>

#include "client/core/config.h"
#include "client/text/language.h"
#include "clientwindow/window.h"

namespace kestil::clientwindow {

bool asksForUsage(const std::vector<std::string>& args) {
  // Only a single argument counts; a help flag next to a link is not a request for help.
  if (args.size() != 1) return false;
  const std::string& a = args[0];
  return a == "-h" || a == "--h" || a == "-help" || a == "--help";
}

std::string windowUsage(std::string_view language) {
  return client::Translate(
      "用法：kestil-desktop-window [下载链接]\n\n"
      "打开 Kestil Desktop 聊天窗口。下载链接可以是文件链接（/d/…）、目录链接（/sites/…）或 kestil:// 链接，"
      "窗口打开后开始下载；已有窗口在运行时，链接交给该窗口。\n\n"
      "  -h, --help    显示此帮助\n",
      language);
}

std::string windowLanguage() { return client::UserLanguage(); }

}  // namespace kestil::clientwindow
