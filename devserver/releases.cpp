// Desktop releases: the latest version, its release.json and its setup file.
#include <regex>
#include <system_error>
#include <vector>

#include "devserver/crypto.h"
#include "devserver/platform.h"
#include "devserver/serve_file.h"
#include "devserver/server_impl.h"

namespace kestil::devserver {

namespace {

// Used to build setupUrl; the route pattern for release files repeats the same prefix.
const char kReleasePrefix[] = "/client-releases/vo/linux-amd64/";

std::string setupName(const std::string& version) { return "Kestil-Desktop-" + version + "-linux-x64-setup.run"; }

// Accepts exactly three dot-separated groups of 1 to 9 digits, so stoi cannot overflow. For
// example, "1.10.2" gives {1,10,2}. Anything else gives an empty vector, which callers treat as
// "not a version".
std::vector<int> versionParts(const std::string& v) {
  static const std::regex re(R"(^(\d{1,9})\.(\d{1,9})\.(\d{1,9})$)");
  std::smatch m;
  if (!std::regex_match(v, m, re)) return {};
  return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

}  // namespace

void Server::Impl::routeReleases() {
  route(*api, Origin::API, "GET", "/api/client/releases/latest", &Impl::releaseLatest);
  // Captures the version and the file name; the version text is checked again with versionParts.
  route(*api, Origin::API, "GET", R"(/client-releases/vo/linux-amd64/([0-9.]+)/([^/]+))", &Impl::releaseFile);
}

// Releases are folders under DATA/releases named by version, each holding
// the setup file; release.json is derived from the file itself.
std::string Server::Impl::latestRelease() const {
  // Skips folder names that are not versions and folders without their setup file. When the
  // releases folder is missing, ec leaves the loop with no entries, and the result is empty.
  std::string best;
  std::vector<int> bestParts;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(opt.dataDir / "releases", ec)) {
    std::string v = e.path().filename().string();
    auto parts = versionParts(v);
    if (parts.empty() || !fs::is_regular_file(e.path() / setupName(v), ec)) continue;
    // The vectors compare number by number, so 1.10.0 beats 1.9.9, although it would lose as text.
    if (best.empty() || parts > bestParts) {
      best = v;
      bestParts = parts;
    }
  }
  return best;
}

Reply Server::Impl::releaseLatest(Call& c) {
  std::string v = latestRelease();
  if (v.empty()) return refuse(404, "not found", "没有可用的版本。", "no_release");
  // setupUrl is built from the base URL of the incoming request plus the fixed prefix.
  return sendJSON(c, 200,
                  json{{"version", v}, {"setupUrl", baseURL(c.req) + kReleasePrefix + v + "/" + setupName(v)}});
}

namespace {

// Reads the whole setup file in 1 MiB blocks on every request to get its hash and size; nothing is
// cached.
base::Result<json> releaseJSON(const std::string& v, const fs::path& setup) {
  base::Fd fd = platform::openForReading(setup);
  if (!fd) return refuse(404, "not found", "没有这个版本。", "no_release");
  crypto::Hasher h(crypto::Hasher::Kind::SHA256);
  std::vector<char> buf(1 << 20);
  int64_t size = 0;
  int64_t n;
  // The loop stops on 0 (end of file) or -1 (error); the check below tells the two apart.
  while ((n = platform::readSome(fd.get(), buf.data(), buf.size())) > 0) {
    h.update(buf.data(), static_cast<size_t>(n));
    size += n;
  }
  if (n < 0) return refuse(500, "storage failure", "The release cannot be read.", "storage_failure");
  // The files object is keyed by the setup name and holds the hex SHA-256 and the byte size.
  return json{{"version", v}, {"files", {{setupName(v), {{"sha256", crypto::hex(h.finish())}, {"size", size}}}}}};
}

}  // namespace

Reply Server::Impl::releaseFile(Call& c) {
  std::string v = c.req.matches[1], name = c.req.matches[2];
  // Checked before the version is used in a path, so a capture such as ".." that the route pattern
  // allows never reaches the file system.
  if (versionParts(v).empty()) return refuse(404, "not found", "没有这个版本。", "no_release");
  fs::path setup = opt.dataDir / "releases" / v / setupName(v);
  std::error_code ec;
  if (!fs::is_regular_file(setup, ec)) return refuse(404, "not found", "没有这个版本。", "no_release");
  if (name == "release.json") {
    auto j = releaseJSON(v, setup);
    if (!j) return base::fail(j.error());
    return sendJSON(c, 200, *j);
  }
  // Only release.json and this version's own setup name are served; any other name gives 404.
  if (name != setupName(v)) return refuse(404, "not found", "没有这个文件。", "not_found");
  // The size comes from the file system and sha256 is left empty. The ETag is built from the
  // version alone, so 1.2.3 gives "r-1.2.3" in quotes; serveObject also compares it against
  // If-Range.
  ObjectRec obj{static_cast<int64_t>(fs::file_size(setup, ec)), "", "\"r-" + v + "\""};
  setHeader(c.res, "ETag", obj.etag);
  // nullptr: no callback is run when the bytes have been sent.
  return serveObject(c, setup, obj, "application/octet-stream", nullptr);
}

}  // namespace kestil::devserver
