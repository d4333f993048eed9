// One flush of the file system for the data of many files written side by
// side: each writer waits only for a flush that began after its bytes were
// written, and one such flush serves every writer that came in before it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/handles.h"

namespace kestil::client {

class GroupFlush {
 public:
  // What one flush does; the file system's flush unless a test says.
  using Flusher = std::function<base::Status(base::FileHandle fd, const std::string& what)>;
  GroupFlush();
  explicit GroupFlush(Flusher flusher) : flusher_(std::move(flusher)) {}
  GroupFlush(const GroupFlush&) = delete;
  GroupFlush& operator=(const GroupFlush&) = delete;

  // Returns once everything written through `fd` before the call is on
  // disk, or with the error of the flush that should have put it there.
  base::Status flush(base::FileHandle fd, const std::string& what);
  // How many flushes were asked for so far, to watch it work.
  uint64_t asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  struct Failure {
    uint64_t from, through;  // the tickets the failed flush answered for
    base::Error error;
  };

  const Flusher flusher_;
  std::mutex mu_;
  std::condition_variable done_;
  uint64_t asked_ = 0;    // tickets handed out
  uint64_t covered_ = 0;  // every ticket up to this one had its flush
  bool running_ = false;
  std::vector<Failure> failures_;
};

}  // namespace kestil::client
