// Uploads against the reference service: both part ways, both hashing ways,
// resume, retries, refusals and the task history.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/crypto.h"
#include "base/files.h"
#include "client/core/task_history.h"
#include "client/upload/upload.h"
#include "client/core/file_read.h"
#include "devserver_fixture.h"
#include "engine_doors.h"

using namespace kestil;
using namespace kestil::client;
using kestil::testsupport::DevServerTest;

namespace {

// Matches the partSize flag set in SetUp, so a file of n * kPart bytes is sent as exactly n parts.
constexpr int64_t kPart = 1000;

// Deterministic bytes from a 32-bit xorshift generator (shifts 13, 17 and 5) whose start value
// depends on `seed`. makeFile calls this with the same size and seed, which is why the tests can
// compare the server's checksum with hexSha of their own copy.
std::string content(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u ^ (seed * 2654435761u);
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return s;
}

// Lowercase hex SHA-256, the same form as the sha256 field of the service's file record.
std::string hexSha(std::string_view s) { return base::hexEncode(base::bytesOf(base::sha256(s))); }

}  // namespace

// Fixture for engine uploads against the reference service. Parts are 1000 bytes and up to three
// are sent at once, unless a test lowers Parallel to 1 to keep the parts in order.
class Uploads : public DevServerTest {
 protected:
  void SetUp() override {
    DevServerTest::SetUp();
    ASSERT_EQ(server->setFlags({{"partSize", kPart}}), "");
    editProfile([](Profile& p) { p.Parallel = 3; });
    // Waits between attempts and polls are recorded, not slept.
    fastWaits = true;
  }

  // Writes content(size, seed) under files/ and returns its path.
  std::string makeFile(const std::string& name, size_t size, unsigned seed) {
    std::string path = home.root() + "/files/" + name;
    EXPECT_TRUE(base::makeDirs(base::dirName(path)));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content(size, seed);
    // Written a minute ago: a file written in the same clock tick as the
    // upload's records would rightly not be trusted by its stamp.
    struct timespec ago = {::time(nullptr) - 60, 0};
    struct timespec times[2] = {ago, ago};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  // Signs in with an empty password, so the tests that need an account upload as the same owner.
  void signIn() {
    lastEmail = "owner@b.example";
    ASSERT_TRUE(engine.Login(base::Context(), lastEmail, ""));
  }

  // Cancels `ctx` from inside the event stream once `n` progress events with
  // bytes done have passed, as Ctrl+C would during a transfer.
  void pauseAfterParts(base::Context ctx, int n) {
    // The counter is shared so that every copy of the handler counts together. The context is
    // cancelled exactly once, on the n-th progress event that has bytes done.
    auto seen = std::make_shared<std::atomic<int>>(0);
    onEvent = [ctx, n, seen](const client::Event& e) {
      if (e.Kind == EventKind::Progress && e.Done > 0 && ++*seen == n) ctx.cancel();
    };
  }
  // Clears the handler, so a later run is no longer cancelled and events are only recorded.
  void recordOnly() { onEvent = nullptr; }

  // Fetches the service's test record for `id`. A failed fetch is reported and gives an empty JSON
  // value.
  nlohmann::json fileRecord(const std::string& id) {
    base::http::Request req;
    req.url = api + "/_test/files/" + id;
    auto resp = testsupport::core(engine).http().fetch(base::Context(), req, 1 << 20);
    EXPECT_TRUE(resp && resp->status == 200);
    return resp ? nlohmann::json::parse(resp->body, nullptr, false) : nlohmann::json();
  }

  // Part bodies that reached the service: relay PUTs on the API origin and
  // direct PUTs on the storage origin.
  std::vector<std::string> relayParts() {
    std::vector<std::string> out;
    for (const auto& r : received("/api/upload/part/", "api"))
      if (r["method"] == "PUT") out.push_back(r["path"]);
    return out;
  }
  // Counts the PUT requests on the storage origin under /u/.
  size_t directParts() {
    size_t n = 0;
    for (const auto& r : received("/u/", "storage")) n += r["method"] == "PUT";
    return n;
  }
  // True when any recorded text contains `text`, so a message can be matched by its prefix.
  bool sawText(std::string_view text) {
    for (const auto& t : texts())
      if (t.find(text) != std::string::npos) return true;
    return false;
  }
};

// 3500 bytes in 1000-byte parts gives four parts: three full ones and one of 500 bytes. With two
// pending polls, completion is asked three times and the engine waits 1 second twice before the
// last answer.
TEST_F(Uploads, SendsRelayAndDirectPartsHashingFirstOrWhileSending) {
  signIn();
  ASSERT_EQ(server->setFlags({{"verificationPendingPolls", 2}}), "");
  struct Row {
    bool direct;
    bool hashFirst;
  } rows[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  unsigned seed = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.direct ? "direct" : "relay") + (r.hashFirst ? ", hash first" : ", pipelined"));
    reset();
    ASSERT_EQ(server->setFlags({{"directUpload", r.direct}, {"requiresSourceChecksum", r.hashFirst}}), "");
    const std::string data = content(3 * kPart + 500, ++seed);
    const std::string path = makeFile("f" + std::to_string(seed) + ".bin", data.size(), seed);

