// A real kestil-desktop process killed with SIGKILL in the middle of a
// download: the next run must finish with identical bytes and fetch only the
// chunks the record did not list.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <set>

#include "download_support.h"

using namespace kestil;
using namespace kestil::client;
using namespace kestil::testsupport;

namespace {

pid_t startDownload(const std::string& link, const std::string& out, const std::string& log) {
  return kestil::testsupport::startProgram(KESTIL_DESKTOP_BIN, {"download", link, "-o", out}, log);
}

std::set<int64_t> recordedChunks(const std::string& record) {
  std::set<int64_t> out;
  auto j = nlohmann::json::parse(slurp(record), nullptr, false);
  if (j.is_discarded() || !j.contains("Done")) return out;
  for (auto it = j["Done"].begin(); it != j["Done"].end(); ++it) out.insert(std::stoll(it.key()));
  return out;
}

}  // namespace

class DownloadCrash : public DownloadTest {};

TEST_F(DownloadCrash, KilledProcessResumesWithOnlyTheUnrecordedChunks) {
  constexpr int64_t C = kChunkSize;
  const int64_t size = 3 * C + 10;  // four chunks, one more than the workers
  const std::string bytes = patternBytes(size, 42);
  auto f = seed(bytes);
  const std::string out = dir() + "/crash.bin";
  const std::string record = out + ".kestil-vo.json";
  const std::string log = home.root() + "/child.log";
  // Every storage read waits before answering, so the fourth chunk cannot
  // arrive before the first recorded ones are seen.
  ASSERT_GE(server->addFault({{"origin", "storage"}, {"path", "/o/*"}, {"delayMs", 600}}), 0);

  pid_t pid = startDownload(f["url"], out, log);
  ASSERT_GT(pid, 0);
  bool someRecorded = waitUntil([&] { return !recordedChunks(record).empty(); });
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(someRecorded) << slurp(log);
  ASSERT_TRUE(WIFSIGNALED(status));

  const std::set<int64_t> recorded = recordedChunks(record);
  ASSERT_FALSE(recorded.empty());
  ASSERT_LT(recorded.size(), 4u) << "the download finished before the kill";
  EXPECT_FALSE(exists(out));
  EXPECT_TRUE(exists(out + ".kestil-vo.part"));

  server->clearFaults();
  server->clearRequests();
  pid = startDownload(f["url"], out, log);
  ASSERT_GT(pid, 0);
  status = waitExit(pid, std::chrono::seconds(60));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(log);
  EXPECT_EQ(slurp(out), bytes);
  EXPECT_FALSE(exists(record));

  std::vector<std::string> expected;
  for (int64_t i = 0; i < 4; ++i) {
    if (!recorded.contains(i)) expected.push_back(rangeOf(i * C, std::min(size, (i + 1) * C) - 1));
  }
  EXPECT_EQ(ranges("/o/", "storage"), expected);
}
