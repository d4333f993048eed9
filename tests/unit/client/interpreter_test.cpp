/*
 * Runs the command interpreter end to end through an Engine wired to a recording front end inside
 * a temporary home, then checks the saved config, the emitted events and the error messages. The
 * Fixture's front end appends each Event to events. It answers each Prompt by taking the front of
 * answers, after recording the prompt's label, hidden flag and kind. Once answers is empty it
 * fails with "EOF". Tests feed lines through run and read settings back through cfg, or through a
 * fresh LoadConfig to prove they were written to disk. Later tests cover an engine with no front
 * end, event JSON, path cleaning and pasted selection messages.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "client/interpreter/interpreter.h"
#include "client/core/secret.h"
#include "engine_doors.h"
#include "temp_home.h"
#include "client/text/help_texts.h"
#include "client/files/typed_path.h"

using namespace kestil;
using namespace kestil::client;

namespace {

// Loads whatever config the temporary home holds and forces Chinese, so every message checked
// before a language command is the Chinese text.
Config loadedChinese() {
  Config c = LoadConfig().value();
  c.Language = "zh-CN";
  return c;
}

struct Fixture {
  // Members are built in declaration order, so home exists before engine's initializer calls
  // LoadConfig through loadedChinese.
  testsupport::TempHome home;
  Engine engine = Engine::New(loadedChinese());
  std::vector<Event> events;
  std::vector<std::string> answers;
  std::vector<std::pair<std::string, bool>> asked;
  std::vector<PromptKind> askedKinds;

  // Both callbacks capture this, so events and answers are shared between the test body and the
  // engine for the fixture's lifetime.
  Fixture() {
    engine.setFrontEnd(makeFrontEnd(
        [this](const Event& e) { events.push_back(e); },
        [this](const base::Context&, const Prompt& q) -> base::Result<std::string> {
          asked.emplace_back(q.label, q.hidden());
          askedKinds.push_back(q.kind);
          // An exhausted answer list fails with "EOF". The key test relies on this as its last
          // check, and any command that prompts more times than answers were queued stops here.
          if (answers.empty()) return base::fail("EOF");
          std::string a = answers.front();
          answers.erase(answers.begin());
          return a;
        }));
  }
  // Returns the engine's config by value, so each call sees the settings as they stand after the
  // latest command.
  Config cfg() const { return engine.config(); }
  void editProfile(const std::function<void(Profile&)>& f) {
    // The server is captured when editProfile is called, so the edit lands in the profile of the
    // server that is current at that moment.
    ASSERT_TRUE(testsupport::editConfig(engine, [&, server = engine.server()](Config& c) { f(c.profileFor(server)); }));
  }
  // Each line runs with a default Context and returns only a status; the effects are read from
  // events and the config.
  base::Status run(std::string_view line) { return engine.Execute(base::Context(), line); }
  // An empty string when nothing was emitted, so checks after a silent command still compare
  // cleanly.
  std::string lastText() const { return events.empty() ? "" : events.back().Text; }
};

}  // namespace

// Empty and whitespace-only lines, newlines included, succeed without emitting any event.
TEST(Interpreter, EmptyLinesDoNothing) {
  Fixture f;
  for (const char* line : {"", "   ", "\t\n"}) EXPECT_TRUE(f.run(line));
  EXPECT_TRUE(f.events.empty());
}

// The keyword is matched without regard to case and to repeated spaces. The bare words "English"
// and "中文" switch on their own, and each confirmation is written in the newly chosen language.
TEST(Interpreter, LanguageCommands) {
  Fixture f;
  ASSERT_TRUE(f.run("LANGUAGE en"));
  EXPECT_EQ(f.cfg().Language, "en");
  EXPECT_EQ(f.lastText(), "Language saved: en");
  ASSERT_TRUE(f.run("language   zh-CN"));
  EXPECT_EQ(f.cfg().Language, "zh-CN");
  EXPECT_EQ(f.lastText(), "语言已保存：zh-CN");
  ASSERT_TRUE(f.run("English"));
  EXPECT_EQ(f.cfg().Language, "en");
  ASSERT_TRUE(f.run("中文"));
  EXPECT_EQ(f.cfg().Language, "zh-CN");
  // An unsupported name fails, and the message lists every supported code with its display name.
  auto st = f.run("language klingon");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "不支持的语言：klingon。可选的语言：zh-CN（简体中文）、en（English）");
}

// Chinese and English phrasings, with or without "=", words between keyword and number, or no
// space before the number, all set the current profile's Parallel.
TEST(Interpreter, ParallelPattern) {
  Fixture f;
  struct Row {
    const char* line;
    int parallel;  // 0: refused with the range message
  } rows[] = {
      {"并行设为 8", 8}, {"上传并行数=4", 4}, {"下载并行 2", 2}, {"parallel 16", 16}, {"PARALLEL  5", 5},
      {"并行数量设置为12", 12}, {"parallel 17", 0}, {"并行为0", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    auto st = f.run(r.line);
    // 17 and 0 fall outside 1 to 16 and get the same range message.
    if (r.parallel == 0) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "并行数量应为 1 到 16");
    } else {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(f.cfg().currentProfile().Parallel, r.parallel);
    }
  }
}

// Help follows the current language: the Chinese word gives helpText, and after switching to
// English "HELP" gives helpTextEnglish.
TEST(Interpreter, HelpVersionAndUpgrade) {
  Fixture f;
  ASSERT_TRUE(f.run("帮助"));
  EXPECT_EQ(f.lastText(), helpText());
  ASSERT_TRUE(f.run("--VERSION"));
  EXPECT_EQ(f.lastText(), "kestil-desktop 1.0.22");
  ASSERT_TRUE(f.run("language en"));
  ASSERT_TRUE(f.run("HELP"));
  EXPECT_EQ(f.lastText(), helpTextEnglish());
  // upgrade emits a Link event whose label is translated and whose URL names the platform build.
  ASSERT_TRUE(f.run("upgrade"));
  EXPECT_EQ(f.events.back().Kind, EventKind::Link);
  EXPECT_EQ(f.lastText(), "Desktop installer");
  EXPECT_EQ(f.events.back().URL,
            "https://kestil.example/client-releases/vo/linux-amd64/1.0.22/Kestil-Desktop-1.0.22-linux-x64-setup.run");
}

// The server address is normalised: scheme and host are lower-cased and the trailing slash is
// dropped. A profile keyed by the normalised address is created.
TEST(Interpreter, ServerSwitchSavesAndSelectsItsProfile) {
  Fixture f;
  ASSERT_TRUE(f.run("server HTTP://LAN.Example:8080/"));
  EXPECT_EQ(f.cfg().Server, "http://lan.example:8080");
  EXPECT_EQ(f.lastText(), "服务器已保存：http://lan.example:8080。已切换到该服务器的凭据。");
  EXPECT_EQ(f.cfg().Profiles.count("http://lan.example:8080"), 1u);
  // A bare host name given in a Chinese phrasing gets https.
  ASSERT_TRUE(f.run("服务器设置为fileserver"));
  EXPECT_EQ(f.cfg().Server, "https://fileserver");
  // An address with a path is refused and leaves the saved server unchanged; the reload proves the
  // last good value reached the file.
  auto st = f.run("server https://x.example/path");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("请输入服务器地址"));
  EXPECT_EQ(f.cfg().Server, "https://fileserver");
  auto reloaded = LoadConfig();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->Server, "https://fileserver");
}

// Every spelling of resume, including the upload, download and publish forms, fails while the
// profile has no LastCommand.
TEST(Interpreter, ResumeWithoutARememberedCommand) {
  Fixture f;
  for (const char* line : {"resume", "Continue", "继续", "继续上传", "继续下载", "继续发布"}) {
    SCOPED_TRACE(line);
    auto st = f.run(line);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "没有保存的未完成任务");
  }
  // With LastCommand set to "version", resume runs that command again and prints the version line.
  f.editProfile([](Profile& p) { p.LastCommand = "version"; });
  ASSERT_TRUE(f.run("resume"));
  EXPECT_EQ(f.lastText(), "kestil-desktop 1.0.22");
}

// The key prompt is hidden and of kind APIKey, and the surrounding spaces in the answer are
// trimmed. The stored Secret starts with the prefix checked here, while Email is kept.
TEST(Interpreter, KeyEntrySealsTheKeyForTheCurrentServer) {
  Fixture f;
  f.editProfile([](Profile& p) { p.Email = "me@x.example"; });
  f.answers = {"  ksk_abcdef  "};
  ASSERT_TRUE(f.run("key"));
  ASSERT_EQ(f.asked.size(), 1u);
  EXPECT_EQ(f.asked[0], std::make_pair(std::string("API Key"), true));
  EXPECT_EQ(f.askedKinds[0], PromptKind::APIKey);
  const Profile p = f.cfg().currentProfile();
  EXPECT_TRUE(p.Secret.starts_with("dpapi:"));
  EXPECT_EQ(p.Email, "me@x.example");
  // The core can read the plain key back, yet the config file on disk contains no "ksk_" text at
  // all.
  EXPECT_EQ(testsupport::core(f.engine).key().value(), "ksk_abcdef");
  EXPECT_EQ(base::readFile(f.home.configFile()).value().find("ksk_"), std::string::npos);
  EXPECT_TRUE(f.events.empty());

  // A wrong prefix, a bare prefix with no underscore, and an upper-case prefix are each refused
  // with the same message.
  for (const char* bad : {"abc_123", "ksk", "KSK_upper"}) {
    SCOPED_TRACE(bad);
    f.answers = {bad};
    auto st = f.run("设置密钥");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "请输入文件 API Key（ksk_ 开头）");
  }
  // With no answers queued, the prompt's "EOF" failure comes out of the command unchanged.
  f.answers.clear();
  EXPECT_EQ(f.run("key").error().message(), "EOF");
}

// Logout empties Email and Secret and copies the email into LastEmail, which was empty.
TEST(Interpreter, LogoutClearsLocalCredentials) {
  Fixture f;
  const std::string sealed = protect("ksk_1234").value();
  f.editProfile([&](Profile& p) {
    p.Email = "me@x.example";
    p.Secret = sealed;
  });
  ASSERT_TRUE(f.run("logout"));
  Profile p = f.cfg().currentProfile();
  EXPECT_EQ(p.Email, "");
  EXPECT_EQ(p.Secret, "");
  EXPECT_EQ(p.LastEmail, "me@x.example");
  EXPECT_EQ(f.lastText(), "已清除当前服务器的本机凭据。");
  // The second logout keeps an existing LastEmail rather than replacing it with the current Email.
  f.editProfile([](Profile& p) {
    p.LastEmail = "older@x.example";
    p.Email = "newer@x.example";
  });
  ASSERT_TRUE(f.run("退出登录"));
  EXPECT_EQ(f.cfg().currentProfile().LastEmail, "older@x.example");
}

// A custom-scheme link with an empty url, with no query, or with only other parameters fails with
// the missing-address message.
TEST(Interpreter, KestilLinksNeedADownloadAddress) {
  Fixture f;
  for (const char* line : {"kestil://download?url=", "KESTIL://site", "kestil://download?other=1"}) {
    SCOPED_TRACE(line);
    auto st = f.run(line);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Kestil 链接缺少下载地址");
  }
}

// Without a front end, say is dropped silently and ask fails with a message built from the
// prompt's label.
TEST(Engine, FreshEngineEmitsNothingAndCannotAsk) {
  testsupport::TempHome home;
  Engine e = Engine::New(LoadConfig().value());
  testsupport::core(e).say("hello");
  auto answer = testsupport::core(e).ask(base::Context(), PromptKind::Email, "邮箱");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "需要输入：邮箱");
}

// Only the label is translated; the URL keeps its Chinese text even where it repeats the label
// word for word.
TEST(Engine, LinkTranslatesOnlyTheLabelAndEventJsonOmitsEmptyFields) {
  testsupport::TempHome home;
  Config cfg = LoadConfig().value();
  cfg.Language = "en";
  Engine e = Engine::New(cfg);
  std::vector<Event> got;
  e.setFrontEnd(makeFrontEnd([&](const Event& ev) { got.push_back(ev); }));
  testsupport::core(e).link("上传完成", "https://h/d/文件?x=上传完成");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(base::dumpCompact(got[0].toJson()),
            R"({"kind":"link","text":"Upload complete","url":"https://h/d/文件?x=上传完成"})");

  // Top-level fields that are empty or zero are left out of the JSON, here filesDone and
  // filesTotal. The nested task object keeps every field, zeros and empty strings included.
  Event full;
  full.At = "2026-01-02T03:04:05.5Z";
  full.task = std::make_shared<Task>(Task{.ID = "ab", .Kind = "upload", .Status = "running"});
  full.OutputPath = "/tmp/x";
  full.Kind = EventKind::Progress;
  full.Done = 1;
  full.Total = 2;
  full.FilesSkipped = 1;
  EXPECT_EQ(base::dumpCompact(full.toJson()),
            R"({"at":"2026-01-02T03:04:05.5Z","task":{"id":"ab","kind":"upload","target":"","server":"",)"
            R"("startedAt":"","updatedAt":"","status":"running","done":0,"total":0,"filesDone":0,)"
            R"("filesTotal":0,"filesSkipped":0},"outputPath":"/tmp/x","kind":"progress","done":1,"total":2,)"
            R"("filesSkipped":1})");
}

// cleanPath trims spaces, drops a leading "&" followed by whitespace, and strips nested single and
// double quotes. An "&" joined directly to the path is kept as part of it.
TEST(CleanPath, Table) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"  \"/home/u/a b.txt\"  ", "/home/u/a b.txt"},
      {"& '/home/u/x'", "/home/u/x"},
      {"&  \"'/p'\" ", "/p"},
      {"/plain", "/plain"},
      {"&/notprefix", "&/notprefix"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(cleanPath(r.in), r.out);
  }
}

// A publish-selection prefix followed by a JSON array of paths is recognised. Truncated JSON after
// that prefix is an error, not an unrecognised text.
TEST(SelectionMessage, Forms) {
  auto json = parseSelectionMessage(R"(publish-selection ["/a","/b c"])");
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->recognised);
  EXPECT_EQ(json->paths, (std::vector<std::string>{"/a", "/b c"}));

  auto broken = parseSelectionMessage("publish-selection [\"/a\"");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "多文件上传记录损坏，请重新粘贴文件");

  // Quoted absolute paths on separate lines are recognised; CRLF endings, blank lines and padding
  // are ignored.
  auto lines = parseSelectionMessage("\"/a/1.txt\"\r\n\n  \"/b/2.txt\"  \n");
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->recognised);
  EXPECT_EQ(lines->paths, (std::vector<std::string>{"/a/1.txt", "/b/2.txt"}));

  // A single path, a list containing a relative path, or plain words succeed but are marked
  // unrecognised, so the caller treats them as ordinary input.
  for (const char* text : {"/only/one", "/one\n\n", "/a\nrelative/b", "hello\nworld"}) {
    SCOPED_TRACE(text);
    auto r = parseSelectionMessage(text);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->recognised);
  }
}