    auto id = engine.Upload(base::Context(), path);
    ASSERT_TRUE(id) << id.error().message();

    auto rec = fileRecord(*id);
    EXPECT_EQ(rec["status"], "done");
    EXPECT_EQ(rec["sha256"], hexSha(data));
    // Only the hash-first way sends a source checksum when preparing the session; the pipelined
    // way leaves it empty.
    EXPECT_EQ(rec["sourceChecksum"] == "", !r.hashFirst);
    EXPECT_EQ(sawText("正在读取并校验：f"), r.hashFirst);
    EXPECT_EQ(relayParts().size(), r.direct ? 0u : 4u);
    EXPECT_EQ(directParts(), r.direct ? 4u : 0u);
    EXPECT_EQ(received("/api/upload/complete").size(), 3u);
    EXPECT_EQ(waits, (std::vector<int64_t>{1, 1}));

    auto links = eventsOf(EventKind::Link);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].Text, "上传完成");
    EXPECT_EQ(links[0].URL, api + "/d/" + *id);
    auto shares = eventsOf(EventKind::Share);
    // The first share is made while the upload is running (in Chinese: "uploading, can be
    // downloaded when done"). The second is made after completion (in Chinese: "upload finished,
    // ready to download").
    ASSERT_EQ(shares.size(), 2u);
    EXPECT_EQ(shares[0].URL, links[0].URL);
    EXPECT_NE(shares[0].ShareText.find("正在上传，完成后可下载"), std::string::npos);
    EXPECT_NE(shares[1].ShareText.find("已上传完成，可以下载"), std::string::npos);
    // Both languages' words go with it, for a card said again after a switch.
    for (const auto& share : shares) {
      ASSERT_EQ(share.ShareForms.size(), 2u);
      EXPECT_EQ(share.ShareForms.at("zh-CN").text, share.ShareText);
      EXPECT_NE(share.ShareForms.at("en").text.find(links[0].URL), std::string::npos);
      EXPECT_NE(share.ShareForms.at("en").text, share.ShareText);
      EXPECT_FALSE(share.ShareForms.at("en").intro.empty());
    }
    auto progress = eventsOf(EventKind::Progress);
    ASSERT_FALSE(progress.empty());
    // Progress starts at 0 and ends at the file's full size, 3500 bytes here.
    EXPECT_EQ(progress.front().Done, 0);
    EXPECT_EQ(progress.back().Done, static_cast<int64_t>(data.size()));

    // Credentials stay on the API origin.
    for (const auto& req : received("", "storage")) {
      EXPECT_FALSE(headerOf(req, "X-API-Key")) << req.dump();
      EXPECT_FALSE(headerOf(req, "Upload-Token")) << req.dump();
      EXPECT_FALSE(headerOf(req, "Cookie")) << req.dump();
    }
    for (const auto& req : received("/api/upload/prepare", "api")) EXPECT_TRUE(headerOf(req, "X-API-Key"));
  }
}

