// Downloads against the reference service: both fetch strategies, the storage
// fallbacks and every range answer that must be refused.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "download_support.h"

using namespace kestil;
using namespace kestil::client;
using namespace kestil::testsupport;

namespace {
// C is the chunk size the ranges below are cut at: a file of 2 * C + 1000 bytes is two full chunks
// and a last chunk of 1000 bytes.
constexpr int64_t C = kChunkSize;
}

class DownloadFetch : public DownloadTest {};

TEST_F(DownloadFetch, ParallelFromStorageWritesEveryChunkOnceAndCleansUp) {
  const std::string bytes = patternBytes(2 * C + 1000, 1);
  auto f = seed(bytes);
  const std::string out = dir() + "/copy.bin";
  ASSERT_TRUE(download(f["url"], out));
  EXPECT_EQ(slurp(out), bytes);
  // After a finished download only the output file is left; the part file, the record and the
  // record's lock are all removed.
  EXPECT_FALSE(exists(out + ".kestil-vo.part"));
  EXPECT_FALSE(exists(out + ".kestil-vo.json"));
  EXPECT_FALSE(exists(out + ".kestil-vo.json.lock"));

  // The three storage ranges cover the file exactly once, with no overlap, and none of the data
  // comes through the server.
  EXPECT_EQ(ranges("/o/", "storage"),
            (std::vector<std::string>{rangeOf(0, C - 1), rangeOf(C, 2 * C - 1), rangeOf(2 * C, 2 * C + 999)}));
  EXPECT_EQ(count("GET", "/d/"), 0u);
  // Storage requests carry no API key, and each one names the announced etag in If-Range, so a
  // changed object cannot be mixed into the file.
  for (const auto& r : received("/o/", "storage")) {
    EXPECT_FALSE(headerOf(r, "X-API-Key"));
    EXPECT_EQ(headerOf(r, "If-Range"), f["etag"].get<std::string>());
  }
  // The only request to the server's download path is the probe, which asks for direct mode; every
  // data byte came from storage.
  auto probes = received("/d/");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(headerOf(probes[0], "Kestil-Download-Mode"), "direct");
  EXPECT_EQ(count("POST", "/api/share/receipt"), 2u);

  EXPECT_TRUE(saw("下载并行：3"));
  EXPECT_TRUE(saw("保存到：" + out));
  EXPECT_TRUE(saw("正在校验下载文件…"));
  auto done = eventsOf(EventKind::Message).back();
  EXPECT_EQ(done.Text, "下载完成：" + out);
  EXPECT_EQ(done.OutputPath, out);
  auto progress = eventsOf(EventKind::Progress);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().Done, 2 * C + 1000);
  // Progress never passes the total at any point, not only at the end.
  for (const auto& p : progress) EXPECT_LE(p.Done, p.Total);
}

TEST_F(DownloadFetch, SingleStreamWhenTheServerDoesNotDeclareParallelSafety) {
  ASSERT_EQ(server->setFlags({{"parallelRanges", false}, {"downloadDirect", false}}), "");
  // C + 1 bytes is two chunks, yet a single stream asks once for everything, so the one range is
  // 0..C.
  const std::string bytes = patternBytes(C + 1, 2);
  auto f = seed(bytes);
  const std::string out = dir() + "/one.bin";
  ASSERT_TRUE(download(f["url"], out));
  EXPECT_EQ(slurp(out), bytes);
  EXPECT_EQ(ranges("/d/"), std::vector<std::string>{rangeOf(0, C)});
  // Only GETs are checked; each GET sent through the server asks for proxy mode.
  for (const auto& r : received("/d/"))
    if (r["method"] == "GET") {
      EXPECT_EQ(headerOf(r, "Kestil-Download-Mode"), "proxy");
    }
  EXPECT_TRUE(saw("当前服务器未声明此链接可安全并行，将使用单连接下载并保存续传进度。"));
}

