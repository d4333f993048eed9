#include "client/install_record.h"

#include "base/files.h"

namespace kestil::client {

namespace {

constexpr base::JsonMember<InstallRecord> kMembers[] = {
    {"Product", &InstallRecord::Product},
    {"Version", &InstallRecord::Version},
    {"Dir", &InstallRecord::Dir},
    {"Integrated", &InstallRecord::Integrated},
};

}  // namespace

base::OrderedJson InstallRecord::toJson() const { return base::writeMembers(*this, kMembers); }

LoadedRecord loadRecord(const std::string& dir) {
  LoadedRecord out;
  auto text = base::readFile(base::joinPath(dir, kRecordFile));
  auto json = text ? base::parseObject(*text, "install.json: not an object") : std::unexpected(text.error());
  if (!json) {
    out.status = std::unexpected(json.error());
    return out;
  }
  InstallRecord& r = out.record;
  if (auto st = base::readMembers(*json, r, kMembers); !st) {
    out.status = st;
    return out;
  }
  // Folder names on this system are case-sensitive, so two spellings that
  // differ in case are two folders.
  bool ours = r.Product == kProductName || r.Product == kLegacyProductName;
  if (!ours || r.Dir.empty() || base::cleanPath(r.Dir) != base::cleanPath(dir)) out.status = base::fail("安装记录不匹配");
  return out;
}

}  // namespace kestil::client
