// The HTTP client against in-process loopback servers. Nothing here reaches a
// public host: the one non-loopback name (under ".invalid") is only ever sent
// to a loopback proxy.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/http.h"
#include "base/http_internal.h"

using namespace kestil::base;
using namespace std::chrono_literals;
namespace http = kestil::base::http;

namespace {

// Generous bound for "the call finished at all"; never a speed target.
constexpr auto kFinishes = 30s;

// A door that handlers wait at until the test opens it.
class Gate {
 public:
  // Sets the flag under the lock and notifies after releasing it. A thread that checked the flag
  // just before this still wakes, because wait rechecks open_ under the same mutex.
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Blocks until open has been called. Nothing ever closes the gate again, so every later wait
  // returns at once; TearDown relies on this to release stalled handlers.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A copy of one request as the server received it. remotePort is the client's source port, which
// connections() uses to tell connections apart.
struct Seen {
  std::string method;
  std::string target;
  httplib::Headers headers;
  std::string body;
  int remotePort = -1;
};

// A cpp-httplib server on 127.0.0.1 and a free port, recording every request.
class TestServer {
 public:
  TestServer() {
    std::promise<void> running;
    auto ready = running.get_future();
    // Called from inside listen once the server counts as running, so stop()
    // can never miss it.
    server.new_task_queue = [p = std::make_shared<std::promise<void>>(std::move(running))] {
      p->set_value();
      // Sixteen worker threads, so handlers that block at a gate or a latch, four at a time in the
      // pool test, do not keep other requests in the same test from being served.
      return new httplib::ThreadPool(16);
    };
    // Raises the per-connection request cap so the server does not close a kept-alive connection
    // partway through a test, which would inflate connections().
    server.set_keep_alive_max_count(1000);
    // Binding before listening makes the ephemeral port known before the constructor returns, so
    // url() works at once.
    port = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    ready.wait();
  }
  // stop makes listen return on the server thread, and the join keeps that thread from outliving
  // the server object it uses.
  ~TestServer() {
    server.stop();
    thread_.join();
  }

  // host lets a test reach the same server under another name, such as localhost, while keeping
  // its port.
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port) + std::string(path);
  }

  // Handlers run on pool threads, so every access to seen_ happens under mu_.
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back(Seen{req.method, req.target, req.headers, req.body, req.remote_port});
  }
  // Returns a copy, so a test can go through it while handlers keep appending.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Each accepted connection has its own client port.
  size_t connections() {
    std::set<int> ports;
    for (const auto& s : seen()) ports.insert(s.remotePort);
    return ports.size();
  }

  // Public, so fixtures register their routes on it directly before sending requests.
  httplib::Server server;
  int port = 0;

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// Deterministic filler of lower-case letters. The i / 251 term shifts the sequence every 251
// bytes, so a misplaced block shows as a mismatch. For example, i = 0 gives 'a', i = 1 gives 'h',
// and i = 251 gives (1757 + 1) % 26 = 16, which is 'q'.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Sets proxy variables for one test and puts the previous values back.
class ScopedEnv {
 public:
  // Clears the eight proxy variables and REQUEST_METHOD, saving each old value or noting that it
  // was absent, then sets only the given pairs. Values from the environment the tests run in
  // therefore cannot reach a test.
  explicit ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> values) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "REQUEST_METHOD"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(name);
    }
    for (const auto& [name, value] : values) setenv(name, value.c_str(), 1);
  }
  // Puts every saved name back as it was, setting or unsetting it.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }

 private:
  // The names are the string literals from the constructor's list, so the stored pointers stay
  // valid.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Default settings with a 300 ms response-header limit, short enough for the stalled-server cases
// to end quickly.
http::Settings quickSettings() {
  http::Settings s;
  s.responseHeaderTimeout = 300ms;
  return s;
}

// Runs f on its own thread and returns its result. If the result is not ready within kFinishes, it
// records a failure and aborts the process.
template <typename F>
auto finishes(F&& f) {
  auto future = std::async(std::launch::async, std::forward<F>(f));
  if (future.wait_for(kFinishes) != std::future_status::ready) {
    // Waiting on would hang the whole run; a stuck request is a failure in itself.
    ADD_FAILURE() << "the request never finished";
    std::abort();
  }
  return future.get();
}

// Upper-cases ASCII letters. The cast to unsigned char keeps toupper's argument in range for bytes
// above 0x7F.
std::string upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

// --- pure helpers ----------------------------------------------------------------

