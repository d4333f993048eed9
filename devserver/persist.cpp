// The data folder: state.json holds every record (rewritten whole through a
// temporary file and a rename), object and part bytes live in their own files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "devserver/crypto.h"
#include "devserver/internal.h"

namespace kestil::devserver {

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(PartRec, size, stored, etag, sha256)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(FileRec, id, owner, filename, contentType, clientEncryption,
                                                expiresAt, createdAt, sourceChecksum, checksum, size, partSize,
                                                parts, tokenHash, storeKey, status, object, receiptToken,
                                                password, downloadLimit, downloads, thumbnail, pendingPolls,
                                                served, verifyError)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ObjectRec, size, sha256, etag)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SiteFile, path, size, contentType, fileId)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SiteRec, id, owner, name, tokenHash, expiresAt, createdAt, status,
                                                receiptToken, files)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(EventRec, event, createdAt, name, resourceId)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Subscription, onUpload, onDownload, notified)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(KeyRec, hash, name, createdAt)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Account, email, uploadBytes, downloadBytes, downloadEstimatedBytes,
                                                events, subscriptions, keys)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SessionRec, email, expires)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(CodeRec, code, expires, attempts)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(GrantRec, fileId, part, md5, size, expires, stored, etag, sha256)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(MailRec, to, subject, text, code, at)

json flagsJSON(const Flags& f) {
  json j{{"pipelineSupported", f.pipelineSupported},
         {"directUpload", f.directUpload},
         {"shareNotifications", f.shareNotifications},
         {"downloadDirect", f.downloadDirect},
         {"parallelRanges", f.parallelRanges},
         {"verificationPendingPolls", f.verificationPendingPolls},
         {"partSize", f.partSize},
         {"anonymousMaxFileSize", f.anonymousMaxFileSize},
         {"registeredMaxFileSize", f.registeredMaxFileSize},
         {"anonymousMaxSiteBytes", f.anonymousMaxSiteBytes},
         {"registeredMaxSiteBytes", f.registeredMaxSiteBytes},
         {"directURLTTLSeconds", f.directURLTTLSeconds},
         {"anonymousHours", f.anonymousHours},
         {"registeredHours", f.registeredHours},
         {"manifestPreparingReads", f.manifestPreparingReads},
         {"manifestFirstPath", f.manifestFirstPath}};
  j["requiresSourceChecksum"] = f.requiresSourceChecksum ? json(*f.requiresSourceChecksum) : json(nullptr);
  return j;
}

base::Status mergeFlags(Flags& f, const json& j) {
  if (!j.is_object()) return base::fail("flags must be a JSON object");
  Flags out = f;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    auto boolean = [&](bool& dst) {
      if (!v.is_boolean()) return "flag \"" + k + "\" must be true or false";
      dst = v.get<bool>();
      return std::string();
    };
    auto integer = [&](auto& dst, int64_t min, int64_t max) {
      if (!v.is_number_integer() || v.get<int64_t>() < min || v.get<int64_t>() > max)
        return "flag \"" + k + "\" must be an integer from " + std::to_string(min) + " to " + std::to_string(max);
      dst = static_cast<std::remove_reference_t<decltype(dst)>>(v.get<int64_t>());
      return std::string();
    };
    std::string err;
    if (k == "pipelineSupported") err = boolean(out.pipelineSupported);
    else if (k == "directUpload") err = boolean(out.directUpload);
    else if (k == "shareNotifications") err = boolean(out.shareNotifications);
    else if (k == "downloadDirect") err = boolean(out.downloadDirect);
    else if (k == "parallelRanges") err = boolean(out.parallelRanges);
    else if (k == "requiresSourceChecksum") {
      if (v.is_null()) out.requiresSourceChecksum.reset();
      else if (v.is_boolean()) out.requiresSourceChecksum = v.get<bool>();
      else err = "flag \"requiresSourceChecksum\" must be true, false or null";
    } else if (k == "verificationPendingPolls") err = integer(out.verificationPendingPolls, -1, 1000);
    else if (k == "partSize") err = integer(out.partSize, 0, kMaxPartSize);
    else if (k == "anonymousMaxFileSize") err = integer(out.anonymousMaxFileSize, 1, INT64_MAX);
    else if (k == "registeredMaxFileSize") err = integer(out.registeredMaxFileSize, 1, INT64_MAX);
    else if (k == "anonymousMaxSiteBytes") err = integer(out.anonymousMaxSiteBytes, 1, INT64_MAX);
    else if (k == "registeredMaxSiteBytes") err = integer(out.registeredMaxSiteBytes, 1, INT64_MAX);
    else if (k == "directURLTTLSeconds") err = integer(out.directURLTTLSeconds, 0, 7 * 24 * 3600);
    else if (k == "anonymousHours") err = integer(out.anonymousHours, 1, 8760);
    else if (k == "registeredHours") err = integer(out.registeredHours, 1, 8760);
    else if (k == "manifestPreparingReads") err = integer(out.manifestPreparingReads, 0, 1000000);
    else if (k == "manifestFirstPath") {
      if (v.is_string()) out.manifestFirstPath = v.get<std::string>();
      else err = "flag \"manifestFirstPath\" must be a text";
    } else err = "unknown flag \"" + k + "\"";
    if (!err.empty()) return base::fail(err);
  }
  f = out;
  return {};
}

