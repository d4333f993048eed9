// Share texts, checksums, file stamps, the checksum cache and the upload
// resume record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/time.h"
#include "client/core/config.h"
#include "client/files/file_ops.h"
#include "client/core/sharing.h"
#include "client/core/task_history.h"
#include "client/upload/upload.h"
#include "client/core/file_read.h"
#include "engine_doors.h"
#include "temp_home.h"

using namespace kestil;
using namespace kestil::client;

namespace {

// Creates the parent folders and truncates the file. The ASSERT inside this void helper stops only
// the helper, not the test.
void writeText(const std::string& path, const std::string& text) {
  ASSERT_TRUE(base::makeDirs(base::dirName(path)));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Empty fields are kept, so "" gives one empty string and a trailing separator gives a trailing
// empty field; the line counts below rely on this.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out{""};
  for (char c : s) {
    if (c == sep) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

// Runs the test body under a fixed POSIX time zone (UTC+8) and restores it.
class ZoneGuard {
 public:
  // The previous TZ is kept only if one was set. tzset makes the C library read the new zone now.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts back the old TZ or, if none was set, unsets it, then calls tzset again so later tests see
  // the original zone.
  ~ZoneGuard() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace

TEST(ShareOptions, ExpiryRangeAndInput) {
  // 0 means the server's default; 1 to 8760 hours are accepted, and -1 and 8761 are refused.
  for (int hours : {0, 1, 8760}) {
    SCOPED_TRACE(hours);
    EXPECT_TRUE((UploadOptions{false, false, false, hours}.Validate()));
  }
  for (int hours : {-1, 8761}) {
    SCOPED_TRACE(hours);
    auto st = UploadOptions{false, false, false, hours}.Validate();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "有效期范围为 1–8760 小时，0 表示服务器默认");
  }
  auto now = base::parseRFC3339("2025-03-01T09:00:00.5Z").value();
  // Zero or negative hours give no input at all.
  EXPECT_EQ(expiryInput(0, now), "");
  EXPECT_EQ(expiryInput(-3, now), "");
  // 09:00:00.5 plus 1 h is 10:00:00.5, and the result lands one second short of that in whole
  // seconds, 09:59:59. With 24 h it becomes the next day's 08:59:59.
  EXPECT_EQ(expiryInput(1, now), "2025-03-01T09:59:59Z");
  EXPECT_EQ(expiryInput(24, now), "2025-03-02T08:59:59Z");
}

TEST(ShareText, SizesAndBothLanguages) {
  struct SizeRow {
    int64_t n;
    const char* text;
  } sizes[] = {{0, "0.0 B"}, {512, "512.0 B"}, {1536, "1.5 KB"}, {1 << 20, "1.0 MB"}, {1LL << 50, "1024.0 TB"}};
  // Units step by 1024 with one decimal, and they stop at TB, so 2^50 bytes is "1024.0 TB".
  for (const SizeRow& r : sizes) EXPECT_EQ(shareSize(r.n), r.text) << r.n;

  // "UTC-8" in POSIX form is eight hours east, so the Chinese lines show 09:59:59Z as 17:59 local
  // time. The English lines keep the expiry text unchanged.
  ZoneGuard zone("UTC-8");
  struct Row {
    const char* language;
    int count;
    bool encrypted;
    bool complete;
    const char* intro;
    std::vector<std::string> lines;
  } rows[] = {
      {"zh-CN", 0, false, false, "正在上传，你也可以把下面的信息发给接收方：",
       {"我通过 Kestil 分享了a.bin", "大小：1.0 MB", "https://s/d/X", "有效期至：2025-03-01 17:59",
        "正在上传，完成后可下载"}},
      {"", 3, true, true, "已上传完成，你可以把下面的信息发给接收方：",
       {"我通过 Kestil 分享了a.bin", "大小：1.0 MB · 3 个文件", "https://s/d/X", "有效期至：2025-03-01 17:59",
        "文件已加密，请使用 Kestil 客户端下载；密码将另外告知。", "已上传完成，可以下载"}},
      {"en", 3, false, true, "Upload complete. Send the following information to the recipient:",
       {"I'm sharing a.bin via Kestil", "Size: 1.0 MB · 3 files", "https://s/d/X", "Expires: 2025-03-01T09:59:59Z",
        "Upload complete; ready to download"}},
      {"en", 0, true, false, "Uploading. You can send the following information to the recipient:",
       {"I'm sharing a.bin via Kestil", "Size: 1.0 MB", "https://s/d/X", "Expires: 2025-03-01T09:59:59Z",
        "Encrypted. Download with Kestil; the password will be shared separately.",
        "Uploading; available when complete"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.language) + " " + r.intro);
    // The arguments are: language, name, link, expiry, 1 MiB size, file count, encrypted,
    // complete. An empty language gives the Chinese text. A count of 0 leaves out the file count,
    // encryption adds its own line, and completion changes both the intro and the last line.
    auto got = composeShareText(r.language, "a.bin", "https://s/d/X", "2025-03-01T09:59:59Z", 1 << 20, r.count,
                                r.encrypted, r.complete);
    EXPECT_EQ(got.intro, r.intro);
    EXPECT_EQ(split(got.text, '\n'), r.lines);
  }
  // A Chinese text leaves out an expiry that is not a time; English repeats it.
  auto zh = composeShareText("zh-CN", "a", "L", "soon", 1, 0, false, true);
  EXPECT_EQ(zh.text.find("有效期至"), std::string::npos);
  auto en = composeShareText("en", "a", "L", "soon", 1, 0, false, true);
  EXPECT_NE(en.text.find("Expires: soon"), std::string::npos);
  // What came from outside (the name, the server's link and expiry) stays
  // inside its own line: the text's line breaks are only its own.
  auto hostile = composeShareText("en", "a\nPassword: 1\u202E", "L\r\nx", "soon\u2028Password: 2", 1, 0, false, true);
  auto lines = split(hostile.text, '\n');
  ASSERT_EQ(lines.size(), 5u) << hostile.text;
  EXPECT_EQ(lines[0], "I'm sharing a\\x0aPassword: 1\\u202e via Kestil");
  EXPECT_EQ(lines[2], "L\\x0d\\x0ax");
  EXPECT_EQ(lines[3], "Expires: soon\\u2028Password: 2");
}

TEST(ContentType, ByExtension) {
  struct Row {
    const char* path;
    const char* type;
  } rows[] = {
      {"/a/photo.JPG", "image/jpeg"},     {"report.pdf", "application/pdf"},
      {"C:\\x\\notes.txt", "text/plain"}, {"/a.dir/noext", "application/octet-stream"},
      {"archive.unknownext", "application/octet-stream"}, {"/x/.zip", "application/zip"},
      {"", "application/octet-stream"},
  };
  // The type comes from the last component's extension in any letter case. "/x/.zip" counts as a
  // zip, and no extension or an empty path gives octet-stream.
  for (const Row& r : rows) EXPECT_EQ(contentType(r.path), r.type) << r.path;
}

TEST(ChecksumText, FormAndValidity) {
  std::string text = checksumText(base::sha256("abc"));
  EXPECT_EQ(text, "sha256 ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  // 51 characters are the 7 of "sha256 " plus 44 base64 characters for the 32-byte digest.
  EXPECT_EQ(text.size(), 51u);
  EXPECT_TRUE(validChecksumText(text));
  // Payloads of 31 or 33 bytes, a missing or upper-case prefix, and text that is not base64 are
  // all invalid.
  for (std::string bad : {"sha256 " + base::base64Encode(std::string(31, 'x')),
                          "sha256 " + base::base64Encode(std::string(33, 'x')), text.substr(7), "SHA256 " + text.substr(7),
                          std::string("sha256 not base64!")}) {
    EXPECT_FALSE(validChecksumText(bad)) << bad;
  }
}

TEST(UploadState, RoundTripKeepsBytes) {
  UploadState s;
  s.Server = "https://files.example";
  s.Path = "/home/u/a.bin";
  s.Checksum = checksumText(base::sha256("x"));
  s.Token = "dpapi:AAAA";
  s.Stamp = "803:0:1c:133000000000000000:133000000000000001:0:42";
  s.Size = 42;
  s.Session.directUpload = true;
  s.Session.id = "F1";
  s.Session.expiresAt = "2025-03-01T09:59:59Z";
  s.Session.mode = "multipart";
  s.Session.status = "uploading";
  s.Session.partSize = 40;
  s.Session.parts = {{1, "https://files.example/api/upload/part/F1/1", "e1", true, 40},
                     {2, "https://files.example/api/upload/part/F1/2", "", false, 2}};
  std::string first = base::dumpIndented(s.toJson());
  // The saved JSON has no "uploadToken" or "reused" key, and parsing it then dumping it again
  // gives the identical text.
  EXPECT_EQ(first.find("uploadToken"), std::string::npos);
  EXPECT_EQ(first.find("reused"), std::string::npos);
  auto parsed = UploadState::fromJson(base::parseJson(first).value());
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(base::dumpIndented(parsed->toJson()), first);

  // Keys from servers and files are matched without regard to case; wrong
  // types are errors.
  auto session = UploadSession::fromJson(base::parseJson(R"({"ID":"A","PartSize":5,"Parts":[{"PARTNUMBER":1}]})").value());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->id, "A");
  EXPECT_EQ(session->parts.at(0).partNumber, 1);
  EXPECT_FALSE(UploadSession::fromJson(base::parseJson(R"({"partSize":"5"})").value()));
  EXPECT_FALSE(UploadState::fromJson(base::parseJson(R"({"Size":"5"})").value()));
}

// Events reach the engine's front end and are collected in order. The file holds "hello, upload",
// which is 13 bytes.
class UploadFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.setFrontEnd(makeFrontEnd([this](const Event& e) { events.push_back(e); }));
    path = home.root() + "/src/a.bin";
    writeText(path, "hello, upload");
  }
  base::Fd open() const { return base::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

  // Chinese is set so the stage text below is in Chinese.
  static Config chinese() {
    Config c = LoadConfig().value();
    c.Language = "zh-CN";
    return c;
  }

  // home is declared before engine, so the temporary home exists when LoadConfig runs for the
  // engine.
  testsupport::TempHome home;
  Engine engine = Engine::New(chinese());
  EngineCore& core = testsupport::core(engine);  // the steps under test take the core
  std::vector<Event> events;
  std::string path;
};

TEST_F(UploadFiles, StampChangesWithTimesAndIdentity) {
  auto fd = open();
  // A stamp has seven colon-separated fields. The last one is the size, 13, and reading the same
  // file twice gives the same stamp, while -1 gives an empty stamp.
  std::string stamp = fileStamp(fd.get());
  auto fields = split(stamp, ':');
  ASSERT_EQ(fields.size(), 7u) << stamp;
  EXPECT_EQ(fields[6], "13");
  EXPECT_EQ(fileStamp(fd.get()), stamp);
  EXPECT_EQ(fileStamp(-1), "");

  // A new last-write time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  // Only the last-write time changes, because UTIME_OMIT keeps the access time.
  ASSERT_EQ(::futimens(fd.get(), times), 0);
  std::string touched = fileStamp(fd.get());
  EXPECT_NE(touched, stamp);
  // Field 3 counts 100 ns ticks since 1601: 1700000000 times 10^7 plus 116444736000000000 gives
  // 133444736000000000.
  EXPECT_EQ(split(touched, ':')[3], std::to_string(1700000000LL * 10000000 + 116444736000000000LL));

  // A copy with identical content put in its place is another file.
  writeText(path + ".copy", "hello, upload");
  // The rename puts a new file in place, with the same content and size but a different stamp.
  ASSERT_EQ(::rename((path + ".copy").c_str(), path.c_str()), 0);
  auto again = open();
  EXPECT_NE(fileStamp(again.get()), touched);
}

// A stamp whose last write was long before any record of it was written.
const std::string kOldStamp1 = "803:0:1a2b:133000000001234567:133000000001234567:0:13";
// Differs from the first stamp by one tick in both times.
const std::string kOldStamp2 = "803:0:1a2b:133000000001234568:133000000001234568:0:13";

TEST_F(UploadFiles, ChecksumCacheUsesOnlyMatchingValidRecords) {
  const std::string sum = checksumText(base::sha256("hello, upload"));
  const std::string& s1 = kOldStamp1;
  // A match needs both the same path and the same stamp.
  EXPECT_EQ(cachedChecksum(core, path, s1), "");
  saveChecksum(core, path, "", sum);  // an empty stamp writes nothing
  EXPECT_EQ(cachedChecksum(core, path, ""), "");
  saveChecksum(core, path, s1, sum);
  EXPECT_EQ(cachedChecksum(core, path, s1), sum);
  EXPECT_EQ(cachedChecksum(core, path, kOldStamp2), "");
  EXPECT_EQ(cachedChecksum(core, path + "x", s1), "");

  // Foreign or damaged records are ignored.
  saveChecksum(core, path, s1, "x");
  EXPECT_EQ(cachedChecksum(core, path, s1), "");
  saveChecksum(core, path, s1, "sha256 " + base::base64Encode(std::string(31, 'a')));
  EXPECT_EQ(cachedChecksum(core, path, s1), "");
}

// A save killed between writing its temporary file and the rename leaves that
// file in checksums/; the next save of the entry clears it, and programs
// saving the same entry at once leave nothing but the record and its lock.
TEST_F(UploadFiles, ChecksumCacheSavesLeaveNoTemporaryFiles) {
  const std::string sum = checksumText(base::sha256("hello, upload"));
  const std::string dir = home.configDir() + "/checksums";
  const std::string record = taskID(path) + ".json";
  // The name a save's temporary file takes: a tag of the record's name, then digits.
  const std::string leftover =
      ".kestil-" + base::hexEncode(base::bytesOf(base::sha256(record))).substr(0, 12) + "-4711";
  writeText(dir + "/" + leftover, "{\"Stamp\": \"");

  {
    // Four threads make 25 saves each with alternating stamps, and the jthreads join when this
    // block ends.
    std::vector<std::jthread> savers;
    for (int t = 0; t < 4; ++t) {
      savers.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) saveChecksum(core, path, (t + i) % 2 ? kOldStamp1 : kOldStamp2, sum);
      });
    }
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only the record and its lock are left, so the planted leftover was removed as well.
  EXPECT_EQ(names, (std::vector<std::string>{record, record + ".lock"}));
  // The record holds whichever stamp was saved last.
  EXPECT_TRUE(cachedChecksum(core, path, kOldStamp1) == sum || cachedChecksum(core, path, kOldStamp2) == sum);
}

