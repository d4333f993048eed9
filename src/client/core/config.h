// The per-user configuration: selected server, language and one profile per
// server, kept in config.json inside the configuration folder.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/url.h"
#include "client/core/sharing.h"
#include "client/text/product.h"

namespace kestil::client {

inline constexpr int kDefaultParallel = 3;

struct Profile {
  UploadOptions uploadOptions;
  std::string Email;
  std::string LastEmail;
  std::string Secret;
  int Parallel = 0;
  // Minutes a transfer keeps resuming by itself without progress; 0 is the
  // default (kDefaultResumeMinutes).
  int ResumeMinutes = 0;
  std::string LastCommand;
  // The absolute folder the remembered command ran in: a download's download
  // folder, the current folder of any other transfer (its relative paths
  // were taken there). Empty in profiles saved before it was kept.
  std::string LastCommandFolder;
  // Saved speed limits of this server's transfers, bytes a second; 0: none.
  int64_t LimitDown = 0;
  int64_t LimitUp = 0;

  std::string LoginEmail() const { return LastEmail.empty() ? Email : LastEmail; }
  base::OrderedJson toJson() const;
};

struct ServerSummary {
  std::string Server;
  std::string Email;
  bool HasKey = false;
  bool Current = false;
  base::OrderedJson toJson() const;
};

struct Config {
  std::string Language;
  std::string Server;
  std::map<std::string, Profile> Profiles;  // std::map keeps the keys in ascending order on save
  std::string Dir;

  base::OrderedJson toJson() const;
  std::vector<ServerSummary> SavedServers() const;
  // The profile of `server`, created with the default parallelism when
  // missing; an out-of-range parallelism is put back to the default.
  Profile& profileFor(const std::string& server);
  // The same for `Server`. On a snapshot this changes only the snapshot.
  Profile& currentProfile() { return profileFor(Server); }
  // A copy of the current profile as currentProfile() would make it, without
  // changing the configuration.
  Profile profile() const;
};

// The configuration folder: KESTIL_VO_HOME, else XDG_CONFIG_HOME or ~/.config joined with "KestilVo".
base::Result<std::string> configDir();
base::Result<Config> LoadConfig();
base::Result<Config> LoadConfigFrom(const std::string& dir);
// The saved language, or the system's when the configuration cannot be read:
// what a program speaks before, or without, an engine.
std::string UserLanguage();
// config.json of `dir` decoded over the defaults, without the checks and
// normalisation of loading: what a save starts from.
base::Result<Config> readConfigFile(const std::string& dir);
base::Status SaveJSON(const std::string& path, const base::OrderedJson& value);
// Writes the whole configuration over config.json, whatever is there. Commands
// never do this: they save through ConfigStore, which keeps what other
// programs saved meanwhile.
base::Status writeConfigFile(const Config& c);

base::Result<std::string> NormalizeServer(std::string_view text);

}  // namespace kestil::client