TEST(HttpHeaders, LookupIgnoresCaseAndKeepsRepeatedValues) {
  // A Headers list may repeat a name in a different case. header returns the first match, and
  // headerValues returns every match in order.
  http::Headers h{{"Content-Type", "text/plain"}, {"X-Multi", "one"}, {"x-multi", "two"}};
  EXPECT_EQ(http::header(h, "content-type"), "text/plain");
  EXPECT_EQ(http::header(h, "X-MULTI"), "one");
  EXPECT_EQ(http::header(h, "Missing"), std::nullopt);
  EXPECT_EQ(http::headerValues(h, "X-Multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(http::headerValues(h, "Missing").empty());
}

TEST(HttpProxy, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},      {"LocalHost", true},     {"localhost.", true},      {"127.0.0.1", true},
      {"127.255.3.4", true},    {"[::1]", true},         {"::1", true},             {"[::ffff:127.0.0.2]", true},
      {"128.0.0.1", false},     {"10.0.0.1", false},     {"[::2]", false},          {"localhost.example", false},
      {"mylocalhost", false},   {"example.com", false},  {"127.0.0.1.nip.example", false},
      {"[::ffff:10.0.0.1]", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::internal::isLoopbackHost(c.host), c.loopback) << c.host;
}

// Each scheme uses its own variable and falls back to the all value when that one is empty. A
// loopback host gets "", meaning a direct connection, even when a proxy is set.
TEST(HttpProxy, ChoiceBySchemeWithLoopbackNeverProxied) {
  http::internal::ProxyEnv env{.http = "http://hp:1", .https = "http://sp:2", .all = "http://ap:3", .noProxy = {}};
  http::internal::ProxyEnv onlyAll{.http = {}, .https = {}, .all = "http://ap:3", .noProxy = {}};
  struct Case {
    const http::internal::ProxyEnv* env;
    const char* scheme;
    const char* host;
    const char* proxy;
  };
  const Case cases[] = {
      {&env, "http", "files.example", "http://hp:1"},  {&env, "https", "files.example", "http://sp:2"},
      {&onlyAll, "http", "files.example", "http://ap:3"}, {&onlyAll, "https", "files.example", "http://ap:3"},
      {&env, "http", "127.0.0.1", ""},                  {&env, "https", "localhost", ""},
      {&env, "http", "[::1]", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::internal::proxyFor(*c.env, c.scheme, c.host), c.proxy) << c.scheme << " " << c.host;
  }
}

TEST(HttpProxy, EnvironmentNamesAndTheirPrecedence) {
  {
    // When both spellings of a name are set, as with https_proxy and HTTPS_PROXY, the lower-case
    // value wins. An upper-case name set alone is still used.
    ScopedEnv env({{"HTTP_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}, {"HTTPS_PROXY", "http://x:3"},
                   {"NO_PROXY", "internal.example"}});
    auto p = http::internal::proxyFromEnvironment();
    EXPECT_EQ(p.http, "http://upper:1");
    EXPECT_EQ(p.https, "http://lower:2");
    EXPECT_EQ(p.noProxy, "internal.example");
  }
  {
    // Under CGI the upper-case name may come from a request header.
    ScopedEnv env({{"HTTP_PROXY", "http://upper:1"}, {"REQUEST_METHOD", "GET"}});
    // With REQUEST_METHOD set, the upper-case HTTP_PROXY is ignored and http gets no proxy.
    EXPECT_EQ(http::internal::proxyFromEnvironment().http, "");
  }
}

// --- requests and bodies -----------------------------------------------------------

class HttpClient : public ::testing::Test {
 protected:
  // Registers one route for each server behaviour, and most of them record the request so tests
  // can inspect what arrived. Every stalling route waits on gate_, which stays shut until TearDown
  // opens it.
  void SetUp() override {
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      server_.record(req);
      res.set_content("ok", "text/plain");
    };
    // One echo handler serves all five methods, so the framing test can compare them on a single
    // path.
    server_.server.Get("/echo", echo);
    server_.server.Put("/echo", echo);
    server_.server.Post("/echo", echo);
    server_.server.Patch("/echo", echo);
    server_.server.Delete("/echo", echo);
    server_.server.Get("/big", [this](const httplib::Request& req, httplib::Response& res) {
      server_.record(req);
      res.set_content(big_, "application/octet-stream");
    });
    server_.server.Get("/old", [this](const httplib::Request& req, httplib::Response& res) {
      server_.record(req);
      // Redirects to /new. The status test then checks that /new was never requested.
      res.set_redirect("/new", 302);
    });
    server_.server.Get("/new", [this](const httplib::Request& req, httplib::Response& res) {
      server_.record(req);
      res.set_content("moved here", "text/plain");
    });
    // Sends two fields with the same name and records nothing.
    server_.server.Get("/multi", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Multi", "one");
      res.set_header("X-Multi", "two");
      res.set_content("m", "text/plain");
    });
    server_.server.Get("/stall", [this](const httplib::Request& req, httplib::Response&) {
      server_.record(req);
      gate_.wait();
    });
    server_.server.Put("/stall", [this](const httplib::Request& req, httplib::Response&) {
      server_.record(req);
      gate_.wait();
    });
    // The header at once, then one piece of body, then nothing until the gate opens.
    server_.server.Get("/stall-body", [this](const httplib::Request& req, httplib::Response& res) {
      server_.record(req);
      // The provider is called with the number of bytes sent so far. At 0 it sends 11 bytes; on
      // the next call, at 11, it blocks at the gate, so the client sees a body that started and
      // then stopped.
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("first piece", 11);
          return true;
        }
        gate_.wait();
        sink.done();
        return true;
      });
    });
    // The header at once, then no body at all until the gate opens.
    server_.server.Get("/stall-after-head", [this](const httplib::Request& req, httplib::Response& res) {
      server_.record(req);
      // Ignores the offset and blocks before writing any chunk, so only the header is ever sent.
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        gate_.wait();
        sink.done();
        return true;
      });
    });
    // Takes the request head, then never reads a byte of the body.
    server_.server.Put("/never-reads",
                       [this](const httplib::Request& req, httplib::Response&, const httplib::ContentReader&) {
                         server_.record(req);
                         gate_.wait();
                       });
    // A slow stream: the whole body takes several times the header limit.
    server_.server.Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
      server_.record(req);
      // Writes one byte per call and ends at offset 6. Every byte after the first waits 150 ms
      // first, so six bytes take about 5 × 150 = 750 ms, well over quickSettings' 300 ms header
      // limit.
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 6) {
          sink.done();
          return true;
        }
        // Time has to pass for this case to mean anything; this sleep is the
        // slow server itself, not a wait for an event.
        if (offset > 0) std::this_thread::sleep_for(150ms);
        sink.write("x", 1);
        return true;
      });
    });
  }
  // Opens the gate before the members are destroyed, so handlers blocked in gate_.wait() return
  // and the server's stop and join can complete.
  void TearDown() override { gate_.open(); }

  // Declared first so it is destroyed last, after the client's connections.
  TestServer server_;
  Gate gate_;
  // 3 MiB plus 17 bytes, an odd size whose end does not fall on a round buffer boundary.
  std::string big_ = pattern(3 * 1024 * 1024 + 17);
};

