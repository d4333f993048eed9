// Downloads against the reference service: the probe loop, passwords and
// where the file lands, including everything that must never be overwritten.
#include <gtest/gtest.h>

#include "download_support.h"
#include "engine_doors.h"

using namespace kestil;
using namespace kestil::client;
using namespace kestil::testsupport;

// Empty fixture so these cases share DownloadTest's server, engine, prompts and event capture
// under their own suite name.
class DownloadTarget : public DownloadTest {};

TEST_F(DownloadTarget, WaitsWhileTheFileIsStillUploading) {
  fastWaits = true;
  const std::string bytes = patternBytes(100, 1);
  auto f = seed(bytes);
  // The first three HEAD probes on any /d/ path answer 202, which the engine treats as a file
  // still being uploaded; a negative return would mean the fault was not installed.
  ASSERT_GE(server->addFault({{"path", "/d/*"}, {"method", "HEAD"}, {"status", 202}, {"times", 3}}), 0);
  const std::string out = dir() + "/w.bin";
  auto st = download(f["url"], out);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(slurp(out), bytes);
  // Three probes answered 202 and the fourth succeeded, so 3 + 1 = 4 HEAD requests.
  EXPECT_EQ(count("HEAD", "/d/"), 4u);
  // This `waits` is the fixture's record of the waits the engine took, one per 202 answer.
  EXPECT_EQ(waits, (std::vector<int64_t>{3, 3, 3}));
  // From here on `waits` names a local count that hides the fixture's list, tallying the stage
  // events that announced each wait.
  size_t waits = 0;
  for (const auto& e : eventsOf(EventKind::Stage)) waits += e.Text == "文件仍在上传，正在等待完整文件；可以暂停后继续。";
  EXPECT_EQ(waits, 3u);
}

TEST_F(DownloadTarget, AccessPasswordIsAskedOnceAndNeverReachesStorage) {
  const std::string bytes = patternBytes(100, 2);
  // The seed options give the file a name and an access password, so the first probe is expected
  // to be refused until the password is sent.
  auto f = seed(bytes, "name=p.bin&password=s3cret");
  answers = {"s3cret"};
  const std::string out = dir() + "/p.bin";
  ASSERT_TRUE(download(f["url"], out));
  EXPECT_EQ(slurp(out), bytes);
  // Exactly one prompt was shown, with its answer hidden, even though two probes were made.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_pair(std::string("文件访问密码"), true));
  EXPECT_EQ(askedKinds[0], client::PromptKind::AccessPassword);
  // The first probe goes without the password; only after the prompt does the second probe carry
  // it in X-Download-Password.
  auto probes = received("/d/");
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_FALSE(headerOf(probes[0], "X-Download-Password"));
  EXPECT_EQ(headerOf(probes[1], "X-Download-Password"), "s3cret");
  // The read from storage carries no password header, so the password is confined to the probes on
  // /d/.
  auto reads = received("/o/", "storage");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_FALSE(headerOf(reads[0], "X-Download-Password"));

  // A wrong password ends with the probe's status.
  answers = {"wrong"};
  // With the wrong answer the retried probe is refused, and the error text carries the probe's
  // HTTP 401.
  auto st = download(f["url"], dir() + "/p2.bin");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "下载检查失败：HTTP 401");
}

TEST_F(DownloadTarget, IdenticalFileIsSkippedWithoutLockRecordOrPart) {
  const std::string bytes = patternBytes(1000, 3);
  auto f = seed(bytes);
  const std::string out = dir() + "/same.bin";
  // The target already holds the same 1000 bytes the server offers.
  spit(out, bytes);
  ASSERT_TRUE(download(f["url"], out));
  auto skips = eventsOf(EventKind::Skip);
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0].Text, "本地文件内容相同，已跳过下载：" + out);
  EXPECT_EQ(skips[0].OutputPath, out);
  EXPECT_EQ(skips[0].FilesSkipped, 1);
  // Done reports the full size of 1000 as if it had been downloaded, and the completion message
  // still follows.
  EXPECT_EQ(skips[0].Done, 1000);
  EXPECT_EQ(eventsOf(EventKind::Message).back().Text, "下载完成：" + out);
  // None of the side files of a run (part, record, record lock) was made for a skipped download.
  for (const char* suffix : {".kestil-vo.part", ".kestil-vo.json", ".kestil-vo.json.lock"}) {
    EXPECT_FALSE(exists(out + suffix)) << suffix;
  }
  // No GET on any path, so not one byte was fetched.
  EXPECT_EQ(count("GET", "/"), 0u);
  // Only the completion receipt: nothing was requested.
  auto receipts = received("/api/share/receipt");
  ASSERT_EQ(receipts.size(), 1u);
}

