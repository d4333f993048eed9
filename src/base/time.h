#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestil::base {

using SystemTime = std::chrono::system_clock::time_point;

// UTC, up to nine fraction digits with trailing zeros (and a bare point) left
// out, suffix "Z": the form of every stored time stamp.
std::string formatRFC3339Nano(SystemTime t);
// UTC with whole seconds.
std::string formatRFC3339(SystemTime t);
// Local time with its offset ("+08:00"), whole seconds.
std::string formatLocalRFC3339(SystemTime t);
// Local wall-clock "HH:MM:SS".
std::string formatLocalClock(SystemTime t);
Result<SystemTime> parseRFC3339(std::string_view text);

}  // namespace kestil::base