// Whatever way a body is given, the server must receive exactly those bytes with the right
// framing. A known length goes out as Content-Length and a reader without one as chunked. POST and
// PUT with no body send Content-Length 0, and GET and DELETE send neither field.
TEST_F(HttpClient, SendsBodiesWithExactFraming) {
  const std::string small = "hello";
  const std::string large = pattern(2 * 1024 * 1024 + 3);  // large enough for a transport to want Expect
  const std::string streamed = pattern(300001);
  struct Case {
    const char* name;
    const char* method;
    std::string_view buffer;
    const std::string* readFrom;  // a reader over this text, when set
    int64_t contentLength;
    std::string wantBody;
    std::optional<std::string> wantLength;  // the Content-Length header, if any
    bool wantChunked;
  };
  const Case cases[] = {
      {"put from buffer", "PUT", small, nullptr, -1, small, "5", false},
      {"large put from buffer", "PUT", large, nullptr, -1, large, std::to_string(large.size()), false},
      {"post from reader with length", "POST", {}, &streamed, static_cast<int64_t>(streamed.size()), streamed,
       std::to_string(streamed.size()), false},
      {"post from reader without length", "POST", {}, &streamed, -1, streamed, std::nullopt, true},
      {"patch from buffer", "patch", small, nullptr, -1, small, "5", false},
      {"post without body", "POST", {}, nullptr, -1, "", "0", false},
      {"put without body", "PUT", {}, nullptr, -1, "", "0", false},
      {"get", "GET", {}, nullptr, -1, "", std::nullopt, false},
      {"delete", "DELETE", {}, nullptr, -1, "", std::nullopt, false},
  };
  http::Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count before the request, so the check below can require exactly one new request.
    size_t before = server_.seen().size();
    http::Request req{.method = c.method, .url = server_.url("/echo"), .headers = {{"X-Test", "1"}}};
    req.body = c.buffer;
    size_t offset = 0;
    if (c.readFrom != nullptr) {
      // Odd piece sizes, so the pieces never line up with any buffer.
      req.reader = [&, text = c.readFrom](char* buf, size_t size) -> Result<size_t> {
        size_t n = std::min({size, text->size() - offset, size_t{7919}});
        std::memcpy(buf, text->data() + offset, n);
        offset += n;
        return n;
      };
      req.contentLength = c.contentLength;
    }
    // fetch keeps up to 1024 bytes of the response body. "ok" fits, so stoppedEarly must be false.
    auto res = client.fetch(Context(), req, 1024);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->reason, "OK");
    EXPECT_EQ(res->body, "ok");
    EXPECT_FALSE(res->stoppedEarly);
    auto seen = server_.seen();
    ASSERT_EQ(seen.size(), before + 1);
    const Seen& s = seen.back();
    // The lower-case "patch" case must reach the server as "PATCH".
    EXPECT_EQ(s.method, upper(c.method));
    EXPECT_EQ(s.body, c.wantBody);
    // Returns the first value of a field, or nothing when the request lacks it.
    auto value = [&](const char* name) -> std::optional<std::string> {
      if (!s.headers.count(name)) return std::nullopt;
      return s.headers.find(name)->second;
    };
    EXPECT_EQ(value("Content-Length"), c.wantLength);
    EXPECT_EQ(value("Transfer-Encoding").has_value(), c.wantChunked);
    EXPECT_EQ(value("X-Test"), "1");
    // Nothing the caller did not ask for beyond what HTTP needs.
    EXPECT_TRUE(value("Host").has_value());
    for (const char* absent : {"Accept", "Expect", "Accept-Encoding", "User-Agent", "Proxy-Connection", "Cookie"}) {
      EXPECT_FALSE(value(absent).has_value()) << absent;
    }
  }
}

