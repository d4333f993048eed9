// Downloading a new setup program: the manifest beside it names its size and
// SHA-256, and nothing that differs is ever kept.
#include <chrono>
#include <optional>

#include "base/crypto.h"
#include "base/files.h"
#include "base/temp_file.h"
#include "base/url.h"
#include "base/utf8.h"
#include "client/files/file_ops.h"
#include "client/desktop/update.h"

namespace kestil::client {

namespace {

// Caps the manifest body at 1 MiB (1 << 20 bytes). The body handler asks to stop once this many
// bytes are held.
constexpr size_t kManifestLimit = 1 << 20;
// Bytes gathered before each write and hash update. At 128 KiB, a 300 KiB body is written as 128
// KiB, then 128 KiB, then 44 KiB in the final flush.
constexpr size_t kBlock = 128 * 1024;

// The size and SHA-256 the manifest gives for one setup file. sha256 may be in either letter case
// until it is compared.
struct ManifestEntry {
  std::string sha256;
  int64_t size = 0;
};

// Accepts only an https URL that has a host and a path ending in the setup suffix. It must have no
// user part, no query, no fragment and no bare trailing "?". The manifest URL reuses this URL with
// only its path changed.
base::Status checkSetupURL(const base::Url& u) {
  bool ok = u.scheme == "https" && !u.host.empty() && !u.hasUser && u.rawQuery.empty() && !u.forceQuery &&
            !u.hasFragment && u.path.ends_with(kSetupSuffix);
  return ok ? base::Status{} : base::fail("无效的更新下载地址");
}

// Looks up `file` under the "files" object and checks its entry: exactly 64 hex digits, and a size
// from 2 bytes to kMaxInstallerSize. The top-level "version" must also equal `version`. A missing
// entry, a non-object "files" and a version mismatch all give the same failure.
base::Result<ManifestEntry> readManifest(const std::string& body, const std::string& file, const std::string& version) {
  auto json = base::parseObject(body, "not a JSON object");
  if (!json) return base::failWrap("无法读取更新校验清单：%w", json.error());
  const base::Json* files = base::findKey(*json, "files");
  std::string manifestVersion;
  if (auto st = base::JsonFields(*json).text("version", manifestVersion).status(); !st)
    return base::failWrap("无法读取更新校验清单：%w", st.error());
  ManifestEntry entry;
  bool valid = false;
  if (files != nullptr && files->is_object()) {
    if (auto it = files->find(file); it != files->end() && it->is_object()) {
      base::JsonFields fields(*it);
      fields.text("sha256", entry.sha256).number("size", entry.size);
      if (auto st = fields.status(); !st) return base::failWrap("无法读取更新校验清单：%w", st.error());
      bool hex = entry.sha256.size() == 64 &&
                 entry.sha256.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
      valid = hex && entry.size >= 2 && entry.size <= kMaxInstallerSize;
    }
  }
  if (!valid || manifestVersion != version) return base::fail("更新校验清单无效，请稍后重试");
  return entry;
}

// The temporary download, removed on every way out that does not end in the move.
class TempDownload {
 public:
  // Creates the temporary file in `folder` and returns its base name through `name`. write and
  // commit use file_ without checking it, so both need a successful create first.
  base::Status create(const std::string& folder, std::string& name) {
    auto file = base::TempFile::create(folder, ".update-", kSetupSuffix);
    if (!file) return base::fail(file.error());
    file_.emplace(std::move(*file));
    name = base::baseName(file_->path());
    return {};
  }
  base::Status write(std::string_view bytes) {
    return base::writeAll(file_->fd(), bytes.data(), bytes.size(), file_->path());
  }
  // Makes the file startable by its owner, flushes it and moves it to `target`.
  base::Status commit(const std::string& target) {
    // The permission change and finish both run before the move. keep runs only after the move
    // succeeds, so any earlier failure leaves the temporary file to be removed.
    if (auto st = makeStartable(file_->fd(), file_->path()); !st) return st;
    if (auto st = file_->finish(); !st) return st;
    if (auto st = moveCompleted(file_->path(), target); !st) return st;
    file_->keep();
    return {};
  }

 private:
  std::optional<base::TempFile> file_;
};

// Streams the body into the file and the hash in blocks, reporting progress
// at most every 200 ms; reads one byte past the expected size so a longer
// file is caught without reading all of it.
struct BodyWriter {
  TempDownload& file;
  // Expected size from the manifest. take accepts at most one byte beyond it.
  int64_t size;
  const UpdateProgress& progress;
  base::Sha256 hash;
  std::string block;
  // Bytes already written and hashed. Bytes still waiting in block are not counted.
  int64_t done = 0;
  // Holds the first write failure. By the time it is set, take has already returned false.
  std::optional<base::Error> error;
  // Unset until the first report, so the first flush always reports.
  std::optional<std::chrono::steady_clock::time_point> lastReport;