TEST_F(DownloadTarget, DifferentFileIsNeverOverwritten) {
  const std::string bytes = patternBytes(1000, 4);
  auto f = seed(bytes, "name=report.final.txt");
  const std::string id = f["id"];
  // With a download folder set, an empty target means saving under the server-given name inside
  // it.
  engine.setDownloadDir(dir());
  const std::string named = dir() + "/report.final.txt";
  spit(named, "mine");

  // An explicit target is refused.
  auto st = download(f["url"], named);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "目标文件已存在且内容不同，请选择另一个名称：" + named);

  // A server-given name steps aside to "stem (ID).ext".
  ASSERT_TRUE(download(f["url"], ""));
  const std::string aside = dir() + "/report.final (" + id + ").txt";
  EXPECT_EQ(slurp(aside), bytes);
  EXPECT_EQ(slurp(named), "mine");

  // Both taken by other content: refused.
  spit(aside, "also mine");
  st = download(f["url"], "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "目标文件已存在且内容不同，请选择另一个名称：" + aside);
  EXPECT_EQ(slurp(aside), "also mine");
}

TEST_F(DownloadTarget, ServerNamesAreMadeSafeAndBareIDsUseTheCurrentServer) {
  engine.setDownloadDir(dir());
  // Each row pairs a server-given name with the name expected on disk. A leading dot gains a "_"
  // and each "/" becomes "_", so "../../escape.txt" is saved as "_.._.._escape.txt". The name
  // "con.txt" also gains a "_". An empty `saved` means the header is dropped and the file falls
  // back to "<ID>.bin".
  struct Row {
    std::string name, saved;  // saved empty: "<ID>.bin"
  } rows[] = {
      {"../../escape.txt", "_.._.._escape.txt"},
      {".bash_aliases", "_.bash_aliases"},
      {"con.txt", "_con.txt"},
      {"报告.txt", "报告.txt"},
      {"no-header.txt", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Clears the previous row's header drop so it reaches only the row that asks for it.
    server->clearFaults();
    if (r.saved.empty()) {
      ASSERT_GE(server->addFault({{"path", "/d/*"}, {"method", "HEAD"}, {"dropHeader", "Content-Disposition"}}), 0);
    }
    // The pattern argument follows the name's length so the rows' contents differ.
    const std::string bytes = patternBytes(50, static_cast<uint32_t>(r.name.size()));
    auto f = seed(bytes, "name=" + base::escapeQueryComponent(r.name));
    std::string id = f["id"];
    // Passing the bare ID rather than a link makes the engine resolve it against its current
    // server.
    ASSERT_TRUE(engine.Download(base::Context(), id, ""));
    std::string saved = dir() + "/" + (r.saved.empty() ? id + ".bin" : r.saved);
    EXPECT_EQ(slurp(saved), bytes);
    EXPECT_EQ(eventsOf(EventKind::Message).back().OutputPath, saved);
  }
  // Nothing landed outside the download folder despite the "../" in the first row's name.
  EXPECT_FALSE(exists(home.root() + "/escape.txt"));
}

TEST_F(DownloadTarget, RecordOfAnotherVersionIsRefusedAndLeftAlone) {
  auto f = seed(patternBytes(1000, 5));
  const std::string out = dir() + "/v.bin";
  DownloadState old;
  old.URL = f["url"];
  // An ETag the server does not hold, so the record describes another version of the file.
  old.ETag = "\"an-older-version\"";
  old.Size = 1000;
  testsupport::spit(out + ".kestil-vo.json", old.write());
  const std::string before = slurp(out + ".kestil-vo.json");
  auto st = download(f["url"], out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "下载链接或文件已变化。请保留原进度，选择新的保存名称");
  // The refused record is left byte for byte as it was, with no part file made and nothing
  // fetched.
  EXPECT_EQ(slurp(out + ".kestil-vo.json"), before);
  EXPECT_FALSE(exists(out + ".kestil-vo.part"));
  EXPECT_EQ(count("GET", "/"), 0u);
}

// A run writes its record before its part file, so a part file without a
// record is not ours: it is never emptied or moved onto the target, and the
// message says what to do.
TEST_F(DownloadTarget, APartFileWithoutItsRecordIsNotOurs) {
  const std::string bytes = patternBytes(1000, 6);
  auto f = seed(bytes);
  const std::string out = dir() + "/left.bin";
  // A part file with no record beside it, as if the user had put it there.
  spit(out + ".kestil-vo.part", "the user's own");
  auto st = download(f["url"], out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "下载的进度文件名已被一个不是本次下载写入的文件占用，已保留原样；请移走或改名后重试：" + out +
                ".kestil-vo.part");
  EXPECT_EQ(slurp(out + ".kestil-vo.part"), "the user's own");
  EXPECT_FALSE(exists(out));
  EXPECT_FALSE(exists(out + ".kestil-vo.json"));

  // Once the stray part file is gone, the same download succeeds and removes its own part and
  // record.
  std::filesystem::remove(out + ".kestil-vo.part");
  st = download(f["url"], out);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(slurp(out), bytes);
  EXPECT_FALSE(exists(out + ".kestil-vo.part"));
  EXPECT_FALSE(exists(out + ".kestil-vo.json"));
}

TEST_F(DownloadTarget, EnvelopesAndFolderLinksAreRefusedBeforeAnythingIsWritten) {
  // The seed marks the file as an encrypted envelope; no answer is queued, so the decryption
  // prompt reads end of input.
  auto f = seed(patternBytes(100, 7), "name=sealed.kestil&clientEncryption=password-v1");
  const std::string out = dir() + "/sealed.bin";
  auto st = download(f["url"], out);
  ASSERT_FALSE(st);
  // No answer to the decryption password prompt.
  EXPECT_EQ(st.error().message(), "EOF");
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{{"输入文件解密密码", true}}));
  // The failure comes before a record lock is taken.
  EXPECT_FALSE(exists(out + ".kestil-vo.json.lock"));

  // A folder link whose site does not exist ends with the server's answer,
  // before the folder is made.
  st = download(api + "/sites/st_abcdef", dir() + "/site");
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().api(), nullptr);
  EXPECT_EQ(st.error().api()->status, 404);
  EXPECT_FALSE(exists(dir() + "/site"));

  // Input that is neither a link nor an ID is refused with a prompt for a full link or file ID.
  st = download("not a link", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "请输入完整的 Kestil 下载链接或文件 ID");
}