// send reports through callbacks: onHeaders once before any body, then onBody for each piece. The
// pieces must join into the 3 MiB body in order.
TEST_F(HttpClient, StreamsTheWholeBodyInOrder) {
  http::Client client;
  std::string got;
  bool headersFirst = false;
  http::ResponseHandler handler{
      .onHeaders =
          [&](const http::Response& r) {
            // got can only be empty here if no body piece arrived before the headers callback.
            headersFirst = got.empty();
            EXPECT_EQ(http::header(r.headers, "content-length"), std::to_string(big_.size()));
            return true;
          },
      .onBody =
          [&](std::string_view piece) {
            got.append(piece);
            return true;
          },
  };
  auto res = client.send(Context(), {.url = server_.url("/big")}, handler);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(headersFirst);
  EXPECT_EQ(got.size(), big_.size());
  // Compared with == inside EXPECT_TRUE so a mismatch does not print megabytes of text.
  EXPECT_TRUE(got == big_);
  EXPECT_FALSE(res->stoppedEarly);
}

// A HEAD answer carries the GET's Content-Length but no body. Waiting for those 3 MiB would hang,
// so the call runs under finishes and onBody must never fire.
TEST_F(HttpClient, HeadReturnsHeadersWithoutWaitingForABody) {
  http::Client client;
  bool bodyCalled = false;
  auto res = finishes([&] {
    return client.send(Context(), {.method = "HEAD", .url = server_.url("/big")},
                       {.onBody = [&](std::string_view) { return bodyCalled = true; }});
  });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(http::header(res->headers, "Content-Length"), std::to_string(big_.size()));
  EXPECT_FALSE(bodyCalled);
}

// Non-2xx statuses come back as results, not errors, and the 302's Location is returned rather
// than followed.
TEST_F(HttpClient, ResponsesOfAnyStatusAreReturnedAndRedirectsNotFollowed) {
  struct Case {
    const char* path;
    int status;
    const char* reason;
    std::optional<std::string> location;
  };
  const Case cases[] = {
      {"/old", 302, "Found", "/new"},
      {"/missing", 404, "Not Found", std::nullopt},
  };
  http::Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.fetch(Context(), {.url = server_.url(c.path)}, 1 << 20);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->reason, c.reason);
    EXPECT_EQ(http::header(res->headers, "Location"), c.location);
  }
  // Checked after all cases: the server never received a request for /new.
  for (const auto& s : server_.seen()) EXPECT_NE(s.target, "/new") << "the redirect was followed";
}

TEST_F(HttpClient, RepeatedResponseFieldsAreAllKept) {
  http::Client client;
  auto res = client.fetch(Context(), {.url = server_.url("/multi")}, 100);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(http::headerValues(res->headers, "x-multi"), (std::vector<std::string>{"one", "two"}));
}

// fetch keeps the first limit bytes and sets truncated and stoppedEarly only when the body is
// longer than the limit. One byte below the size truncates; the exact size and one above do not.
TEST_F(HttpClient, FetchKeepsAtMostTheLimit) {
  struct Case {
    size_t limit;
    bool truncated;
  };
  const Case cases[] = {{1000, true}, {big_.size() - 1, true}, {big_.size(), false}, {big_.size() + 1, false}};
  http::Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto res = client.fetch(Context(), {.url = server_.url("/big")}, c.limit);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->truncated, c.truncated);
    EXPECT_EQ(res->stoppedEarly, c.truncated);
    // substr(0, limit) gives the whole body when limit exceeds its size, which covers the last
    // case.
    EXPECT_TRUE(res->body == big_.substr(0, c.limit));
  }
}

// onBody returning false stops the transfer after its first piece. This is still a success, only
// marked stoppedEarly.
TEST_F(HttpClient, SinkStopsEarlyWithoutErrorAndTheConnectionIsDropped) {
  http::Client client;
  size_t received = 0;
  int calls = 0;
  auto res = client.send(Context(), {.url = server_.url("/big")}, {.onBody = [&](std::string_view piece) {
                                                                      received += piece.size();
                                                                      ++calls;
                                                                      return false;
                                                                    }});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(res->stoppedEarly);
  EXPECT_EQ(calls, 1);
  EXPECT_LT(received, big_.size());

  // Declining the body at the header works the same way, without any body call.
  calls = 0;
  // onHeaders returning false declines the body before any piece arrives.
  auto declined = client.send(Context(), {.url = server_.url("/big")},
                              {.onHeaders = [](const http::Response&) { return false; },
                               .onBody = [&](std::string_view) { return ++calls > 0; }});
  ASSERT_TRUE(declined) << declined.error().message();
  EXPECT_TRUE(declined->stoppedEarly);
  EXPECT_EQ(calls, 0);

  // A half-read connection is never reused: the next request needs a new one.
  ASSERT_TRUE(client.fetch(Context(), {.url = server_.url("/echo")}, 10));
  // Three requests need three connections: each early stop left its connection unusable, so both
  // big transfers and the echo each opened one.
  EXPECT_EQ(server_.connections(), 3u);
}

TEST_F(HttpClient, DecliningTheBodyDoesNotWaitForIt) {
  // Nothing but the gate, which stays shut, could end a wait for this body.
  http::Client client;
  // finishes aborts the run if send waits for the body that the shut gate holds back.
  auto res = finishes([&] {
    return client.send(Context(), {.url = server_.url("/stall-after-head")},
                       {.onHeaders = [](const http::Response&) { return false; }});
  });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->stoppedEarly);
}

