// Bounded groups of threads that stop together under one context: the first
// error ends the group, and nothing outlives the call that started it.
#pragma once

#include <cstddef>
#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace kestil::base {

// Threads that stop together, under one child context of the caller's. The
// first error a worker returns wins: it cancels that context, so the others
// stop at their next check, and it is what run returns once all have ended.
class WorkerPool {
 public:
  explicit WorkerPool(const Context& ctx) : child_(ctx.child()) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { child_.cancel(); }

  // The context the workers run under.
  const Context& context() const { return child_; }
  // Runs `work` on `threads` threads and `meanwhile` on the calling thread
  // (its result is its own business and cancels nothing); returns the first
  // worker error once every thread has ended.
  Status run(size_t threads, const std::function<Status()>& work, const std::function<void()>& meanwhile = {});

 private:
  Context child_;
};

// Runs f(child, i) for i in [0, n) on at most `workers` threads (at least one),
// handing indices out in increasing order. The first error wins, stops new
// work and is returned; all threads have ended when this returns.
Status parallel(const Context& ctx, size_t n, int workers, const std::function<Status(const Context&, size_t)>& f);

}  // namespace kestil::base
