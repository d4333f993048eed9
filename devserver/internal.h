// Shared inside the devserver library only: the persistent records, the request
// plumbing (logging, faults, JSON errors) and the handlers' common helpers.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devserver/server.h"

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
  const httplib::Request& req;
  httplib::Response& res;
  const httplib::ContentReader* reader = nullptr;
  Origin origin = Origin::API;
  std::optional<Fault> fault;
  bool bodyRead = false;
};

struct APIError {
  int status = 400;
  std::string error;
  std::string message;
  std::string code;
};

json flagsJSON(const Flags& f);
// When a new upload or site expires: the requested time, kept within what the
// account's policy allows, or the policy's default. nullopt with `err` filled
// when the request asks for a time in the past or beyond the policy.
std::optional<int64_t> shareExpiry(const Flags& fl, bool registered, const std::string& expiresAt, APIError* err);
// The interpretation planner used when no plan is queued.
json planFor(const std::string& message, bool english);
std::string mergeFlags(Flags& f, const json& j);

// Time helpers.
int64_t nowUnix();
std::string rfc3339(int64_t unixSeconds);
std::optional<int64_t> parseRFC3339(const std::string& text);

struct Server::Impl {
  Options opt;
  Endpoints ends;
  std::string hmacKey;

  mutable std::mutex mu;  // guards `state` and the files it names
  State state;

  mutable std::mutex hookMu;  // guards faults, log and plans
  std::vector<Fault> faults;
  int nextFaultId = 1;
  std::deque<LoggedRequest> log;
  int64_t nextSeq = 1;
  std::deque<json> plans;

  std::unique_ptr<httplib::Server> api;
  std::unique_ptr<httplib::Server> storage;
  std::thread apiThread, storageThread;
  std::condition_variable verifyCv;   // with `mu`: a verification job ended
  std::vector<std::thread> workers;  // background verification jobs
  std::mutex workersMu;
  std::atomic<bool> stopping{false};
  std::mutex stopMu;
  std::condition_variable stopCv;
  int lockFd = -1;
  bool started = false;

  // persistence (call with mu held)
  void save();
  std::string load();

  fs::path path(const std::string& sub) const { return opt.dataDir / sub; }
  fs::path objectPath(const std::string& name) const { return opt.dataDir / "objects" / name; }
  fs::path partPath(const std::string& storeKey, int part) const {
    return opt.dataDir / "parts" / storeKey / std::to_string(part);
  }
  fs::path tmpPath() const;

  // routing
  using Handler = std::function<void(Call&)>;
  void route(httplib::Server& s, Origin origin, const std::string& method, const std::string& pattern, Handler h);
  void routeAll();
  void routeAuth();
  void routeUpload();
  void routeDownload();
  void routeSites();
  void routeMisc();
  void routeHooks();
  void routeStorage();

  // helpers for handlers
  std::string baseURL(const httplib::Request& req) const;
  // Resolves X-API-Key. nullopt with `bad` set: a key was sent but is invalid.
  std::optional<std::string> account(const httplib::Request& req, bool* bad) const;
  Account& accountRec(const std::string& email);
  void addEvent(const std::string& owner, const std::string& event, const std::string& name,
                const std::string& resourceId);
  void mail(const std::string& to, const std::string& subject, const std::string& text,
            const std::string& code = "");
  void notifyEvent(const std::string& owner, const std::string& resourceId, const std::string& event,
                   const std::string& name);
  std::string signStorage(const std::string& method, const std::string& path, int64_t expires) const;
  bool waitStop(std::chrono::milliseconds d);

  // uploads
  FileRec* uploadFor(Call& c, const std::string& id, bool mustBeOpen);
  json sessionJSON(const FileRec& f, const std::string& base) const;
  std::optional<std::string> newFileID() const;
  void startVerification(const std::string& id);
  void verify(const std::string& id);

  // hooks
  std::optional<Fault> matchFault(Origin origin, const std::string& method, const std::string& path);
  int64_t logRequest(Origin origin, const httplib::Request& req);
  void logStatus(int64_t seq, int status);
  std::string parseFault(const json& j, Fault& f);
  json faultJSON(const Fault& f) const;
};

// ---- handler helpers (common.cpp) -------------------------------------------------

void sendJSON(Call& c, int status, const json& body);
void sendError(Call& c, const APIError& e);
void sendError(Call& c, int status, std::string error, std::string message, std::string code);
// Reads the body into memory (JSON endpoints), refusing more than `limit` bytes.
std::optional<std::string> readBody(Call& c, size_t limit, APIError* err);
// Reads and parses a JSON object body.
std::optional<json> readJSON(Call& c, APIError* err);
// Discards the rest of a request body, so the connection stays usable.
void drainBody(Call& c);
// Field access that never throws: missing keys give nullopt, wrong types an error.
bool getString(const json& j, const char* key, std::string& out, APIError* err, bool required);
bool getInt(const json& j, const char* key, int64_t& out, APIError* err, bool required);
bool getBool(const json& j, const char* key, bool& out, APIError* err, bool required);
std::string header(const httplib::Request& req, const char* name);
void setHeader(httplib::Response& res, const std::string& name, const std::string& value);
void removeHeader(httplib::Response& res, const std::string& name);
std::string hashToken(const std::string& token);
// Checksum text "sha256 " + Base64 of 32 bytes; returns the raw digest.
std::optional<std::string> parseChecksum(const std::string& text);
std::string checksumText(const std::string& rawSha256);
std::string sizeText(int64_t bytes);
bool validEmail(const std::string& email);
bool validID(const std::string& id);
std::string contentDisposition(const std::string& filename);
// Streams [offset, offset+length) of `file` as the response body.
void serveFileRange(Call& c, const fs::path& file, int64_t offset, int64_t length, const std::string& contentType,
                    std::function<void(int64_t)> onSent);
// Serves an object with ranges and If-Range; the caller has set the other headers.
// Returns the number of body bytes that will be sent.
void serveObject(Call& c, const fs::path& file, const ObjectRec& obj, const std::string& contentType,
                 std::function<void(int64_t sent, bool reachedEnd)> onSent);
// Streams the request body into `to`, hashing it; false with `err` on failure.
struct Received {
  int64_t size = 0;
  std::string sha256;  // raw
  std::string md5;     // raw (only when asked)
};
bool receiveBody(Call& c, const fs::path& to, int64_t expectedSize, bool withMD5, Received& out, APIError* err);

}  // namespace kestil::devserver
