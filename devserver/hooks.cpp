// Test hooks: the fault table and the request log that the route wrapper
// keeps, and the endpoints mounted only with --test-hooks: mailed codes,
// scripted plans, faults, the request log, capability flags and seeded files
// and links.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "base/ascii_case.h"
#include "devserver/crypto.h"
#include "devserver/receive_body.h"
#include "devserver/server_impl.h"
#include "devserver/text_formats.h"
#include "devserver/times.h"

namespace kestil::devserver {

namespace {
// One mailed message as the hook returns it, including the sign-in code taken from it.
json mailJSON(const MailRec& m) {
  return json{{"to", m.to}, {"subject", m.subject}, {"text", m.text}, {"code", m.code}, {"at", m.at}};
}

// Accepts exactly three dot-separated runs of 1 to 9 digits: "1.2.3" passes, "1.2" ends with parts
// 2, "1..3" fails on the empty middle run and "1.2.3." fails on the empty last one. hookRelease
// uses the version as a directory and file name, so only digits and dots get through.
bool validVersion(const std::string& v) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    std::string p = v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (p.empty() || p.size() > 9 || !allDigits(p)) return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

bool globMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

// ---- request log and faults --------------------------------------------------------

int64_t Server::Impl::logRequest(Origin origin, const http::Request& req) {
  // Builds one log entry outside hookMu and returns its sequence number; the route wrapper later
  // passes that number to logStatus once the status is known.
  LoggedRequest r;
  r.origin = origin == Origin::API ? "api" : "storage";
  r.method = req.method;
  r.target = req.target;
  r.path = req.path;
  r.headers = json::object();
  for (const auto& [k, v] : req.headers) {
    // Bookkeeping headers the HTTP library adds for itself are not from the client.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    // A header sent more than once is kept as one value joined with ", ", in the order the header
    // map yields its entries.
    if (r.headers.contains(k)) r.headers[k] = r.headers[k].get<std::string>() + ", " + v;
    else r.headers[k] = v;
  }
  r.at = rfc3339(nowUnix());
  std::lock_guard lk(hookMu);
  // Sequence numbers rise in append order, so the log stays sorted by seq; logStatus relies on
  // that order.
  r.seq = nextSeq++;
  // Past 20000 entries the oldest are dropped, so tests see only the most recent requests.
  log.push_back(std::move(r));
  while (log.size() > 20000) log.pop_front();
  return log.back().seq;
}

void Server::Impl::logStatus(int64_t seq, int status) {
  std::lock_guard lk(hookMu);
  // The search starts at the newest entry, where a just-answered request most likely sits. Because
  // seq rises along the log, meeting a smaller seq means the entry was dropped or cleared, and the
  // status is discarded.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (it->seq == seq) {
      it->status = status;
      return;
    }
    if (it->seq < seq) return;
  }
}

// Every matching fault counts the request in seen, even when another fault fires. Only the first
// fault, in the order added, that decides to fire is returned, and only that fault has fired
// raised. The copy is returned so the caller can use it after hookMu is released.
std::optional<Fault> Server::Impl::matchFault(Origin origin, const std::string& method, const std::string& p) {
  std::lock_guard lk(hookMu);
  std::optional<Fault> hit;
  for (Fault& f : faults) {
    if (!f.origin.empty() && f.origin != (origin == Origin::API ? "api" : "storage")) continue;
    if (!f.method.empty() && !base::equalsIgnoreCase(f.method, method)) continue;
    if (!globMatch(f.path, p)) continue;
    ++f.seen;
    // Example: with nth 2 the fault fires only on its second matching request; with nth 0 and
    // times 3 it fires until it has been chosen three times; with both 0 it fires on every match.
    bool fire = f.nth > 0 ? f.seen == f.nth : (f.times == 0 || f.fired < f.times);
    if (fire && !hit) {
      ++f.fired;
      hit = f;
    }
  }
  return hit;
}

