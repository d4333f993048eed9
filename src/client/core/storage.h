// Transport pieces between the transfer logic and the network: the checked way
// to object storage, a cancellable sleep and reader. The worker pool is base's.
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
#include "base/worker_pool.h"

namespace kestil::client {

using base::parallel;
using base::WorkerPool;

using Reader = base::http::BodyReader;

// A reader that answers the context's error, without touching `r`, once the
// context has ended.
Reader ctxReader(const base::Context& ctx, Reader r);

base::Status wait(const base::Context& ctx, std::chrono::nanoseconds d);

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