base::Status Server::Impl::save() {
  json j;
  j["version"] = 1;
  j["files"] = state.files;
  j["objects"] = state.objects;
  j["sites"] = state.sites;
  j["accounts"] = state.accounts;
  j["apiKeys"] = state.apiKeys;
  j["sessions"] = state.sessions;
  j["codes"] = state.codes;
  j["grants"] = state.grants;
  j["mail"] = state.mail;
  j["flags"] = flagsJSON(state.flags);
  const fs::path target = path("state.json");
  const fs::path tmp = path("state.json.tmp");
  base::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return base::fail(base::systemError("open", tmp.string(), errno));
  // No fsync per change: this is a test service, and a crash losing the last
  // record is acceptable; a torn state.json is not, hence the rename.
  if (auto st = writeAll(fd.get(), j.dump(2), tmp); !st) return st;
  fd.reset();
  if (::rename(tmp.c_str(), target.c_str()) != 0) return base::fail(base::systemError("rename", tmp.string(), errno));
  return {};
}

Reply Server::Impl::commit(Call& c, int status, const json& body) {
  if (auto st = save(); !st) return st;
  return sendJSON(c, status, body);
}

base::Status Server::Impl::load() {
  auto text = base::readFile(path("state.json").string());
  if (!text) {
    if (text.error().is(base::ErrorKind::NotFound)) return {};
    return base::fail(text.error());
  }
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::fail("state.json in the data folder is not valid JSON");
  // The records are our own; a type mismatch means the file was edited by hand.
  try {
    State s;
    s.files = j.value("files", json::object()).get<decltype(s.files)>();
    s.objects = j.value("objects", json::object()).get<decltype(s.objects)>();
    s.sites = j.value("sites", json::object()).get<decltype(s.sites)>();
    s.accounts = j.value("accounts", json::object()).get<decltype(s.accounts)>();
    s.apiKeys = j.value("apiKeys", json::object()).get<decltype(s.apiKeys)>();
    s.sessions = j.value("sessions", json::object()).get<decltype(s.sessions)>();
    s.codes = j.value("codes", json::object()).get<decltype(s.codes)>();
    s.grants = j.value("grants", json::object()).get<decltype(s.grants)>();
    s.mail = j.value("mail", json::array()).get<decltype(s.mail)>();
    if (auto st = mergeFlags(s.flags, j.value("flags", json::object())); !st)
      return base::fail("state.json: " + st.error().message());
    state = std::move(s);
  } catch (const std::exception& e) {
    return base::fail(std::string("state.json in the data folder is damaged: ") + e.what());
  }
  return {};
}

}  // namespace kestil::devserver
