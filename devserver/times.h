// The service's clock and its one time format, RFC 3339 in UTC, and the
// expiry of a new share that both uploads and sites take from the flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "devserver/records.h"

namespace kestil::devserver {

int64_t nowUnix();
std::string rfc3339(int64_t unixSeconds);
std::optional<int64_t> parseRFC3339(const std::string& text);

// When a new upload or site expires: the requested time, kept within what the
// account's policy allows, or the policy's default; a refusal when the request
// asks for a time in the past or beyond the policy.
base::Result<int64_t> shareExpiry(const Flags& fl, bool registered, const std::string& expiresAt);

}  // namespace kestil::devserver
