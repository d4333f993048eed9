// The single-instance claim and its activation endpoint, over real loopback
// HTTP: only the token holder's plain POST of a valid link is queued.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "clientwindow/instance.h"
#include "temp_home.h"

using namespace kestil;
using namespace kestil::clientwindow;

namespace {

using Clock = std::chrono::steady_clock;

// A plain loopback connection, for what no well-behaved HTTP client sends.
base::Fd connectTo(int port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions
  // returning void. A failed connect is recorded and the descriptor is still returned.
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// True when the server closed the connection before `until`; whatever it
// answered first is read away.
bool closedBy(int fd, Clock::time_point until) {
  char buf[1024];
  for (;;) {
    // The time left is recomputed on every pass, so `until` bounds the whole wait rather than each
    // poll. Bytes that keep arriving cannot extend it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // A deadline already passed, a poll timeout and a poll error all count as still open.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // recv returns 0 on an orderly close and a negative value on a reset, and both mean closed.
    // Bytes received are dropped and the loop polls again.
    if (n <= 0) return true;
  }
}

// Sends `request` whole and reads the answer until the server closes.
std::string sendRaw(int port, const std::string& request) {
  base::Fd fd = connectTo(port);
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would end the test process.
  EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[1024];
  pollfd p{fd.get(), POLLIN, 0};
  // Each poll waits up to 5000 ms afresh, so reading stops after five silent seconds, on close (n
  // == 0) or on a read error.
  while (::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

// Every test gets its own temporary home and claims the window instance there with no link. It
// then learns the port, token and pid from the metadata file that the claim published.
class WindowInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The result is checked twice: first that the claim did not fail, then that it returned an
    // owning instance rather than handing over to an earlier one.
    auto claimed = claimWindowInstance(home.configDir(), "");
    ASSERT_TRUE(claimed) << claimed.error().message();
    ASSERT_TRUE(*claimed);
    instance = std::move(*claimed);
    // value() throws if the file cannot be read, which fails the test, so SetUp relies on the
    // claim having written the metadata before it returned.
    auto meta = base::parseJson(base::readFile(metadata()).value());
    ASSERT_TRUE(meta);
    port = (*meta)["port"].get<int>();
    token = (*meta)["token"].get<std::string>();
    pid = (*meta)["pid"].get<int64_t>();
  }

  std::string metadata() const { return home.configDir() + "/window-instance.json"; }

  base::http::BodyResponse send(const std::string& method, const std::string& path, base::http::Headers headers,
                                const std::string& body) {
    base::http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.headers = std::move(headers);
    req.body = body;
    // On a transport error the failure is recorded and an empty response is returned, so a row's
    // status comparison fails instead of the test reading a missing value.
    auto res = http.fetch(base::Context(), req, 4096);
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : base::http::BodyResponse{};
  }

  base::http::Headers authorized() const {
    return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  }

  // Produces the compact body {"target":"<link>"}, the only shape the endpoint accepts, as the
  // extra-key and wrong-type rows show.
  std::string target(const std::string& link) { return base::dumpCompact(base::OrderedJson{{"target", link}}); }

  testsupport::TempHome home;
  base::http::Client http;
  std::unique_ptr<WindowInstance> instance;
  int port = 0;
  std::string token;
  int64_t pid = 0;
};

}  // namespace

// The token must be 64 lower-case hex characters, and the pid must be this test process's own.
TEST_F(WindowInstanceTest, PublishesPortTokenAndProcess) {
  EXPECT_GT(port, 0);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(pid, getpid());
}

TEST_F(WindowInstanceTest, RefusesEverythingButTheTokenHoldersPost) {
  // A link the endpoint accepts. The "refused link" row uses a shorter id on the same host and
  // gets a different 400 text.
  const std::string good = target("https://kestil.example/d/abcdef");
  struct Row {
    const char* name;
    std::string method, path;
    base::http::Headers headers;
    std::string body;
    int status;
    std::string text;
  };
  std::string wrongToken = token;
  // Flipping only the last character between '0' and '1' keeps the length and the hex alphabet, so
  // the row tests the comparison itself rather than a format check.
  wrongToken.back() = wrongToken.back() == '0' ? '1' : '0';
  // Refusals by token, origin, method or path all answer 403 even with a valid body, while body
  // faults answer 400 only with a correct token. The "just over" body is 11 + 16384 + 2 = 16397
  // bytes, 13 past 16 KiB. The 5000-byte header is above the 4 KiB header limit and gets 431.
  const Row rows[] = {
      {"no token", "POST", "/activate", {{"Content-Type", "application/json"}}, good, 403, "Forbidden"},
      {"wrong token", "POST", "/activate", {{"Authorization", "Bearer " + wrongToken}}, good, 403, "Forbidden"},
      {"token without Bearer", "POST", "/activate", {{"Authorization", token}}, good, 403, "Forbidden"},
      {"a web page's Origin", "POST", "/activate",
       {{"Authorization", "Bearer " + token}, {"Origin", "https://evil.example"}}, good, 403, "Forbidden"},
      {"GET", "GET", "/activate", authorized(), "", 403, "Forbidden"},
      {"PUT", "PUT", "/activate", authorized(), good, 403, "Forbidden"},
      {"other path", "POST", "/activate/x", authorized(), good, 403, "Forbidden"},
      {"malformed body", "POST", "/activate", authorized(), "{target:", 400, "Invalid activation"},
      {"not an object", "POST", "/activate", authorized(), "[]", 400, "Invalid activation"},
      {"extra key", "POST", "/activate", authorized(), R"({"target":"","x":1})", 400, "Invalid activation"},
      {"wrong type", "POST", "/activate", authorized(), R"({"target":5})", 400, "Invalid activation"},
      {"just over 16 KiB", "POST", "/activate", authorized(),
       R"({"target":")" + std::string(16384, ' ') + R"("})", 400, "Invalid activation"},
      {"far over 16 KiB", "POST", "/activate", authorized(), std::string(100000, ' '), 400, "Invalid activation"},
      {"refused link", "POST", "/activate", authorized(), target("https://kestil.example/d/abc"), 400,
       "Invalid download URL"},
      {"header over 4 KiB", "POST", "/activate",
       {{"Authorization", "Bearer " + token}, {"X-Filler", std::string(5000, 'a')}}, good, 431, ""},
  };
  // Each row goes through the real HTTP client, and the scoped trace names the row in any failure
  // message.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = send(r.method, r.path, r.headers, r.body);
    EXPECT_EQ(res.status, r.status);
    // An empty expected text, as in the 431 row, skips the body comparison.
    if (!r.text.empty()) {
      EXPECT_EQ(res.body, r.text);
    }
    // Every answer, refused or not, must forbid caching.
    EXPECT_EQ(base::http::header(res.headers, "Cache-Control").value_or(""), "no-store");
  }
  // Nothing of that reached the window.
  EXPECT_FALSE(instance->activations().tryPop());
}

