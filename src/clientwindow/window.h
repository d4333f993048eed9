// The chat window program: start-up, the page and its host functions, one
// request at a time, and shutdown.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kestil::clientwindow {

// The whole life of the window. `args` are the program's arguments without
// its name; exactly one is taken as a launch link. Success without a window
// when a running window took the link over.
base::Status Run(const std::vector<std::string>& args);

// A modal error box with the caption "Kestil", or standard error when no
// display can be opened; returns when the user has closed it.
void ShowError(const std::string& message);

}  // namespace kestil::clientwindow
