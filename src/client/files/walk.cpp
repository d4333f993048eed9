/*
 * Walks the user's files without following links, and builds the file list of a selection of
 * paths. walkFrom checks each entry without following it and hands it to the visitor before
 * reading a folder's entries, recursing into each one. selectionFiles first makes the given paths
 * absolute, unique and sorted. It then gives each path a top name that differs from the others
 * regardless of letter case, and walks it. The walk collects the regular non-empty files with
 * their paths inside the site, and the first link, empty or special file, or the file count going
 * over the limit fails the whole selection.
 */
#include "client/files/walk.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_set>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "client/files/typed_path.h"

namespace kestil::client {

namespace {

base::Status walkFrom(const base::Context& ctx, const std::string& path, const WalkFunc& visit) {
  // Cancellation is checked before every entry, so a large walk stops between entries.
  if (auto st = ctx.err(); !st) return st;
  auto info = pathInfo(path);
  if (!info) return std::unexpected(info.error());
  // A path that vanished since its folder was listed is an error, not skipped.
  if (!info->exists) return base::fail(base::systemError("lstat", path, ENOENT));
  // The visitor sees a folder before its entries, so an error it returns for a folder ends the
  // walk before that folder is read.
  if (auto v = visit(path, *info); !v) return v;
  if (!info->directory) return {};
  auto names = folderNames(path);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (auto v = walkFrom(ctx, base::joinPath(path, name), visit); !v) return v;
  }
  return {};
}

// "%s (%d)%s" from the stem and the extension of a taken name.
std::string numberedName(std::string_view name, bool folder, int n) {
  // Folders are never split at a dot: folder "a.b" becomes "a.b (2)", file "a.txt" becomes "a
  // (2).txt", and ".env" becomes " (2).env".
  size_t dot = folder ? std::string_view::npos : name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

std::string lastElement(const std::string& path) {
  if (path == "/") return path;
  return base::baseName(path);
}

}  // namespace

base::Status walkTree(const base::Context& ctx, const std::string& root, const WalkFunc& visit) {
  return walkFrom(ctx, root, visit);
}

namespace {

std::vector<std::string> uniqueAbsolutePaths(const std::vector<std::string>& given) {
  std::vector<std::string> paths;
  // Cleaned first, so a quoted path and the same path unquoted collapse into one entry.
  for (const std::string& p : given) paths.push_back(base::absolutePath(cleanPath(p)));
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

}  // namespace

std::string tooManySiteFiles() {
  return base::format("此版本每次最多发布 %d 个文件", {std::to_string(kMaxSiteFiles)});
}

std::string selectionSizeRefused() {
  return base::format("请选择 2–%d 个文件或目录", {std::to_string(kMaxSiteFiles)});
}

std::string selectionKey(const std::vector<std::string>& given) {
  return "selection:" + base::dumpCompact(base::OrderedJson(uniqueAbsolutePaths(given)));
}

base::Result<Selection> selectionFiles(const base::Context& ctx, const std::vector<std::string>& given) {
  // The count is checked before duplicates are removed, so ["/a", "/a"] passes and leaves one
  // path.
  if (given.size() < 2 || given.size() > kMaxSiteFiles) return base::fail(selectionSizeRefused());
  Selection out;
  out.paths = uniqueAbsolutePaths(given);

  std::set<std::string> takenNames;
  std::unordered_set<std::string> listed;
  for (const std::string& item : out.paths) {
    auto st = pathInfo(item);
    if (!st || !st->exists) {
      base::Error cause = st ? base::systemError("lstat", item, ENOENT) : st.error();
      return base::fail(base::Error::withCause(base::format("无法读取所选路径 %s：", {item}) + cause.message(), cause));
    }
    if (st->link) return base::fail(base::format("所选内容包含链接：%s", {item}));
    const bool folder = st->directory;
    const std::string name = lastElement(item);
    std::string top = name;
    // Compared in lower case: after "Docs", a second "docs" becomes "docs (2)", then "docs (3)"
    // and so on until the name is free.
    for (int n = 2; takenNames.contains(base::toLower(top)); ++n) top = numberedName(name, folder, n);
    takenNames.insert(base::toLower(top));

    auto walked = walkTree(ctx, item, [&](const std::string& path, const FileInfo& entry) -> base::Status {
      if (entry.link) return base::fail(base::format("所选内容包含链接：%s", {path}));
      if (entry.directory) return {};
      if (!entry.regular || entry.size <= 0) {
        return base::fail(base::format("所选内容包含空文件或特殊文件：%s", {path}));
      }
      // A file is listed once even when two given paths reach it, as when both "/a" and "/a/b" are
      // selected.
      if (!listed.insert(path).second) return {};
      // The item's own path is swapped for its top name: item "/u/docs" with top "docs (2)" turns
      // "/u/docs/x/y.txt" into "docs (2)/x/y.txt".
      std::string relative = path == item ? top : top + path.substr(item.size());
      out.files.push_back(SelectionFile{path, std::move(relative), entry.size, entry});
      // Counted after the push, so the 301st file fails the selection.
      if (out.files.size() > kMaxSiteFiles) return base::fail(tooManySiteFiles());
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
  }
  // A selection of empty folders only reaches here with no files.
  if (out.files.empty()) return base::fail("没有可上传的文件");
  return out;
}

}  // namespace kestil::client