TEST_F(DownloadFetch, ExpiredAddressIsRefreshedOnceThenTheServerServes) {
  const std::string bytes = patternBytes(1000, 3);
  auto f = seed(bytes);
  // One 403: the refresh hands out a new address and storage serves.
  ASSERT_GE(server->addFault({{"origin", "storage"}, {"path", "/o/*"}, {"status", 403}, {"times", 1}}), 0);
  const std::string out = dir() + "/a.bin";
  ASSERT_TRUE(download(f["url"], out));
  EXPECT_EQ(slurp(out), bytes);
  // Two HEADs are the probe and one refresh; the two storage GETs are the refused address and the
  // retry on the refreshed one.
  EXPECT_EQ(count("HEAD", "/d/"), 2u);
  EXPECT_EQ(count("GET", "/o/", "storage"), 2u);
  EXPECT_EQ(count("GET", "/d/"), 0u);
  // The second request is the refresh: it asks for direct mode again and sends no Range, since it
  // only fetches a new address.
  auto refresh = received("/d/")[1];
  EXPECT_EQ(headerOf(refresh, "Kestil-Download-Mode"), "direct");
  EXPECT_FALSE(headerOf(refresh, "Range"));

  // Every address already expired: one refresh, then through the server.
  server->clearRequests();
  // A TTL of zero makes every address already expired, so both storage tries fail and the file
  // comes from the server in one range.
  ASSERT_EQ(server->setFlags({{"directURLTTLSeconds", 0}}), "");
  const std::string out2 = dir() + "/b.bin";
  ASSERT_TRUE(download(f["url"], out2));
  EXPECT_EQ(slurp(out2), bytes);
  EXPECT_EQ(count("HEAD", "/d/"), 2u);
  EXPECT_EQ(count("GET", "/o/", "storage"), 2u);
  EXPECT_EQ(ranges("/d/"), std::vector<std::string>{rangeOf(0, 999)});
}

TEST_F(DownloadFetch, StorageTroubleFallsBackToTheServerWithoutAWord) {
  const std::string bytes = patternBytes(1000, 4);
  auto f = seed(bytes);
  // 404, 500 and a 200 carrying the whole file instead of a partial answer all fall back to one
  // server range, with no refresh (one HEAD) and only the usual messages.
  for (int status : {404, 500, 200}) {
    SCOPED_TRACE(status);
    server->clearFaults();
    server->clearRequests();
    // Cleared so the message check sees only this row's download.
    events.clear();
    nlohmann::json fault = {{"origin", "storage"}, {"path", "/o/*"}};
    if (status == 200) {
      fault["fullInsteadOfPartial"] = true;
    } else {
      fault["status"] = status;
    }
    ASSERT_GE(server->addFault(fault), 0);
    const std::string out = dir() + "/s" + std::to_string(status) + ".bin";
    ASSERT_TRUE(download(f["url"], out));
    EXPECT_EQ(slurp(out), bytes);
    EXPECT_EQ(ranges("/d/"), std::vector<std::string>{rangeOf(0, 999)});
    EXPECT_EQ(count("HEAD", "/d/"), 1u);
    for (const auto& e : eventsOf(EventKind::Message)) EXPECT_TRUE(e.Text.starts_with("保存到：") || e.Text.starts_with("下载完成："));
  }
}

TEST_F(DownloadFetch, UnsafeDirectAddressIsNotRetriedThroughTheServer) {
  auto f = seed(patternBytes(1000, 5));
  // The storage origin announced differs from the address: refused, no fallback.
  ASSERT_GE(server->addFault({{"path", "/d/*"}, {"method", "HEAD"}, {"dropHeader", "Kestil-Storage-Origin"}}), 0);
  const std::string out = dir() + "/u.bin";
  auto st = download(f["url"], out);
  ASSERT_FALSE(st);
  // The error is the unsafe-address kind, the server is never asked for the bytes, and the part
  // file made before fetching stays.
  EXPECT_TRUE(st.error().is(base::ErrorKind::UnsafeStorageURL));
  EXPECT_EQ(count("GET", "/d/"), 0u);
  EXPECT_TRUE(exists(out + ".kestil-vo.part"));
}

