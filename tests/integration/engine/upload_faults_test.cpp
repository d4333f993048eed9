// Uploads whose own records mislead them: a stamp that matches a rewritten
// file, a cached checksum that is wrong, a damaged resume record. None of them
// may block the file or give the user another file's link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/crypto.h"
#include "base/files.h"
#include "client/files/file_ops.h"
#include "client/core/task_history.h"
#include "client/upload/upload.h"
#include "client/core/file_read.h"
#include "devserver_fixture.h"
#include "engine_doors.h"

using namespace kestil;
using namespace kestil::client;
using kestil::testsupport::DevServerTest;

namespace {

constexpr int64_t kPart = 1000;

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 97) & 0xff);
  return s;
}

std::string hexSha(std::string_view s) { return base::hexEncode(base::bytesOf(base::sha256(s))); }

void setTimes(const std::string& path, struct timespec at) {
  const struct timespec times[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace

class UploadFaults : public DevServerTest {
 protected:
  void SetUp() override {
    DevServerTest::SetUp();
    ASSERT_EQ(server->setFlags({{"partSize", kPart}, {"directUpload", false}}), "");
    fastWaits = true;
  }

  std::string write(const std::string& name, const std::string& data, struct timespec at) {
    std::string path = home.root() + "/files/" + name;
    EXPECT_TRUE(base::makeDirs(base::dirName(path)));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    setTimes(path, at);
    return path;
  }
  std::string stampOf(const std::string& path) {
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fileStamp(fd.get());
  }
  std::string cachePath(const std::string& path) { return home.configDir() + "/checksums/" + taskID(path) + ".json"; }
  std::string serverSha(const std::string& id) {
    base::http::Request req;
    req.url = api + "/_test/files/" + id;
    auto resp = testsupport::core(engine).http().fetch(base::Context(), req, 1 << 20);
    if (!resp || resp->status != 200) return "";
    return nlohmann::json::parse(resp->body, nullptr, false).value("sha256", "");
  }
  bool said(std::string_view text) {
    std::lock_guard lock(eventsMu);
    for (const auto& e : events)
      if (e.Text == text) return true;
    return false;
  }
};

// A same-size rewrite within the time resolution of a file system that keeps
// whole seconds leaves the stamp unchanged (its change time is as coarse).
// Here the records are given the rewritten file's stamp and written half a
// second after its last write, which is what such a file system shows.
TEST_F(UploadFaults, ARewriteInTheSameSecondIsUploadedNotSkipped) {
  const int64_t second = ::time(nullptr) - 120;
  struct Row {
    const char* name;
    int64_t recordAfterNs;
    bool rewritten;  // expect the new bytes uploaded; else the old link reported
  } rows[] = {
      {"records written in the same second as the rewrite", 500'000'000, true},
      {"records written seconds after the last write", 5'000'000'000, false},
  };
  unsigned seed = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    reset();
    for (bool pipelined : {true, false}) {
      SCOPED_TRACE(pipelined ? "pipelined" : "hash first");
      ASSERT_EQ(server->setFlags({{"requiresSourceChecksum", !pipelined}}), "");
      const std::string before = pattern(3 * kPart, ++seed);
      const std::string after = pattern(3 * kPart, ++seed);
      const std::string path = write("same" + std::to_string(seed) + ".bin", before, {second, 0});
      auto first = engine.Upload(base::Context(), path);
      ASSERT_TRUE(first) << first.error().message();

      write("same" + std::to_string(seed) + ".bin", after, {second, 0});
      const std::string stamp = stampOf(path);
      const std::string state = uploadStatePath(home.configDir(), api, path, 0);
      for (const std::string& record : {state, cachePath(path)}) {
        auto j = nlohmann::json::parse(base::readFile(record).value());
        j["Stamp"] = stamp;
        ASSERT_TRUE(base::writeFileAtomic(record, j.dump(2)));
        setTimes(record, {second + r.recordAfterNs / 1'000'000'000, r.recordAfterNs % 1'000'000'000});
      }

      reset();
      auto second_ = engine.Upload(base::Context(), path);
      ASSERT_TRUE(second_) << second_.error().message();
      if (r.rewritten) {
        EXPECT_NE(*second_, *first);
        EXPECT_EQ(serverSha(*second_), hexSha(after));
        EXPECT_FALSE(said("相同文件已上传，已跳过。"));
      } else {
        EXPECT_EQ(*second_, *first);
        EXPECT_TRUE(said("相同文件已上传，已跳过。"));
      }
    }
  }
}

// A cache entry with the right stamp and a wrong checksum: the server's
// whole-file check refuses it; the entry is dropped and the file read once more
// in the same run, instead of failing every retry.
TEST_F(UploadFaults, AWrongCachedChecksumIsDroppedAndTheFileHashedAgain) {
  const std::string data = pattern(3 * kPart, 40);
  const std::string path = write("cached.bin", data, {::time(nullptr) - 120, 0});
  base::OrderedJson entry = base::OrderedJson::object();
  entry["Stamp"] = stampOf(path);
  entry["Checksum"] = checksumText(base::sha256("other bytes"));
  ASSERT_TRUE(SaveJSON(cachePath(path), entry));
  ASSERT_EQ(cachedChecksum(testsupport::core(engine), path, stampOf(path)), entry["Checksum"].get<std::string>());

  auto id = engine.Upload(base::Context(), path);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(serverSha(*id), hexSha(data));
  EXPECT_TRUE(said("原上传任务已过期，将创建新任务。"));
  EXPECT_EQ(cachedChecksum(testsupport::core(engine), path, stampOf(path)), checksumText(base::sha256(data)));
  EXPECT_EQ(received("/api/upload/prepare").size(), 2u);

  // A refusal of a checksum read from the file itself is the answer.
  reset();
  ASSERT_GE(server->addFault({{"path", "/api/upload/complete"}, {"status", 422},
                              {"body", R"({"message":"坏","code":"checksum_mismatch"})"}}),
            0);
  const std::string fresh = write("fresh.bin", pattern(2 * kPart, 41), {::time(nullptr) - 120, 0});
  auto refused = engine.Upload(base::Context(), fresh);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().api(), nullptr);
  EXPECT_EQ(refused.error().api()->code, "checksum_mismatch");
  EXPECT_EQ(received("/api/upload/prepare").size(), 1u);
}

// A resume record that does not parse starts a new session with the notice of
// an expired one; the new record replaces it.
TEST_F(UploadFaults, ADamagedResumeRecordStartsANewSession) {
  const std::string data = pattern(2 * kPart + 5, 50);
  const std::string path = write("damaged.bin", data, {::time(nullptr) - 120, 0});
  const std::string state = uploadStatePath(home.configDir(), api, path, 0);
  ASSERT_TRUE(base::makeDirs(base::dirName(state)));
  ASSERT_TRUE(base::writeFileAtomic(state, "{\"Server\": \"http://x\", \"Sess"));

  auto id = engine.Upload(base::Context(), path);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(said("原上传任务已过期，将创建新任务。"));
  EXPECT_EQ(serverSha(*id), hexSha(data));
  auto j = base::parseJson(base::readFile(state).value());
  ASSERT_TRUE(j);
  EXPECT_EQ(base::getString(*j, "Checksum").value_or(""), checksumText(base::sha256(data)));
}
