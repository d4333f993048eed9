// Downloading a published folder: the manifest names every file with its own
// link, each file goes through the ordinary download into its place under
// one directory, and files already there and identical are not fetched.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/url.h"
#include "client/cloud_transfer.h"
#include "client/config.h"
#include "client/download.h"
#include "client/engine.h"
#include "client/file_ops.h"
#include "client/folder_progress.h"
#include "client/language.h"
#include "client/site_download.h"

namespace kestil::client {

using base::Json;

std::chrono::nanoseconds siteManifestWait() { return std::chrono::seconds(3); }

base::Result<SiteManifest> SiteManifest::fromJson(const Json& j) {
  SiteManifest m;
  if (!j.is_object()) return base::fail("json: cannot unmarshal " + std::string(j.type_name()) + " into site manifest");
  base::JsonFields r{j};
  r.text("receiptToken", m.receiptToken).text("status", m.status);
  if (auto st = r.status(); !st) return std::unexpected(st.error());
  const Json* files = base::findKey(j, "files");
  if (files == nullptr || files->is_null()) return m;
  if (!files->is_array()) return base::fail("json: cannot unmarshal files of site manifest");
  for (const Json& item : *files) {
    if (!item.is_object()) return base::fail("json: cannot unmarshal file of site manifest");
    SiteFileEntry f;
    base::JsonFields fr{item};
    fr.text("Path", f.Path).text("DownloadURL", f.DownloadURL).text("Checksum", f.Checksum).number("size", f.Size);
    if (auto st = fr.status(); !st) return std::unexpected(st.error());
    m.files.push_back(std::move(f));
  }
  return m;
}

std::optional<std::string> safeSitePath(std::string_view manifestPath) {
  std::string p(manifestPath);
  std::replace(p.begin(), p.end(), '\\', '/');
  // A drive letter, with or without a root, names a place outside the
  // folder on the systems these sites are also published from.
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return std::nullopt;
  if (p.starts_with('/')) return std::nullopt;  // absolute, and the UNC forms
  if (p.find('\0') != std::string::npos) return std::nullopt;
  const std::string clean = std::filesystem::path(p).lexically_normal().generic_string();
  std::string_view c = clean;
  while (c.ends_with('/')) c.remove_suffix(1);
  if (c.empty() || c == "." || c == ".." || c.starts_with("../") || c.starts_with('/')) return std::nullopt;
  // A name that starts with "." is hidden here, and some of them are read by
  // the shell and the desktop at start-up: a server never gets to place one.
  std::string out;
  size_t start = 0;
  while (start <= c.size()) {
    size_t slash = c.find('/', start);
    std::string_view element = c.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!out.empty()) out += '/';
    if (element.starts_with('.')) out += '_';
    out += element;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

namespace {

// Fetches the manifest, waiting while the folder is still being uploaded.
base::Result<SiteManifest> fetchManifest(const base::Context& ctx, const Engine& caller, const Engine& site,
                                         std::string_view siteID) {
  const std::string path = "/api/sites/" + base::escapePathSegment(siteID) + "/manifest";
  for (;;) {
    Json answer;
    if (auto st = site.api(ctx, "GET", path, std::nullopt, &answer); !st) return std::unexpected(st.error());
    auto manifest = SiteManifest::fromJson(answer);
    if (!manifest) return manifest;
    if (manifest->status != "preparing") return manifest;
    caller.stage("目录仍在上传，正在等待完整目录；可以暂停后继续。");
    auto waited = caller.waitFor(ctx, siteManifestWait());
    if (!waited) return std::unexpected(waited.error());
  }
}

// Where one manifest entry goes under the directory; nullopt for a path that
// would leave it.
std::optional<std::string> siteFileTarget(const std::string& dir, std::string_view manifestPath) {
  auto relative = safeSitePath(manifestPath);
  if (!relative) return std::nullopt;
  std::string joined = base::joinPath(dir, *relative);
  std::string back = std::filesystem::path(joined).lexically_relative(dir).generic_string();
  if (back.empty() || back == ".." || back.starts_with("../")) return std::nullopt;
  return joined;
}

// The engine of a folder download: the folder link's server with the
// credential saved for it, replacing a different file found at a file's place.
Engine siteEngine(const Engine& caller, const std::string& server) {
  return caller.forServer(server).replacingExisting();
}

// One file through the ordinary download, reporting through the folder's
// progress.
base::Status downloadSiteFile(const base::Context& ctx, const Engine& site, FolderProgress& progress,
                              const SiteFileEntry& file, const std::string& target) {
  // A folder inside a folder would download into itself for ever when it
  // names its own site.
  auto kind = parseDownloadLink(file.DownloadURL, site.server());
  if (kind && kind->kind == DownloadLink::Kind::Folder) return base::fail("请输入完整的 Kestil 下载链接或文件 ID");
  Engine one = site.withSink(makeSink([&progress](Event ev) { progress.onFileEvent(ev); }));
  return one.Download(ctx, file.DownloadURL, target);
}

}  // namespace

base::Status Engine::downloadSite(const base::Context& ctx, const base::Url& link, std::string_view siteID,
                                  std::string_view target) {
  auto server = NormalizeServer(link.scheme + "://" + link.host);
  if (!server) return std::unexpected(server.error());
  const Engine site = siteEngine(*this, *server);

  auto manifest = fetchManifest(ctx, *this, site, siteID);
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->files.empty()) return base::fail("这个站点没有可下载的文件");

  const std::string dir = base::absolutePath(target.empty() ? base::joinPath(downloadDir_, siteID) : target);
  if (auto st = base::makeDirs(dir); !st) return st;

  int64_t total = 0;
  for (const SiteFileEntry& f : manifest->files) total += f.Size;
  const int count = static_cast<int>(manifest->files.size());
  FolderProgress progress(*this, "正在下载目录", total, count);
  progress.start();
  site.reportDownload(ctx, std::string(siteID), manifest->receiptToken, "download-requested");

  for (int i = 0; i < count; ++i) {
    const SiteFileEntry& file = manifest->files[static_cast<size_t>(i)];
    auto path = siteFileTarget(dir, file.Path);
    if (!path) return base::fail("服务器返回了不安全的站点路径");
    if (auto st = base::makeDirs(base::dirName(*path)); !st) return st;
    auto same = matchesLocalFile(ctx, *path, file.Size, file.Checksum);
    if (!same) return std::unexpected(same.error());
    progress.startFile(i);
    if (!*same) {
      if (auto st = downloadSiteFile(ctx, site, progress, file, *path); !st) {
        return base::fail(base::Error::withCause(
            base::format("目录下载在 %s 处停止：", {file.Path}) + st.error().message(), st.error()));
      }
    }
    progress.fileFinished(file.Size, *same);
  }

  site.reportDownload(ctx, std::string(siteID), manifest->receiptToken, "download-reported-complete");
  Event done;
  done.Kind = "message";
  done.Text = base::format("目录下载完成：%s（%s 个文件，跳过 %s 个相同文件）",
                           {dir, std::to_string(count), std::to_string(progress.skipped())});
  done.OutputPath = dir;
  emit(std::move(done));
  return {};
}

}  // namespace kestil::client
