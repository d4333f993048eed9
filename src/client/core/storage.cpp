/*
 * Guards the path to object storage. storageRequest checks the target against the announced
 * origin, rebuilds the headers from a four-name allow-list, and sends through the engine's HTTP
 * client. It then maps failures to cancellation, stall or unreachable errors. ctxReader and wait
 * tie body reads and sleeps to a context, so a cancelled transfer stops at its next read or wait.
 */
#include "client/core/storage.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/url.h"
#include "client/core/api_requests.h"
#include "client/core/config.h"
#include "client/core/engine_core.h"

namespace kestil::client {

namespace http = base::http;

Reader ctxReader(const base::Context& ctx, Reader r) {
  return [ctx, r = std::move(r)](char* buf, size_t n) -> base::Result<size_t> {
    // The context is checked before every chunk, so cancellation takes effect at the next read,
    // not at the end of the body.
    if (auto st = ctx.err(); !st) return std::unexpected(st.error());
    return r(buf, n);
  };
}

base::Status wait(const base::Context& ctx, std::chrono::nanoseconds d) { return ctx.wait(d); }

bool validStorageURL(std::string_view target, std::string_view origin) {
  auto t = base::parseUrl(target);
  // The target needs a host and may carry neither user information nor a fragment.
  if (!t || t->host.empty() || t->hasUser || t->hasFragment) return false;
  auto o = base::parseUrl(origin);
  if (!o || !base::sameOrigin(*t, *o)) return false;
  // The origin must be a bare scheme, host and port: any query, user information, fragment, or
  // path other than empty or "/" is refused.
  if (o->hasUser || !o->rawQuery.empty() || o->forceQuery || o->hasFragment) return false;
  if (!o->path.empty() && o->path != "/") return false;
  if (t->scheme == "https") return true;
  std::string host = t->hostname();
  // Plain http is accepted only for the loopback names; every other host needs https.
  return t->scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "::1");
}

base::Error unsafeStorageError() {
  return base::Error("服务器返回了不安全的对象存储地址", base::ErrorKind::UnsafeStorageURL);
}

base::Error storageUnreachableError(base::Error cause) { return base::Error::withCause("无法连接对象存储", std::move(cause)); }

std::string stripQuotes(std::string s) {
  // Removes every leading and trailing quote, e.g. "\"abc\"" becomes abc. Text made only of
  // quotes, or empty text, becomes empty.
  const size_t first = s.find_first_not_of('"');
  if (first == std::string::npos) return {};
  s.erase(s.find_last_not_of('"') + 1);
  s.erase(0, first);
  return s;
}

base::Result<http::Response> storageRequest(const EngineCore& engine, const base::Context& ctx, http::Request req,
                                            std::string_view origin, const http::Headers& headers,
                                            const http::ResponseHandler& handler) {
  // The URL check comes before any header is copied or anything is sent.
  if (!validStorageURL(req.url, origin)) return std::unexpected(unsafeStorageError());
  // Only these four travel to storage; no credentials, no client headers.
  req.headers.clear();
  for (const char* allowed : {"Range", "If-Range", "Content-MD5", "Content-Type"}) {
    auto value = http::header(headers, allowed);
    // A value that would end the header line is a request that cannot be
    // built as asked; it is refused before anything is sent.
    if (value && value->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::unexpected(unsafeStorageError());
    }
    if (value && !value->empty()) req.headers.emplace_back(allowed, *value);
  }
  // Asks storage for the body without content encoding.
  req.headers.emplace_back("Accept-Encoding", "identity");
  engine.limit(req);
  auto resp = engine.http().send(ctx, req, handler);
  if (!resp) {
    // A cancelled or expired context reports its own error first, so a user's cancel is never
    // shown as a network fault.
    if (auto st = ctx.err(); !st) return std::unexpected(st.error());
    // Storage that went quiet was reached: saying it could not be would send
    // the user looking for the wrong fault.
    if (resp.error().is(base::ErrorKind::Stalled)) {
      return std::unexpected(transportError(std::move(resp.error()), engine.http().settings().stallTimeout));
    }
    return std::unexpected(storageUnreachableError(resp.error()));
  }
  return resp;
}

}  // namespace kestil::client
