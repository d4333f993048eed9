// Shared inside the devserver library only: the persistent records, the request
// plumbing (logging, faults, JSON errors) and the handlers' common helpers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/files.h"
#include "devserver/http_server.h"
#include "devserver/server.h"
#include "devserver/store.h"

namespace kestil::devserver {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int64_t MiB = 1024 * 1024;
constexpr int64_t kMaxPartSize = 64 * MiB;
constexpr int64_t kDefaultPartSize = 10 * MiB;
constexpr int64_t kMaxParts = 10000;
constexpr size_t kMaxJSONBody = 1 << 20;
constexpr int kMaxSiteFiles = 300;

// ---- persistent records -------------------------------------------------------

struct PartRec {
  int64_t size = 0;
  bool stored = false;
  std::string etag;    // without quotes
  std::string sha256;  // hex of the stored bytes
};

struct FileRec {
  std::string id;
  std::string owner;  // account e-mail; empty for anonymous uploads
  std::string filename;
  std::string contentType;
  std::string clientEncryption;
  std::string expiresAt;  // RFC 3339 UTC
  std::string createdAt;
  std::string sourceChecksum;
  std::string checksum;  // whole-file checksum text once verified
  int64_t size = 0;
  int64_t partSize = 0;
  std::vector<PartRec> parts;
  std::string tokenHash;  // hex SHA-256 of the upload token
  std::string storeKey;   // random folder name for parts; never from client input
  std::string status = "uploading";  // uploading, verifying, done
  std::string object;                // object name once done
  std::string receiptToken;
  std::string password;  // link access password; empty: none
  int64_t downloadLimit = 0;
  int64_t downloads = 0;
  std::string thumbnail;  // object name of the preview
  int pendingPolls = 0;   // completion polls answered "pending" so far
  bool served = false;    // "download-served" recorded
  std::string verifyError;
};

struct ObjectRec {
  int64_t size = 0;
  std::string sha256;  // hex
  std::string etag;    // quoted, as sent in headers
};

struct SiteFile {
  std::string path;
  int64_t size = 0;
  std::string contentType;
  std::string fileId;
};

struct SiteRec {
  std::string id;
  std::string owner;
  std::string name;
  std::string tokenHash;
  std::string expiresAt;
  std::string createdAt;
  std::string status = "preparing";  // preparing, ready
  std::string receiptToken;
  std::vector<SiteFile> files;
};

struct EventRec {
  std::string event;
  std::string createdAt;
  std::string name;
  std::string resourceId;
};

struct Subscription {
  bool onUpload = false;
  bool onDownload = false;
  std::vector<std::string> notified;  // event kinds already mailed
};

struct KeyRec {
  std::string hash;
  std::string name;
  std::string createdAt;
};

struct Account {
  std::string email;
  int64_t uploadBytes = 0;
  int64_t downloadBytes = 0;
  int64_t downloadEstimatedBytes = 0;
  std::vector<EventRec> events;
  std::map<std::string, Subscription> subscriptions;
  std::vector<KeyRec> keys;
};

struct SessionRec {
  std::string email;
  int64_t expires = 0;  // unix seconds
};

struct CodeRec {
  std::string code;
  int64_t expires = 0;
  int attempts = 0;
};

struct GrantRec {  // a handed-out direct part address
  std::string fileId;
  int part = 0;
  std::string md5;  // Base64, as it must arrive in Content-MD5
  int64_t size = 0;
  int64_t expires = 0;
  bool stored = false;
  std::string etag;
  std::string sha256;
};

struct MailRec {
  std::string to;
  std::string subject;
  std::string text;
  std::string code;
  std::string at;
};

struct Flags {
  bool pipelineSupported = true;
  std::optional<bool> requiresSourceChecksum = false;  // nullopt: key left out
  bool directUpload = true;
  bool shareNotifications = true;
  bool downloadDirect = true;
  bool parallelRanges = true;
  int verificationPendingPolls = -1;  // -1: automatic (large files only)
  int64_t partSize = 0;               // 0: from the client's preferred size
  int64_t anonymousMaxFileSize = 2LL * 1024 * MiB;
  int64_t registeredMaxFileSize = 64LL * 1024 * MiB;
  int64_t anonymousMaxSiteBytes = 2LL * 1024 * MiB;
  int64_t registeredMaxSiteBytes = 64LL * 1024 * MiB;
  int64_t directURLTTLSeconds = 900;
  int anonymousHours = 24;
  int registeredHours = 168;
  int manifestPreparingReads = 0;  // the next N manifest reads answer "preparing"
  std::string manifestFirstPath;   // non-empty: replaces the first manifest entry's path
};

// The kinds of stored rows. Handlers mark the records they change (touch), and
// the next save writes exactly those.
enum class Rec { File, Object, Site, Account, ApiKey, Session, Code, Grant, Mail, Flags };

struct State {
  std::map<std::string, FileRec> files;
  std::map<std::string, ObjectRec> objects;
  std::map<std::string, SiteRec> sites;
  std::map<std::string, Account> accounts;
  std::map<std::string, std::string> apiKeys;  // key hash -> e-mail
  std::map<std::string, SessionRec> sessions;  // token hash -> session
  std::map<std::string, CodeRec> codes;        // e-mail -> code
  std::map<std::string, GrantRec> grants;      // grant id -> grant
  std::vector<MailRec> mail;
  int64_t firstMail = 0;  // row number of mail.front(); rows are numbered in order
  Flags flags;
};

// ---- test hooks -----------------------------------------------------------------

enum class Origin { API, Storage };

struct Fault {
  int id = 0;
  std::string origin;  // "api", "storage" or "" for both
  std::string method;  // "" for any
  std::string path;    // glob; "*" matches any run of characters
  int nth = 0;         // fire on the n-th matching request only; 0: every one
  int times = 0;       // with nth 0: fire at most this often; 0: unlimited
  int seen = 0;
  int fired = 0;
  // What happens.
  int status = 0;
  std::string body;
  int delayMs = 0;
  int64_t closeAfterBytes = -1;
  std::string contentRange;
  std::string etag;
  std::string dropHeader;
  bool fullInsteadOfPartial = false;
  // Non-negative: that many request body bytes are read, then the connection
  // closes with no answer at all (0 on a GET: a peer that is not there).
  int64_t hangUpAfterBytes = -1;
  // Non-negative: the answer's body is cut to this many bytes and the shorter
  // length announced, a complete but truncated answer.
  int64_t shortBody = -1;
};

struct LoggedRequest {
  int64_t seq = 0;
  std::string origin;
  std::string method;
  std::string target;
  std::string path;
  json headers;
  int status = 0;
  std::string at;
};

// ---- request plumbing -----------------------------------------------------------

struct Call {
  const http::Request& req;
  http::Response& res;
  const http::BodyReader* reader = nullptr;
  Origin origin = Origin::API;
  std::optional<Fault> fault;
  bool bodyRead = false;
};

// What a handler answers: ok once it has filled the response, or the refusal
// that the route wrapper turns into the JSON error body.
using Reply = base::Status;

// A refusal as clients see it: {"error": error, "message": message, "code": code}
// with `status`. The short `error` title is the Error's own text; the API cause
// carries the status, the message and the code.
base::Error refusal(int status, std::string error, std::string message, std::string code);
inline std::unexpected<base::Error> refuse(int status, std::string error, std::string message, std::string code) {
  return std::unexpected<base::Error>(refusal(status, std::move(error), std::move(message), std::move(code)));
}
// A field check that failed: 400 "invalid request".
inline std::unexpected<base::Error> invalid(std::string message, std::string code) {
  return refuse(400, "invalid request", std::move(message), std::move(code));
}
// Writes `e` as the JSON error body; errors that are not refusals become 500.
void sendFailure(Call& c, const base::Error& e);

constexpr bool kRequired = true;

// Reads the fields of a JSON request body without throwing. The first missing
// required field or wrong type is kept; status() reports it.
class Fields {
 public:
  explicit Fields(const json& j) : j_(j) {}
  Fields& text(const char* key, std::string& out, bool required = false);
  Fields& integer(const char* key, int64_t& out, bool required = false);
  Fields& flag(const char* key, bool& out, bool required = false);
  base::Status status() const;

