#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/ascii_case.h"
#include "base/http_internal.h"
#include "base/net.h"

namespace kestil::base::http {

namespace internal {

namespace {

std::string envValue(const char* lower, const char* upper) {
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  if (upper != nullptr) {
    if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

ProxyEnv proxyFromEnvironment() {
  ProxyEnv env;
  // Under CGI, HTTP_PROXY can be set by a client's "Proxy:" header, so only the
  // lower-case name counts there.
  bool cgi = std::getenv("REQUEST_METHOD") != nullptr;
  env.http = envValue("http_proxy", cgi ? nullptr : "HTTP_PROXY");
  env.https = envValue("https_proxy", "HTTPS_PROXY");
  env.all = envValue("all_proxy", "ALL_PROXY");
  env.noProxy = envValue("no_proxy", "NO_PROXY");
  return env;
}

std::string proxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host) {
  if (isLoopbackHost(host)) return {};
  const std::string& forScheme = scheme == "https" ? env.https : env.http;
  return forScheme.empty() ? env.all : forScheme;
}

bool isLoopbackHost(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (equalsIgnoreCase(host, "localhost")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A zone index ("fe80::1%eth0") never names the loopback address.
  return net::isLoopbackAddress(std::string(host));
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Headers

std::optional<std::string> header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> headerValues(const Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) out.push_back(v);
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// --- RAII for the curl handles ------------------------------------------------

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// DNS answers and TLS sessions are shared by every handle of a client; the
// connections themselves live in the pool below.
class Share {
 public:
  Share() : handle_(curl_share_init()) {
    if (handle_ == nullptr) return;
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    if (handle_ != nullptr) curl_share_cleanup(handle_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return handle_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mutexes_[slotOf(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mutexes_[slotOf(data)].unlock();
  }
  static size_t slotOf(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* handle_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// One pooled connection slot: an easy handle and the multi handle whose cache
// keeps at most one connection for it. Pooling whole slots (rather than
// sharing one connection cache) is what gives an exact per-host idle limit.
struct Slot {
  std::shared_ptr<Share> share;
  // Sockets this slot's connection has open, kept by the open/close socket
  // callbacks, so a slot whose connection is gone is not kept as idle.
  int openSockets = 0;
  Clock::time_point idleSince;
  EasyPtr easy;
  MultiPtr multi;  // declared last: cleaned up first, closing the connection
};

curl_socket_t openSocket(void* clientp, curlsocktype, curl_sockaddr* address) {
  SocketHandle fd = net::openSocket(address->family, address->socktype, address->protocol);
  if (fd == kNoSocket) return CURL_SOCKET_BAD;
  ++static_cast<Slot*>(clientp)->openSockets;
  return static_cast<curl_socket_t>(fd);
}

int closeSocket(void* clientp, curl_socket_t fd) {
  --static_cast<Slot*>(clientp)->openSockets;
  return net::closeSocket(static_cast<SocketHandle>(fd));
}

// Connections idle longer than this are never reused by the transport, so
// their slots are not worth keeping.
constexpr auto kMaxIdleAge = std::chrono::seconds(118);

// --- one request ---------------------------------------------------------------

struct Transfer {
  Transfer(const Context& c, const Request& r, const ResponseHandler& h, std::string_view method)
      : ctx(&c), request(&r), handler(&h) {
    bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
    hasBody = r.reader || !r.body.empty() || bodyMethod;
    if (hasBody) remaining = r.reader ? (r.contentLength >= 0 ? r.contentLength : -1) : static_cast<int64_t>(r.body.size());
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const Context* ctx;
  const Request* request;
  const ResponseHandler* handler;

  // Request body.
  bool hasBody = false;
  size_t offset = 0;        // bytes of the body handed to the transport
  int64_t remaining = -1;   // bytes still to send; -1 when chunked
  bool bodyDone = false;
  bool requestStarted = false;
  std::optional<Clock::time_point> sentAt;
  // When a body byte last moved either way (or the body became due).
  Clock::time_point lastByte = Clock::now();

  // Response.
  Response response;
  bool headersDone = false;
  bool skipBody = false;
  bool stopped = false;

  // An error raised inside a callback: a reader's error, the context's error.
  std::optional<Error> failure;
  // The transport's own words for what went wrong. It keeps a pointer to this
  // while the handle lives, so it belongs to the transfer, which outlives it.
  std::array<char, CURL_ERROR_SIZE> errorText{};

  // The header or stall limit this transfer has run into, if any; otherwise
  // shortens `wait` to the time left before the nearer one.
  template <typename Describe>
  std::optional<Error> overLimit(Clock::time_point now, std::chrono::milliseconds headerLimit,
                                 std::chrono::milliseconds stallLimit, std::chrono::milliseconds& wait,
                                 const Describe& describe) const {
    if (headerLimit.count() > 0 && !headersDone && sentAt) {
      auto left = *sentAt + headerLimit - now;
      if (left <= Clock::duration::zero()) {
        return Error(describe("timeout awaiting response headers"), ErrorKind::ConnectionLost);
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    if (stallLimit.count() > 0 && bodyDue()) {
      auto left = lastByte + stallLimit - now;
      if (left <= Clock::duration::zero()) {
        return Error(describe(format("no data moved for %s ms", {std::to_string(stallLimit.count())})),
                     ErrorKind::Stalled);
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    return std::nullopt;
  }
  // True while a body is due to move: ours going out, or theirs coming in.
  bool bodyDue() const {
    return (headersDone && !skipBody) || (hasBody && requestStarted && !bodyDone);
  }
  void markSent() {
    if (!sentAt && requestStarted && (bodyDone || !hasBody)) sentAt = Clock::now();
  }
  bool checkContext() {
    if (auto st = ctx->err(); !st) {
      failure = st.error();
      return false;
    }
    return true;
  }
};

// The most a limited request body hands the transport at once.
constexpr size_t kLimitedPiece = 16 * 1024;

size_t readBody(char* buf, size_t size, size_t count, void* p) {
  auto* t = static_cast<Transfer*>(p);
  if (t->failure || !t->checkContext()) return CURL_READFUNC_ABORT;
  size_t room = size * count;
  if (t->remaining == 0) {
    t->bodyDone = true;
    t->markSent();
    return 0;
  }
  if (t->remaining > 0) room = std::min<size_t>(room, static_cast<size_t>(t->remaining));
  const Request& r = *t->request;
  // Under a limit the body goes in small pieces, each waiting its turn, so
  // no connection holds a long wait while others could send.
  if (r.sendLimit) room = std::min<size_t>(room, kLimitedPiece);
  size_t got = 0;
  if (r.reader) {
    Result<size_t> n = [&]() -> Result<size_t> {
      try {
        return r.reader(buf, room);
      } catch (...) {
        return fail("request body reader failed");
      }
    }();
    if (!n) {
      t->failure = n.error();
      return CURL_READFUNC_ABORT;
    }
    got = *n;
    if (got > room) {
      t->failure = Error("request body reader returned more bytes than asked for");
      return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
      if (t->remaining > 0) {
        t->failure = Error(format("request body ended after %d of %d bytes",
                                  {std::to_string(t->offset), std::to_string(t->offset + t->remaining)}));
        return CURL_READFUNC_ABORT;
      }
      t->bodyDone = true;
      t->markSent();
      return 0;
    }
  } else {
    got = std::min(room, r.body.size() - t->offset);
    std::memcpy(buf, r.body.data() + t->offset, got);
  }
  if (r.sendLimit && got > 0) {
    if (auto st = r.sendLimit->take(*t->ctx, got); !st) {
      t->failure = st.error();
      return CURL_READFUNC_ABORT;
    }
  }
  t->offset += got;
  if (got > 0) t->lastByte = Clock::now();
  if (t->remaining > 0) {
    t->remaining -= static_cast<int64_t>(got);
    if (t->remaining == 0) {
      t->bodyDone = true;
      t->markSent();
    }
  }
  return got;
}

// The transport asks to rewind when it has to send the request again on a new
// connection (the reused one turned out dead). Memory bodies can; a reader
// can only if nothing has been taken from it yet.
int seekBody(void* p, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(p);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  const Request& r = *t->request;
  auto to = static_cast<size_t>(offset);
  if (r.reader) {
    if (to != t->offset) return CURL_SEEKFUNC_CANTSEEK;
  } else {
    if (to > r.body.size()) return CURL_SEEKFUNC_FAIL;
    t->remaining += static_cast<int64_t>(t->offset) - static_cast<int64_t>(to);
    t->offset = to;
  }
  t->bodyDone = false;
  t->sentAt.reset();
  return CURL_SEEKFUNC_OK;
}

int prerequest(void* p, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(p);
  t->requestStarted = true;
  t->lastByte = Clock::now();
  t->markSent();
  return CURL_PREREQFUNC_OK;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t receiveHeader(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * count;
  // Trailers after the body are not part of the response header.
  if (t->headersDone) return len;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new status line: the first, or the final one after interim 1xx answers.
    t->response = Response{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int status = 0;
      size_t i = 0;
      for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) status = status * 10 + (rest[i] - '0');
      t->response.status = status;
      if (i < rest.size()) t->response.reason = std::string(trim(rest.substr(i)));
    }
    return len;
  }
  if (line.empty()) {
    if (t->response.status >= 200 || t->response.status == 0) {
      t->headersDone = true;
      t->lastByte = Clock::now();
      if (t->handler->onHeaders) {
        try {
          if (!t->handler->onHeaders(t->response)) t->skipBody = true;
        } catch (...) {
          t->failure = Error("response header handler failed");
          return CURL_WRITEFUNC_ERROR;
        }
      }
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
    // An obsolete folded line continues the previous field's value.
    auto& value = t->response.headers.back().second;
    value += ' ';
    value += trim(line);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return len;
}

size_t receiveBody(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * count;
  if (t->skipBody) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->checkContext()) return CURL_WRITEFUNC_ERROR;
  if (const auto& limit = t->request->receiveLimit) {
    // Waiting here leaves the bytes in the socket, so the sender slows too.
    if (auto st = limit->take(*t->ctx, len); !st) {
      t->failure = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t->handler->onBody) {
    try {
      if (!t->handler->onBody(std::string_view(data, len))) {
        t->stopped = true;
        return CURL_WRITEFUNC_ERROR;
      }
    } catch (...) {
      t->failure = Error("response body handler failed");
      return CURL_WRITEFUNC_ERROR;
    }
    // The sink may have run long; a cancellation meanwhile ends the transfer.
    if (!t->checkContext()) return CURL_WRITEFUNC_ERROR;
  }
  // Counted after the sink: time spent writing to disk is not the peer's stall.
  t->lastByte = Clock::now();
  return len;
}

// --- the request's target ----------------------------------------------------------

struct Target {
  std::string scheme;
  std::string host;
  std::string port;
  std::string shown;  // for error texts: without user info, query or fragment
};

std::string partOf(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK) return {};
  CurlString owned(raw);
  return raw != nullptr ? std::string(raw) : std::string();
}

Result<Target> parseTarget(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u) return fail("out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return fail(format("invalid URL \"%s\"", {url}));
  }
  Target t;
  t.scheme = partOf(u.get(), CURLUPART_SCHEME);
  std::transform(t.scheme.begin(), t.scheme.end(), t.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (t.scheme != "http" && t.scheme != "https") {
    return fail(format("unsupported protocol scheme \"%s\"", {t.scheme}));
  }
  t.host = partOf(u.get(), CURLUPART_HOST);
  std::transform(t.host.begin(), t.host.end(), t.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  t.port = partOf(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  t.shown = partOf(u.get(), CURLUPART_URL);
  return t;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c > 32 && c < 127 && std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
  });
}

bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The header lines to hand to the transport: the caller's, plus blanks that
// stop it from adding fields of its own that the request does not need.
Result<SlistPtr> headerList(const Headers& headers) {
  SlistPtr list;
  auto append = [&](const std::string& line) -> Status {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return fail("out of memory");
    (void)list.release();
    list.reset(next);
    return {};
  };
  for (const auto& [name, value] : headers) {
    if (!isToken(name)) return fail(format("invalid header field name \"%s\"", {name}));
    if (!isFieldValue(value)) return fail(format("invalid header field value for \"%s\"", {name}));
    // The body decides the framing.
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding")) continue;
    std::string_view v = trim(value);
    // "Name:" would remove a field; "Name;" is how an empty value is sent.
    auto st = v.empty() ? append(name + ";") : append(name + ": " + std::string(v));
    if (!st) return fail(st.error());
  }
  for (const char* drop : {"Accept", "Expect", "Proxy-Connection"}) {
    if (!header(headers, drop)) {
      if (auto st = append(std::string(drop) + ":"); !st) return fail(st.error());
    }
  }
  return list;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// --- the request, checked ------------------------------------------------------------

// A request that passed every check that can be made before the network is
// touched, with what the rest of send() needs from it.
struct Plan {
  Target target;
  std::string method;  // upper-cased
  SlistPtr headers;    // the transport keeps a pointer to it while the transfer runs

  std::string poolKey() const { return target.scheme + "://" + target.host + ":" + target.port; }
  std::string describe(std::string_view what) const { return format("%s %s: %s", {method, target.shown, what}); }
  // The address a person would check when this request cannot get through.
  std::string endpoint() const {
    const bool bare = !target.host.starts_with('[') && target.host.find(':') != std::string::npos;  // IPv6
    return (bare ? "[" + target.host + "]" : target.host) + ":" + target.port;
  }
};

Result<Plan> planRequest(const Request& request) {
  auto target = parseTarget(request.url);
  if (!target) return fail(target.error());
  std::string method = upper(request.method.empty() ? std::string("GET") : request.method);
  if (!isToken(method)) return fail(format("invalid method \"%s\"", {request.method}));
  auto headers = headerList(request.headers);
  if (!headers) return fail(headers.error());
  return Plan{std::move(*target), std::move(method), std::move(*headers)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Client

struct Client::Impl {
  Settings settings;
  internal::ProxyEnv proxy;
  // Trust anchors named the way OpenSSL's own tools read them, so a private
  // authority (a company's, or a test's) can be trusted without rebuilding.
  std::string caFile;
  std::string caDir;
  std::shared_ptr<Share> share;

  std::mutex mu;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Slot>>> idle;  // guarded by mu

  std::shared_ptr<Slot> acquire(const std::string& key) {
    {
      std::lock_guard lock(mu);
      if (auto it = idle.find(key); it != idle.end() && !it->second.empty()) {
        // The most recently used slot is the likeliest to still be connected.
        auto slot = std::move(it->second.back());
        it->second.pop_back();
        if (it->second.empty()) idle.erase(it);
        return slot;
      }
    }
    auto slot = std::make_shared<Slot>();
    slot->share = share;
    slot->easy.reset(curl_easy_init());
    slot->multi.reset(curl_multi_init());
    if (!slot->easy || !slot->multi) return nullptr;
    curl_multi_setopt(slot->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
    return slot;
  }

  void release(const std::string& key, std::shared_ptr<Slot> slot) {
    // Drop the per-request pointers (buffers, callbacks' data) before the slot
    // waits in the pool; an existing connection keeps its socket callbacks.
    curl_easy_reset(slot->easy.get());
    std::vector<std::shared_ptr<Slot>> dropped;  // cleaned up outside the lock
    auto now = Clock::now();
    slot->idleSince = now;
    std::lock_guard lock(mu);
    for (auto it = idle.begin(); it != idle.end();) {
      auto& list = it->second;
      for (auto& s : list) {
        if (now - s->idleSince > kMaxIdleAge) dropped.push_back(std::move(s));
      }
      std::erase(list, nullptr);
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
    if (slot->openSockets <= 0) {
      dropped.push_back(std::move(slot));
      return;
    }
    auto& list = idle[key];
    if (static_cast<int>(list.size()) >= settings.maxIdlePerHost) {
      dropped.push_back(std::move(slot));
      return;
    }
    list.push_back(std::move(slot));
  }

  // What every request of this client asks of the transport: timeouts,
  // keep-alive, proxy, trust anchors and the request's own address and fields.
  void setTransport(CURL* easy, const Plan& plan, const Request& request, Transfer& t) const;
};

Client::Client(Settings settings) : settings_(settings), impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->settings = settings;
  impl_->proxy = internal::proxyFromEnvironment();
  if (const char* v = std::getenv("SSL_CERT_FILE"); v != nullptr) impl_->caFile = v;
  if (const char* v = std::getenv("SSL_CERT_DIR"); v != nullptr) impl_->caDir = v;
  impl_->share = std::make_shared<Share>();
}

Client::~Client() = default;

namespace {

// Removes the easy handle from its multi handle on every way out. Removing a
// transfer that has not finished closes its connection.
struct Attached {
  CURLM* multi;
  CURL* easy;
  ~Attached() { curl_multi_remove_handle(multi, easy); }
};

long millis(std::chrono::milliseconds d) { return static_cast<long>(std::max<int64_t>(0, d.count())); }

// A pooled slot on loan to one request. It goes back to the pool only when
// the request has marked its connection reusable; otherwise it is dropped,
// and the connection with it.
class Lease {
 public:
  Lease(Client::Impl& impl, std::string key) : impl_(impl), key_(std::move(key)), slot_(impl.acquire(key_)) {}
  ~Lease() {
    if (reusable_) impl_.release(key_, std::move(slot_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  const std::shared_ptr<Slot>& slot() const { return slot_; }
  void setReusable(bool reusable) { reusable_ = reusable; }

 private:
  Client::Impl& impl_;
  std::string key_;
  std::shared_ptr<Slot> slot_;
  bool reusable_ = false;
};

// The slot's connection bookkeeping and the transfer's callbacks.
void setHandlers(CURL* easy, Slot& slot, Transfer& t) {
  curl_easy_setopt(easy, CURLOPT_SHARE, slot.share->get());
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &slot);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &closeSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &slot);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &prerequest);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &receiveHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &receiveBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
}

// The method, and the request body with its framing when there is one.
void setMethod(CURL* easy, const std::string& method, Transfer& t) {
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (t.hasBody) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.remaining));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &readBody);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &seekBody);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
    if (method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// How the loop of one transfer ended.
struct Outcome {
  std::optional<CURLcode> result;  // the transport's verdict, when it reached one
  std::optional<Error> error;      // a time limit run into, or a transfer that never started

  // Only a transfer that ran to its end leaves a connection worth keeping.
  bool reusable(const Transfer& t) const {
    return result && *result == CURLE_OK && !t.failure && !t.stopped && !error;
  }
};

CURLcode loopFailure(Transfer& t, CURLMcode mc) {
  t.errorText[0] = '\0';
  std::strncpy(t.errorText.data(), curl_multi_strerror(mc), t.errorText.size() - 1);
  return CURLE_FAILED_INIT;
}

// Lets the transport move what it can; its verdict once the transfer is over.
std::optional<CURLcode> pump(CURLM* multi, CURL* easy, Transfer& t) {
  int running = 0;
  if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) return loopFailure(t, mc);
  std::optional<CURLcode> result;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
  }
  return result;
}

// How long the loop may sleep: a second at most, less when the header or
// stall limit or the context's deadline is nearer; an error once a limit has
// passed.
Result<std::chrono::milliseconds> nextWait(const Transfer& t, const Settings& settings, const Plan& plan) {
  auto now = Clock::now();
  auto wait = std::chrono::milliseconds(1000);
  auto describe = [&](std::string_view what) { return plan.describe(what); };
  if (auto over = t.overLimit(now, settings.responseHeaderTimeout, settings.stallTimeout, wait, describe)) {
    return fail(std::move(*over));
  }
  if (auto deadline = t.ctx->deadline()) {
    wait = std::min(wait, std::max(std::chrono::milliseconds(0),
                                   std::chrono::ceil<std::chrono::milliseconds>(*deadline - now)));
  }
  return wait;
}

// Runs the transfer on the slot's own loop until it is over, fails, is
// stopped, is cancelled or runs into a limit.
Outcome drive(const std::shared_ptr<Slot>& slot, Transfer& t, const Settings& settings, const Plan& plan) {
  CURLM* multi = slot->multi.get();
  CURL* easy = slot->easy.get();
  Outcome out;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    out.error = Error(plan.describe("cannot start the transfer"));
    return out;
  }
  Attached attached{multi, easy};
  // A cancellation wakes the loop at once instead of at its next time-out.
  // The callback holds the slot, so a late call never reaches a freed handle.
  auto registration = t.ctx->onCancel([s = slot] { curl_multi_wakeup(s->multi.get()); });
  while (true) {
    out.result = pump(multi, easy, t);
    // A body the handler declined is not waited for; its connection is dropped.
    if (t.skipBody && !out.result) t.stopped = true;
    if (out.result || t.failure || t.stopped || !t.checkContext()) break;
    auto wait = nextWait(t, settings, plan);
    if (!wait) {
      out.error = std::move(wait.error());
      break;
    }
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait->count()), nullptr); mc != CURLM_OK) {
      out.result = loopFailure(t, mc);
      break;
    }
  }
  return out;
}

// The kind a transport failure is recognised by.
ErrorKind transportKind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::NameLookup;
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::ConnectFailed;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return ErrorKind::ConnectionLost;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return ErrorKind::CertificateRefused;
    default:
      return ErrorKind::None;
  }
}

// What send() answers once the loop is over, in this order: a stop the
// handler asked for (not an error), a callback's error, a time limit, then
// the transport's own verdict.
Result<Response> answer(Transfer& t, Outcome& out, const Plan& plan) {
  if (t.stopped && !t.failure) {
    t.response.stoppedEarly = true;
    return std::move(t.response);
  }
  if (t.failure) return fail(std::move(*t.failure));
  if (out.error) return fail(std::move(*out.error));
  if (!out.result) return fail(plan.describe("transfer ended unexpectedly"));
  if (*out.result != CURLE_OK) {
    std::string text = t.errorText[0] != '\0' ? std::string(t.errorText.data()) : curl_easy_strerror(*out.result);
    return fail(Error(plan.describe(text), transportKind(*out.result)).withEndpoint(plan.endpoint()));
  }
  return std::move(t.response);
}

}  // namespace

void Client::Impl::setTransport(CURL* easy, const Plan& plan, const Request& request, Transfer& t) const {
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorText.data());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Send the path exactly as given: signed storage addresses must not be normalised.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, millis(settings.connectTimeout));
  if (settings.keepAlive.count() > 0) {
    long seconds = std::max<long>(1, static_cast<long>((settings.keepAlive.count() + 999) / 1000));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, seconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, seconds);
  }
  // Always set, so the transport never reads the environment on its own.
  std::string proxyUrl = internal::proxyFor(proxy, plan.target.scheme, plan.target.host);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxyUrl.c_str());
  if (!proxyUrl.empty() && !proxy.noProxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.noProxy.c_str());
  if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, caDir.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Under a limit smaller pieces keep the pace (and the progress) even.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, request.receiveLimit ? 16L * 1024 : 128L * 1024);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, plan.headers.get());
}

// Checks the request, borrows a connection, runs the transfer and keeps the
// connection only when the response was read to its end.
Result<Response> Client::send(const Context& ctx, const Request& request, const ResponseHandler& handler) {
  if (auto st = ctx.err(); !st) return fail(st.error());
  auto plan = planRequest(request);
  if (!plan) return fail(plan.error());
  Transfer t(ctx, request, handler, plan->method);
  Lease lease(*impl_, plan->poolKey());
  if (!lease.slot()) return fail(plan->describe("out of memory"));
  CURL* easy = lease.slot()->easy.get();
  impl_->setTransport(easy, *plan, request, t);
  setHandlers(easy, *lease.slot(), t);
  setMethod(easy, plan->method, t);
  Outcome out = drive(lease.slot(), t, settings_, *plan);
  lease.setReusable(out.reusable(t));
  return answer(t, out, *plan);
}

Result<BodyResponse> Client::fetch(const Context& ctx, const Request& request, size_t limit) {
  BodyResponse out;
  ResponseHandler handler;
  handler.onBody = [&](std::string_view piece) {
    size_t room = limit - out.body.size();
    if (piece.size() > room) {
      out.body.append(piece.substr(0, room));
      out.truncated = true;
      return false;
    }
    out.body.append(piece);
    return true;
  };
  auto response = send(ctx, request, handler);
  if (!response) return fail(response.error());
  static_cast<Response&>(out) = std::move(*response);
  return out;
}

}  // namespace kestil::base::http
