#include "client/user_files.h"

#include <array>

#include "base/crypto.h"
#include "base/files.h"
#include "client/download.h"

namespace kestil::client {

namespace {

// A name may have 255 bytes, and our own files beside it add up to 20
// (".kestil-vo.json.lock"): a name we make leaves room for them.
constexpr size_t kMaxNameBytes = 255 - 20;

// The bytes of `s` up to `n`, cut before a UTF-8 sequence that would not fit.
std::string_view utf8Prefix(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

bool endsWithFolded(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  name.remove_prefix(name.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != suffix[i]) return false;
  }
  return true;
}

bool sameObject(const FileInfo& seen, const FileInfo& now) {
  return now.exists && now.regular == seen.regular && now.link == seen.link && now.device == seen.device &&
         now.inode == seen.inode && now.size == seen.size && now.modifiedNs == seen.modifiedNs;
}

// Whether the regular file at `path` has the SHA-256 `expected`: 64 hex
// digits, or "sha256 " and Base64 as folder manifests write it. Setup shares
// this room and none of the transfer code, so the file is hashed here.
base::Result<bool> hasDigest(const base::Context& ctx, const std::string& path, std::string_view expected) {
  auto fd = openNoFollow(path);
  if (!fd) return std::unexpected(fd.error());
  base::Sha256 sha;
  std::string buf(1 << 20, '\0');
  for (int64_t at = 0;;) {
    if (auto st = ctx.err(); !st) return std::unexpected(st.error());
    auto n = readAt(fd->get(), buf.data(), buf.size(), at, path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    sha.update(std::string_view(buf.data(), *n));
    at += static_cast<int64_t>(*n);
  }
  const base::Digest256 digest = sha.finish();
  if (expected.starts_with("sha256 ")) return expected.substr(7) == base::base64Encode(base::bytesOf(digest));
  return expected == base::hexEncode(base::bytesOf(digest));
}

// Whether the file at `path` (not followed) is still what `seen` describes.
base::Result<bool> stillSeen(const base::Context& ctx, const std::string& path, const SeenFile& seen) {
  auto now = pathInfo(path);
  if (!now) return std::unexpected(now.error());
  if (!sameObject(seen.info, *now)) return false;
  if (seen.digest.empty()) return true;
  return hasDigest(ctx, path, seen.digest);
}

}  // namespace

bool isReservedName(std::string_view name) {
  static const std::array<std::string, 4> kSuffixes{
      kPartSuffix, kRecordSuffix, std::string(kRecordSuffix) + ".lock", std::string(kPartSuffix) + ".lock"};
  for (const std::string& s : kSuffixes) {
    // Letter case too: on a folder shared with a case-blind system the two
    // spellings are one file.
    if (endsWithFolded(name, s)) return true;
  }
  return false;
}

std::string besideName(std::string_view path, std::string_view id) {
  const size_t slash = path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  const std::string_view name = path.substr(folder.size());
  size_t dot = name.rfind('.');
  // An "extension" that would leave no room for the rest is none.
  if (dot == std::string_view::npos || name.size() - dot > kMaxNameBytes / 2) dot = name.size();
  const std::string_view ext = name.substr(dot);
  const std::string tag = " (" + std::string(utf8Prefix(id, kMaxNameBytes / 2)) + ")";
  const size_t room = kMaxNameBytes - std::min(kMaxNameBytes, tag.size() + ext.size());
  return std::string(folder) + std::string(utf8Prefix(name.substr(0, dot), room)) + tag + std::string(ext);
}

std::string unreservedName(std::string_view name, std::string_view id) {
  return isReservedName(name) ? besideName(name, id) : std::string(name);
}

base::Result<SeenFile> SeenFile::at(const std::string& path) {
  auto info = pathInfo(path);
  if (!info) return std::unexpected(info.error());
  SeenFile seen;
  seen.exists = info->exists;
  seen.info = *info;
  return seen;
}

base::Result<Placed> placeFile(const base::Context& ctx, const std::string& from, const std::string& to,
                               const SeenFile& seen) {
  if (!seen.exists) {
    auto moved = renameNoReplace(from, to);
    if (!moved) return std::unexpected(moved.error());
    if (!*moved) return Placed::Taken;
  } else {
    auto swapped = exchangeNames(from, to);
    if (!swapped) return std::unexpected(swapped.error());
    // The seen file is gone: what it was, the user removed; the name is
    // taken only when it is free.
    if (!*swapped) return placeFile(ctx, from, to, SeenFile{});
    auto same = stillSeen(ctx, from, seen);
    if (!same || !*same) {
      // Not the file the decision saw (or it cannot be told): it gets its
      // name back, and the new file stays where it was.
      auto back = exchangeNames(from, to);
      if (!back) return std::unexpected(back.error());
      if (!same) return std::unexpected(same.error());
      return Placed::Taken;
    }
    if (auto st = removeFile(from); !st) return std::unexpected(st.error());
  }
  if (auto st = flushFolderOf(to); !st) return std::unexpected(st.error());
  return seen.exists ? Placed::Replaced : Placed::New;
}

base::Result<bool> removeSeen(const base::Context& ctx, const std::string& path, const SeenFile& seen) {
  if (!seen.exists) return false;
  // Examined under a name of our own, so nothing the user puts at `path`
  // meanwhile is what goes.
  const std::string aside = base::tempPathFor(path);
  auto moved = renameNoReplace(path, aside);
  if (!moved && moved.error().is(base::ErrorKind::NotFound)) return false;
  if (!moved) return std::unexpected(moved.error());
  if (!*moved) return false;
  auto same = stillSeen(ctx, aside, seen);
  if (same && *same) {
    if (auto st = removeFile(aside); !st) return std::unexpected(st.error());
    return true;
  }
  auto back = renameNoReplace(aside, path);
  if (!back) return std::unexpected(back.error());
  if (!*back) return base::fail(base::format("无法放回文件，它现在位于：%s", {aside}));
  if (!same) return std::unexpected(same.error());
  return false;
}

}  // namespace kestil::client
