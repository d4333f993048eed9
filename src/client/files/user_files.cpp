#include "client/files/user_files.h"

#include <array>

#include "base/crypto.h"
#include "base/files.h"
#include "base/utf8.h"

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

namespace {

size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto is = [&](std::string_view seq) { return s.starts_with(seq) ? seq.size() : 0; };
  for (std::string_view seq : {"\u0085", "\u00a0", "\u1680", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
    if (size_t n = is(seq)) return n;
  }
  // U+2000 to U+200A: E2 80 80..8A.
  if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8a) {
    return 3;
  }
  return 0;
}

// Length of a white-space character that ends `s`, or 0.
size_t spaceBefore(std::string_view s) {
  for (size_t n = 1; n <= std::min<size_t>(3, s.size()); ++n) {
    if (spaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string safeFilename(std::string_view name) {
  // Controls nobody sees (C1, bidi) go first, so a name is what it shows and
  // the checks below see the name as it will be.
  const std::string visible = base::withoutInvisibleControls(name);
  std::string s;
  s.reserve(visible.size());
  for (size_t i = 0; i < visible.size(); ++i) {
    const char ch = visible[i];
    const auto c = static_cast<unsigned char>(ch);
    // U+2028 and U+2029 break a line as a newline does.
    if (visible.compare(i, 3, "\u2028") == 0 || visible.compare(i, 3, "\u2029") == 0) {
      s.push_back('_');
      i += 2;
      continue;
    }
    s.push_back(c < 0x20 || c == 0x7F || std::string_view("<>:\"/\\|?*").find(ch) != std::string_view::npos ? '_' : ch);
  }
  std::string_view v = s;
  while (size_t n = spaceAt(v)) v.remove_prefix(n);
  while (size_t n = spaceBefore(v)) v.remove_suffix(n);
  while (!v.empty() && (v.back() == '.' || v.back() == ' ')) v.remove_suffix(1);
  if (v.empty() || v == "." || v == ".." || v.size() > 220) return "download.bin";
  std::string base(v.substr(0, v.find('.')));
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  bool device = base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" ||
                (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
                 base[3] >= '0' && base[3] <= '9');
  // A leading "." would hide the file here, and some hidden names are read by
  // the shell at start-up: a server never gets to place one.
  if (device || v.front() == '.') return "_" + std::string(v);
  return std::string(v);
}

std::string nameWithID(std::string_view path, std::string_view id) { return besideName(path, id); }

}  // namespace kestil::client
