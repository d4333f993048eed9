// What a pasted text names as a download, and the file name a server may
// give it: the link forms, safe names and the "Content-Disposition" parser.

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/url.h"
#include "base/utf8.h"
#include "client/download/download.h"
#include "client/files/user_files.h"

namespace kestil::client {

namespace {

const char* const kBadLink = "请输入完整的 Kestil 下载链接或文件 ID";

bool isIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool isBareID(std::string_view s) {
  return s.size() >= 6 && s.size() <= 64 && std::all_of(s.begin(), s.end(), isIDChar);
}

// RFC 2045 token characters.
bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// Length in bytes of a Unicode white-space character at the start of `s`, or 0.
}  // namespace

base::Result<DownloadLink> parseDownloadLink(std::string_view text, std::string_view server) {
  DownloadLink out;
  std::string url = isBareID(text) ? std::string(server) + "/d/" + std::string(text) : std::string(text);
  auto u = base::parseUrl(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->hasUser ||
      !u->rawQuery.empty() || u->forceQuery || u->hasFragment) {
    return base::fail(kBadLink);
  }
  // The path arrives escaped; "/d/abc%2D123" names the file "abc-123".
  auto decoded = base::unescape(u->path, false);
  if (!decoded) return base::fail(kBadLink);
  std::string_view path = *decoded;
  if (path.starts_with("/sites/st_")) {
    std::string_view id = path.substr(7);
    if (id.ends_with("/")) id.remove_suffix(1);
    if (isBareID(id.substr(3))) {
      out.kind = DownloadLink::Kind::Folder;
      out.id = std::string(id);
    } else {
      return base::fail(kBadLink);
    }
  } else if (path.starts_with("/d/") && isBareID(path.substr(3))) {
    out.id = std::string(path.substr(3));
  } else {
    return base::fail(kBadLink);
  }
  out.url = std::move(url);
  out.parsed = std::move(*u);
  return out;
}


std::string dispositionFilename(std::string_view value) {
  // A media type followed by parameters; anything malformed yields no name,
  // as a strict parser would refuse the whole value.
  auto skipSpace = [&](size_t& i) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  };
  size_t i = 0;
  skipSpace(i);
  size_t start = i;
  while (i < value.size() && (isTokenChar(static_cast<unsigned char>(value[i])) || value[i] == '/')) ++i;
  if (i == start) return "";
  std::string plain, extended;
  bool havePlain = false, haveExtended = false;
  std::vector<std::string> seen;
  for (;;) {
    skipSpace(i);
    if (i == value.size()) break;
    if (value[i] != ';') return "";
    ++i;
    skipSpace(i);
    if (i == value.size()) break;  // a trailing ";" is tolerated
    size_t ks = i;
    while (i < value.size() && isTokenChar(static_cast<unsigned char>(value[i]))) ++i;
    if (i == ks) return "";
    std::string key = base::toLowerASCII(value.substr(ks, i - ks));
    skipSpace(i);
    if (i == value.size() || value[i] != '=') return "";
    ++i;
    skipSpace(i);
    std::string val;
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < value.size()) c = value[i++];
        val.push_back(c);
      }
      if (!closed) return "";
    } else {
      size_t vs = i;
      while (i < value.size() && isTokenChar(static_cast<unsigned char>(value[i]))) ++i;
      if (i == vs) return "";
      val = std::string(value.substr(vs, i - vs));
    }
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return "";
    seen.push_back(key);
    if (key == "filename") {
      plain = std::move(val);
      havePlain = true;
    } else if (key == "filename*") {
      // charset'language'percent-encoded bytes; only UTF-8 and ASCII are taken.
      size_t q1 = val.find('\'');
      size_t q2 = q1 == std::string::npos ? q1 : val.find('\'', q1 + 1);
      if (q2 == std::string::npos) continue;
      std::string charset = base::toLowerASCII(val.substr(0, q1));
      if (charset != "utf-8" && charset != "us-ascii") continue;
      auto decoded = base::unescape(val.substr(q2 + 1), false);
      if (!decoded) continue;
      extended = std::move(*decoded);
      haveExtended = true;
    }
  }
  if (haveExtended) return extended;
  return havePlain ? plain : "";
}

}  // namespace kestil::client
