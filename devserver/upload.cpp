// Upload sessions: capabilities, prepare, status, relay and direct parts,
// completion with whole-file verification, and previews.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "devserver/crypto.h"
#include "devserver/internal.h"

namespace kestil::devserver {

namespace {

std::string stripQuotes(std::string s) {
  while (!s.empty() && s.front() == '"') s.erase(s.begin());
  while (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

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

int partNumber(const std::string& text) {
  if (text.empty() || text.size() > 6 || text[0] == '0') return 0;
  for (char c : text)
    if (c < '0' || c > '9') return 0;
  return std::stoi(text);
}

}  // namespace

std::optional<std::string> Server::Impl::newFileID() const {
  for (int i = 0; i < 16; ++i) {
    std::string id = crypto::randomAlnum(12);
    if (!state.files.contains(id)) return id;
  }
  return std::nullopt;
}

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
  if (f.status == "done") j["downloadUrl"] = base + "/d/" + f.id;
  if (state.flags.directUpload && f.status != "done") j["directUpload"] = true;
  return j;
}

FileRec* Server::Impl::uploadFor(Call& c, const std::string& id, bool mustBeOpen) {
  auto it = state.files.find(id);
  if (it == state.files.end()) {
    sendError(c, 404, "not found", "上传任务不存在。", "upload_not_found");
    return nullptr;
  }
  FileRec& f = it->second;
  std::string token = header(c.req, "Upload-Token");
  if (token.empty()) {
    sendError(c, 401, "unauthorized", "缺少上传令牌。", "upload_token_required");
    return nullptr;
  }
  if (!crypto::equal(hashToken(token), f.tokenHash)) {
    sendError(c, 403, "forbidden", "上传令牌无效。", "invalid_upload_token");
    return nullptr;
  }
  auto expires = parseRFC3339(f.expiresAt);
  if (f.status != "done" && expires && *expires <= nowUnix()) {
    sendError(c, 410, "gone", "上传任务已过期。", "upload_expired");
    return nullptr;
  }
  if (mustBeOpen && f.status != "uploading") {
    sendError(c, 409, "conflict", "上传任务已在校验或已完成。", "upload_closed");
    return nullptr;
  }
  return &f;
}

void Server::Impl::startVerification(const std::string& id) {
  std::lock_guard lk(workersMu);
  workers.emplace_back([this, id] { verify(id); });
}

// Assembles the parts into one object while hashing it, so the whole-file
// checksum is checked against the bytes that will actually be served.
void Server::Impl::verify(const std::string& id) {
  FileRec f;
  {
    std::lock_guard lk(mu);
    auto it = state.files.find(id);
    if (it == state.files.end() || it->second.status != "verifying") return;
    f = it->second;
  }
  std::string object = "obj_" + crypto::randomAlnum(24);
  fs::path tmp = tmpPath();
  std::string error;
  crypto::Hasher sha(crypto::Hasher::Kind::SHA256);
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) error = "cannot create the object";
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  for (size_t i = 0; error.empty() && i < f.parts.size(); ++i) {
    int in = ::open(partPath(f.storeKey, static_cast<int>(i + 1)).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      error = "part " + std::to_string(i + 1) + " is missing";
      break;
    }
    ssize_t n;
    while ((n = ::read(in, buf.data(), buf.size())) > 0) {
      sha.update(buf.data(), static_cast<size_t>(n));
      total += n;
      if (::write(out, buf.data(), static_cast<size_t>(n)) != n) {
        error = "cannot write the object";
        break;
      }
      if (stopping) {
        error = "stopped";
        break;
      }
    }
    ::close(in);
  }
  if (out >= 0) ::close(out);
  std::string digest = sha.finish();
  if (error.empty() && total != f.size) error = "the parts do not add up to the file size";
  if (error.empty() && checksumText(digest) != f.checksum)
    error = "整文件 SHA-256 校验不通过：上传的数据与 checksum 不一致。";