base::Status Server::Impl::parseFault(const json& j, Fault& f) {
  if (!j.is_object()) return base::fail("a fault must be a JSON object");
  // Any key missing from this list is rejected, so a misspelt option fails the request instead of
  // being ignored silently.
  static const std::vector<std::string> known = {"origin", "method", "path", "nth", "times", "status", "body",
                                                 "delayMs", "closeAfterBytes", "contentRange", "etag",
                                                 "dropHeader", "fullInsteadOfPartial", "hangUpAfterBytes",
                                                 "shortBody"};
  for (auto it = j.begin(); it != j.end(); ++it)
    if (std::find(known.begin(), known.end(), it.key()) == known.end())
      return base::fail("unknown fault key \"" + it.key() + "\"");
  // The three byte options start at -1, meaning off, while 0 is a real value for them; all other
  // numbers default to 0.
  int64_t nth = 0, times = 0, status = 0, delay = 0, closeAfter = -1, hangUp = -1, shortBody = -1;
  auto fields = Fields(j)
                    .text("origin", f.origin)
                    .text("method", f.method)
                    .text("path", f.path, kRequired)
                    .integer("nth", nth)
                    .integer("times", times)
                    .integer("status", status)
                    .text("body", f.body)
                    .integer("delayMs", delay)
                    .integer("closeAfterBytes", closeAfter)
                    .text("contentRange", f.contentRange)
                    .text("etag", f.etag)
                    .text("dropHeader", f.dropHeader)
                    .flag("fullInsteadOfPartial", f.fullInsteadOfPartial)
                    .integer("hangUpAfterBytes", hangUp)
                    .integer("shortBody", shortBody)
                    .status();
  if (!fields) return base::fail(fields.error().api()->message);
  if (!f.origin.empty() && f.origin != "api" && f.origin != "storage")
    return base::fail("origin must be \"api\" or \"storage\"");
  // delayMs is capped at 600000 milliseconds, ten minutes, and the byte options accept -1 (off) or
  // anything non-negative.
  if (nth < 0 || times < 0 || delay < 0 || delay > 600000 || closeAfter < -1 || hangUp < -1 || shortBody < -1)
    return base::fail("fault numbers out of range");
  // Status 0 passes and keeps its default; any other value must be a valid HTTP status code.
  if (status != 0 && (status < 100 || status > 599)) return base::fail("status must be 100..599");
  f.nth = static_cast<int>(nth);
  f.times = static_cast<int>(times);
  f.status = static_cast<int>(status);
  f.delayMs = static_cast<int>(delay);
  f.closeAfterBytes = closeAfter;
  f.hangUpAfterBytes = hangUp;
  f.shortBody = shortBody;
  return {};
}

json Server::Impl::faultJSON(const Fault& f) const {
  return json{{"id", f.id},
              {"origin", f.origin},
              {"method", f.method},
              {"path", f.path},
              {"nth", f.nth},
              {"times", f.times},
              {"seen", f.seen},
              {"fired", f.fired},
              {"status", f.status},
              {"body", f.body},
              {"delayMs", f.delayMs},
              {"closeAfterBytes", f.closeAfterBytes},
              {"contentRange", f.contentRange},
              {"etag", f.etag},
              {"dropHeader", f.dropHeader},
              {"fullInsteadOfPartial", f.fullInsteadOfPartial},
              {"hangUpAfterBytes", f.hangUpAfterBytes},
              {"shortBody", f.shortBody}};
}

// faultsJSON takes hookMu itself, so faultJSON takes no lock; hookAddFault calls faultJSON
// directly while it already holds hookMu.
json Server::Impl::faultsJSON() const {
  std::lock_guard lk(hookMu);
  json list = json::array();
  for (const auto& f : faults) list.push_back(faultJSON(f));
  return json{{"faults", list}};
}

// Filters by origin ("api" or "storage") and by path prefix, using rfind at position 0 as a
// starts-with test; empty filters let every entry through.
json Server::Impl::requestsJSON(const std::string& origin, const std::string& prefix) const {
  std::lock_guard lk(hookMu);
  json list = json::array();
  for (const auto& r : log) {
    if (!origin.empty() && r.origin != origin) continue;
    if (!prefix.empty() && r.path.rfind(prefix, 0) != 0) continue;
    list.push_back(json{{"seq", r.seq}, {"origin", r.origin}, {"method", r.method}, {"target", r.target},
                        {"path", r.path}, {"headers", r.headers}, {"status", r.status}, {"at", r.at}});
  }
  return json{{"requests", list}};
}

// ---- endpoints ---------------------------------------------------------------------

