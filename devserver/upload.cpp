// Upload sessions: capabilities, prepare, status, relay and direct parts,
// completion with whole-file verification, and previews.
#include <algorithm>
#include <cstdio>

#include "devserver/crypto.h"
#include "devserver/platform.h"
#include "devserver/receive_body.h"
#include "devserver/server_impl.h"
#include "devserver/text_formats.h"
#include "devserver/times.h"

namespace kestil::devserver {

namespace {

// Removes every leading and trailing double quote, so "\"abc\"" and "abc" compare equal as ETags.
std::string stripQuotes(std::string s) {
  while (!s.empty() && s.front() == '"') s.erase(s.begin());
  while (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

// The name must be a single path component of 1 to 255 bytes: no '/', '\\' or control bytes, and
// not "." or "..".
bool validName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

bool validMediaType(const std::string& t) {
  if (t.empty() || t.size() > 255) return false;
  for (unsigned char c : t)
    if (c < 0x20 || c >= 0x7f) return false;
  return t.find('/') != std::string::npos;
}

// Returns 0 for anything but a positive decimal of at most six digits without a leading zero, such
// as "", "01" or "1a". Callers reject 0 through their n < 1 check, and six digits keep std::stoi
// within int.
int partNumber(const std::string& text) {
  if (text.empty() || text.size() > 6 || text[0] == '0') return 0;
  for (char c : text)
    if (c < '0' || c > '9') return 0;
  return std::stoi(text);
}

}  // namespace

// Tries up to 16 random 12-character IDs and yields nullopt only if every one is taken; it reads
// state.files, so mu must be held.
std::optional<std::string> Server::Impl::newFileID() const {
  for (int i = 0; i < 16; ++i) {
    std::string id = crypto::randomAlnum(12);
    if (!state.files.contains(id)) return id;
  }
  return std::nullopt;
}

// Part numbers in the answer are 1-based, and a part's etag stays empty until that part is stored.
json Server::Impl::sessionJSON(const FileRec& f, const std::string& base) const {
  json parts = json::array();
  for (size_t i = 0; i < f.parts.size(); ++i) {
    const PartRec& p = f.parts[i];
    parts.push_back(json{{"partNumber", i + 1},
                         {"uploadUrl", base + "/api/upload/part/" + f.id + "/" + std::to_string(i + 1)},
                         {"etag", p.stored ? p.etag : ""},
                         {"completed", p.stored},
                         {"expectedSize", p.size}});
  }
  json j{{"id", f.id},
         {"expiresAt", f.expiresAt},
         {"mode", "multipart"},
         {"status", f.status},
         {"partSize", f.partSize},
         {"parts", parts},
         {"size", f.size}};
  // downloadUrl is added only for a verified file, and directUpload only while the upload can
  // still take parts and the flag allows it.
  if (f.status == "done") j["downloadUrl"] = base + "/d/" + f.id;
  if (state.flags.directUpload && f.status != "done") j["directUpload"] = true;
  return j;
}

// Gives a new record its storage key, receipt token and upload token and
// stores it (not yet saved); the answer is the session, the only place the
// token ever appears.
json Server::Impl::issueFile(FileRec& f, const std::string& base) {
  f.storeKey = crypto::randomAlnum(24);
  f.receiptToken = crypto::randomToken(24);
  std::string token = crypto::randomToken(32);
  f.tokenHash = hashToken(token);
  state.files[f.id] = f;
  touch(Rec::File, f.id);
  json j = sessionJSON(f, base);
  j["uploadToken"] = token;
  return j;
}

// Checks run in a fixed order: unknown ID (404), missing token (401), wrong token (403), expired
// and not done (410), then, with mustBeOpen, any status but "uploading" (409). The pointer refers
// into state.files, so callers keep mu held while using it.
base::Result<FileRec*> Server::Impl::uploadFor(Call& c, const std::string& id, bool mustBeOpen) {
  auto it = state.files.find(id);
  if (it == state.files.end()) return refuse(404, "not found", "上传任务不存在。", "upload_not_found");
  FileRec& f = it->second;
  std::string token = header(c.req, "Upload-Token");
  if (token.empty()) return refuse(401, "unauthorized", "缺少上传令牌。", "upload_token_required");
  if (!crypto::equal(hashToken(token), f.tokenHash))
    return refuse(403, "forbidden", "上传令牌无效。", "invalid_upload_token");
  // A finished file is never refused as expired here, and an expiresAt that does not parse counts
  // as not expired.
  auto expires = parseRFC3339(f.expiresAt);
  if (f.status != "done" && expires && *expires <= nowUnix())
    return refuse(410, "gone", "上传任务已过期。", "upload_expired");
  if (mustBeOpen && f.status != "uploading")
    return refuse(409, "conflict", "上传任务已在校验或已完成。", "upload_closed");
  return &f;
}

// ---- verification ----------------------------------------------------------------------

// Call with mu held.
void Server::Impl::startVerification(const std::string& id) {
  // Only queues the ID and wakes the worker; assembly itself runs in verifierLoop.
  verifyQueue.push_back(id);
  verifyWake.notify_one();
}

// One worker assembles files in turn, so nothing piles up and stop() has one
// thread to join.
void Server::Impl::verifierLoop() {
  std::unique_lock lk(mu);
  while (true) {
    // The predicate covers spurious wakeups. On stop the loop returns even when IDs are still
    // queued.
    verifyWake.wait(lk, [this] { return stopping.load() || !verifyQueue.empty(); });
    if (stopping) return;
    std::string id = std::move(verifyQueue.front());
    verifyQueue.pop_front();
    // mu is released while a file is assembled and mail is delivered, so requests and
    // settleVerification (which takes mu itself) can run, and it is retaken before the next wait.
    lk.unlock();
    verify(id);
    deliverMail();
    lk.lock();
  }
}

// Copies the parts into `to` in order while hashing them; returns the raw digest.
base::Result<std::string> Server::Impl::assemble(const FileRec& f, const fs::path& to) {
  base::Fd out = platform::createForWriting(to);
  if (!out) return base::fail("cannot create the object");
  crypto::Hasher sha(crypto::Hasher::Kind::SHA256);
  // A 1 MiB buffer (1 << 20 bytes); each chunk read is hashed before it is written.
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  for (size_t i = 0; i < f.parts.size(); ++i) {
    base::Fd in = platform::openForReading(partPath(f.storeKey, static_cast<int>(i + 1)));
    if (!in) return base::fail("part " + std::to_string(i + 1) + " is missing");
    int64_t n;
    while ((n = platform::readSome(in.get(), buf.data(), buf.size())) > 0) {
      sha.update(buf.data(), static_cast<size_t>(n));
      total += n;
      if (!writeAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), to))
        return base::fail("cannot write the object");
      // stopping is checked after every chunk so a large file does not delay stop(). The Cancelled
      // kind tells verify to leave the record untouched.
      if (stopping) return base::fail("stopped", base::ErrorKind::Cancelled);
    }
    if (n < 0) return base::fail("part " + std::to_string(i + 1) + " cannot be read");
  }
  // Catches parts that are all present but whose sizes do not add up to the planned size.
  if (total != f.size) return base::fail("the parts do not add up to the file size");
  return sha.finish();
}

// Assembles the parts into one object while hashing it, so the whole-file
// checksum is checked against the bytes that will actually be served.
void Server::Impl::verify(const std::string& id) {
  // The record is copied under mu and the long file work runs on the copy without the lock. The
  // status test also skips IDs that were removed or already settled.
  FileRec f;
  {
    std::lock_guard lk(mu);
    auto it = state.files.find(id);
    if (it == state.files.end() || it->second.status != "verifying") return;
    f = it->second;
  }
  fs::path tmp = tmpPath();
  auto digest = assemble(f, tmp);
  std::error_code ec;
  if (!digest && digest.error().is(base::ErrorKind::Cancelled)) {
    fs::remove(tmp, ec);
    return;  // picked up again at the next start
  }
  std::string error = digest ? "" : digest.error().message();
  // Texts are compared, not bytes: the computed digest is rendered as "sha256 <Base64>" and must
  // equal the checksum text the client sent.
  if (digest && checksumText(*digest) != f.checksum)
    error = "整文件 SHA-256 校验不通过：上传的数据与 checksum 不一致。";
  // value_or("") passes an empty digest on failure; settleVerification uses the digest only when
  // error is empty.
  settleVerification(id, tmp, digest.value_or(""), std::move(error));
}

// Records the verdict; the object is in place before the record says "done".
void Server::Impl::settleVerification(const std::string& id, const fs::path& tmp, const std::string& digest,
                                      std::string error) {
  std::lock_guard lk(mu);
  std::error_code ec;
  auto it = state.files.find(id);
  // The record may have been removed while assembly ran without the lock.
  if (it == state.files.end()) {
    fs::remove(tmp, ec);
    return;
  }
  FileRec& rec = it->second;
  touch(Rec::File, id);
  const std::string object = "obj_" + crypto::randomAlnum(24);
  // The object is placed under a fresh random name before the status changes, so a "done" record
  // always names a placed object.
  if (error.empty() && !place(tmp, objectPath(object))) error = "cannot store the verified object";
  if (!error.empty()) {
    fs::remove(tmp, ec);
    // A failed verification reopens the upload: the status goes back to "uploading" so parts can
    // be re-sent and completion retried. uploadStatus and awaitVerdict report verifyError.
    rec.status = "uploading";
    rec.verifyError = error;
  } else {
    std::string hexDigest = crypto::hex(digest);
    // The object's ETag is "k1-" plus the first 40 hex digits of the digest, in double quotes.
    state.objects[object] = {rec.size, hexDigest, "\"k1-" + hexDigest.substr(0, 40) + "\""};
    touch(Rec::Object, object);
    rec.object = object;
    rec.status = "done";
    rec.verifyError.clear();
    fs::remove_all(opt.dataDir / "parts" / rec.storeKey, ec);
    if (!rec.owner.empty()) {
      accountRec(rec.owner).uploadBytes += rec.size;
      addEvent(rec.owner, "upload-completed", rec.filename, rec.id);
      notifyEvent(rec.owner, rec.id, "upload-completed", rec.filename);
    }
  }
  // A failed save is only logged, because no caller receives a result. notify_all then wakes every
  // awaitVerdict waiter, whichever file it waits for.
  if (auto st = save(); !st) std::fprintf(stderr, "kestil-devserver: %s\n", st.error().message().c_str());
  verifyCv.notify_all();
}

// ---- sessions --------------------------------------------------------------------------

void Server::Impl::routeUpload() {
  // Capture groups in these patterns are read by the handlers as c.req.matches[1] (the upload ID)
  // and matches[2] (the part number).
  route(*api, Origin::API, "GET", "/api/upload/config", &Impl::uploadConfig);
  route(*api, Origin::API, "POST", "/api/upload/prepare", &Impl::uploadPrepare);
  route(*api, Origin::API, "GET", R"(/api/upload/status/([^/]+))", &Impl::uploadStatus);
  route(*api, Origin::API, "PUT", R"(/api/upload/part/([^/]+)/([^/]+))", &Impl::relayPart);
  route(*api, Origin::API, "POST", R"(/api/upload/direct/([^/]+)/parts/([^/]+))", &Impl::directPartAddress);
  route(*api, Origin::API, "POST", R"(/api/upload/direct/([^/]+)/parts/([^/]+)/complete)", &Impl::directPartComplete);
  route(*api, Origin::API, "POST", "/api/upload/complete", &Impl::uploadComplete);
  route(*api, Origin::API, "PUT", R"(/api/upload/thumbnail/([^/]+))", &Impl::uploadThumbnail);
}

Reply Server::Impl::uploadConfig(Call& c) {
  std::string filename = c.req.param("filename");
  std::string size = c.req.param("size");
  // Both query parameters are checked before mu is taken; size, when given, must be at most 19
  // decimal digits.
  if (filename.size() > 255) return invalid("filename is too long.", "invalid_field");
  if (!size.empty() && (size.size() > 19 || !allDigits(size)))
    return invalid("size must be a non-negative integer.", "invalid_field");
  std::lock_guard lk(mu);
  // An error from account() refuses the request; an empty optional means anonymous, which selects
  // the anonymous maximum file size below.
  auto who = account(c.req);
  if (!who) return base::fail(who.error());
  const Flags& fl = state.flags;
  json pipeline{{"supported", fl.pipelineSupported}};
  if (fl.requiresSourceChecksum) pipeline["requiresSourceChecksum"] = *fl.requiresSourceChecksum;
  return sendJSON(
      c, 200,
      json{{"multipartReadPipeline", pipeline},
           {"sharingPolicy", {{"anonymousHours", fl.anonymousHours}, {"registeredHours", fl.registeredHours}}},
           {"shareNotifications", {{"supported", fl.shareNotifications}}},
           {"directUpload", {{"supported", fl.directUpload}}},
           {"preferredPartSize", kDefaultPartSize},
           {"maxPartSize", kMaxPartSize},
           {"maxFileSize", *who ? fl.registeredMaxFileSize : fl.anonymousMaxFileSize},
           {"signedIn", who->has_value()}});
}

namespace {

// preferred stays 0 when the client states no preference.
struct PrepareRequest {
  FileRec file;  // filename, contentType, clientEncryption, sourceChecksum, size
  std::string expiresAt;
  int64_t preferred = 0;
};

base::Result<PrepareRequest> parsePrepare(const json& body) {
  PrepareRequest p;
  FileRec& f = p.file;
  std::string mode;
  auto st = Fields(body)
                .text("filename", f.filename, kRequired)
                .text("expiresAt", p.expiresAt)
                .text("clientEncryption", f.clientEncryption)
                .integer("size", f.size, kRequired)
                .text("contentType", f.contentType)
                .text("mode", mode, kRequired)
                .text("sourceChecksum", f.sourceChecksum)
                .integer("preferredPartSize", p.preferred)
                .status();
  if (!st) return base::fail(st.error());
  if (!validName(f.filename)) return invalid("文件名无效。", "invalid_filename");
  if (mode != "multipart") return invalid("mode must be \"multipart\".", "unsupported_mode");
  if (f.size < 1) return invalid("请选择非空的普通文件", "invalid_size");
  if (f.clientEncryption != "" && f.clientEncryption != "password-v1")
    return invalid("不支持的客户端加密格式", "unsupported_encryption");
  // The default media type is filled in before validation, so an absent contentType always passes.
  if (f.contentType.empty()) f.contentType = "application/octet-stream";
  if (!validMediaType(f.contentType)) return invalid("contentType is not a media type.", "invalid_content_type");
  if (p.preferred < 0 || p.preferred > kMaxPartSize)
    return invalid("preferredPartSize must be at most 64 MiB.", "invalid_part_size");
  // sourceChecksum is optional here but must have the exact checksum text form when given. Whether
  // it is required is decided later from the flags.
  if (!f.sourceChecksum.empty() && !parseChecksum(f.sourceChecksum))
    return invalid("sourceChecksum is not a SHA-256 checksum text.", "invalid_checksum");
  return p;
}

base::Status checkFileSize(const Flags& fl, bool registered, int64_t size) {
  // Anonymous callers are also told the registered limit, so signing in is offered as the way to a
  // larger file.
  if (!registered && size > fl.anonymousMaxFileSize)
    return refuse(413, "file too large",
                  "文件大小超出限制：当前 " + sizeText(size) + "，最多允许 " + sizeText(fl.anonymousMaxFileSize) +
                      "。注册/登录后可上传更大的文件，单文件最多 " + sizeText(fl.registeredMaxFileSize) +
                      "。请点击“登录”或输入“注册”。",
                  "file_too_large");
  if (registered && size > fl.registeredMaxFileSize)
    return refuse(413, "file too large",
                  "文件大小超出限制：当前 " + sizeText(size) + "，最多允许 " + sizeText(fl.registeredMaxFileSize) + "。",
                  "file_too_large");
  return {};
}

// The part size the session uses: a flag's, else the client's preference kept
// within 1..64 MiB, grown when the file would need too many parts.
base::Result<int64_t> sessionPartSize(const Flags& fl, int64_t preferred, int64_t size) {
  // A part size set by the flags is used as given; only a client or default size is clamped, so a
  // preferred size below MiB is raised to MiB.
  int64_t partSize = fl.partSize > 0 ? fl.partSize : (preferred > 0 ? preferred : kDefaultPartSize);
  if (fl.partSize == 0) partSize = std::clamp<int64_t>(partSize, MiB, kMaxPartSize);
  // The part count is a ceiling division: 10 MiB with 4 MiB parts needs (10+4-1)/4 = 3. Above
  // kMaxParts the size becomes ceil(size / kMaxParts), and the file is refused only if that size
  // exceeds kMaxPartSize.
  if ((size + partSize - 1) / partSize > kMaxParts) {
    partSize = (size + kMaxParts - 1) / kMaxParts;
    if (partSize > kMaxPartSize) return refuse(413, "file too large", "文件超出分块上传的上限。", "too_many_parts");
  }
  return partSize;
}

}  // namespace

Reply Server::Impl::uploadPrepare(Call& c) {
  // The body is read and parsed before mu is taken, so a slow client does not hold up other
  // requests.
  auto body = readJSON(c);
  if (!body) return base::fail(body.error());
  auto req = parsePrepare(*body);
  if (!req) return base::fail(req.error());
  FileRec& f = req->file;
  std::lock_guard lk(mu);
  auto who = account(c.req);
  if (!who) return base::fail(who.error());
  const Flags& fl = state.flags;
  // A source checksum is required when the pipeline is unsupported, and also when
  // requiresSourceChecksum is unset, because value_or defaults to true.
  bool needChecksum = !fl.pipelineSupported || fl.requiresSourceChecksum.value_or(true);
  if (needChecksum && f.sourceChecksum.empty())
    return invalid("此服务器需要在准备上传时提供 sourceChecksum。", "source_checksum_required");
  if (auto st = checkFileSize(fl, who->has_value(), f.size); !st) return st;
  auto expires = shareExpiry(fl, who->has_value(), req->expiresAt);
  if (!expires) return base::fail(expires.error());
  // Anonymous uploads get an empty owner, which also keeps them out of reuseStored.
  f.owner = who->value_or("");
  f.expiresAt = rfc3339(*expires);
  f.createdAt = rfc3339(nowUnix());
  const std::string base = baseURL(c.req);
  // Reuse is tried before a part size is chosen. A matching stored file is answered at once with
  // 200 and a new link, while a new session answers 201.
  if (auto reused = reuseStored(f, base)) return commit(c, 200, *reused);
  auto partSize = sessionPartSize(fl, req->preferred, f.size);
  if (!partSize) return base::fail(partSize.error());
  auto id = newFileID();
  if (!id) return refuse(500, "internal error", "Cannot allocate a file ID.", "internal");
  f.id = *id;
  f.partSize = *partSize;
  // Parts are cut at the part size with a shorter last part: 10 MiB with 4 MiB parts gives 4, 4
  // and 2 MiB. Since size is at least 1, there is at least one part.
  for (int64_t off = 0; off < f.size; off += *partSize) f.parts.push_back({std::min(*partSize, f.size - off)});
  return commit(c, 201, issueFile(f, base));
}

// The same content already stored for this account becomes a new link at once.
std::optional<json> Server::Impl::reuseStored(const FileRec& wanted, const std::string& base) {
  // A match needs the same owner, a verified checksum equal to the new sourceChecksum, the same
  // size and the same encryption; the first match in map order is used.
  if (wanted.owner.empty() || wanted.sourceChecksum.empty()) return std::nullopt;
  for (const auto& [oid, other] : state.files) {
    if (other.owner != wanted.owner || other.status != "done" || other.checksum != wanted.sourceChecksum ||
        other.size != wanted.size || other.clientEncryption != wanted.clientEncryption)
      continue;
    auto id = newFileID();
    // On failure, nullopt sends uploadPrepare on to a normal session, whose own ID allocation then
    // reports the problem.
    if (!id) return std::nullopt;
    // The copy shares the other file's object and part layout and starts as "done", but keeps its
    // own ID, tokens, owner and expiry.
    FileRec f = wanted;
    f.id = *id;
    f.checksum = wanted.sourceChecksum;
    f.partSize = other.partSize;
    f.parts = other.parts;
    f.status = "done";
    f.object = other.object;
    json j = issueFile(f, base);
    j["reused"] = true;
    return j;
  }
  return std::nullopt;
}

Reply Server::Impl::uploadStatus(Call& c) {
  std::lock_guard lk(mu);
  // mustBeOpen is false, so a verifying or finished upload can still be queried.
  auto f = uploadFor(c, c.req.matches[1], false);
  if (!f) return base::fail(f.error());
  json j = sessionJSON(**f, baseURL(c.req));
  if (!(*f)->verifyError.empty()) j["verificationError"] = (*f)->verifyError;
  return sendJSON(c, 200, j);
}

// ---- parts -----------------------------------------------------------------------------

// Relay part upload: the body streams to a temporary file while it is hashed,
// and only a part whose SHA-256 matches "Upload-Checksum" is kept.
Reply Server::Impl::relayPart(Call& c) {
  const std::string id = c.req.matches[1];
  const int n = partNumber(c.req.matches[2]);
  int64_t expected = 0;
  std::string storeKey;
  std::optional<std::string> want;
  {
    // Token, part number and checksum header are checked under mu. The expected size and storage
    // key are copied out so the body can be received without the lock.
    std::lock_guard lk(mu);
    auto f = uploadFor(c, id, true);
    if (!f) return base::fail(f.error());
    if (n < 1 || n > static_cast<int>((*f)->parts.size())) return invalid("分块编号不正确。", "invalid_part_number");
    std::string checksum = header(c.req, "Upload-Checksum");
    if (checksum.empty()) return invalid("缺少 Upload-Checksum。", "checksum_required");
    want = parseChecksum(checksum);
    if (!want) return invalid("Upload-Checksum 格式不正确。", "invalid_checksum");
    expected = (*f)->parts[static_cast<size_t>(n - 1)].size;
    storeKey = (*f)->storeKey;
  }
  fs::path tmp = tmpPath();
  auto got = receiveBody(c, tmp, expected, false);
  if (!got) return base::fail(got.error());
  std::error_code ec;
  if (!crypto::equal(got->sha256, *want)) {
    fs::remove(tmp, ec);
    return refuse(400, "checksum mismatch", "分块内容与 Upload-Checksum 不一致。", "checksum_mismatch");
  }
  std::lock_guard lk(mu);
  auto it = state.files.find(id);
  // While the body was received, the session may have moved to verification or been removed, so
  // its status is checked again before the part is kept.
  if (it == state.files.end() || it->second.status != "uploading") {
    fs::remove(tmp, ec);
    return refuse(409, "conflict", "上传任务已在校验或已完成。", "upload_closed");
  }
  if (auto st = place(tmp, partPath(storeKey, n)); !st) return st;
  touch(Rec::File, id);
  // Storing a part again replaces its hash and ETag; the ETag is the first 32 hex digits of the
  // part's SHA-256.
  PartRec& p = it->second.parts[static_cast<size_t>(n - 1)];
  p.stored = true;
  p.sha256 = crypto::hex(got->sha256);
  p.etag = p.sha256.substr(0, 32);
  setHeader(c.res, "ETag", "\"" + p.etag + "\"");
  return commit(c, 200, json{{"partNumber", n}, {"etag", p.etag}});
}

Reply Server::Impl::directPartAddress(Call& c) {
  auto body = readJSON(c);
  if (!body) return base::fail(body.error());
  std::lock_guard lk(mu);
  // The flag is checked before the token, so a server without direct upload answers 404 for every
  // session.
  if (!state.flags.directUpload) return refuse(404, "not found", "此服务器未开启直传。", "direct_upload_disabled");
  auto f = uploadFor(c, c.req.matches[1], true);
  if (!f) return base::fail(f.error());
  int n = partNumber(c.req.matches[2]);
  if (n < 1 || n > static_cast<int>((*f)->parts.size())) return invalid("分块编号不正确。", "invalid_part_number");
  std::string checksum, md5;
  if (auto st = Fields(*body).text("checksum", checksum, kRequired).text("md5", md5, kRequired).status(); !st)
    return st;
  auto sha = parseChecksum(checksum);
  if (!sha) return invalid("checksum 格式不正确。", "invalid_checksum");
  auto md5raw = crypto::unbase64(md5);
  // md5 must decode to the 16 bytes of an MD5 digest. It is kept with the grant and returned as
  // the Content-MD5 header the client must send.
  if (!md5raw || md5raw->size() != 16) return invalid("md5 必须是 16 字节摘要的 Base64。", "invalid_md5");
  const PartRec& p = (*f)->parts[static_cast<size_t>(n - 1)];
  // A part already stored with the same SHA-256 is reported as completed, and no grant is issued.
  if (p.stored && p.sha256 == crypto::hex(*sha))
    return sendJSON(c, 200, json{{"Completed", true}, {"ETag", "\"" + p.etag + "\""}});
  // Each call issues a new random grant that lasts directURLTTLSeconds; earlier grants for the
  // part stay until directPartComplete removes them.
  std::string grant = crypto::randomAlnum(32);
  int64_t expires = nowUnix() + state.flags.directURLTTLSeconds;
  state.grants[grant] = {(*f)->id, n, md5, p.size, expires, false, "", ""};
  touch(Rec::Grant, grant);
  std::string path = "/u/" + grant;
  // The URL carries the expiry and the signature from signStorage over the method, path and
  // expiry.
  std::string url = ends.storageURL + path + "?X-Kestil-Expires=" + std::to_string(expires) +
                    "&X-Kestil-Signature=" + signStorage("PUT", path, expires);
  return commit(c, 200,
                json{{"URL", url},
                     {"Origin", ends.storageURL},
                     {"ETag", ""},
                     {"Completed", false},
                     {"Headers", {{"Content-MD5", md5}, {"Content-Type", "application/octet-stream"}}}});
}

Reply Server::Impl::directPartComplete(Call& c) {
  auto body = readJSON(c);
  if (!body) return base::fail(body.error());
  std::string checksum;
  if (auto st = Fields(*body).text("checksum", checksum, kRequired).status(); !st) return st;
  auto sha = parseChecksum(checksum);
  if (!sha) return invalid("checksum 格式不正确。", "invalid_checksum");
  std::lock_guard lk(mu);
  auto f = uploadFor(c, c.req.matches[1], true);
  if (!f) return base::fail(f.error());
  int n = partNumber(c.req.matches[2]);
  if (n < 1 || n > static_cast<int>((*f)->parts.size())) return invalid("分块编号不正确。", "invalid_part_number");
  // The newest stored grant for this part wins; older ones are dropped.
  std::string chosen;
  // Only grants whose upload has reached storage count. Of several, the last one met in map
  // iteration order is kept.
  for (const auto& [gid, g] : state.grants)
    if (g.fileId == (*f)->id && g.part == n && g.stored) chosen = gid;
  if (chosen.empty()) return refuse(409, "conflict", "对象存储尚未收到这个分块。", "part_not_in_storage");
  GrantRec g = state.grants[chosen];
  if (g.sha256 != crypto::hex(*sha))
    return refuse(400, "checksum mismatch", "对象存储中的分块与 checksum 不一致。", "checksum_mismatch");
  // The chosen grant's hash must match the client's checksum before its stored file is placed as
  // the part.
  if (auto st = place(opt.dataDir / "direct" / chosen, partPath((*f)->storeKey, n)); !st) return st;
  std::error_code ec;
  // Every grant for this part is then erased, with touch called for each. Stored files of the
  // other grants are deleted; the chosen one's file has already been placed.
  for (auto it = state.grants.begin(); it != state.grants.end();) {
    if (it->second.fileId != (*f)->id || it->second.part != n) {
      ++it;
      continue;
    }
    if (it->second.stored && it->first != chosen) fs::remove(opt.dataDir / "direct" / it->first, ec);
    touch(Rec::Grant, it->first);
    it = state.grants.erase(it);
  }
  touch(Rec::File, (*f)->id);
  PartRec& p = (*f)->parts[static_cast<size_t>(n - 1)];
  p.stored = true;
  p.sha256 = g.sha256;
  p.etag = g.etag;
  return commit(c, 200, json{{"ETag", "\"" + p.etag + "\""}});
}

// ---- completion ------------------------------------------------------------------------

Reply Server::Impl::uploadComplete(Call& c) {
  auto body = readJSON(c);
  if (!body) return base::fail(body.error());
  std::string id, checksum;
  bool progress = false;
  auto st = Fields(*body)
                .text("id", id, kRequired)
                .text("checksum", checksum, kRequired)
                .flag("verificationProgress", progress)
                .status();
  if (!st) return st;
  auto partsIt = body->find("parts");
  if (partsIt == body->end() || !partsIt->is_array())
    return invalid("Field \"parts\" must be a list.", "invalid_field");
  if (!parseChecksum(checksum)) return invalid("checksum 格式不正确。", "invalid_checksum");
  // unique_lock is needed because awaitVerdict waits on verifyCv, which releases and retakes mu.
  std::unique_lock lk(mu);
  auto f = uploadFor(c, id, false);
  if (!f) return base::fail(f.error());
  // Repeating the call is harmless: an open session is closed and queued, a verifying one with the
  // same checksum just waits again, and a finished one reports done. Only a different checksum
  // during verification is refused.
  if ((*f)->status == "uploading") {
    if (auto closed = closeUpload(c, **f, *partsIt, checksum); !closed) return closed;
  } else if ((*f)->status == "verifying" && (*f)->checksum != checksum) {
    return refuse(409, "conflict", "上传任务正在以另一个 checksum 校验。", "checksum_conflict");
  }
  return awaitVerdict(c, lk, id, progress);
}

// Checks the client's part list against the stored parts and starts the
// whole-file verification (call with mu held).
Reply Server::Impl::closeUpload(Call&, FileRec& f, const json& list, const std::string& checksum) {
  // The list must name every part in order, with partNumber i+1 and the stored ETag; surrounding
  // quotes are stripped before comparing.
  if (list.size() != f.parts.size())
    return invalid("分块列表应有 " + std::to_string(f.parts.size()) + " 项。", "part_count_mismatch");
  for (size_t i = 0; i < list.size(); ++i) {
    int64_t number = 0;
    std::string etag;
    if (!list[i].is_object()) return invalid("Field \"parts\" must list objects.", "invalid_field");
    auto st = Fields(list[i]).integer("partNumber", number, kRequired).text("etag", etag, kRequired).status();
    if (!st) return st;
    if (number != static_cast<int64_t>(i + 1)) return invalid("分块列表顺序不正确。", "invalid_part_number");
    const PartRec& p = f.parts[i];
    if (!p.stored) return refuse(409, "conflict", "分块 " + std::to_string(i + 1) + " 尚未上传。", "part_missing");
    if (stripQuotes(etag) != p.etag)
      return invalid("分块 " + std::to_string(i + 1) + " 的 ETag 不正确。", "etag_mismatch");
  }
  // A sourceChecksum given at prepare time binds completion to that same text.
  if (!f.sourceChecksum.empty() && f.sourceChecksum != checksum)
    return refuse(400, "checksum mismatch", "checksum 与准备上传时的 sourceChecksum 不一致。", "checksum_mismatch");
  touch(Rec::File, f.id);
  f.status = "verifying";
  f.checksum = checksum;
  f.verifyError.clear();
  // pendingPolls restarts at 0 so each completion gets its own forced "pending" answers.
  f.pendingPolls = 0;
  // The "verifying" status is saved before the worker is woken, and verify only assembles records
  // in that status.
  if (auto st = save(); !st) return st;
  startVerification(f.id);
  return {};
}

Reply Server::Impl::awaitVerdict(Call& c, std::unique_lock<std::mutex>& lk, const std::string& id, bool progress) {
  FileRec& f = state.files.at(id);
  // Large files (or any file, by flag) report "pending" for their first polls
  // even when assembly is quick, so clients exercise their polling loop here.
  int wanted = state.flags.verificationPendingPolls >= 0 ? state.flags.verificationPendingPolls
                                                         : (f.size >= 64 * MiB ? 2 : 0);
  // Example: with the flag negative, a 100 MiB file polled with verificationProgress answers
  // "pending" at once twice. From the third poll it waits up to 5 seconds.
  if (progress && f.status != "uploading" && f.pendingPolls < wanted) {
    ++f.pendingPolls;
    touch(Rec::File, f.id);
    return sendJSON(c, 200, json{{"status", "verifying"}, {"verificationPending", true}, {"id", f.id}});
  }
  // Then the verdict: awaited in full without progress, briefly with it, so a
  // quick verification is not held up by a needless poll.
  auto decided = [&] {
    auto it = state.files.find(id);
    return stopping || it == state.files.end() || it->second.status != "verifying";
  };
  // Both waits release mu until notified. decided also ends the wait when the server stops or the
  // record disappears.
  if (progress) verifyCv.wait_for(lk, std::chrono::seconds(5), decided);
  else verifyCv.wait(lk, decided);
  auto it = state.files.find(id);
  if (it == state.files.end()) return refuse(404, "not found", "上传任务不存在。", "upload_not_found");
  const FileRec& rec = it->second;
  if (rec.status == "done")
    return sendJSON(c, 200, json{{"status", "done"}, {"verificationPending", false}, {"id", rec.id},
                                 {"downloadUrl", baseURL(c.req) + "/d/" + rec.id}});
  // A failed verification has set the status back to "uploading", so this answers 422 with the
  // recorded error.
  if (rec.status == "uploading")
    return refuse(422, "verification failed", rec.verifyError.empty() ? "上传未完成。" : rec.verifyError,
                  "checksum_mismatch");
  // Reached when the 5-second wait ends before a verdict, or when stopping; the client polls
  // again.
  return sendJSON(c, 200, json{{"status", "verifying"}, {"verificationPending", true}, {"id", rec.id}});
}

// ---- previews --------------------------------------------------------------------------

namespace {

// Who may attach a preview: the holder of the upload token, or the owner.
base::Status mayAttachPreview(const Server::Impl& d, const http::Request& req, const FileRec& f) {
  bool allowed = false;
  std::string token = header(req, "Upload-Token");
  // When an Upload-Token header is present, it alone decides, even if it is wrong. Without it, the
  // signed-in account must equal a non-empty owner.
  if (!token.empty()) {
    allowed = crypto::equal(hashToken(token), f.tokenHash);
  } else {
    auto who = d.account(req);
    allowed = who && *who && !f.owner.empty() && **who == f.owner;
  }
  if (!allowed) return refuse(403, "forbidden", "上传令牌无效。", "invalid_upload_token");
  if (f.status != "done") return refuse(409, "conflict", "文件尚未上传完成。", "not_ready");
  if (f.clientEncryption != "") return refuse(409, "conflict", "加密文件不接受预览图。", "encrypted");
  return {};
}

}  // namespace

Reply Server::Impl::uploadThumbnail(Call& c) {
  const std::string id = c.req.matches[1];
  {
    std::lock_guard lk(mu);
    auto it = state.files.find(id);
    if (it == state.files.end()) return refuse(404, "not found", "文件不存在。", "file_not_found");
    // Permission and readiness are checked under mu; the lock is released while the body is read
    // and written.
    if (auto st = mayAttachPreview(*this, c.req, it->second); !st) return st;
  }
  if (header(c.req, "Content-Type") != "image/jpeg")
    return refuse(415, "unsupported media type", "预览图必须是 image/jpeg。", "unsupported_media_type");
  // The body is capped at 256 KiB, and its first two bytes must be FF D8, the JPEG start-of-image
  // marker.
  auto body = readBody(c, 256 * 1024);
  if (!body) return base::fail(body.error());
  if (body->size() < 4 || static_cast<unsigned char>((*body)[0]) != 0xFF ||
      static_cast<unsigned char>((*body)[1]) != 0xD8)
    return invalid("预览图不是 JPEG。", "invalid_jpeg");
  const std::string object = "thumb_" + crypto::randomAlnum(24);
  fs::path tmp = tmpPath();
  {
    base::Fd fd = platform::createForWriting(tmp);
    if (!fd || !writeAll(fd.get(), *body, tmp))
      return refuse(500, "storage failure", "The preview cannot be stored.", "storage_failure");
  }
  std::lock_guard lk(mu);
  std::error_code ec;
  // The file is looked up again after relocking, since it may have been removed meanwhile.
  auto it = state.files.find(id);
  if (it == state.files.end()) {
    fs::remove(tmp, ec);
    return refuse(404, "not found", "文件不存在。", "file_not_found");
  }
  if (auto st = place(tmp, objectPath(object)); !st) return st;
  // The new preview is placed before the old object is removed, so the record never names a
  // missing preview.
  if (!it->second.thumbnail.empty()) fs::remove(objectPath(it->second.thumbnail), ec);
  it->second.thumbnail = object;
  touch(Rec::File, id);
  if (auto st = save(); !st) return st;
  c.res.status = 204;
  return {};
}

}  // namespace kestil::devserver
