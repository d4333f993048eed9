// The record an installation keeps of itself (install.json in its folder). The
// setup program writes it; the window program reads its own folder's record
// before it hands an update to the setup program.
#pragma once

#include <string>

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
