// The service's records as they live in memory and in state.db (files, objects,
// sites, accounts, sessions, codes, storage grants, mail), the capability flags
// the tests switch, and the limits the handlers enforce.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kestil::devserver {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int64_t MiB = 1024 * 1024;
constexpr int64_t kMaxPartSize = 64 * MiB;
constexpr int64_t kDefaultPartSize = 10 * MiB;
constexpr int64_t kMaxParts = 10000;
constexpr int kMaxSiteFiles = 300;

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

// The flags as the hooks show them, and a merge of some of them from JSON
// (persist.cpp): `j` is merged into `f` only when every key is known and well typed.
json flagsJSON(const Flags& f);
base::Status mergeFlags(Flags& f, const json& j);

}  // namespace kestil::devserver
