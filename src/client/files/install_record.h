// The record an installation keeps of itself (install.json in its folder). The
// setup program writes it; the window program reads its own folder's record
// before it hands an update to the setup program.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestil::client {

inline constexpr const char* kProductName = "KestilDesktop";
// Installations of the older edition are still ours to update or remove.
inline constexpr const char* kLegacyProductName = "KestilVo";
inline constexpr const char* kRecordFile = "install.json";

// What setup made at one of the paths it lists, so that uninstall can tell
// it from what the user has put there since: the target it gave a link, or
// the SHA-256 (hex) of the file it wrote. One of the two is set.
struct MadeEntry {
  std::string Link;
  std::string SHA256;
};

struct InstallRecord {
  std::string Product;
  std::string Version;
  std::string Dir;
  bool Integrated = false;
  // Written before the first program file and cleared once the installation
  // is complete, so that a setup that was stopped half-way can be finished or
  // removed by the next one. Left out of the file while false.
  bool Unfinished = false;
  // The paths outside the installation folder that this installation made
  // (desktop entries, command links, a mimeapps.list it created): setup
  // replaces and uninstall removes only these, and only while they are still
  // what Made says it made. Absent in the records of
  // older versions, which made the same names without listing them.
  std::optional<std::vector<std::string>> Integration;
  // For each path of Integration that setup wrote whole, what it wrote there.
  // Older versions recorded none; a path without an entry here is judged
  // without it (uninstall keeps such a file, and removes such a link only
  // while it points at the program of its name in the folder). A
  // mimeapps.list has none either: others edit it, so it is judged by what
  // it says. Left out of the file while empty.
  std::map<std::string, MadeEntry> Made;

  base::OrderedJson toJson() const;
};

// The record of `dir` as read so far, together with the reason it cannot be
// used: a read or parse error, or "安装记录不匹配" when it names another product
// or folder.
struct LoadedRecord {
  InstallRecord record;
  base::Status status;
};
LoadedRecord loadRecord(const std::string& dir);

}  // namespace kestil::client
