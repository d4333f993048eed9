// Starting programs that outlive the caller, and finding our own executable.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kestil::base {

// The absolute path of the running program's file.
Result<std::string> selfExecutable();

// Starts `program` with `args` (without the program name) in a session of its
// own, standard streams on /dev/null, and does not wait for it. The error is
// the start error; the program's own outcome is its business.
Result<int> startDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace kestil::base