// A body reader that returns an error, or ends before contentLength bytes, makes send fail. The
// first case passes the reader's own message through; the second reports how many of the promised
// bytes came, 10 of 100.
TEST_F(HttpClient, ReaderFailuresAbortTheRequest) {
  struct Case {
    const char* name;
    int64_t contentLength;
    std::function<Result<size_t>(char*, size_t, int)> read;  // with the call number
    std::string wantMessage;
  };
  const Case cases[] = {
      {"reader error", 100,
       [](char* buf, size_t, int call) -> Result<size_t> {
         if (call > 0) return fail("磁盘读取失败");
         std::memset(buf, 'a', 10);
         return size_t{10};
       },
       "磁盘读取失败"},
      {"reader ends early", 100,
       [](char* buf, size_t, int call) -> Result<size_t> {
         if (call > 0) return size_t{0};
         std::memset(buf, 'a', 10);
         return size_t{10};
       },
       "request body ended after 10 of 100 bytes"},
  };
  http::Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int call = 0;
    http::Request req{.method = "PUT", .url = server_.url("/echo")};
    req.contentLength = c.contentLength;
    // call is incremented after each read. The first read gets 0 and writes ten bytes; the second
    // gets 1 and either fails or returns 0.
    req.reader = [&](char* buf, size_t size) { return c.read(buf, size, call++); };
    auto res = finishes([&] { return client.send(Context(), req); });
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.wantMessage);
  }
}

// Each request is rejected for its own content before any connection is made: an unparseable URL,
// a non-HTTP scheme, CR LF in a header value, a space in a header name or in the method. The
// server must have seen nothing at all.
TEST_F(HttpClient, RefusesMalformedRequestsBeforeSendingAnything) {
  struct Case {
    const char* name;
    http::Request request;
    const char* wantInMessage;
  };
  const Case cases[] = {
      {"not a URL", {.url = "not a url"}, "invalid URL"},
      {"other scheme", {.url = "ftp://127.0.0.1/x"}, "unsupported protocol scheme \"ftp\""},
      {"header injection", {.url = server_.url("/echo"), .headers = {{"X-A", "1\r\nX-B: 2"}}}, "invalid header"},
      {"bad header name", {.url = server_.url("/echo"), .headers = {{"X A", "1"}}}, "invalid header"},
      {"bad method", {.method = "GE T", .url = server_.url("/echo")}, "invalid method"},
  };
  http::Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.send(Context(), c.request);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message().find(c.wantInMessage), std::string::npos) << res.error().message();
  }
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(HttpClient, TransportErrorsNameTheRequestWithoutItsQuery) {
  // A port that was just free: bound, never listened on, closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back.
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  // The query carries a value that must not appear in the error message, while the message still
  // starts with the method and URL.
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x?signature=secret";

  http::Client client;
  // Nothing listens on the port, so the connect fails. The error must have kind ConnectFailed and
  // not count as cancelled.
  auto res = finishes([&] { return client.send(Context(), {.url = url}); });
  ASSERT_FALSE(res);
  const std::string& text = res.error().message();
  EXPECT_TRUE(text.starts_with("GET http://127.0.0.1:")) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_FALSE(res.error().cancelled());
  // An outage is told apart from a refusal by its kind, not by curl's words.
  EXPECT_TRUE(res.error().is(ErrorKind::ConnectFailed)) << text;
}

// --- time limits and cancellation -----------------------------------------------

TEST_F(HttpClient, NoResponseHeaderWithinTheLimitFails) {
  struct Case {
    const char* method;
    std::string body;
  };
  // A GET with no body and a PUT with 1 MiB show that the header limit applies whether or not a
  // body was sent first.
  const Case cases[] = {{"GET", ""}, {"PUT", pattern(1 << 20)}};
  http::Client client(quickSettings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    http::Request req{.method = c.method, .url = server_.url("/stall")};
    req.body = c.body;
    Context ctx;
    // /stall never answers while the gate is shut, so only the 300 ms header limit can end the
    // call.
    auto res = finishes([&] { return client.send(ctx, req); });
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message().find("timeout awaiting response headers"), std::string::npos)
        << res.error().message();
    // The timeout has kind ConnectionLost, not a cancellation. ctx stays not done, because the
    // limit belongs to the client, not to the context.
    EXPECT_TRUE(res.error().is(ErrorKind::ConnectionLost));
    EXPECT_FALSE(res.error().cancelled());
    EXPECT_FALSE(ctx.done());
  }
}

TEST_F(HttpClient, StreamingLongerThanTheHeaderLimitSucceeds) {
  http::Client client(quickSettings());
  // /slow sends its header at once and then takes about 750 ms for six bytes, so the 300 ms header
  // limit must not cover the body.
  auto res = finishes([&] { return client.fetch(Context(), {.url = server_.url("/slow")}, 100); });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "xxxxxx");
}

