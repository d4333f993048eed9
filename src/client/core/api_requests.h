// Server API calls. Every request to a server goes through request(), which
// refuses any address outside the current server's origin before a byte is
// sent, so the API key never leaves its own server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/json.h"

namespace kestil::client {

inline constexpr size_t kAPIBodyLimit = 8 << 20;
inline constexpr size_t kErrorBodyLimit = 1 << 20;
// The largest file the service takes, and the largest an envelope may hold.
inline constexpr int64_t kMaxFileSize = int64_t{1} << 50;

std::string userAgent();
// The standard reason phrase of a status code; empty for codes without one.
std::string reasonPhrase(int status);
// The APIError for a non-2xx response and the first bytes of its body; a
// Retry-After in seconds among `headers` goes with it.
base::Error responseError(int status, std::string_view body, const base::http::Headers& headers = {});
// A transport failure as the user reads it: a body that stopped moving for
// `stallLimit` becomes the stall message, which keeps the transport's text as
// its cause; anything else comes back unchanged.
base::Error transportError(base::Error err, std::chrono::milliseconds stallLimit);
// Decodes the first JSON value of `text`; anything after it is ignored.
base::Result<base::Json> parseFirstJson(std::string_view text);

}  // namespace kestil::client
