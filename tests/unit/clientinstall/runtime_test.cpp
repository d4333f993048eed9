#include <gtest/gtest.h>

#include "client/language.h"
#include "clientinstall/runtime.h"

using namespace kestil;
using namespace kestil::clientinstall;

TEST(SetupRuntime, TheWebViewLibraryReportsItsVersion) {
  auto version = webViewVersion();
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_TRUE(version->starts_with("2.")) << *version;
  EXPECT_TRUE(EnsureRuntime());

  auto missing = webViewVersion("libkestil-no-such-webview.so.0");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("libkestil-no-such-webview"), std::string::npos);
}

TEST(SetupRuntime, TheMissingRuntimeMessageNamesThePackageInBothLanguages) {
  std::string text = "缺少窗口所需的 WebKitGTK 运行库，请先安装系统软件包 libwebkit2gtk-4.1-0，然后重新运行安装包";
  EXPECT_NE(client::Translate(text, "en").find("libwebkit2gtk-4.1-0"), std::string::npos);
  EXPECT_NE(client::Translate(text, "en"), text);
}
