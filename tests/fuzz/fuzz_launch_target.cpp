// Launch links from a browser, the console or a later window start: what
// passes is one plain http(s) file or folder link with nothing smuggled in,
// and it passes again unchanged.
#include <re2/re2.h>

#include "base/url.h"
#include "client/desktop/launch_target.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestil;
  static const RE2 kFile("/d/[a-zA-Z0-9_-]{6,64}");
  static const RE2 kFolder("/sites/st_[a-zA-Z0-9_-]{6,64}/?");
  auto target = client::ParseDownloadLaunchTarget(fuzz::text(data, size));
  if (!target) {
    fuzz::require(target.error().message() == "请输入有效的 Kestil 文件或目录下载链接", "one refusal text");
    return 0;
  }
  if (target->empty()) return 0;
  fuzz::require(target->find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos, "no line breaks or NUL");
  auto link = base::parseUrl(*target);
  fuzz::require(link.has_value(), "the result is a URL");
  fuzz::require(link->scheme == "http" || link->scheme == "https", "http or https only");
  fuzz::require(!link->host.empty() && !link->hasUser, "a host, no user information");
  fuzz::require(link->rawQuery.empty() && !link->forceQuery && !link->hasFragment, "no query, no fragment");
  auto path = base::unescape(link->path, false);
  fuzz::require(path && (RE2::FullMatch(*path, kFile) || RE2::FullMatch(*path, kFolder)), "a file or folder path");
  auto again = client::ParseDownloadLaunchTarget(*target);
  fuzz::require(again && *again == *target, "a checked link passes again unchanged");
  return 0;
}
