// The window program's checks that need no display: window size, clipboard
// lists, reveal paths, addresses for the browser and values sent to the page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "clientwindow/dimensions.h"
#include "clientwindow/host.h"
#include "clientwindow/native.h"
#include "clientwindow/script_json.h"
#include "temp_home.h"

using namespace kestil;
using namespace kestil::clientwindow;

TEST(WindowSize, FitsTheWorkAreaWithScaledCapsAndFixedFloors) {
  struct Row {
    int dpi, workWidth, workHeight;
    Dimensions want;
  };
  // At 96 dpi the first pair tops out at 1060 by 800 and the second at 760 by 560, and at 144 and
  // 192 dpi these caps grow by 1.5 and 2. In a smaller work area the first pair is the work area
  // less 24 at 96 dpi, or less 36 at 144 dpi, and the second pair is cut to the first. The 400 by
  // 360 floors stay unscaled.
  const Row rows[] = {
      {96, 1920, 1040, {1060, 800, 760, 560}},
      {144, 1280, 680, {1244, 644, 1140, 644}},
      {96, 1366, 728, {1060, 704, 760, 560}},
      {96, 800, 560, {776, 536, 760, 536}},
      {72, 1920, 1040, {1060, 800, 760, 560}},  // below 96 counts as 96
      {96, 300, 200, {400, 360, 400, 360}},     // floors are not scaled and win over the work area
      {192, 3840, 2160, {2120, 1600, 1520, 1120}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.dpi << " dpi " << r.workWidth << "x" << r.workHeight);
    EXPECT_EQ(fitDimensions(r.dpi, r.workWidth, r.workHeight), r.want);
  }
}

TEST(ClipboardList, FileAddressesBecomePaths) {
  struct Row {
    std::string list;
    std::vector<std::string> want;
  };
  // Lines may end in CRLF, in LF or not at all, and lines starting with # are skipped. Percent
  // escapes decode to UTF-8 bytes, and the host may be empty or localhost.
  const Row rows[] = {
      {"", {}},
      {"file:///home/ana/a.txt\r\n", {"/home/ana/a.txt"}},
      {"# copied\r\nfile:///home/ana/%E6%97%85%E8%A1%8C%20a.mp4\r\nfile://localhost/tmp/b\n",
       {"/home/ana/旅行 a.mp4", "/tmp/b"}},
      {"file:///tmp/a\nfile:///tmp/b", {"/tmp/a", "/tmp/b"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.list);
    auto got = clipboardPaths(r.list);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, r.want);
  }
}

TEST(ClipboardList, RefusesOtherAddressesAndTooManyFiles) {
  std::string many;
  // 301 entries are refused while exactly 300 pass, which pins the limit at its boundary.
  for (int i = 0; i < 301; ++i) many += "file:///tmp/f" + std::to_string(i) + "\r\n";
  std::string exactly300;
  for (int i = 0; i < 300; ++i) exactly300 += "file:///tmp/f" + std::to_string(i) + "\r\n";
  EXPECT_EQ(clipboardPaths(exactly300).value().size(), 300u);

  struct Row {
    std::string list;
    const char* message;
  };
  // Another scheme, a foreign host, an escaped NUL, an invalid escape and a 33000-character path
  // all give the same unreadable-path message.
  const Row rows[] = {
      {many, "此版本每次最多发布 300 个文件"},
      {"https://kestil.example/a\r\n", "无法读取剪贴板中的文件路径"},
      {"file://otherhost/tmp/a\r\n", "无法读取剪贴板中的文件路径"},
      {"file:///tmp/a%00b\r\n", "无法读取剪贴板中的文件路径"},
      {"file:///tmp/%zz\r\n", "无法读取剪贴板中的文件路径"},
      {"file:///" + std::string(33000, 'a') + "\r\n", "无法读取剪贴板中的文件路径"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.list.substr(0, 60));
    auto got = clipboardPaths(r.list);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.message);
  }
}

TEST(ClipboardText, EndsAtNulAndRefusesHugeText) {
  // Text ends at the first NUL, and one byte over 16 MiB is refused.
  EXPECT_EQ(clipboardText(std::string("ab\0cd", 5)).value(), "ab");
  EXPECT_EQ(clipboardText("").value(), "");
  auto huge = clipboardText(std::string(16 * 1024 * 1024 + 1, 'x'));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "剪贴板文字过大或格式无效");
}