  std::lock_guard lk(mu);
  auto it = state.files.find(id);
  if (error == "stopped" || it == state.files.end()) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return;  // picked up again at the next start
  }
  FileRec& rec = it->second;
  if (!error.empty()) {
    std::error_code ec;
    fs::remove(tmp, ec);
    rec.status = "uploading";
    rec.verifyError = error;
  } else {
    std::error_code ec;
    fs::rename(tmp, objectPath(object), ec);
    std::string hexDigest = crypto::hex(digest);
    state.objects[object] = {rec.size, hexDigest, "\"k1-" + hexDigest.substr(0, 40) + "\""};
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
  save();
  verifyCv.notify_all();
}

void Server::Impl::routeUpload() {
  route(*api, Origin::API, "GET", "/api/upload/config", [this](Call& c) {
    std::string filename = c.req.get_param_value("filename");
    std::string sizeText = c.req.get_param_value("size");
    if (filename.size() > 255)
      return sendError(c, 400, "invalid request", "filename is too long.", "invalid_field");
    if (!sizeText.empty() && (sizeText.size() > 19 || !std::all_of(sizeText.begin(), sizeText.end(), ::isdigit)))
      return sendError(c, 400, "invalid request", "size must be a non-negative integer.", "invalid_field");
    std::lock_guard lk(mu);
    bool bad = false;
    auto who = account(c.req, &bad);
    if (bad) return sendError(c, 401, "unauthorized", "API Key 无效。", "invalid_api_key");
    const Flags& fl = state.flags;
    json pipeline{{"supported", fl.pipelineSupported}};
    if (fl.requiresSourceChecksum) pipeline["requiresSourceChecksum"] = *fl.requiresSourceChecksum;
    sendJSON(c, 200,
             json{{"multipartReadPipeline", pipeline},
                  {"sharingPolicy", {{"anonymousHours", fl.anonymousHours}, {"registeredHours", fl.registeredHours}}},
                  {"shareNotifications", {{"supported", fl.shareNotifications}}},
                  {"directUpload", {{"supported", fl.directUpload}}},
                  {"preferredPartSize", kDefaultPartSize},
                  {"maxPartSize", kMaxPartSize},
                  {"maxFileSize", who ? fl.registeredMaxFileSize : fl.anonymousMaxFileSize},
                  {"signedIn", who.has_value()}});
  });

  route(*api, Origin::API, "POST", "/api/upload/prepare", [this](Call& c) {
    APIError err;
    auto body = readJSON(c, &err);
    std::string filename, expiresAt, encryption, contentType, mode, sourceChecksum;
    int64_t size = 0, preferred = 0;
    if (!body || !getString(*body, "filename", filename, &err, true) ||
        !getString(*body, "expiresAt", expiresAt, &err, false) ||
        !getString(*body, "clientEncryption", encryption, &err, false) ||
        !getInt(*body, "size", size, &err, true) || !getString(*body, "contentType", contentType, &err, false) ||
        !getString(*body, "mode", mode, &err, true) ||
        !getString(*body, "sourceChecksum", sourceChecksum, &err, false) ||
        !getInt(*body, "preferredPartSize", preferred, &err, false))
      return sendError(c, err);
    if (!validName(filename))
      return sendError(c, 400, "invalid request", "文件名无效。", "invalid_filename");
    if (mode != "multipart")
      return sendError(c, 400, "invalid request", "mode must be \"multipart\".", "unsupported_mode");
    if (size < 1) return sendError(c, 400, "invalid request", "请选择非空的普通文件", "invalid_size");
    if (encryption != "" && encryption != "password-v1")
      return sendError(c, 400, "invalid request", "不支持的客户端加密格式", "unsupported_encryption");
    if (contentType.empty()) contentType = "application/octet-stream";
    if (!validMediaType(contentType))
      return sendError(c, 400, "invalid request", "contentType is not a media type.", "invalid_content_type");
    if (preferred < 0 || preferred > kMaxPartSize)
      return sendError(c, 400, "invalid request", "preferredPartSize must be at most 64 MiB.", "invalid_part_size");
    if (!sourceChecksum.empty() && !parseChecksum(sourceChecksum))
      return sendError(c, 400, "invalid request", "sourceChecksum is not a SHA-256 checksum text.",
                       "invalid_checksum");

    std::lock_guard lk(mu);
    bool bad = false;
    auto who = account(c.req, &bad);
    if (bad) return sendError(c, 401, "unauthorized", "API Key 无效。", "invalid_api_key");
    const Flags& fl = state.flags;
    bool needChecksum = !fl.pipelineSupported || fl.requiresSourceChecksum.value_or(true);
    if (needChecksum && sourceChecksum.empty())
      return sendError(c, 400, "invalid request", "此服务器需要在准备上传时提供 sourceChecksum。",
                       "source_checksum_required");
    if (!who && size > fl.anonymousMaxFileSize) {
      return sendError(c, 413, "file too large",
                       "文件大小超出限制：当前 " + sizeText(size) + "，最多允许 " + sizeText(fl.anonymousMaxFileSize) +
                           "。注册/登录后可上传更大的文件，单文件最多 " + sizeText(fl.registeredMaxFileSize) +
                           "。请点击“登录”或输入“注册”。",
                       "file_too_large");
    }
    if (who && size > fl.registeredMaxFileSize) {
      return sendError(c, 413, "file too large",
                       "文件大小超出限制：当前 " + sizeText(size) + "，最多允许 " +
                           sizeText(fl.registeredMaxFileSize) + "。",
                       "file_too_large");
    }
    const int64_t now = nowUnix();
    APIError expiryErr;
    auto expiry = shareExpiry(fl, who.has_value(), expiresAt, &expiryErr);
    if (!expiry) return sendError(c, expiryErr);
    int64_t expires = *expiry;
    const std::string base = baseURL(c.req);
    // Gives a new record its storage key, receipt token and upload token,
    // stores it and answers with the session; the token exists only in the answer.
    auto issueFile = [&](FileRec& f) {
      f.storeKey = crypto::randomAlnum(24);
      f.receiptToken = crypto::randomToken(24);
      std::string token = crypto::randomToken(32);
      f.tokenHash = hashToken(token);
      state.files[f.id] = f;
      save();
      json j = sessionJSON(f, base);
      j["uploadToken"] = token;
      return j;
    };

    // The same content already stored for this account becomes a new link at once.
    if (who && !sourceChecksum.empty()) {
      for (const auto& [oid, other] : state.files) {
        if (other.owner != *who || other.status != "done" || other.checksum != sourceChecksum ||
            other.size != size || other.clientEncryption != encryption)
          continue;
        auto id = newFileID();
        if (!id) break;
        FileRec f;
        f.id = *id;
        f.owner = *who;
        f.filename = filename;
        f.contentType = contentType;
        f.clientEncryption = encryption;
        f.expiresAt = rfc3339(expires);
        f.createdAt = rfc3339(now);
        f.sourceChecksum = f.checksum = sourceChecksum;
        f.size = size;
        f.partSize = other.partSize;
        f.parts = other.parts;
        f.status = "done";
        f.object = other.object;
        json j = issueFile(f);
        j["reused"] = true;
        return sendJSON(c, 200, j);
      }
    }

    int64_t partSize = fl.partSize > 0 ? fl.partSize : (preferred > 0 ? preferred : kDefaultPartSize);
    if (fl.partSize == 0) partSize = std::clamp<int64_t>(partSize, MiB, kMaxPartSize);
    if ((size + partSize - 1) / partSize > kMaxParts) {
      partSize = (size + kMaxParts - 1) / kMaxParts;
      if (partSize > kMaxPartSize)
        return sendError(c, 413, "file too large", "文件超出分块上传的上限。", "too_many_parts");
    }
    auto id = newFileID();
    if (!id) return sendError(c, 500, "internal error", "Cannot allocate a file ID.", "internal");
    FileRec f;
    f.id = *id;
    f.owner = who.value_or("");
    f.filename = filename;
    f.contentType = contentType;
    f.clientEncryption = encryption;
    f.expiresAt = rfc3339(expires);
    f.createdAt = rfc3339(now);
    f.sourceChecksum = sourceChecksum;
    f.size = size;
    f.partSize = partSize;
    for (int64_t off = 0; off < size; off += partSize) f.parts.push_back({std::min(partSize, size - off)});
    sendJSON(c, 201, issueFile(f));
  });

  route(*api, Origin::API, "GET", R"(/api/upload/status/([^/]+))", [this](Call& c) {
    std::lock_guard lk(mu);
    FileRec* f = uploadFor(c, c.req.matches[1], false);
    if (!f) return;
    json j = sessionJSON(*f, baseURL(c.req));
    if (!f->verifyError.empty()) j["verificationError"] = f->verifyError;
    sendJSON(c, 200, j);
  });

  // Relay part upload: the body streams to a temporary file while it is hashed,
  // and only a part whose SHA-256 matches "Upload-Checksum" is kept.
  route(*api, Origin::API, "PUT", R"(/api/upload/part/([^/]+)/([^/]+))", [this](Call& c) {
    std::string id = c.req.matches[1];
    int n = partNumber(c.req.matches[2]);
    int64_t expected = 0;
    std::string storeKey;
    std::optional<std::string> want;
    {
      std::lock_guard lk(mu);
      FileRec* f = uploadFor(c, id, true);
      if (!f) return;
      if (n < 1 || n > static_cast<int>(f->parts.size()))
        return sendError(c, 400, "invalid request", "分块编号不正确。", "invalid_part_number");
      std::string checksum = header(c.req, "Upload-Checksum");
      if (checksum.empty())
        return sendError(c, 400, "invalid request", "缺少 Upload-Checksum。", "checksum_required");
      want = parseChecksum(checksum);
      if (!want)
        return sendError(c, 400, "invalid request", "Upload-Checksum 格式不正确。", "invalid_checksum");
      expected = f->parts[static_cast<size_t>(n - 1)].size;
      storeKey = f->storeKey;
    }
    fs::path tmp = tmpPath();
    Received got;
    APIError err;
    if (!receiveBody(c, tmp, expected, false, got, &err)) return sendError(c, err);
    std::error_code ec;
    if (!crypto::equal(got.sha256, *want)) {
      fs::remove(tmp, ec);
      return sendError(c, 400, "checksum mismatch", "分块内容与 Upload-Checksum 不一致。", "checksum_mismatch");
    }
    std::lock_guard lk(mu);
    auto it = state.files.find(id);
    if (it == state.files.end() || it->second.status != "uploading") {
      fs::remove(tmp, ec);
      return sendError(c, 409, "conflict", "上传任务已在校验或已完成。", "upload_closed");
    }
    fs::create_directories(opt.dataDir / "parts" / storeKey, ec);
    fs::rename(tmp, partPath(storeKey, n), ec);
    if (ec) return sendError(c, 500, "storage failure", "The part cannot be stored.", "storage_failure");
    PartRec& p = it->second.parts[static_cast<size_t>(n - 1)];
    p.stored = true;
    p.sha256 = crypto::hex(got.sha256);
    p.etag = p.sha256.substr(0, 32);
    save();
    setHeader(c.res, "ETag", "\"" + p.etag + "\"");
    sendJSON(c, 200, json{{"partNumber", n}, {"etag", p.etag}});
  });

  route(*api, Origin::API, "POST", R"(/api/upload/direct/([^/]+)/parts/([^/]+))", [this](Call& c) {
    APIError err;
    auto body = readJSON(c, &err);
    if (!body) return sendError(c, err);
    std::lock_guard lk(mu);
    if (!state.flags.directUpload)
      return sendError(c, 404, "not found", "此服务器未开启直传。", "direct_upload_disabled");
    FileRec* f = uploadFor(c, c.req.matches[1], true);
    if (!f) return;
    int n = partNumber(c.req.matches[2]);
    if (n < 1 || n > static_cast<int>(f->parts.size()))
      return sendError(c, 400, "invalid request", "分块编号不正确。", "invalid_part_number");
    std::string checksum, md5;
    if (!getString(*body, "checksum", checksum, &err, true) || !getString(*body, "md5", md5, &err, true))
      return sendError(c, err);
    auto sha = parseChecksum(checksum);
    if (!sha) return sendError(c, 400, "invalid request", "checksum 格式不正确。", "invalid_checksum");
    auto md5raw = crypto::unbase64(md5);
    if (!md5raw || md5raw->size() != 16)
      return sendError(c, 400, "invalid request", "md5 必须是 16 字节摘要的 Base64。", "invalid_md5");
    const PartRec& p = f->parts[static_cast<size_t>(n - 1)];
    if (p.stored && p.sha256 == crypto::hex(*sha))
      return sendJSON(c, 200, json{{"Completed", true}, {"ETag", "\"" + p.etag + "\""}});
    std::string grant = crypto::randomAlnum(32);
    int64_t expires = nowUnix() + state.flags.directURLTTLSeconds;
    state.grants[grant] = {f->id, n, md5, p.size, expires, false, "", ""};
    save();
    std::string path = "/u/" + grant;
    std::string url = ends.storageURL + path + "?X-Kestil-Expires=" + std::to_string(expires) +
                      "&X-Kestil-Signature=" + signStorage("PUT", path, expires);
    sendJSON(c, 200,
             json{{"URL", url},
                  {"Origin", ends.storageURL},
                  {"ETag", ""},
                  {"Completed", false},
                  {"Headers", {{"Content-MD5", md5}, {"Content-Type", "application/octet-stream"}}}});
  });

  route(*api, Origin::API, "POST", R"(/api/upload/direct/([^/]+)/parts/([^/]+)/complete)", [this](Call& c) {
    APIError err;
    auto body = readJSON(c, &err);
    std::string checksum;
    if (!body || !getString(*body, "checksum", checksum, &err, true)) return sendError(c, err);
    auto sha = parseChecksum(checksum);
    if (!sha) return sendError(c, 400, "invalid request", "checksum 格式不正确。", "invalid_checksum");
    std::lock_guard lk(mu);
    FileRec* f = uploadFor(c, c.req.matches[1], true);
    if (!f) return;
    int n = partNumber(c.req.matches[2]);
    if (n < 1 || n > static_cast<int>(f->parts.size()))
      return sendError(c, 400, "invalid request", "分块编号不正确。", "invalid_part_number");
    // The newest stored grant for this part wins; older ones are dropped.
    std::string chosen;
    for (const auto& [gid, g] : state.grants)
      if (g.fileId == f->id && g.part == n && g.stored) chosen = gid;
    if (chosen.empty())
      return sendError(c, 409, "conflict", "对象存储尚未收到这个分块。", "part_not_in_storage");
    GrantRec g = state.grants[chosen];
    if (g.sha256 != crypto::hex(*sha))
      return sendError(c, 400, "checksum mismatch", "对象存储中的分块与 checksum 不一致。", "checksum_mismatch");
    std::error_code ec;
    fs::create_directories(opt.dataDir / "parts" / f->storeKey, ec);
    fs::rename(opt.dataDir / "direct" / chosen, partPath(f->storeKey, n), ec);
    if (ec) return sendError(c, 500, "storage failure", "The part cannot be stored.", "storage_failure");
    for (auto it = state.grants.begin(); it != state.grants.end();) {
      if (it->second.fileId == f->id && it->second.part == n) {
        if (it->second.stored && it->first != chosen) fs::remove(opt.dataDir / "direct" / it->first, ec);
        it = state.grants.erase(it);
      } else {
        ++it;
      }
    }
    PartRec& p = f->parts[static_cast<size_t>(n - 1)];
    p.stored = true;
    p.sha256 = g.sha256;
    p.etag = g.etag;
    save();
    sendJSON(c, 200, json{{"ETag", "\"" + p.etag + "\""}});
  });

  route(*api, Origin::API, "POST", "/api/upload/complete", [this](Call& c) {
    APIError err;
    auto body = readJSON(c, &err);
    std::string id, checksum;
    bool progress = false;
    if (!body || !getString(*body, "id", id, &err, true) || !getString(*body, "checksum", checksum, &err, true) ||
        !getBool(*body, "verificationProgress", progress, &err, false))
      return sendError(c, err);
    auto partsIt = body->find("parts");
    if (partsIt == body->end() || !partsIt->is_array())
      return sendError(c, 400, "invalid request", "Field \"parts\" must be a list.", "invalid_field");
    if (!parseChecksum(checksum))
      return sendError(c, 400, "invalid request", "checksum 格式不正确。", "invalid_checksum");
    std::unique_lock lk(mu);
    FileRec* f = uploadFor(c, id, false);
    if (!f) return;
    const std::string base = baseURL(c.req);
    auto answer = [&](FileRec& rec) {
      if (rec.status == "done") {
        return sendJSON(c, 200, json{{"status", "done"}, {"verificationPending", false}, {"id", rec.id},
                                     {"downloadUrl", base + "/d/" + rec.id}});
      }
      if (rec.status == "uploading") {
        std::string msg = rec.verifyError.empty() ? "上传未完成。" : rec.verifyError;
        return sendError(c, 422, "verification failed", msg, "checksum_mismatch");
      }
      return sendJSON(c, 200, json{{"status", "verifying"}, {"verificationPending", true}, {"id", rec.id}});
    };
    if (f->status == "uploading") {
      const auto& list = *partsIt;
      if (list.size() != f->parts.size())
        return sendError(c, 400, "invalid request",
                         "分块列表应有 " + std::to_string(f->parts.size()) + " 项。", "part_count_mismatch");
      for (size_t i = 0; i < list.size(); ++i) {
        int64_t number = 0;
        std::string etag;
        if (!list[i].is_object() || !getInt(list[i], "partNumber", number, &err, true) ||
            !getString(list[i], "etag", etag, &err, true))
          return sendError(c, err);
        if (number != static_cast<int64_t>(i + 1))
          return sendError(c, 400, "invalid request", "分块列表顺序不正确。", "invalid_part_number");
        const PartRec& p = f->parts[i];
        if (!p.stored)
          return sendError(c, 409, "conflict", "分块 " + std::to_string(i + 1) + " 尚未上传。", "part_missing");
        if (stripQuotes(etag) != p.etag)
          return sendError(c, 400, "invalid request", "分块 " + std::to_string(i + 1) + " 的 ETag 不正确。",
                           "etag_mismatch");
      }
      if (!f->sourceChecksum.empty() && f->sourceChecksum != checksum)
        return sendError(c, 400, "checksum mismatch", "checksum 与准备上传时的 sourceChecksum 不一致。",
                         "checksum_mismatch");
      f->status = "verifying";
      f->checksum = checksum;
      f->verifyError.clear();
      f->pendingPolls = 0;
      save();
      startVerification(f->id);
    } else if (f->status == "verifying" && f->checksum != checksum) {
      return sendError(c, 409, "conflict", "上传任务正在以另一个 checksum 校验。", "checksum_conflict");
    }
    // Large files (or any file, by flag) report "pending" for their first polls
    // even when assembly is quick, so clients exercise their polling loop here.
    int wanted = state.flags.verificationPendingPolls >= 0 ? state.flags.verificationPendingPolls
                                                           : (f->size >= 64 * MiB ? 2 : 0);
    if (progress && f->status != "uploading" && f->pendingPolls < wanted) {
      ++f->pendingPolls;
      return sendJSON(c, 200, json{{"status", "verifying"}, {"verificationPending", true}, {"id", f->id}});
    }
    // Then the verdict: awaited in full without progress, briefly with it, so a
    // quick verification is not held up by a needless poll.
    auto decided = [&] {
      auto it = state.files.find(id);
      return stopping || it == state.files.end() || it->second.status != "verifying";
    };
    if (progress) verifyCv.wait_for(lk, std::chrono::seconds(5), decided);
    else verifyCv.wait(lk, decided);
    auto it = state.files.find(id);
    if (it == state.files.end()) return sendError(c, 404, "not found", "上传任务不存在。", "upload_not_found");
    answer(it->second);
  });

  route(*api, Origin::API, "PUT", R"(/api/upload/thumbnail/([^/]+))", [this](Call& c) {
    std::string id = c.req.matches[1];
    {
      std::lock_guard lk(mu);
      auto it = state.files.find(id);
      if (it == state.files.end()) return sendError(c, 404, "not found", "文件不存在。", "file_not_found");
      bool allowed = false;
      std::string token = header(c.req, "Upload-Token");
      if (!token.empty()) {
        allowed = crypto::equal(hashToken(token), it->second.tokenHash);
      } else {
        bool bad = false;
        auto who = account(c.req, &bad);
        allowed = who && !it->second.owner.empty() && *who == it->second.owner;
      }
      if (!allowed) return sendError(c, 403, "forbidden", "上传令牌无效。", "invalid_upload_token");
      if (it->second.status != "done") return sendError(c, 409, "conflict", "文件尚未上传完成。", "not_ready");
      if (it->second.clientEncryption != "")
        return sendError(c, 409, "conflict", "加密文件不接受预览图。", "encrypted");
    }
    if (header(c.req, "Content-Type") != "image/jpeg")
      return sendError(c, 415, "unsupported media type", "预览图必须是 image/jpeg。", "unsupported_media_type");
    APIError err;
    auto body = readBody(c, 256 * 1024, &err);
    if (!body) return sendError(c, err);
    if (body->size() < 4 || static_cast<unsigned char>((*body)[0]) != 0xFF ||
        static_cast<unsigned char>((*body)[1]) != 0xD8)
      return sendError(c, 400, "invalid request", "预览图不是 JPEG。", "invalid_jpeg");
    std::string object = "thumb_" + crypto::randomAlnum(24);
    fs::path tmp = tmpPath();
    {
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      bool ok = fd >= 0 && ::write(fd, body->data(), body->size()) == static_cast<ssize_t>(body->size());
      if (fd >= 0) ::close(fd);
      if (!ok) return sendError(c, 500, "storage failure", "The preview cannot be stored.", "storage_failure");
    }
    std::lock_guard lk(mu);
    std::error_code ec;
    fs::rename(tmp, objectPath(object), ec);
    auto it = state.files.find(id);
    if (it == state.files.end()) return sendError(c, 404, "not found", "文件不存在。", "file_not_found");
    if (!it->second.thumbnail.empty()) fs::remove(objectPath(it->second.thumbnail), ec);
    it->second.thumbnail = object;
    save();
    c.res.status = 204;
  });
}

}  // namespace kestil::devserver