void Server::Impl::routeHooks() {
  struct Hook {
    const char* method;
    const char* pattern;
    Handler handler;
  };
  // Every hook is mounted on the API origin only. Routes must match the whole path, so
  // "/_test/files/ID" and "/_test/files/ID/thumbnail" never compete: the ID cannot contain a
  // slash.
  static const Hook hooks[] = {
      {"GET", "/_test/mail", &Impl::hookMail},
      {"GET", "/_test/code", &Impl::hookCode},
      {"POST", "/_test/plans", &Impl::hookQueuePlan},
      {"DELETE", "/_test/plans", &Impl::hookClearPlans},
      {"GET", "/_test/faults", &Impl::hookFaults},
      {"POST", "/_test/faults", &Impl::hookAddFault},
      {"DELETE", "/_test/faults", &Impl::hookClearFaults},
      {"GET", "/_test/requests", &Impl::hookRequests},
      {"DELETE", "/_test/requests", &Impl::hookClearRequests},
      {"GET", "/_test/flags", &Impl::hookFlags},
      {"PUT", "/_test/flags", &Impl::hookSetFlags},
      {"PUT", "/_test/files", &Impl::hookSeedFile},
      {"GET", R"(/_test/files/([^/]+))", &Impl::hookFile},
      {"GET", R"(/_test/files/([^/]+)/thumbnail)", &Impl::hookThumbnail},
      {"PUT", R"(/_test/links/([^/]+))", &Impl::hookLink},
      {"PUT", R"(/_test/releases/([^/]+))", &Impl::hookRelease},
  };
  for (const Hook& h : hooks) route(*api, Origin::API, h.method, h.pattern, h.handler);
}

Reply Server::Impl::hookMail(Call& c) {
  std::string to = c.req.param("to");
  std::lock_guard lk(mu);
  json list = json::array();
  for (const auto& m : state.mail)
    if (to.empty() || m.to == to) list.push_back(mailJSON(m));
  return sendJSON(c, 200, json{{"messages", list}});
}

Reply Server::Impl::hookCode(Call& c) {
  std::string email = c.req.param("email");
  std::lock_guard lk(mu);
  // A code past its expiry is reported as missing, the same as an address that has no code.
  auto it = state.codes.find(email);
  if (it == state.codes.end() || it->second.expires <= nowUnix())
    return refuse(404, "not found", "No unexpired code for this address.", "no_code");
  return sendJSON(c, 200, json{{"email", email}, {"code", it->second.code}});
}

Reply Server::Impl::hookQueuePlan(Call& c) {
  auto body = readJSON(c);
  if (!body) return base::fail(body.error());
  // The body may wrap the plan under "plan" or be the plan itself. Either way it must be a JSON
  // object, and plans queue in arrival order under hookMu.
  json plan = body->contains("plan") ? (*body)["plan"] : *body;
  if (!plan.is_object()) return invalid("plan must be an object", "invalid_plan");
  std::lock_guard lk(hookMu);
  plans.push_back(plan);
  return sendJSON(c, 200, json{{"queued", plans.size()}});
}

Reply Server::Impl::hookClearPlans(Call& c) {
  std::lock_guard lk(hookMu);
  plans.clear();
  return sendJSON(c, 200, json{{"queued", 0}});
}

Reply Server::Impl::hookFaults(Call& c) { return sendJSON(c, 200, faultsJSON()); }

Reply Server::Impl::hookAddFault(Call& c) {
  auto body = readJSON(c);
  if (!body) return base::fail(body.error());
  Fault f;
  // Parse errors become a 400 carrying the parser's message. The ID is assigned only after
  // parsing, under hookMu, so IDs stay unique when tests add faults concurrently.
  if (auto st = parseFault(*body, f); !st) return refuse(400, "invalid fault", st.error().message(), "invalid_fault");
  std::lock_guard lk(hookMu);
  f.id = nextFaultId++;
  faults.push_back(f);
  return sendJSON(c, 201, faultJSON(f));
}

Reply Server::Impl::hookClearFaults(Call& c) {
  std::lock_guard lk(hookMu);
  faults.clear();
  return sendJSON(c, 200, json{{"faults", json::array()}});
}

Reply Server::Impl::hookRequests(Call& c) {
  return sendJSON(c, 200, requestsJSON(c.req.param("origin"), c.req.param("path")));
}

Reply Server::Impl::hookClearRequests(Call& c) {
  std::lock_guard lk(hookMu);
  log.clear();
  return sendJSON(c, 200, json{{"requests", json::array()}});
}

Reply Server::Impl::hookFlags(Call& c) {
  std::lock_guard lk(mu);
  return sendJSON(c, 200, flagsJSON(state.flags));
}

