// Test hooks, mounted only with --test-hooks: mailed codes, scripted plans, the
// fault table, the request log, capability flags and seeded files and links.
#include <algorithm>

#include "devserver/crypto.h"
#include "devserver/internal.h"

namespace kestil::devserver {

namespace {
json mailJSON(const MailRec& m) {
  return json{{"to", m.to}, {"subject", m.subject}, {"text", m.text}, {"code", m.code}, {"at", m.at}};
}

bool validVersion(const std::string& v) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    std::string p = v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (p.empty() || p.size() > 9 || !std::all_of(p.begin(), p.end(), ::isdigit)) return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}
}  // namespace

void Server::Impl::routeHooks() {
  route(*api, Origin::API, "GET", "/_test/mail", [this](Call& c) {
    std::string to = c.req.get_param_value("to");
    std::lock_guard lk(mu);
    json list = json::array();
    for (const auto& m : state.mail)
      if (to.empty() || m.to == to) list.push_back(mailJSON(m));
    sendJSON(c, 200, json{{"messages", list}});
  });

  route(*api, Origin::API, "GET", "/_test/code", [this](Call& c) {
    std::string email = c.req.get_param_value("email");
    std::lock_guard lk(mu);
    auto it = state.codes.find(email);
    if (it == state.codes.end() || it->second.expires <= nowUnix())
      return sendError(c, 404, "not found", "No unexpired code for this address.", "no_code");
    sendJSON(c, 200, json{{"email", email}, {"code", it->second.code}});
  });

  route(*api, Origin::API, "POST", "/_test/plans", [this](Call& c) {
    APIError err;
    auto body = readJSON(c, &err);
    if (!body) return sendError(c, err);
    json plan = body->contains("plan") ? (*body)["plan"] : *body;
    if (!plan.is_object()) return sendError(c, 400, "invalid request", "plan must be an object", "invalid_plan");
    std::lock_guard lk(hookMu);
    plans.push_back(plan);
    sendJSON(c, 200, json{{"queued", plans.size()}});
  });
  route(*api, Origin::API, "DELETE", "/_test/plans", [this](Call& c) {
    std::lock_guard lk(hookMu);
    plans.clear();
    sendJSON(c, 200, json{{"queued", 0}});
  });

  route(*api, Origin::API, "GET", "/_test/faults", [this](Call& c) {
    std::lock_guard lk(hookMu);
    json list = json::array();
    for (const auto& f : faults) list.push_back(faultJSON(f));
    sendJSON(c, 200, json{{"faults", list}});
  });
  route(*api, Origin::API, "POST", "/_test/faults", [this](Call& c) {
    APIError err;
    auto body = readJSON(c, &err);
    if (!body) return sendError(c, err);
    Fault f;
    if (std::string e = parseFault(*body, f); !e.empty()) return sendError(c, 400, "invalid fault", e, "invalid_fault");
    std::lock_guard lk(hookMu);
    f.id = nextFaultId++;
    faults.push_back(f);
    sendJSON(c, 201, faultJSON(f));
  });
  route(*api, Origin::API, "DELETE", "/_test/faults", [this](Call& c) {
    std::lock_guard lk(hookMu);
    faults.clear();
    sendJSON(c, 200, json{{"faults", json::array()}});
  });

  route(*api, Origin::API, "GET", "/_test/requests", [this](Call& c) {
    std::string origin = c.req.get_param_value("origin");
    std::string path = c.req.get_param_value("path");
    std::lock_guard lk(hookMu);
    json list = json::array();
    for (const auto& r : log) {
      if (!origin.empty() && r.origin != origin) continue;
      if (!path.empty() && r.path.rfind(path, 0) != 0) continue;
      list.push_back(json{{"seq", r.seq}, {"origin", r.origin}, {"method", r.method}, {"target", r.target},
                          {"path", r.path}, {"headers", r.headers}, {"status", r.status}, {"at", r.at}});
    }
    sendJSON(c, 200, json{{"requests", list}});
  });
  route(*api, Origin::API, "DELETE", "/_test/requests", [this](Call& c) {
    std::lock_guard lk(hookMu);
    log.clear();
    sendJSON(c, 200, json{{"requests", json::array()}});
  });

  route(*api, Origin::API, "GET", "/_test/flags", [this](Call& c) {
    std::lock_guard lk(mu);
    sendJSON(c, 200, flagsJSON(state.flags));
  });
  route(*api, Origin::API, "PUT", "/_test/flags", [this](Call& c) {
    APIError err;
    auto body = readJSON(c, &err);
    if (!body) return sendError(c, err);
    std::lock_guard lk(mu);
    if (std::string e = mergeFlags(state.flags, *body); !e.empty())
      return sendError(c, 400, "invalid flags", e, "invalid_flags");
    save();
    sendJSON(c, 200, flagsJSON(state.flags));
  });

  // A finished file without the upload dance, for download tests (0 bytes too).
  route(*api, Origin::API, "PUT", "/_test/files", [this](Call& c) {
    std::string name = c.req.get_param_value("name");
    std::string limitText = c.req.get_param_value("downloadLimit");
    std::string encryption = c.req.get_param_value("clientEncryption");
    if (name.empty()) name = "file.bin";
    if (encryption != "" && encryption != "password-v1")
      return sendError(c, 400, "invalid request", "clientEncryption must be empty or password-v1", "invalid_field");
    if (!limitText.empty() && !std::all_of(limitText.begin(), limitText.end(), ::isdigit))
      return sendError(c, 400, "invalid request", "downloadLimit must be a number", "invalid_field");
    std::string declared = header(c.req, "Content-Length");
    if (declared.empty() || declared.size() > 15 || !std::all_of(declared.begin(), declared.end(), ::isdigit))
      return sendError(c, 411, "length required", "Content-Length is required.", "length_required");
    fs::path tmp = tmpPath();
    Received got;
    APIError err;
    if (!receiveBody(c, tmp, std::stoll(declared), false, got, &err)) return sendError(c, err);
    std::lock_guard lk(mu);
    auto id = newFileID();
    if (!id) return sendError(c, 500, "internal error", "Cannot allocate a file ID.", "internal");
    std::string object = "obj_" + crypto::randomAlnum(24);
    std::error_code ec;
    fs::rename(tmp, objectPath(object), ec);
    std::string hexDigest = crypto::hex(got.sha256);
    state.objects[object] = {got.size, hexDigest, "\"k1-" + hexDigest.substr(0, 40) + "\""};
    FileRec f;
    f.id = *id;
    f.owner = c.req.get_param_value("owner");
    f.filename = name;
    f.contentType = c.req.has_param("contentType") ? c.req.get_param_value("contentType") : "application/octet-stream";
    f.clientEncryption = encryption;
    f.expiresAt = rfc3339(nowUnix() + 24 * 3600);
    f.createdAt = rfc3339(nowUnix());
    f.checksum = f.sourceChecksum = checksumText(got.sha256);
    f.size = got.size;
    f.partSize = std::max<int64_t>(got.size, 1);
    f.status = "done";
    f.object = object;
    f.storeKey = crypto::randomAlnum(24);
    f.receiptToken = crypto::randomToken(24);
    f.password = c.req.get_param_value("password");
    f.downloadLimit = limitText.empty() ? 0 : std::stoll(limitText);
    std::string token = crypto::randomToken(32);
    f.tokenHash = hashToken(token);
    state.files[f.id] = f;
    save();
    sendJSON(c, 201, json{{"id", f.id}, {"url", baseURL(c.req) + "/d/" + f.id}, {"uploadToken", token},
                          {"receiptToken", f.receiptToken}, {"etag", state.objects[object].etag}});
  });

  route(*api, Origin::API, "GET", R"(/_test/files/([^/]+))", [this](Call& c) {
    std::lock_guard lk(mu);
    auto it = state.files.find(c.req.matches[1]);
    if (it == state.files.end()) return sendError(c, 404, "not found", "No such file.", "file_not_found");
    const FileRec& f = it->second;
    json parts = json::array();
    for (const auto& p : f.parts) parts.push_back(json{{"size", p.size}, {"stored", p.stored}, {"etag", p.etag}});
    json j{{"id", f.id}, {"owner", f.owner}, {"filename", f.filename}, {"contentType", f.contentType},
           {"clientEncryption", f.clientEncryption}, {"expiresAt", f.expiresAt}, {"status", f.status},
           {"size", f.size}, {"partSize", f.partSize}, {"parts", parts}, {"checksum", f.checksum},
           {"sourceChecksum", f.sourceChecksum}, {"hasThumbnail", !f.thumbnail.empty()},
           {"downloads", f.downloads}, {"downloadLimit", f.downloadLimit}, {"hasPassword", !f.password.empty()},
           {"receiptToken", f.receiptToken}, {"pendingPolls", f.pendingPolls}};
    auto obj = state.objects.find(f.object);
    if (obj != state.objects.end()) {
      j["sha256"] = obj->second.sha256;
      j["etag"] = obj->second.etag;
    }
    sendJSON(c, 200, j);
  });

  // Link options a real account would set on the web site.
  route(*api, Origin::API, "PUT", R"(/_test/links/([^/]+))", [this](Call& c) {
    APIError err;
    auto body = readJSON(c, &err);
    if (!body) return sendError(c, err);
    std::lock_guard lk(mu);
    auto it = state.files.find(c.req.matches[1]);
    if (it == state.files.end()) return sendError(c, 404, "not found", "No such file.", "file_not_found");
    FileRec f = it->second;
    int64_t limit = f.downloadLimit;
    if (!getString(*body, "password", f.password, &err, false) ||
        !getInt(*body, "downloadLimit", limit, &err, false) ||
        !getString(*body, "clientEncryption", f.clientEncryption, &err, false) ||
        !getString(*body, "expiresAt", f.expiresAt, &err, false))
      return sendError(c, err);
    if (limit < 0) return sendError(c, 400, "invalid request", "downloadLimit must be >= 0", "invalid_field");
    if (!f.expiresAt.empty() && !parseRFC3339(f.expiresAt))
      return sendError(c, 400, "invalid request", "expiresAt must be RFC 3339", "invalid_field");
    if (body->contains("downloadLimit")) f.downloads = 0;
    f.downloadLimit = limit;
    it->second = f;
    save();
    sendJSON(c, 200, json{{"id", f.id}, {"downloadLimit", f.downloadLimit}, {"hasPassword", !f.password.empty()},
                          {"clientEncryption", f.clientEncryption}, {"expiresAt", f.expiresAt}});
  });

  route(*api, Origin::API, "PUT", R"(/_test/releases/([^/]+))", [this](Call& c) {
    std::string version = c.req.matches[1];
    if (!validVersion(version))
      return sendError(c, 400, "invalid request", "version must be three numbers", "invalid_version");
    std::string declared = header(c.req, "Content-Length");
    if (declared.empty() || declared.size() > 12 || !std::all_of(declared.begin(), declared.end(), ::isdigit))
      return sendError(c, 411, "length required", "Content-Length is required.", "length_required");
    fs::path dir = opt.dataDir / "releases" / version;
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::path target = dir / ("Kestil-Desktop-" + version + "-linux-x64-setup.run");
    fs::path tmp = tmpPath();
    Received got;
    APIError err;
    if (!receiveBody(c, tmp, std::stoll(declared), false, got, &err)) return sendError(c, err);
    fs::rename(tmp, target, ec);
    if (ec) return sendError(c, 500, "storage failure", ec.message(), "storage_failure");
    sendJSON(c, 201, json{{"version", version}, {"sha256", crypto::hex(got.sha256)}, {"size", got.size}});
  });
}

}  // namespace kestil::devserver
