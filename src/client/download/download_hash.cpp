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
      ready_(static_cast<size_t>(chunks_), 0),
      thread_([this](std::stop_token stop) { follow(stop); }) {}

PrefixHasher::~PrefixHasher() = default;

void PrefixHasher::wrote(int64_t i, uint64_t attempt, int64_t offset, std::string_view piece) {
  int64_t catchUp = 0;
  {
    std::lock_guard lock(mu_);
    if (failed_ || i != next_ || completing_ || ready_[static_cast<size_t>(i)] != 0) return;
    if (owner_ == attempt && offset != at_) return;
    if (owner_ != attempt) {
      // Only one try at a chunk runs at a time: an earlier owner broke off,
      // and its bytes leave the digest. What this try wrote before the
      // digest reached the chunk is in the part file (likely still in the
      // page cache).
      if (owner_ != 0 || at_ != 0) sha_ = start_;
      at_ = 0;
      owner_ = attempt;
      catchUp = offset;
    }
    writing_ = true;
  }
  // The hashing itself runs outside the lock, so the other workers' pieces
  // never wait for it: only this try writes chunk next_, one piece after
  // another, and the chunk is not completed before the try hands it over.
  const int64_t first = i * chunkSize_;
  const bool caughtUp = catchUp == 0 || hashRange(first, first + catchUp, base::Context()).has_value();
  if (caughtUp) sha_.update(piece.data(), piece.size());
  {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (caughtUp) {
      at_ = offset + static_cast<int64_t>(piece.size());
    } else {
      // Read back whole once the chunk is complete instead.
      sha_ = start_;
      at_ = 0;
      owner_ = 0;
    }
  }
  cv_.notify_all();
}

void PrefixHasher::handedOver(int64_t i, uint64_t attempt) {
  {
    std::lock_guard lock(mu_);
    if (failed_ || i != next_ || completing_ || writing_ || owner_ != attempt || attempt == 0) return;
    if (at_ != chunkEnd(i) - i * chunkSize_) return;
    ++next_;
    at_ = 0;
    owner_ = 0;
    start_ = sha_;
  }
  cv_.notify_all();
}

void PrefixHasher::ready(int64_t i, uint64_t attempt) {
  if (i < 0 || i >= chunks_) return;
  {
    std::lock_guard lock(mu_);
    ready_[static_cast<size_t>(i)] = attempt + 1;
  }
  cv_.notify_all();
}

int64_t PrefixHasher::hashed() const {
  std::lock_guard lock(mu_);
  return next_;
}

int64_t PrefixHasher::readBack() const { return readBack_.load(); }

void PrefixHasher::follow(std::stop_token stop) {
  const base::Context never;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return next_ < chunks_ && ready_[static_cast<size_t>(next_)] != 0; })) return;
    }
    if (auto st = completeChunk(never); !st) {
      std::lock_guard lock(mu_);
      failed_ = st.error();
      return;
    }
  }
}

// The digest keeps what was hashed from memory only when those bytes are the
// recorded try's; anything else of the chunk is read back whole.
base::Status PrefixHasher::completeChunk(const base::Context& ctx) {
  int64_t from = 0;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !writing_; });
    const uint64_t recorded = ready_[static_cast<size_t>(next_)];
    if (recorded <= 1 || owner_ != recorded - 1) {
      if (owner_ != 0 || at_ != 0) sha_ = start_;
      at_ = 0;
    }
    from = next_ * chunkSize_ + at_;
    completing_ = true;
  }
  // Only this thread moves next_, and wrote() leaves the chunk alone while
  // it is completed.
  auto st = hashRange(from, chunkEnd(next_), ctx);
  std::lock_guard lock(mu_);
  completing_ = false;
  if (!st) return st;
  ++next_;
  at_ = 0;
  owner_ = 0;
  start_ = sha_;
  return {};
}

// Whatever the file holds in the range: a file cut short gives a digest that
// differs, which is what it should give.
base::Status PrefixHasher::hashRange(int64_t at, int64_t end, const base::Context& ctx) {
  buf_.resize(kReadPiece);
  while (at < end) {
    if (auto st = ctx.err(); !st) return st;
    const auto want = static_cast<size_t>(std::min<int64_t>(end - at, kReadPiece));
    auto n = readAt(fd_, buf_.data(), want, at, what_);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    sha_.update(buf_.data(), *n);
    readBack_ += static_cast<int64_t>(*n);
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
  while (next_ < chunks_) {
    if (auto st = completeChunk(ctx); !st) return std::unexpected(st.error());
  }
  return sha_.finish();
}

}  // namespace kestil::client
