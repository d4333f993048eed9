/*
 * Checks the desktop update rules, each one directly on its function. It covers version text and
 * numeric ordering, the requirement that download addresses share the server's HTTPS origin, and
 * the update JSON given to the page. It also covers the refusals before any download, the setup
 * arguments taken from an install record, refusing a setup file whose digest changed, and leaving
 * copies installed under /usr to the package manager.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "client/core/config.h"
#include "client/files/install_record.h"
#include "client/text/language.h"
#include "client/desktop/update.h"
#include "temp_home.h"

using namespace kestil;
using namespace kestil::client;

// A valid version is exactly three dot-separated runs of digits, and leading zeros are allowed.
// Signs, spaces, empty parts, a prefix and trailing text all make it invalid.
TEST(UpdateVersion, ValidVersion) {
  struct Row {
    const char* text;
    bool valid;
  } rows[] = {
      {"1.0.22", true}, {"0.0.0", true},   {"01.002.0003", true}, {"1.0", false},   {"1.0.0.0", false},
      {"1.0.a", false}, {"1.-0.1", false}, {"1.+0.1", false},      {"1. 0.1", false}, {"1..1", false},
      {"", false},      {"1.0.1 ", false}, {"v1.0.1", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(validVersion(r.text), r.valid);
  }
}

// Parts are compared as numbers, so "1.0.10" is above "1.0.9" and "01.0.022" equals "1.0.22". A
// 21-digit part still beats a 20-digit part, even though both are beyond 64-bit range.
TEST(UpdateVersion, CompareByNumbers) {
  struct Row {
    const char* a;
    const char* b;
    int want;
  } rows[] = {
      {"1.0.10", "1.0.9", 1},    {"1.0.22", "1.0.22", 0}, {"1.0.21", "1.0.22", -1}, {"1.1.0", "1.0.22", 1},
      {"2.0.0", "1.99.99", 1},   {"01.0.022", "1.0.22", 0}, {"1.0.100000000000000000000", "1.0.99999999999999999999", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
    EXPECT_EQ(compareVersion(r.a, r.b), r.want);
    // Swapping the arguments must flip the sign.
    EXPECT_EQ(compareVersion(r.b, r.a), -r.want);
  }
}

// The address must use https, the same host in any letter case and the same port, with no user
// part. A host that merely starts with the base host, an empty address or a control byte all fail,
// and every failure gives the same message.
TEST(UpdateVersion, SameHTTPSOrigin) {
  struct Row {
    const char* base;
    const char* address;
    bool ok;
  } rows[] = {
      {"https://kestil.example", "https://kestil.example/client-releases/x.run", true},
      {"https://Kestil.Example", "https://kestil.EXAMPLE/x.run", true},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443/x.run", true},
      {"https://127.0.0.1:8443", "https://127.0.0.1:9443/x.run", false},
      {"https://kestil.example", "http://kestil.example/x.run", false},
      {"https://kestil.example", "https://evil.example/x.run", false},
      {"https://kestil.example", "https://user@kestil.example/x.run", false},
      {"https://kestil.example", "https://kestil.example.evil/x.run", false},
      {"https://kestil.example", "", false},
      {"https://kestil.example", "https://kestil.example/bad\x01path", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.base) + " " + r.address);
    auto st = requireSameHTTPSOrigin(r.base, r.address);
    EXPECT_EQ(st.has_value(), r.ok);
    if (!st) {
      EXPECT_EQ(st.error().message(), "更新服务器返回了不安全的下载地址");
    }
  }
}

TEST(UpdateVersion, PageJsonLeavesOutAnEmptySetupAddress) {
  DesktopUpdate none;
  // A default update reports 1.0.22 as both versions, and while the setup address is empty the
  // "setupUrl" key is left out.
  EXPECT_EQ(base::dumpCompact(none.toJson()),
            R"({"currentVersion":"1.0.22","latestVersion":"1.0.22","available":false})");
  DesktopUpdate newer{"1.0.22", "1.0.23", true, "https://h/x.run"};
  EXPECT_EQ(base::dumpCompact(newer.toJson()),
            R"({"currentVersion":"1.0.22","latestVersion":"1.0.23","available":true,"setupUrl":"https://h/x.run"})");
}

// The download is refused before it starts. A latest version that is not newer, including an
// invalid "1.0", gives one message. Any query, fragment, http scheme, user part, or ending other
// than a lower-case ".run" gives another.
TEST(UpdateDownload, RefusesWithoutANewerVersionOrWithABadAddress) {
  testsupport::TempHome home;
  std::string folder = home.root() + "/updates";
  struct Row {
    DesktopUpdate update;
    const char* message;
  } rows[] = {
      {DesktopUpdate{}, "当前已经是最新版本"},
      {DesktopUpdate{"1.0.22", "1.0", true, "https://h/a.run"}, "当前已经是最新版本"},
      {DesktopUpdate{"1.0.22", "1.0.23", true, "https://h/a.run?x=1"}, "无效的更新下载地址"},
      {DesktopUpdate{"1.0.22", "1.0.23", true, "https://h/a.run#top"}, "无效的更新下载地址"},
      {DesktopUpdate{"1.0.22", "1.0.23", true, "https://h/a.exe"}, "无效的更新下载地址"},
      {DesktopUpdate{"1.0.22", "1.0.23", true, "https://h/a.RUN"}, "无效的更新下载地址"},
      {DesktopUpdate{"1.0.22", "1.0.23", true, "http://h/a.run"}, "无效的更新下载地址"},
      {DesktopUpdate{"1.0.22", "1.0.23", true, "https://u@h/a.run"}, "无效的更新下载地址"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.update.SetupURL);
    auto got = DownloadDesktopInstaller(base::Context(), r.update, folder, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.message);
  }
}

TEST(UpdateHandOver, SetupArgumentsFollowTheInstallRecord) {
  testsupport::TempHome home;
  std::string dir = home.root() + "/installed";
  ASSERT_TRUE(base::makeDirs(dir));
  std::vector<std::string> base{"--update", "--wait-pid", "42", "--restart", "--language", "en"};
  // With no install.json in the folder, only the six base arguments are given.
  EXPECT_EQ(setupArguments(42, "en", dir), base) << "a copy outside an installation installs into the default folder";

  // The record stores the folder with a trailing slash, yet the expected --dir value is the folder
  // without it.
  InstallRecord record{kProductName, kVersion, dir + "/", true};
  ASSERT_TRUE(SaveJSON(dir + "/install.json", record.toJson()));
  auto withDir = base;
  withDir.insert(withDir.end(), {"--dir", dir});
  EXPECT_EQ(setupArguments(42, "en", dir), withDir);

  // An install that was not integrated adds --no-integrate after --dir.
  record.Integrated = false;
  ASSERT_TRUE(SaveJSON(dir + "/install.json", record.toJson()));
  withDir.push_back("--no-integrate");
  EXPECT_EQ(setupArguments(42, "en", dir), withDir);
}

TEST(UpdateHandOver, AChangedFileIsNotStarted) {
  testsupport::TempHome home;
  std::string path = home.root() + "/setup.run";
  ASSERT_TRUE(base::writeFileAtomic(path, "#!/bin/sh\ntouch " + home.root() + "/started\n"));
  // A digest of 64 'a' characters does not match the script's bytes, so it is refused with the
  // changed-package message. A file that is not there gives NotFound instead.
  auto st = StartDesktopUpdate(path, std::string(64, 'a'), "zh-CN");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "安装包已发生变化，请重新下载更新");
  auto missing = StartDesktopUpdate(home.root() + "/gone.run", std::string(64, 'a'), "zh-CN");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(base::ErrorKind::NotFound));
}

// Only programs directly under /usr/bin or /usr/lib count as packaged. /usr/local, /opt, a home
// folder, a "/usrx" prefix and a usr/bin nested deeper do not.
TEST(UpdateVersion, APackagedCopyLeavesUpdatesToThePackageManager) {
  struct Row {
    const char* program;
    bool packaged;
  } rows[] = {
      {"/usr/bin/kestil-desktop-window", true},
      {"/usr/lib/kestil-desktop/kestil-desktop-window", true},
      {"/usr/local/bin/kestil-desktop-window", false},
      {"/home/ana/.local/share/kestil-desktop/kestil-desktop-window", false},
      {"/opt/kestil/kestil-desktop-window", false},
      {"/usrx/bin/kestil-desktop-window", false},
      {"/home/ana/usr/bin/kestil-desktop-window", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.program);
    EXPECT_EQ(installedByPackageManager(r.program), r.packaged);
    auto st = requireSelfUpdate(r.program);
    // Self-update is refused exactly for packaged copies, and Translate turns the refusal into the
    // English text.
    EXPECT_EQ(st.has_value(), !r.packaged);
    if (!st) {
      EXPECT_EQ(st.error().message(), "此版本由系统软件包管理器安装，请通过软件包管理器（如 apt）更新");
      EXPECT_EQ(Translate(st.error().message(), "en"),
                "This copy was installed by the system's package manager; update it with the package manager (for "
                "example apt).");
    }
  }
  // The test program itself is a build outside /usr: its updates go on as before.
  EXPECT_TRUE(requireSelfUpdate().has_value());
}