TEST_F(DownloadFetch, RefusedRangeAnswersKeepProgressAndWriteNothing) {
  // Through the server, so every fault reaches the range check itself.
  ASSERT_EQ(server->setFlags({{"downloadDirect", false}}), "");
  const std::string bytes = patternBytes(1000, 6);
  auto f = seed(bytes);
  const std::string etag = f["etag"];
  struct Row {
    nlohmann::json fault;
    const char* text;  // empty: only that it fails
    bool bodyUsed = false;  // the answer was accepted and its body cut short
  } rows[] = {
      {{{"fullInsteadOfPartial", true}}, "服务器没有返回所请求的范围，已保留进度"},
      {{{"contentRange", "bytes 0-999 /1000"}}, "下载文件标识或范围发生变化，已停止"},
      {{{"contentRange", "bytes  0-999/1000"}}, "下载文件标识或范围发生变化，已停止"},
      {{{"contentRange", "bytes 0-999/*"}}, "下载文件标识或范围发生变化，已停止"},
      {{{"etag", "\"other\""}}, "下载文件标识或范围发生变化，已停止"},
      {{{"status", 503}, {"body", R"({"message":"稍后再试","code":"busy"})"}}, "稍后再试（HTTP 503，busy）"},
      // Last: the rows share the part file, and this one may leave bytes there.
      {{{"closeAfterBytes", 999}}, "", true},
  };
  // Every row writes to the same output, so each row resumes from the part file and record the row
  // before it left.
  const std::string out = dir() + "/r.bin";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fault.dump());
    server->clearFaults();
    nlohmann::json fault = r.fault;
    fault["path"] = "/d/*";
    fault["method"] = "GET";
    ASSERT_GE(server->addFault(fault), 0);
    auto st = download(f["url"], out);
    ASSERT_FALSE(st);
    if (*r.text) {
      EXPECT_EQ(st.error().message(), r.text);
    }
    EXPECT_FALSE(exists(out));
    // A body cut short may have left some of its bytes in the part file, but
    // no record lists them.
    const std::string part = slurp(out + ".kestil-vo.part");
    // The part file has the full size of 1000 bytes whatever the fault.
    EXPECT_EQ(part.size(), 1000u);
    if (!r.bodyUsed) {
      // Rows whose answer was refused before its body was used leave only zero bytes.
      EXPECT_EQ(part, std::string(1000, '\0'));
    }
    auto record = nlohmann::json::parse(slurp(out + ".kestil-vo.json"));
    // No chunk is recorded and the record keeps the etag, so the clean download after the loop can
    // still use the part file.
    EXPECT_TRUE(record["Done"].empty());
    EXPECT_EQ(record["ETag"], etag);
  }
  server->clearFaults();
  ASSERT_TRUE(download(f["url"], out));
  EXPECT_EQ(slurp(out), bytes);
}

TEST_F(DownloadFetch, ZeroByteFileNeedsNoRangeRequest) {
  auto f = seed("");
  const std::string out = dir() + "/empty.bin";
  ASSERT_TRUE(download(f["url"], out));
  EXPECT_TRUE(exists(out));
  EXPECT_EQ(slurp(out), "");
  // With nothing to fetch, neither the server nor storage gets a range request.
  EXPECT_EQ(count("GET", "/d/"), 0u);
  EXPECT_EQ(count("GET", "/o/", "storage"), 0u);
}

TEST_F(DownloadFetch, WithoutReprDigestThereIsNoWholeCheckAndNoIdenticalMatch) {
  const std::string bytes = patternBytes(1000, 7);
  auto f = seed(bytes);
  ASSERT_GE(server->addFault({{"path", "/d/*"}, {"method", "HEAD"}, {"dropHeader", "Repr-Digest"}}), 0);
  const std::string out = dir() + "/nd.bin";
  ASSERT_TRUE(download(f["url"], out));
  EXPECT_EQ(slurp(out), bytes);
  // Without Repr-Digest the whole-file check is skipped, and so an existing file cannot be shown
  // identical to the download.
  EXPECT_FALSE(saw("正在校验下载文件…"));
  auto st = download(f["url"], out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "目标文件已存在且内容不同，请选择另一个名称：" + out);
}

TEST_F(DownloadFetch, SingleStreamResumesAtTheFirstMissingChunkAndCountsOnce) {
  ASSERT_EQ(server->setFlags({{"parallelRanges", false}, {"downloadDirect", false}}), "");
  // 3 * C + 10 bytes is three full chunks and a last chunk of 10 bytes.
  const int64_t size = 3 * C + 10;
  const std::string bytes = patternBytes(size, 8);
  auto f = seed(bytes);
  const std::string out = dir() + "/resume.bin";
  // Chunks 0 and 2 are on disk and recorded; chunk 1 is missing.
  std::string part(size, '\0');
  part.replace(0, C, bytes.substr(0, C));
  part.replace(2 * C, C, bytes.substr(2 * C, C));
  testsupport::spit(out + ".kestil-vo.part", part);
  auto hash = [&](int64_t i) {
    return base::hexEncode(base::bytesOf(base::sha256(std::string_view(bytes).substr(i * C, C))));
  };
  DownloadState s;
  s.URL = f["url"];
  s.ETag = f["etag"];
  s.Digest = base::hexEncode(base::bytesOf(base::sha256(bytes)));
  s.Size = size;
  s.Done = {{0, hash(0)}, {2, hash(2)}};
  testsupport::spit(out + ".kestil-vo.json", s.write());

  ASSERT_TRUE(download(f["url"], out));
  EXPECT_EQ(slurp(out), bytes);
  // One stream runs from the first missing chunk to the end, so recorded chunk 2 is sent again as
  // part of that range.
  EXPECT_EQ(ranges("/d/"), std::vector<std::string>{rangeOf(C, size - 1)});
  auto progress = eventsOf(EventKind::Progress);
  ASSERT_GE(progress.size(), 3u);
  // The first progress event already counts the 2 * C recorded bytes, and since the last one
  // equals size, chunk 2 is not counted twice.
  EXPECT_EQ(progress.front().Done, 2 * C);
  for (const auto& p : progress) EXPECT_LE(p.Done, size);
  EXPECT_EQ(progress.back().Done, size);
}

