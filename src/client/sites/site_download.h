// The manifest of a published folder and the rule that keeps its paths
// inside the folder it is downloaded into.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestil::client {

struct SiteFileEntry {
  std::string Path;  // "/" or "\" separators
  std::string DownloadURL;
  std::string Checksum;  // "sha256 " + Base64, 64 hex digits, or empty
  int64_t Size = 0;
};

struct SiteManifest {
  std::string receiptToken;
  std::string status;  // "preparing" while files are still being uploaded
  std::string name;    // the folder's name as its sender shared it; may be empty
  std::vector<SiteFileEntry> files;

  // Keys are matched without regard to letter case.
  static base::Result<SiteManifest> fromJson(const base::Json& j);
};

// The pause between manifest reads while the folder is "preparing".
std::chrono::nanoseconds siteManifestWait();

// A manifest path as a relative path with "/" separators that stays inside
// the folder; nullopt for absolute paths, drive letters, UNC forms, parent
// references that leave the folder and ".". Every element follows the rule
// for server-given file names (safeFilename): no control characters, no
// hidden names, no device names.
std::optional<std::string> safeSitePath(std::string_view manifestPath);

// The deepest and longest relative path a folder download creates.
inline constexpr int kMaxSitePathDepth = 64;
inline constexpr size_t kMaxSitePathBytes = 1024;

// A server's text fit to print inside a message, on one line: control, bidi
// and line-break characters become escapes such as "\x1b" (base::terminalSafe).
std::string printableSiteText(std::string_view text);

}  // namespace kestil::client
