// Secrets sealed to this user on this machine. Stored as "dpapi:" + Base64 so
// config files keep one format on every platform.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestil::client {

base::Result<std::string> protect(std::string_view secret);
base::Result<std::string> unprotect(std::string_view sealed);

// Platform layer: seal and open raw bytes for the current user.
base::Result<std::string> sealForUser(std::string_view plain);
base::Result<std::string> openForUser(std::string_view blob);

}  // namespace kestil::client
