// The data folder: state.db holds every record, one row each, and a change
// writes only the rows it touched; object and part bytes live in their own files.
#include <map>
#include <set>

#include "devserver/crypto.h"
#include "devserver/server_impl.h"

namespace kestil::devserver {

// The WITH_DEFAULT form makes from_json keep a member's default value when its key is absent, so a
// row written before a field existed still loads, with that field at its default.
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
  // Every flag is written under its own name except requiresSourceChecksum, which needs the null
  // case handled below.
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
  // nullopt becomes JSON null, which mergeFlags turns back into reset(), so the left-out state
  // survives a save and load.
  j["requiresSourceChecksum"] = f.requiresSourceChecksum ? json(*f.requiresSourceChecksum) : json(nullptr);
  return j;
}

// Works on the copy `out` and assigns it to `f` only after every key passed, so one bad or unknown
// key leaves `f` untouched. For example, {"partSize": 5, "bogus": 1} changes nothing, though
// partSize alone would have been accepted.
base::Status mergeFlags(Flags& f, const json& j) {
  if (!j.is_object()) return base::fail("flags must be a JSON object");
  Flags out = f;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    // Returns the error text, or an empty string after storing the value; the caller treats any
    // non-empty result as failure.
    auto boolean = [&](bool& dst) {
      if (!v.is_boolean()) return "flag \"" + k + "\" must be true or false";
      dst = v.get<bool>();
      return std::string();
    };
    // Generic over `dst` so one check serves both the int and the int64_t flags. The range is
    // checked before the cast, so narrowing to int cannot change the value:
    // verificationPendingPolls takes -1 to 1000, and 1001 is refused.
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
      // Null is allowed only here and clears the flag.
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
      // Any text is taken; an empty one switches the path replacement off again.
      if (v.is_string()) out.manifestFirstPath = v.get<std::string>();
      else err = "flag \"manifestFirstPath\" must be a text";
    } else err = "unknown flag \"" + k + "\"";
    // The first error ends the merge and `out` is dropped.
    if (!err.empty()) return base::fail(err);
  }
  f = out;
  return {};
}

namespace {

// Row kinds in state.db; the same names as the sections of the old state.json.
constexpr std::pair<Rec, const char*> kKinds[] = {
    {Rec::File, "files"},       {Rec::Object, "objects"},   {Rec::Site, "sites"},  {Rec::Account, "accounts"},
    {Rec::ApiKey, "apiKeys"},   {Rec::Session, "sessions"}, {Rec::Code, "codes"},  {Rec::Grant, "grants"},
    {Rec::Mail, "mail"},        {Rec::Flags, "flags"}};
// Row kind for bookkeeping rows that hold no record; load only looks for the "imported" key among
// them.
constexpr const char* kMeta = "meta";

// Linear search of kKinds; a kind not listed gives an empty name.
const char* kindName(Rec kind) {
  for (const auto& [k, name] : kKinds)
    if (k == kind) return name;
  return "";
}

// Serializes one record with its generated to_json. A key no longer in the map yields nullopt, and
// save hands that on as the row's value.
template <typename Map>
std::optional<std::string> textOf(const Map& records, const std::string& key) {
  auto it = records.find(key);
  if (it == records.end()) return std::nullopt;
  return json(it->second).dump();
}

// Adds (kind, key) for every record; being a set, keys already marked dirty are not duplicated.
template <typename Map>
void keysOf(const Map& records, Rec kind, std::set<std::pair<Rec, std::string>>& out) {
  for (const auto& entry : records) out.emplace(kind, entry.first);
}

// Reads the sections of a JSON object of all records (the old state.json) into `s`.
void readSections(const json& j, State& s) {
  // A missing section reads as an empty object, so it leaves that map empty. Mail is an array, and
  // flags are merged by the caller. A type mismatch throws to the caller.
  s.files = j.value("files", json::object()).get<decltype(s.files)>();
  s.objects = j.value("objects", json::object()).get<decltype(s.objects)>();
  s.sites = j.value("sites", json::object()).get<decltype(s.sites)>();
  s.accounts = j.value("accounts", json::object()).get<decltype(s.accounts)>();
  s.apiKeys = j.value("apiKeys", json::object()).get<decltype(s.apiKeys)>();
  s.sessions = j.value("sessions", json::object()).get<decltype(s.sessions)>();
  s.codes = j.value("codes", json::object()).get<decltype(s.codes)>();
  s.grants = j.value("grants", json::object()).get<decltype(s.grants)>();
  s.mail = j.value("mail", json::array()).get<decltype(s.mail)>();
}

}  // namespace