 private:
  const json* find(const char* key, bool required);
  const json& j_;
  std::optional<base::Error> err_;
};

json flagsJSON(const Flags& f);
// When a new upload or site expires: the requested time, kept within what the
// account's policy allows, or the policy's default; a refusal when the request
// asks for a time in the past or beyond the policy.
base::Result<int64_t> shareExpiry(const Flags& fl, bool registered, const std::string& expiresAt);
// The interpretation planner used when no plan is queued.
json planFor(const std::string& message, bool english);
// Merges `j` into `f` only when every key is known and well typed.
base::Status mergeFlags(Flags& f, const json& j);

// Time helpers.
int64_t nowUnix();
std::string rfc3339(int64_t unixSeconds);
std::optional<int64_t> parseRFC3339(const std::string& text);

// Streams the request body into `to`, hashing it on the way.
struct Received {
  int64_t size = 0;
  std::string sha256;  // raw
  std::string md5;     // raw (only when asked)
};

struct Server::Impl {
  Options opt;
  Endpoints ends;
  std::string hmacKey;

  mutable std::mutex mu;  // guards `state`, the verification queue and the files they name
  State state;
  std::deque<std::string> verifyQueue;  // IDs of files waiting for assembly
  std::condition_variable verifyCv;     // with `mu`: a verification ended
  std::condition_variable verifyWake;   // with `mu`: queued work or stopping
  std::thread verifier;

