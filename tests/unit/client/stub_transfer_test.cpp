// Transfers against a loopback server that misbehaves on purpose: bodies that
// stop half way or are never read fail after the stall limit with a message
// the user can act on and keep their progress; an announced size the disk
// cannot hold is refused before a file is made.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

#include "client/core/config.h"
#include "client/download/download.h"
#include "client/core/engine.h"
#include "client/core/front_end.h"
#include "client/upload/upload.h"
#include "engine_doors.h"
#include "file_bytes.h"
#include "stub_http_server.h"
#include "temp_home.h"

using namespace kestil;
using namespace kestil::client;
using kestil::testsupport::patternBytes;
using kestil::testsupport::slurp;
using kestil::testsupport::StubServer;

namespace {

// Chunks are sliced in units of C, so the second chunk starts at offset C. The stub keys its stall
// on that offset.
constexpr int64_t C = kChunkSize;
// This is the full message expected once a body sends nothing for the one-second stall limit set
// in start. Both the download and the upload test expect it word for word.
const char* const kStalled = "连接已停滞：1 秒没有数据传输，已停止；进度已保留，可以稍后继续";

// Each test builds its own stub server first and then calls start with the stub's address. engine
// exists from construction only so that start can replace it.
class StubTransfer : public ::testing::Test {
 protected:
  // An engine on `server` whose bodies may stall for one second, whose
  // pauses between tries end at once and are recorded.
  void start(const std::string& server) {
    Config cfg = LoadConfig().value();
    // The language is fixed so the expected failure messages match their Chinese wording.
    cfg.Language = "zh-CN";
    cfg.Server = server;
    engine = Engine::New(cfg);
    // Events are dropped, and any prompt fails with "EOF". The wait hook records each pause in
    // whole seconds and returns at once with the context's error. So retries take no real time,
    // and waits shows the backoff between tries.
    engine.setFrontEnd(makeFrontEnd([](const Event&) {},
                                    [](const base::Context&, const Prompt&) -> base::Result<std::string> {
                                      return base::fail("EOF");
                                    },
                                    [this](const base::Context& c, std::chrono::nanoseconds d) -> base::Status {
                                      std::lock_guard lock(mu);
                                      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
                                      return c.err();
                                    }));
    base::http::Settings settings;
    // A one-second stall limit makes a body that stops sending fail after one second rather than
    // hang the test.
    settings.stallTimeout = std::chrono::seconds(1);
    testsupport::setHTTP(engine, std::make_shared<base::http::Client>(settings));
  }

  testsupport::TempHome home;
  Engine engine = Engine::New(Config{});
  // mu guards waits, because the wait hook can be called from several transfer threads at once.
  std::mutex mu;
  std::vector<int64_t> waits;
};

// "bytes=A-B" → {A, B}.
std::pair<int64_t, int64_t> rangeOf(const std::string& value) {
  // "bytes=" is six characters, so the first atoll starts at A and stops at the '-'. For
  // "bytes=10-19" this gives {10, 19}.
  int64_t a = std::atoll(value.c_str() + 6);
  int64_t b = std::atoll(value.c_str() + value.find('-') + 1);
  return {a, b};
}

}  // namespace

// HEAD announces the size, an ETag and the parallel-ranges flag. Each GET is logged by its Range
// header and answered with a 206 carrying that slice and a matching Content-Range.
TEST_F(StubTransfer, StalledChunkFailsTheDownloadAndTheNextRunFetchesOnlyIt) {
  const std::string bytes = patternBytes(2 * C + 100, 7);
  const auto size = static_cast<int64_t>(bytes.size());
  std::atomic<bool> stallSecond{true};
  std::mutex seenMu;
  std::vector<std::string> seen;
  StubServer stub([&](StubServer& s, StubServer::Request& r) {
    std::vector<std::pair<std::string, std::string>> fields{{"ETag", "\"e1\""}, {"Kestil-Parallel-Ranges", "true"}};
    if (r.method == "HEAD") {
      StubServer::send(r, StubServer::head(200, fields, size));
      return;
    }
    {
      std::lock_guard lock(seenMu);
      seen.push_back(r.header("range"));
    }
    auto [a, b] = rangeOf(r.header("range"));
    fields.emplace_back("Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(size));
    const std::string body = bytes.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1));
    StubServer::send(r, StubServer::head(206, fields, static_cast<int64_t>(body.size())));
    // For the chunk at offset C, the header promises the whole slice but only 1000 bytes follow
    // before the stall, so the body stops half way.
    if (a == C && stallSecond) {
      StubServer::send(r, body.substr(0, 1000));
      s.stall();
      return;
    }
    StubServer::send(r, body);
  });
  start(stub.url());
  const std::string link = stub.url() + "/d/abcdef";
  const std::string out = home.root() + "/stalled.bin";

  auto first = engine.Download(base::Context(), link, out);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), kStalled);
  // The failed run leaves no output file, but it keeps the part file and the record file so a
  // later run can resume.
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_TRUE(std::filesystem::exists(out + kPartSuffix));
  auto record = DownloadState::read(slurp(out + kRecordSuffix), DownloadState{});
  ASSERT_TRUE(record) << record.error().message();
  // 2*C+100 bytes make three chunks, 0 to 2. The record holds the first and the third as done and
  // lacks chunk 1, the stalled one.
  EXPECT_EQ(record->Done.size(), 2u);
  EXPECT_FALSE(record->Done.contains(1));
  auto requested = [&] {
    std::lock_guard lock(seenMu);
    return std::exchange(seen, {});
  };
  const auto firstRun = requested();
  // Every try of the stalled chunk asks for the same range, so that range appears once per
  // attempt. The hook saw two pauses, of 1 and 2 seconds.
  EXPECT_EQ(std::count(firstRun.begin(), firstRun.end(), "bytes=8388608-16777215"), kChunkAttempts);
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2}));

  // With the stall turned off, the second run asks only for the missing chunk. On success it
  // removes the record file.
  stallSecond = false;
  ASSERT_TRUE(engine.Download(base::Context(), link, out));
  EXPECT_EQ(requested(), std::vector<std::string>{"bytes=8388608-16777215"});
  EXPECT_EQ(slurp(out), bytes);
  EXPECT_FALSE(std::filesystem::exists(out + kRecordSuffix));
}

