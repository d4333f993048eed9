#include "client/sites/folder_progress.h"

#include <algorithm>

#include "client/core/engine_core.h"
#include "client/text/language.h"

namespace kestil::client {

FolderProgress::FolderProgress(const EngineCore& e, std::string label, int64_t total, int files)
    : e_(e), text_(Translate(label, e.language())), total_(total), files_(files) {}

void FolderProgress::start(const std::string& folder) {
  std::lock_guard lock(mu_);
  emitLocked(0, 0, folder);
}

void FolderProgress::onFileEvent(int index, const Event& ev) {
  std::lock_guard lock(mu_);
  const int64_t before = highest_;
  // A file that starts, or reports what another file's event already
  // showed, changes nothing on screen.
  if (countLocked(index, ev) && highest_ > before) emitLocked(highest_, filesDone_);
}

void FolderProgress::fileFinished(int index, int64_t size, bool skipped) {
  std::lock_guard lock(mu_);
  finishLocked(index, size, skipped);
  emitLocked(highest_, filesDone_);
}

int FolderProgress::skipped() {
  std::lock_guard lock(mu_);
  return skipped_;
}

bool FolderProgress::countLocked(int index, const Event& ev) {
  if (ev.Kind == EventKind::Skip) {
    ++skipped_;
    return false;
  }
  if (ev.Kind != EventKind::Progress || ev.Total <= 0) return false;
  reportLocked(index, std::min(ev.Done, ev.Total));
  return true;
}

// Raising the highest value and emitting it happen under one lock, so events
// from several workers can never reach the front end out of order and the
// figure shown never goes down, even when a file's chunks finish out of
// order or a retried file starts again from fewer bytes.
void FolderProgress::reportLocked(int index, int64_t done) {
  int64_t& mine = inFlight_[index];
  inFlightBytes_ += done - mine;
  mine = done;
  highest_ = std::max(highest_, finished_ + inFlightBytes_);
}

void FolderProgress::finishLocked(int index, int64_t size, bool skipped) {
  if (auto it = inFlight_.find(index); it != inFlight_.end()) {
    inFlightBytes_ -= it->second;
    inFlight_.erase(it);
  }
  if (skipped) ++skipped_;
  ++filesDone_;
  finished_ += size;
  highest_ = std::max(highest_, finished_ + inFlightBytes_);
}

void FolderProgress::emitLocked(int64_t done, int filesDone, const std::string& folder) const {
  Event ev;
  ev.OutputPath = folder;
  ev.Kind = EventKind::Progress;
  ev.Text = text_;
  ev.Done = done;
  ev.Total = total_;
  ev.FilesDone = filesDone;
  ev.FilesTotal = files_;
  ev.FilesSkipped = skipped_;
  e_.emit(std::move(ev));
}

}  // namespace kestil::client