Reply Server::Impl::hookSetFlags(Call& c) {
  auto body = readJSON(c);
  if (!body) return base::fail(body.error());
  std::lock_guard lk(mu);
  // Flags are merged and persisted under `mu`; a rejected merge returns 400 before touch and
  // commit.
  if (auto st = mergeFlags(state.flags, *body); !st)
    return refuse(400, "invalid flags", st.error().message(), "invalid_flags");
  touch(Rec::Flags);
  return commit(c, 200, flagsJSON(state.flags));
}

namespace {

// Requires a Content-Length of 1 to maxDigits decimal digits and answers 411 otherwise, so a
// chunked body is not accepted here. The digit cap keeps std::stoll in range: 15 digits stay below
// 10^15.
base::Result<int64_t> declaredLength(const http::Request& req, size_t maxDigits) {
  std::string declared = header(req, "Content-Length");
  if (declared.empty() || declared.size() > maxDigits || !allDigits(declared))
    return refuse(411, "length required", "Content-Length is required.", "length_required");
  return std::stoll(declared);
}

}  // namespace

// A finished file without the upload dance, for download tests (0 bytes too).
Reply Server::Impl::hookSeedFile(Call& c) {
  std::string name = c.req.param("name");
  std::string limitText = c.req.param("downloadLimit");
  std::string encryption = c.req.param("clientEncryption");
  if (name.empty()) name = "file.bin";
  // Only an empty value or "password-v1" is accepted for clientEncryption.
  if (encryption != "" && encryption != "password-v1")
    return invalid("clientEncryption must be empty or password-v1", "invalid_field");
  if (!limitText.empty() && !allDigits(limitText)) return invalid("downloadLimit must be a number", "invalid_field");
  auto length = declaredLength(c.req, 15);
  if (!length) return base::fail(length.error());
  fs::path tmp = tmpPath();
  // The body is received before `mu` is taken, so a slow upload does not hold the state lock.
  auto got = receiveBody(c, tmp, *length, false);
  if (!got) return base::fail(got.error());
  std::lock_guard lk(mu);
  auto id = newFileID();
  if (!id) return refuse(500, "internal error", "Cannot allocate a file ID.", "internal");
  // A 24-character alphanumeric name after "obj_" fits the storage pattern [A-Za-z0-9_]+, so the
  // object can also be read through /o/ with a signed address.
  const std::string object = "obj_" + crypto::randomAlnum(24);
  if (auto st = place(tmp, objectPath(object)); !st) return st;
  std::string hexDigest = crypto::hex(got->sha256);
  // The object's ETag is "k1-" plus the first 40 hex digits of its SHA-256, wrapped in double
  // quotes.
  state.objects[object] = {got->size, hexDigest, "\"k1-" + hexDigest.substr(0, 40) + "\""};
  touch(Rec::Object, object);
  FileRec f;
  f.id = *id;
  f.owner = c.req.param("owner");
  f.filename = name;
  // A contentType parameter that is present but empty is stored empty, and shareLink then serves
  // the file as application/octet-stream.
  f.contentType = c.req.hasParam("contentType") ? c.req.param("contentType") : "application/octet-stream";
  f.clientEncryption = encryption;
  f.expiresAt = rfc3339(nowUnix() + 24 * 3600);
  f.createdAt = rfc3339(nowUnix());
  f.checksum = f.sourceChecksum = checksumText(got->sha256);
  f.size = got->size;
  // partSize is at least 1, so a zero-byte file still gets a positive part size.
  f.partSize = std::max<int64_t>(got->size, 1);
  f.status = "done";
  f.object = object;
  f.password = c.req.param("password");
  // An omitted downloadLimit means 0, an uncounted link.
  f.downloadLimit = limitText.empty() ? 0 : std::stoll(limitText);
  // issueFile fills f.receiptToken, which is read from f only after this call; the upload token
  // comes from the returned session.
  json session = issueFile(f, baseURL(c.req));
  return commit(c, 201, json{{"id", f.id}, {"url", baseURL(c.req) + "/d/" + f.id},
                             {"uploadToken", session["uploadToken"]}, {"receiptToken", f.receiptToken},
                             {"etag", state.objects[object].etag}});
}