// The second upload of the same file, with the same stamp, is answered from the local records. It
// makes one status request, does not read the file again and sends no part.
TEST_F(Uploads, UnchangedFileIsReportedWithoutSendingAPart) {
  const std::string path = makeFile("same.bin", 2 * kPart + 1, 7);
  auto first = engine.Upload(base::Context(), path);
  ASSERT_TRUE(first) << first.error().message();
  reset();

  auto second = engine.Upload(base::Context(), path);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(relayParts().empty());
  EXPECT_EQ(directParts(), 0u);
  EXPECT_TRUE(received("/api/upload/prepare").empty());
  EXPECT_TRUE(received("/api/upload/config").empty());
  EXPECT_EQ(received("/api/upload/status/").size(), 1u);
  EXPECT_FALSE(sawText("正在读取并校验"));
  auto skips = eventsOf(EventKind::Skip);
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0].Text, "相同文件已上传，已跳过。");
  EXPECT_EQ(skips[0].FilesSkipped, 1);
  // Done reports the whole file as handled: 2 * 1000 + 1 = 2001 bytes.
  EXPECT_EQ(skips[0].Done, 2 * kPart + 1);
  auto links = eventsOf(EventKind::Link);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].Text, "文件已上传完成");
  EXPECT_EQ(links[0].URL, api + "/d/" + *first);
}

// a.bin and b.bin share size and seed, so their bytes are identical. The hash-first checksum lets
// the service find that the account already holds b's content.
TEST_F(Uploads, ContentTheAccountHoldsIsReused) {
  signIn();
  ASSERT_EQ(server->setFlags({{"requiresSourceChecksum", true}}), "");
  const std::string a = makeFile("a.bin", 2 * kPart, 3);
  const std::string b = makeFile("b.bin", 2 * kPart, 3);
  ASSERT_TRUE(engine.Upload(base::Context(), a));
  reset();

  auto id = engine.Upload(base::Context(), b);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(relayParts().empty());
  EXPECT_EQ(directParts(), 0u);
  auto links = eventsOf(EventKind::Link);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].Text, "文件已可使用");
  EXPECT_EQ(links[0].URL, api + "/d/" + *id);
  EXPECT_EQ(eventsOf(EventKind::Skip).at(0).Text, "相同文件已存在，已跳过上传。");
  struct stat st {};
  // b leaves no resume record behind, since nothing was sent for it, while a keeps its own.
  EXPECT_NE(::stat(uploadStatePath(home.configDir(), api, b, 0).c_str(), &st), 0);
  EXPECT_EQ(::stat(uploadStatePath(home.configDir(), api, a, 0).c_str(), &st), 0);
}

// One part at a time keeps the parts in order. Pausing after two parts leaves parts 1 and 2 on the
// service and 3 to 5 still to send.
TEST_F(Uploads, PauseThenResumeSendsOnlyTheMissingParts) {
  ASSERT_EQ(server->setFlags({{"directUpload", false}}), "");
  editProfile([](Profile& p) { p.Parallel = 1; });
  unsigned seed = 20;
  for (bool hashFirst : {false, true}) {
    SCOPED_TRACE(hashFirst ? "hash first" : "pipelined");
    reset();
    ASSERT_EQ(server->setFlags({{"requiresSourceChecksum", hashFirst}}), "");
    const std::string data = content(5 * kPart, ++seed);
    const std::string path = makeFile("p" + std::to_string(seed) + ".bin", data.size(), seed);

    base::Context paused;
    pauseAfterParts(paused, 2);
    auto first = engine.Upload(paused, path);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is(base::ErrorKind::Cancelled)) << first.error().message();
    ASSERT_EQ(relayParts().size(), 2u);
    // The session id is read as the 12 characters that follow the part path's prefix.
    const std::string id = relayParts()[0].substr(std::string("/api/upload/part/").size(), 12);

    reset();
    recordOnly();
    auto second = engine.Upload(base::Context(), path);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, id);
    EXPECT_TRUE(sawText("继续未完成的上传：p" + std::to_string(seed) + ".bin"));
    // The resume message names the file, not the session id.
    EXPECT_FALSE(sawText("继续未完成的上传：" + id));
    const std::string prefix = "/api/upload/part/" + id + "/";
    // Only the missing parts are sent, and progress starts at 2 * 1000 = 2000 bytes, the part
    // already held by the service.
    EXPECT_EQ(relayParts(), (std::vector<std::string>{prefix + "3", prefix + "4", prefix + "5"}));
    EXPECT_TRUE(received("/api/upload/prepare").empty());
    EXPECT_EQ(eventsOf(EventKind::Progress).front().Done, 2 * kPart);
    EXPECT_EQ(fileRecord(id)["sha256"], hexSha(data));
  }
}