// Recorded chunks that pass their own hashes but make a different whole file
// (a disk that returned other bytes, say) fail the whole-file check; the next
// attempt starts over instead of failing the same way for ever.
TEST_F(DownloadTarget, AFailedWholeFileCheckStartsOverNextTime) {
  const std::string bytes = patternBytes(1000, 8);
  auto f = seed(bytes);
  const std::string out = dir() + "/whole.bin";
  // Same length as the real file but different bytes, standing in for a part file whose content
  // went wrong.
  const std::string other(1000, 'x');
  spit(out + ".kestil-vo.part", other);
  // The record's whole-file digest is that of the real bytes, while chunk "0" records the hash of
  // `other`. Since 1000 bytes fit in one chunk, the chunk check passes and only the whole-file
  // check fails.
  const std::string hex = base::hexEncode(base::bytesOf(base::sha256(bytes)));
  nlohmann::json record = {{"URL", f["url"]},
                           {"ETag", f["etag"]},
                           {"Digest", hex},
                           {"Size", 1000},
                           {"ChunkSize", client::kChunkSize},
                           {"Done", {{"0", base::hexEncode(base::bytesOf(base::sha256(other)))}}}};
  spit(out + ".kestil-vo.json", record.dump());

  auto st = download(f["url"], out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "整文件 SHA-256 校验不通过，保留进度文件以便检查；再次下载将重新开始");
  // The failed attempt keeps the part file for inspection and does not write the target.
  EXPECT_EQ(slurp(out + ".kestil-vo.part"), other);
  EXPECT_FALSE(exists(out));

  // The second attempt starts over rather than reusing the mismatched part, and succeeds.
  st = download(f["url"], out);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(slurp(out), bytes);
}
