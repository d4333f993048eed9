// The record an installation keeps of itself (install.json in its folder). The
// setup program writes it; the window program reads its own folder's record
// before it hands an update to the setup program.
#pragma once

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
  // replaces and uninstall removes only these. Absent in the records of
  // older versions, which made the same names without listing them.
  std::optional<std::vector<std::string>> Integration;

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