// Whatever else a local program or a web page tries, nothing but the exact
// "Bearer" + token header opens the endpoint: not the token elsewhere in the
// request, not a near spelling, not a preflight or a page's null origin.
TEST_F(WindowInstanceTest, NoFormWithoutTheTokenHeaderGetsThrough) {
  const std::string good = target("https://kestil.example/d/abcdef");
  const std::string json = "application/json";
  struct Row {
    const char* name;
    std::string method, path;
    base::http::Headers headers;
  } rows[] = {
      {"lower-case scheme", "POST", "/activate", {{"Authorization", "bearer " + token}}},
      {"two spaces", "POST", "/activate", {{"Authorization", "Bearer  " + token}}},
      {"token cut short", "POST", "/activate", {{"Authorization", "Bearer " + token.substr(0, 63)}}},
      {"token too long", "POST", "/activate", {{"Authorization", "Bearer " + token + "0"}}},
      {"empty bearer", "POST", "/activate", {{"Authorization", "Bearer "}}},
      {"basic scheme", "POST", "/activate", {{"Authorization", "Basic " + token}}},
      {"token in the query", "POST", "/activate?token=" + token, {{"Content-Type", json}}},
      {"token as a cookie", "POST", "/activate", {{"Cookie", "token=" + token}}},
      {"token in its own header", "POST", "/activate", {{"X-Token", token}}},
      {"null origin", "POST", "/activate", {{"Authorization", "Bearer " + token}, {"Origin", "null"}}},
      {"preflight", "OPTIONS", "/activate",
       {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}}},
      {"HEAD", "HEAD", "/activate", {{"Authorization", "Bearer " + token}}},
      {"DELETE", "DELETE", "/activate", {{"Authorization", "Bearer " + token}}},
      {"upper-case path", "POST", "/ACTIVATE", {{"Authorization", "Bearer " + token}}},
      {"trailing slash", "POST", "/activate/", {{"Authorization", "Bearer " + token}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Only POST rows carry the good body, so no refusal can come from a missing or invalid body.
    auto res = send(r.method, r.path, r.headers, r.method == "POST" ? good : "");
    // Besides the 403, no row may get an Access-Control-Allow-Origin header, which would let a
    // browser page read the answer.
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(base::http::header(res.headers, "Access-Control-Allow-Origin"), std::nullopt);
  }
  EXPECT_FALSE(instance->activations().tryPop());
  // The token itself is the user's alone.
  struct stat st {};
  // The metadata file holds the token. Its mode, masked with 07777 to drop the file-type bits,
  // must be exactly owner read and write.
  ASSERT_EQ(::stat(metadata().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(WindowInstanceTest, QueuesNormalizedLinksUntilSixteenWait) {
  // The wrapper address's url parameter is unwrapped, its upper-case scheme is lower-cased and the
  // trailing slash is dropped before the link is queued.
  auto res = send("POST", "/activate", authorized(), target("kestil://download?url=HTTPS://kestil.example/d/abcdef/"));
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(res.body, "");
  // value_or("?") tells an empty queue apart from a queued empty link.
  EXPECT_EQ(instance->activations().tryPop().value_or("?"), "https://kestil.example/d/abcdef");
  // A start without a link only asks for the front.
  EXPECT_EQ(send("POST", "/activate", authorized(), target("")).status, 202);
  // An empty link is queued as an entry of its own, so the window can tell a bare start from an
  // empty queue.
  EXPECT_EQ(instance->activations().tryPop().value_or("?"), "");

  // Both earlier entries were popped, so the queue is empty here and exactly kActivationCapacity
  // accepted posts fill it. The index in the message shows which post, if any, was refused early.
  for (size_t i = 0; i < kActivationCapacity; ++i) {
    ASSERT_EQ(send("POST", "/activate", authorized(), target("https://kestil.example/d/abcdef")).status, 202) << i;
  }
  // One post past capacity gets 429 with this text.
  auto full = send("POST", "/activate", authorized(), target("https://kestil.example/d/abcdef"));
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, "Too many pending links");
}

TEST_F(WindowInstanceTest, ALaterStartHandsItsLinkOverAndTheReleaseFreesTheClaim) {
  // The second claim finds the live instance, forwards its link and succeeds without returning an
  // instance. The sites link keeps its trailing slash, unlike the /d/ link above.
  auto second = claimWindowInstance(home.configDir(), "https://kestil.example/sites/st_abcdef/");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(*second) << "the second start must not own an instance";
  EXPECT_EQ(instance->activations().tryPop().value_or("?"), "https://kestil.example/sites/st_abcdef/");

  // An invalid link makes the claim itself fail with the usage test's link error, not a hand-over.
  auto invalid = claimWindowInstance(home.configDir(), "https://kestil.example/d/abc");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "请输入有效的 Kestil 文件或目录下载链接");

  // The second close must be harmless. After it the metadata file is gone, forwarding to it fails
  // and a new claim owns the instance again.
  instance->close();
  instance->close();
  EXPECT_FALSE(std::filesystem::exists(metadata()));
  EXPECT_FALSE(forwardWindowActivation(metadata(), ""));
  auto again = claimWindowInstance(home.configDir(), "");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(*again);
}

TEST_F(WindowInstanceTest, AnEmptyPostWithoutLengthIsAnInvalidActivation) {
  // Written by hand because the HTTP client would add a Content-Length; this request has neither a
  // length nor a body.
  std::string answer = sendRaw(port, "POST /activate HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                                          "\r\nContent-Type: application/json\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  // Text after the blank line that ends the headers is the body, so this confirms that the refusal
  // text is the whole body.
  EXPECT_TRUE(answer.ends_with("\r\n\r\nInvalid activation")) << answer;
  EXPECT_FALSE(instance->activations().tryPop());
}

// Local programs that cannot know the token may still open connections:
// idle ones, ones that stop mid-line and ones that trickle bytes. None of
// them may hold up a later start's hand-over, and none stays open past the
// whole-header limit, however slowly its bytes come.
TEST_F(WindowInstanceTest, IdleAndSlowConnectionsNeverHoldUpAHandOver) {
  // Two seconds for the header, counted from the connection, plus slack for
  // a loaded machine; far below what a per-read limit would allow.
  const auto limit = Clock::now() + std::chrono::seconds(6);
  // 64 connections that never send a byte.
  std::vector<base::Fd> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(connectTo(port));
  base::Fd halfLine = connectTo(port);
  // Ten bytes of a request line with no line end, after which this connection stays silent.
  ASSERT_EQ(::send(halfLine.get(), "POST /acti", 10, MSG_NOSIGNAL), 10);
  base::Fd trickle = connectTo(port);
  std::atomic<bool> trickleClosed{false};
  // Sends one byte at a time and waits up to 250 ms for a close after each byte. The request is 25
  // + 17 + 10 + 200 = 252 bytes, so a connection that stayed open would take about 63 s, far past
  // the limit.
  std::thread trickler([&] {
    const std::string request = "POST /activate HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(200, 'a');
    for (char c : request) {
      // Giving up at the limit leaves trickleClosed false, which fails the check after the join.
      if (Clock::now() > limit) return;
      // A failed send also counts as closed, since the server may shut the socket between bytes.
      if (::send(trickle.get(), &c, 1, MSG_NOSIGNAL) != 1 || closedBy(trickle.get(), Clock::now() + std::chrono::milliseconds(250))) {
        trickleClosed = true;
        return;
      }
    }
  });

  // The later start gets through at once, with its link.
  auto second = claimWindowInstance(home.configDir(), "https://kestil.example/d/abcdef");
  // The hand-over must succeed while all 66 stalled connections are still open.
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(*second);
  EXPECT_EQ(instance->activations().tryPop().value_or("?"), "https://kestil.example/d/abcdef");
  // A direct forward with an empty link also gets through and arrives as an empty entry.
  EXPECT_TRUE(forwardWindowActivation(metadata(), ""));
  EXPECT_EQ(instance->activations().tryPop().value_or("?"), "");

  // Each stalled connection must be closed by the server before the shared deadline.
  EXPECT_TRUE(closedBy(halfLine.get(), limit));
  for (auto& fd : idle) EXPECT_TRUE(closedBy(fd.get(), limit));
  // The thread is joined before the flag is read and before the descriptors it uses go out of
  // scope.
  trickler.join();
  EXPECT_TRUE(trickleClosed);
  EXPECT_LT(Clock::now(), limit);
}

// Forwarding reads only the metadata file, so each broken text is written where a claim would
// write its file, and forwarding must refuse it.
TEST(WindowForward, RefusesBrokenMetadata) {
  testsupport::TempHome home;
  std::filesystem::create_directories(home.configDir());
  const std::string path = home.configDir() + "/window-instance.json";
  // A token of the right length and alphabet, so the port rows fail on the port alone.
  const std::string token(64, 'a');
  for (const std::string& text :
       {std::string("{"), std::string(R"({"port":0,"token":")") + token + "\"}",
        std::string(R"({"port":70000,"token":")") + token + "\"}", std::string(R"({"port":1,"token":"short"})"),
        std::string(5000, ' ')}) {
    SCOPED_TRACE(text.substr(0, 40));
    // The texts are unterminated JSON, port 0, port 70000 (above the 65535 a TCP port can hold), a
    // short token, and 5000 spaces with no JSON.
    ASSERT_TRUE(base::writeFileAtomic(path, text));
    EXPECT_FALSE(forwardWindowActivation(path, ""));
  }
}
