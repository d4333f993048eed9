// What folder downloads wrote into one local folder. A file found at its
// place with the size and digest recorded here is still the download's own
// and may give way to a newer version from the site; any other file there is
// the user's and is never replaced.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "client/files/file_ops.h"

namespace kestil::client {

class SiteWrites {
 public:
  // <config>/site-downloads/<taskID(folder)>.json, locked while the object
  // lives, so two folder downloads never work in one folder at once. A record
  // that cannot be read counts as empty: every file is then the user's.
  static base::Result<SiteWrites> open(const std::string& configDir, const std::string& folder);
  // The record's path, whose task lock a running folder download holds: what
  // dropping that download must take first.
  static std::string recordPath(const std::string& configDir, const std::string& folder);

  // Whether `path` is still the very file written as `relative` (a path
  // below the folder, "/" between elements): the same object with the same
  // write time, holding the same bytes. A copy the user put there, even of
  // the same bytes, is the user's.
  base::Result<bool> unchanged(const base::Context& ctx, const std::string& relative, const std::string& path) const;
  // The digest recorded for `relative`, empty when the download never wrote
  // it.
  std::string digestOf(const std::string& relative) const;
  // Whether the envelope at `relative` was opened into a plain file by a
  // download: one fetched but never opened is opened by the next run.
  bool opened(const std::string& relative) const;
  void noteOpened(const std::string& relative);
  // Notes the file now at `relative`; `digest` is in any form
  // matchesLocalFile takes. Safe from several threads. The record is saved
  // with this note when the last save is kSaveEvery old, else by a later
  // note or by save(): a folder of many small files is not one flush per
  // file. A killed run forgets at most the notes of that last moment, and a
  // forgotten note only means the next run treats a file there that the site
  // has since changed as the user's and saves the site's copy beside it.
  base::Status wrote(const std::string& relative, int64_t size, std::string digest, const FileInfo& placed);
  // Writes whatever was noted since the last save; returns once it is on disk.
  base::Status save();

  static constexpr std::chrono::milliseconds kSaveEvery{250};

 private:
  struct Written {
    int64_t size = 0;
    std::string digest;
    // The file as placed; records of earlier versions have none (0) and are
    // judged by their bytes alone.
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t modifiedNs = 0;
  };
  // Every change takes the next generation; a save writes the newest list
  // and is skipped when its generation is already on disk.
  struct Saves {
    std::mutex mu;  // guards files_ and generation
    uint64_t generation = 0;
    std::mutex saveMu;  // one save at a time; guards onDisk and lastSave
    uint64_t onDisk = 0;
    std::chrono::steady_clock::time_point lastSave = std::chrono::steady_clock::now();
  };
  std::string path_;
  std::string folder_;
  TaskLock lock_;
  std::map<std::string, Written> files_;
  std::set<std::string> opened_;
  std::unique_ptr<Saves> saves_ = std::make_unique<Saves>();
};

}  // namespace kestil::client
