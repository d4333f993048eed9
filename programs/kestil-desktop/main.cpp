#include <iostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "client/core/config.h"
#include "client/text/language.h"
#include "client/desktop/thumbnail.h"
#include "clientcli/input.h"
#include "clientcli/output_style.h"
#include "clientcli/run.h"
#include "clientinstall/dialogs.h"
#include "clientinstall/runtime.h"

using namespace kestil;

int main(int argc, char** argv) {
  // Started by ourselves to make a video preview: nothing else runs.
  if (client::HandleThumbnailHelper()) return 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::ios::sync_with_stdio(false);

  bool openURL = args.size() == 2 && args[0] == "open-url";
  bool window = !args.empty() && (args[0] == "window" || args[0] == "gui");
  if (openURL || window) {
    // The window starts on its own and could only fail later, out of sight:
    // without a desktop to show it on, say so now and end with an error.
    if (!clientinstall::displayAvailable()) {
      std::cerr << clientcli::consoleLine(client::Translate("无法启动窗口。请在图形桌面中运行 Kestil Desktop。",
                                                            client::UserLanguage()))
                << "\n";
      return 1;
    }
    // The window program is linked with WebKitGTK: without it, it cannot
    // start even to say why. The menu and the link handler start it from
    // here, where the missing library can still be named.
    if (!clientinstall::webViewVersion()) {
      clientinstall::showMessage(clientinstall::MessageStyle::Error,
                                 "请先安装窗口所需的 WebKitGTK 4.1 运行库（libwebkit2gtk-4.1-0）",
                                 client::UserLanguage(), "Kestil");
      return 1;
    }
    if (auto st = clientcli::LaunchURL(openURL ? args[1] : ""); !st) {
      std::cerr << st.error().message() << "\n";
      return 1;
    }
    return 0;
  }

  base::Context ctx;
  clientcli::Interrupts interrupts(ctx);
  base::Status result;
  {
    clientcli::InterruptHook hook([&interrupts] { interrupts.interrupt(); }, [ctx] { ctx.cancel(); });
    result = clientcli::Run(interrupts, args, clientcli::consoleInput(), std::cout,
                            clientcli::ConsoleStreams{&std::cerr, clientcli::outputIsTerminal()});
  }
  std::cout.flush();
  if (!result) {
    std::cerr << clientcli::consoleLine(result.error().message()) << "\n";
    return 1;
  }
  return 0;
}
