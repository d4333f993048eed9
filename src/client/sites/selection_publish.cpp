// Publishing a selection of files and folders as one site.
#include "client/core/config.h"
#include "client/core/engine_core.h"
#include "client/sites/publish.h"
#include "client/upload/upload.h"

namespace kestil::client {

// Turns the selection into the three parallel lists that publishFiles takes (local paths, walk
// results and site records), in selection order, and adds up their byte total.
base::Status EngineCore::PublishSelection(const base::Context& ctx, const std::vector<std::string>& paths) {
  auto selection = selectionFiles(ctx, paths);
  if (!selection) return std::unexpected(selection.error());
  const std::string name = selectionSiteName(language(), selection->files.size());
  // The key names the resume record through publishStatePath, so publishing the same paths again
  // can find the site that was already prepared.
  const std::string key = selectionKey(paths);
  if (config_->profile().uploadOptions.Encrypt) return encryptSelection(*this, ctx, name, key, selection->files);
  std::vector<std::string> local;
  std::vector<FileRecord> records;
  std::vector<FileInfo> walked;
  int64_t total = 0;
  for (const SelectionFile& f : selection->files) {
    local.push_back(f.Path);
    walked.push_back(f.Walked);
    // The relative path is the file's place inside the site, and these records also make up the
    // publish fingerprint.
    records.push_back(FileRecord{f.Relative, f.Size, contentType(f.Path)});
    total += f.Size;
  }
  return publishFiles(*this, ctx, name, key, total, local, records, walked);
}

}  // namespace kestil::client