TEST_F(HttpClient, SendingLongerThanTheHeaderLimitSucceeds) {
  // The limit counts from the end of the request body, not from its start.
  http::Client client(quickSettings());
  int pieces = 0;
  http::Request req{.method = "PUT", .url = server_.url("/echo")};
  req.contentLength = 6;
  // Six one-byte reads, five of them after a 150 ms sleep, take about 750 ms against the 300 ms
  // limit. The request succeeds only if that limit starts after the last byte.
  req.reader = [&](char* buf, size_t) -> Result<size_t> {
    // A slow source: time has to pass for this case to mean anything.
    if (pieces++ > 0) std::this_thread::sleep_for(150ms);
    buf[0] = 'y';
    return size_t{1};
  };
  auto res = finishes([&] { return client.fetch(Context(), req, 100); });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  ASSERT_FALSE(server_.seen().empty());
  EXPECT_EQ(server_.seen().back().body, "yyyyyy");
}

// Both ways a context can end, cancel and deadline, must abort a body already arriving and report
// the matching ErrorKind.
TEST_F(HttpClient, CancellationMidBodyReturnsTheContextsError) {
  struct Case {
    const char* name;
    bool byDeadline;
    ErrorKind kind;
  };
  const Case cases[] = {{"cancel", false, ErrorKind::Cancelled}, {"deadline", true, ErrorKind::DeadlineExceeded}};
  // No header limit here, so only the context can end the stalled body.
  http::Settings settings;
  settings.responseHeaderTimeout = 0ms;
  http::Client client(settings);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context root;
    // The deadline case ends on its own after 300 ms. The cancel case uses a child context, so it
    // can be cancelled without touching root.
    Context ctx = c.byDeadline ? root.withTimeout(300ms) : root.child();
    std::promise<void> firstPiece;
    bool signalled = false;
    http::ResponseHandler handler{.onBody = [&](std::string_view) {
      // exchange makes only the first body piece set the promise, since a second set_value would
      // throw.
      if (!std::exchange(signalled, true)) firstPiece.set_value();
      return true;
    }};
    auto running = std::async(std::launch::async, [&] { return client.send(ctx, {.url = server_.url("/stall-body")}, handler); });
    // Waits for the first piece, so the cancel below lands mid-body and not before the request is
    // sent.
    ASSERT_EQ(firstPiece.get_future().wait_for(kFinishes), std::future_status::ready);
    if (!c.byDeadline) ctx.cancel();
    ASSERT_EQ(running.wait_for(kFinishes), std::future_status::ready) << "the transfer was not aborted";
    auto res = running.get();
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(c.kind)) << res.error().message();
  }
}

// With the header limit off, a response body that stops after one piece and a request body the
// server never reads must both end through the 300 ms stall limit, not as cancellations.
TEST_F(HttpClient, BodyThatStopsMovingFailsAsStalled) {
  struct Case {
    const char* name;
    http::Request req;
  };
  // Far more than the loopback socket buffers take, so the sender blocks.
  const std::string big = pattern(48 << 20);
  const Case cases[] = {
      {"response body", {.url = server_.url("/stall-body")}},
      {"request body", {.method = "PUT", .url = server_.url("/never-reads"), .body = big}},
  };
  http::Settings settings;
  settings.responseHeaderTimeout = 0ms;  // only the stall limit can end these
  settings.stallTimeout = 300ms;
  http::Client client(settings);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    auto res = finishes([&] { return client.send(ctx, c.req); });
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(ErrorKind::Stalled)) << res.error().message();
    EXPECT_FALSE(res.error().cancelled());
  }
}

// The 50 ms stall limit is far shorter than the 600 ms header limit, yet the error must be the
// header timeout. That shows the stall clock does not run while waiting for the header.
TEST_F(HttpClient, WaitingForTheHeaderIsNotAStall) {
  // The header wait has its own limit; the stall limit starts with the body.
  http::Settings settings;
  settings.responseHeaderTimeout = 600ms;
  settings.stallTimeout = 50ms;
  http::Client client(settings);
  auto res = finishes([&] { return client.send(Context(), {.url = server_.url("/stall")}); });
  ASSERT_FALSE(res);
  EXPECT_FALSE(res.error().is(ErrorKind::Stalled)) << res.error().message();
  EXPECT_NE(res.error().message().find("timeout awaiting response headers"), std::string::npos);
}

// A context cancelled before the call makes send fail with Cancelled, and no request reaches the
// server.
TEST_F(HttpClient, AlreadyCancelledContextSendsNothing) {
  http::Client client;
  Context ctx;
  ctx.cancel();
  auto res = client.send(ctx, {.url = server_.url("/echo")});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrorKind::Cancelled));
  EXPECT_TRUE(server_.seen().empty());
}

// --- the bytes on the wire ------------------------------------------------------

