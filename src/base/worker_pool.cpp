/*
 * Runs work on a fixed number of threads under the pool's child context. run starts std::jthread
 * workers, keeps the first failure and cancels the context. parallel adds an atomic index counter
 * on top of run to spread n items over the workers.
 */
#include "base/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kestil::base {

Status WorkerPool::run(size_t threads, const std::function<Status()>& work, const std::function<void()>& meanwhile) {
  std::once_flag firstError;
  std::optional<Error> recorded;
  {
    // The jthreads are joined as this block ends, so recorded is read only after every worker has
    // stopped.
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        if (auto st = work(); !st) {
          // call_once keeps only the first failing worker's error. Each failing worker still
          // cancels the child context.
          std::call_once(firstError, [&] { recorded = st.error(); });
          child_.cancel();
        }
      });
    }
    if (meanwhile) meanwhile();
  }  // the workers end here
  if (recorded) return std::unexpected(*recorded);
  return {};
}

Status parallel(const Context& ctx, size_t n, int workers, const std::function<Status(const Context&, size_t)>& f) {
  WorkerPool pool(ctx);
  const Context& child = pool.context();
  std::atomic<size_t> next{0};
  // With n = 3 and workers = 8, three threads start. With n = 0, none start, and the result is the
  // child context's err().
  auto st = pool.run(std::min<size_t>(n, static_cast<size_t>(std::max(workers, 1))), [&]() -> Status {
    for (;;) {
      if (child.done()) return {};
      size_t i = next.fetch_add(1);
      if (i >= n) return {};
      if (auto st = f(child, i); !st) return st;
    }
  });
  if (!st) return st;
  return child.err();
}

}  // namespace kestil::base
