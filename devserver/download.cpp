// Downloads: the share link "/d/ID" (probe headers, access passwords, ranges,
// counted links, direct storage addresses) and the storage origin's object
// reads and signed part writes.
#include <cstdio>

#include "devserver/crypto.h"
#include "devserver/receive_body.h"
#include "devserver/serve_file.h"
#include "devserver/server_impl.h"
#include "devserver/text_formats.h"
#include "devserver/times.h"

namespace kestil::devserver {

namespace {

// Snapshot of the file record and its object, copied while `mu` is held. The completion callback
// runs after the handler has returned, and this snapshot lets it report what was served without
// reading the live record.
struct Served {
  std::string id, owner, filename, contentType, object;
  ObjectRec obj;
};

// Access checks of a share link, in the order clients rely on (call with mu held).
base::Status checkLink(const FileRec& f, const http::Request& req) {
  // Expiry is tested before the password, so an expired link answers 410 even to a caller who sent
  // no password or a wrong one. An expiresAt that does not parse never expires the link.
  auto expires = parseRFC3339(f.expiresAt);
  if (expires && *expires <= nowUnix()) return refuse(410, "gone", "文件已过期。", "file_expired");
  if (f.password.empty()) return {};
  std::string given = header(req, "X-Download-Password");
  if (given.empty()) return refuse(401, "password required", "需要文件访问密码。", "password_required");
  // Hashes have one length, so the comparison reveals nothing about the password.
  if (!crypto::equal(crypto::sha256(given), crypto::sha256(f.password)))
    return refuse(401, "wrong password", "文件访问密码不正确。", "invalid_password");
  return {};
}

// A copy of the record under `key`, taken while `mu` is held, so the caller
// may use it after letting go of the lock.
template <typename Map>
std::optional<typename Map::mapped_type> copyOf(std::mutex& mu, const Map& records, const std::string& key) {
  std::lock_guard lk(mu);
  auto it = records.find(key);
  if (it == records.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Only GET is registered, because the listener sends HEAD requests to GET routes; that is how
// shareLink also answers HEAD probes.
void Server::Impl::routeDownload() { route(*api, Origin::API, "GET", R"(/d/([^/]+))", &Impl::shareLink); }

Reply Server::Impl::shareLink(Call& c) {
  const std::string id = c.req.matches[1];
  const bool head = c.req.method == "HEAD";
  Served s;
  setHeader(c.res, "Cache-Control", "no-store");
  {
    std::lock_guard lk(mu);
    // An ID that fails validID gets the same 404 as an unknown one, without a map lookup.
    auto it = validID(id) ? state.files.find(id) : state.files.end();
    if (it == state.files.end()) return refuse(404, "not found", "文件不存在或已被删除。", "file_not_found");
    FileRec& f = it->second;
    if (auto st = checkLink(f, c.req); !st) return st;
    // The link checks run first, so an expiry or password problem is reported even while the
    // upload is unfinished; an unfinished file gets 202 with Retry-After 3.
    if (f.status != "done") {
      setHeader(c.res, "Retry-After", "3");
      return sendJSON(c, 202, json{{"status", f.status}, {"message", "文件仍在上传。"}});
    }
    auto obj = state.objects.find(f.object);
    if (obj == state.objects.end())
      return refuse(500, "storage failure", "The stored object is missing.", "object_missing");
    // The access is counted and persisted before any byte is sent, and HEAD probes never use up a
    // counted link.
    if (f.downloadLimit > 0 && !head) {
      // Every GET of a counted link is one access, ranged or not.
      if (f.downloads >= f.downloadLimit) return refuse(410, "gone", "下载次数已用完。", "download_limit_reached");
      ++f.downloads;
      touch(Rec::File, f.id);
      if (auto st = save(); !st) return st;
    }
    s = {f.id, f.owner, f.filename, f.contentType, f.object, obj->second};
    setHeader(c.res, "ETag", s.obj.etag);
    // The object's hex SHA-256 is turned back into raw bytes and sent as Base64 between colons; a
    // digest that fails to unhex yields an empty value between them.
    setHeader(c.res, "Repr-Digest", "sha-256=:" + crypto::base64(crypto::unhex(s.obj.sha256).value_or("")) + ":");
    setHeader(c.res, "Content-Disposition", contentDisposition(f.filename));
    if (!f.clientEncryption.empty()) setHeader(c.res, "Kestil-Client-Encryption", f.clientEncryption);
    setHeader(c.res, "Kestil-Receipt-Token", f.receiptToken);
    const bool counted = f.downloadLimit > 0;
    // Parallel ranges are advertised only on uncounted links, since every ranged GET of a counted
    // link uses up one access.
    if (!counted && state.flags.parallelRanges) setHeader(c.res, "Kestil-Parallel-Ranges", "true");
    // A direct address is handed out only on a HEAD of an uncounted link, with the server flag on
    // and the client asking for direct mode. The client then fetches from the storage origin,
    // where checkSigned verifies the signature made here.
    const bool direct =
        head && !counted && state.flags.downloadDirect && header(c.req, "Kestil-Download-Mode") == "direct";
    if (direct) {
      int64_t exp = nowUnix() + state.flags.directURLTTLSeconds;
      std::string path = "/o/" + f.object;
      setHeader(c.res, "Kestil-Download-Mode", "direct");
      setHeader(c.res, "Kestil-Direct-URL", ends.storageURL + path + "?X-Kestil-Expires=" + std::to_string(exp) +
                                                "&X-Kestil-Signature=" + signStorage("GET", path, exp));
      setHeader(c.res, "Kestil-Storage-Origin", ends.storageURL);
      // In direct mode the bytes never pass through this server, so the whole file size is added
      // to the owner's estimate when the address is handed out.
      if (!f.owner.empty()) accountRec(f.owner).downloadEstimatedBytes += f.size;
    } else {
      setHeader(c.res, "Kestil-Download-Mode", "proxy");
    }
  }
  std::string contentType = s.contentType.empty() ? "application/octet-stream" : s.contentType;
  // Runs on the writing thread after the handler returned; it queues its own
  // notice mail and delivers it once the state lock is released.
  return serveObject(c, objectPath(s.object), s.obj, contentType, [this, s](int64_t sent, bool reachedEnd) {
    // A report with no bytes and no end carries nothing to account for, so it returns before
    // taking the lock.
    if (sent == 0 && !reachedEnd) return;
    {
      std::lock_guard lk(mu);
      if (!s.owner.empty()) accountRec(s.owner).downloadBytes += sent;
      auto it = state.files.find(s.id);
      // The served flag makes the event, notice and save happen once per file, on the first
      // delivery that reached the end. Later complete downloads only add to downloadBytes.
      if (reachedEnd && it != state.files.end() && !it->second.served) {
        it->second.served = true;
        touch(Rec::File, s.id);
        addEvent(s.owner, "download-served", s.filename, s.id);
        notifyEvent(s.owner, s.id, "download-served", s.filename);
        if (auto st = save(); !st) std::fprintf(stderr, "kestil-devserver: %s\n", st.error().message().c_str());
      }
    }
    deliverMail();
  });
}

// ---- storage origin ----------------------------------------------------------------------

void Server::Impl::routeStorage() {
  // The patterns limit object names and grant IDs to these characters, and checkSigned signs paths
  // built only from them.
  route(*storage, Origin::Storage, "GET", R"(/o/([A-Za-z0-9_]+))", &Impl::storageObject);
  route(*storage, Origin::Storage, "PUT", R"(/u/([A-Za-z0-9]+))", &Impl::storagePart);
}

// Storage answers only addresses this server signed; everything is checked
// before the object is looked up, so an unsigned probe learns nothing.
base::Status Server::Impl::checkSigned(Call& c, const std::string& method, const std::string& path) const {
  std::string expText = c.req.param("X-Kestil-Expires");
  std::string sig = c.req.param("X-Kestil-Signature");
  // At most 12 digits keeps std::stoll inside the int64_t range.
  if (expText.empty() || sig.empty() || expText.size() > 12 || !allDigits(expText))
    return refuse(403, "AccessDenied", "The address is not signed.", "access_denied");
  int64_t exp = std::stoll(expText);
  // The signature is checked before the expiry, so an address with a wrong signature is reported
  // as a mismatch even when its time has passed. Only a correctly signed address learns that it
  // expired.
  if (!crypto::equal(sig, signStorage(method, path, exp)))
    return refuse(403, "SignatureDoesNotMatch", "The address signature does not match.", "signature_mismatch");
  // Example: with exp 1000 the address works while nowUnix() is at most 999 and is refused from
  // 1000 on.
  if (nowUnix() >= exp) return refuse(403, "AccessDenied", "Request has expired.", "expired");
  return {};
}

Reply Server::Impl::storageObject(Call& c) {
  const std::string name = c.req.matches[1];
  if (auto st = checkSigned(c, "GET", "/o/" + name); !st) return st;
  // The record is copied so the file streams without holding `mu`. No completion callback is
  // given, so storage reads add to no account.
  auto obj = copyOf(mu, state.objects, name);
  if (!obj) return refuse(404, "NoSuchKey", "No such object.", "no_such_key");
  setHeader(c.res, "ETag", obj->etag);
  return serveObject(c, objectPath(name), *obj, "application/octet-stream", nullptr);
}

Reply Server::Impl::storagePart(Call& c) {
  const std::string grant = c.req.matches[1];
  if (auto st = checkSigned(c, "PUT", "/u/" + grant); !st) return st;
  auto g = copyOf(mu, state.grants, grant);
  if (!g) return refuse(404, "NoSuchUpload", "No such upload.", "no_such_upload");
  std::string md5 = header(c.req, "Content-MD5");
  // Content-MD5 must be present and equal the digest stored in the grant before any body byte is
  // read, so a part with the wrong digest is refused without receiving it.
  if (md5.empty()) return refuse(400, "InvalidDigest", "Content-MD5 is required.", "invalid_digest");
  if (md5 != g->md5) return refuse(400, "BadDigest", "Content-MD5 differs from the signed digest.", "bad_digest");
  fs::path tmp = tmpPath();
  auto got = receiveBody(c, tmp, g->size, true);
  if (!got) return base::fail(got.error());
  std::error_code ec;
  // The raw MD5 of the received body is Base64-encoded to compare it in the header's form; on a
  // mismatch the temporary file is removed.
  if (!crypto::equal(crypto::base64(got->md5), md5)) {
    fs::remove(tmp, ec);
    return refuse(400, "BadDigest", "The body does not match Content-MD5.", "bad_digest");
  }
  std::lock_guard lk(mu);
  // The grant is looked up again because the lock was released while the body arrived. If the
  // grant has gone meanwhile, the received part is deleted and 404 returned.
  auto it = state.grants.find(grant);
  if (it == state.grants.end()) {
    fs::remove(tmp, ec);
    return refuse(404, "NoSuchUpload", "No such upload.", "no_such_upload");
  }
  // The part is stored under dataDir/direct with the grant as its name; the grant then records the
  // MD5 as its ETag and the SHA-256, both in hex.
  if (auto st = place(tmp, opt.dataDir / "direct" / grant); !st) return st;
  touch(Rec::Grant, grant);
  it->second.stored = true;
  it->second.etag = crypto::hex(got->md5);
  it->second.sha256 = crypto::hex(got->sha256);
  setHeader(c.res, "ETag", "\"" + it->second.etag + "\"");
  if (auto st = save(); !st) return st;
  c.res.status = 200;
  return {};
}

}  // namespace kestil::devserver
