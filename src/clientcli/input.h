// Console input and interrupt handling behind a platform-neutral face.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestil::clientcli {

// A buffered line reader over a file descriptor, shared by the chat loop and
// the prompt so neither loses bytes the other buffered.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // One line including its "\n". The end of input is an error, also after a
  // partial last line, which is dropped. A cancelled context ends the wait.
  base::Result<std::string> readLine(const base::Context& ctx);
  // The next line when it is complete within `grace` (lines pasted together
  // arrive together) and `wanted` accepts it; otherwise nothing is taken and
  // the line stays for readLine.
  std::optional<std::string> takePastedLine(const std::function<bool(std::string_view)>& wanted,
                                            std::chrono::milliseconds grace);
  int fd() const { return fd_; }

 private:
  int fd_;
  char buf_[4096];
  size_t start_ = 0;
  size_t end_ = 0;
};

// The console's standard input, the descriptor the chat loop reads.
int consoleInput();

// Turns echo off on a terminal; the returned function turns it back on. On a
// redirected input both do nothing.
std::function<void()> muteInput(int fd);

// While alive, SIGINT calls `onInterrupt` and SIGTERM `onTerminate` (from a
// thread of the hook's own) instead of ending the process; the first form
// cancels `ctx` for both.
class InterruptHook {
 public:
  explicit InterruptHook(base::Context ctx);
  InterruptHook(std::function<void()> onInterrupt, std::function<void()> onTerminate);
  ~InterruptHook();
  InterruptHook(const InterruptHook&) = delete;
  InterruptHook& operator=(const InterruptHook&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts the window program beside this executable, without waiting for it.
base::Status LaunchURL(const std::string& link);

}  // namespace kestil::clientcli
