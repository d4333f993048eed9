// Desktop update: asking the update server for a newer version, downloading
// and verifying its setup program, and handing over to it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "client/core/config.h"

namespace kestil::client {

struct DesktopUpdate {
  std::string CurrentVersion = kVersion;
  std::string LatestVersion = kVersion;
  bool Available = false;
  std::string SetupURL;

  base::OrderedJson toJson() const;
};

struct DesktopInstaller {
  std::string Path;
  std::string SHA256;
  std::string Version;
};

// Setup programs of this platform end in this suffix.
inline constexpr std::string_view kSetupSuffix = ".run";
inline constexpr int64_t kMaxInstallerSize = 128LL * 1024 * 1024;

// Copies of the program under /usr (outside /usr/local, where people put
// their own builds) belong to the system's package manager, which replaces
// them and knows their files: such a copy never downloads or starts a setup
// program. Every update step asks this of the running program first.
inline constexpr const char* kPackagedUpdate = "此版本由系统软件包管理器安装，请通过软件包管理器（如 apt）更新";
bool installedByPackageManager(std::string_view programPath);
// Fails with kPackagedUpdate for such a program path; without one, for the
// running program.
base::Status requireSelfUpdate(std::string_view programPath);
base::Status requireSelfUpdate();

bool validVersion(std::string_view text);
// -1, 0 or 1; both versions must be valid.
int compareVersion(std::string_view a, std::string_view b);
base::Status requireSameHTTPSOrigin(std::string_view base, std::string_view address);

base::Result<DesktopUpdate> CheckDesktopUpdate(const base::Context& ctx, std::string_view server);

using UpdateProgress = std::function<void(int64_t done, int64_t total)>;
base::Result<DesktopInstaller> DownloadDesktopInstaller(const base::Context& ctx, const DesktopUpdate& update,
                                                       const std::string& folder, const UpdateProgress& progress);

base::Status StartDesktopUpdate(const std::string& path, std::string_view sha256, std::string_view language);

// The setup program's command line for an update started by process `pid`
// running from `programDir`.
std::vector<std::string> setupArguments(int pid, std::string_view language, const std::string& programDir);

// GET `url`, following redirects that `allow` accepts, at most `maxRedirects`
// of them; a redirect past that fails with `tooMany`. Redirect bodies are
// never read; the final response goes through `handler`.
base::Result<base::http::Response> getFollowing(base::http::Client& client, const base::Context& ctx, std::string url,
                                                int maxRedirects, std::string_view tooMany,
                                                const std::function<base::Status(const std::string&)>& allow,
                                                const base::http::ResponseHandler& handler);

}  // namespace kestil::client
