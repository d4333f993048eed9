/*
 * Reads and writes the per-user configuration and locates its folder. Loading goes configDir, then
 * readConfigFile (defaults, then decodeConfig and decodeProfile over them), then LoadConfigFrom,
 * which settles the language and normalises the server. Saving goes the other way: toJson, then
 * SaveJSON writes indented text. A parallelism outside 1..16 is not rejected when loading;
 * profileFor and profile() put it back to kDefaultParallel when it is read.
 */
#include "client/core/config.h"

#include <cstdlib>

#include "base/files.h"
#include "base/utf8.h"
#include "client/text/language.h"
#include "client/text/help_texts.h"

namespace kestil::client {

using base::Json;
using base::OrderedJson;

// Zero or empty fields are left out, so a profile holding only defaults saves as just its
// uploadOptions. The limits are written only when positive.
base::OrderedJson Profile::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["uploadOptions"] = uploadOptions.toJson();
  if (!Email.empty()) j["email"] = Email;
  if (!LastEmail.empty()) j["lastEmail"] = LastEmail;
  if (!Secret.empty()) j["secret"] = Secret;
  if (Parallel != 0) j["parallel"] = Parallel;
  if (ResumeMinutes != 0) j["resumeMinutes"] = ResumeMinutes;
  if (!LastCommand.empty()) j["lastCommand"] = LastCommand;
  if (!LastCommandFolder.empty()) j["lastCommandFolder"] = LastCommandFolder;
  if (LimitDown > 0) j["limitDown"] = LimitDown;
  if (LimitUp > 0) j["limitUp"] = LimitUp;
  return j;
}

// HasKey and Current are written even when false; the e-mail only when set.
base::OrderedJson ServerSummary::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["server"] = Server;
  if (!Email.empty()) j["email"] = Email;
  j["hasKey"] = HasKey;
  j["current"] = Current;
  return j;
}

// Dir is not written: it names where the file lives, and readConfigFile takes it from its
// argument.
base::OrderedJson Config::toJson() const {
  OrderedJson j = OrderedJson::object();
  if (!Language.empty()) j["language"] = Language;
  j["server"] = Server;
  OrderedJson profiles = OrderedJson::object();
  for (const auto& [server, profile] : Profiles) profiles[server] = profile.toJson();
  j["profiles"] = std::move(profiles);
  return j;
}

base::Status SaveJSON(const std::string& path, const OrderedJson& value) {
  return base::writeFileAtomic(path, base::dumpIndented(value));
}

base::Status writeConfigFile(const Config& c) { return SaveJSON(base::joinPath(c.Dir, "config.json"), c.toJson()); }

// A new profile gets the default, and an existing one with, say, Parallel 0 or 20 is reset to 3 in
// the map itself, so the repair stays in this Config.
Profile& Config::profileFor(const std::string& server) {
  auto [it, inserted] = Profiles.try_emplace(server);
  if (inserted) it->second.Parallel = kDefaultParallel;
  if (it->second.Parallel < 1 || it->second.Parallel > 16) it->second.Parallel = kDefaultParallel;
  return it->second;
}

// The same repair on a copy: a server with no profile yields a fresh Profile whose Parallel 0
// becomes 3.
Profile Config::profile() const {
  auto it = Profiles.find(Server);
  Profile p = it == Profiles.end() ? Profile{} : it->second;
  if (p.Parallel < 1 || p.Parallel > 16) p.Parallel = kDefaultParallel;
  return p;
}

std::vector<ServerSummary> Config::SavedServers() const {
  std::vector<ServerSummary> out;
  bool haveCurrent = false;
  for (const auto& [key, profile] : Profiles) {
    if (!NormalizeServer(key)) continue;
    ServerSummary s{key, profile.Email, !profile.Secret.empty(), key == Server};
    haveCurrent = haveCurrent || s.Current;
    out.push_back(std::move(s));
  }
  if (!haveCurrent) out.push_back(ServerSummary{Server, "", false, true});
  std::stable_sort(out.begin(), out.end(), [](const ServerSummary& a, const ServerSummary& b) {
    if (a.Current != b.Current) return a.Current;
    return a.Server < b.Server;
  });
  return out;
}

// An empty variable counts as unset. KESTIL_VO_HOME is the folder itself, with nothing joined to
// it.
base::Result<std::string> configDir() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  if (std::string home = env("KESTIL_VO_HOME"); !home.empty()) return home;
  std::string base = env("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = env("HOME");
    if (home.empty()) return base::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    base = base::joinPath(home, ".config");
  }
  return base::joinPath(base, "KestilVo");
}