namespace {

// Answers one connection with a fixed reply and keeps the request head it got,
// for the cases where the exact bytes matter.
class RawServer {
 public:
  // Listens on an ephemeral loopback port and serves a single connection on its own thread. If
  // setup fails, it records a test failure, port stays 0 and no thread starts.
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener ends a pending accept, and shutting conn_ wakes the drain loop, so the
  // join cannot block. The listener is closed only after the join.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The client may keep the connection open; waking the drain ends it.
    if (int c = conn_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
  // The request head, up to and including the blank line.
  std::string head() { return headFuture_.get(); }

  int port = 0;

 private:
  // Reads until the blank line that ends the head and hands the head to head_. It then sends the
  // fixed reply and half-closes the write side so the client sees the end, then reads until the
  // client closes.
  void serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // The accept failed, as it does when the destructor shuts the listener first. Setting an
      // empty head lets head() return instead of waiting forever.
      head_.set_value("");
      return;
    }
    conn_ = c;
    std::string data;
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    auto end = data.find("\r\n\r\n");
    // Keeps the head up to and including \r\n\r\n; if the client closed before sending it, keeps
    // whatever arrived.
    head_.set_value(end == std::string::npos ? data : data.substr(0, end + 4));
    (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    // Drain what is left of the request, so closing does not reset the reply.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    conn_ = -1;
    ::close(c);
  }

  int fd_ = -1;
  // Atomic because the destructor reads it on the test thread while serve writes it on the server
  // thread.
  std::atomic<int> conn_{-1};
  std::string reply_;
  std::promise<std::string> head_;
  // Declared after head_, so the future is taken from an already constructed promise.
  std::future<std::string> headFuture_ = head_.get_future();
  std::thread thread_;
};

// A reply with no body that also closes the connection, so no case leaves a reusable connection to
// a server that is gone.
constexpr const char* kNoContent = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";

}  // namespace

// Compares the whole request head byte for byte: the request line, Host with the port, then only
// the caller's fields in their order, plus Content-Length when there is a body. An empty value is
// written with no space after the colon, the caller's framing fields are replaced by the real
// length, and dot segments are not normalised.
TEST(HttpWire, RequestHeadCarriesOnlyWhatWasAsked) {
  struct Case {
    const char* name;
    http::Request request;  // url holds only the path
    std::string wantAfterHost;
    std::string_view wantRequestLine;
  };
  const Case cases[] = {
      {"plain get with an empty field", {.url = "/a?q=1", .headers = {{"X-Empty", ""}, {"X-T", "1"}}},
       "X-Empty:\r\nX-T: 1\r\n\r\n", "GET /a?q=1 HTTP/1.1"},
      {"put from memory", {.method = "PUT", .url = "/b", .body = "b"}, "Content-Length: 1\r\n\r\n", "PUT /b HTTP/1.1"},
      {"the caller's framing fields give way to the body",
       {.method = "PUT", .url = "/b", .headers = {{"Content-Length", "99"}, {"Transfer-Encoding", "gzip"}}, .body = "b"},
       "Content-Length: 1\r\n\r\n", "PUT /b HTTP/1.1"},
      {"the caller's own Accept is kept", {.url = "/c", .headers = {{"Accept", "application/json"}}},
       "Accept: application/json\r\n\r\n", "GET /c HTTP/1.1"},
      {"dot segments are sent as given", {.url = "/x/../y"}, "\r\n", "GET /x/../y HTTP/1.1"},
  };
  http::Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh RawServer for each case, since each one serves a single connection.
    RawServer server(kNoContent);
    http::Request req = c.request;
    // The table holds only paths; the server's address is put in front here, so the table needs no
    // ports.
    req.url = server.url(req.url);
    auto res = finishes([&] { return client.send(Context(), req); });
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 204);
    std::string host = "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n";
    EXPECT_EQ(server.head(), std::string(c.wantRequestLine) + "\r\n" + host + c.wantAfterHost);
  }
}

// Parses fixed replies. Interim 1xx answers are skipped until the final one, a missing or empty
// reason gives "", field values lose surrounding spaces, and a gzip body comes back as the raw
// bytes.
TEST(HttpWire, ResponseHeadParsing) {
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string reason;
    http::Headers headers;
    std::string body;
  };
  const Case cases[] = {
      {"interim answers are skipped",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 Fine Thanks\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nok",
       200, "Fine Thanks", {{"X-A", "1"}, {"Content-Length", "2"}}, "ok"},
      {"empty reason", "HTTP/1.1 299 \r\nContent-Length: 0\r\n\r\n", 299, "", {{"Content-Length", "0"}}, ""},
      {"no reason at all", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", 404, "", {{"Content-Length", "0"}}, ""},
      {"values are trimmed", "HTTP/1.1 200 OK\r\nX-Pad:   v  \r\nContent-Length: 0\r\n\r\n", 200, "OK",
       {{"X-Pad", "v"}, {"Content-Length", "0"}}, ""},
      {"compressed bodies are passed through as they are",
       std::string("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n") +
           std::string("\x1f\x8b\x08\x00", 4),
       200, "OK",
       {{"Content-Encoding", "gzip"}, {"Content-Length", "4"}}, std::string("\x1f\x8b\x08\x00", 4)},
  };
  http::Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.reply);
    auto res = finishes([&] { return client.fetch(Context(), {.url = server.url("/")}, 100); });
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->reason, c.reason);
    // Headers compare as an ordered list, so the fields must keep the order and spelling they had
    // on the wire.
    EXPECT_EQ(res->headers, c.headers);
    EXPECT_EQ(res->body, c.body);
  }
}

// --- connection reuse ------------------------------------------------------------