// Each case leaves one part sent, then makes the recorded session unusable. The next run must
// prepare a new session and send all three parts again.
TEST_F(Uploads, ASessionTheServerForgotIsReplacedInTheSameRun) {
  ASSERT_EQ(server->setFlags({{"directUpload", false}}), "");
  editProfile([](Profile& p) { p.Parallel = 1; });
  unsigned seed = 40;
  // 404 and 410 from the status request; 0: a token sealed elsewhere (a
  // configuration folder copied from another account or machine).
  for (int status : {404, 410, 0}) {
    SCOPED_TRACE(status);
    reset();
    const std::string data = content(3 * kPart, ++seed);
    const std::string path = makeFile("g" + std::to_string(seed) + ".bin", data.size(), seed);
    base::Context paused;
    pauseAfterParts(paused, 1);
    ASSERT_FALSE(engine.Upload(paused, path));
    // The session id used by the first, cancelled run.
    const std::string old = relayParts().at(0).substr(std::string("/api/upload/part/").size(), 12);

    reset();
    recordOnly();
    if (status != 0) {
      ASSERT_GE(
          server->addFault({{"path", "/api/upload/status/*"}, {"method", "GET"}, {"status", status}, {"times", 1}}),
          0);
    } else {
      const std::string statePath = uploadStatePath(home.configDir(), api, path, 0);
      auto state = nlohmann::json::parse(base::readFile(statePath).value());
      // The token is replaced with a value of the same "dpapi:" form that this machine cannot
      // open.
      state["Token"] = "dpapi:" + base::base64Encode(std::string(60, 'x'));
      ASSERT_TRUE(base::writeFileAtomic(statePath, state.dump()));
    }
    auto id = engine.Upload(base::Context(), path);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_NE(*id, old);
    EXPECT_TRUE(sawText("原上传任务已过期，将创建新任务。"));
    EXPECT_EQ(received("/api/upload/prepare").size(), 1u);
    EXPECT_EQ(relayParts().size(), 3u);
    EXPECT_EQ(fileRecord(*id)["sha256"], hexSha(data));
  }
}

// A 500-byte file is a single part. 503 twice: waits of 1 and 2 seconds, and the third PUT passes.
// 429 once: one wait. 503 three times: three PUTs, then failure with that status. 403: no retry at
// all.
TEST_F(Uploads, RelayPartsRetryOnlyWhatMayPass) {
  ASSERT_EQ(server->setFlags({{"directUpload", false}}), "");
  struct Row {
    int status;
    int times;
    bool ok;
    std::vector<int64_t> waits;
    size_t puts;
  } rows[] = {
      {503, 2, true, {1, 2}, 3},
      {429, 1, true, {1}, 2},
      {503, 3, false, {1, 2}, 3},
      {403, 1, false, {}, 1},
  };
  unsigned seed = 60;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.status) + " x" + std::to_string(r.times));
    reset();
    ++seed;
    const std::string path = makeFile("r" + std::to_string(seed) + ".bin", kPart / 2, seed);
    ASSERT_GE(server->addFault({{"path", "/api/upload/part/*"},
                                {"method", "PUT"},
                                {"status", r.status},
                                {"body", R"({"message":"busy"})"},
                                {"times", r.times}}),
              0);
    auto id = engine.Upload(base::Context(), path);
    EXPECT_EQ(static_cast<bool>(id), r.ok);
    if (!r.ok) {
      ASSERT_NE(id.error().api(), nullptr);
      EXPECT_EQ(id.error().api()->status, r.status);
      // A failed part never reaches the completion request.
      EXPECT_TRUE(received("/api/upload/complete").empty());
    }
    EXPECT_EQ(waits, r.waits);
    EXPECT_EQ(relayParts().size(), r.puts);
  }
}

