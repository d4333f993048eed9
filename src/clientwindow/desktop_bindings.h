// The host functions the chat page and the task-history page share: an
// address in the user's browser and a path in the file manager.
#pragma once

#include <functional>
#include <string>

#include "clientwindow/webview.h"

namespace kestil::clientwindow {

// The page's openURL(address).
Binding openURLBinding();
// The page's revealPath(path); its error is said in `language()`, asked when
// the page calls.
AsyncBinding revealPathBinding(std::function<std::string()> language);

}  // namespace kestil::clientwindow
