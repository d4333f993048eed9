/*
 * Runs a window's engine requests one at a time, and its slower host calls on threads of their
 * own. RequestRunner keeps an atomic claim that start takes and its worker gives back, a
 * mutex-guarded cancel hook that pause and stop call outside the lock, and one jthread for the
 * current request, joined by the next start or by stop. BackgroundCalls keeps a worker per call
 * with a shared ended flag, joins finished ones at each start and joins the rest in joinAll.
 */
#include "clientwindow/request_runner.h"

namespace kestil::clientwindow {

void BackgroundCalls::start(std::function<void()> work) {
  std::lock_guard lock(mu_);
  // Only workers whose flag is set are joined here; their lambda has returned or is returning, so
  // the join is short. Unfinished workers stay in the list.
  std::erase_if(workers_, [](Worker& w) {
    if (!*w.ended) return false;
    w.thread.join();
    return true;
  });
  // Shared because the thread's lambda and the Worker entry both need it, and the entry moves when
  // the vector grows.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({std::thread([work = std::move(work), ended] {
                        work();
                        *ended = true;
                      }),
                      ended});
}

void BackgroundCalls::joinAll() {
  std::vector<Worker> all;
  {
    std::lock_guard lock(mu_);
    // The list is taken out under the lock so the joins, which may wait long, run without it; a
    // start during them adds to the emptied list.
    all.swap(workers_);
  }
  for (Worker& w : all) w.thread.join();
}

RequestRunner::RequestRunner(base::Context app) : app_(std::move(app)) {}

RequestRunner::~RequestRunner() { stop(); }

base::Status RequestRunner::claim() {
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true)) return base::fail("请先完成或暂停当前任务");
  return {};
}

void RequestRunner::release() { busy_ = false; }

base::Status RequestRunner::check() const {
  if (busy_) return base::fail("请先完成或暂停当前任务");
  return {};
}

bool RequestRunner::busy() const { return busy_; }

base::Status RequestRunner::start(std::function<void(const base::Context&)> request,
                                  std::function<void()> afterwards) {
  if (auto st = claim(); !st) return st;
  base::Context ctx = app_.child();
  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    // Published before the previous worker is joined, so a pause in that gap already cancels this
    // request's context.
    cancel_ = [ctx] { ctx.cancel(); };
    previous = std::move(worker_);
  }
  // The previous worker has released the claim and is at its very end; its
  // last words reach the page before anything of this request.
  if (previous.joinable()) previous.join();
  std::lock_guard lock(mu_);
  // stop may have run while the join waited; without this check a worker would start that stop has
  // already passed by.
  if (stopped_) {
    cancel_ = nullptr;
    return base::fail("Window is closing");
  }
  worker_ = std::jthread([this, ctx, request = std::move(request), afterwards = std::move(afterwards)] {
    request(ctx);
    {
      std::lock_guard lock(mu_);
      cancel_ = nullptr;
    }
    release();
    afterwards();
    ctx.cancel();
  });
  return {};
}

void RequestRunner::pause() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  // Cancelling runs whatever the engine registered: never under the lock.
  if (cancel) cancel();
}

void RequestRunner::inBackground(std::function<void()> work) { calls_.start(std::move(work)); }

void RequestRunner::stop() {
  std::function<void()> cancel;
  std::jthread worker;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cancel = cancel_;
    worker = std::move(worker_);
  }
  // Called outside the lock, as in pause.
  if (cancel) cancel();
  // The worker ends at its next cancellation check.
  if (worker.joinable()) worker.join();
  // The background calls are joined only after the request worker has ended.
  calls_.joinAll();
}

}  // namespace kestil::clientwindow
