#include <gtest/gtest.h>

#include "clientinstall/options.h"

using namespace kestil::clientinstall;

TEST(SetupOptions, Forms) {
  struct Row {
    std::vector<std::string> args;
    SetupOptions want;
  } rows[] = {
      {{}, {}},
      {{"--silent"}, {.silent = true}},
      {{"-silent=false"}, {.silent = false}},
      {{"--update=true", "-restart"}, {.update = true, .restart = true}},
      {{"--wait-pid", "1234"}, {.waitPid = 1234}},
      {{"-wait-pid=77", "--language=en"}, {.language = "en", .waitPid = 77}},
      {{"--dir", "/opt/x y", "--no-integrate"}, {.noIntegrate = true, .dir = "/opt/x y"}},
      {{"--uninstall", "stop-here", "--silent"}, {.uninstall = true}},
      {{"--", "--silent"}, {}},
      {{"-h"}, {.help = true}},
      {{"--silent", "--help", "--bogus"}, {.silent = true, .help = true}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    auto got = parseSetupOptions(r.args);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->silent, r.want.silent);
    EXPECT_EQ(got->language, r.want.language);
    EXPECT_EQ(got->update, r.want.update);
    EXPECT_EQ(got->waitPid, r.want.waitPid);
    EXPECT_EQ(got->restart, r.want.restart);
    EXPECT_EQ(got->uninstall, r.want.uninstall);
    EXPECT_EQ(got->noIntegrate, r.want.noIntegrate);
    EXPECT_EQ(got->dir, r.want.dir);
    EXPECT_EQ(got->help, r.want.help);
  }
}

TEST(SetupOptions, Errors) {
  std::vector<std::vector<std::string>> rows = {
      {"--bogus"}, {"--wait-pid"}, {"--wait-pid", "x1"}, {"--wait-pid=-1"}, {"--wait-pid=99999999999"},
      {"--silent=yes"}, {"--dir"}, {"---silent"},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_FALSE(parseSetupOptions(args));
  }
  std::string usage = setupUsage();
  for (const char* help : {"静默安装", "zh-CN / en", "应用内更新", "等待旧窗口退出", "安装完成后启动客户端", "卸载",
                           "仅解压程序，不创建快捷方式和注册卸载信息", "安装目录"}) {
    EXPECT_NE(usage.find(help), std::string::npos) << help;
  }
}
