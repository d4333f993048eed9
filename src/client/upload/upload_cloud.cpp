// Direct part uploads to object storage, the server's pipeline capability and
// the read pipeline that hashes a source while its parts are sent.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/url.h"
#include "client/core/storage.h"
#include "client/core/engine_core.h"
#include "client/core/file_read.h"

namespace kestil::client {

namespace http = base::http;

namespace {

constexpr int64_t kPipelineBudget = 128LL << 20;

bool directUnavailable(const base::Error& e) {
  const base::APIErrorInfo* api = e.api();
  return api && (api->status == 404 || api->status == 409 || api->status >= 500);
}

}  // namespace

base::Result<std::optional<std::string>> uploadCloudPart(const EngineCore& engine, const base::Context& ctx,
                                                         std::string_view fileID, std::string_view token,
                                                         int64_t partNumber, std::string_view bytes,
                                                         std::string_view checksum) {
  const std::string path =
      "/api/upload/direct/" + base::escapePathSegment(fileID) + "/parts/" + std::to_string(partNumber);
  const http::Headers auth{{"Upload-Token", std::string(token)}};
  base::OrderedJson ask = base::OrderedJson::object();
  ask["checksum"] = std::string(checksum);
  ask["md5"] = base::base64Encode(base::bytesOf(base::md5(bytes)));
  base::Json answer;
  if (auto st = engine.api(ctx, "POST", path, ask, &answer, auth); !st) {
    if (directUnavailable(st.error())) return std::optional<std::string>();
    return std::unexpected(st.error());
  }
  if (!answer.is_object()) return base::fail("json: cannot unmarshal direct part answer");
  auto url = base::getString(answer, "URL");
  auto origin = base::getString(answer, "Origin");
  auto etag = base::getString(answer, "ETag");
  auto completed = base::getBool(answer, "Completed");
  for (const base::Error* e : {url ? nullptr : &url.error(), origin ? nullptr : &origin.error(),
                               etag ? nullptr : &etag.error(), completed ? nullptr : &completed.error()}) {
    if (e) return std::unexpected(*e);
  }
  if (*completed && !etag->empty()) return std::optional<std::string>(*etag);

  http::Headers headers;
  if (const base::Json* h = base::findKey(answer, "Headers"); h && !h->is_null()) {
    if (!h->is_object()) return base::fail("json: cannot unmarshal Headers");
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (!it.value().is_string()) return base::fail("json: cannot unmarshal Headers value");
      headers.emplace_back(it.key(), it.value().get<std::string>());
    }
  }
  http::Request put;
  put.method = "PUT";
  put.url = *url;
  put.body = bytes;
  put.contentLength = static_cast<int64_t>(bytes.size());
  size_t seen = 0;
  http::ResponseHandler discard;
  discard.onBody = [&](std::string_view piece) {
    seen += piece.size();
    return seen < kDiscardLimit;
  };
  auto resp = storageRequest(engine, ctx, put, *origin, headers, discard);
  if (!resp) {
    if (resp.error().is(base::ErrorKind::UnsafeStorageURL) || ctx.done()) return std::unexpected(resp.error());
    return std::optional<std::string>();
  }
  if (resp->status < 200 || resp->status > 299) return std::optional<std::string>();

  base::OrderedJson done = base::OrderedJson::object();
  done["checksum"] = std::string(checksum);
  base::Json confirmed;
  if (auto st = engine.api(ctx, "POST", path + "/complete", done, &confirmed, auth); !st) {
    return std::unexpected(st.error());
  }
  std::string tag;
  if (confirmed.is_object()) {
    auto t = base::getString(confirmed, "ETag");
    if (!t) return std::unexpected(t.error());
    tag = stripQuotes(*t);
  }
  if (tag.empty()) return base::fail("对象存储没有确认上传分块");
  return std::optional<std::string>(tag);
}

bool canPipelineUpload(const EngineCore& engine, const base::Context& ctx, std::string_view path, int64_t size) {
  std::string name(path);
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  base::Json answer;
  auto st = engine.api(
      ctx, "GET", "/api/upload/config?filename=" + base::escapeQueryComponent(name) + "&size=" + std::to_string(size),
      std::nullopt, &answer);
  if (!st || !answer.is_object()) return false;
  const base::Json* pipeline = base::findKey(answer, "multipartReadPipeline");
  if (!pipeline || !pipeline->is_object()) return false;
  auto supported = base::getBool(*pipeline, "supported");
  const base::Json* wantsChecksum = base::findKey(*pipeline, "requiresSourceChecksum");
  // An answer that does not say whether it still wants the checksum is read
  // as wanting it: hashing first is the way every server accepts.
  return supported && *supported && wantsChecksum && wantsChecksum->is_boolean() && !wantsChecksum->get<bool>();
}

size_t pipelineWorkerCount(int64_t partSize, int workers, size_t parts) {
  int64_t byBudget = partSize > 0 ? std::max<int64_t>(kPipelineBudget / partSize, 1) : 1;
  size_t n = static_cast<size_t>(std::min<int64_t>(byBudget, std::max(workers, 1)));
  return std::min(n, parts);
}

void BufferPool::give(std::string buf) {
  std::lock_guard lock(mu_);
  free_.push_back(std::move(buf));
}

std::string BufferPool::take(size_t size) {
  std::string buf;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      buf = std::move(free_.back());
      free_.pop_back();
    }
  }
  // A returned buffer usually has this size already, so nothing is cleared.
  // (resize_and_overwrite would skip the clearing of a new one, but GCC 12's
  // hands the callback the grown capacity instead of the size asked for.)
  buf.resize(size);
  return buf;
}