// The current text of one record, taken from the in-memory state; save calls it for every dirty
// key.
std::optional<std::string> Server::Impl::recordText(Rec kind, const std::string& key) const {
  switch (kind) {
    case Rec::File: return textOf(state.files, key);
    case Rec::Object: return textOf(state.objects, key);
    case Rec::Site: return textOf(state.sites, key);
    case Rec::Account: return textOf(state.accounts, key);
    case Rec::ApiKey: return textOf(state.apiKeys, key);
    case Rec::Session: return textOf(state.sessions, key);
    case Rec::Code: return textOf(state.codes, key);
    case Rec::Grant: return textOf(state.grants, key);
    case Rec::Mail: {
      // Mail keys are running numbers, and state.firstMail is the number of state.mail[0]. With
      // firstMail 5, key "7" maps to index 2, and key "4" gives -1, hence nullopt. A key that is
      // not a number makes stoll throw.
      const int64_t n = std::stoll(key) - state.firstMail;
      if (n < 0 || n >= static_cast<int64_t>(state.mail.size())) return std::nullopt;
      return json(state.mail[static_cast<size_t>(n)]).dump();
    }
    // The flags form a single row, whatever key is asked for.
    case Rec::Flags: return flagsJSON(state.flags).dump();
  }
  return std::nullopt;
}

// Turns every dirty (kind, key) into a change carrying its current text, appends `extra`, and
// writes all of them in one store call. `dirty` is cleared only after a successful write, so a
// failed save leaves those keys to be written by the next one. Before load has opened the store,
// nothing is written and `dirty` is kept.
base::Status Server::Impl::save(std::vector<Store::Change> extra) {
  if (!store) return {};
  std::vector<Store::Change> changes;
  changes.reserve(dirty.size() + extra.size());
  for (const auto& [kind, key] : dirty) changes.push_back({kindName(kind), key, recordText(kind, key)});
  for (auto& c : extra) changes.push_back(std::move(c));
  if (auto st = store->write(changes); !st) return st;
  dirty.clear();
  return {};
}

// The change is saved before the answer is sent, so a client is never told of success for a change
// that is not on disk; a failed save is returned instead of the JSON body.
Reply Server::Impl::commit(Call& c, int status, const json& body) {
  if (auto st = save(); !st) return st;
  return sendJSON(c, status, body);
}