// Each row returns a prepared session that the engine must refuse before sending anything. The
// 2500-byte file needs three parts of 1000, so two parts, a first part numbered 2 or parts on
// another origin or scheme are all wrong.
TEST_F(Uploads, UnusableSessionsAreRefusedBeforeAnyPartIsSent) {
  const std::string path = makeFile("s.bin", 2 * kPart + 500, 80);
  // Builds `n` part entries numbered from `first`, with upload URLs under `base`.
  auto parts = [&](std::string base, int n, int first = 1) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < n; ++i)
      list.push_back({{"partNumber", first + i}, {"uploadUrl", base + "/api/upload/part/X/" + std::to_string(first + i)}});
    return list;
  };
  const std::string httpsSame = "https://" + api.substr(std::string("http://").size());
  struct Row {
    const char* name;
    nlohmann::json session;
    const char* message;
  } rows[] = {
      {"storage origin", {{"partSize", kPart}, {"parts", parts(storage, 3)}}, "服务器返回的分块地址不正确"},
      {"other scheme", {{"partSize", kPart}, {"parts", parts(httpsSame, 3)}}, "服务器返回的分块地址不正确"},
      {"out of order", {{"partSize", kPart}, {"parts", parts(api, 3, 2)}}, "服务器返回的分块地址不正确"},
      {"part count", {{"partSize", kPart}, {"parts", parts(api, 2)}}, "服务器返回的分块数量不正确"},
      {"part size 0", {{"partSize", 0}, {"parts", parts(api, 3)}}, "服务器没有返回可用的分块上传任务"},
      {"part size over 64 MiB", {{"partSize", 67108865}, {"parts", parts(api, 1)}}, "服务器没有返回可用的分块上传任务"},
      {"no parts", {{"partSize", kPart}, {"parts", nlohmann::json::array()}}, "服务器没有返回可用的分块上传任务"},
      {"mode", {{"partSize", kPart}, {"parts", parts(api, 3)}, {"mode", "single"}}, "服务器没有返回可用的分块上传任务"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    reset();
    nlohmann::json session = {{"id", "X"}, {"mode", "multipart"}, {"status", "uploading"}, {"uploadToken", "t"}};
    // update lets a row override the defaults, as the "mode" row does by replacing "multipart"
    // with "single".
    session.update(r.session);
    ASSERT_GE(server->addFault({{"path", "/api/upload/prepare"}, {"status", 201}, {"body", session.dump()}}), 0);
    auto id = engine.Upload(base::Context(), path);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), r.message);
    EXPECT_TRUE(relayParts().empty());
    EXPECT_TRUE(received("", "storage").empty());
    EXPECT_TRUE(received("/api/upload/direct/").empty());
    EXPECT_TRUE(received("/api/share/").empty());
    // The prepared session was recorded: a later run could resume it.
    EXPECT_TRUE(base::readFile(uploadStatePath(home.configDir(), api, path, 0)));
    // The record is overwritten with an empty object, so the next row does not resume session X.
    ASSERT_TRUE(base::writeFileAtomic(uploadStatePath(home.configDir(), api, path, 0), "{}"));
  }
}

