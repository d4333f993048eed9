/*
 * Checks the desktop window's command line and its usage text. It tests which argument lists ask
 * for usage rather than carrying a launch link, and which language the usage is written in: the
 * locale's, until a saved configuration names one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "client/text/language.h"
#include "clientwindow/window.h"
#include "env_var.h"
#include "temp_home.h"

using namespace kestil;

TEST(WindowUsage, HelpArgumentsAreNotLaunchLinks) {
  struct Row {
    std::vector<std::string> args;
    bool help;
  } rows[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"-help"}, true},
      {{"--h"}, true},
      {{}, false},
      {{"https://k.example/d/abcdef"}, false},
      {{"--helpme"}, false},
      // The window takes one argument; two are refused as a link would be.
      {{"--help", "https://k.example/d/abcdef"}, false},
  };
  // Both dash counts with help or h ask for usage; any other word, or a second argument, does not.
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    EXPECT_EQ(clientwindow::asksForUsage(r.args), r.help);
  }
}

TEST(WindowUsage, InTheSavedLanguage) {
  testsupport::TempHome home;
  // With no saved configuration, LC_ALL alone decides the language.
  testsupport::EnvVar locale("LC_ALL", "zh_CN.UTF-8");
  EXPECT_EQ(clientwindow::windowLanguage(), "zh-CN");
  std::string chinese = clientwindow::windowUsage("zh-CN");
  EXPECT_TRUE(chinese.starts_with("用法：kestil-desktop-window [下载链接]")) << chinese;

  ASSERT_TRUE(base::makeDirs(home.configDir()));
  // A saved language wins over the zh_CN locale still set above.
  ASSERT_TRUE(base::writeFileAtomic(home.configFile(), R"({"language":"en"})"));
  ASSERT_EQ(clientwindow::windowLanguage(), "en");
  std::string english = clientwindow::windowUsage(clientwindow::windowLanguage());
  EXPECT_TRUE(english.starts_with("Usage: kestil-desktop-window [DOWNLOAD-LINK]\n")) << english;
  EXPECT_NE(english.find("--help"), std::string::npos) << english;
  // A real usage, not the launch link's error.
  EXPECT_EQ(english.find(client::Translate("请输入有效的 Kestil 文件或目录下载链接", "en")), std::string::npos);
}
