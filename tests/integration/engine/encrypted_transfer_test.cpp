// Encrypted uploads and downloads against the reference service: the prompts,
// the tag and name the server sees, resume with the cached envelope, and
// that neither temporary files nor the password are left anywhere.
#include <gtest/gtest.h>

#include <zip.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "client/crypto/encryption.h"
#include "download_support.h"
#include "engine_doors.h"

using namespace kestil;
using namespace kestil::client;
using namespace kestil::testsupport;
namespace fs = std::filesystem;

namespace {

// Part size set on the server in SetUp, so each upload is split into 1000-byte parts.
constexpr int64_t kPart = 1000;
const std::string kPassword = "\xe5\xaf\x86\xe7\xa0\x81-open-sesame";  // "密码-open-sesame"

// Fixture for encrypted transfers: each test uploads with encryption on, sends one part at a time
// and saves downloads into dir().
class EncryptedTransfers : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    // setFlags returns an empty string on success. directUpload off keeps the parts on the API's
    // part path that partPuts counts.
    ASSERT_EQ(server->setFlags({{"partSize", kPart}, {"directUpload", false}}), "");
    editProfile([](client::Profile& p) {
      // One part at a time makes "cancel after n parts" land at a fixed point.
      p.Parallel = 1;
      p.uploadOptions.Encrypt = true;
    });
    engine.setDownloadDir(dir());
  }

  // Creates parent folders too, so nested names like "Photos/sub/b.txt" work, and returns the full
  // path.
  std::string makeFile(const std::string& name, const std::string& bytes) {
    std::string path = home.root() + "/files/" + name;
    fs::create_directories(base::dirName(path));
    spit(path, bytes);
    return path;
  }

  // Reads the server's stored record for a file, with the body capped at 1 MiB (1 << 20). A failed
  // fetch or unparsable body yields a null or discarded JSON value, so later field checks fail
  // rather than throw.
  nlohmann::json fileRecord(const std::string& id) {
    base::http::Request req;
    req.url = api + "/_test/files/" + id;
    auto resp = testsupport::core(engine).http().fetch(base::Context(), req, 1 << 20);
    EXPECT_TRUE(resp && resp->status == 200);
    return resp ? nlohmann::json::parse(resp->body, nullptr, false) : nlohmann::json();
  }

  // Counts only PUTs to the part path, the parts actually sent.
  size_t partPuts() {
    size_t n = 0;
    for (const auto& r : received("/api/upload/part/", "api")) n += r["method"] == "PUT";
    return n;
  }

  // Counts the envelopes kept in the engine's encrypted-uploads folder. Zero means none is waiting
  // for a resume.
  size_t envelopesWaiting() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(encryptedUploadsDir(home.configDir()))) {
      n += e.path().extension() == ".ksenc";
    }
    return n;
  }

  // Cancels `ctx` once `n` parts have been reported sent.
  void pauseAfterParts(base::Context ctx, int n) {
    // Shared so every copy of the handler counts on one counter.
    auto seen = std::make_shared<std::atomic<int>>(0);
    onEvent = [ctx, n, seen](const client::Event& e) {
      // Only progress with bytes done counts; with n = 2 the context is cancelled on the second
      // such report.
      if (e.Kind == EventKind::Progress && e.Done > 0 && ++*seen == n) ctx.cancel();
    };
  }

  // Every temporary name the encryption side makes, anywhere under the test's
  // folders, and every file of the configuration folder holding `secret`.
  void expectNothingLeftOrLeaked(const std::string& secret) {
    // Walks everything under the test's home, including the download folder, the config folder and
    // the server's storage.
    for (const auto& e : fs::recursive_directory_iterator(home.root())) {
      const std::string name = e.path().filename().string();
      for (const char* prefix : {".encrypt-", ".decrypt-", ".folder-", ".selection-", ".kestil-"}) {
        EXPECT_FALSE(name.starts_with(prefix)) << e.path();
      }
      if (!e.is_regular_file()) continue;
      // The secret is searched for only in the configuration folder and the server's stored files,
      // where a saved password would persist.
      const bool config = e.path().string().starts_with(home.configDir());
      const bool stored = e.path().string().starts_with(home.root() + "/devserver");
      if (config || stored) {
        EXPECT_EQ(slurp(e.path().string()).find(secret), std::string::npos) << e.path();
      }
    }
  }
};

}  // namespace