TEST(RevealPath, CleansExistingPathsAndRefusesTheRest) {
  testsupport::TempHome home;
  const std::string dir = home.root() + "/folder";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/file.txt") << "x";

  struct Good {
    std::string in, want;
    bool folder;
  };
  // Existing paths come back with . and .. resolved and any trailing slash removed, along with a
  // flag that tells folders from files.
  const Good good[] = {
      {dir + "/file.txt", dir + "/file.txt", false},
      {dir + "/../folder/./file.txt", dir + "/file.txt", false},
      {dir + "/", dir, true},
      {dir, dir, true},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.in);
    auto got = checkedRevealPath(g.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->first, g.want);
    EXPECT_EQ(got->second, g.folder);
  }

  struct Bad {
    std::string in;
    const char* message;
  };
  // An empty or relative path, a Windows device path, a trailing newline and an embedded NUL are
  // all invalid. Only a well-formed path that does not exist gets the not-found message.
  const Bad bad[] = {
      {"", "无效的本地路径"},
      {"folder/file.txt", "无效的本地路径"},
      {R"(\\.\PhysicalDrive0)", "无效的本地路径"},
      {dir + "/file.txt\n", "无效的本地路径"},
      {std::string("/tmp/a\0b", 8), "无效的本地路径"},
      {dir + "/gone.txt", "路径不存在或无法访问"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.in);
    auto got = checkedRevealPath(b.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), b.message);
  }
}

TEST(OpenURL, OnlyWebAddressesWithAHostAndNoUser) {
  // Only http and https pass, and only with a host and no user part; the app's own link scheme is
  // refused too.
  for (const char* ok : {"https://kestil.example/d/abcdef", "http://127.0.0.1:8080/x?y=1#z"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(checkOpenURL(ok));
  }
  for (const char* bad : {"file:///etc/passwd", "mailto:ana@example.com", "javascript:alert(1)",
                          "https://user@kestil.example/", "https:///path", "kestil://download?url=x", ""}) {
    SCOPED_TRACE(bad);
    auto st = checkOpenURL(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "无效的链接");
  }
}

TEST(SelectedFiles, AtMost300AbsolutePaths) {
  // The same 300-file limit as the clipboard applies here, and relative paths are refused.
  EXPECT_EQ(selectedFilePaths({"/a/b", "/a/c"}).value(), (std::vector<std::string>{"/a/b", "/a/c"}));
  std::vector<std::string> many(301, "/a/b");
  EXPECT_EQ(selectedFilePaths(many).error().message(), "此版本每次最多发布 300 个文件");
  EXPECT_EQ(selectedFilePaths({"relative"}).error().message(), "无法读取所选文件路径");
}

TEST(PageValues, ScriptTextEscapesMarkupAndLineSeparators) {
  base::OrderedJson v = {{"text", "</script><b>&amp;\u2028x\u2029"}, {"n", 1}};
  EXPECT_EQ(scriptJSON(v),
            R"({"text":"\u003c/script\u003e\u003cb\u003e\u0026amp;\u2028x\u2029","n":1})");
  // Text that is not UTF-8 cannot be written and is dropped.
  EXPECT_EQ(scriptJSON(base::OrderedJson{{"text", std::string("\xff\xfe")}}), "");
}

TEST(PageValues, LocalTimeStampKeepsNanosecondsWithoutTrailingZeros) {
  using namespace std::chrono;
  // In POSIX TZ syntax "CST-8" means eight hours east of UTC, and tzset makes localtime read it. t
  // is 01:30 UTC, which is 09:30 in that zone.
  setenv("TZ", "CST-8", 1);
  tzset();
  system_clock::time_point t = sys_days{2025y / 3 / 14} + 1h + 30min;
  EXPECT_EQ(localTimeStamp(t), "2025-03-14T09:30:00+08:00");
  // 120 ms is written as .12 with trailing zeros dropped, while a single nanosecond needs all nine
  // digits.
  EXPECT_EQ(localTimeStamp(t + 120ms), "2025-03-14T09:30:00.12+08:00");
  EXPECT_EQ(localTimeStamp(t + 1ns), "2025-03-14T09:30:00.000000001+08:00");
  // Restores the environment so later tests see the default zone.
  unsetenv("TZ");
  tzset();
}

// A browser's copied link comes as an address list and as text; it is pasted
// as text. Only lists of local files are pasted as files.
TEST(ClipboardList, WebAddressesArePastedAsText) {
  struct Row {
    std::string list;
    bool web;
  } rows[] = {
      {"https://kestil.example/d/abcdef\r\n", true},
      {"# link\r\nhttp://kestil.example/sites/st_abcdef\n", true},
      {"file:///tmp/a\r\nhttps://kestil.example/d/abcdef\r\n", true},
      {"file:///tmp/a\r\n", false},
      {"# https://kestil.example/d/abcdef\r\nfile:///tmp/a\r\n", false},
      {"mailto:ana@kestil.example\r\n", false},
      {"", false},
  };
  // Any http or https line makes the list web, even mixed with files. Comment lines are ignored,
  // and other schemes such as mailto are not web.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.list);
    EXPECT_EQ(uriListHasWebAddress(r.list), r.web);
  }
}

