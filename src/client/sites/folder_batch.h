// What the files of one folder download share so that many small files cost
// little more than their bytes: the names they took, made durable together,
// and their receipts, sent in order while the files go on.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "client/core/engine_core.h"

namespace kestil::client {

// The folders (below the download's directory, "" for itself) in which files
// took names since the last flush. Each file's bytes were on disk before it
// took its name, so a name lost to a crash before the flush only means the
// next run fetches that file again; flushing each folder once instead of
// once per file is what makes a folder of many small files fast.
class NamedFolders {
 public:
  void note(const std::string& folder);
  // Flushes every noted folder, each once, through `root`.
  base::Status flush(base::FileHandle root);

 private:
  std::mutex mu_;
  std::set<std::string> folders_;
};

// Receipts sent one after another, in the order handed over, on a thread of
// their own. Once the context is done the rest are dropped, as a stopped
// download would not have sent them either.
class ReceiptSender {
 public:
  explicit ReceiptSender(const base::Context& ctx);
  // Sends what is left, then stops.
  ~ReceiptSender();
  ReceiptSender(const ReceiptSender&) = delete;
  ReceiptSender& operator=(const ReceiptSender&) = delete;

  void send(const EngineCore& via, const std::string& fileID, const std::string& token, std::string_view event);
  // Returns once everything handed over was sent (or dropped).
  void drain();

 private:
  struct Receipt {
    EngineCore via;
    std::string fileID, token, event;
  };
  void loop(std::stop_token stop);

  const base::Context& ctx_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Receipt> queue_;
  bool busy_ = false;
  std::jthread thread_;  // last: joined before the rest goes
};

}  // namespace kestil::client