TEST_F(DownloadFetch, DamagedRecordedChunkIsFetchedAgain) {
  ASSERT_EQ(server->setFlags({{"downloadDirect", false}}), "");
  editProfile([](Profile& p) { p.Parallel = 1; });
  const int64_t size = 2 * C + 10;
  const std::string bytes = patternBytes(size, 9);
  auto f = seed(bytes);
  const std::string out = dir() + "/damaged.bin";
  // The third range request fails: chunks 0 and 1 are recorded.
  ASSERT_GE(server->addFault({{"path", "/d/*"}, {"method", "GET"}, {"nth", 3}, {"status", 500}}), 0);
  ASSERT_FALSE(download(f["url"], out));
  auto record = nlohmann::json::parse(slurp(out + ".kestil-vo.json"));
  ASSERT_EQ(record["Done"].size(), 2u);
  {
    std::fstream part(out + ".kestil-vo.part", std::ios::in | std::ios::out | std::ios::binary);
    // Flipping byte 5 puts a wrong byte into recorded chunk 0, so it no longer matches its
    // recorded hash.
    part.seekp(5);
    part.put(static_cast<char>(bytes[5] ^ 0x5a));
  }
  server->clearFaults();
  server->clearRequests();
  ASSERT_TRUE(download(f["url"], out));
  EXPECT_EQ(slurp(out), bytes);
  // Chunk 0 is fetched again because its hash fails, and chunk 2 because it was never recorded;
  // chunk 1 still matches and is skipped.
  EXPECT_EQ(ranges("/d/"), (std::vector<std::string>{rangeOf(0, C - 1), rangeOf(2 * C, size - 1)}));
}

// A chunk that arrives with every header right but other bytes passes its own
// hash (taken over what arrived); the whole-file digest, worked out while the
// download runs, still tells, and nothing is put in place.
TEST_F(DownloadFetch, BytesThatDoNotMakeTheAnnouncedFileFailTheWholeCheck) {
  // One connection at a time, so the second storage GET is the request for chunk 1, the range
  // C..size-1 that the fault answers with other bytes.
  editProfile([](Profile& p) { p.Parallel = 1; });
  const int64_t size = C + 1000;
  const std::string bytes = patternBytes(size, 10);
  auto f = seed(bytes);
  const std::string other(1000, 'x');
  ASSERT_GE(server->addFault({{"origin", "storage"},
                              {"path", "/o/*"},
                              {"method", "GET"},
                              {"nth", 2},
                              {"status", 206},
                              {"body", other},
                              {"contentRange", "bytes " + std::to_string(C) + "-" + std::to_string(size - 1) + "/" +
                                                   std::to_string(size)},
                              {"etag", f["etag"]}}),
            0);
  const std::string out = dir() + "/other.bin";
  auto st = download(f["url"], out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "整文件 SHA-256 校验不通过，保留进度文件以便检查；再次下载将重新开始");
  EXPECT_TRUE(saw("正在校验下载文件…"));
  EXPECT_FALSE(exists(out));
  // The part file keeps the wrong bytes for inspection, after the correct chunk 0.
  EXPECT_EQ(slurp(out + ".kestil-vo.part"), bytes.substr(0, C) + other);

  server->clearFaults();
  // The next download starts over, as the message says, and ends with the right bytes.
  ASSERT_TRUE(download(f["url"], out));
  EXPECT_EQ(slurp(out), bytes);
}
