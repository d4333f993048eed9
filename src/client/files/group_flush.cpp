// Group flushing: the first writer to find no flush under way runs one for
// everybody who asked before it began; the others wait for it, or for the
// next one when theirs came in after it began.
#include "client/files/group_flush.h"

#include "client/files/file_ops.h"

namespace kestil::client {

GroupFlush::GroupFlush() : flusher_(&flushFileSystemOf) {}

base::Status GroupFlush::flush(base::FileHandle fd, const std::string& what) {
  std::unique_lock lock(mu_);
  const uint64_t ticket = ++asked_;
  while (covered_ < ticket) {
    if (running_) {
      done_.wait(lock);
      continue;
    }
    // Every ticket handed out so far was asked for after its bytes were
    // written, so the flush starting now covers them all.
    running_ = true;
    const uint64_t from = covered_ + 1;
    const uint64_t through = asked_;
    lock.unlock();
    auto st = flusher_(fd, what);
    lock.lock();
    running_ = false;
    covered_ = through;
    if (!st) failures_.push_back(Failure{from, through, st.error()});
    done_.notify_all();
  }
  for (const Failure& f : failures_) {
    if (ticket >= f.from && ticket <= f.through) return std::unexpected(f.error);
  }
  return {};
}

}  // namespace kestil::client
