// A long step shown as one stage line that moves: reading a file through for
// its checksum, sealing or opening an envelope, packing a folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/core/engine.h"

namespace kestil::client {

// "stage" events with the bytes done: at 0, at most every 150 ms on the way
// and at the end, so a long step shows movement without flooding the front
// end. Called from the one thread that runs the step.
class StageProgress {
 public:
  // `text` is the untranslated stage; `total` is 0 while unknown.
  StageProgress(const EngineCore& e, std::string_view text, int64_t total);

  void start() { report(0); }
  // Bytes done so far, with the total as the step now knows it.
  void operator()(int64_t done, int64_t total) {
    total_ = total;
    (*this)(done);
  }
  void operator()(int64_t done);
  void finish() { report(done_); }

 private:
  void report(int64_t done);

  const EngineCore& e_;
  const std::string source_;
  const std::string text_;  // in the user's language
  int64_t total_;
  int64_t done_ = 0;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace kestil::client