Reply Server::Impl::hookFile(Call& c) {
  std::lock_guard lk(mu);
  auto it = state.files.find(c.req.matches[1]);
  if (it == state.files.end()) return refuse(404, "not found", "No such file.", "file_not_found");
  const FileRec& f = it->second;
  json parts = json::array();
  for (const auto& p : f.parts) parts.push_back(json{{"size", p.size}, {"stored", p.stored}, {"etag", p.etag}});
  json j{{"id", f.id}, {"owner", f.owner}, {"filename", f.filename}, {"contentType", f.contentType},
         {"clientEncryption", f.clientEncryption}, {"expiresAt", f.expiresAt}, {"status", f.status},
         {"size", f.size}, {"partSize", f.partSize}, {"parts", parts}, {"checksum", f.checksum},
         {"sourceChecksum", f.sourceChecksum}, {"hasThumbnail", !f.thumbnail.empty()},
         {"downloads", f.downloads}, {"downloadLimit", f.downloadLimit}, {"hasPassword", !f.password.empty()},
         {"receiptToken", f.receiptToken}, {"pendingPolls", f.pendingPolls}};
  // The digest and ETag are added only when the file's object record exists.
  if (auto obj = state.objects.find(f.object); obj != state.objects.end()) {
    j["sha256"] = obj->second.sha256;
    j["etag"] = obj->second.etag;
  }
  return sendJSON(c, 200, j);
}

// The stored preview itself, so tests can look at what a client sent.
Reply Server::Impl::hookThumbnail(Call& c) {
  // The path is resolved under `mu` and the file is read after releasing it. A file that cannot be
  // opened still gives 200 with an empty body.
  fs::path object;
  {
    std::lock_guard lk(mu);
    auto it = state.files.find(c.req.matches[1]);
    if (it == state.files.end() || it->second.thumbnail.empty())
      return refuse(404, "not found", "No preview.", "file_not_found");
    object = objectPath(it->second.thumbnail);
  }
  std::ifstream in(object, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  c.res.status = 200;
  c.res.setContent(std::move(bytes), "image/jpeg");
  return {};
}

// Link options a real account would set on the web site.
Reply Server::Impl::hookLink(Call& c) {
  auto body = readJSON(c);
  if (!body) return base::fail(body.error());
  std::lock_guard lk(mu);
  auto it = state.files.find(c.req.matches[1]);
  if (it == state.files.end()) return refuse(404, "not found", "No such file.", "file_not_found");
  // The record is edited as a copy and written back only after every check passes, so a rejected
  // body leaves it unchanged.
  FileRec f = it->second;
  int64_t limit = f.downloadLimit;
  auto st = Fields(*body)
                .text("password", f.password)
                .integer("downloadLimit", limit)
                .text("clientEncryption", f.clientEncryption)
                .text("expiresAt", f.expiresAt)
                .status();
  if (!st) return st;
  if (limit < 0) return invalid("downloadLimit must be >= 0", "invalid_field");
  // An empty expiresAt skips the format check; any other value must parse as RFC 3339.
  if (!f.expiresAt.empty() && !parseRFC3339(f.expiresAt)) return invalid("expiresAt must be RFC 3339", "invalid_field");
  // Sending downloadLimit, even with its current value, restarts the count at 0; other edits keep
  // the accesses already used.
  if (body->contains("downloadLimit")) f.downloads = 0;
  f.downloadLimit = limit;
  it->second = f;
  touch(Rec::File, f.id);
  return commit(c, 200, json{{"id", f.id}, {"downloadLimit", f.downloadLimit}, {"hasPassword", !f.password.empty()},
                             {"clientEncryption", f.clientEncryption}, {"expiresAt", f.expiresAt}});
}

Reply Server::Impl::hookRelease(Call& c) {
  std::string version = c.req.matches[1];
  // The version is checked before anything touches the disk, because it becomes both a directory
  // and part of the file name.
  if (!validVersion(version)) return invalid("version must be three numbers", "invalid_version");
  auto length = declaredLength(c.req, 12);
  if (!length) return base::fail(length.error());
  fs::path target = opt.dataDir / "releases" / version / ("Kestil-Desktop-" + version + "-linux-x64-setup.run");
  fs::path tmp = tmpPath();
  auto got = receiveBody(c, tmp, *length, false);
  if (!got) return base::fail(got.error());
  if (auto st = place(tmp, target); !st) return st;
  return sendJSON(c, 201, json{{"version", version}, {"sha256", crypto::hex(got->sha256)}, {"size", got->size}});
}

}  // namespace kestil::devserver
