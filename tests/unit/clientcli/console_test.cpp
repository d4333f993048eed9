/*
 * Drives the command-line client end to end: the helpers that format durations, padding and
 * rewritten status lines, the progress estimator's sampling rules, and Run itself. Run reads its
 * input from a pipe and writes into a string. The Console fixture gives each run a temporary home
 * and a Chinese locale, so messages are Chinese unless --language or a saved setting says
 * otherwise. Stub HTTP servers supply answers where a test needs them, and port 1 on the loopback
 * address is used where a connection must fail.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/utf8.h"
#include "client/interpreter/interpreter.h"
#include "clientcli/progress_estimate.h"
#include "clientcli/run.h"
#include "stub_http_server.h"
#include "temp_home.h"
#include "client/text/help_texts.h"

using namespace kestil;
using namespace kestil::clientcli;
using namespace std::chrono_literals;

// Hours and minutes appear only once reached, and the lower units then always show, even when
// zero: 3605 s is 1h0m5s.
TEST(FormatDuration, Table) {
  struct Row {
    int64_t s;
    const char* out;
  } rows[] = {{0, "0s"}, {45, "45s"}, {60, "1m0s"}, {120, "2m0s"}, {3605, "1h0m5s"}, {7322, "2h2m2s"}};
  for (const Row& r : rows) EXPECT_EQ(formatDuration(r.s), r.out) << r.s;
}

TEST(PadRight, CountsCodePoints) {
  // Width counts code points, not bytes: two Chinese characters plus three spaces reach five, and
  // a longer string is not cut.
  EXPECT_EQ(padRight("正在", 5), "正在   ");
  EXPECT_EQ(padRight("abcdef", 3), "abcdef");
}

// A shorter status line leaves nothing of the longer one before it.
TEST(RewriteLine, BlanksWhatTheLineShowedBeyondTheNewText) {
  // shown carries the visible width of the previous line between calls; rewriteLine pads with
  // spaces only up to it.
  size_t shown = 0;
  EXPECT_EQ(rewriteLine("12.0 MB/s · about 5s left · done at 10:31:07", shown), "\r12.0 MB/s · about 5s left · done at 10:31:07");
  EXPECT_EQ(shown, 44u);
  // 44 − 10 = 34 spaces blank the tail of the previous line.
  EXPECT_EQ(rewriteLine("Confirming", shown), "\rConfirming" + std::string(34, ' '));
  EXPECT_EQ(shown, 10u);
  // Twelve columns cover the ten shown before, so no padding is added.
  EXPECT_EQ(rewriteLine("正在确认完成", shown), "\r正在确认完成") << "six Chinese characters take twelve columns";
  EXPECT_EQ(shown, 12u);
  // 12 − 2 = 10 spaces.
  EXPECT_EQ(rewriteLine("ok", shown), "\rok" + std::string(10, ' '));
}

namespace {
// Builds a progress event with only the fields the estimator reads: bytes done, the total and
// files skipped.
client::Event progress(int64_t done, int64_t total, int skipped = 0) {
  client::Event e;
  e.Kind = client::EventKind::Progress;
  e.Done = done;
  e.Total = total;
  e.FilesSkipped = skipped;
  return e;
}
}  // namespace

TEST(ProgressEstimator, NeedsTwoSamplesASecondApart) {
  ProgressEstimator est;
  // A fixed point on the estimator's clock, so the test sets every sample's time itself.
  auto t0 = ProgressEstimator::Clock::time_point{} + 100s;
  EXPECT_FALSE(est.Observe(t0, progress(0, 1000)).valid);
  // Half a second after the first sample is too short a span to give a rate.
  EXPECT_FALSE(est.Observe(t0 + 500ms, progress(100, 1000)).valid);
  // 200 bytes over 2 s gives 100 B/s, and the remaining 800 bytes at that rate take 8 s.
  Estimate e = est.Observe(t0 + 2s, progress(200, 1000));
  ASSERT_TRUE(e.valid);
  EXPECT_DOUBLE_EQ(e.bytesPerSecond, 100.0);
  EXPECT_EQ(e.remaining, 8s);
}

TEST(ProgressEstimator, RestartsOnChangesAndStalls) {
  auto t0 = ProgressEstimator::Clock::time_point{} + 100s;
  // Done going backwards, a changed total or skipped count, no progress for 16 s and reaching the
  // total each reset the estimate; no progress for 8 s does not.
  struct Row {
    const char* name;
    client::Event next;
    std::chrono::seconds at;
    bool valid;
  } rows[] = {
      {"backwards", progress(50, 1000), 4s, false},
      {"total changed", progress(400, 2000), 4s, false},
      {"skipped changed", progress(400, 1000, 1), 4s, false},
      {"stalled 16s", progress(200, 1000), 18s, false},
      {"same done within 15s", progress(200, 1000), 10s, true},
      {"done reached total", progress(1000, 1000), 4s, false},
  };
  // Each row starts from the same valid two-sample state of 100 B/s and checks whether one more
  // sample keeps it.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ProgressEstimator est;
    est.Observe(t0, progress(0, 1000));
    ASSERT_TRUE(est.Observe(t0 + 2s, progress(200, 1000)).valid);
    EXPECT_EQ(est.Observe(t0 + r.at, r.next).valid, r.valid);
  }
}

TEST(ProgressEstimator, OldSamplesAgeOut) {
  ProgressEstimator est;
  auto t0 = ProgressEstimator::Clock::time_point{} + 100s;
  est.Observe(t0, progress(0, 100000));
  est.Observe(t0 + 10s, progress(100, 100000));
  // After 30 s the first sample is dropped, so the speed reflects recent progress.
  Estimate e = est.Observe(t0 + 30s, progress(10100, 100000));
  ASSERT_TRUE(e.valid);
  // Rate over the last two samples only: (10100 − 100) / 20 s = 500 B/s, not 10100 / 30 s.
  EXPECT_DOUBLE_EQ(e.bytesPerSecond, 500.0);
}

namespace {

// One run of the client: a temporary home for its config, and a pipe whose read end serves as
// Run's input.
struct Console {
  testsupport::TempHome home;
  int fds[2];
  Console() {
    EXPECT_EQ(::pipe(fds), 0);
    // LC_ALL and LC_MESSAGES would take precedence over LANG, so they are removed to leave Chinese
    // as the language every test assumes by default.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "zh_CN.UTF-8", 1);
  }
  ~Console() {
    ::close(fds[0]);
    // run closes the write end and marks it -1, so it is closed here only if run was never called.
    if (fds[1] >= 0) ::close(fds[1]);
  }
  // Feeds the input, closes it and runs.
  std::pair<base::Status, std::string> run(std::vector<std::string> args, const std::string& input = "") {
    // Written in full before Run starts; closing the write end then gives Run end of input after
    // the last line.
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    fds[1] = -1;
    std::ostringstream out;
    auto st = Run(base::Context(), args, fds[0], out);
    return {st, out.str()};
  }
};

}  // namespace

// Each bad option fails Run with a localized message; in the last row an earlier --language en
// chooses the language of the error.
TEST(Run, OptionErrors) {
  struct Row {
    std::vector<std::string> args;
    const char* message;
  } rows[] = {
      {{"-o"}, "-o 缺少参数"},
      {{"--"}, "未知参数：--"},
      {{"--frobnicate", "x"}, "未知参数：--frobnicate"},
      {{"upload"}, "缺少文件路径、目录或下载链接"},
      {{"--language", "fr"}, "不支持的语言：fr。可选的语言：zh-CN（简体中文）、en（English）"},
      {{"--parallel", "0"}, "并行数量应为 1 到 16"},
      {{"--server", "ftp://x"}, "请输入服务器地址，例如 https://kestil.example 或 http://fileserver"},
      {{"--language", "en", "--parallel", "99"}, "Parallel connections must be between 1 and 16."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    Console c;
    auto [st, out] = c.run(r.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), r.message);
  }
}

TEST(Run, HelpAndVersionStopTheWalk) {
  Console c;
  // -v ends the walk over the arguments, so neither the command nor the unknown option after it is
  // reported.
  auto [st, out] = c.run({"upload", "/x", "-v", "--bogus"});
  ASSERT_TRUE(st);
  EXPECT_EQ(out, "kestil-desktop 1.0.22\n");
  Console d;
  auto [st2, out2] = d.run({"--language", "en", "-h"});
  ASSERT_TRUE(st2);
  EXPECT_EQ(out2, client::helpTextEnglish() + "\n");
  // The language given with -h is saved to the config even though the run only printed help.
  EXPECT_NE(base::readFile(d.home.configFile()).value().find("\"language\": \"en\""), std::string::npos);
}

TEST(Run, ChatLoopRendersAndSaves) {
  Console c;
  // The chat reads lines until exit; version after it is never answered, so the output ends at the
  // prompt that read exit.
  auto [st, out] = c.run({}, "help\nlanguage en\nhelp\nparallel 8\nparallel 99\nexit\nversion\n");
  ASSERT_TRUE(st) << st.error().message();
  // The prompt changes from 你 to You once the language is saved, and the rejected parallel 99
  // leaves 8 in the config.
  std::string expected = "Kestil Desktop 1.0.22 · https://kestil.example\n"
                         "输入文件/目录路径或下载链接。输入“帮助”查看命令，“退出”结束。\n"
                         "\n你 > \nKestil > " + client::helpText() + "\n" +
                         "\n你 > \nKestil > Language saved: en\n" +
                         "\nYou > \nKestil > " + client::helpTextEnglish() + "\n" +
                         "\nYou > \nKestil > Upload and download connections set to 8.\n" +
                         "\nYou > \nKestil > Parallel connections must be between 1 and 16.\n" +
                         "\nYou > ";
  EXPECT_EQ(out, expected);
  std::string saved = base::readFile(c.home.configFile()).value();
  EXPECT_NE(saved.find("\"language\": \"en\""), std::string::npos);
  EXPECT_NE(saved.find("\"parallel\": 8"), std::string::npos);
}

TEST(Run, EndOfInputEndsTheChatAndDropsAPartialLine) {
  Console c;
  // version has no newline before end of input, so it is dropped rather than run, and the word
  // after chat is ignored.
  auto [st, out] = c.run({"chat", "ignored"}, "version");
  ASSERT_TRUE(st);
  EXPECT_EQ(out.find("kestil-desktop 1.0.22"), std::string::npos);
}

TEST(Run, ServerOptionAppliesToThisRunOnly) {
  Console c;
  // The host is lower-cased in the banner, and no config file is written for this run.
  auto [st, out] = c.run({"--server", "http://LAN:9", "chat"}, "exit\n");
  ASSERT_TRUE(st);
  EXPECT_TRUE(out.starts_with("Kestil Desktop 1.0.22 · http://lan:9\n"));
  EXPECT_FALSE(base::readFile(c.home.configFile()));
}

TEST(Run, PromptShowsTheRememberedAddressAndReadsHiddenInputFromAPipe) {
  Console c;
  // With input from a pipe, the key prompt is followed by a newline because the answer is not
  // echoed, and the config then holds a value marked dpapi:.
  auto [st, out] = c.run({"key"}, "ksk_from_pipe\n");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out, "API Key：\n");
  EXPECT_NE(base::readFile(c.home.configFile()).value().find("dpapi:"), std::string::npos);
}

TEST(Run, PathsPastedTogetherAreOneSelection) {
  Console c;
  const std::string a = c.home.root() + "/missing-a.txt";
  const std::string b = c.home.root() + "/missing-b.txt";
  // Nothing reaches a server: the selection fails on its first path.
  auto [st, out] = c.run({"--server", "http://127.0.0.1:1"}, "\"" + a + "\"\n'" + b + "'\nexit\n");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_NE(out.find("Kestil > 无法读取所选路径 " + a + "：lstat " + a + ": No such file or directory\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(b + "："), std::string::npos) << out;
  std::string saved = base::readFile(c.home.configFile()).value();
  EXPECT_NE(saved.find("publish-selection [\\\"" + a + "\\\",\\\"" + b + "\\\"]"), std::string::npos) << saved;
}

TEST(Run, AServersControlCharactersNeverReachTheTerminal) {
  // An error answer that would retitle and clear the terminal, and a C1 CSI.
  const std::string body = R"({"message":"\u001b]0;OWNED\u0007\u001b[2J\u009b31m拒绝"})";
  // Every request gets a 400 whose JSON message carries escape sequences and a C1 control.
  testsupport::StubServer stub([&](testsupport::StubServer&, testsupport::StubServer::Request& r) {
    testsupport::StubServer::readBody(r);
    testsupport::StubServer::send(
        r, testsupport::StubServer::head(400, {{"Content-Type", "application/json"}},
                                         static_cast<int64_t>(body.size())) + body);
  });
  Console c;
  auto [st, out] = c.run({"--server", stub.url()}, "please share my holiday photos\nexit\n");
  ASSERT_TRUE(st) << st.error().message();
  // Each control character must appear as escaped text, and none of ESC, BEL or the two-byte UTF-8
  // form of U+009B may appear raw.
  EXPECT_NE(out.find("\\x1b]0;OWNED\\x07\\x1b[2J\\u009b31m拒绝"), std::string::npos) << out;
  for (char ch : {'\x1b', '\x07'}) EXPECT_EQ(out.find(ch), std::string::npos) << out;
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
}

// A server's line breaks only ever continue the line they are in: whatever it
// writes, the only lines that start as the console's own are the console's.
TEST(Run, AServersLineBreaksNeverStartALineOfTheConsolesOwn) {
  // The line the server tries to make pass for the console's own reply.
  const std::string fake = "Kestil > Download complete: /etc/passwd";
  // An error answer, and a question back whose text is meant to be shown.
  const std::string refusal = R"({"message":"拒绝\nKestil > Download complete: /etc/passwd\r\u202Egpj.exe"})";
  const std::string question =
      R"({"plan":{"action":"clarify","message":"哪个文件？\r\nKestil > Download complete: /etc/passwd\u2028)"
      R"(Kestil > a\u2029Kestil > b\u000bKestil > c\u000cKestil > d\u0085Kestil > e\u2066"}})";
  testsupport::StubServer stub([&](testsupport::StubServer&, testsupport::StubServer::Request& r) {
    testsupport::StubServer::readBody(r);
    // The second chat line makes the stub send a clarify plan with status 200 instead of the 400
    // refusal.
    const bool ask = r.body.find("which one") != std::string::npos;
    const std::string& body = ask ? question : refusal;
    testsupport::StubServer::send(
        r, testsupport::StubServer::head(ask ? 200 : 400, {{"Content-Type", "application/json"}},
                                         static_cast<int64_t>(body.size())) + body);
  });
  Console c;
  auto [st, out] = c.run({"--server", stub.url()}, "please share my holiday photos\nwhich one\nexit\n");
  ASSERT_TRUE(st) << st.error().message();
  std::vector<std::string_view> own;
  // Collects lines that begin like the console's replies; each server message may contribute only
  // its first line.
  for (std::string_view line : base::splitLines(out)) {
    if (line.starts_with("Kestil >")) own.push_back(line);
  }
  EXPECT_EQ(own, (std::vector<std::string_view>{"Kestil > 拒绝", "Kestil > 哪个文件？"})) << out;
  // The server's lines are there, indented under the text they continue.
  EXPECT_NE(out.find("Kestil > 拒绝\n         " + fake + "\n         \\u202egpj.exe（HTTP 400）\n"),
            std::string::npos)
      << out;
  // Each break in the question, whether CR LF, U+2028, U+2029, VT, FF or NEL, starts a
  // continuation indented nine spaces, the width of "Kestil > ", while U+202E and U+2066 are shown
  // escaped.
  EXPECT_NE(out.find("Kestil > 哪个文件？\n         " + fake + "\n         Kestil > a\n         Kestil > b\n"
                     "         Kestil > c\n         Kestil > d\n         Kestil > e\\u2066\n"),
            std::string::npos)
      << out;
  // None of the raw break or direction characters may survive anywhere in the output.
  for (std::string_view raw : {"\r", "\v", "\f", "\u0085", "\u2028", "\u2029", "\u202E", "\u2066"}) {
    EXPECT_EQ(out.find(raw), std::string::npos) << testing::PrintToString(std::string(raw));
  }
}

// The console decides by the prompt's kind: only the e-mail question offers
// the remembered address, in either language; a key is read without echo.
TEST(Run, PromptsByKind) {
  // Nothing listens on this port; only the first prompt each row prints is compared.
  const std::string server = "http://127.0.0.1:1";
  // Login prompts offer the remembered address in brackets; key prompts never do and end in a
  // newline since the piped answer is not echoed.
  struct Row {
    std::vector<std::string> args;
    std::string input;
    std::string shown;
  } rows[] = {
      {{"login"}, "\n", "邮箱 [me@example.com]："},
      {{"--language", "en", "login"}, "\n", "Email [me@example.com]: "},
      {{"key"}, "ksk_from_pipe\n", "API Key：\n"},
      {{"--language", "en", "key"}, "ksk_from_pipe\n", "API Key: \n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.shown);
    Console c;
    ASSERT_TRUE(base::makeDirs(c.home.configDir()));
    // The saved profile for this server remembers an e-mail address for the login prompt to offer.
    ASSERT_TRUE(base::writeFileAtomic(c.home.configFile(), R"({"language":"zh-CN","server":")" + server +
                                                               R"(","profiles":{")" + server +
                                                               R"(":{"lastEmail":"me@example.com"}}})"));
    auto [st, out] = c.run(r.args, r.input);
    // The sign-in then fails to reach the closed port; only the question matters here.
    EXPECT_TRUE(out.starts_with(r.shown)) << out;
  }
}

// Options count wherever they stand: help takes the language given after it,
// and a language nobody knows is refused with the ones there are.
TEST(Run, OptionsInAnyOrder) {
  Console c;
  // -h placed before --language still prints the English help, so every option is read before
  // acting.
  auto [st, out] = c.run({"-h", "--language", "en"});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out, client::helpTextEnglish() + "\n");
  Console d;
  // Options after the command still apply: the parallel setting is answered and saved before
  // version runs.
  auto [st2, out2] = d.run({"--parallel", "3", "version", "--language", "en", "--server", "http://127.0.0.1:1"});
  ASSERT_TRUE(st2) << st2.error().message();
  EXPECT_EQ(out2, "\nKestil > Upload and download connections set to 3.\n\nKestil > kestil-desktop 1.0.22\n");
  EXPECT_NE(base::readFile(d.home.configFile()).value().find("\"parallel\": 3"), std::string::npos);
  Console e;
  // An unsupported language fails before help prints anything.
  auto [st3, out3] = e.run({"-h", "--language", "fr"});
  ASSERT_FALSE(st3);
  EXPECT_EQ(st3.error().message(), "不支持的语言：fr。可选的语言：zh-CN（简体中文）、en（English）");
  EXPECT_EQ(out3, "");
  Console f;
  // Inside the chat the same refusal becomes an English reply, and the session goes on.
  auto [st4, out4] = f.run({"--language", "en"}, "language fr\nexit\n");
  ASSERT_TRUE(st4) << st4.error().message();
  EXPECT_NE(out4.find("\nKestil > Unsupported language: fr. Choose one of: zh-CN (Simplified Chinese), en (English)\n"),
            std::string::npos)
      << out4;
}

// What looks like a local path and names nothing is answered here; the
// server never hears of it.
TEST(Run, AMissingLocalPathStaysLocal) {
  // Counts requests, so the test can show that no path check reached the server.
  std::atomic<int> requests{0};
  testsupport::StubServer stub([&](testsupport::StubServer&, testsupport::StubServer::Request& r) {
    ++requests;
    testsupport::StubServer::readBody(r);
    testsupport::StubServer::send(r, testsupport::StubServer::head(500, {}, 0));
  });
  Console c;
  const std::string missing = c.home.root() + "/x/does-not-exist.txt";
  // Quoted as a file manager pastes it, and below the home folder.
  auto [st, out] = c.run({"--server", stub.url()}, "\"" + missing + "\"\n~/nope.txt\nexit\n");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_NE(out.find("\nKestil > 找不到文件或文件夹：" + missing + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nKestil > 找不到文件或文件夹：" + std::string(std::getenv("HOME")) + "/nope.txt\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(requests.load(), 0);
  Console d;
  auto [st2, out2] = d.run({"--language", "en", "--server", stub.url()}, missing + "\nexit\n");
  EXPECT_NE(out2.find("Kestil > File or folder not found: " + missing + "\n"), std::string::npos) << out2;
  EXPECT_EQ(requests.load(), 0);
}

// A link the server does not know, and a server nobody answers at: a
// sentence that says what to do, and under it what happened.
TEST(Run, ErrorsAPersonCanActOn) {
  // Every request gets a 404, which the client reports as a gone link.
  testsupport::StubServer stub([&](testsupport::StubServer&, testsupport::StubServer::Request& r) {
    testsupport::StubServer::readBody(r);
    testsupport::StubServer::send(r, testsupport::StubServer::head(404, {}, 0));
  });
  const std::string closed = "http://127.0.0.1:1";
  struct Row {
    std::vector<std::string> args;
    std::string message;
  } rows[] = {
      {{"download", stub.url() + "/d/nothing"}, "这个链接不存在或已过期。\n下载检查失败：HTTP 404"},
      {{"--language", "en", "download", stub.url() + "/d/nothing"},
       "This link does not exist or has expired.\nDownload check failed: HTTP 404"},
      {{"--server", closed, "download", closed + "/d/nothing"},
       "无法连接服务器（127.0.0.1:1）。请检查地址或网络连接。\nHEAD " + closed + "/d/nothing: "},
      {{"--language", "en", "--server", closed, "download", closed + "/d/nothing"},
       "Cannot reach the server (127.0.0.1:1). Check the address or your connection.\nHEAD " + closed + "/d/nothing: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    Console c;
    auto [st, out] = c.run(r.args);
    ASSERT_FALSE(st);
    // Only the start is compared, because the connection error's text after "HEAD …:" comes from
    // the transport.
    EXPECT_TRUE(st.error().message().starts_with(r.message)) << st.error().message();
    // consoleLine indents the cause nine spaces under the lead sentence.
    EXPECT_NE(consoleLine(st.error().message()).find("\n         "), std::string::npos) << "the cause sits under it";
  }
}

// Ctrl+C while a command runs at the prompt stops that command and says once
// how to go on; the prompt comes back and takes the next line. Ctrl+C at the
// empty prompt then ends the session.
TEST(Run, CtrlCAtThePromptKeepsTheSession) {
  std::atomic<int> requests{0};
  // The stub stalls every request, so the download stays in flight until it is interrupted.
  testsupport::StubServer stub([&](testsupport::StubServer& s, testsupport::StubServer::Request&) {
    ++requests;
    s.stall();
  });
  Console c;
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  base::Context session;
  // Calling interrupt() on this object is how the test delivers Ctrl+C to the session.
  Interrupts interrupts(session);
  // Run writes from its own thread while the test takes snapshots, so every access to the
  // collected text goes through one mutex.
  struct Locked : std::streambuf {
    std::mutex mu;
    std::string text;
    int overflow(int ch) override {
      std::lock_guard lock(mu);
      if (ch != EOF) text.push_back(static_cast<char>(ch));
      return ch;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mu);
      text.append(s, static_cast<size_t>(n));
      return n;
    }
    std::string snapshot() {
      std::lock_guard lock(mu);
      return text;
    }
  } buffer;
  std::ostream out(&buffer);
  base::Status result = base::fail("not run");
  std::thread run([&] { result = clientcli::Run(interrupts, {"--server", stub.url()}, in[0], out); });
  // However the test ends, the session does too: the end of its input.
  struct Ending {
    std::thread& run;
    int& input;
    // Runs on every exit from the test body, a failed ASSERT included, closing the input so Run's
    // thread ends and is joined before the objects it uses go away.
    ~Ending() {
      if (input >= 0) ::close(input);
      if (run.joinable()) run.join();
    }
  } ending{run, in[1]};
  auto waitFor = [&](const std::function<bool()>& cond) {
    // Polls every 10 ms for up to 2000 rounds, about 20 seconds, then returns the condition's
    // final value.
    for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
    return cond();
  };
  const std::string line = "download " + stub.url() + "/d/nothing\n";
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(waitFor([&] { return requests.load() > 0; })) << buffer.snapshot();
  // The first Ctrl+C arrives while the download waits on the stalled stub.
  interrupts.interrupt();
  const std::string advice = "Kestil > 已暂停。输入“继续”可以恢复传输。\n";
  ASSERT_TRUE(waitFor([&] { return buffer.snapshot().find(advice + "\n你 > ") != std::string::npos; }))
      << buffer.snapshot();
  // Only the command was stopped, not the session.
  EXPECT_FALSE(session.done());
  ASSERT_EQ(::write(in[1], "version\n", 8), 8);
  ASSERT_TRUE(waitFor([&] { return buffer.snapshot().find("kestil-desktop 1.0.22\n\n你 > ") != std::string::npos; }))
      << buffer.snapshot();
  // A second Ctrl+C at the empty prompt ends Run, which then returns success.
  interrupts.interrupt();
  run.join();
  ::close(in[0]);
  EXPECT_TRUE(result) << result.error().message();
  const std::string text = buffer.snapshot();
  // find and rfind agree only when the advice occurs exactly once, given the earlier wait saw it.
  EXPECT_EQ(text.find(advice), text.rfind(advice)) << "the advice shows once: " << text;
  // Ending at the prompt followed by a newline shows the session was closed from the prompt.
  EXPECT_TRUE(text.ends_with("你 > \n")) << text;
}
