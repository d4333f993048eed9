// What a folder or a selection of the user's consists of: the walk that
// never follows a link, and the files a selection of paths puts into a site.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/files/file_ops.h"

namespace kestil::client {

// The most files one site may hold, for every way files are chosen (a folder,
// a selection, the window's picker and clipboard), and the refusals that name
// it: too many files, and a selection of too few or too many paths.
inline constexpr size_t kMaxSiteFiles = 300;
std::string tooManySiteFiles();
std::string selectionSizeRefused();

// Visits `root` and then, for a folder, everything under it depth first, the
// entries of each folder in ascending byte order of their names. Links are
// reported, never followed. The first error ends the walk.
using WalkFunc = std::function<base::Status(const std::string& path, const FileInfo& info)>;
base::Status walkTree(const base::Context& ctx, const std::string& root, const WalkFunc& visit);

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

}  // namespace kestil::client
