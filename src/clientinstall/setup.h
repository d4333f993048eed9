// The setup program's flows: install, update in place and uninstall.
#pragma once

#include <string>
#include <vector>

namespace kestil::clientinstall {

// Runs the setup program with its arguments (without the program name) and
// gives its exit status: 0 after success or when the user declined, 1 after a
// reported failure, 2 after a command-line error.
int RunSetup(const std::vector<std::string>& args);

}  // namespace kestil::clientinstall