TEST_F(StubTransfer, UploadPartThatIsNeverReadFailsDirectAndRelayAlike) {
  // 32 << 20 bytes is 33554432, the partSize the stub announces, so the whole file goes up as one
  // part.
  const std::string bytes = patternBytes(32 << 20, 8);
  const std::string source = home.root() + "/big.bin";
  std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::atomic<int> storagePuts{0}, relayPuts{0};
  StubServer stub([&](StubServer& s, StubServer::Request& r) {
    const std::string json = "application/json";
    auto answer = [&](int status, const std::string& body) {
      StubServer::send(r, StubServer::head(status, {{"Content-Type", json}}, static_cast<int64_t>(body.size())) + body);
    };
    // A PUT to storage (/o/) or to the relay's part path is counted and then stalled without its
    // body ever being read.
    if (r.method == "PUT" && (r.path.starts_with("/o/") || r.path.starts_with("/api/upload/part/"))) {
      ++(r.path.starts_with("/o/") ? storagePuts : relayPuts);
      s.stall();
      return;
    }
    StubServer::readBody(r);
    // Upload config answers 404, yet the storage PUT is still counted below, so the upload goes on
    // past it.
    if (r.path.starts_with("/api/upload/config")) return answer(404, R"({"message":"no"})");
    // Prepare offers a multipart session with directUpload on and one part whose uploadUrl is the
    // relay path.
    if (r.path == "/api/upload/prepare") {
      return answer(200, R"({"id":"abcdef","expiresAt":"2030-01-01T00:00:00Z","mode":"multipart",)"
                         R"("status":"uploading","uploadToken":"tok","directUpload":true,"partSize":33554432,)"
                         R"("parts":[{"partNumber":1,"uploadUrl":")" + s.url() +
                             R"(/api/upload/part/abcdef/1","etag":"","completed":false,"expectedSize":33554432}]})");
    }
    // The direct-part endpoint sends the storage URL under /o/ on the stub's own origin. This is
    // the request that stalls first.
    if (r.path == "/api/upload/direct/abcdef/parts/1") {
      return answer(200, R"({"URL":")" + s.url() + R"(/o/abcdef/1","Origin":")" + s.url() +
                             R"(","ETag":"","Completed":false,"Headers":{}})");
    }
    answer(200, "{}");
  });
  start(stub.url());

  auto id = engine.Upload(base::Context(), source);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), kStalled);
  // The stalled storage request falls back to the relay, which has its own tries.
  EXPECT_EQ(storagePuts.load(), 1);
  // One storage try, then three relay tries, each ending in the stall limit.
  EXPECT_EQ(relayPuts.load(), 3);
  // The session stays recorded for the next run.
  const std::string state = uploadStatePath(home.configDir(), stub.url(), source, engine.config().profile().uploadOptions.ExpiryHours);
  EXPECT_TRUE(std::filesystem::exists(state));
}

// HEAD announces 1 << 60 bytes. The refusal must come from the size alone, before any ranged GET
// is made and before the part file exists.
TEST_F(StubTransfer, FileLargerThanTheFreeSpaceFailsBeforeAnythingIsCreated) {
  std::atomic<int> gets{0};
  StubServer stub([&](StubServer&, StubServer::Request& r) {
    if (r.method != "HEAD") ++gets;
    StubServer::send(r, StubServer::head(200, {{"ETag", "\"huge\""}, {"Kestil-Parallel-Ranges", "true"}}, 1LL << 60));
  });
  start(stub.url());
  const std::string out = home.root() + "/huge.bin";
  auto st = engine.Download(base::Context(), stub.url() + "/d/abcdef", out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("磁盘空间不足：下载需要 ")) << st.error().message();
  EXPECT_FALSE(std::filesystem::exists(out + kPartSuffix));
  EXPECT_EQ(gets.load(), 0);
}