TEST_F(EncryptedTransfers, FileGoesUpSealedAndComesBackPlain) {
  // 4 × 1000 + 123 = 4123 bytes, so the plain file alone spans five parts.
  const std::string plain = patternBytes(4 * kPart + 123, 5);
  const std::string source = makeFile("report.pdf", plain);
  answers = {kPassword};
  auto id = engine.Upload(base::Context(), source);
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_pair(std::string("设置文件加密密码（至少 6 个字符；密码另行告知接收方）"), true));
  EXPECT_EQ(askedKinds[0], client::PromptKind::Password);

  const auto record = fileRecord(*id);
  EXPECT_EQ(record["clientEncryption"], "password-v1");
  // The server sees only the sealed name, with ".ksenc" appended.
  EXPECT_EQ(record["filename"], "report.pdf.ksenc");
  const auto shares = eventsOf(EventKind::Share);
  ASSERT_FALSE(shares.empty());
  // Every share text says the file is encrypted and that the password comes separately.
  for (const auto& s : shares) EXPECT_NE(s.ShareText.find("文件已加密，请使用 Kestil 客户端下载；密码将另外告知。"), std::string::npos);
  EXPECT_EQ(envelopesWaiting(), 0u) << "the envelope is gone once uploaded";

  asked.clear();
  answers = {kPassword};
  // An empty target saves under the server name with ".ksenc" removed.
  auto st = download(api + "/d/" + *id, "");
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_pair(std::string("输入文件解密密码"), true));
  EXPECT_EQ(slurp(dir() + "/report.pdf"), plain);
  const auto messages = eventsOf(EventKind::Message);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().OutputPath, dir() + "/report.pdf");
  EXPECT_EQ(messages.back().Text, "下载完成：" + dir() + "/report.pdf");
  expectNothingLeftOrLeaked(kPassword);
}

TEST_F(EncryptedTransfers, AnEnvelopeNamedKsencKeepsItsName) {
  const std::string source = makeFile("notes.ksenc", "already a name with the suffix");
  answers = {kPassword};
  auto id = engine.Upload(base::Context(), source);
  ASSERT_TRUE(id) << id.error().message();
  // A name that already ends in ".ksenc" gets no second suffix.
  EXPECT_EQ(fileRecord(*id)["filename"], "notes.ksenc");
}

// A new password is typed twice. One that breaks the rule or is not typed the
// same again is asked for again, three times in all, and nothing is sent
// before a good one is in hand.
TEST_F(EncryptedTransfers, ANewPasswordIsConfirmedAndAskedAgainWhenWrong) {
  const std::string source = makeFile("a.txt", "abc");
  const std::string rule = "加密密码至少 6 个字符，最多 1024 字节";
  const std::string mismatch = "两次输入的密码不一致";
  struct Row {
    const char* what;
    std::vector<std::string> answers;  // the confirmations among them
    bool sent;
    std::vector<std::string> said;
    std::string error;
  } rows[] = {
      {"three short ones", {"12345", "1", "abc"}, false, {rule, rule}, rule},
      {"short, then good", {"12345", kPassword, kPassword}, true, {rule}, ""},
      {"mismatch, then good", {kPassword, "other pw", kPassword, kPassword}, true, {mismatch}, ""},
      {"three mismatches", {kPassword, "x1234567", kPassword, "y1234567", kPassword, "z1234567"}, false,
       {mismatch, mismatch}, mismatch},
  };
  // With this off, the queued answers must include each confirmation explicitly.
  typeConfirmations = false;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    server->clearRequests();
    // Each row's answers queue matches its expected flow. "three short ones" fails the rule three
    // times and shows the rule twice before the third failure ends the upload. In "mismatch, then
    // good", a password and its differing confirmation are followed by a matching pair.
    answers = r.answers;
    auto id = engine.Upload(base::Context(), source);
    EXPECT_EQ(bool(id), r.sent);
    if (!id) {
      EXPECT_EQ(id.error().message(), r.error);
    }
    // All queued answers were consumed, so the number of prompts matched the row.
    EXPECT_TRUE(answers.empty()) << "every answer was asked for";
    std::vector<std::string> said;
    for (const auto& t : texts()) {
      if (t == rule || t == mismatch) said.push_back(t);
    }
    EXPECT_EQ(said, r.said);
    if (!r.sent) {
      EXPECT_TRUE(received("/api/").empty());
    }
    // Every prompt, confirmations included, hides what is typed.
    for (const auto& [label, hidden] : asked) EXPECT_TRUE(hidden) << label;
  }
}

