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
#include "client/file_ops.h"

namespace kestil::client {

// The most files one site may hold, for every way files are chosen (a folder,
// a selection, the window's picker and clipboard), and the refusal that names it.
inline constexpr size_t kMaxSiteFiles = 300;
inline constexpr const char* kTooManySiteFiles = "此版本每次最多发布 300 个文件";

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

struct SelectionFile {
  std::string Path;      // absolute local path
  std::string Relative;  // inside the site, "/" separators
  int64_t Size = 0;
  FileInfo Walked;  // as the walk saw it: the file opened later must be this one
};

struct Selection {
  std::vector<SelectionFile> files;
  std::vector<std::string> paths;  // the given paths, absolute, unique, sorted
};

// The files of a selection of 2 to 300 paths, with top names made unique
// without regard to letter case.
base::Result<Selection> selectionFiles(const base::Context& ctx, const std::vector<std::string>& paths);
// The publish key of a selection: "selection:" and the JSON array of its
// paths, absolute, unique and sorted.
std::string selectionKey(const std::vector<std::string>& paths);

// The files of one folder, in walk order.
struct FolderFiles {
  std::string root;  // absolute
  std::vector<std::string> paths;
  std::vector<FileRecord> records;
  std::vector<FileInfo> walked;  // parallel to paths
  int64_t total = 0;
};
base::Result<FolderFiles> folderFiles(const base::Context& ctx, std::string_view folder);

// Visits `root` and then, for a folder, everything under it depth first, the
// entries of each folder in ascending byte order of their names. Links are
// reported, never followed. The first error ends the walk.
using WalkFunc = std::function<base::Status(const std::string& path, const FileInfo& info)>;
base::Status walkTree(const base::Context& ctx, const std::string& root, const WalkFunc& visit);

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
