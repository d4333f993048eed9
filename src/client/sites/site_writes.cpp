/*
 * Keeps the record of which files a folder download placed in one local folder, and which
 * envelopes it opened, in a JSON file under the config directory. open takes the task lock on that
 * file before reading it, and the lock then lives in the object. A record that cannot be parsed
 * reads as empty, and entries with an unreadable or negative size or an unreadable digest are
 * dropped. The readers look up the maps under saves_->mu. noteOpened and wrote change the maps and
 * take a new generation, and save writes a snapshot only when that generation is newer than the
 * one on disk.
 */
#include "client/sites/site_writes.h"

#include "base/files.h"
#include "base/json.h"
#include "client/core/config.h"
#include "client/download/download.h"
#include "client/core/task_history.h"

namespace kestil::client {

std::string SiteWrites::recordPath(const std::string& configDir, const std::string& folder) {
  // The name hashes the folder string as given, so two different strings for the same folder get
  // two separate records.
  return base::joinPath(base::joinPath(configDir, "site-downloads"), taskID(folder) + ".json");
}

base::Result<SiteWrites> SiteWrites::open(const std::string& configDir, const std::string& folder) {
  SiteWrites w;
  w.folder_ = folder;
  w.path_ = recordPath(configDir, folder);
  // The lock is taken before the read, so no other holder can rewrite the record between this read
  // and this object's later saves; if the lock fails, nothing is read.
  auto lock = lockTask(w.path_);
  if (!lock) return std::unexpected(lock.error());
  w.lock_ = std::move(*lock);
  auto bytes = base::readFile(w.path_);
  if (!bytes) {
    if (bytes.error().is(base::ErrorKind::NotFound)) return w;
    return std::unexpected(bytes.error());
  }
  auto j = base::parseJson(*bytes);
  // Unparsable JSON or a top level that is not an object gives an empty record, not an error.
  if (!j || !j->is_object()) return w;
  const base::Json* files = base::findKey(*j, "Files");
  if (files == nullptr || !files->is_object()) return w;
  for (const auto& [relative, entry] : files->items()) {
    if (!entry.is_object()) continue;
    auto size = base::getInt(entry, "Size", -1);
    auto digest = base::getString(entry, "Digest");
    // A skipped entry counts as never written, so the file at its place is treated as the user's.
    if (!size || !digest || *size < 0) continue;
    Written written{*size, *digest};
    auto device = base::getInt(entry, "Device", 0);
    auto inode = base::getInt(entry, "Inode", 0);
    auto modified = base::getInt(entry, "Modified", 0);
    // Identity is kept only when all three values read; otherwise the entry keeps zeros and is
    // judged by its bytes alone.
    if (device && inode && modified) {
      written.device = static_cast<uint64_t>(*device);
      written.inode = static_cast<uint64_t>(*inode);
      written.modifiedNs = *modified;
    }
    w.files_[relative] = std::move(written);
  }
  if (const base::Json* opened = base::findKey(*j, "Opened"); opened != nullptr && opened->is_array()) {
    for (const auto& name : *opened) {
      if (name.is_string()) w.opened_.insert(name.get<std::string>());
    }
  }
  return w;
}

base::Result<bool> SiteWrites::unchanged(const base::Context& ctx, const std::string& relative,
                                         const std::string& path) const {
  Written w;
  {
    // The entry is copied under the mutex so that the stat and the hashing below run without
    // holding it.
    std::lock_guard lock(saves_->mu);
    auto it = files_.find(relative);
    if (it == files_.end()) return false;
    w = it->second;
  }
  // A file that is gone, or whose device, inode or write time differs, fails here even when its
  // bytes match.
  if (w.inode != 0) {
    auto now = pathInfo(path);
    if (!now) return std::unexpected(now.error());
    if (!now->exists || now->device != w.device || now->inode != w.inode || now->modifiedNs != w.modifiedNs) {
      return false;
    }
  }
  return matchesLocalFile(ctx, path, w.size, w.digest);
}

std::string SiteWrites::digestOf(const std::string& relative) const {
  std::lock_guard lock(saves_->mu);
  auto it = files_.find(relative);
  return it == files_.end() ? std::string() : it->second.digest;
}

bool SiteWrites::opened(const std::string& relative) const {
  std::lock_guard lock(saves_->mu);
  return opened_.contains(relative);
}

void SiteWrites::noteOpened(const std::string& relative) {
  std::lock_guard lock(saves_->mu);
  // Only a new name takes a generation, so noting the same envelope again causes no save.
  if (opened_.insert(relative).second) ++saves_->generation;
}

base::Status SiteWrites::wrote(const std::string& relative, int64_t size, std::string digest,
                              const FileInfo& placed) {
  {
    std::lock_guard lock(saves_->mu);
    // A later write of the same relative path replaces the earlier entry.
    files_[relative] = Written{size, std::move(digest), placed.device, placed.inode, placed.modifiedNs};
    ++saves_->generation;
  }
  {
    std::unique_lock running(saves_->saveMu, std::try_to_lock);
    // Another note's save is running: this one goes with the next.
    if (!running.owns_lock() || std::chrono::steady_clock::now() - saves_->lastSave < kSaveEvery) return {};
  }
  // With kSaveEvery at 250 ms, a note 100 ms after the last save only updates memory. save() takes
  // saveMu again itself, and it returns at once if another save has written this generation in the
  // meantime.
  return save();
}

base::Status SiteWrites::save() {
  std::lock_guard one(saves_->saveMu);
  uint64_t generation = 0;
  base::OrderedJson files = base::OrderedJson::object();
  base::OrderedJson opened = base::OrderedJson::array();
  {
    // mu is held only while copying, so notes made during the disk write take a later generation
    // and are picked up by the next save.
    std::lock_guard lock(saves_->mu);
    for (const auto& [name, w] : files_) {
      base::OrderedJson entry{{"Size", w.size}, {"Digest", w.digest}};
      if (w.inode != 0) {
        // JSON numbers past 2^53 lose digits in other readers; these are
        // compared for equality only, so they are kept as signed 64-bit.
        entry["Device"] = static_cast<int64_t>(w.device);
        entry["Inode"] = static_cast<int64_t>(w.inode);
        entry["Modified"] = w.modifiedNs;
      }
      files[name] = std::move(entry);
    }
    for (const std::string& name : opened_) opened.push_back(name);
    generation = saves_->generation;
  }
  // A record just opened has generation 0 and onDisk 0, so saving it unchanged writes nothing.
  if (saves_->onDisk >= generation) return {};
  base::OrderedJson record{{"Folder", folder_}, {"Files", std::move(files)}};
  if (!opened.empty()) record["Opened"] = std::move(opened);
  if (auto st = SaveJSON(path_, record); !st) return st;
  // onDisk moves only after a successful write, so a failed write is tried again by the next save.
  saves_->onDisk = generation;
  saves_->lastSave = std::chrono::steady_clock::now();
  return {};
}

}  // namespace kestil::client
