// URL parsing with the strictness the product relies on: control characters,
// bad escapes and bad ports are refused, the scheme is lower-cased, and user
// information is kept apart so callers can refuse it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestil::base {

struct Url {
  std::string scheme;    // lower case, empty for a relative reference
  std::string opaque;    // "mailto:x" style, after the scheme's colon
  bool hasUser = false;  // user information present (even empty, as in "http://@host")
  std::string user;      // raw user information
  std::string host;      // host with optional ":port", as written (IPv6 in brackets)
  std::string path;      // raw (escaped) path
  bool forceQuery = false;
  std::string rawQuery;
  bool hasFragment = false;
  std::string fragment;  // raw fragment

  std::string hostname() const;  // host without port and brackets
  std::string port() const;      // empty when none
  std::string toString() const;
  // The first value of a query parameter after decoding, or nullopt.
  std::optional<std::string> queryValue(std::string_view name) const;
};

Result<Url> parseUrl(std::string_view text);
// Percent-decoding; '+' becomes a space only in query mode.
Result<std::string> unescape(std::string_view s, bool query);
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);
std::string escapeQueryComponent(std::string_view s);
std::string escapePathSegment(std::string_view s);

// "host:port" with the scheme's port when none is written (443 for https, 80
// otherwise) and an IPv6 address in brackets, as written otherwise.
std::string canonicalHost(const Url& u);
// Same scheme, host and port, the host without regard to case. An address
// with user information is never of the same origin as anything.
bool sameOrigin(const Url& a, const Url& b);
// The same for two addresses as written; false when either does not parse.
bool sameOrigin(std::string_view a, std::string_view b);

}  // namespace kestil::base
