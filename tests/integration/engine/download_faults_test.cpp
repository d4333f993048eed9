// Downloads that meet trouble on the way: a storage connection that breaks
// off, a part file longer than the file, and the permissions the finished
// file ends up with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/crypto.h"
#include "download_support.h"

using namespace kestil;
using namespace kestil::client;
using namespace kestil::testsupport;

namespace {
constexpr int64_t C = kChunkSize;

std::string hexSHA256(std::string_view bytes) { return base::hexEncode(base::bytesOf(base::sha256(bytes))); }
}  // namespace

class DownloadFaults : public DownloadTest {};

TEST_F(DownloadFaults, BrokenStorageConnectionIsTriedAgainFromACleanBuffer) {
  fastWaits = true;
  // Every chunk, the short last one included, is longer than the cut, so
  // whichever request reaches the storage first is the one that breaks.
  const std::string bytes = patternBytes(2 * C + 5000, 11);
  auto f = seed(bytes);
  ASSERT_GE(server->addFault({{"origin", "storage"}, {"path", "/o/*"}, {"closeAfterBytes", 1000}, {"times", 1}}), 0);
  const std::string out = dir() + "/retried.bin";
  ASSERT_TRUE(download(f["url"], out));
  EXPECT_EQ(slurp(out), bytes);
  EXPECT_EQ(count("GET", "/o/", "storage"), 4u);
  EXPECT_EQ(count("GET", "/d/"), 0u);
  EXPECT_EQ(waits, std::vector<int64_t>{1});
  // Counted once, however many tries it took.
  EXPECT_EQ(eventsOf(EventKind::Progress).back().Done, 2 * C + 5000);
}

TEST_F(DownloadFaults, ConnectionThatKeepsBreakingNamesTheBreakAndKeepsProgress) {
  fastWaits = true;
  const std::string bytes = patternBytes(5000, 12);
  auto f = seed(bytes);
  ASSERT_GE(server->addFault({{"origin", "storage"}, {"path", "/o/*"}, {"closeAfterBytes", 1000}}), 0);
  const std::string out = dir() + "/broken.bin";
  auto st = download(f["url"], out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "下载数据不完整：连接提前结束");
  EXPECT_EQ(count("GET", "/o/", "storage"), static_cast<size_t>(kChunkAttempts));
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(exists(out + ".kestil-vo.part"));
  EXPECT_TRUE(exists(out + ".kestil-vo.json"));

  server->clearFaults();
  ASSERT_TRUE(download(f["url"], out));
  EXPECT_EQ(slurp(out), bytes);
}

// A resumed part file with bytes past the end, every chunk recorded: the
// finished file has exactly the announced size, with or without a digest.
TEST_F(DownloadFaults, PartFileLongerThanTheFileIsCutToSize) {
  struct Row {
    const char* name;
    bool digest;
  };
  for (const Row& row : {Row{"without digest", false}, Row{"with digest", true}}) {
    SCOPED_TRACE(row.name);
    server->clearFaults();
    if (!row.digest) {
      ASSERT_GE(server->addFault({{"path", "/d/*"}, {"method", "HEAD"}, {"dropHeader", "Repr-Digest"}}), 0);
    }
    const std::string bytes = patternBytes(C + 10, row.digest ? 13 : 14);
    auto f = seed(bytes);
    const std::string out = dir() + "/" + row.name + ".bin";
    spit(out + ".kestil-vo.part", bytes + std::string(16, 'X'));
    DownloadState s;
    s.URL = f["url"];
    s.ETag = f["etag"];
    s.Digest = row.digest ? hexSHA256(bytes) : "";
    s.Size = C + 10;
    s.Done = {{0, hexSHA256(bytes.substr(0, C))}, {1, hexSHA256(bytes.substr(C))}};
    spit(out + ".kestil-vo.json", s.write());

    ASSERT_TRUE(download(f["url"], out));
    EXPECT_EQ(slurp(out).size(), bytes.size());
    EXPECT_EQ(slurp(out), bytes);
  }
}

TEST_F(DownloadFaults, FinishedFilesFollowTheUmask) {
  const std::string bytes = patternBytes(3000, 15);
  auto f = seed(bytes);
  struct Row {
    mode_t mask;
    mode_t mode;
  };
  const mode_t before = ::umask(022);
  for (const Row& row : {Row{022, 0644}, Row{077, 0600}, Row{002, 0664}}) {
    SCOPED_TRACE(row.mask);
    ::umask(row.mask);
    const std::string out = dir() + "/mode-" + std::to_string(row.mask) + ".bin";
    auto st = download(f["url"], out);
    ASSERT_TRUE(st) << st.error().message();
    struct stat info {};
    ASSERT_EQ(::stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, row.mode);
  }
  ::umask(before);
}