// Changes the file on the first progress event that has bytes done. The upload must fail and never
// ask for completion.
TEST_F(Uploads, AFileChangedWhileSendingIsNotCompleted) {
  ASSERT_EQ(server->setFlags({{"directUpload", false}}), "");
  editProfile([](Profile& p) { p.Parallel = 1; });
  unsigned seed = 90;
  for (bool hashFirst : {false, true}) {
    SCOPED_TRACE(hashFirst ? "hash first" : "pipelined");
    reset();
    ASSERT_EQ(server->setFlags({{"requiresSourceChecksum", hashFirst}}), "");
    ++seed;
    const std::string path = makeFile("c" + std::to_string(seed) + ".bin", 4 * kPart, seed);
    bool changed = false;
    onEvent = [&](const client::Event& e) {
      if (e.Kind != EventKind::Progress || e.Done == 0 || changed) return;
      changed = true;
      // Same size, new bytes and a last-write time set apart from the
      // original, so the change shows whatever the clock's granularity.
      base::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
      // The three bytes land at offset 3000, inside the fourth and last part, so the file keeps
      // its size.
      ASSERT_EQ(::pwrite(fd.get(), "XYZ", 3, 3 * kPart), 3);
      // UTIME_OMIT leaves the access time alone. The fixed last-write time differs from the
      // minute-old time that makeFile set.
      struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
      ASSERT_EQ(::futimens(fd.get(), times), 0);
    };
    auto id = engine.Upload(base::Context(), path);
    onEvent = nullptr;
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "上传时文件发生变化，请重新上传");
    EXPECT_TRUE(received("/api/upload/complete").empty());
  }
}

TEST_F(Uploads, AnUploadHeldByAnotherClientIsRefused) {
  const std::string path = makeFile("locked.bin", kPart, 100);
  // Open-file-description locks conflict inside one process exactly as they
  // do between two, so this holds the lock as another client would.
  auto held = lockTask(uploadStatePath(home.configDir(), api, path, 0));
  ASSERT_TRUE(held);
  auto id = engine.Upload(base::Context(), path);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "该任务正被另一个客户端使用");
  // No upload request may be sent while another client holds the task.
  EXPECT_TRUE(received("/api/upload/").empty());
}

TEST_F(Uploads, RefusesWhatCannotBeUploadedYet) {
  const std::string empty = makeFile("empty.bin", 0, 0);
  auto st = engine.Upload(base::Context(), empty);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "请选择非空的普通文件");
  // A FIFO is not a regular file, so it gets the same refusal as an empty file.
  ASSERT_EQ(::mkfifo((home.root() + "/fifo").c_str(), 0600), 0);
  st = engine.Upload(base::Context(), home.root() + "/fifo");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "请选择非空的普通文件");
  // Both refusals happen before any request is made.
  EXPECT_TRUE(received().empty());
}

TEST_F(Uploads, TheHistoryRecordsSuccessFailureAndPause) {
  ASSERT_EQ(server->setFlags({{"directUpload", false}}), "");
  editProfile([](Profile& p) { p.Parallel = 1; });
  // The test takes entry 0 to be the run that just finished.
  auto latest = [&] { return LoadTaskHistory(home.configDir()).value().at(0); };

  const std::string ok = makeFile("ok.bin", 2 * kPart, 110);
  ASSERT_TRUE(engine.transfer(base::Context(), "upload", ok, ""));
  Task t = latest();
  EXPECT_EQ(t.Status, "completed");
  EXPECT_EQ(t.Kind, "upload");
  EXPECT_EQ(t.Target, ok);
  EXPECT_TRUE(t.ResultURL.starts_with(api + "/d/")) << t.ResultURL;
  EXPECT_EQ(t.Done, 2 * kPart);
  EXPECT_EQ(t.Total, 2 * kPart);
  // A completed transfer leaves no last command stored; a failed or paused one keeps "upload
  // <path>".
  EXPECT_EQ(cfg().profile().LastCommand, "");

  const std::string bad = makeFile("bad.bin", 2 * kPart, 111);
  // This fault has no count, so every part PUT fails until clearFaults below. 403 is not retried,
  // so the run fails at once.
  ASSERT_GE(server->addFault({{"path", "/api/upload/part/*"}, {"status", 403}, {"body", R"({"message":"不允许"})"}}), 0);
  ASSERT_FALSE(engine.transfer(base::Context(), "upload", bad, ""));
  t = latest();
  EXPECT_EQ(t.Status, "failed");
  EXPECT_EQ(t.Error, "不允许（HTTP 403）");
  EXPECT_EQ(cfg().profile().LastCommand, "upload " + bad);
  server->clearFaults();

  const std::string later = makeFile("later.bin", 3 * kPart, 112);
  base::Context paused;
  pauseAfterParts(paused, 1);
  ASSERT_FALSE(engine.transfer(paused, "upload", later, ""));
  t = latest();
  EXPECT_EQ(t.Status, "paused");
  EXPECT_EQ(t.Error, "");
  // The pause comes after one part, so the history shows 1000 of 3000 bytes done.
  EXPECT_EQ(t.Done, kPart);
  EXPECT_EQ(t.Total, 3 * kPart);
  EXPECT_EQ(cfg().profile().LastCommand, "upload " + later);
}

