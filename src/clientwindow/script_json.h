// Values on their way into the page as script text, and arguments on their
// way out of it.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace kestil::clientwindow {

// Compact JSON that is also a safe script expression: "<", ">", "&", U+2028
// and U+2029 are written as \u escapes. Empty when the value cannot be written.
std::string scriptJSON(const base::OrderedJson& value);

// The page's arguments, decoded into the types the bound function declares.
base::Result<std::string> argText(const base::Json& args, size_t index);
base::Result<bool> argFlag(const base::Json& args, size_t index);

}  // namespace kestil::clientwindow
