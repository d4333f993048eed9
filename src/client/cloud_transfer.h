// Transport pieces between the transfer logic and the network: the checked way
// to object storage, the bounded worker pool, a cancellable sleep and reader.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace kestil::client {

using Reader = base::http::BodyReader;

// A reader that answers the context's error, without touching `r`, once the
// context has ended.
Reader ctxReader(const base::Context& ctx, Reader r);

base::Status wait(const base::Context& ctx, std::chrono::nanoseconds d);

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

}  // namespace kestil::client
