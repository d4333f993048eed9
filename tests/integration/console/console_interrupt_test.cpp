// Ctrl+C at the console: the running upload stops at its next check, the task
// is recorded as paused, the program ends with code 1, and "resume" finishes
// the upload without sending again the parts that were already accepted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "base/files.h"
#include "client/core/task_history.h"
#include "devserver_fixture.h"
#include "process.h"

using namespace kestil;
using namespace kestil::testsupport;

class ConsoleInterrupt : public DevServerTest {
 protected:
  // Accepted relay parts by part number, counted from the request log.
  std::map<std::string, int> acceptedParts() {
    std::map<std::string, int> out;
    for (const auto& r : received("/api/upload/part/")) {
      if (r["method"] != "PUT" || r["status"] != 200) continue;
      std::string path = r["path"];
      ++out[path.substr(path.rfind('/') + 1)];
    }
    return out;
  }
};

TEST_F(ConsoleInterrupt, CtrlCPausesAndResumeSendsOnlyTheMissingParts) {
  ASSERT_EQ(server->setFlags({{"partSize", 65536}, {"directUpload", false}}), "");
  // Every part waits a little before it is answered, so the interrupt lands
  // while parts are still outstanding.
  ASSERT_GE(server->addFault({{"method", "PUT"}, {"path", "/api/upload/part/*"}, {"delayMs", 150}}), 0);
  // The program reads config.json: it needs this server and one connection.
  edit([this](client::Config& c) {
    c.Language = "zh-CN";
    c.Server = api;
    c.profileFor(api).Parallel = 1;
  });
  const std::string file = home.root() + "/big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 16 * 65536; ++i) out.put(static_cast<char>(i * 7 + i / 251));
  }
  // Written a minute ago, so the resume may trust the file's stamp.
  struct timespec ago = {::time(nullptr) - 60, 0};
  struct timespec times[2] = {ago, ago};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const std::string log = home.root() + "/console.log";

  pid_t pid = startProgram(KESTIL_DESKTOP_BIN, {"upload", file}, log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitUntil([&] { return acceptedParts().size() >= 2; })) << base::readFile(log).value_or("");
  ASSERT_EQ(kill(pid, SIGINT), 0);
  int status = waitExit(pid, std::chrono::seconds(20));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The user reads that the upload paused and how to go on, in the user's language.
  EXPECT_NE(base::readFile(log).value_or("").find("Kestil > 已暂停。输入“继续”可以恢复传输。"), std::string::npos)
      << base::readFile(log).value_or("");
  EXPECT_EQ(base::readFile(log).value_or("").find("context canceled"), std::string::npos);

  auto saved = client::LoadConfig();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->currentProfile().LastCommand, "upload " + file);
  auto tasks = client::LoadTaskHistory(home.configDir());
  ASSERT_TRUE(tasks);
  ASSERT_FALSE(tasks->empty());
  EXPECT_EQ(tasks->front().Status, "paused");
  EXPECT_EQ(tasks->front().Error, "");
  // A part whose body had fully arrived before the interrupt is still stored
  // once its delay passes; the resume asks for the status after that, or it
  // would rightly send that part again.
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& r : received("/api/upload/part/"))
      if (r["status"] == 0) return false;
    return true;
  }));
  auto before = acceptedParts();
  ASSERT_LT(before.size(), 16u);

  server->clearFaults();
  pid = startProgram(KESTIL_DESKTOP_BIN, {"resume"}, log);
  status = waitExit(pid, std::chrono::seconds(30));
  ASSERT_TRUE(WIFEXITED(status)) << base::readFile(log).value_or("");
  EXPECT_EQ(WEXITSTATUS(status), 0) << base::readFile(log).value_or("");

  auto after = acceptedParts();
  EXPECT_EQ(after.size(), 16u);
  for (const auto& [part, count] : after) EXPECT_EQ(count, 1) << "part " << part << " was accepted twice";
  tasks = client::LoadTaskHistory(home.configDir());
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->front().Status, "completed");
  EXPECT_EQ(client::LoadConfig()->currentProfile().LastCommand, "");
}
