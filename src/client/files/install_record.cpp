/*
 * Converts InstallRecord to and from the JSON of install.json. The four plain members share one
 * name table for both directions, while Unfinished, Integration and Made are handled by hand so
 * that each is left out of the file while unset or empty. loadRecord reads and checks one part at
 * a time and returns at the first bad one, keeping what it has filled so far in `record` and the
 * reason in `status`. Only after every part has read cleanly does it check that the record names
 * this product and this folder.
 */
#include "client/files/install_record.h"

#include <utility>

#include "base/files.h"
#include "base/json.h"

namespace kestil::client {

namespace {

// Shared by toJson and loadRecord, so the names written are the names read back.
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
  if (!Made.empty()) {
    base::OrderedJson made = base::OrderedJson::object();
    for (const auto& [path, entry] : Made) {
      base::OrderedJson one = base::OrderedJson::object();
      if (!entry.Link.empty()) one["Link"] = entry.Link;
      if (!entry.SHA256.empty()) one["SHA256"] = entry.SHA256;
      made[path] = std::move(one);
    }
    j["Made"] = std::move(made);
  }
  return j;
}

LoadedRecord loadRecord(const std::string& dir) {
  LoadedRecord out;
  auto text = base::readFile(base::joinPath(dir, kRecordFile));
  // A read error is carried into the parse result, so the one check below covers both failures.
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
  // A null counts as absent and leaves Integration unset, as in older records; anything but an
  // array of strings rejects the record.
  if (const base::Json* list = base::findKey(*json, "Integration"); list != nullptr && !list->is_null()) {
    bool texts = list->is_array();
    for (size_t i = 0; texts && i < list->size(); ++i) texts = (*list)[i].is_string();
    if (!texts) {
      out.status = base::fail("install.json: Integration is not a list of paths");
      return out;
    }
    r.Integration = list->get<std::vector<std::string>>();
  }
  if (const base::Json* made = base::findKey(*json, "Made"); made != nullptr && !made->is_null()) {
    bool valid = made->is_object();
    // The loop stops at the first bad entry, and entries before it have already gone into r.Made,
    // so a rejected record can hold part of the table.
    for (auto it = made->begin(); valid && it != made->end(); ++it) {
      MadeEntry entry;
      valid = it->is_object();
      // A missing key is skipped; a present key whose value is not a string makes the entry
      // invalid.
      for (auto [key, field] : {std::pair{"Link", &MadeEntry::Link}, std::pair{"SHA256", &MadeEntry::SHA256}}) {
        const base::Json* value = valid ? base::findKey(*it, key) : nullptr;
        if (value == nullptr) continue;
        valid = value->is_string();
        if (valid) entry.*field = value->get<std::string>();
      }
      // Exactly one of the two must be non-empty: {"Link":"/usr/bin/x"} passes, while {} or an
      // entry with both set fails, and an empty string counts as unset.
      valid = valid && entry.Link.empty() != entry.SHA256.empty();
      if (valid) r.Made[it.key()] = std::move(entry);
    }
    if (!valid) {
      out.status = base::fail("install.json: Made is not a table of what was made at each path");
      return out;
    }
  }
  // Folder names on this system are case-sensitive, so two spellings that
  // differ in case are two folders.
  bool ours = r.Product == kProductName || r.Product == kLegacyProductName;
  // The record stays in `out` even on a mismatch; only `status` tells the caller not to use it.
  if (!ours || r.Dir.empty() || base::cleanPath(r.Dir) != base::cleanPath(dir)) out.status = base::fail("安装记录不匹配");
  return out;
}

}  // namespace kestil::client
