// The console as a new user meets it: "upload DIR" prints a folder link, and
// "download LINK -o DIR" brings the tree back, then skips every file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>

#include "publish_support.h"

using namespace kestil;
using namespace kestil::testsupport;

class ConsolePublish : public PublishTest {
 protected:
  // Runs the console program to its end; the answer is its output.
  std::string console(const std::vector<std::string>& args, int expectedCode = 0) {
    const std::string log = home.root() + "/console-" + std::to_string(++runs_) + ".log";
    std::vector<std::string> all{"--server", api};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = startProgram(KESTIL_DESKTOP_BIN, all, log);
    EXPECT_GT(pid, 0);
    int status = waitExit(pid, std::chrono::seconds(60));
    std::string out = base::readFile(log).value_or("");
    EXPECT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), expectedCode) << out;
    return out;
  }

 private:
  int runs_ = 0;
};

TEST_F(ConsolePublish, AFolderGoesUpAsASiteAndComesBackByteForByte) {
  const Tree tree = {{"readme.txt", "hello"},
                     {"docs/guide.md", testsupport::patternBytes(70000, 5)},
                     {"docs/img/logo.png", testsupport::patternBytes(1234, 6)}};
  const std::string root = writeTree("project", tree);
  // The program reads config.json: it needs this server.
  edit([this](client::Config& c) {
    c.Language = "zh-CN";
    c.Server = api;
  });

  const std::string up = console({"upload", root});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(up, m, std::regex("目录发布完成：(http://[^\\s]+/sites/st_[A-Za-z0-9_-]+/)"))) << up;
  const std::string link = m[1];
  EXPECT_NE(up.find("正在发布目录 100%"), std::string::npos) << up;

  const std::string out = home.root() + "/received";
  const std::string down = console({"download", link, "-o", out});
  EXPECT_EQ(readTree(out), fingerprints(tree));
  EXPECT_NE(down.find("目录下载完成：" + out + "（3 个文件，跳过 0 个相同文件）"), std::string::npos) << down;
  EXPECT_NE(down.find("文件 3/3"), std::string::npos) << down;

  reset();
  const std::string again = console({"download", link, "-o", out});
  EXPECT_NE(again.find("目录下载完成：" + out + "（3 个文件，跳过 3 个相同文件）"), std::string::npos) << again;
  EXPECT_NE(again.find("文件 3/3  跳过 3"), std::string::npos) << again;
  EXPECT_EQ(received("/d/").size(), 0u);
}
