/*
 * Reads and writes the install.json record of an installation folder. One member table serves both
 * directions; toJson adds Unfinished only when true and Integration only when set, and loadRecord
 * reads the file, fills the record, then checks that it names this product and this very folder.
 */
#include "client/install_record.h"

#include "base/files.h"
#include "base/json.h"

namespace kestil::client {

namespace {

// Shared by toJson and loadRecord, so a member listed here is both saved and loaded.
constexpr base::JsonMember<InstallRecord> kMembers[] = {
    {"Product", &InstallRecord::Product},
    {"Version", &InstallRecord::Version},
    {"Dir", &InstallRecord::Dir},
    {"Integrated", &InstallRecord::Integrated},
};

}  // namespace

base::OrderedJson InstallRecord::toJson() const {
  base::OrderedJson j = base::writeMembers(*this, kMembers);
  if (Unfinished) j["Unfinished"] = true;
  if (Integration) j["Integration"] = *Integration;
  return j;
}

LoadedRecord loadRecord(const std::string& dir) {
  LoadedRecord out;
  auto text = base::readFile(base::joinPath(dir, kRecordFile));
  // A read error is carried through as the parse result, so one check below covers both failures.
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
  auto unfinished = base::getBool(*json, "Unfinished");
  if (!unfinished) {
    out.status = std::unexpected(unfinished.error());
    return out;
  }
  r.Unfinished = *unfinished;
  // A missing or null Integration leaves the optional empty, as in older records; anything but an
  // array of strings fails the load.
  if (const base::Json* list = base::findKey(*json, "Integration"); list != nullptr && !list->is_null()) {
    bool texts = list->is_array();
    for (size_t i = 0; texts && i < list->size(); ++i) texts = (*list)[i].is_string();
    if (!texts) {
      out.status = base::fail("install.json: Integration is not a list of paths");
      return out;
    }
    r.Integration = list->get<std::vector<std::string>>();
  }
  // Folder names on this system are case-sensitive, so two spellings that
  // differ in case are two folders.
  bool ours = r.Product == kProductName || r.Product == kLegacyProductName;
  // The record stays filled even when refused, so a caller can still see what was read.
  if (!ours || r.Dir.empty() || base::cleanPath(r.Dir) != base::cleanPath(dir)) out.status = base::fail("安装记录不匹配");
  return out;
}

}  // namespace kestil::client
