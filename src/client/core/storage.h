// Transport pieces between the transfer logic and the network: the checked way
// to object storage, the bounded worker pool, a cancellable sleep and reader.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace kestil::client {

using Reader = base::http::BodyReader;

// A reader that answers the context's error, without touching `r`, once the
// context has ended.
Reader ctxReader(const base::Context& ctx, Reader r);

base::Status wait(const base::Context& ctx, std::chrono::nanoseconds d);

// Threads that stop together, under one child context of the caller's. The
// first error a worker returns wins: it cancels that context, so the others
// stop at their next check, and it is what run returns once all have ended.
class WorkerPool {
 public:
  explicit WorkerPool(const base::Context& ctx) : child_(ctx.child()) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { child_.cancel(); }

  // The context the workers run under.
  const base::Context& context() const { return child_; }
  // Runs `work` on `threads` threads and `meanwhile` on the calling thread
  // (its result is its own business and cancels nothing); returns the first
  // worker error once every thread has ended.
  base::Status run(size_t threads, const std::function<base::Status()>& work,
                   const std::function<void()>& meanwhile = {});

 private:
  base::Context child_;
};

// Runs f(child, i) for i in [0, n) on at most `workers` threads (at least one),
// handing indices out in increasing order. The first error wins, stops new
// work and is returned; all threads have ended when this returns.
base::Status parallel(const base::Context& ctx, size_t n, int workers,
                      const std::function<base::Status(const base::Context&, size_t)>& f);

// The storage address check: same origin as the announced storage origin,
// https (or http on a loopback name), no user information or fragment.
bool validStorageURL(std::string_view target, std::string_view origin);

// "服务器返回了不安全的对象存储地址"; recognised by its kind.
base::Error unsafeStorageError();
base::Error storageUnreachableError(base::Error cause);

// How much of a successful part answer's body is read before it is dropped:
// only the status and the entity tag matter there.
inline constexpr size_t kDiscardLimit = 4096;
// An entity tag as the part list of the completion wants it: without the
// quotes storage puts around it.
std::string stripQuotes(std::string s);

// Part buffers that come back for the next part instead of being freed: a long
// transfer allocates (and faults in) each buffer once.
class BufferPool {
 public:
  // A buffer of exactly `size` bytes whose contents are unspecified.
  std::string take(size_t size);
  void give(std::string buf);

 private:
  std::mutex mu_;
  std::vector<std::string> free_;
};

// The read pipeline: the source is read once, front to back, into the
// whole-file SHA-256 while its parts go to `send` on worker threads. Parts
// marked completed are hashed but not sent. Workers: the smallest of
// 128 MiB / partSize (at least 1), `workers` (at least 1) and the part count,
// so buffered part data stays near 128 MiB plus the part being read.
// Returns the checksum text of the whole source.
// `bytes` is lent for the call: its buffer is reused for a later part.
using PipelineSend = std::function<base::Status(const base::Context&, size_t position, std::string_view bytes)>;
base::Result<std::string> pipelineUpload(const base::Context& ctx, Reader reader, int64_t size, int64_t partSize,
                                         const std::vector<bool>& completed, int workers, const PipelineSend& send);
size_t pipelineWorkerCount(int64_t partSize, int workers, size_t parts);

}  // namespace kestil::client