namespace {

// A null profile decodes to the defaults, and any other non-object fails. Errors from
// uploadOptions are returned as they came, and the fields' errors are reported once, through
// status().
base::Result<Profile> decodeProfile(const Json& j) {
  Profile p;
  if (j.is_null()) return p;
  if (!j.is_object()) return base::fail("json: cannot unmarshal profile");
  if (const Json* opts = base::findKey(j, "uploadOptions")) {
    auto o = UploadOptions::fromJson(*opts);
    if (!o) return std::unexpected(o.error());
    p.uploadOptions = *o;
  }
  base::JsonFields f{j};
  f.text("email", p.Email).text("lastEmail", p.LastEmail).text("secret", p.Secret).text("lastCommand", p.LastCommand);
  f.text("lastCommandFolder", p.LastCommandFolder);
  f.number("parallel", p.Parallel);
  f.number("resumeMinutes", p.ResumeMinutes);
  f.number("limitDown", p.LimitDown).number("limitUp", p.LimitUp);
  if (auto st = f.status(); !st) return std::unexpected(st.error());
  return p;
}

// Fills c in place, and a null document leaves it as it was. A "profiles" key set to null clears
// every profile, an absent one keeps them, and an object replaces entries by server. The first bad
// profile stops decoding, with c partly filled.
base::Status decodeConfig(std::string_view text, Config& c) {
  auto j = base::parseJson(text);
  if (!j) return std::unexpected(j.error());
  if (j->is_null()) return {};
  if (!j->is_object()) return base::fail("json: cannot unmarshal " + std::string(j->type_name()) + " into Config");
  if (auto st = base::JsonFields(*j).text("language", c.Language).text("server", c.Server).status(); !st) return st;
  if (const Json* profiles = base::findKey(*j, "profiles")) {
    if (profiles->is_null()) {
      c.Profiles.clear();
    } else if (!profiles->is_object()) {
      return base::fail("json: cannot unmarshal profiles");
    } else {
      for (auto it = profiles->begin(); it != profiles->end(); ++it) {
        auto p = decodeProfile(it.value());
        if (!p) return std::unexpected(p.error());
        c.Profiles[it.key()] = std::move(*p);
      }
    }
  }
  return {};
}

}  // namespace

// Server and Dir are set before decoding. A missing file is not an error and yields those
// defaults; any other read error is returned. A decode error is wrapped, kept as the cause through
// %w.
base::Result<Config> readConfigFile(const std::string& dir) {
  Config c;
  c.Server = kDefaultServer;
  c.Dir = dir;
  auto text = base::readFile(base::joinPath(dir, "config.json"));
  if (!text && !text.error().is(base::ErrorKind::NotFound)) return std::unexpected(text.error());
  if (text) {
    if (auto st = decodeConfig(*text, c); !st) return base::failWrap("客户端配置损坏：%w", st.error());
  }
  return c;
}

// An empty language becomes the system's, and a set one is normalised, falling back to "en".
// Unlike readConfigFile, a server that fails normalisation fails the whole load.
base::Result<Config> LoadConfigFrom(const std::string& dir) {
  auto read = readConfigFile(dir);
  if (!read) return read;
  Config c = std::move(*read);
  c.Language = c.Language.empty() ? SystemLanguage() : NormalizeLanguageOr(c.Language, "en");
  auto server = NormalizeServer(c.Server);
  if (!server) return std::unexpected(server.error());
  c.Server = *server;
  return c;
}

base::Result<Config> LoadConfig() {
  auto dir = configDir();
  if (!dir) return std::unexpected(dir.error());
  return LoadConfigFrom(*dir);
}

// Any load failure falls back to the system language: no folder, a damaged file or a bad server.
std::string UserLanguage() {
  auto cfg = LoadConfig();
  return cfg ? cfg->Language : SystemLanguage();
}

base::Result<std::string> NormalizeServer(std::string_view text) {
  std::string s = base::trimSpace(text);
  if (s.find("://") == std::string::npos) s = "https://" + s;
  auto u = base::parseUrl(s);
  auto reject = [] { return base::fail(serverErrorMessage()); };
  if (!u || u->hostname().empty() || u->hasUser || !u->rawQuery.empty() || u->forceQuery || u->hasFragment ||
      !u->opaque.empty()) {
    return reject();
  }
  if (u->scheme != "http" && u->scheme != "https") return reject();
  if (!u->path.empty() && u->path != "/") return reject();
  std::string out = u->scheme + "://" + base::toLowerASCII(u->host);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace kestil::client
