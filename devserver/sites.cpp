// Sites: a folder published as one link. Prepared first (so the link can be
// shared at once), completed when every file is uploaded, read as a manifest.
#include <map>
#include <set>

#include "devserver/crypto.h"
#include "devserver/server_impl.h"
#include "devserver/text_formats.h"
#include "devserver/times.h"

namespace kestil::devserver {

namespace {

// Accepts a relative, slash-separated path of at most 1024 bytes with no leading or trailing
// slash. Every segment must be 1 to 255 bytes, must not be "." or "..", and must contain no
// control byte, DEL or backslash. For example, "a/b.txt" passes, "a//b" fails on its empty middle
// segment and "../x" fails on "..".
bool validSitePath(const std::string& p) {
  if (p.empty() || p.size() > 1024 || p.front() == '/' || p.back() == '/') return false;
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    // When no slash is left, npos as the length takes the rest of the string as the final segment.
    std::string seg = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.size() > 255) return false;
    for (unsigned char c : seg)
      if (c < 0x20 || c == 0x7f || c == '\\') return false;
    // The final segment has passed its checks, so the whole path is accepted.
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Escapes the four characters that could start markup, start an entity or end a double-quoted
// attribute. Single quotes pass through, so the result fits element text and double-quoted
// attributes.
std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Each input character is handled once, so the "&" of an entity already written is never
      // escaped a second time.
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Reads the prepare request's "files" list and returns its entries in request order, writing their
// byte sum to total. A missing, non-array or empty list is refused, as is any list longer than
// kMaxSiteFiles (413). Within the list, non-object items, invalid or repeated paths, and sizes
// below 1 are refused. For example, entries of 100 and 250 bytes give a total of 350.
base::Result<std::vector<SiteFile>> parseSiteFiles(const json& body, int64_t& total) {
  auto filesIt = body.find("files");
  if (filesIt == body.end() || !filesIt->is_array() || filesIt->empty()) return invalid("目录为空", "no_files");
  const json& list = *filesIt;
  // The count is checked before any entry is read, so an oversized list is refused without parsing
  // its items.
  if (list.size() > kMaxSiteFiles)
    return refuse(413, "too many files",
                  "目录文件数量超出限制：当前 " + std::to_string(list.size()) + " 个文件，服务器最多允许 " +
                      std::to_string(kMaxSiteFiles) + " 个文件。请拆分目录后重试。",
                  "too_many_files");
  std::vector<SiteFile> files;
  std::set<std::string> seen;
  // total is reset first. If a later entry fails, total still holds the sum of the entries read
  // before it.
  total = 0;
  for (const auto& item : list) {
    SiteFile f;
    if (!item.is_object()) return invalid("Field \"files\" must list objects.", "invalid_field");
    // path and size must be present; contentType may be left out.
    auto st = Fields(item)
                  .text("path", f.path, kRequired)
                  .integer("size", f.size, kRequired)
                  .text("contentType", f.contentType)
                  .status();
    if (!st) return base::fail(st.error());
    if (!validSitePath(f.path)) return invalid("站点路径无效：" + f.path, "invalid_path");
    // Paths are compared byte for byte, so "A.txt" and "a.txt" count as different paths.
    if (!seen.insert(f.path).second) return invalid("站点路径重复：" + f.path, "duplicate_path");
    // A size of zero or less is refused, which rules out empty files.
    if (f.size < 1) return invalid("目录包含空文件或特殊文件：" + f.path, "invalid_size");
    total += f.size;
    files.push_back(std::move(f));
  }
  return files;
}

// Picks the limit from whether the caller is signed in. A total exactly equal to the limit passes
// because the test is ">". The anonymous refusal also names the larger limit for registered users.
base::Status checkSiteSize(const Flags& fl, bool registered, int64_t total) {
  if (!registered && total > fl.anonymousMaxSiteBytes)
    return refuse(413, "site too large",
                  "目录总大小超出限制：当前 " + sizeText(total) + "，最多允许 " + sizeText(fl.anonymousMaxSiteBytes) +
                      "（" + std::to_string(fl.anonymousMaxSiteBytes) +
                      " 字节）。注册/登录后可上传更大的文件和目录，目录总大小最多 " +
                      sizeText(fl.registeredMaxSiteBytes) + "。请点击“登录”或输入“注册”。",
                  "site_too_large");
  if (registered && total > fl.registeredMaxSiteBytes)
    return refuse(413, "site too large",
                  "目录总大小超出限制：当前 " + sizeText(total) + "，最多允许 " + sizeText(fl.registeredMaxSiteBytes) +
                      "（" + std::to_string(fl.registeredMaxSiteBytes) + " 字节）。请拆分目录后重试。",
                  "site_too_large");
  return {};
}

// The completion list as path -> file ID, each path once.
base::Result<std::map<std::string, std::string>> parseCompletion(const json& list) {
  std::map<std::string, std::string> given;
  // An empty list yields an empty map. The caller's count comparison then decides whether that is
  // acceptable.
  for (const auto& item : list) {
    std::string path, fileId;
    if (!item.is_object()) return invalid("Field \"files\" must list objects.", "invalid_field");
    auto st = Fields(item).text("relativePath", path, kRequired).text("fileId", fileId, kRequired).status();
    if (!st) return base::fail(st.error());
    // emplace keeps the first entry for a path and reports a repeat, which turns into
    // duplicate_path.
    if (!given.emplace(path, fileId).second) return invalid("站点路径重复：" + path, "duplicate_path");
  }
  return given;
}

}  // namespace

// Registers the prepare, complete, manifest and page routes. The manifest route accepts any ID
// without a slash. The page route only matches "st_" followed by 6 to 64 letters, digits, "_" or
// "-", with an optional trailing slash. IDs from sitePrepare ("st_" plus 12 alphanumerics) fit
// both routes.
void Server::Impl::routeSites() {
  route(*api, Origin::API, "POST", "/api/site/prepare", &Impl::sitePrepare);
  route(*api, Origin::API, "POST", "/api/site/complete", &Impl::siteComplete);
  route(*api, Origin::API, "GET", R"(/api/sites/([^/]+)/manifest)", &Impl::siteManifest);
  // The folder link itself, for people who open it in a browser.
  route(*api, Origin::API, "GET", R"(/sites/(st_[A-Za-z0-9_-]{6,64})/?)", &Impl::sitePage);
}

// Validates the name and the file list before taking the lock. Under the lock it resolves the
// caller, applies the size limit and works out the expiry, then stores a new record with a fresh
// ID, token hash and receipt token. The plain site token appears only in this response; the record
// keeps only its hash, which siteComplete checks.
Reply Server::Impl::sitePrepare(Call& c) {
  auto body = readJSON(c);
  if (!body) return base::fail(body.error());
  std::string name, expiresAt;
  if (auto st = Fields(*body).text("siteName", name, kRequired).text("expiresAt", expiresAt).status(); !st)
    return st;
  // The name must be 1 to 255 bytes.
  if (name.empty() || name.size() > 255) return invalid("站点名称无效。", "invalid_site_name");
  int64_t total = 0;
  auto files = parseSiteFiles(*body, total);
  if (!files) return base::fail(files.error());
  // Parsing is done before this point, so the JSON work runs outside the mutex. From here on,
  // shared state is read and changed.
  std::lock_guard lk(mu);
  auto who = account(c.req);
  if (!who) return base::fail(who.error());
  // The inner optional is empty for an anonymous caller, and that choice picks both the size limit
  // and the expiry rules.
  if (auto st = checkSiteSize(state.flags, who->has_value(), total); !st) return st;
  auto expires = shareExpiry(state.flags, who->has_value(), expiresAt);
  if (!expires) return base::fail(expires.error());
  SiteRec s;
  // Draws again until the ID is unused. The lock is held, so no other request can take the same ID
  // between the check and the insert.
  do s.id = "st_" + crypto::randomAlnum(12);
  while (state.sites.contains(s.id));
  s.owner = who->value_or("");
  s.name = name;
  std::string token = crypto::randomToken(32);
  s.tokenHash = hashToken(token);
  s.expiresAt = rfc3339(*expires);
  s.createdAt = rfc3339(nowUnix());
  s.receiptToken = crypto::randomToken(24);
  s.files = std::move(*files);
  // The record is copied into the map, and s is still read afterwards to build the response.
  state.sites[s.id] = s;
  touch(Rec::Site, s.id);
  return commit(c, 201, json{{"siteId", s.id}, {"siteToken", token}, {"expiresAt", s.expiresAt},
                             {"siteUrl", baseURL(c.req) + "/sites/" + s.id + "/"}});
}

// Checks run in this order: the fields, "files" being a list, the site existing, the token, the
// list's shape, the file count, each path, each file's upload state, and each size. File IDs are
// written only after every check passes, so a refused call leaves the site unchanged. For example,
// a site prepared with 3 files and completed with 2 gets file_count_mismatch.
Reply Server::Impl::siteComplete(Call& c) {
  auto body = readJSON(c);
  if (!body) return base::fail(body.error());
  std::string siteId, token;
  if (auto st = Fields(*body).text("siteId", siteId, kRequired).text("siteToken", token, kRequired).status(); !st)
    return st;
  auto filesIt = body->find("files");
  // The shape of the list is checked before the lock; its contents are parsed only after the token
  // has been verified.
  if (filesIt == body->end() || !filesIt->is_array()) return invalid("Field \"files\" must be a list.", "invalid_field");
  std::lock_guard lk(mu);
  auto it = state.sites.find(siteId);
  if (it == state.sites.end()) return refuse(404, "not found", "站点不存在。", "site_not_found");
  SiteRec& site = it->second;
  // The hash of the presented token is compared with the stored hash, since the plain token is
  // never kept.
  if (!crypto::equal(hashToken(token), site.tokenHash))
    return refuse(403, "forbidden", "站点令牌无效。", "invalid_site_token");
  auto given = parseCompletion(*filesIt);
  if (!given) return base::fail(given.error());
  // The counts match and each of the N prepared paths is found among the N unique keys, so the
  // given paths are exactly the prepared set and extra paths cannot slip in.
  if (given->size() != site.files.size())
    return invalid("应提供 " + std::to_string(site.files.size()) + " 个文件，实际 " + std::to_string(given->size()) +
                       " 个。",
                   "file_count_mismatch");
  for (const SiteFile& f : site.files) {
    auto g = given->find(f.path);
    if (g == given->end()) return invalid("缺少文件：" + f.path, "file_missing");
    auto file = state.files.find(g->second);
    // An unknown file ID or an unfinished upload gives 409, so the client can retry once its
    // uploads finish.
    if (file == state.files.end() || file->second.status != "done")
      return refuse(409, "conflict", "文件尚未上传完成：" + f.path, "file_not_ready");
    if (file->second.size != f.size) return invalid("文件大小与准备时不一致：" + f.path, "size_mismatch");
  }
  // operator[] cannot insert here, because the loop above found every prepared path.
  for (SiteFile& f : site.files) f.fileId = (*given)[f.path];
  site.status = "ready";
  touch(Rec::Site, site.id);
  std::string url = baseURL(c.req) + "/sites/" + site.id + "/";
  return commit(c, 200, json{{"entryUrl", url}, {"siteUrl", url}, {"status", "ready"}});
}

// Returns the site's name, status, receipt token, expiry and files. An unknown site gives 404 and
// an expired one 410. Files with download URLs and checksums are listed only when the reported
// status is "ready"; otherwise the list is empty.
Reply Server::Impl::siteManifest(Call& c) {
  std::lock_guard lk(mu);
  auto it = state.sites.find(c.req.matches[1]);
  if (it == state.sites.end()) return refuse(404, "not found", "站点不存在。", "site_not_found");
  const SiteRec& site = it->second;
  auto expires = parseRFC3339(site.expiresAt);
  // An expiry that does not parse skips this check, and the site is served.
  if (expires && *expires <= nowUnix()) return refuse(410, "gone", "站点已过期。", "site_expired");
  // A held manifest answers like a site whose files are still uploading, so
  // clients can be tested on their waiting without racing a real upload.
  std::string status = site.status;
  // Each read decrements the counter and is saved before the answer goes out. With a value of 2,
  // the next two reads report "preparing" and the third reports the real status.
  if (state.flags.manifestPreparingReads > 0) {
    --state.flags.manifestPreparingReads;
    touch(Rec::Flags);
    if (auto st = save(); !st) return st;
    status = "preparing";
  }
  json files = json::array();
  if (status == "ready") {
    const std::string base = baseURL(c.req);
    for (const SiteFile& f : site.files) {
      // A file ID with no file record still yields an entry, with an empty checksum.
      auto file = state.files.find(f.fileId);
      files.push_back(json{{"path", f.path},
                           {"downloadUrl", base + "/d/" + f.fileId},
                           {"checksum", file != state.files.end() ? file->second.checksum : ""},
                           {"size", f.size},
                           {"contentType", f.contentType}});
    }
    // Only the first entry's path in this response is replaced; the stored record is not changed.
    if (!files.empty() && !state.flags.manifestFirstPath.empty()) files[0]["path"] = state.flags.manifestFirstPath;
  }
  return sendJSON(c, 200, json{{"siteId", site.id}, {"name", site.name}, {"status", status},
                               {"receiptToken", site.receiptToken}, {"expiresAt", site.expiresAt}, {"files", files}});
}

// Renders a plain HTML list of the site's paths, with the name and paths HTML-escaped. Each path
// links to its download only when the site is ready; before that the paths are listed as plain
// text.
Reply Server::Impl::sitePage(Call& c) {
  std::lock_guard lk(mu);
  auto it = state.sites.find(c.req.matches[1]);
  if (it == state.sites.end()) return refuse(404, "not found", "站点不存在。", "site_not_found");
  const SiteRec& site = it->second;
  std::string html = "<!doctype html><meta charset=\"utf-8\"><title>" + htmlEscape(site.name) + "</title><h1>" +
                     htmlEscape(site.name) + "</h1><ul>";
  for (const SiteFile& f : site.files) {
    if (site.status == "ready")
      html += "<li><a href=\"/d/" + f.fileId + "\">" + htmlEscape(f.path) + "</a></li>";
    else
      html += "<li>" + htmlEscape(f.path) + "</li>";
  }
  html += "</ul>";
  // The response is filled in directly instead of through sendJSON, and an empty Reply signals
  // success.
  c.res.status = 200;
  c.res.setContent(html, "text/html; charset=utf-8");
  return {};
}

}  // namespace kestil::devserver
