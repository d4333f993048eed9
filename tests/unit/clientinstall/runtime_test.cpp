/*
 * Tests the checks that the system can run the unpacked programs. webViewVersion loads a web view
 * library by name and reports its version. neededLibraries reads the libraries an ELF program
 * names, and missingLibraries keeps the ones the system lacks. EnsureRuntime applies these checks
 * to the payload's programs, and missingLibrariesError and packagesFor turn missing names into a
 * message naming packages. Messages are checked in Chinese and, through client::Translate, in
 * English.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/files.h"
#include "client/text/language.h"
#include "clientinstall/runtime.h"

using namespace kestil;
using namespace kestil::clientinstall;

TEST(SetupRuntime, TheWebViewLibraryReportsItsVersion) {
  // With no argument, the default library must load on the test machine and report a version
  // beginning with "2.".
  auto version = webViewVersion();
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_TRUE(version->starts_with("2.")) << *version;
  EXPECT_TRUE(EnsureRuntime());

  // A library name that cannot load must fail with an error that names it.
  auto missing = webViewVersion("libkestil-no-such-webview.so.0");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("libkestil-no-such-webview"), std::string::npos);
}

TEST(SetupRuntime, TheMissingRuntimeMessageNamesThePackageInBothLanguages) {
  std::string text = "缺少窗口所需的 WebKitGTK 运行库，请先安装系统软件包 libwebkit2gtk-4.1-0，然后重新运行安装包";
  // The English form must keep the package name and differ from the Chinese text.
  EXPECT_NE(client::Translate(text, "en").find("libwebkit2gtk-4.1-0"), std::string::npos);
  EXPECT_NE(client::Translate(text, "en"), text);
}

TEST(SetupRuntime, NamesTheLibrariesThePayloadsProgramsLack) {
  // /bin/true is read as an ELF program whose needed list must hold libc.so.6, a library the
  // system has.
  std::string program = base::readFile("/bin/true").value();
  auto needed = neededLibraries(program);
  EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
  EXPECT_TRUE(missingLibraries(needed).empty());
  EXPECT_TRUE(neededLibraries("#!/bin/sh\nexit 0\n").empty()) << "a script names no libraries";
  EXPECT_TRUE(neededLibraries("\x7f" "ELF").empty()) << "a cut-off header is no program";

  // The same program, naming a library that no system has.
  std::string lacking = program;
  // Each libc.so.6 is overwritten in place by a name of the same nine bytes, so the file keeps its
  // layout and still parses. The search resumes at the same offset, which no longer matches.
  for (size_t at = lacking.find("libc.so.6"); at != std::string::npos; at = lacking.find("libc.so.6", at)) {
    lacking.replace(at, 9, "libq.so.6");
  }
  // Only the altered program is reported; the script names no libraries and adds nothing.
  auto st = EnsureRuntime({{"kestil-desktop", lacking}, {"kestil-desktop-window", "#!/bin/sh\n"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "缺少程序所需的系统运行库：libq.so.6。请先安装提供这些库的系统软件包，然后重新运行安装包");
  EXPECT_EQ(client::Translate(st.error().message(), "en"),
            "The programs need system libraries that are missing: libq.so.6. Install the system packages that provide "
            "them, then run setup again.");
  // The unaltered program passes.
  EXPECT_TRUE(EnsureRuntime({{"kestil-desktop", program}}));
}

TEST(SetupRuntime, TheMissingLibrariesMessageNamesTheirPackages) {
  // Only known names map to packages. libgdk-3.so.0 shares libgtk-3-0 with libgtk-3.so.0, so that
  // package appears once, while libq.so.6 and libc.so.6 give no package.
  EXPECT_EQ(packagesFor({"libgtk-3.so.0", "libq.so.6", "libgdk-3.so.0", "libcurl.so.4", "libc.so.6"}),
            (std::vector<std::string>{"libgtk-3-0", "libcurl4"}));
  struct Case {
    std::vector<std::string> missing;
    std::string chinese, english;
  };
  // The cases cover three message forms: no known package, only known packages, and a mix, which
  // adds a clause for the remaining libraries.
  const Case cases[] = {
      {{"libq.so.6"},
       "缺少程序所需的系统运行库：libq.so.6。请先安装提供这些库的系统软件包，然后重新运行安装包",
       "The programs need system libraries that are missing: libq.so.6. Install the system packages that provide "
       "them, then run setup again."},
      {{"libwebkit2gtk-4.1.so.0", "libgtk-3.so.0", "libgdk-3.so.0"},
       "缺少程序所需的系统运行库：libwebkit2gtk-4.1.so.0, libgtk-3.so.0, libgdk-3.so.0。请先安装系统软件包 "
       "libwebkit2gtk-4.1-0 libgtk-3-0，然后重新运行安装包",
       "The programs need system libraries that are missing: libwebkit2gtk-4.1.so.0, libgtk-3.so.0, libgdk-3.so.0. "
       "Install the system packages libwebkit2gtk-4.1-0 libgtk-3-0, then run setup again."},
      {{"libcurl.so.4", "libq.so.6"},
       "缺少程序所需的系统运行库：libcurl.so.4, libq.so.6。请先安装系统软件包 libcurl4 "
       "以及提供其余运行库的系统软件包，然后重新运行安装包",
       "The programs need system libraries that are missing: libcurl.so.4, libq.so.6. Install the system packages "
       "libcurl4 and those that provide the others, then run setup again."},
  };
  for (const Case& c : cases) {
    std::string message = missingLibrariesError(c.missing).message();
    EXPECT_EQ(message, c.chinese);
    EXPECT_EQ(client::Translate(message, "en"), c.english);
  }
}
