#include "client/folder_progress.h"

#include <algorithm>

#include "client/engine_internal.h"
#include "client/language.h"

namespace kestil::client {

FolderProgress::FolderProgress(const Engine& e, std::string label, int64_t total, int files)
    : e_(e), label_(std::move(label)), total_(total), files_(files) {}

void FolderProgress::start() {
  std::lock_guard lock(mu_);
  emitLocked(0, 0);
}

void FolderProgress::startFile(int index) {
  std::lock_guard lock(mu_);
  index_ = index;
}

void FolderProgress::onFileEvent(const Event& ev) {
  if (ev.Kind == "skip") {
    std::lock_guard lock(mu_);
    ++skipped_;
    return;
  }
  if (ev.Kind != "progress" || ev.Total <= 0) return;
  // Raising the highest value and emitting it happen under one lock, so
  // events from two workers can never reach the front end out of order and
  // the figure shown never goes down.
  std::lock_guard lock(mu_);
  highest_ = std::max(highest_, finished_ + std::min(ev.Done, ev.Total));
  emitLocked(highest_, index_);
}

void FolderProgress::fileFinished(int64_t size, bool skipped) {
  std::lock_guard lock(mu_);
  if (skipped) ++skipped_;
  finished_ += size;
  highest_ = std::max(highest_, finished_);
  emitLocked(highest_, index_ + 1);
}

int FolderProgress::skipped() {
  std::lock_guard lock(mu_);
  return skipped_;
}

void FolderProgress::emitLocked(int64_t done, int filesDone) const {
  Event ev;
  ev.Kind = "progress";
  ev.Text = Translate(label_, e_.language());
  ev.Done = done;
  ev.Total = total_;
  ev.FilesDone = filesDone;
  ev.FilesTotal = files_;
  ev.FilesSkipped = skipped_;
  emit(e_, std::move(ev));
}

}  // namespace kestil::client