// Every row is read into a fresh State, and `state` and `store` are replaced only after all rows
// parsed. A damaged database therefore leaves the server's current state as it was.
base::Status Server::Impl::load() {
  auto opened = Store::open(path("state.db"));
  if (!opened) return base::fail(opened.error());
  auto rows = (*opened)->rows();
  if (!rows) return base::fail(rows.error());
  State s;
  bool imported = false;
  std::map<int64_t, MailRec> mail;
  // The records are our own; a type mismatch means the database was edited by hand.
  try {
    for (const auto& row : *rows) {
      if (row.kind == kMeta) {
        // The meta row "imported" tells that state.json was already taken in; other meta rows are
        // skipped.
        imported = imported || row.key == "imported";
        continue;
      }
      // Throws on bad text, which is caught below together with type mismatches from get<>.
      json v = json::parse(row.value);
      if (row.kind == "files") s.files[row.key] = v.get<FileRec>();
      else if (row.kind == "objects") s.objects[row.key] = v.get<ObjectRec>();
      else if (row.kind == "sites") s.sites[row.key] = v.get<SiteRec>();
      else if (row.kind == "accounts") s.accounts[row.key] = v.get<Account>();
      else if (row.kind == "apiKeys") s.apiKeys[row.key] = v.get<std::string>();
      else if (row.kind == "sessions") s.sessions[row.key] = v.get<SessionRec>();
      else if (row.kind == "codes") s.codes[row.key] = v.get<CodeRec>();
      else if (row.kind == "grants") s.grants[row.key] = v.get<GrantRec>();
      else if (row.kind == "mail") mail[std::stoll(row.key)] = v.get<MailRec>();
      else if (row.kind == "flags") {
        // Flags pass through mergeFlags so that a stored value outside the API's ranges is refused
        // here as well.
        if (auto st = mergeFlags(s.flags, v); !st) return base::fail("state.db: " + st.error().message());
      }
    }
  } catch (const std::exception& e) {
    return base::fail(std::string("state.db in the data folder is damaged: ") + e.what());
  }
  // Mail rows are numbered without gaps, so the first number places them all.
  if (!mail.empty()) s.firstMail = mail.begin()->first;
  for (auto& entry : mail) s.mail.push_back(std::move(entry.second));
  state = std::move(s);
  store = std::move(*opened);
  // The fresh state matches the database, so nothing is pending.
  dirty.clear();
  const fs::path legacy = path("state.json");
  std::error_code ec;
  // An error from exists() counts as no file; once the marker row exists, state.json is ignored
  // even if it is still there.
  if (!imported && fs::exists(legacy, ec)) return importLegacy(legacy);
  return {};
}

// Data folders of earlier versions kept every record in state.json, rewritten
// whole on every change. It is read once into the database, in the same
// transaction that marks it imported, and then set aside.
base::Status Server::Impl::importLegacy(const fs::path& file) {
  // A file that cannot be read fails the load.
  auto text = base::readFile(file.string());
  if (!text) return base::fail(text.error());
  // Parses without exceptions; bad syntax shows up as a discarded value.
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::fail("state.json in the data folder is not valid JSON");
  try {
    State s;
    readSections(j, s);
    if (auto st = mergeFlags(s.flags, j.value("flags", json::object())); !st)
      return base::fail("state.json: " + st.error().message());
    // `state` is replaced only after every section and the flags parsed.
    state = std::move(s);
  } catch (const std::exception& e) {
    return base::fail(std::string("state.json in the data folder is damaged: ") + e.what());
  }
  // Every record is marked dirty so that the save below writes all of them as rows.
  keysOf(state.files, Rec::File, dirty);
  keysOf(state.objects, Rec::Object, dirty);
  keysOf(state.sites, Rec::Site, dirty);
  keysOf(state.accounts, Rec::Account, dirty);
  keysOf(state.apiKeys, Rec::ApiKey, dirty);
  keysOf(state.sessions, Rec::Session, dirty);
  keysOf(state.codes, Rec::Code, dirty);
  keysOf(state.grants, Rec::Grant, dirty);
  // Mail rows get their position as key.
  for (size_t i = 0; i < state.mail.size(); ++i) touch(Rec::Mail, std::to_string(i));
  // The flags have no key; they are one row.
  touch(Rec::Flags);
  // The marker row, holding the file's name, goes into the same write as the records, so the
  // database never holds the records without the marker or the marker without them.
  if (auto st = save({{kMeta, "imported", json(file.filename().string()).dump()}}); !st) return st;
  std::error_code ec;
  // A failed rename is ignored: the marker row already keeps the file from being imported a second
  // time.
  fs::rename(file, path("state.json.imported"), ec);
  return {};
}

}  // namespace kestil::devserver