// Each JSON value that is not an object makes completion fail. There is exactly one completion
// request and no link event.
TEST_F(Uploads, ACompletionAnswerThatIsNotAnObjectFailsAsADecodingError) {
  const char* answers[] = {"[]", R"("done")", "42", "true", "null"};
  unsigned seed = 90;
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    reset();
    ++seed;
    const std::string path = makeFile("c" + std::to_string(seed) + ".bin", 2 * kPart, seed);
    ASSERT_GE(server->addFault({{"path", "/api/upload/complete"}, {"status", 200}, {"body", answer}}), 0);
    auto id = engine.Upload(base::Context(), path);
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().message().starts_with("json: cannot unmarshal")) << id.error().message();
    EXPECT_EQ(received("/api/upload/complete").size(), 1u);
    EXPECT_TRUE(eventsOf(EventKind::Link).empty());
  }
}

// Each grant carries a header value with a CR or LF in it, which would let it add a header line of
// its own.
TEST_F(Uploads, AStorageRequestThatCannotBeBuiltIsRefusedWithoutTrafficOrRelay) {
  ASSERT_EQ(server->setFlags({{"directUpload", true}}), "");
  struct Row {
    const char* header;
    const char* value;
  } rows[] = {
      {"Content-Type", "application/octet-stream\r\nX-Injected: 1"},
      {"Content-MD5", "abc\nX-Injected: 1"},
      {"Range", "bytes=0-\r"},
  };
  unsigned seed = 100;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.header);
    reset();
    ++seed;
    const std::string path = makeFile("h" + std::to_string(seed) + ".bin", kPart / 2, seed);
    nlohmann::json grant = {{"URL", storage + "/u/x"}, {"Origin", storage}, {"Headers", {{r.header, r.value}}}};
    ASSERT_GE(server->addFault({{"method", "POST"}, {"path", "/api/upload/direct/*/parts/1"}, {"status", 200},
                                {"body", grant.dump()}}),
              0);
    auto id = engine.Upload(base::Context(), path);
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().is(base::ErrorKind::UnsafeStorageURL)) << id.error().message();
    EXPECT_EQ(id.error().message(), "服务器返回了不安全的对象存储地址");
    EXPECT_TRUE(received("", "storage").empty());
    EXPECT_TRUE(relayParts().empty());
    // One request for the grant, then nothing: no storage traffic and no fallback to relay parts.
    EXPECT_EQ(received("/api/upload/direct/").size(), 1u);

    // The same refusal straight from the storage request.
    base::http::Request put;
    put.method = "PUT";
    put.url = storage + "/u/x";
    // Calling storageRequest directly with the same header shows that the refusal comes from
    // building the request, again before any traffic.
    auto resp = storageRequest(testsupport::core(engine), base::Context(), put, storage, {{r.header, r.value}});
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().is(base::ErrorKind::UnsafeStorageURL));
    EXPECT_TRUE(received("", "storage").empty());
  }
}
