#include "client/install_record.h"

#include "base/files.h"

namespace kestil::client {

base::OrderedJson InstallRecord::toJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["Product"] = Product;
  j["Version"] = Version;
  j["Dir"] = Dir;
  j["Integrated"] = Integrated;
  return j;
}

LoadedRecord loadRecord(const std::string& dir) {
  LoadedRecord out;
  auto text = base::readFile(base::joinPath(dir, kRecordFile));
  if (!text) {
    out.status = std::unexpected(text.error());
    return out;
  }
  auto json = base::parseJson(*text);
  if (!json || !json->is_object()) {
    out.status = base::fail(json ? base::Error("install.json: not an object") : json.error());
    return out;
  }
  InstallRecord& r = out.record;
  base::JsonFields fields(*json);
  fields.text("Product", r.Product).text("Version", r.Version).text("Dir", r.Dir).flag("Integrated", r.Integrated);
  if (auto st = fields.status(); !st) {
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
