#include <string>
#include <vector>

#include "client/thumbnail.h"
#include "clientwindow/window.h"

using namespace kestil;

int main(int argc, char** argv) {
  // Started by an upload to make a video preview: do only that.
  if (client::HandleThumbnailHelper()) return 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = clientwindow::Run(args); !st) clientwindow::ShowError(st.error().message());
  return 0;
}
