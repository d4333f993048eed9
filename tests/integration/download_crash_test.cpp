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

extern char** environ;

using namespace kestil;
using namespace kestil::client;
using kestil::testsupport::DownloadTest;
using kestil::testsupport::exists;
using kestil::testsupport::patternBytes;
using kestil::testsupport::slurp;
using kestil::testsupport::waitUntil;

namespace {

// The console program with the test's own configuration folder and home
// (TempHome put them into this process's environment, which the child inherits).
pid_t startDownload(const std::string& link, const std::string& out, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> args = {KESTIL_DESKTOP_BIN, "download", link, "-o", out};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, KESTIL_DESKTOP_BIN, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The exit status once the child has ended within the bound, else -1.
int waitExit(pid_t pid, std::chrono::milliseconds bound) {
  int status = 0;
  bool ended = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, bound);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return status;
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
