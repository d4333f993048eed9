#include <iostream>
#include <string>
#include <vector>

#include "client/text/language.h"
#include "client/desktop/thumbnail.h"
#include "clientwindow/window.h"

using namespace kestil;

int main(int argc, char** argv) {
  // Started by an upload to make a video preview: do only that.
  if (client::HandleThumbnailHelper()) return 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (clientwindow::asksForUsage(args)) {
    std::cout << clientwindow::windowUsage(clientwindow::windowLanguage());
    return 0;
  }
  // The language is read after the window has closed: the user may have
  // switched it there.
  if (auto st = clientwindow::Run(args); !st) {
    clientwindow::ShowError(client::LocalizeError(st.error(), clientwindow::windowLanguage()).message());
  }
  return 0;
}