  mutable std::mutex hookMu;  // guards faults, log and plans
  std::vector<Fault> faults;
  int nextFaultId = 1;
  std::deque<LoggedRequest> log;
  int64_t nextSeq = 1;
  std::deque<json> plans;

  std::unique_ptr<http::Listener> api;
  std::unique_ptr<http::Listener> storage;
  std::atomic<bool> stopping{false};
  std::mutex stopMu;
  std::condition_variable stopCv;
  base::Fd lockFd;
  bool started = false;

  // persistence (call with mu held)
  std::unique_ptr<Store> store;
  std::set<std::pair<Rec, std::string>> dirty;  // changed since the last save
  // Marks a record as changed; a record that is gone by the next save is deleted.
  void touch(Rec kind, const std::string& key = "") { dirty.emplace(kind, key); }
  // Writes the changed records in one transaction; on failure they stay marked.
  base::Status save(std::vector<Store::Change> extra = {});
  std::optional<std::string> recordText(Rec kind, const std::string& key) const;
  base::Status load();
  base::Status importLegacy(const fs::path& file);
  // Saves, then answers `body`; a failed save is the answer instead.
  Reply commit(Call& c, int status, const json& body);

  fs::path path(const std::string& sub) const { return opt.dataDir / sub; }
  fs::path objectPath(const std::string& name) const { return opt.dataDir / "objects" / name; }
  fs::path partPath(const std::string& storeKey, int part) const {
    return opt.dataDir / "parts" / storeKey / std::to_string(part);
  }
  fs::path tmpPath() const;

  // life cycle (server.cpp)
  base::Status prepareDataDir();
  base::Status loadSigningKey();
  base::Status listen();
  void stopServing();

  // routing
  using Handler = Reply (Impl::*)(Call&);
  void route(http::Listener& l, Origin origin, const std::string& method, const std::string& pattern, Handler h);
  void serve(Origin origin, Handler h, const http::Request& req, http::Response& res, const http::BodyReader* reader);
  bool injectFault(Call& c);
  void applyFaultAfter(Call& c);
  void hangUp(Call& c, int64_t bytes);
  void routeAll();
  void routeAuth();
  void routeUpload();
  void routeDownload();
  void routeSites();
  void routeMisc();
  void routeHooks();
  void routeStorage();

  // helpers for handlers
  std::string baseURL(const http::Request& req) const;
  // Resolves X-API-Key: nullopt without one; a refusal for a key that is not valid.
  base::Result<std::optional<std::string>> account(const http::Request& req) const;
  Account& accountRec(const std::string& email);
  void addEvent(const std::string& owner, const std::string& event, const std::string& name,
                const std::string& resourceId);
  // Records a mailed message; the line reaches opt.mailLog through deliverMail,
  // which the thread that queued it calls once it holds no lock.
  void mail(const std::string& to, const std::string& subject, const std::string& text,
            const std::string& code = "");
  void deliverMail();
  void notifyEvent(const std::string& owner, const std::string& resourceId, const std::string& event,
                   const std::string& name);
  std::string signStorage(const std::string& method, const std::string& path, int64_t expires) const;
  bool waitStop(std::chrono::milliseconds d);
  // Moves a received file into place; a refusal (500) when it cannot.
  base::Status place(const fs::path& from, const fs::path& to) const;

  // auth (auth.cpp)
  struct SessionHit {
    std::string email;
    std::string tokenHash;
  };
  base::Result<SessionHit> session(const http::Request& req) const;
  Reply requestCode(Call& c);
  Reply verifyCode(Call& c);
  Reply createAPIKey(Call& c);
  Reply logout(Call& c);

