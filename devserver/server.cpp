// Process plumbing: the data folder, the two listening origins, the route wrapper
// that logs requests and applies injected faults, the helpers handlers share on
// the server's state (accounts, events, mail, signed addresses), and the C++
// shortcuts of the hooks.
#include <algorithm>
#include <cstdio>

#include "devserver/crypto.h"
#include "devserver/platform.h"
#include "devserver/server_impl.h"
#include "devserver/text_formats.h"
#include "devserver/times.h"

namespace kestil::devserver {

namespace {

// A parsed listen address: `host` is kept without IPv6 brackets, and `port` may be 0, in which
// case the port actually bound is whatever `bind` returns in `listen`.
struct HostPort {
  std::string host;
  int port = 0;
};

// Accepts "[v6]:port" or "host:port". The second form splits at the last colon, so "[::1]:8080"
// gives host "::1" and port 8080. "[::1]" and ":80" are both rejected.
std::optional<HostPort> parseListen(const std::string& text) {
  HostPort hp;
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    // The closing bracket must be followed directly by ':' and at least one more character.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    hp.host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    hp.host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  // Allowing at most five characters and only digits keeps `std::stoi` from throwing: "+80" fails
  // the digit check, and "70000" passes both checks but fails the range check.
  if (hp.host.empty() || portText.empty() || portText.size() > 5) return std::nullopt;
  for (char c : portText)
    if (c < '0' || c > '9') return std::nullopt;
  hp.port = std::stoi(portText);
  if (hp.port > 65535) return std::nullopt;
  return hp;
}

std::string urlHost(const std::string& host) {
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  if (host == "0.0.0.0" || host.empty()) return "127.0.0.1";
  return host;
}

}  // namespace

// The random name lives under "tmp", which `start` empties, so files left by an earlier run do not
// pile up.
fs::path Server::Impl::tmpPath() const { return opt.dataDir / "tmp" / crypto::randomAlnum(24); }

// Sleeps for up to `d` and returns true as soon as a stop is requested. `stopServing` sets the
// flag under `stopMu`, so the wake-up cannot slip in between the check and the wait.
bool Server::Impl::waitStop(std::chrono::milliseconds d) {
  std::unique_lock lk(stopMu);
  return stopCv.wait_for(lk, d, [this] { return stopping.load(); });
}

std::string Server::Impl::baseURL(const http::Request& req) const {
  // Part addresses must be on the origin the client configured, which may name
  // the loopback interface in more than one way; only those spellings of our
  // own port are echoed back, anything else gets the canonical address.
  std::string host = header(req, "Host");
  std::string port = std::to_string(ends.apiPort);
  for (const char* name : {"127.0.0.1:", "localhost:", "[::1]:"}) {
    if (host == std::string(name) + port) return (opt.tlsCert.empty() ? "http://" : "https://") + host;
  }
  return ends.apiURL;
}

base::Result<std::optional<std::string>> Server::Impl::account(const http::Request& req) const {
  if (!req.hasHeader("X-API-Key")) return std::nullopt;
  // Keys are looked up by their hash, so `apiKeys` maps hashes to account emails.
  auto it = state.apiKeys.find(hashToken(req.headerValue("X-API-Key")));
  if (it == state.apiKeys.end()) return refuse(401, "unauthorized", "API Key 无效。", "invalid_api_key");
  return it->second;
}

Account& Server::Impl::accountRec(const std::string& email) {
  // Callers change what they get, so the account is saved with the next change.
  touch(Rec::Account, email);
  // The first access inserts a default account, and the next line gives it its email.
  Account& a = state.accounts[email];
  a.email = email;
  return a;
}

void Server::Impl::addEvent(const std::string& owner, const std::string& event, const std::string& name,
                            const std::string& resourceId) {
  if (owner.empty()) return;
  auto& events = accountRec(owner).events;
  events.push_back({event, rfc3339(nowUnix()), name, resourceId});
  // Keeps the 500 newest events, oldest first: the 501st push erases the front.
  if (events.size() > 500) events.erase(events.begin());
}

namespace {
// Lines mailed by this thread and not yet handed to the mail log. Each thread
// that queues lines delivers them itself once it has released the state lock,
// so the log callback never runs under it and a request's lines are out
// before its answer.
thread_local std::vector<std::pair<const Server::Impl*, std::string>> outbox;
}  // namespace

void Server::Impl::mail(const std::string& to, const std::string& subject, const std::string& text,
                        const std::string& code) {
  state.mail.push_back({to, subject, text, code, rfc3339(nowUnix())});
  // Mail records are keyed by sequence number. With `firstMail` 7 and three messages after the
  // push, the new one is 7+3-1 = 9.
  touch(Rec::Mail, std::to_string(state.firstMail + static_cast<int64_t>(state.mail.size()) - 1));
  if (state.mail.size() > 1000) {
    // The oldest message leaves memory, and touching its key makes the next save delete its
    // record.
    touch(Rec::Mail, std::to_string(state.firstMail++));
    state.mail.erase(state.mail.begin());
  }
  // The queued line carries `this`, so another server delivering on the same thread leaves it
  // alone.
  outbox.emplace_back(this, "mail to " + to + ": " + subject + (code.empty() ? "" : " " + code));
}

void Server::Impl::deliverMail() {
  std::vector<std::pair<const Server::Impl*, std::string>> lines;
  // Swapping empties the outbox first, so lines owned by other servers can be put back while this
  // list is walked.
  lines.swap(outbox);
  for (auto& [from, line] : lines) {
    if (from != this) {
      outbox.emplace_back(from, std::move(line));
    } else if (opt.mailLog) {
      opt.mailLog(line);
    } else {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  }
}

void Server::Impl::notifyEvent(const std::string& owner, const std::string& resourceId, const std::string& event,
                               const std::string& name) {
  if (owner.empty() || !state.flags.shareNotifications) return;
  // `accountRec` marks the account changed even when no mail follows.
  auto& subs = accountRec(owner).subscriptions;
  auto it = subs.find(resourceId);
  if (it == subs.end()) return;
  Subscription& s = it->second;
  // "upload-completed" is governed by `onUpload`; every other event is governed by `onDownload`.
  bool wanted = event == "upload-completed" ? s.onUpload : s.onDownload;
  if (!wanted) return;
  // Only the first event of each kind is mailed, so a busy link does not flood.
  for (const auto& done : s.notified)
    if (done == event) return;
  s.notified.push_back(event);
  mail(owner, "Kestil: " + event, name + " (" + resourceId + "): " + event);
}

std::string Server::Impl::signStorage(const std::string& method, const std::string& p, int64_t expires) const {
  // Method, path and expiry are joined with newlines, so changing any one of them gives a
  // different signature under the same key.
  return crypto::hex(crypto::hmacSha256(hmacKey, method + "\n" + p + "\n" + std::to_string(expires)));
}

base::Status Server::Impl::place(const fs::path& from, const fs::path& to) const {
  std::error_code ec;
  // A failure to create the directory is not checked on its own; the rename's error decides the
  // outcome.
  fs::create_directories(to.parent_path(), ec);
  fs::rename(from, to, ec);
  if (!ec) return {};
  // The source is removed on failure, so a refused upload leaves no temporary file behind.
  fs::remove(from, ec);
  return refuse(500, "storage failure", "The upload cannot be stored.", "storage_failure");
}

// ---- routing ----------------------------------------------------------------------------

// Applies the delay and the injected answer of a matched fault; true when the
// fault answered in place of the handler.
bool Server::Impl::injectFault(Call& c) {
  if (!c.fault) return false;
  // The delay goes through `waitStop`, so a stopping server cuts it short. A fault may both delay
  // and then answer.
  if (c.fault->delayMs > 0) waitStop(std::chrono::milliseconds(c.fault->delayMs));
  // A hang-up takes precedence over an injected status.
  if (c.fault->hangUpAfterBytes >= 0) {
    hangUp(c, c.fault->hangUpAfterBytes);
    return true;
  }
  // A fault without a status only delays; the handler still runs, and `applyFaultAfter` may alter
  // its answer.
  if (c.fault->status <= 0) return false;
  drainBody(c);
  c.res.status = c.fault->status;
  if (!c.fault->body.empty()) {
    // A body starting with '{' is labelled JSON; anything else is plain text.
    c.res.setContent(c.fault->body, c.fault->body[0] == '{' ? "application/json" : "text/plain");
  } else {
    c.res.setContent(
        json{{"error", "injected fault"}, {"message", "This answer was injected by a test."}, {"code", "injected"}}
            .dump(),
        "application/json");
  }
  return true;
}

// Reads `bytes` of the request body and leaves the answer unwritten; the
// reader's refusal marks the connection broken, so nothing else is read.
void Server::Impl::hangUp(Call& c, int64_t bytes) {
  c.res.hangUp = true;
  c.res.status = 0;
  // With no reader, or a body already consumed, there is nothing left to read.
  if (c.reader == nullptr || c.bodyRead) return;
  c.bodyRead = true;
  // Zero marks the body read without reading any of it.
  if (bytes == 0) return;
  int64_t left = bytes;
  (*c.reader)([&left](const char*, size_t n) {
    left -= static_cast<int64_t>(n);
    return left > 0;
  });
}

// Header changes and a cut body, applied to whatever the handler answered.
void Server::Impl::applyFaultAfter(Call& c) {
  if (!c.fault) return;
  const Fault& f = *c.fault;
  http::Response& res = c.res;
  if (!f.etag.empty()) setHeader(res, "ETag", f.etag);
  if (!f.contentRange.empty()) setHeader(res, "Content-Range", f.contentRange);
  if (!f.dropHeader.empty()) removeHeader(res, f.dropHeader);
  // Cutting the connection applies only to in-memory bodies; file bodies are shortened through
  // `length` instead.
  if (f.closeAfterBytes >= 0 && !res.file && !res.body.empty()) res.cutAfter = f.closeAfterBytes;
  if (f.shortBody >= 0 && res.file) res.file->length = std::min(res.file->length, f.shortBody);
  // `min` never grows a body: a `shortBody` of 10 leaves a 4-byte body at 4 bytes.
  if (f.shortBody >= 0 && !res.file) res.body.resize(std::min<size_t>(res.body.size(), f.shortBody));
}

void Server::Impl::serve(Origin origin, Handler h, const http::Request& req, http::Response& res,
                         const http::BodyReader* reader) {
  Call c{req, res, reader, origin, std::nullopt, false};
  // Paths under /_test/ are neither logged nor matched against faults, so the hooks keep answering
  // while a fault covers every path.
  const bool hook = req.path.rfind("/_test/", 0) == 0;
  const int64_t seq = hook ? 0 : logRequest(origin, req);
  if (!hook && opt.testHooks) c.fault = matchFault(origin, req.method, req.path);
  if (!injectFault(c)) {
    // A handler error becomes the answer through `sendFailure`.
    if (Reply r = (this->*h)(c); !r) sendFailure(c, r.error());
  }
  // Runs after both branches, so a body the handler or fault never read is still consumed.
  drainBody(c);
  // By now the handler has returned and holds no lock, so the mail callback runs unlocked and
  // before the answer goes out.
  deliverMail();
  // Runs after injected and failure answers too, so header faults apply to every answer of a
  // matched route.
  applyFaultAfter(c);
  if (seq > 0) logStatus(seq, res.status);
}

void Server::Impl::route(http::Listener& l, Origin origin, const std::string& method, const std::string& pattern,
                         Handler h) {
  // Every route goes through `serve`, which is where logging and faults are applied.
  l.route(method, pattern, [this, origin, h](http::Request& q, http::Response& r, const http::BodyReader* rd) {
    serve(origin, h, q, r, rd);
  });
}

void Server::Impl::routeAll() {
  routeAuth();
  routeUpload();
  routeDownload();
  routeSites();
  routeShareEvents();
  routePlanner();
  routeReleases();
  // The hook endpoints exist only with `testHooks`; the in-process hook methods work without them.
  if (opt.testHooks) routeHooks();
  routeStorage();
}

// ---- life cycle -----------------------------------------------------------------------

Server::Server(Options options) : impl_(std::make_unique<Impl>()) { impl_->opt = std::move(options); }

Server::~Server() { stop(); }

const Endpoints& Server::endpoints() const { return impl_->ends; }

base::Status Server::Impl::prepareDataDir() {
  std::error_code ec;
  fs::create_directories(opt.dataDir, ec);
  if (ec) return base::fail("kestil-devserver: cannot create the data folder: " + ec.message());
  // Made absolute once the folder exists, so later paths do not depend on the working directory.
  opt.dataDir = fs::absolute(opt.dataDir);
  // The empty entry stands for the data folder itself. Each folder is set to owner-only access,
  // and errors here are ignored.
  for (const char* sub : {"", "objects", "parts", "tmp", "direct", "releases"}) {
    fs::path p = opt.dataDir / sub;
    fs::create_directories(p, ec);
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  // One process per data folder: the records live in memory, so two writers
  // of state.db would lose each other's changes.
  lockFd = platform::lockExclusive(path(".lock"));
  if (!lockFd) {
    return base::fail("kestil-devserver: the data folder is in use by another kestil-devserver");
  }
  return {};
}

// The signing key persists so that handed-out storage addresses survive a restart.
base::Status Server::Impl::loadSigningKey() {
  const std::string file = path("signing.key").string();
  auto stored = base::readFile(file);
  // A missing key file, or one whose size is not 32 bytes, is replaced by a new random key;
  // addresses signed with any earlier key then stop verifying.
  if (stored && stored->size() == 32) {
    hmacKey = *stored;
    return {};
  }
  hmacKey = crypto::randomBytes(32);
  if (!base::writeFileAtomic(file, hmacKey)) return base::fail("kestil-devserver: cannot write the signing key");
  return {};
}

namespace {

// The fallback answer of both listeners for an unrouted method and path.
void notFound(const http::Request& req, http::Response& res) {
  res.setContent(json{{"error", "not found"},
                      {"message", "No such endpoint: " + req.method + " " + req.path},
                      {"code", "not_found"}}
                     .dump(),
                 "application/json");
}

}  // namespace

base::Status Server::Impl::listen() {
  // `start` has already validated both addresses, so the results are dereferenced below without
  // checks.
  auto apiAddr = parseListen(opt.listen);
  auto storageAddr = parseListen(opt.storageListen);
  api = std::make_unique<http::Listener>(notFound);
  storage = std::make_unique<http::Listener>(notFound);
  // Routes are registered before binding, so no request can arrive at an empty listener.
  routeAll();
  auto apiPort = api->bind(apiAddr->host, apiAddr->port, opt.tlsCert, opt.tlsKey);
  if (!apiPort) return base::failWrap("kestil-devserver: cannot listen on " + opt.listen + ": %w", apiPort.error());
  auto storagePort = storage->bind(storageAddr->host, storageAddr->port, opt.tlsCert, opt.tlsKey);
  if (!storagePort)
    return base::failWrap("kestil-devserver: cannot listen on " + opt.storageListen + ": %w", storagePort.error());
  const std::string scheme = opt.tlsCert.empty() ? "http://" : "https://";
  ends.apiPort = *apiPort;
  ends.storagePort = *storagePort;
  // URLs use the port `bind` returned, so a requested port 0 is reported as the real one.
  ends.apiURL = scheme + urlHost(apiAddr->host) + ":" + std::to_string(*apiPort);
  ends.storageURL = scheme + urlHost(storageAddr->host) + ":" + std::to_string(*storagePort);
  return {};
}

base::Result<Endpoints> Server::start() {
  Impl& d = *impl_;
  // A second `start` returns the running endpoints unchanged.
  if (d.started) return d.ends;
  if (d.opt.dataDir.empty()) return base::fail("kestil-devserver: --data DIR is required");
  if (!parseListen(d.opt.listen)) return base::fail("kestil-devserver: invalid listen address: " + d.opt.listen);
  if (!parseListen(d.opt.storageListen))
    return base::fail("kestil-devserver: invalid storage listen address: " + d.opt.storageListen);
  if (d.opt.tlsCert.empty() != d.opt.tlsKey.empty())
    return base::fail("kestil-devserver: --tls-cert and --tls-key go together");
  // The lock is taken before the records are loaded, so a second process fails before reading
  // anything.
  if (auto st = d.prepareDataDir(); !st) return base::fail(st.error());
  if (auto st = d.loadSigningKey(); !st) return base::fail(st.error());
  if (auto st = d.load(); !st) return base::failWrap("kestil-devserver: %w", st.error());
  std::error_code ec;
  // Emptied before listening, while no request can be writing there.
  fs::remove_all(d.path("tmp"), ec);
  fs::create_directories(d.path("tmp"), ec);
  if (auto st = d.listen(); !st) return base::fail(st.error());
  // Reset so that a restarted server's waits do not return immediately.
  d.stopping = false;
  d.api->start();
  d.storage->start();
  d.started = true;
  {
    // Verifications cut short by the last stop run again.
    std::lock_guard lk(d.mu);
    // Queued under `mu` before the verifier thread starts, so the thread sees them on its first
    // pass.
    for (const auto& [id, f] : d.state.files)
      if (f.status == "verifying") d.verifyQueue.push_back(id);
  }
  d.verifier = std::thread([&d] { d.verifierLoop(); });
  return d.ends;
}

void Server::Impl::stopServing() {
  {
    std::lock_guard lk(stopMu);
    stopping = true;
  }
  stopCv.notify_all();
  {
    // Locking and then unlocking `mu` means any thread that checked `stopping` under `mu` is
    // already waiting, so it receives the notifications below.
    std::lock_guard lk(mu);  // wakes completion calls waiting for a verdict
  }
  verifyCv.notify_all();
  verifyWake.notify_all();
  api->stop();
  storage->stop();
  // Listeners stop first, so no new work is queued while the verifier is joined.
  if (verifier.joinable()) verifier.join();
}

void Server::stop() {
  Impl& d = *impl_;
  if (!d.started) {
    // A start that failed part-way may still hold the store and the folder lock.
    d.store.reset();
    d.lockFd.reset();
    return;
  }
  d.stopServing();
  {
    std::lock_guard lk(d.mu);
    // A failed save is only printed, because `stop` has no result to return.
    if (auto st = d.save(); !st) std::fprintf(stderr, "kestil-devserver: %s\n", st.error().message().c_str());
    d.store.reset();
  }
  d.lockFd.reset();
  d.started = false;
}

// ---- in-process hooks ---------------------------------------------------------------

std::string Server::mailedCode(const std::string& email) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->state.codes.find(email);
  // An expired code is reported as absent, the same as no code at all.
  if (it == impl_->state.codes.end() || it->second.expires <= nowUnix()) return {};
  return it->second.code;
}

std::string Server::setFlags(const json& flags) {
  std::lock_guard lk(impl_->mu);
  base::Status st = mergeFlags(impl_->state.flags, flags);
  // The flags are marked changed even when the merge fails; they are saved only after a successful
  // merge, and otherwise wait for the next save.
  impl_->touch(Rec::Flags);
  if (st) st = impl_->save();
  return st ? std::string() : st.error().message();
}

json Server::flags() const {
  std::lock_guard lk(impl_->mu);
  return flagsJSON(impl_->state.flags);
}

int Server::addFault(const json& fault, std::string* error) {
  Fault f;
  if (auto st = impl_->parseFault(fault, f); !st) {
    if (error) *error = st.error().message();
    return -1;
  }
  std::lock_guard lk(impl_->hookMu);
  // Ids rise from 1 and `clearFaults` does not reset them, so an id is never reused.
  f.id = impl_->nextFaultId++;
  impl_->faults.push_back(f);
  return f.id;
}

void Server::clearFaults() {
  std::lock_guard lk(impl_->hookMu);
  impl_->faults.clear();
}

json Server::faults() const { return impl_->faultsJSON(); }

// Empty origin and prefix filters return the whole log.
json Server::requests() const { return impl_->requestsJSON("", ""); }

void Server::clearRequests() {
  std::lock_guard lk(impl_->hookMu);
  impl_->log.clear();
}

void Server::queuePlan(const json& plan) {
  std::lock_guard lk(impl_->hookMu);
  impl_->plans.push_back(plan);
}

}  // namespace kestil::devserver
