// The fetch layer under Download: range requests (storage first, the server as
// the fallback), the checks every range answer must pass before a byte is used,
// and the recorder that makes a chunk count only once it is on disk.
#include <charconv>
#include <vector>

#include "base/ascii_case.h"
#include "base/crypto.h"
#include "base/files.h"
#include "client/core/api_requests.h"
#include "client/core/storage.h"
#include "client/core/config.h"
#include "client/download/download.h"
#include "client/core/engine_core.h"
#include "client/files/file_ops.h"
#include "client/core/file_read.h"

namespace kestil::client {

namespace http = base::http;

namespace {

const char* const kChanged = "下载文件标识或范围发生变化，已停止";
const char* const kNotPartial = "服务器没有返回所请求的范围，已保留进度";

base::Error unexpectedEnd() { return base::Error("下载数据不完整：连接提前结束"); }

std::string headerText(const http::Headers& h, std::string_view name) { return http::header(h, name).value_or(""); }

void setHeader(http::Headers& h, std::string_view name, std::string value) {
  std::erase_if(h, [&](const auto& kv) { return base::equalsIgnoreCase(kv.first, name); });
  h.emplace_back(std::string(name), std::move(value));
}

void dropHeader(http::Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return base::equalsIgnoreCase(kv.first, name); });
}

