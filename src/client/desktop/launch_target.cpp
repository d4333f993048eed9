/*
 * Turns text handed to the desktop app at launch into one Kestil download link, or refuses it. The
 * text is trimmed, size-checked and parsed as a URL. If it uses the kestil scheme, the single url
 * parameter inside it is taken as the real link. That link must be http or https with a host and
 * no user, query or fragment, and its decoded path must name a file under /d/ or a site folder
 * under /sites/. decodeActivationBody separately reads the target field from a JSON activation
 * body.
 */
#include "client/desktop/launch_target.h"

#include "base/json.h"
#include "base/pattern.h"
#include "base/url.h"
#include "base/utf8.h"

namespace kestil::client {
namespace {

// Longer text is refused before any URL parsing.
constexpr size_t kMaxLaunchText = 8192;

base::Error invalidTarget() { return base::Error("请输入有效的 Kestil 文件或目录下载链接"); }

// The explicit length keeps NUL in the searched set; a view built from the literal alone would end
// before it.
bool hasLineOrNul(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

// Strict form decoding: a pair with a ";" or a bad escape refuses the whole
// query instead of being skipped, so nothing smuggled past it is ignored.
bool strictQuery(std::string_view raw, std::vector<std::pair<std::string, std::string>>& out) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // Empty pairs from "&&" are skipped, and a key with no "=" gets an empty value.
    if (pair.find(';') != std::string_view::npos) return false;
    size_t eq = pair.find('=');
    auto key = base::unescape(pair.substr(0, eq), true);
    auto value = base::unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) return false;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return true;
}

// The link inside kestil://download?url=... or kestil://site?url=...
base::Result<std::string> unwrapKestil(const base::Url& u) {
  if (u.hasUser || u.hasFragment) return base::fail(invalidTarget());
  if (!u.path.empty() && u.path != "/") return base::fail(invalidTarget());
  std::string host = base::toLowerASCII(u.host);
  if (host != "download" && host != "site") return base::fail(invalidTarget());
  std::vector<std::pair<std::string, std::string>> query;
  if (!strictQuery(u.rawQuery, query)) return base::fail(invalidTarget());
  // Exactly one parameter, and it must be named url: "url=a&url=b" or any extra key is refused.
  if (query.size() != 1 || query[0].first != "url") return base::fail(invalidTarget());
  return query[0].second;
}

}  // namespace

base::Result<std::string> ParseDownloadLaunchTarget(std::string_view text) {
  static const base::Pattern fileID("^[a-zA-Z0-9_-]{6,64}$");
  static const base::Pattern folderPath("^/sites/(st_[a-zA-Z0-9_-]{6,64})/?$");

  std::string trimmed = base::trimSpace(text);
  // Blank input is not an error: it yields an empty string, meaning there is no target.
  if (trimmed.empty()) return std::string();
  if (trimmed.size() > kMaxLaunchText || hasLineOrNul(trimmed)) return base::fail(invalidTarget());
  auto outer = base::parseUrl(trimmed);
  if (!outer) return base::fail(invalidTarget());

  std::string linkText = trimmed;
  if (outer->scheme == "kestil") {
    auto inner = unwrapKestil(*outer);
    if (!inner) return std::unexpected(inner.error());
    linkText = *inner;
  }
  auto link = base::parseUrl(linkText);
  if (!link) return base::fail(invalidTarget());
  // The unwrapped link is checked again for line breaks and NUL, because decoding the outer query
  // may have produced them.
  if (link->host.empty() || link->hasUser || !link->rawQuery.empty() || link->forceQuery || link->hasFragment ||
      (link->scheme != "http" && link->scheme != "https") || hasLineOrNul(linkText)) {
    return base::fail(invalidTarget());
  }
  auto decoded = base::unescape(link->path, false);
  if (!decoded) return base::fail(invalidTarget());
  std::string trimmedPath = *decoded;
  // Example: "/d/abc123/" becomes "/d/abc123" and replaces the path. A folder path is matched on
  // the decoded text, trailing slash allowed, and is left as given.
  if (trimmedPath.ends_with('/')) trimmedPath.pop_back();
  if (trimmedPath.starts_with("/d/") && fileID.fullMatch(trimmedPath.substr(3))) {
    link->path = trimmedPath;
  } else if (!folderPath.fullMatch(*decoded)) {
    return base::fail(invalidTarget());
  }
  return link->toString();
}

std::optional<std::string> decodeActivationBody(std::string_view body) {
  auto j = base::parseJson(body);
  if (!j || !j->is_object()) return std::nullopt;
  std::string target;
  for (auto it = j->begin(); it != j->end(); ++it) {
    // Keys are compared without case, so "Target" also counts. Any other key rejects the body, a
    // null value is skipped, and "{}" gives an empty target.
    if (base::toLowerASCII(it.key()) != "target") return std::nullopt;
    if (it.value().is_null()) continue;
    if (!it.value().is_string()) return std::nullopt;
    target = it.value().get<std::string>();
  }
  return target;
}

}  // namespace kestil::client