TEST_F(HttpClient, SequentialRequestsReuseOneConnection) {
  http::Client client;
  for (int i = 0; i < 5; ++i) {
    // Alternates GET and PUT with one-byte bodies. All five requests must share one kept-alive
    // connection.
    http::Request req{.method = i % 2 ? "PUT" : "GET", .url = server_.url("/echo")};
    if (req.method == "PUT") req.body = "b";
    auto res = client.fetch(Context(), req, 10);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_EQ(server_.seen().size(), 5u);
  EXPECT_EQ(server_.connections(), 1u);
}

// Four threads of ten fetches each share one client, and all forty requests must succeed.
TEST_F(HttpClient, ThreadsShareConnections) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  http::Client client;
  std::vector<std::future<int>> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.push_back(std::async(std::launch::async, [&] {
      int ok = 0;
      for (int i = 0; i < kEach; ++i) ok += client.fetch(Context(), {.url = server_.url("/echo")}, 10).has_value();
      return ok;
    }));
  }
  int ok = 0;
  for (auto& w : workers) ok += w.get();
  EXPECT_EQ(ok, kThreads * kEach);
  EXPECT_EQ(server_.seen().size(), static_cast<size_t>(kThreads * kEach));
  // Never more connections than requests in flight at once.
  EXPECT_LE(server_.connections(), static_cast<size_t>(kThreads));
}

TEST(HttpPool, IdleConnectionsAreKeptPerHostUpToTheLimit) {
  // Two rounds of four concurrent requests, each round held at the server until
  // all four have arrived, so each round needs four connections at once.
  struct Case {
    int maxIdle;
    size_t wantConnections;  // after both rounds
  };
  // With 16 idle slots, all four round-one connections are reused, 4 in total. With 2 slots, round
  // two reuses 2 and opens 2 more, 6 in total. With 0 slots, every request opens its own
  // connection, 8 in total.
  const Case cases[] = {{16, 4}, {2, 6}, {0, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxIdle);
    TestServer server;
    // Each latch releases its handlers only when four requests are inside it at once, so a round
    // cannot be served over fewer than four connections.
    std::latch round1(4), round2(4);
    // Builds a route bound to the given round's latch.
    auto handler = [&](std::latch& round) {
      return [&](const httplib::Request& req, httplib::Response& res) {
        server.record(req);
        round.arrive_and_wait();
        res.set_content("ok", "text/plain");
      };
    };
    server.server.Get("/round1", handler(round1));
    server.server.Get("/round2", handler(round2));
    http::Settings settings;
    settings.maxIdlePerHost = c.maxIdle;
    http::Client client(settings);
    for (const char* path : {"/round1", "/round2"}) {
      std::vector<std::future<bool>> requests;
      for (int i = 0; i < 4; ++i) {
        requests.push_back(std::async(std::launch::async, [&] {
          return client.fetch(Context(), {.url = server.url(path)}, 10).has_value();
        }));
      }
      for (auto& r : requests) {
        ASSERT_EQ(r.wait_for(kFinishes), std::future_status::ready);
        EXPECT_TRUE(r.get());
      }
    }
    EXPECT_EQ(server.connections(), c.wantConnections);
  }
}


// --- proxies -----------------------------------------------------------------------

class HttpViaProxy : public ::testing::Test {
 protected:
  // The proxy answers any GET path and records it, while the origin serves only /direct, so the
  // response body shows which server answered.
  void SetUp() override {
    proxy_.server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      proxy_.record(req);
      res.set_content("via proxy", "text/plain");
    });
    origin_.server.Get("/direct", [this](const httplib::Request& req, httplib::Response& res) {
      origin_.record(req);
      res.set_content("direct", "text/plain");
    });
  }
  TestServer proxy_;
  TestServer origin_;
};

// For each variable that can name an HTTP proxy, a request to a name under .invalid must reach the
// proxy in absolute form. Host must come from the target URL, and no Proxy-Connection field may be
// sent.
TEST_F(HttpViaProxy, ProxyFromTheEnvironmentGetsTheAbsoluteFormRequest) {
  for (const char* variable : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    size_t before = proxy_.seen().size();
    ScopedEnv env({{variable, proxy_.url("")}});
    // The environment is read when the client is built.
    http::Client client;
    auto res = client.fetch(Context(), {.url = "http://kestil-proxy-test.invalid/x?a=1"}, 100);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "via proxy");
    auto seen = proxy_.seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().target, "http://kestil-proxy-test.invalid/x?a=1");
    auto host = seen.back().headers.find("Host");
    ASSERT_NE(host, seen.back().headers.end());
    EXPECT_EQ(host->second, "kestil-proxy-test.invalid");
    EXPECT_EQ(seen.back().headers.count("Proxy-Connection"), 0u);
  }
}

TEST_F(HttpViaProxy, LoopbackTargetsAreNeverProxied) {
  ScopedEnv env({{"http_proxy", proxy_.url("")}, {"all_proxy", proxy_.url("")}});
  http::Client client;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto res = client.fetch(Context(), {.url = origin_.url("/direct", host)}, 100);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "direct");
  }
  EXPECT_EQ(origin_.seen().size(), 2u);
  EXPECT_TRUE(proxy_.seen().empty());
}
