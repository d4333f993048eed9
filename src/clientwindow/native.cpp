/*
 * Checks what the page, file dialogs and the clipboard hand the window before the client acts on
 * it: web links to open, local paths to reveal, a chosen folder, chosen files, and clipboard file
 * lists or text. Each check either returns the accepted values whole or fails with one message for
 * the user, never a partial list.
 */
#include "clientwindow/native.h"

#include "base/files.h"
#include "base/url.h"
#include "base/utf8.h"
#include "client/files/file_ops.h"
#include "client/sites/publish.h"
#include "client/files/typed_path.h"

namespace kestil::clientwindow {
namespace {

// The longest single path a clipboard entry may unescape to, and the largest clipboard text taken,
// 16 MiB.
constexpr size_t kMaxClipboardPath = 32767;
constexpr size_t kMaxClipboardText = 16 * 1024 * 1024;

// The explicit length 3 keeps the NUL in the set; the literal alone would end at it.
bool hasLineOrNul(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

// The addresses of a text/uri-list, without its comment and empty lines.
std::vector<std::string_view> uriListEntries(std::string_view uriList) {
  std::vector<std::string_view> out;
  for (std::string_view line : base::splitLines(uriList)) {
    // Lines ending in CR, as text/uri-list lines do, lose it here.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') out.push_back(line);
  }
  return out;
}

}  // namespace

// Only http or https links with a host and no user part are accepted.
base::Status checkOpenURL(const std::string& address) {
  auto u = base::parseUrl(address);
  if (!u || u->host.empty() || u->hasUser || (u->scheme != "http" && u->scheme != "https")) {
    return base::fail("无效的链接");
  }
  return {};
}

// The path must be absolute and on one line; the cleaned path is checked through any links, and
// the result pairs it with whether it is a folder.
base::Result<std::pair<std::string, bool>> checkedRevealPath(const std::string& path) {
  if (path.empty() || hasLineOrNul(path) || path.front() != '/') return base::fail("无效的本地路径");
  std::string cleaned = base::cleanPath(path);
  auto info = client::followedPathInfo(cleaned);
  if (!info || !info->exists) return base::fail("路径不存在或无法访问");
  return std::pair{cleaned, info->directory};
}

// True when any entry is an http or https link; file entries never count.
bool uriListHasWebAddress(std::string_view uriList) {
  for (std::string_view line : uriListEntries(uriList)) {
    auto u = base::parseUrl(line);
    if (u && (u->scheme == "http" || u->scheme == "https")) return true;
  }
  return false;
}

// Exactly one absolute, one-line path, which must open as a folder; the same list comes back.
base::Result<std::vector<std::string>> chosenFolder(const std::vector<std::string>& paths) {
  if (paths.size() != 1 || paths[0].empty() || paths[0].front() != '/' || hasLineOrNul(paths[0])) {
    return base::fail("无法读取所选目录");
  }
  if (!client::openFolder(paths[0])) return base::fail("无法读取所选目录");
  return paths;
}

base::Result<std::vector<std::string>> clipboardPaths(std::string_view uriList) {
  std::vector<std::string> out;
  for (std::string_view line : uriListEntries(uriList)) {
    if (out.size() >= client::kMaxSiteFiles) return base::fail(client::tooManySiteFiles());
    auto u = base::parseUrl(line);
    if (!u || u->scheme != "file" || u->hasUser || !u->rawQuery.empty() || u->hasFragment ||
        (!u->host.empty() && u->hostname() != "localhost")) {
      return base::fail("无法读取剪贴板中的文件路径");
    }
    auto path = base::unescape(u->path, false);
    if (!path || path->empty() || path->size() > kMaxClipboardPath || path->front() != '/' ||
        path->find('\0') != std::string::npos) {
      return base::fail("无法读取剪贴板中的文件路径");
    }
    out.push_back(std::move(*path));
  }
  return out;
}

// One path that is empty, relative or has a line break or NUL fails the whole selection.
base::Result<std::vector<std::string>> selectedFilePaths(std::vector<std::string> paths) {
  if (paths.size() > client::kMaxSiteFiles) return base::fail(client::tooManySiteFiles());
  for (const auto& p : paths) {
    if (p.empty() || p.front() != '/' || hasLineOrNul(p)) return base::fail("无法读取所选文件路径");
  }
  return paths;
}

// The size is checked before the cut, so text over the limit fails even when a NUL comes early;
// "ab\0cd" gives "ab", and text with no NUL is kept whole.
base::Result<std::string> clipboardText(std::string_view text) {
  if (text.size() > kMaxClipboardText) return base::fail("剪贴板文字过大或格式无效");
  // Like the system's own text formats, the text ends at its first NUL.
  return std::string(text.substr(0, text.find('\0')));
}

}  // namespace kestil::clientwindow