TEST_F(EncryptedTransfers, ResumeNeedsTheSamePassword) {
  const std::string plain = patternBytes(5 * kPart, 8);
  const std::string source = makeFile("movie.bin", plain);
  base::Context paused;
  pauseAfterParts(paused, 2);
  answers = {kPassword};
  // Cancelled after two parts, so the upload fails as cancelled and its envelope stays on disk.
  auto first = engine.Upload(paused, source);
  ASSERT_FALSE(first);
  ASSERT_TRUE(first.error().cancelled()) << first.error().message();
  ASSERT_EQ(partPuts(), 2u);
  ASSERT_EQ(envelopesWaiting(), 1u) << "the envelope stays for the resume";

  onEvent = nullptr;
  server->clearRequests();
  answers = {"another password"};
  // A different password for the same source is refused before any request is made.
  auto wrong = engine.Upload(base::Context(), source);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "续传需要使用上次的加密密码");
  EXPECT_TRUE(received("/api/").empty()) << "nothing is sent with the wrong password";

  answers = {kPassword};
  // Resuming asks the server which parts it holds instead of preparing a new upload.
  auto resumed = engine.Upload(base::Context(), source);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_FALSE(received("/api/upload/status/").empty());
  EXPECT_TRUE(received("/api/upload/prepare").empty());
  // Two parts before the pause plus these four makes six, so the sealed file is larger than the
  // 5000 plain bytes.
  EXPECT_EQ(partPuts(), 4u) << "only the parts the pause left out";

  answers = {kPassword};
  ASSERT_TRUE(download(api + "/d/" + *resumed, ""));
  EXPECT_EQ(slurp(dir() + "/movie.bin"), plain);
  expectNothingLeftOrLeaked(kPassword);
}

// A link that allows one stream only (counted links, servers that do not
// declare parallel ranges) is fetched once, so the password is judged when
// the envelope is opened.
TEST_F(EncryptedTransfers, AWrongDecryptionPasswordKeepsTheEnvelope) {
  // With downloads not direct and no parallel ranges, the envelope is fetched in one stream and
  // checked only once it is opened.
  ASSERT_EQ(server->setFlags({{"downloadDirect", false}, {"parallelRanges", false}}), "");
  answers = {kPassword};
  auto id = engine.Upload(base::Context(), makeFile("a.txt", "some text"));
  ASSERT_TRUE(id) << id.error().message();

  answers = {"not the password"};
  auto st = download(api + "/d/" + *id, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "密码不正确或加密文件已损坏");
  // The fetched envelope is kept under the sealed name, and no plain file is written.
  EXPECT_TRUE(exists(dir() + "/a.txt.ksenc"));
  EXPECT_FALSE(exists(dir() + "/a.txt"));

  // The envelope in place counts as the download; only the opening runs again.
  server->clearRequests();
  answers = {kPassword};
  ASSERT_TRUE(download(api + "/d/" + *id, ""));
  EXPECT_EQ(slurp(dir() + "/a.txt"), "some text");
  // The second run decrypts the kept envelope, so no GET is sent at all.
  EXPECT_EQ(count("GET", ""), 0u) << "no byte is fetched again";
  expectNothingLeftOrLeaked(kPassword);
}

// The envelope's head comes first: one small range shows a wrong password
// before the body is fetched or any file is made.
TEST_F(EncryptedTransfers, AWrongDecryptionPasswordIsRefusedBeforeTheBody) {
  answers = {kPassword};
  // A body of 20 parts, large enough that fetching it would be visible in the request log.
  auto id = engine.Upload(base::Context(), makeFile("big.bin", patternBytes(20 * kPart, 3)));
  ASSERT_TRUE(id) << id.error().message();
  server->clearRequests();
  answers = {"not the password"};
  auto st = download(api + "/d/" + *id, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "密码不正确或加密文件已损坏");
  std::vector<std::string> ranges;
  for (const auto& r : received()) {
    if (r["method"] == "GET") ranges.push_back(headerOf(r, "Range").value_or("(none)"));
  }
  // The 36-byte header and the most sealed metadata a reader takes (8192).
  EXPECT_EQ(ranges, std::vector<std::string>{"bytes=0-8227"});
  // A wrong password leaves the download folder empty.
  EXPECT_TRUE(fs::is_empty(dir()));

  answers = {kPassword};
  ASSERT_TRUE(download(api + "/d/" + *id, ""));
  EXPECT_EQ(slurp(dir() + "/big.bin"), patternBytes(20 * kPart, 3));
  expectNothingLeftOrLeaked(kPassword);
}