  // Writes the pending block, then feeds the same bytes to the hash, so the file and the hash
  // cover identical bytes. A failed write leaves done and the hash unchanged.
  bool flush() {
    if (block.empty()) return true;
    if (auto st = file.write(block); !st) {
      error = st.error();
      return false;
    }
    hash.update(block);
    done += static_cast<int64_t>(block.size());
    block.clear();
    auto now = std::chrono::steady_clock::now();
    if (progress && (!lastReport || now - *lastReport >= std::chrono::milliseconds(200))) {
      lastReport = now;
      progress(done, size);
    }
    return true;
  }
  bool take(std::string_view piece) {
    // room is how much may still be held, counting one extra byte. Example: with size 100, done 0
    // and an empty block, a 150-byte piece is cut to 101 bytes. The return below is then false, so
    // the transfer stops and done ends at 101, which fails the size check.
    int64_t room = size + 1 - done - static_cast<int64_t>(block.size());
    if (static_cast<int64_t>(piece.size()) > room) piece = piece.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0)));
    while (!piece.empty()) {
      size_t n = std::min(piece.size(), kBlock - block.size());
      block.append(piece.substr(0, n));
      piece.remove_prefix(n);
      // Only full blocks are flushed here. The partial tail waits for the caller's final flush.
      if (block.size() == kBlock && !flush()) return false;
    }
    return done + static_cast<int64_t>(block.size()) <= size;
  }
};

}  // namespace

base::Result<DesktopInstaller> DownloadDesktopInstaller(const base::Context& ctx, const DesktopUpdate& update,
                                                       const std::string& folder, const UpdateProgress& progress) {
  // Stops before any URL is parsed unless self-update is allowed.
  if (auto st = requireSelfUpdate(); !st) return base::fail(st.error());
  if (!update.Available || !validVersion(update.LatestVersion)) return base::fail("当前已经是最新版本");
  auto setup = base::parseUrl(update.SetupURL);
  if (!setup) return base::fail("无效的更新下载地址");
  if (auto st = checkSetupURL(*setup); !st) return base::fail(st.error());

  base::http::Client client;
  // One 600-second deadline covers both the manifest request and the setup request, since both go
  // through get.
  base::Context limited = ctx.withTimeout(std::chrono::seconds(600));
  const std::string origin = "https://" + setup->host;
  // Every redirect target must keep the setup URL's https origin. get follows at most 4 redirects.
  auto sameHost = [&](const std::string& next) { return requireSameHTTPSOrigin(origin, next); };
  auto get = [&](const std::string& url, const base::http::ResponseHandler& handler) {
    return getFollowing(client, limited, url, 4, "更新下载重定向次数过多", sameHost, handler);
  };
  auto httpFailure = [](int status) { return base::fail(base::format("更新下载失败：HTTP %s", {std::to_string(status)})); };

  const std::string fileName = setup->path.substr(setup->path.rfind('/') + 1);
  base::Url manifestURL = *setup;
  // The manifest is "release.json" in the setup file's directory. For a setup path "/rel/9/" plus
  // a name, it is "/rel/9/release.json".
  manifestURL.path = setup->path.substr(0, setup->path.rfind('/') + 1) + "release.json";
  std::string manifestBody;
  base::http::ResponseHandler manifestHandler;
  manifestHandler.onBody = [&](std::string_view piece) {
    // Keeps at most kManifestLimit bytes in total and asks to stop once that many are held.
    manifestBody.append(piece.substr(0, std::min(piece.size(), kManifestLimit - manifestBody.size())));
    return manifestBody.size() < kManifestLimit;
  };
  auto manifestResponse = get(manifestURL.toString(), manifestHandler);
  if (!manifestResponse) return base::fail(manifestResponse.error());
  if (manifestResponse->status != 200) return httpFailure(manifestResponse->status);
  // The manifest is validated before folder is created or any file is written.
  auto entry = readManifest(manifestBody, fileName, update.LatestVersion);
  if (!entry) return base::fail(entry.error());

  if (auto st = base::makeDirs(folder); !st) return base::fail(st.error());
  TempDownload file;
  std::string tempName;
  if (auto st = file.create(folder, tempName); !st) return base::fail(st.error());
  BodyWriter writer{file, entry->size, progress};
  int status = 0;
  base::http::ResponseHandler handler;
  // Records the status. Any non-200 answer stops the transfer before a body byte reaches the file.
  handler.onHeaders = [&](const base::http::Response& r) {
    status = r.status;
    return r.status == 200;
  };
  handler.onBody = [&](std::string_view piece) { return writer.take(piece); };
  auto response = get(update.SetupURL, handler);
  if (!response) return base::fail(response.error());
  // Uses the status seen by onHeaders, so a non-200 answer fails here even when get itself
  // succeeded.
  if (status != 200) return httpFailure(response->status);
  if (writer.error) return base::fail(*writer.error);
  // Writes and hashes the last partial block before the hash is finished.
  if (!writer.flush()) return base::fail(*writer.error);
  std::string actual = base::hexEncode(base::bytesOf(writer.hash.finish()));
  // Both the byte count and the hash must match. Lower-casing lets an upper-case manifest digest
  // match the lower-case hex encoding.
  if (writer.done != entry->size || actual != base::toLowerASCII(entry->sha256)) {
    return base::fail("安装包校验失败，未执行更新。请重新下载");
  }
  // The final name carries the version and the temporary name without its first character.
  std::string finalPath = base::joinPath(folder, "Kestil-Desktop-" + update.LatestVersion + "-" + tempName.substr(1));
  if (auto st = file.commit(finalPath); !st) return base::fail(st.error());
  // Sends a final report at full size, since throttling may have suppressed the last flush's
  // report.
  if (progress) progress(entry->size, entry->size);
  return DesktopInstaller{finalPath, entry->sha256, update.LatestVersion};
}

}  // namespace kestil::client
