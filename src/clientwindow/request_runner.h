// The engine requests the page sends, one at a time: the claim that keeps a
// second one out while a chat line or a settings call runs, the worker a chat
// line runs on and its pause, and the workers of calls that wait for a server.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestil::clientwindow {

// Workers of host functions whose answer takes a while: every window of the
// process shares one UI thread, which must not wait for a server. A worker is
// joined once it has ended, at the next start or at the latest when these
// are destroyed.
class BackgroundCalls {
 public:
  BackgroundCalls() = default;
  ~BackgroundCalls() { joinAll(); }
  BackgroundCalls(const BackgroundCalls&) = delete;
  BackgroundCalls& operator=(const BackgroundCalls&) = delete;
  void start(std::function<void()> work);
  void joinAll();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mu_;
  std::vector<Worker> workers_;
};

// Any thread. Destroying it stops it.
class RequestRunner {
 public:
  // Every request runs under a child of `app`.
  explicit RequestRunner(base::Context app);
  ~RequestRunner();
  RequestRunner(const RequestRunner&) = delete;
  RequestRunner& operator=(const RequestRunner&) = delete;

  // Claims the window for one request or settings call, or fails with the
  // message every claiming call uses.
  base::Status claim();
  void release();
  // Fails like claim while something holds the claim, without taking it.
  base::Status check() const;
  bool busy() const;

  // Claims the window and runs `request` on the request worker. Once it has
  // returned the claim is released, and then `afterwards` runs on the same
  // worker; the next request starts only after both.
  base::Status start(std::function<void(const base::Context&)> request, std::function<void()> afterwards);
  // Cancels the running request, if any.
  void pause();

  // Runs `work` on a worker of its own, so the caller (the UI thread) is free.
  void inBackground(std::function<void()> work);

  // Cancels the running request and waits for every worker; no request
  // starts afterwards. Later calls find nothing left to wait for.
  void stop();

 private:
  const base::Context app_;
  std::atomic<bool> busy_{false};
  std::mutex mu_;
  std::function<void()> cancel_;  // guarded: the running request's
  bool stopped_ = false;          // guarded
  std::jthread worker_;           // guarded
  // Last, so its workers end before anything they use goes.
  BackgroundCalls calls_;
};

}  // namespace kestil::clientwindow
