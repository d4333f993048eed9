/*
 * Parses URL text into a Url, checks its host part, percent-decodes and encodes components, and
 * compares origins. parseUrl peels the text from the outside in: the fragment after the first '#',
 * a scheme before a leading ':', the query after the first '?'. What remains is either an opaque
 * remainder or an optional "//authority" followed by the path. Each part is stored raw and only
 * test-decoded with unescape so that bad escapes are refused. hostname, port, canonicalHost and
 * sameOrigin reread the stored host string on every call, and queryValue reparses rawQuery on
 * every call.
 */
#include "base/url.h"

#include "base/utf8.h"

namespace kestil::base {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every message quotes the whole text, not just the part that failed.
std::unexpected<Error> parseError(std::string_view text, std::string_view why) {
  return fail("parse \"" + std::string(text) + "\": " + std::string(why));
}

// Splits host into a name and an optional port, and refuses anything hostname() and port() could
// not later take apart. A bracketed name may contain colons but may be followed only by ":digits".
// An unbracketed name is cut at its last colon and must have no other, so "a:b:80" is refused. The
// port may be empty ("host:"); otherwise it must be digits only.
Status checkHost(std::string_view whole, std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return parseError(whole, "missing ']' in host");
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return parseError(whole, "invalid port \"" + std::string(after) + "\" after host");
      port = after.substr(1);
    }
    name = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (name.find(':') != std::string_view::npos) return parseError(whole, "invalid port \"" + std::string(host.substr(colon)) + "\" after host");
  }
  for (char c : port) {
    if (!isDigit(c)) return parseError(whole, "invalid port \":" + std::string(port) + "\" after host");
  }
  for (char c : name) {
    // Bytes at or above 0x80 pass unchecked, so raw non-ASCII names are kept. '%' is allowed here,
    // but then the whole name must decode.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80 && !(isAlpha(c) || isDigit(c) || std::string_view("-._~!$&'()*+,;=:%").find(c) != std::string_view::npos)) {
      return parseError(whole, "invalid character \"" + std::string(1, c) + "\" in host name");
    }
  }
  if (auto decoded = unescape(name, false); !decoded) return parseError(whole, "invalid URL escape");
  return {};
}

}  // namespace

// With query true, "%2Fa+b" gives "/a b"; without it, the '+' stays. Each '%' needs two hex digits
// after it, in either case.
Result<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // "%4" at the end fails here; "%41" needs three characters starting at i.
      if (i + 2 >= s.size()) return fail("invalid URL escape \"" + std::string(s.substr(i)) + "\"");
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<Url> parseUrl(std::string_view text) {
  // Control characters are checked on the whole text before any splitting, so none can hide in a
  // fragment or a query.
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return parseError(text, "net/url: invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    if (!unescape(u.fragment, false)) return parseError(text, "invalid URL escape");
    rest = rest.substr(0, hash);
  }
  // Scheme: letters first, then letters, digits, '+', '-', '.' up to ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter. A leading digit, '+', '-' or '.' means there is no
      // scheme, and the text is read as a path.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return parseError(text, "missing protocol scheme");
      u.scheme = toLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Any other character before a colon, such as '/', ends the scan without a scheme, so "a/b:c"
    // is a relative path.
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    // A bare "?" leaves rawQuery empty but sets forceQuery, so toString writes the "?" back.
    u.forceQuery = u.rawQuery.empty();
    rest = rest.substr(0, q);
  }
  // A scheme followed by text that does not start with '/' is opaque, as in "mailto:x", and
  // nothing after it is split further. "host:80" therefore parses as scheme "host" with opaque
  // "80".
  if (!u.scheme.empty() && !rest.empty() && rest.front() != '/') {
    u.opaque = std::string(rest);
    return u;
  }
  if (startsWith(rest, "//")) {
    rest = rest.substr(2);
    // The authority runs to the first '/' after "//". With no '/', the path is empty.
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // User information is split at the last '@', so an earlier '@' stays inside it. hasUser is set
    // even when the user part is empty.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUser = true;
      u.user = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (auto st = checkHost(text, authority); !st) return std::unexpected(st.error());
    u.host = std::string(authority);
  }
  if (!unescape(rest, false)) return parseError(text, "invalid URL escape");
  u.path = std::string(rest);
  return u;
}

// "[::1]:80" gives "::1" and "ex.com:80" gives "ex.com". A '[' with no ']' gives everything after
// the '['.
std::string Url::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos) return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string Url::port() const {
  std::string_view h = host;
  size_t from = 0;
  if (!h.empty() && h.front() == '[') {
    // Colons inside brackets belong to the address, so the search for the port starts at ']'.
    from = h.find(']');
    if (from == std::string_view::npos) return {};
  }
  size_t colon = h.find(':', from);
  if (colon == std::string_view::npos) return {};
  return std::string(h.substr(colon + 1));
}

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      out += "//";
      if (hasUser) out += user + "@";
      out += host;
    }
    out += path;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (hasFragment) out += "#" + fragment;
  return out;
}

// Pairs are cut at '&'. Empty pairs and any pair containing ';' are skipped, and a pair without
// '=' gets an empty value. A pair whose key or value fails to decode is dropped. So "a=1&&b&c=%zz"
// gives (a, "1") and (b, "").
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// The first pair with a matching decoded key wins; later duplicates are never seen.
std::optional<std::string> Url::queryValue(std::string_view name) const {
  for (auto& [k, v] : parseQuery(rawQuery)) {
    if (k == name) return v;
  }
  return std::nullopt;
}

namespace {
std::string escapeWith(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Reading bytes as unsigned char keeps c >> 4 within 0..15 for bytes above 0x7F. In query mode,
  // "a b/é" with é in UTF-8 gives "a+b%2F%C3%A9".
  for (unsigned char c : s) {
    if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}
}  // namespace

std::string escapeQueryComponent(std::string_view s) { return escapeWith(s, "-_.~", true); }
// '/' is not in the keep set, so an escaped segment cannot add a path level; ':' and '@' stay as
// written.
std::string escapePathSegment(std::string_view s) { return escapeWith(s, "-_.~!$&'()*+,;=:@", false); }

std::string canonicalHost(const Url& u) {
  std::string name = u.hostname();
  std::string port = u.port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  return name + ":" + port;
}

bool sameOrigin(const Url& a, const Url& b) {
  if (a.hasUser || b.hasUser) return false;
  return a.scheme == b.scheme && toLowerASCII(canonicalHost(a)) == toLowerASCII(canonicalHost(b));
}

bool sameOrigin(std::string_view a, std::string_view b) {
  auto ua = parseUrl(a);
  auto ub = parseUrl(b);
  return ua && ub && sameOrigin(*ua, *ub);
}

}  // namespace kestil::base