  // uploads (upload.cpp)
  base::Result<FileRec*> uploadFor(Call& c, const std::string& id, bool mustBeOpen);
  json sessionJSON(const FileRec& f, const std::string& base) const;
  std::optional<std::string> newFileID() const;
  json issueFile(FileRec& f, const std::string& base);
  void startVerification(const std::string& id);
  void verifierLoop();
  void verify(const std::string& id);
  base::Result<std::string> assemble(const FileRec& f, const fs::path& to);
  void settleVerification(const std::string& id, const fs::path& tmp, const std::string& digest, std::string error);
  Reply uploadConfig(Call& c);
  Reply uploadPrepare(Call& c);
  std::optional<json> reuseStored(const FileRec& wanted, const std::string& base);
  Reply uploadStatus(Call& c);
  Reply relayPart(Call& c);
  Reply directPartAddress(Call& c);
  Reply directPartComplete(Call& c);
  Reply uploadComplete(Call& c);
  Reply closeUpload(Call& c, FileRec& f, const json& parts, const std::string& checksum);
  Reply awaitVerdict(Call& c, std::unique_lock<std::mutex>& lk, const std::string& id, bool progress);
  Reply uploadThumbnail(Call& c);

  // downloads and storage (download.cpp)
  Reply shareLink(Call& c);
  base::Status checkSigned(Call& c, const std::string& method, const std::string& path) const;
  Reply storageObject(Call& c);
  Reply storagePart(Call& c);

  // sites (sites.cpp)
  Reply sitePrepare(Call& c);
  Reply siteComplete(Call& c);
  Reply siteManifest(Call& c);
  Reply sitePage(Call& c);

  // misc (misc.cpp)
  Reply subscribe(Call& c);
  Reply receipt(Call& c);
  Reply usage(Call& c);
  Reply interpret(Call& c);
  std::string latestRelease() const;
  Reply releaseLatest(Call& c);
  Reply releaseFile(Call& c);

  // hooks (hooks.cpp)
  std::optional<Fault> matchFault(Origin origin, const std::string& method, const std::string& path);
  int64_t logRequest(Origin origin, const http::Request& req);
  void logStatus(int64_t seq, int status);
  base::Status parseFault(const json& j, Fault& f);
  json faultJSON(const Fault& f) const;
  json faultsJSON() const;
  json requestsJSON(const std::string& origin, const std::string& prefix) const;
  Reply hookMail(Call& c);
  Reply hookCode(Call& c);
  Reply hookQueuePlan(Call& c);
  Reply hookClearPlans(Call& c);
  Reply hookFaults(Call& c);
  Reply hookAddFault(Call& c);
  Reply hookClearFaults(Call& c);
  Reply hookRequests(Call& c);
  Reply hookClearRequests(Call& c);
  Reply hookFlags(Call& c);
  Reply hookSetFlags(Call& c);
  Reply hookSeedFile(Call& c);
  Reply hookFile(Call& c);
  Reply hookThumbnail(Call& c);
  Reply hookLink(Call& c);
  Reply hookRelease(Call& c);
};

// ---- handler helpers (common.cpp) -------------------------------------------------

// Always ok, so handlers can end with `return sendJSON(...)`.
Reply sendJSON(Call& c, int status, const json& body);
// Reads the body into memory (JSON endpoints), refusing more than `limit` bytes.
base::Result<std::string> readBody(Call& c, size_t limit);
// Reads and parses a JSON object body.
base::Result<json> readJSON(Call& c);
// Discards the rest of a request body, so the connection stays usable.
void drainBody(Call& c);
std::string header(const http::Request& req, const char* name);
void setHeader(http::Response& res, const std::string& name, const std::string& value);
void removeHeader(http::Response& res, const std::string& name);
std::string hashToken(const std::string& token);
// Checksum text "sha256 " + Base64 of 32 bytes; returns the raw digest.
std::optional<std::string> parseChecksum(const std::string& text);
std::string checksumText(const std::string& rawSha256);
std::string sizeText(int64_t bytes);
bool validEmail(const std::string& email);
bool validID(const std::string& id);
bool allDigits(const std::string& text);
std::string contentDisposition(const std::string& filename);
// Writes all of `data` to `fd` (named `p` in errors).
base::Status writeAll(int fd, std::string_view data, const fs::path& p);
// Streams [offset, offset+length) of `file` as the response body.
Reply serveFileRange(Call& c, const fs::path& file, int64_t offset, int64_t length, const std::string& contentType,
                     std::function<void(int64_t)> onSent);
// Serves an object with ranges and If-Range; the caller has set the other headers.
Reply serveObject(Call& c, const fs::path& file, const ObjectRec& obj, const std::string& contentType,
                  std::function<void(int64_t sent, bool reachedEnd)> onSent);
base::Result<Received> receiveBody(Call& c, const fs::path& to, int64_t expectedSize, bool withMD5);

}  // namespace kestil::devserver
