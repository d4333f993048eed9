// The whole-file digest of a download, kept up with the chunks as they land.
#include <algorithm>

#include "client/download/download.h"
#include "client/files/file_ops.h"

namespace kestil::client {

namespace {

// Small enough to stay in the processor's cache between the read and the hash.
constexpr size_t kReadPiece = 256 << 10;

}  // namespace

PrefixHasher::PrefixHasher(int fd, std::string what, int64_t size, int64_t chunkSize)
    : fd_(fd),
      what_(std::move(what)),
      size_(size),
      chunkSize_(chunkSize),
      chunks_((size + chunkSize - 1) / chunkSize),
      ready_(static_cast<size_t>(chunks_), false),
      thread_([this](std::stop_token stop) { follow(stop); }) {}

PrefixHasher::~PrefixHasher() = default;

void PrefixHasher::ready(int64_t i) {
  if (i < 0 || i >= chunks_) return;
  {
    std::lock_guard lock(mu_);
    ready_[static_cast<size_t>(i)] = true;
  }
  cv_.notify_all();
}

int64_t PrefixHasher::hashed() const {
  std::lock_guard lock(mu_);
  return next_;
}

void PrefixHasher::follow(std::stop_token stop) {
  const base::Context never;
  for (;;) {
    int64_t i = 0;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return next_ < chunks_ && ready_[static_cast<size_t>(next_)]; })) return;
      i = next_;
    }
    auto st = hashChunk(i, never);
    std::lock_guard lock(mu_);
    if (!st) {
      failed_ = st.error();
      return;
    }
    ++next_;
  }
}

// Whatever the file holds in the chunk's range: a file cut short gives a
// digest that differs, which is what it should give.
base::Status PrefixHasher::hashChunk(int64_t i, const base::Context& ctx) {
  buf_.resize(kReadPiece);
  int64_t at = i * chunkSize_;
  const int64_t end = std::min(size_, at + chunkSize_);
  while (at < end) {
    if (auto st = ctx.err(); !st) return st;
    const auto want = static_cast<size_t>(std::min<int64_t>(end - at, kReadPiece));
    auto n = readAt(fd_, buf_.data(), want, at, what_);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    sha_.update(buf_.data(), *n);
    at += static_cast<int64_t>(*n);
  }
  return {};
}

base::Result<base::Digest256> PrefixHasher::finish(const base::Context& ctx) {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  if (failed_) return std::unexpected(*failed_);
  // By now the fetch has settled: every chunk left is as final as the ones
  // the thread read, whether or not it was announced.
  for (; next_ < chunks_; ++next_) {
    if (auto st = hashChunk(next_, ctx); !st) return std::unexpected(st.error());
  }
  return sha_.finish();
}

}  // namespace kestil::client