namespace {

// The hand-off between the reading loop and the workers: a slot semaphore that
// bounds the buffers in circulation, and an unbuffered queue (the reader waits
// until a worker has taken its chunk). Cancellation wakes every waiter. The
// buffers themselves go back to the pool, so a long upload allocates them once.
class Pipe {
 public:
  explicit Pipe(size_t slots) : free_(slots) {}

  void cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  // A buffer of `size` bytes once a slot is free; nullopt once cancelled.
  std::optional<std::string> acquire(size_t size) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return free_ > 0 || cancelled_; });
      if (cancelled_) return std::nullopt;
      --free_;
    }
    return buffers_.take(size);
  }
  void release(std::string buf) {
    buffers_.give(std::move(buf));
    std::lock_guard lock(mu_);
    ++free_;
    cv_.notify_all();
  }
  // Waits until a worker takes the chunk; on cancel the chunk is taken back
  // and returned.
  std::optional<std::string> hand(size_t position, std::string bytes) {
    std::unique_lock lock(mu_);
    pending_.emplace(position, std::move(bytes));
    cv_.notify_all();
    cv_.wait(lock, [&] { return !pending_ || cancelled_; });
    if (!pending_) return std::nullopt;
    std::string back = std::move(pending_->second);
    pending_.reset();
    return back;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::optional<std::pair<size_t, std::string>> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_.has_value() || closed_; });
    if (!pending_) return std::nullopt;
    auto chunk = std::move(pending_);
    pending_.reset();
    cv_.notify_all();
    return chunk;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
  bool cancelled_ = false;
  bool closed_ = false;
  std::optional<std::pair<size_t, std::string>> pending_;
  BufferPool buffers_;
};

// One run of pipelineUpload: the reading loop on the caller's thread, the
// senders on the pool's.
class ReadPipeline {
 public:
  ReadPipeline(const base::Context& ctx, int64_t size, int64_t partSize, const std::vector<bool>& completed,
               int workers, const PipelineSend& send)
      : ctx_(ctx),
        pool_(ctx),
        child_(pool_.context()),
        size_(size),
        partSize_(partSize),
        completed_(completed),
        threads_(pipelineWorkerCount(partSize, workers, completed.size())),
        send_(send),
        pipe_(threads_ + 1) {}

  base::Result<std::string> run(Reader reader) {
    auto wake = child_.onCancel([this] { pipe_.cancel(); });
    sendError_ = pool_.run(threads_, [this] { return work(); }, [&] {
      readAll(ctxReader(child_, std::move(reader)));
      pipe_.close();
    });
    return outcome();
  }

 private:
  // A failed send ends this worker; the pool cancels the rest, which stops
  // the reading loop, and its close ends the other workers' waits.
  base::Status work() {
    while (auto chunk = pipe_.take()) {
      base::Status st;
      if (!child_.done()) st = send_(child_, chunk->first, chunk->second);
      pipe_.release(std::move(chunk->second));
      if (!st) return st;
    }
    return {};
  }

  void readAll(const Reader& r) {
    for (size_t e = 0; e < completed_.size(); ++e) {
      const int64_t length = std::min(size_ - static_cast<int64_t>(e) * partSize_, partSize_);
      if (length <= 0) {
        readError_ = base::Error("服务器返回的分块数量不正确");
        return;
      }
      auto st = completed_[e] ? hashStored(r, length) : handPart(r, e, static_cast<size_t>(length));
      if (!st) {
        readError_ = st.error();
        return;
      }
    }
  }

  // Stored parts still count towards the whole-file hash.
  base::Status hashStored(const Reader& r, int64_t length) {
    scratch_.resize(static_cast<size_t>(std::min<int64_t>(length, 1 << 20)));
    for (int64_t left = length; left > 0;) {
      const auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(scratch_.size())));
      if (auto st = readFull(r, scratch_.data(), n); !st) return st;
      sha_.update(scratch_.data(), n);
      left -= static_cast<int64_t>(n);
    }
    return {};
  }

  base::Status handPart(const Reader& r, size_t position, size_t length) {
    auto bytes = pipe_.acquire(length);
    if (!bytes) return child_.err();
    if (auto st = readFull(r, bytes->data(), length); !st) {
      pipe_.release(std::move(*bytes));
      return st;
    }
    sha_.update(bytes->data(), length);
    if (auto back = pipe_.hand(position, std::move(*bytes))) {
      pipe_.release(std::move(*back));
      return child_.err() ? base::fail("pipeline stopped") : child_.err();
    }
    return {};
  }

  // In this order: the first send error, the reading loop's, the caller's
  // cancellation, else the whole file's checksum.
  base::Result<std::string> outcome() {
    if (!sendError_) return std::unexpected(sendError_.error());
    if (readError_) return std::unexpected(*readError_);
    if (auto st = ctx_.err(); !st) return std::unexpected(st.error());
    return checksumText(sha_.finish());
  }

  const base::Context& ctx_;
  WorkerPool pool_;
  const base::Context& child_;
  const int64_t size_;
  const int64_t partSize_;
  const std::vector<bool>& completed_;
  const size_t threads_;
  const PipelineSend& send_;
  Pipe pipe_;
  base::Status sendError_;
  std::optional<base::Error> readError_;
  base::Sha256 sha_;  // touched only by the reading loop
  std::string scratch_;
};

}  // namespace

base::Result<std::string> pipelineUpload(const base::Context& ctx, Reader reader, int64_t size, int64_t partSize,
                                         const std::vector<bool>& completed, int workers, const PipelineSend& send) {
  if (partSize < 1) return base::fail("服务器没有返回可用的分块上传任务");
  ReadPipeline pipeline(ctx, size, partSize, completed, workers, send);
  return pipeline.run(std::move(reader));
}

}  // namespace kestil::client
