// Publishing a folder or a selection of files as one site: the files that go
// into it, the records the server sees and the resume record of a publish.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/files/file_ops.h"
#include "client/files/walk.h"

namespace kestil::client {

// One file of a site as the server sees it; also what the fingerprint of a
// publish is made of.
struct FileRecord {
  std::string path;  // inside the site, "/" separators
  int64_t size = 0;
  std::string contentType;

  // Keys in the order contentType, path, size.
  base::OrderedJson toJson() const;
};

// The compact JSON text of the records as sent to the server.
std::string fileRecordsText(const std::vector<FileRecord>& records);

// The files of one folder, in walk order.
struct FolderFiles {
  std::string root;  // absolute
  std::vector<std::string> paths;
  std::vector<FileRecord> records;
  std::vector<FileInfo> walked;  // parallel to paths
  int64_t total = 0;
};
base::Result<FolderFiles> folderFiles(const base::Context& ctx, std::string_view folder);

// The resume record of one publish. No key renaming: the keys are the field
// names.
struct PublishState {
  std::string Fingerprint;
  std::string SiteID;
  std::string SiteToken;  // sealed with protect()
  std::string ExpiresAt;

  base::OrderedJson toJson() const;
  static base::Result<PublishState> fromJson(const base::Json& j);
};

// <config>/publishes/<taskID(server "\n" key)>.json
std::string publishStatePath(const std::string& configDir, std::string_view server, std::string_view key);
// taskID of the records' compact text followed by the expiry hours.
std::string publishFingerprint(const std::vector<FileRecord>& records, int expiryHours);

// "文件分享（%d 个文件）", or its English form when the language is exactly "en".
std::string selectionSiteName(std::string_view language, size_t files);

}  // namespace kestil::client
