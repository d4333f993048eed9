// Pasted or planned download links: only the three link forms pass, and what
// passes names an http(s) server and an ID of the allowed characters.
#include <re2/re2.h>

#include "base/url.h"
#include "client/download/download.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestil;
  static const RE2 kID("[a-zA-Z0-9_-]{6,64}");
  std::string_view text = fuzz::text(data, size);
  auto link = client::parseDownloadLink(text, "https://kestil.example");
  if (!link) {
    fuzz::require(link.error().message() == "请输入完整的 Kestil 下载链接或文件 ID", "one refusal text");
    return 0;
  }
  fuzz::require(link->parsed.scheme == "http" || link->parsed.scheme == "https", "http or https only");
  fuzz::require(!link->parsed.host.empty() && !link->parsed.hasUser, "a host, no user information");
  fuzz::require(!link->parsed.hasFragment && link->parsed.rawQuery.empty(), "no query, no fragment");
  if (link->kind == client::DownloadLink::Kind::Folder) {
    fuzz::require(link->id.starts_with("st_") && RE2::FullMatch(link->id.substr(3), kID), "a site ID");
  } else {
    fuzz::require(RE2::FullMatch(link->id, kID), "a file ID");
    // The link is used as written; an escaped path ("/d/abc%2D12") names its ID
    // once decoded.
    auto path = base::unescape(link->parsed.path, false);
    fuzz::require(path && *path == "/d/" + link->id, "the decoded path is /d/ and the ID");
  }
  return 0;
}
