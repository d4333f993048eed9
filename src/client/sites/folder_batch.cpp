// The names and receipts of a folder download's files, handled together.
#include "client/sites/folder_batch.h"

#include "client/files/file_ops.h"

namespace kestil::client {

void NamedFolders::note(const std::string& folder) {
  std::lock_guard lock(mu_);
  folders_.insert(folder);
}

// The set is swapped out under the lock so note() can go on during the flush; every folder is
// tried and the first failure is returned.
base::Status NamedFolders::flush(base::FileHandle root) {
  std::set<std::string> folders;
  {
    std::lock_guard lock(mu_);
    folders.swap(folders_);
  }
  base::Status first;
  for (const std::string& folder : folders) {
    auto opened = openFolderBelow(root, folder);
    base::Status st;
    if (!opened) {
      st = std::unexpected(opened.error());
    } else if (*opened) {
      // The folder holding an entry of it is the folder itself.
      st = flushFolderOf(entryThrough((**opened).get(), "x"));
    }
    if (!st && first) first = st;
  }
  return first;
}

// The thread starts in the initializer; it is declared last, so the lock and queue it uses already
// exist.
ReceiptSender::ReceiptSender(const base::Context& ctx)
    : ctx_(ctx), thread_([this](std::stop_token stop) { loop(stop); }) {}

ReceiptSender::~ReceiptSender() { drain(); }

void ReceiptSender::send(const EngineCore& via, const std::string& fileID, const std::string& token,
                         std::string_view event) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(Receipt{via, fileID, token, std::string(event)});
  }
  cv_.notify_all();
}

void ReceiptSender::drain() {
  std::unique_lock lock(mu_);
  // busy_ covers a receipt taken off the queue but still being sent, so an empty queue alone does
  // not end the wait.
  cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void ReceiptSender::loop(std::stop_token stop) {
  for (;;) {
    std::unique_lock lock(mu_);
    // The wait returns false only once stop is requested with nothing queued.
    if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
    Receipt r = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    // The lock is dropped while sending so send() can keep queuing.
    if (!ctx_.done()) reportDownload(r.via, ctx_, r.fileID, r.token, r.event);
    lock.lock();
    busy_ = false;
    lock.unlock();
    cv_.notify_all();
  }
}

}  // namespace kestil::client