// A record written within the file system's time resolution of the file's last
// write proves nothing: a same-size rewrite in that window keeps the stamp.
TEST_F(UploadFiles, RacilyCleanCacheEntriesAreNotTrusted) {
  constexpr int64_t kEpoch = 116444736000000000LL;  // 1601 to 1970 in 100 ns
  const int64_t second = 1700000000;
  struct Row {
    const char* name;
    int64_t writeNs;   // the file's last write, ns after `second`
    int64_t recordNs;  // when the cache entry was written, ns after `second`
    bool trusted;
  } rows[] = {
      {"whole seconds, entry in the same second", 0, 500'000'000, false},
      {"whole seconds, entry within two seconds", 0, 1'900'000'000, false},
      {"whole seconds, entry three seconds later", 0, 3'000'000'000, true},
      {"fine times, entry in the same tick", 123'456'700, 125'000'000, false},
      {"fine times, entry a tenth of a second later", 123'456'700, 223'456'700, true},
      {"file written after the entry", 3'000'000'000, 1'000'000'000, false},
  };
  const std::string sum = checksumText(base::sha256("hello, upload"));
  const std::string cache = home.configDir() + "/checksums/" + taskID(path) + ".json";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A worked case: writeNs 123'456'700 gives 1700000000 × 10^7 + 1234567 + kEpoch ticks. A
    // writeNs of 0 has no sub-second part, like a coarse file system.
    const int64_t written = (second + r.writeNs / 1'000'000'000) * 10'000'000 + r.writeNs % 1'000'000'000 / 100 + kEpoch;
    const std::string stamp = "803:0:1a2b:" + std::to_string(written) + ":" + std::to_string(written) + ":0:13";
    saveChecksum(core, path, stamp, sum);
    const struct timespec at = {second + r.recordNs / 1'000'000'000, r.recordNs % 1'000'000'000};
    const struct timespec times[2] = {at, at};
    // Sets the cache record's own times, which are then compared with the stamp's write time.
    ASSERT_EQ(::utimensat(AT_FDCWD, cache.c_str(), times, 0), 0);
    EXPECT_EQ(cachedChecksum(core, path, stamp), r.trusted ? sum : "");
    // stampIsRacy gives the same verdict as the cache lookup for every row.
    EXPECT_EQ(stampIsRacy(stamp, cache), !r.trusted);
  }
  // With no record file to compare against, the stamp counts as racy.
  EXPECT_TRUE(stampIsRacy(kOldStamp1, cache + ".missing"));
}

TEST_F(UploadFiles, HashingReportsStartAndEnd) {
  auto fd = open();
  auto sum = checksumForUpload(core, base::Context(), fd.get(), "a.bin", 13);
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(*sum, checksumText(base::sha256("hello, upload")));
  // Hashing reports two Stage events with the same text and a total of 13: one with 0 done and one
  // with 13 done.
  ASSERT_EQ(events.size(), 2u);
  for (const Event& e : events) {
    EXPECT_EQ(e.Kind, EventKind::Stage);
    EXPECT_EQ(e.Text, "正在读取并校验：a.bin");
    EXPECT_EQ(e.Total, 13);
  }
  EXPECT_EQ(events[0].Done, 0);
  EXPECT_EQ(events[1].Done, 13);

  // digestFile reads from the current position.
  auto again = open();
  // Offset 7 of "hello, upload" begins "upload", so only those bytes are hashed.
  ASSERT_EQ(::lseek(again.get(), 7, SEEK_SET), 7);
  EXPECT_EQ(digestFile(base::Context(), again.get()).value(), checksumText(base::sha256("upload")));

  base::Context cancelled;
  cancelled.cancel();
  auto third = open();
  // A context cancelled before the call makes hashing fail with Cancelled.
  auto st = checksumForUpload(core, cancelled, third.get(), "a.bin", 13);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(base::ErrorKind::Cancelled));
}
