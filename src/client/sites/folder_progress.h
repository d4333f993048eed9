// The one combined progress of a transfer of many files (a publish or a
// folder download): each file's own transfer reports through it, and only the
// folder's figures reach the front end.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "client/core/engine_core.h"

namespace kestil::client {

class FolderProgress {
 public:
  // `label` is the untranslated text every progress event carries.
  FolderProgress(const EngineCore& e, std::string label, int64_t total, int files);

  // Zero of everything, before the first file. The folder the files go to
  // rides along, so the task record knows where a stopped run left them.
  void start(const std::string& folder = {});

  // The Emit of file `index`'s transfer, called from its workers; several
  // files may be in flight at once, from any thread. Its texts, stages and
  // share cards are not the folder's and are dropped. The bytes shown are
  // those of finished files plus what every file in flight has reported,
  // and never go down.
  void onFileEvent(int index, const Event& ev);
  // File `index` is done: `size` bytes more of the folder; a file that was
  // already in place counts as skipped.
  void fileFinished(int index, int64_t size, bool skipped);

  int skipped();

 private:
  // Counts a skip, or takes a progress report's bytes for file `index`;
  // true for a report.
  bool countLocked(int index, const Event& ev);
  void reportLocked(int index, int64_t done);
  void finishLocked(int index, int64_t size, bool skipped);
  void emitLocked(int64_t done, int filesDone, const std::string& folder = {}) const;

  const EngineCore& e_;
  const std::string text_;  // the label in the user's language
  const int64_t total_;
  const int files_;
  std::mutex mu_;
  int filesDone_ = 0;
  int64_t finished_ = 0;
  std::map<int, int64_t> inFlight_;  // index → bytes its transfer reported
  int64_t inFlightBytes_ = 0;        // their sum
  int64_t highest_ = 0;
  int skipped_ = 0;
};

}  // namespace kestil::client