TEST_F(EncryptedTransfers, TheDecryptionPasswordIsAskedBeforeAnyFileIsTouched) {
  answers = {kPassword};
  auto id = engine.Upload(base::Context(), makeFile("a.txt", "some text"));
  ASSERT_TRUE(id) << id.error().message();
  answers = {"short"};
  auto st = download(api + "/d/" + *id, "");
  ASSERT_FALSE(st);
  // The decryption password is held to the same length rule as a new one, and the check runs
  // before anything is written.
  EXPECT_EQ(st.error().message(), "加密密码至少 6 个字符，最多 1024 字节");
  EXPECT_TRUE(fs::is_empty(dir()));
}

namespace {

// name → bytes of every entry of a ZIP archive.
std::map<std::string, std::string> unzipAll(const std::string& archive) {
  // Any failure to open yields a single "(unreadable)" entry holding the error code, so comparing
  // with the expected map fails with a visible cause.
  std::map<std::string, std::string> out;
  int err = 0;
  // ZIP_CHECKCONS also checks the archive's consistency when it is opened.
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) return {{"(unreadable)", std::to_string(err)}};
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string bytes(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    // Empty entries are not read; their value stays the empty string.
    if (f && !bytes.empty()) zip_fread(f, bytes.data(), bytes.size());
    if (f) zip_fclose(f);
    out[st.name] = bytes;
  }
  // Discarding closes the read-only archive without writing anything back.
  zip_discard(za);
  return out;
}

}  // namespace

TEST_F(EncryptedTransfers, PublishingAFileSaysItIsNoFolder) {
  const std::string file = makeFile("single.txt", "one file");
  answers = {kPassword};
  auto st = engine.Publish(base::Context(), file);
  ASSERT_FALSE(st);
  // A plain file is refused as a folder before any request is made.
  EXPECT_EQ(st.error().message(), "不是目录：" + file);
  EXPECT_TRUE(received("/api/").empty());
  expectNothingLeftOrLeaked(kPassword);
}

TEST_F(EncryptedTransfers, FolderAndSelectionTravelAsOneSealedArchive) {
  const std::string photo = patternBytes(3 * kPart + 17, 11);
  makeFile("Photos/a.jpg", photo);
  makeFile("Photos/sub/b.txt", "bee");
  makeFile("Photos/sub/empty", "");
  const std::string folder = home.root() + "/files/Photos";

  answers = {kPassword};
  auto published = engine.Publish(base::Context(), folder);
  ASSERT_TRUE(published) << published.error().message();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_pair(std::string("设置目录加密密码（至少 6 个字符；密码另行告知接收方）"), true));
  // An encrypted folder is uploaded as one file, so no site calls are made.
  EXPECT_TRUE(received("/api/site/").empty()) << "an encrypted folder is one file, not a site";
  const std::string folderLink = eventsOf(EventKind::Link).back().URL;

  answers = {kPassword};
  // A selection is published the same way, as one sealed file.
  auto selected = engine.PublishSelection(base::Context(), {folder + "/a.jpg", folder + "/sub/b.txt"});
  ASSERT_TRUE(selected) << selected.error().message();
  const std::string selectionLink = eventsOf(EventKind::Link).back().URL;
  EXPECT_TRUE(received("/api/site/").empty());

  struct Row {
    std::string link;
    std::string archive;
    std::map<std::string, std::string> entries;
  } rows[] = {
      {folderLink, "Photos.zip", {{"a.jpg", photo}, {"sub/b.txt", "bee"}, {"sub/empty", ""}}},
      {selectionLink, "文件分享（2 个文件）.zip", {{"a.jpg", photo}, {"b.txt", "bee"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.archive);
    // The file ID is the last path segment of the shared link.
    const std::string id = row.link.substr(row.link.rfind('/') + 1);
    EXPECT_EQ(fileRecord(id)["filename"], row.archive + ".ksenc");
    answers = {kPassword};
    auto st = download(row.link, "");
    ASSERT_TRUE(st) << st.error().message();
    // The folder archive keeps paths relative to the folder, empty files included. The selection
    // stores each file under its base name only.
    EXPECT_EQ(unzipAll(dir() + "/" + row.archive), row.entries);
  }
  // Both uploads removed their envelopes once sent.
  EXPECT_EQ(envelopesWaiting(), 0u);
  expectNothingLeftOrLeaked(kPassword);
}