std::optional<int64_t> contentLength(const http::Headers& h) {
  auto v = http::header(h, "Content-Length");
  if (!v || v->empty()) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

bool rangeAnswerMatches(const http::Headers& h, int64_t first, int64_t last, int64_t size, std::string_view etag) {
  std::string want = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
  auto tag = http::header(h, "ETag");
  return headerText(h, "Content-Range") == want && tag && *tag == etag && contentLength(h) == last - first + 1;
}

namespace {

// Judges one range answer before any of its body is used. Error bodies are
// kept (up to the usual limit) so the server's own message can be shown.
struct RangeCheck {
  int64_t first = 0, last = 0, size = 0;
  std::string etag;
  std::optional<base::Error> refused;
  bool errorBody = false;
  int status = 0;
  http::Headers headers;
  std::string body;

  bool onHeaders(const http::Response& r) {
    status = r.status;
    headers = r.headers;
    if (r.status >= 400) {
      errorBody = true;
      return true;
    }
    if (r.status != 206) {
      refused = base::Error(kNotPartial);
      return false;
    }
    if (!rangeAnswerMatches(r.headers, first, last, size, etag)) {
      refused = base::Error(kChanged);
      return false;
    }
    return true;
  }
  // True when the piece belongs to the caller (a 206 body).
  bool keepErrorBody(std::string_view piece) {
    size_t room = kErrorBodyLimit - body.size();
    body.append(piece.substr(0, room));
    return body.size() < kErrorBodyLimit;
  }
  // The outcome once the request has returned.
  base::Status finish(const base::Result<http::Response>& resp) const {
    if (refused) return std::unexpected(*refused);
    if (!resp) return std::unexpected(resp.error());
    if (errorBody) return std::unexpected(responseError(status, body, headers));
    return {};
  }
};

http::Headers rangeHeaders(const RangeSource& src, int64_t first, int64_t last) {
  http::Headers h = src.headers;
  setHeader(h, "Kestil-Download-Mode", "proxy");
  setHeader(h, "Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
  setHeader(h, "If-Range", src.etag);
  return h;
}

// One try at one chunk. `again` marks a failure of the connection (dropped,
// stalled, unreachable) that a fresh request may well not meet; a refused
// answer, a server's error, a bad address, a failed write and a cancellation
// are final.
struct ChunkTry {
  base::Status status;
  bool again = false;
};

// The body goes into the part file piece by piece as it arrives; a try that
// breaks off leaves bytes there that no record lists, and the next try writes
// over them.
ChunkTry tryChunk(const base::Context& ctx, const RangeSource& src, ChunkSink& sink, int64_t i) {
  const int64_t first = i * kChunkSize;
  const int64_t length = chunkLength(i, src.size);
  RangeCheck check{first, first + length - 1, src.size, src.etag};
  ChunkSink::Chunk chunk = sink.begin(i);
  bool tooLong = false;
  std::optional<base::Error> writeFailed;
  http::ResponseHandler h;
  h.onHeaders = [&](const http::Response& r) { return check.onHeaders(r); };
  h.onBody = [&](std::string_view piece) {
    if (check.errorBody) return check.keepErrorBody(piece);
    const auto room = static_cast<size_t>(length - chunk.written());
    // A byte beyond the chunk is enough to know the body is too long.
    tooLong = piece.size() > room;
    if (auto st = chunk.write(piece.substr(0, room)); !st) {
      writeFailed = st.error();
      return false;
    }
    return !tooLong;
  };
  auto resp = downloadRange(src.link, ctx, src.url, src.probe, rangeHeaders(src, first, check.last), h);
  if (writeFailed) return {std::unexpected(*writeFailed), false};
  if (auto st = check.finish(resp); !st) {
    const base::Error& err = st.error();
    const bool final = check.refused || check.errorBody || ctx.done() || err.api() ||
                       err.is(base::ErrorKind::UnsafeStorageURL);
    // Once a 206 was taken, a transport failure is the body breaking off,
    // whichever way the request went: that is what the user is told.
    if (!final && check.status == 206 && !err.is(base::ErrorKind::Stalled)) {
      return {std::unexpected(base::Error::withCause(unexpectedEnd().message(), err)), true};
    }
    return {st, !final};
  }
  if (tooLong || chunk.written() != length) return {std::unexpected(unexpectedEnd()), true};
  return {sink.commit(std::move(chunk)), false};
}

}  // namespace

base::Result<std::string> fetchPrefix(const base::Context& ctx, const RangeSource& src, int64_t length) {
  length = std::min(length, src.size);
  if (length <= 0) return std::string();
  RangeCheck check{0, length - 1, src.size, src.etag};
  std::string bytes;
  http::ResponseHandler h;
  h.onHeaders = [&](const http::Response& r) { return check.onHeaders(r); };
  h.onBody = [&](std::string_view piece) {
    if (check.errorBody) return check.keepErrorBody(piece);
    bytes.append(piece.substr(0, static_cast<size_t>(length) - bytes.size()));
    return bytes.size() < static_cast<size_t>(length);
  };
  auto resp = downloadRange(src.link, ctx, src.url, src.probe, rangeHeaders(src, 0, length - 1), h);
  if (auto st = check.finish(resp); !st) return std::unexpected(st.error());
  if (bytes.size() != static_cast<size_t>(length)) return std::unexpected(unexpectedEnd());
  return bytes;
}

namespace {

// One chunk through its own range request (the parallel fetch's step). A
// connection that breaks gets a few more tries: nothing of a broken try was
// recorded.
base::Status fetchChunk(const base::Context& ctx, const RangeSource& src, ChunkSink& sink, int64_t i) {
  if (sink.has(i)) return {};
  for (int attempt = 1;; ++attempt) {
    ChunkTry t = tryChunk(ctx, src, sink, i);
    if (t.status || !t.again || attempt >= kChunkAttempts) return t.status;
    if (auto st = src.link.waitFor(ctx, kChunkBackoff * attempt); !st) return st;
  }
}

}  // namespace

base::Status fetchParallel(const base::Context& ctx, const RangeSource& src, ChunkSink& sink, int workers) {
  return parallel(ctx, static_cast<size_t>(src.chunks()), std::max(workers, 1),
                  [&](const base::Context& c, size_t i) { return fetchChunk(c, src, sink, static_cast<int64_t>(i)); });
}

namespace {

// The first chunk the record does not list; the count when all are there.
int64_t firstMissing(const RangeSource& src, const ChunkSink& sink) {
  int64_t start = 0;
  while (start < src.chunks() && sink.has(start)) ++start;
  return start;
}

}  // namespace

base::Status fetchStream(const base::Context& ctx, const RangeSource& src, ChunkSink& sink) {
  const int64_t chunks = src.chunks();
  const int64_t start = firstMissing(src, sink);
  if (start >= chunks) return {};
  const int64_t first = start * kChunkSize;
  RangeCheck check{first, src.size - 1, src.size, src.etag};
  ChunkSink::Chunk chunk = sink.begin(start);
  std::optional<base::Error> failed;
  // Cuts the body at chunk ends; each full chunk is handed to the sink.
  auto take = [&](std::string_view piece) -> bool {
    while (!piece.empty()) {
      if (chunk.index() >= chunks) {
        failed = unexpectedEnd();
        return false;
      }
      const int64_t length = chunkLength(chunk.index(), src.size);
      const auto n = static_cast<size_t>(std::min<int64_t>(length - chunk.written(), piece.size()));
      if (auto st = chunk.write(piece.substr(0, n)); !st) {
        failed = st.error();
        return false;
      }
      piece.remove_prefix(n);
      if (chunk.written() < length) continue;
      const int64_t next = chunk.index() + 1;
      if (auto st = sink.commit(std::move(chunk)); !st) {
        failed = st.error();
        return false;
      }
      chunk = sink.begin(next);
    }
    return true;
  };
  http::ResponseHandler h;
  h.onHeaders = [&](const http::Response& r) { return check.onHeaders(r); };
  h.onBody = [&](std::string_view piece) {
    if (check.errorBody) return check.keepErrorBody(piece);
    // Checked before every piece, as a reader would be, so a pause stops the
    // stream between chunks as well as inside one.
    if (auto st = ctx.err(); !st) {
      failed = st.error();
      return false;
    }
    return take(piece);
  };
  auto resp = downloadRange(src.link, ctx, src.url, src.probe, rangeHeaders(src, first, src.size - 1), h);
  if (failed) return std::unexpected(*failed);
  if (auto st = check.finish(resp); !st) return st;
  if (chunk.index() != chunks) return std::unexpected(unexpectedEnd());
  return {};
}

base::Result<http::Response> downloadRange(const EngineCore& engine, const base::Context& ctx, const std::string& link,
                                           const http::Response& probe, const http::Headers& headers,
                                           const http::ResponseHandler& handler) {
  const std::string directURL = headerText(probe.headers, "Kestil-Direct-URL");
  if (headerText(probe.headers, "Kestil-Download-Mode") == "direct" && !directURL.empty()) {
    const std::string origin = headerText(probe.headers, "Kestil-Storage-Origin");
    // Storage answers other than 206 never reach the caller's handler, so a
    // fallback to the server starts from a clean slate. Once a 206 has been
    // handed over, its body belongs to the caller and there is no fallback.
    enum class Outcome { Answered, Fallback, Refresh };
    auto tryStorage = [&](const std::string& url, base::Result<http::Response>& out) -> Outcome {
      bool handedOver = false;
      http::ResponseHandler wrapped;
      wrapped.onHeaders = [&](const http::Response& r) {
        if (r.status != 206) return false;
        handedOver = true;
        return handler.onHeaders ? handler.onHeaders(r) : true;
      };
      wrapped.onBody = [&](std::string_view piece) { return handler.onBody ? handler.onBody(piece) : true; };
      http::Request req;
      req.method = "GET";
      req.url = url;
      out = storageRequest(engine, ctx, req, origin, headers, wrapped);
      if (!out) {
        if (handedOver || out.error().is(base::ErrorKind::UnsafeStorageURL) || ctx.done()) return Outcome::Answered;
        return Outcome::Fallback;
      }
      if (out->status == 206) return Outcome::Answered;
      return out->status == 403 ? Outcome::Refresh : Outcome::Fallback;
    };

    base::Result<http::Response> out = std::unexpected(base::Error());
    Outcome o = tryStorage(directURL, out);
    if (o == Outcome::Answered) return out;
    if (o == Outcome::Refresh) {
      // The address has expired: ask the server for a fresh one, for this
      // request only, and make sure it still describes the same file.
      http::Headers probeHeaders = headers;
      dropHeader(probeHeaders, "Range");
      dropHeader(probeHeaders, "If-Range");
      setHeader(probeHeaders, "Kestil-Download-Mode", "direct");
      http::Request req;
      req.method = "HEAD";
      req.url = link;
      req.headers = std::move(probeHeaders);
      auto fresh = engine.request(ctx, req);
      if (fresh) {
        if (fresh->status != 200 || contentLength(fresh->headers) != contentLength(probe.headers) ||
            http::header(fresh->headers, "ETag") != http::header(probe.headers, "ETag") ||
            http::header(fresh->headers, "Repr-Digest") != http::header(probe.headers, "Repr-Digest")) {
          return base::fail(kChanged);
        }
        std::string again = headerText(fresh->headers, "Kestil-Direct-URL");
        if (!again.empty()) {
          o = tryStorage(again, out);
          if (o == Outcome::Answered) return out;
        }
      } else if (ctx.done()) {
        return std::unexpected(fresh.error());
      }
    }
  }
  http::Request req;
  req.method = "GET";
  req.url = link;
  req.headers = headers;
  setHeader(req.headers, "Kestil-Download-Mode", "proxy");
  return engine.request(ctx, req, handler);
}

std::string digestHeader(std::string_view value) {
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view member = value.substr(pos, comma - pos);
    while (!member.empty() && std::isspace(static_cast<unsigned char>(member.front()))) member.remove_prefix(1);
    while (!member.empty() && std::isspace(static_cast<unsigned char>(member.back()))) member.remove_suffix(1);
    constexpr std::string_view prefix = "sha-256=:";
    if (member.size() > prefix.size() && member.starts_with(prefix) && member.ends_with(":")) {
      auto raw = base::base64Decode(member.substr(prefix.size(), member.size() - prefix.size() - 1));
      if (raw && raw->size() == 32) return base::hexEncode(*raw);
    }
    pos = comma + 1;
  }
  return "";
}

base::Result<base::Digest256> sha256OfFd(const base::Context& ctx, int fd) {
  return sha256ToEnd(ctxReader(ctx, fileRangeReader(fd, 0, INT64_MAX)));
}

base::Result<bool> matchesLocalFile(const base::Context& ctx, const std::string& path, int64_t size,
                                    std::string_view expected) {
  auto info = pathInfo(path);
  if (!info) return std::unexpected(info.error());
  if (!info->exists || !info->regular || info->size != size) return false;
  if (expected.empty()) return false;
  auto fd = openNoFollow(path);
  if (!fd) return std::unexpected(fd.error());
  auto digest = sha256OfFd(ctx, fd->get());
  if (!digest) return std::unexpected(digest.error());
  if (expected.starts_with("sha256 ")) return expected == checksumText(*digest);
  return expected == base::hexEncode(base::bytesOf(*digest));
}

}  // namespace kestil::client
