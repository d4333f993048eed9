// The console as a new user reads it, to a file and to a terminal: a command
// ends with its own last line, a transfer that moves nothing shows no
// progress, and the share text sits under its introduction.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "publish_support.h"

using namespace kestil;
using namespace kestil::testsupport;

namespace {

// A pseudo-terminal the program writes to as to a person's terminal.
struct Terminal {
  int master = -1;
  std::string slave;
  Terminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) slave = ::ptsname(master);
  }
  ~Terminal() {
    if (master >= 0) ::close(master);
  }
  // Everything the screen got until the program ended.
  std::string readUntilExit(pid_t pid, int& status) {
    std::string out;
    bool ended = false;
    for (int round = 0; round < 6000; ++round) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
          out.append(buf, static_cast<size_t>(n));
          continue;
        }
      }
      if (ended) break;
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    return out;
  }
};

}  // namespace

class ConsoleClean : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    edit([this](client::Config& c) {
      c.Language = "zh-CN";
      c.Server = api;
    });
  }

  // Runs the program to its end, to a file or to a terminal; the answer is
  // what it wrote.
  std::string console(const std::vector<std::string>& args, bool terminal) {
    int status = -1;
    std::string out;
    if (terminal) {
      Terminal t;
      EXPECT_FALSE(t.slave.empty());
      pid_t pid = startProgram(KESTIL_DESKTOP_BIN, args, t.slave, t.slave);
      EXPECT_GT(pid, 0);
      out = t.readUntilExit(pid, status);
    } else {
      const std::string log = home.root() + "/console-" + std::to_string(++runs_) + ".log";
      pid_t pid = startProgram(KESTIL_DESKTOP_BIN, args, log);
      EXPECT_GT(pid, 0);
      status = waitExit(pid, std::chrono::seconds(60));
      out = base::readFile(log).value_or("");
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
    return out;
  }

  // The output ends with the line that starts with `last`, and a line break.
  static void endsWith(std::string out, const std::string& last) {
    // A terminal turns each "\n" into "\r\n".
    out = std::regex_replace(out, std::regex("\r\n"), "\n");
    ASSERT_TRUE(out.ends_with("\n")) << out;
    const size_t start = out.rfind('\n', out.size() - 2) + 1;
    const std::string line = out.substr(start);
    EXPECT_TRUE(line.starts_with(last)) << "last line: " << line << "\nall:\n" << out;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }

 private:
  int runs_ = 0;
};

TEST_F(ConsoleClean, EveryCommandEndsWithItsOwnLastLine) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "file");
    // A file of its own each time: the second would be skipped otherwise.
    const std::string file = home.root() + (terminal ? "/report-t.bin" : "/report-f.bin");
    spit(file, patternBytes(3 * 1024 * 1024, terminal ? 3 : 4));
    const std::string up = console({"upload", file}, terminal);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(up, m, std::regex("(http://[^\\s]+/d/[A-Za-z0-9_-]+)"))) << up;
    const std::string link = m[1];
    // The introduction is followed by the text it introduces.
    EXPECT_TRUE(std::regex_search(up, std::regex("发给接收方：\r?\n我通过 Kestil 分享了"))) << up;
    endsWith(up, "上传完成：");

    // Again: the same file is skipped, without a progress line.
    const std::string again = console({"upload", file}, terminal);
    EXPECT_EQ(again.find("进度"), std::string::npos) << again;
    EXPECT_EQ(again.find("0.0 / 0.0 MB"), std::string::npos) << again;

    const std::string out = home.root() + (terminal ? "/got-t.bin" : "/got-f.bin");
    const std::string down = console({"download", link, "-o", out}, terminal);
    endsWith(down, "Kestil > 下载完成：" + out);
    EXPECT_EQ(down.find("正在确认完成", down.find("下载完成")), std::string::npos) << down;

    // The same download again moves nothing and shows no progress.
    const std::string skipped = console({"download", link, "-o", out}, terminal);
    EXPECT_EQ(skipped.find("进度"), std::string::npos) << skipped;
    endsWith(skipped, "Kestil > 下载完成：" + out);
  }
}
