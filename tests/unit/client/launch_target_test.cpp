/*
 * Checks ParseDownloadLaunchTarget on tables: accepted inputs come back normalised, and every
 * refused one fails with the same message. Blank input yields an empty target. File links under
 * /d/ lose the trailing slash and have the scheme lower-cased and percent escapes decoded. Folder
 * links under /sites/st_ keep any trailing slash. A custom-scheme wrapper whose single url
 * parameter holds such a link is decoded and then parsed like a direct link.
 */
#include <gtest/gtest.h>

#include "client/desktop/launch_target.h"

using kestil::client::ParseDownloadLaunchTarget;

TEST(LaunchTarget, AcceptsAndNormalizesTheLinkForms) {
  struct Row {
    const char* input;
    const char* want;
  };
  const Row rows[] = {
      {"", ""},
      {"  \t ", ""},
      {"HTTPS://kestil.example/d/abcdef/", "https://kestil.example/d/abcdef"},
      {"http://127.0.0.1:8080/d/Ab_-09xyz", "http://127.0.0.1:8080/d/Ab_-09xyz"},
      {"  https://kestil.example/d/abcdef  ", "https://kestil.example/d/abcdef"},
      {"https://kestil.example/d/abc%2Ddef", "https://kestil.example/d/abc-def"},
      {"https://kestil.example/sites/st_abcdef/", "https://kestil.example/sites/st_abcdef/"},
      {"https://kestil.example/sites/st_abcdef", "https://kestil.example/sites/st_abcdef"},
      {"kestil://download?url=https%3A%2F%2Fkestil.example%2Fd%2Fabcdef", "https://kestil.example/d/abcdef"},
      {"KESTIL://Site/?url=https://kestil.example/sites/st_abcdef/", "https://kestil.example/sites/st_abcdef/"},
      {"kestil://download?url=https://kestil.example/d/abcdef/", "https://kestil.example/d/abcdef"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    auto got = ParseDownloadLaunchTarget(r.input);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, r.want);
  }
}

TEST(LaunchTarget, RefusesEverythingElseWithOneMessage) {
  // An ID of 70 characters, while the accepted rows use 6 to 9.
  const std::string longID(70, 'a');
  // More than 8200 characters, far beyond any accepted row.
  const std::string tooLong = "https://kestil.example/d/abcdef?" + std::string(8200, 'x');
  // The length argument keeps the embedded NUL, which a C-string literal would cut off.
  const std::string withNul = std::string("https://kestil.example/d/abc\0def", 32);
  const std::string rows[] = {
      "https://kestil.example/d/abcde",             // ID of 5 characters
      "https://kestil.example/d/" + longID,         // ID of 70
      "https://kestil.example/d/abc.def",           // character outside the ID set
      "https://kestil.example/d/abcdef//",          // two trailing slashes
      "https://kestil.example/sites/abcdef",        // folder ID without st_
      "https://kestil.example/sites/st_abcdef/x",   // more after the folder
      "https://kestil.example/d/abcdef?x=1",        // query
      "https://kestil.example/d/abcdef?",           // empty query
      "https://kestil.example/d/abcdef#top",        // fragment
      "https://user@kestil.example/d/abcdef",       // user information
      "ftp://kestil.example/d/abcdef",              // scheme
      "file:///d/abcdef",                           // no host
      "/d/abcdef",                                  // relative
      "kestil://download?url=https://kestil.example/d/abcdef&url=https://kestil.example/d/abcdeg",
      "kestil://download?url=https://kestil.example/d/abcdef&x=1",
      "kestil://download?url=https://kestil.example/d/abcdef;x=1",
      "kestil://download?url=%zz",
      "kestil://download",
      "kestil://upload?url=https://kestil.example/d/abcdef",
      "kestil://download/x?url=https://kestil.example/d/abcdef",
      "kestil://download?url=https://kestil.example/d/abcdef#f",
      "kestil://me@download?url=https://kestil.example/d/abcdef",
      "kestil://download?url=kestil://download?url=https://kestil.example/d/abcdef",
      "kestil:download?url=https://kestil.example/d/abcdef",
      "https://kestil.example/d/abcdef\nhttps://kestil.example/d/abcdeg",
      tooLong,
      withNul,
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r);
    auto got = ParseDownloadLaunchTarget(r);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), "请输入有效的 Kestil 文件或目录下载链接");
  }
}
