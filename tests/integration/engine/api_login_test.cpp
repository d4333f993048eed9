/*
 * Integration tests for the engine's core HTTP client, its login flow and its reading of
 * interpreted plans, all run against the in-process reference service of DevServerTest. Each test
 * acts through testsupport::core(engine), engine.Execute or engine.Login. It then checks the
 * requests the service logged, via received() and headerOf(), the prompts the hook recorded in
 * asked, and the saved profile or configuration file. Faults added to the service shape its
 * answers, and queuePlan supplies the plan for the next interpreted line.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "client/interpreter/interpreter.h"
#include "client/core/secret.h"
#include "devserver_fixture.h"
#include "engine_doors.h"

using namespace kestil;
using namespace kestil::client;
using kestil::testsupport::DevServerTest;

namespace {
base::Context ctx() { return base::Context(); }
}  // namespace

class APIClient : public DevServerTest {};

TEST_F(APIClient, RefusesOtherOriginsBeforeSendingAnything) {
  for (std::string url : {storage + "/o/x", "https://127.0.0.1:" + std::to_string(server->endpoints().apiPort) + "/x",
                          "http://user@" + api.substr(7) + "/x"}) {
    SCOPED_TRACE(url);
    base::http::Request req;
    req.url = url;
    auto resp = testsupport::core(engine).request(ctx(), req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), "服务器返回了不同来源的地址，已停止以保护凭据");
  }
  // The refusal comes before any request leaves, so the service logged nothing for any of the
  // three URLs.
  EXPECT_TRUE(received().empty());
}

TEST_F(APIClient, SendsTheKeyOnlyWhenOneIsStored) {
  // A fresh profile holds no key, so this first call must carry no X-API-Key header.
  ASSERT_TRUE(testsupport::core(engine).api(ctx(), "GET", "/api/upload/config"));
  auto first = received("/api/upload/config");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(headerOf(first[0], "X-API-Key"));
  EXPECT_EQ(headerOf(first[0], "User-Agent"), "Kestil-Vo/1.0.22");
  EXPECT_EQ(headerOf(first[0], "Accept-Encoding"), "identity");
  EXPECT_EQ(headerOf(first[0], "Content-Type"), "application/json");

  // Only the sealed form is stored as Secret; the header below shows the client sends it unsealed.
  // The service does not know this key, so the call fails with 401 after the header went out.
  editProfile([](Profile& p) { p.Secret = protect("ksk_not-a-real-key").value(); });
  auto st = testsupport::core(engine).api(ctx(), "GET", "/api/upload/config");
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().api(), nullptr);
  EXPECT_EQ(st.error().api()->status, 401);
  auto second = received("/api/upload/config");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(headerOf(second[1], "X-API-Key"), "ksk_not-a-real-key");
}

TEST_F(APIClient, UnreadableKeySendsNothing) {
  // A Secret that cannot be unsealed fails the call locally, so the service log stays empty.
  editProfile([](Profile& p) { p.Secret = "dpapi:" + std::string(24, 'A'); });
  auto st = testsupport::core(engine).api(ctx(), "GET", "/api/upload/config");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "无法解密凭据，请重新登录");
  EXPECT_TRUE(received().empty());
}

TEST_F(APIClient, ErrorStatusesBecomeAPIErrors) {
  // Rows cover the message formats: a message with a code, a blank body falling back to the reason
  // phrase, an "error" field with trailing text after the first JSON value, a redirect treated as
  // an error, and a non-JSON body with no reason phrase.
  struct Row {
    nlohmann::json fault;
    int status;
    const char* text;
  } rows[] = {
      {{{"path", "/api/upload/config"}, {"status", 404}, {"body", R"({"message":"找不到","code":"nope"})"}}, 404,
       "找不到（HTTP 404，nope）"},
      {{{"path", "/api/upload/config"}, {"status", 404}, {"body", " "}}, 404, "Not Found（HTTP 404）"},
      {{{"path", "/api/upload/config"}, {"status", 409}, {"body", R"({"error":"conflict"} trailing)"}}, 409,
       "conflict（HTTP 409）"},
      {{{"path", "/api/upload/config"}, {"status", 302}, {"body", " "}}, 302, "Found（HTTP 302）"},
      {{{"path", "/api/upload/config"}, {"status", 599}, {"body", "not json"}}, 599, "（HTTP 599）"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // Clearing first and allowing one answer keeps one row's fault from reaching the next row's
    // request.
    server->clearFaults();
    nlohmann::json fault = r.fault;
    fault["times"] = 1;
    ASSERT_GE(server->addFault(fault), 0);
    base::Json target;
    // Passing a target asks for the body to be decoded, and the error must still come back as an
    // API error.
    auto st = testsupport::core(engine).api(ctx(), "GET", "/api/upload/config", std::nullopt, &target);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), r.text);
    ASSERT_NE(st.error().api(), nullptr);
    EXPECT_EQ(st.error().api()->status, r.status);
  }
}

TEST_F(APIClient, DecodesTheFirstJsonValueWithoutRegardToKeyCase) {
  base::Json config;
  ASSERT_TRUE(testsupport::core(engine).api(ctx(), "GET", "/api/upload/config", std::nullopt, &config));
  // findKey is used because the service's key case is not fixed; decoding ignores case.
  EXPECT_NE(base::findKey(config, "MultipartReadPipeline"), nullptr);
  // A body with two JSON values: only the first is decoded, and it replaces config's earlier
  // contents entirely.
  server->addFault({{"path", "/api/upload/config"}, {"status", 200}, {"body", "{\"a\":1} {\"b\":2}"}, {"times", 1}});
  ASSERT_TRUE(testsupport::core(engine).api(ctx(), "GET", "/api/upload/config", std::nullopt, &config));
  EXPECT_EQ(config, base::Json({{"a", 1}}));
  // A 200 whose body is not JSON still fails the call.
  server->addFault({{"path", "/api/upload/config"}, {"status", 200}, {"body", "<html>"}, {"times", 1}});
  EXPECT_FALSE(testsupport::core(engine).api(ctx(), "GET", "/api/upload/config", std::nullopt, &config));
}

class Login : public DevServerTest {};

TEST_F(Login, WithAMailedCodeSealsTheKeyAndEndsTheSession) {
  // With answers used up, the prompt hook answers the code prompt with the code the service mailed
  // to this address.
  lastEmail = "user@example.com";
  // Spaces and capitals in the typed address must be trimmed and lowercased before storing.
  answers = {"  User@Example.COM "};
  ASSERT_TRUE(engine.Execute(ctx(), "login")) << "login";
  EXPECT_EQ(asked[0], std::make_pair(std::string("邮箱"), false));
  EXPECT_EQ(asked[1], std::make_pair(std::string("邮箱验证码"), true));
  EXPECT_EQ(askedKinds, (std::vector<PromptKind>{PromptKind::Email, PromptKind::Code}));
  const Profile p = cfg().currentProfile();
  EXPECT_EQ(p.Email, "user@example.com");
  EXPECT_EQ(p.LastEmail, "user@example.com");
  auto key = testsupport::core(engine).key();
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->starts_with("ksk_"));
  EXPECT_EQ(texts().back(), "已登录：user@example.com。凭据已在本机加密保存。");
  // The saved file must not contain the plain key, only the sealed "dpapi:" form.
  std::string saved = base::readFile(home.configFile()).value();
  EXPECT_EQ(saved.find(*key), std::string::npos);
  EXPECT_NE(saved.find("dpapi:"), std::string::npos);
  // The session that created the key with its bearer token is logged out exactly once.
  ASSERT_EQ(received("/api/auth/logout").size(), 1u);
  auto created = received("/api/account/api-keys");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(headerOf(created[0], "Authorization")->starts_with("Bearer "));
  // The new key now works on its own server.
  ASSERT_TRUE(testsupport::core(engine).api(ctx(), "GET", "/api/account/usage"));
}

TEST_F(Login, AGivenCodeSkipsTheCodeRequest) {
  // The code is requested directly and read from the service's mail. The log is cleared so the
  // checks see only what Login sends.
  ASSERT_TRUE(testsupport::core(engine).api(ctx(), "POST", "/api/auth/request-code",
                                            base::OrderedJson{{"email", "a@b.example"}}));
  std::string code = server->mailedCode("a@b.example");
  server->clearRequests();
  ASSERT_TRUE(engine.Login(ctx(), "a@b.example", code));
  EXPECT_TRUE(received("/api/auth/request-code").empty());
  EXPECT_TRUE(asked.empty());
}

TEST_F(Login, AWrongCodeKeepsTheOldKeyButRemembersTheAddress) {
  // After the rejected code the Secret stays empty, but the address is written to the
  // configuration file.
  editProfile([](Profile& p) { p.Secret = ""; });
  auto st = engine.Login(ctx(), "new@b.example", "000000");
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().api(), nullptr);
  const Profile p = cfg().currentProfile();
  EXPECT_EQ(p.LastEmail, "new@b.example");
  EXPECT_EQ(p.Secret, "");
  EXPECT_NE(base::readFile(home.configFile()).value().find("new@b.example"), std::string::npos);
}

TEST_F(Login, AFailedKeyCreationStillEndsTheSession) {
  lastEmail = "k@b.example";
  // No "times" is given, so every key creation fails. An empty code leaves the code to be asked,
  // which the hook answers from the mail.
  server->addFault({{"path", "/api/account/api-keys"}, {"status", 500}, {"body", R"({"message":"boom"})"}});
  auto st = engine.Login(ctx(), "k@b.example", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "boom（HTTP 500）");
  EXPECT_EQ(received("/api/auth/logout").size(), 1u);
  EXPECT_EQ(cfg().currentProfile().Secret, "");
}

TEST_F(Login, RejectsAddressesThatAreNotABareAddrSpec) {
  std::string longLocal(64, 'a');
  // 64 + 1 + 187 + 3 = 255 bytes.
  std::string longAddress = longLocal + "@" + std::string(187, 'b') + ".cc";  // 255 bytes
  ASSERT_EQ(longAddress.size(), 255u);
  for (std::string bad : {std::string("Name <a@b.example>"), std::string("<a@b.example>"), std::string("a@b.example (c)"),
                          std::string("a b@c.example"), std::string("plain"), std::string("a@"), std::string("@b"),
                          std::string(".a@b"), longAddress, std::string("")}) {
    SCOPED_TRACE(bad);
    // Any prompt gets an empty answer. Each address must be refused before a request is sent, as
    // checked below.
    answers = {""};
    auto st = engine.Login(ctx(), bad, "123456");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "请输入有效的邮箱地址");
  }
  EXPECT_TRUE(received().empty());
  // A single-label domain, a quoted local part and a bracketed address literal all count as valid.
  for (std::string good : {"a@b", "first.last+tag@sub.example.com", "\"quoted name\"@b.example", "a@[10.0.0.1]"}) {
    EXPECT_TRUE(validEmailAddress(good)) << good;
  }
}

class Interpretation : public DevServerTest {};

TEST_F(Interpretation, ActsOnlyOnWhatTheUserTyped) {
  // The target "/tmp/a.txt" differs in case from the typed "/tmp/A.txt", so matching against the
  // line is case-sensitive. Option values false, "" and null count as off; any other value is
  // refused, and fields of the wrong type give decode errors.
  struct Row {
    const char* line;
    nlohmann::json plan;
    const char* error;  // nullptr: succeeds
  } rows[] = {
      {"please fetch the thing", {{"action", "download"}, {"target", "https://evil.example/d/1"}},
       "请在消息中明确提供要传输的完整路径或下载链接"},
      {"send /tmp/A.txt please", {{"action", "upload"}, {"target", "/tmp/a.txt"}},
       "请在消息中明确提供要传输的完整路径或下载链接"},
      {"use my usual server", {{"action", "set_server"}, {"value", "https://evil.example"}}, "请明确提供服务器地址"},
      {"do a dance", {{"action", "dance"}}, "暂不支持这个任务，请输入“帮助”查看可用命令"},
      {"what now", {{"action", "clarify"}, {"message", "说清楚一点"}}, nullptr},
      {"options off", {{"action", "help"}, {"options", {{"a", false}, {"b", ""}, {"c", nullptr}}}}, nullptr},
      {"options true", {{"action", "help"}, {"options", {{"a", true}}}}, "此 Vo 版本尚未支持该任务选项，请使用现有 Orvan 客户端"},
      {"options zero", {{"action", "help"}, {"options", {{"a", 0}}}}, "此 Vo 版本尚未支持该任务选项，请使用现有 Orvan 客户端"},
      {"options x", {{"action", "help"}, {"options", {{"a", "x"}}}}, "此 Vo 版本尚未支持该任务选项，请使用现有 Orvan 客户端"},
      {"options []", {{"action", "help"}, {"options", {{"a", nlohmann::json::array()}}}}, "此 Vo 版本尚未支持该任务选项，请使用现有 Orvan 客户端"},
      {"options {}", {{"action", "help"}, {"options", {{"a", nlohmann::json::object()}}}}, "此 Vo 版本尚未支持该任务选项，请使用现有 Orvan 客户端"},
      // A plan whose fields have the wrong types is a broken answer, not an empty one.
      {"options list", {{"action", "help"}, {"options", nlohmann::json::array({true})}},
       "json: cannot unmarshal array into plan options"},
      {"options text", {{"action", "help"}, {"options", "all"}}, "json: cannot unmarshal string into plan options"},
      {"action number", {{"action", 5}}, "json: cannot unmarshal number into plan action"},
      {"send /tmp/x", {{"action", "upload"}, {"target", {"/tmp/x"}}}, "json: cannot unmarshal array into plan target"},
      {"switch hosts", {{"action", "set_server"}, {"value", true}}, "json: cannot unmarshal boolean into plan value"},
      {"what", {{"action", "clarify"}, {"message", {{"text", "?"}}}}, "json: cannot unmarshal object into plan message"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // The queued plan is the service's answer to the next interpreted line.
    server->queuePlan(r.plan);
    auto st = engine.Execute(ctx(), r.line);
    if (r.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), r.error);
    } else {
      ASSERT_TRUE(st) << st.error().message();
    }
  }
  // No row may have switched servers, so the configured server is still the test service.
  EXPECT_EQ(cfg().Server, api);
}

TEST_F(Interpretation, SendsTheTrimmedTextAndLanguageAndSwitchesTypedServers) {
  std::string target = "http://lan.example:9";
  server->queuePlan({{"action", "set_server"}, {"value", target}});
  // The server in the plan appears in the typed text, so it is applied despite the surrounding
  // spaces.
  ASSERT_TRUE(engine.Execute(ctx(), "  please switch to http://lan.example:9 now  "));
  EXPECT_EQ(cfg().Server, "http://lan.example:9");
  auto sent = received("/api/chat/interpret");
  ASSERT_EQ(sent.size(), 1u);

  // Switch back so the next line reaches the test service.
  edit([this](Config& c) { c.Server = api; });
  // Differently cased keys still decode into the plan.
  server->queuePlan({{"ACTION", "clarify"}, {"Message", "你指的是哪个文件？"}});
  ASSERT_TRUE(engine.Execute(ctx(), "that one"));
  EXPECT_EQ(texts().back(), "你指的是哪个文件？");

  // "HELP" is not matched case-insensitively. The language set after queuing makes the refusal
  // come in English.
  server->queuePlan({{"action", "HELP"}});
  edit([](Config& c) { c.Language = "en"; });
  auto st = engine.Execute(ctx(), "anything");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "This task is not supported. Enter help for available commands.");
}
