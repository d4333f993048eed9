// A published folder's manifest from the server, and every path in it: each
// file lands under the folder being downloaded into, never beside or above
// it, and never as a hidden file there.
#include <filesystem>

#include "base/json.h"
#include "client/sites/site_download.h"
#include "fuzz_support.h"

namespace {

using kestil::fuzz::require;

void requireInside(std::string_view manifestPath) {
  auto relative = kestil::client::safeSitePath(manifestPath);
  if (!relative) return;
  require(!relative->empty() && !relative->starts_with('/'), "a relative path");
  require(relative->find_first_of(std::string_view("\\\0", 2)) == std::string::npos, "no backslash or NUL");
  size_t start = 0;
  while (start <= relative->size()) {
    size_t slash = relative->find('/', start);
    std::string_view element = std::string_view(*relative).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    require(!element.empty() && element != "." && element != "..", "plain names only");
    require(!element.starts_with('.'), "no hidden names");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::filesystem::path root = "/srv/site";
  const std::string joined = (root / *relative).lexically_normal().generic_string();
  require(joined.starts_with("/srv/site/") && joined.size() > root.string().size() + 1, "under the folder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestil;
  std::string_view text = fuzz::text(data, size);
  auto j = base::parseJson(text);
  if (!j) {
    requireInside(text);
    return 0;
  }
  auto manifest = client::SiteManifest::fromJson(*j);
  if (!manifest) return 0;
  for (const auto& file : manifest->files) requireInside(file.Path);
  return 0;
}
