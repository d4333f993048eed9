#include <iostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/utf8.h"
#include "client/thumbnail.h"
#include "clientcli/input.h"
#include "clientcli/run.h"

using namespace kestil;

int main(int argc, char** argv) {
  // Started by ourselves to make a video preview: nothing else runs.
  if (client::HandleThumbnailHelper()) return 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::ios::sync_with_stdio(false);

  bool openURL = args.size() == 2 && args[0] == "open-url";
  bool window = !args.empty() && (args[0] == "window" || args[0] == "gui");
  if (openURL || window) {
    if (auto st = clientcli::LaunchURL(openURL ? args[1] : ""); !st) {
      std::cerr << st.error().message() << "\n";
      return 1;
    }
    return 0;
  }

  base::Context ctx;
  base::Status result;
  {
    clientcli::InterruptHook hook(ctx);
    result = clientcli::Run(ctx, args, clientcli::consoleInput(), std::cout);
  }
  std::cout.flush();
  if (!result) {
    std::cerr << "Kestil > " << base::terminalSafe(result.error().message()) << "\n";
    return 1;
  }
  return 0;
}
