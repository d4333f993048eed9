/*
 * Checks the setup program's command line. parseSetupOptions turns an argument list into
 * SetupOptions or an error, and setupUsage builds the help text. setupLanguage picks the language
 * for that text before any option is checked. The last test runs RunSetup end to end and captures
 * what it prints, so exit codes and the language of the usage are checked together.
 */
#include <gtest/gtest.h>

#include "clientinstall/options.h"
#include "clientinstall/setup.h"
#include "env_var.h"

using namespace kestil::clientinstall;

// Each row pairs arguments with the fields they should set, and unnamed fields keep their
// defaults. The rows show several rules: one or two dashes are accepted, and a boolean takes =true
// or =false. A value may follow as the next argument or after =. Parsing stops at the first word
// that is not an option or at "--", so later flags are ignored. An unknown flag after --help does
// not make parsing fail.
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
    // ASSERT ends this test at the first row that fails to parse, printing its error, so the field
    // checks below never read an empty result.
    ASSERT_TRUE(got) << got.error().message();
    // Fields are compared one by one, so SetupOptions needs no equality operator, and a failure
    // names the field that differs.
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

// Every row must fail to parse. The rows are an unknown flag, a missing or non-numeric value, a
// negative wait-pid, an eleven-digit wait-pid, a boolean spelled yes, a value-taking flag at the
// end, and three dashes.
TEST(SetupOptions, Errors) {
  std::vector<std::vector<std::string>> rows = {
      {"--bogus"}, {"--wait-pid"}, {"--wait-pid", "x1"}, {"--wait-pid=-1"}, {"--wait-pid=99999999999"},
      {"--silent=yes"}, {"--dir"}, {"---silent"},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_FALSE(parseSetupOptions(args));
  }
  // The Chinese usage must contain the help line of each option, each found by substring.
  std::string usage = setupUsage("zh-CN");
  for (const char* help : {"静默安装", "zh-CN / en", "应用内更新", "等待旧窗口退出", "安装完成后启动客户端", "卸载",
                           "仅解压程序，不创建快捷方式和注册卸载信息", "安装目录"}) {
    EXPECT_NE(usage.find(help), std::string::npos) << help;
  }
}

// The language is known before the options are checked, so the usage that
// --help or a wrong option prints reads in it, wherever --language stands.
TEST(SetupOptions, LanguageBeforeTheUsage) {
  // LC_ALL names a Chinese locale, so every row without a usable --language falls back to zh-CN.
  kestil::testsupport::EnvVar locale("LC_ALL", "zh_CN.UTF-8");
  struct Row {
    std::vector<std::string> args;
    std::string language;
  } rows[] = {
      {{"--language", "en", "--help"}, "en"},
      {{"--help", "-language=EN_us"}, "en"},
      {{"--bogus", "--language=en"}, "en"},
      {{"--language=en", "--language=fr"}, "zh-CN"},
      {{"--dir", "--language", "en"}, "zh-CN"},
      {{"stop-here", "--language=en"}, "zh-CN"},
      {{"--", "--language=en"}, "zh-CN"},
      {{}, "zh-CN"},
  };
  // --language is honoured before or after --help and after an unknown flag, and EN_us is folded
  // to en. When the flag repeats, the last value counts, and the unsupported fr falls back. A
  // --language taken as the value of --dir, or placed after a stop word or "--", is not seen.
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    EXPECT_EQ(setupLanguage(r.args), r.language);
  }

  ::testing::internal::CaptureStdout();
  // Help goes to stdout with exit code 0, while an unknown option goes to stderr with exit code 2.
  EXPECT_EQ(RunSetup({"--language", "en", "--help"}), 0);
  std::string help = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunSetup({"--bogus", "--language=en"}), 2);
  std::string wrong = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(wrong.starts_with("flag provided but not defined: -bogus\nUsage of kestil-setup:\n")) << wrong;
  // Both outputs must be the English usage, and neither may contain the Chinese
  // installation-folder line.
  for (const std::string& usage : {help, wrong}) {
    for (const char* english : {"Install silently", "Update from within the client", "Wait for the old window to exit",
                                "Start the client after installing", "Uninstall",
                                "Only unpack the programs; create no shortcuts or uninstall entry",
                                "Installation folder", "zh-CN / en"}) {
      EXPECT_NE(usage.find(english), std::string::npos) << english << " in\n" << usage;
    }
    EXPECT_EQ(usage.find("安装目录"), std::string::npos) << usage;
  }
}