TEST(ChosenFolder, OnlyOneReadableFolderIsAChoice) {
  testsupport::TempHome home;
  const std::string file = home.root() + "/file.txt";
  std::ofstream(file) << "x";
  // Exactly one existing directory is a choice. No path, a missing path, a file, a relative path
  // and the same folder twice are all refused with one message.
  EXPECT_EQ(chosenFolder({home.root()}).value(), std::vector<std::string>{home.root()});
  for (const std::vector<std::string>& paths :
       {std::vector<std::string>{}, std::vector<std::string>{home.root() + "/gone"}, std::vector<std::string>{file},
        std::vector<std::string>{"relative"}, std::vector<std::string>{home.root(), home.root()}}) {
    SCOPED_TRACE(paths.empty() ? "none" : paths[0]);
    auto got = chosenFolder(paths);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "无法读取所选目录");
  }
}

TEST(WindowTitle, FollowsTheLanguage) {
  EXPECT_EQ(chatWindowTitle("zh-CN"), "Kestil · 文件传输");
  EXPECT_EQ(chatWindowTitle("en"), "Kestil · File transfer");
}

// One chat line at a time: the claim keeps a second one out while a line
// runs, is free again before the line's last words, and a pause or a stop
// ends the line; stop returns only after the worker did.
TEST(RequestRunner, OneLineAtATimeAndStopWaitsForIt) {
  base::Context app;
  RequestRunner runner(app);
  struct Line {
    OneShot started, ended;
    bool freeAtTheEnd = false;
    std::atomic<bool> done{false};
  };
  // The worker signals that it started, then waits on its context until pause or stop cancels it.
  // The end callback records whether the runner was already free when it ran.
  auto start = [&](Line& line) {
    return runner.start(
        [&line](const base::Context& ctx) {
          line.started.fire();
          (void)ctx.wait(std::chrono::hours(24));  // until paused or stopped
        },
        [&line, &runner] {
          line.freeAtTheEnd = !runner.busy();
          line.done = true;
          line.ended.fire();
        });
  };

  Line paused, stopped;
  ASSERT_TRUE(start(paused));
  ASSERT_TRUE(paused.started.wait(app));
  EXPECT_TRUE(runner.busy());
  // While a line runs, both a bare claim and a second start are refused with the same message.
  EXPECT_EQ(runner.claim().error().message(), "请先完成或暂停当前任务");
  EXPECT_EQ(start(stopped).error().message(), "请先完成或暂停当前任务");
  // pause ends the worker's wait, and the end callback must then see the runner free.
  runner.pause();
  ASSERT_TRUE(paused.ended.wait(app));
  EXPECT_TRUE(paused.freeAtTheEnd);

  ASSERT_TRUE(start(stopped)) << "a paused line frees the window for the next";
  ASSERT_TRUE(stopped.started.wait(app));
  // stop must not return before the worker's end callback has run, so done is already true here.
  runner.stop();
  EXPECT_TRUE(stopped.done) << "stop returned before the line ended";
  Line late;
  // After stop, the runner accepts no new line.
  EXPECT_FALSE(start(late)) << "nothing starts once stopped";
}
