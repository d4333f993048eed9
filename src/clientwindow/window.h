// The chat window program: start-up, the page and its host functions, one
// request at a time, and shutdown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestil::clientwindow {

// The whole life of the window. `args` are the program's arguments without
// its name; exactly one is taken as a launch link. Success without a window
// when a running window took the link over.
base::Status Run(const std::vector<std::string>& args);

// Whether the arguments ask for the usage (-h or --help, with one or two
// dashes) instead of naming a launch link.
bool asksForUsage(const std::vector<std::string>& args);

// The usage the window program prints for asksForUsage, in `language`.
std::string windowUsage(std::string_view language);

// The language of the window program's own texts: the saved one, else the
// system's.
std::string windowLanguage();

// A modal error box with the caption "Kestil", or standard error when no
// display can be opened; returns when the user has closed it.
void ShowError(const std::string& message);

}  // namespace kestil::clientwindow
