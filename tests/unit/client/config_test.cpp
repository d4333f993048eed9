/*
 * Unit tests for the client's configuration: normalizing server addresses, loading config.json
 * over defaults, refusing a damaged file without touching it, and saving in one fixed
 * pretty-printed format with 0600 file and 0700 folder modes. Tests that touch disk build a
 * TempHome and use its configDir() and configFile(), writing through writeText and reading back
 * through readText. The Secret tests seal and open a key with protect and unprotect and check the
 * message each damaged blob gives. The engine tests drive settings through Engine and editConfig
 * and check that a save that fails leaves memory and disk as they were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/crypto.h"
#include "base/files.h"
#include "client/core/config.h"
#include "client/core/config_store.h"
#include "client/core/engine.h"
#include "client/core/secret.h"
#include "engine_doors.h"
#include "temp_home.h"

using namespace kestil;
using namespace kestil::client;

namespace {

// Creates the parent folders first, so a test can write config.json before anything exists. The
// ASSERT returns only from this helper, so the calling test keeps running but is marked failed.
void writeText(const std::string& path, const std::string& text) {
  ASSERT_TRUE(base::makeDirs(base::dirName(path)));
  // The temporary ofstream is flushed and closed at the end of the statement, so the file is
  // complete before the next line reads it.
  std::ofstream(path, std::ios::binary) << text;
}

// Returns the marker <missing> instead of an empty string when the file can't be read, so an
// absent file never matches expected content.
std::string readText(const std::string& path) { return base::readFile(path).value_or("<missing>"); }

}  // namespace

TEST(NormalizeServer, AcceptsAndNormalizes) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"fileserver", "https://fileserver"},
      {"  HTTPS://Files.Example.COM/  ", "https://files.example.com"},
      {"http://192.168.1.5:8080", "http://192.168.1.5:8080"},
      {"https://kestil.example:443", "https://kestil.example:443"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = NormalizeServer(r.in);
    // ASSERT ends the test at the first refused row, before *got could be read from an error.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, r.out);
  }
}

TEST(NormalizeServer, RejectsWithTheServerMessage) {
  // A path, user info, a query, a fragment, a non-http scheme, an empty host, a non-numeric port
  // and a space must each be refused with the same message, whichever part is wrong.
  for (const char* in : {"https://host/path", "https://user@host", "https://host?x=1", "https://host#frag",
                         "ftp://host", "https://", "", "http://host:port", "https://a b"}) {
    SCOPED_TRACE(in);
    auto got = NormalizeServer(in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "请输入服务器地址，例如 https://kestil.example 或 http://fileserver");
  }
}

TEST(LoadConfig, DefaultsWithoutAFileAndWritesNothing) {
  testsupport::TempHome home;
  // No config file exists in a fresh TempHome, so this load takes only the built-in defaults.
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Server, "https://kestil.example");
  EXPECT_TRUE(cfg->Profiles.empty());
  EXPECT_EQ(cfg->Dir, home.configDir());
  struct stat st {};
  // stat failing proves the config folder still doesn't exist: loading defaults must create
  // nothing on disk.
  EXPECT_NE(::stat(home.configDir().c_str(), &st), 0);
}

TEST(LoadConfig, DecodesOverDefaults) {
  testsupport::TempHome home;
  struct Row {
    const char* json;
    const char* server;
    size_t profiles;
    const char* language;
  } rows[] = {
      {R"({"language":"en"})", "https://kestil.example", 0, "en"},
      {R"({"server":"HTTP://LAN:8080","profiles":null})", "http://lan:8080", 0, "zh-CN"},
      {R"({"SERVER":"http://a","Language":"zh_TW","profiles":{"http://a":{"Parallel":4}}})", "http://a", 1, "zh-CN"},
      {R"({"language":"fr","unknown":{"x":1}})", "https://kestil.example", 0, "en"},
  };
  // LANG is set and the two variables that would override it are cleared, so the fallback language
  // comes from zh_CN. Row 2 has no language and expects zh-CN, and row 4's fr falls back to en. In
  // row 3 the upper-case SERVER key still sets the server and its profile is counted, while
  // profiles: null in row 2 gives none.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", "zh_CN.UTF-8", 1);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    // Each row overwrites the same config file, so no row sees another's content.
    writeText(home.configFile(), r.json);
    auto cfg = LoadConfig();
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Server, r.server);
    EXPECT_EQ(cfg->Profiles.size(), r.profiles);
    EXPECT_EQ(cfg->Language, r.language);
  }
}

TEST(LoadConfig, RefusesDamagedOrInvalidAndLeavesTheFile) {
  testsupport::TempHome home;
  struct Row {
    const char* json;
    const char* prefix;
  } rows[] = {
      {"{not json", "客户端配置损坏："},
      {R"({"server":42})", "客户端配置损坏："},
      {R"({"profiles":{"https://a":{"parallel":"x"}}})", "客户端配置损坏："},
      {R"({"server":"https://host/path"})", "请输入服务器地址"},
  };
  // Malformed JSON and a wrong type, at the top level or inside a profile, get the damaged-config
  // prefix. A well-typed but invalid server gets the address message instead.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    writeText(home.configFile(), r.json);
    auto cfg = LoadConfig();
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().message().starts_with(r.prefix)) << cfg.error().message();
    // The refused file must be left byte for byte as written: a failed load never repairs or
    // overwrites it.
    EXPECT_EQ(readText(home.configFile()), r.json);
  }
}

TEST(Config, SavesInTheStoredFormatAndRoundTrips) {
  testsupport::TempHome home;
  writeText(home.configFile(),
            R"({"server":"https://b.example","language":"en","extra":true,"profiles":{)"
            R"("https://b.example":{"email":"u@b.example","secret":"dpapi:AAAA","parallel":0,"lastCommand":"upload x","lastCommandFolder":"/home/u"},)"
            R"("http://a.example":{"uploadOptions":{"encrypt":true,"expiryHours":24},"lastEmail":"l@a.example","parallel":5}}})");
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg);
  // An update with an edit that changes nothing still saves, so the file is rewritten in the
  // stored format.
  ASSERT_TRUE(ConfigStore::open(*cfg)->update([](Config&) {}));
  const std::string expected = R"({
  "language": "en",
  "server": "https://b.example",
  "profiles": {
    "http://a.example": {
      "uploadOptions": {
        "encrypt": true,
        "notifyUpload": false,
        "notifyDownload": false,
        "expiryHours": 24
      },
      "lastEmail": "l@a.example",
      "parallel": 5
    },
    "https://b.example": {
      "uploadOptions": {
        "encrypt": false,
        "notifyUpload": false,
        "notifyDownload": false,
        "expiryHours": 0
      },
      "email": "u@b.example",
      "secret": "dpapi:AAAA",
      "lastCommand": "upload x",
      "lastCommandFolder": "/home/u"
    }
  }
})";
  EXPECT_EQ(readText(home.configFile()), expected);
  auto again = LoadConfig();
  ASSERT_TRUE(again);
  // Loading and saving the saved file again must give the same bytes, so the format is stable over
  // round trips.
  ASSERT_TRUE(ConfigStore::open(*again)->update([](Config&) {}));
  EXPECT_EQ(readText(home.configFile()), expected);

  struct stat st {};
  ASSERT_EQ(::stat(home.configFile().c_str(), &st), 0);
  // The saved file must be readable and writable only by its owner, and its folder only usable by
  // its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.configDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Config, FailedSaveKeepsThePreviousFile) {
  testsupport::TempHome home;
  writeText(home.configFile(), R"({"server":"https://a.example"})");
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg);
  auto store = ConfigStore::open(*cfg);
  // A read-only config folder (0500) makes the save fail. The mode is restored straight after the
  // update, before any check can end the test, so the folder stays usable.
  ASSERT_EQ(::chmod(home.configDir().c_str(), 0500), 0);
  auto st = store->update([](Config& c) { c.Language = "en"; });
  ::chmod(home.configDir().c_str(), 0700);
  // Root ignores folder modes, so the save may succeed there; the failure and the unchanged file
  // are only checked for other users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(st);
    EXPECT_EQ(readText(home.configFile()), R"({"server":"https://a.example"})");
  }
  // Whatever happened, no temporary file is left behind.
  for (auto& entry : std::filesystem::directory_iterator(home.configDir())) {
    // Temporary files start with .kestil-, and none may remain whether the save failed or not.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kestil-")) << entry.path();
  }
}

TEST(Config, CurrentProfileIsCreatedAndRepaired) {
  Config c;
  c.Server = "https://a";
  // A profile missing for the current server is created with parallel 3. A stored 17, outside 1 to
  // 16, is read back as 3, while 16, the top of the range, is kept.
  EXPECT_EQ(c.currentProfile().Parallel, 3);
  c.Profiles["https://a"].Parallel = 17;
  EXPECT_EQ(c.currentProfile().Parallel, 3);
  c.Profiles["https://a"].Parallel = 16;
  EXPECT_EQ(c.currentProfile().Parallel, 16);
}

TEST(Config, SavedServersListsCurrentFirst) {
  Config c;
  c.Server = "https://m.example";
  // With no profiles at all, the current server is still listed once, marked current and without a
  // key.
  auto only = c.SavedServers();
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].Server, "https://m.example");
  EXPECT_TRUE(only[0].Current);
  EXPECT_FALSE(only[0].HasKey);

  c.Profiles["https://z.example"].Secret = "dpapi:x";
  c.Profiles["https://a.example"].Email = "a@a.example";
  c.Profiles["https://m.example"];
  // A key that isn't a valid server address is left out, so four profiles give three entries.
  c.Profiles["not a server/with/path"];
  auto list = c.SavedServers();
  // The current server comes first, then the rest in key order (a before z). HasKey follows
  // whether a Secret is stored.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Server, "https://m.example");
  EXPECT_EQ(list[1].Server, "https://a.example");
  EXPECT_EQ(list[1].Email, "a@a.example");
  EXPECT_EQ(list[2].Server, "https://z.example");
  EXPECT_TRUE(list[2].HasKey);
  // The JSON fields come in the order server, email, hasKey, current.
  EXPECT_EQ(base::dumpCompact(list[1].toJson()),
            R"({"server":"https://a.example","email":"a@a.example","hasKey":false,"current":false})");
}

TEST(Config, RemoveSavedServer) {
  testsupport::TempHome home;
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg);
  Engine engine = Engine::New(*cfg);
  // editConfig adds a second profile and saves it, so the removals below start from a file that
  // names other.example.
  ASSERT_TRUE(testsupport::editConfig(engine, [](Config& c) { c.Profiles["https://other.example"].Email = "o@x"; }));
  EXPECT_NE(readText(home.configFile()).find("other.example"), std::string::npos);
  // The current server can't be removed, and an unknown one gets a different message. Only a
  // stored, non-current profile is dropped, from memory and from the file.
  EXPECT_EQ(engine.RemoveSavedServer(cfg->Server).error().message(), "请先切换服务器再删除");
  EXPECT_EQ(engine.RemoveSavedServer("https://none.example").error().message(), "服务器记录不存在");
  ASSERT_TRUE(engine.RemoveSavedServer("https://other.example"));
  EXPECT_EQ(engine.config().Profiles.count("https://other.example"), 0u);
  EXPECT_EQ(readText(home.configFile()).find("other.example"), std::string::npos);
}

TEST(Secret, RoundTripsAndRefusesDamage) {
  testsupport::TempHome home;
  // The sealed value must carry the dpapi: prefix and must not contain the plain key's text.
  auto sealed = protect("ksk_secret-value");
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_TRUE(sealed->starts_with("dpapi:"));
  EXPECT_EQ(sealed->find("ksk_"), std::string::npos);
  EXPECT_EQ(unprotect(*sealed).value(), "ksk_secret-value");
  // The empty string stays empty both ways, with no prefix added.
  EXPECT_EQ(protect("").value(), "");
  EXPECT_EQ(unprotect("").value(), "");

  struct stat st {};
  // Sealing leaves sealing.key in the test root, readable only by its owner.
  ASSERT_EQ(::stat((home.root() + "/sealing.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Each row has its own message. A value without the prefix can't be read, and an empty or
  // non-base64 payload is damaged. Well-formed base64 of 40 bytes that was never sealed fails only
  // at decryption.
  struct Row {
    std::string sealed;
    const char* message;
  } rows[] = {
      {"plain-key", "无法读取此电脑的凭据，请重新登录"},
      {"dpapi:", "凭据损坏，请重新登录"},
      {"dpapi:not base64!", "凭据损坏，请重新登录"},
      {"dpapi:" + base::base64Encode(std::string(40, 'x')), "无法解密凭据，请重新登录"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sealed);
    auto got = unprotect(r.sealed);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.message);
  }
}

TEST(Secret, ABlobFromAnotherSealingKeyDoesNotOpen) {
  testsupport::TempHome home;
  auto sealed = protect("ksk_abc");
  ASSERT_TRUE(sealed);
  // Pointing KESTIL_SEALING_KEY_FILE elsewhere and sealing once makes a second key there. The
  // first blob must then fail to decrypt under it.
  setenv("KESTIL_SEALING_KEY_FILE", (home.root() + "/other.key").c_str(), 1);
  ASSERT_TRUE(protect("ksk_make-the-other-key"));
  auto got = unprotect(*sealed);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "无法解密凭据，请重新登录");
}

TEST(SetParallel, ChecksRangeAndSaves) {
  testsupport::TempHome home;
  Engine engine = Engine::New(LoadConfig().value());
  std::vector<std::string> said;
  // The front end collects each event's text, to prove what is and isn't confirmed.
  engine.setFrontEnd(makeFrontEnd([&](const Event& e) { said.push_back(e.Text); }));
  // 0 and 17 fall outside 1 to 16. The rest are not one optional sign followed by digits: doubled
  // or mixed signs, trailing letters, or nothing at all.
  for (const char* bad : {"0", "17", "abc", "", "-3", "8x", "--5", "+-5", "-+5", "++5"}) {
    SCOPED_TRACE(bad);
    auto st = engine.SetParallel(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "并行数量应为 1 到 16");
  }
  // Refused values send nothing to the front end.
  EXPECT_TRUE(said.empty());
  // One leading plus is accepted, and 16 is the upper bound; the success sends exactly one event
  // and is saved in the pretty-printed form.
  ASSERT_TRUE(engine.SetParallel("+16"));
  EXPECT_EQ(engine.config().profile().Parallel, 16);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(readText(home.configFile()).find("\"parallel\": 16"), std::string::npos);
}

// Every settings call: a save that fails leaves the previous value in memory
// and in config.json, returns the save's error and confirms nothing; the same
// call succeeds once saving works again.
TEST(Settings, AFailedSaveKeepsThePreviousValue) {
  // other has a profile with an email and is not current, so removing it is valid; the row's
  // reader counts it.
  const std::string server = "https://a.example";
  const std::string other = "https://other.example";
  UploadOptions daily;
  daily.ExpiryHours = 24;
  // Each row pairs a settings call with a reader that turns the setting it changes into a string,
  // so one loop compares before and after, in memory and on disk.
  struct Row {
    const char* name;
    std::function<base::Status(const Engine&)> change;
    std::function<std::string(const Config&)> value;
  } rows[] = {
      {"language", [](const Engine& e) { return e.SetLanguage("en"); }, [](const Config& c) { return c.Language; }},
      {"language, quietly", [](const Engine& e) { return e.SetLanguage("English", Engine::Confirm::Quietly); },
       [](const Config& c) { return c.Language; }},
      {"parallel", [](const Engine& e) { return e.SetParallel("8"); },
       [&](const Config& c) { return std::to_string(c.Profiles.at(server).Parallel); }},
      {"upload options", [&](const Engine& e) { return e.SetUploadOptions(daily); },
       [&](const Config& c) { return base::dumpCompact(c.Profiles.at(server).uploadOptions.toJson()); }},
      {"server", [](const Engine& e) { return e.SetServer("https://b.example"); },
       [](const Config& c) { return c.Server; }},
      {"saved servers", [&](const Engine& e) { return e.RemoveSavedServer(other); },
       [&](const Config& c) { return std::to_string(c.Profiles.count(other)); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh home per row keeps one row's saved file and lock folder from reaching the next.
    testsupport::TempHome home;
    writeText(home.configFile(), R"({"language":"zh-CN","server":")" + server + R"(","profiles":{")" + server +
                                     R"(":{"parallel":3},")" + other + R"(":{"email":"o@x"}}})");
    Engine engine = Engine::New(LoadConfig().value());
    std::vector<std::string> said;
    engine.setFrontEnd(makeFrontEnd([&](const Event& e) { said.push_back(e.Text); }));
    const std::string before = r.value(engine.config());
    const std::string fileBefore = readText(home.configFile());

    // A folder where the save's lock file belongs: the save fails, even for root.
    const std::string lock = home.configFile() + ".lock";
    ASSERT_TRUE(std::filesystem::create_directory(lock));
    auto st = r.change(engine);
    ASSERT_FALSE(st);
    // The save's error must name the lock path, so the reader can see which file blocked it.
    EXPECT_NE(st.error().message().find(lock), std::string::npos) << st.error().message();
    EXPECT_EQ(r.value(engine.config()), before);
    EXPECT_EQ(readText(home.configFile()), fileBefore);
    EXPECT_TRUE(said.empty());

    // The next save writes only what succeeded since: the failed change is gone.
    std::filesystem::remove(lock);
    ASSERT_TRUE(testsupport::editConfig(engine, [](Config&) {}));
    // The file is read back directly, not through the engine, to prove the refused value never
    // reached disk.
    EXPECT_EQ(r.value(readConfigFile(home.configDir()).value()), before);

    // Once saving works, the same call succeeds, the value changes, and the file matches memory.
    ASSERT_TRUE(r.change(engine));
    EXPECT_NE(r.value(engine.config()), before);
    EXPECT_EQ(r.value(readConfigFile(home.configDir()).value()), r.value(engine.config()));
  }
}

TEST(Settings, NotificationsNeedAnEmailSignIn) {
  testsupport::TempHome home;
  Engine engine = Engine::New(LoadConfig().value());
  UploadOptions notify;
  notify.NotifyDownload = true;
  // With no email in the profile, download notifications are refused and the option stays off in
  // memory.
  auto st = engine.SetUploadOptions(notify);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "邮件通知需要先使用邮箱登录");
  EXPECT_FALSE(engine.config().profile().uploadOptions.NotifyDownload);
  UploadOptions tooLong;
  // An expiry of 8761 hours, one more than 365 × 24, is refused.
  tooLong.ExpiryHours = 8761;
  EXPECT_FALSE(engine.SetUploadOptions(tooLong));

  const std::string server = engine.server();
  // Once editConfig stores an email for the current server, the same options are accepted.
  ASSERT_TRUE(testsupport::editConfig(engine, [server](Config& c) { c.profileFor(server).Email = "me@example.com"; }));
  ASSERT_TRUE(engine.SetUploadOptions(notify));
  EXPECT_TRUE(engine.config().profile().uploadOptions.NotifyDownload);
}
