/*
 * Checks the account and miscellaneous endpoints end to end against one in-process server per
 * test, built by the DevServer harness and driven over HTTP. It covers sign-in codes, sessions,
 * API keys and logout; the limit on code guesses; share subscriptions, download receipts and usage
 * reporting; chat message interpretation with scripted plans; and release lookup. Test-only routes
 * under "/_test" read back mailed codes, file records and mail, and seed state. The last test
 * builds its own Server so its mail callback can call back into that server.
 */
#include "harness.h"

namespace kestil::devserver::test {
namespace {

// Sends the JSON as the request body; the headers default to none, so the call is unauthenticated
// unless a test passes credentials.
httplib::Result post(DevServer& s, const std::string& path, const json& j, httplib::Headers h = {}) {
  return s.api()->Post(path, h, j.dump(), "application/json");
}

TEST(Account, CodeSessionKeyAndLogout) {
  DevServer s;
  // A malformed address and a misnamed field are both refused with 400 before any code is issued.
  EXPECT_EQ(post(s, "/api/auth/request-code", {{"email", "not an address"}})->status, 400);
  EXPECT_EQ(post(s, "/api/auth/request-code", {{"mail", "a@b.cn"}})->status, 400);
  // Padded, mixed-case input is accepted, and the code is then found under the trimmed lower-case
  // address, so the server normalises the address before storing the code.
  ASSERT_EQ(post(s, "/api/auth/request-code", {{"email", " Me@Example.com "}})->status, 200);
  std::string code = body(s.api()->Get("/_test/code?email=me@example.com"))["code"];
  ASSERT_EQ(code.size(), 6u);
  EXPECT_TRUE(std::all_of(code.begin(), code.end(), ::isdigit));
  // The mail log must have caught the sign-in message, and that message must contain the same code
  // the test hook reports.
  ASSERT_FALSE(s.mails().empty());
  EXPECT_NE(s.mails().back().find(code), std::string::npos);

  // Picks a six-digit value that is sure to differ from the real code, whatever the real code is.
  std::string wrong = code == "000000" ? "111111" : "000000";
  auto r = post(s, "/api/auth/verify-code", {{"email", "me@example.com"}, {"code", wrong}});
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(body(r)["code"], "invalid_code");
  r = post(s, "/api/auth/verify-code", {{"email", "me@example.com"}, {"code", code}});
  ASSERT_EQ(r->status, 200);
  std::string token = body(r)["token"];
  // A code is good for one session only.
  EXPECT_EQ(post(s, "/api/auth/verify-code", {{"email", "me@example.com"}, {"code", code}})->status, 401);

  // Creating a key needs a session: no Authorization header and an unknown bearer token both give
  // 401.
  EXPECT_EQ(post(s, "/api/account/api-keys", {{"name", "k"}})->status, 401);
  EXPECT_EQ(post(s, "/api/account/api-keys", {{"name", "k"}}, {{"Authorization", "Bearer nope"}})->status, 401);
  r = post(s, "/api/account/api-keys", {{"name", "Kestil Vo Windows"}}, {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(r->status, 201);
  std::string key = body(r)["apiKey"]["key"];
  // rfind with start position 0 can only match at the front, so this checks that the key begins
  // with "ksk_".
  EXPECT_EQ(key.rfind("ksk_", 0), 0u);
  EXPECT_EQ(body(s.api()->Get("/api/upload/config", {{"X-API-Key", key}}))["signedIn"], true);
  // Changing the key by one appended character is enough to make it be refused.
  EXPECT_EQ(s.api()->Get("/api/upload/config", {{"X-API-Key", key + "x"}})->status, 401);

  // After logout the same bearer token no longer opens session-only routes.
  EXPECT_EQ(post(s, "/api/auth/logout", json::object(), {{"Authorization", "Bearer " + token}})->status, 200);
  EXPECT_EQ(post(s, "/api/account/api-keys", {{"name", "k"}}, {{"Authorization", "Bearer " + token}})->status, 401);
  // The key outlives the session it was made with.
  EXPECT_EQ(s.api()->Get("/api/account/usage", {{"X-API-Key", key}})->status, 200);
}

// After five wrong guesses even the correct code is refused with 429. The loop ignores the answers
// to the wrong guesses because only the final refusal matters.
TEST(Account, GuessingACodeEndsIt) {
  DevServer s;
  ASSERT_EQ(post(s, "/api/auth/request-code", {{"email", "g@example.com"}})->status, 200);
  std::string code = s.server().mailedCode("g@example.com");
  std::string wrong = code == "000000" ? "111111" : "000000";
  for (int i = 0; i < 5; ++i) post(s, "/api/auth/verify-code", {{"email", "g@example.com"}, {"code", wrong}});
  auto r = post(s, "/api/auth/verify-code", {{"email", "g@example.com"}, {"code", code}});
  EXPECT_EQ(r->status, 429);
}

TEST(Account, SubscriptionsReceiptsAndUsage) {
  DevServer s;
  // The file is seeded with the signed-in user as owner, so that user's usage and mail reflect
  // what happens to it.
  std::string key = s.apiKey("owner@example.com");
  std::string id = s.seed(pattern(4096), "name=report.pdf&owner=owner@example.com");
  json file = body(s.api()->Get("/_test/files/" + id));
  const httplib::Headers auth{{"X-API-Key", key}};

  // Subscribing needs credentials (401) and an existing resource (404).
  EXPECT_EQ(s.api()->Put("/api/share/subscription", json{{"resourceID", id}, {"onUpload", true}, {"onDownload", true}}.dump(),
                         "application/json")->status, 401);
  EXPECT_EQ(s.api()->Put("/api/share/subscription", auth, json{{"resourceID", "nosuch"}, {"onUpload", true}}.dump(),
                         "application/json")->status, 404);
  EXPECT_EQ(s.api()->Put("/api/share/subscription", auth,
                         json{{"resourceID", id}, {"onUpload", false}, {"onDownload", true}}.dump(),
                         "application/json")->status, 200);

  // A HEAD on the download link exposes the same receipt token that the file record holds.
  std::string receipt = s.api()->Head("/d/" + id)->get_header_value("Kestil-Receipt-Token");
  EXPECT_EQ(receipt, file["receiptToken"]);
  // A forged token is refused with 403 and an unknown event name with 400, so receipts are checked
  // for both the token and the event.
  EXPECT_EQ(post(s, "/api/share/receipt", {{"fileID", id}, {"token", "forged"}, {"event", "download-requested"}})->status, 403);
  EXPECT_EQ(post(s, "/api/share/receipt", {{"fileID", id}, {"token", receipt}, {"event", "made-up"}})->status, 400);
  // Repeating the same receipt still succeeds. The mail count below shows that the repeat is
  // accepted without a second notice.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(post(s, "/api/share/receipt", {{"fileID", id}, {"token", receipt}, {"event", "download-requested"}})->status, 200);
  // Only the first event of a kind is mailed.
  json mail = body(s.api()->Get("/_test/mail?to=owner@example.com"))["messages"];
  EXPECT_EQ(std::count_if(mail.begin(), mail.end(),
                          [](const json& m) { return m["subject"] == "Kestil: download-requested"; }), 1);

  // A direct-mode probe followed by one full GET of the 4096-byte file. Usage then reports 4096
  // both as served and as estimated download bytes.
  s.api()->Head("/d/" + id, {{"Kestil-Download-Mode", "direct"}});
  s.api()->Get("/d/" + id);
  json usage = body(s.api()->Get("/api/account/usage", auth));
  EXPECT_EQ(usage["downloadBytes"], 4096);
  EXPECT_EQ(usage["downloadEstimatedBytes"], 4096);
  EXPECT_EQ(usage["storageBytes"], 4096);
  ASSERT_EQ(usage["events"].size(), 3u);
  // The first listed event is the served download, named after the seeded file and tied to its ID.
  EXPECT_EQ(usage["events"][0]["event"], "download-served");
  EXPECT_EQ(usage["events"][0]["name"], "report.pdf");
  EXPECT_EQ(usage["events"][0]["resourceId"], id);
  // Usage is per account, so an unauthenticated read gets 401.
  EXPECT_EQ(s.api()->Get("/api/account/usage")->status, 401);

  // setFlags returns an empty string on success. With share notifications off, a subscription
  // request is refused with 409 rather than silently stored.
  ASSERT_EQ(s.server().setFlags(json{{"shareNotifications", false}}), "");
  EXPECT_EQ(s.api()->Put("/api/share/subscription", auth, json{{"resourceID", id}, {"onDownload", true}}.dump(),
                         "application/json")->status, 409);
}

// One scripted plan is queued through the test hook and answers the next message unchanged. The
// following messages get the planner's own plans, each with an empty options object.
TEST(Misc, InterpretationFollowsScriptedPlansThenThePlanner) {
  DevServer s;
  // The target host is never contacted; the plan is only compared as JSON.
  json scripted{{"action", "download"}, {"target", "http://made.up/d/abcdef"}, {"options", {{"zip", true}}}};
  ASSERT_EQ(s.api()->Post("/_test/plans", json{{"plan", scripted}}.dump(), "application/json")->status, 200);
  auto ask = [&](const std::string& text, const std::string& lang = "zh") {
    return body(post(s, "/api/chat/interpret", {{"context", {{"language", lang}}}, {"message", text}}))["plan"];
  };
  EXPECT_EQ(ask("anything"), scripted);
  // Each case gives the message and the action, target and value the planner must return. The
  // upload case shows that the path stops at the first space, so "/tmp/report final.pdf" yields
  // "/tmp/report".
  struct Case {
    std::string text;
    std::string action, target, value;
  } cases[] = {
      {"请帮我下载 http://127.0.0.1:1/d/abcdef12 谢谢", "download", "http://127.0.0.1:1/d/abcdef12", ""},
      {"把服务器换成 https://files.example.org", "set_server", "", "https://files.example.org"},
      {"please upload /tmp/report final.pdf now", "upload", "/tmp/report", ""},
      {"how does this work", "help", "", ""},
      {"天气怎么样", "help", "", ""},
      {"blah", "clarify", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json plan = ask(c.text);
    EXPECT_EQ(plan["action"], c.action);
    EXPECT_EQ(plan["target"], c.target);
    EXPECT_EQ(plan["value"], c.value);
    EXPECT_EQ(plan["options"], json::object());
  }
  // With language "en", the clarify plan carries the English prompt.
  EXPECT_EQ(ask("blah", "en")["message"], "Tell me the full path of the file to upload, or the share link to download.");
  // A request with no message is refused with 400.
  EXPECT_EQ(post(s, "/api/chat/interpret", {{"context", {{"language", "zh"}}}})->status, 400);
}

TEST(Misc, ReleasesServeTheNewestSetupWithItsManifest) {
  DevServer s;
  // Before any release is published, the latest-release lookup answers 404.
  EXPECT_EQ(s.api()->Get("/api/client/releases/latest")->status, 404);
  const std::string setup = pattern(3000, 8);
  // Versions are published out of order. The lookup must pick "1.0.23", which is highest when
  // compared part by part as numbers; a plain string comparison would pick "1.0.9".
  for (const char* v : {"1.0.9", "1.0.23", "1.0.10"})
    ASSERT_EQ(s.api()->Put(std::string("/_test/releases/") + v, setup, "application/octet-stream")->status, 201);
  // A two-part version is refused with 400.
  EXPECT_EQ(s.api()->Put("/_test/releases/1.0", setup, "application/octet-stream")->status, 400);
  json latest = body(s.api()->Get("/api/client/releases/latest"));
  EXPECT_EQ(latest["version"], "1.0.23");
  // The setup file is served from a folder named after the platform and version, and its file name
  // repeats the version.
  const std::string dir = "/client-releases/vo/linux-amd64/1.0.23/";
  EXPECT_EQ(latest["setupUrl"], s.ends().apiURL + dir + "Kestil-Desktop-1.0.23-linux-x64-setup.run");
  json manifest = body(s.api()->Get(dir + "release.json"));
  EXPECT_EQ(manifest["version"], "1.0.23");
  EXPECT_EQ(manifest["files"]["Kestil-Desktop-1.0.23-linux-x64-setup.run"],
            (json{{"sha256", crypto::hex(crypto::sha256(setup))}, {"size", 3000}}));
  EXPECT_EQ(s.api()->Get(dir + "Kestil-Desktop-1.0.23-linux-x64-setup.run")->body, setup);
  // Only files that belong to the release are served; any other name in the folder gives 404.
  EXPECT_EQ(s.api()->Get(dir + "other.run")->status, 404);
}

}  // namespace
}  // namespace kestil::devserver::test

namespace kestil::devserver::test {
namespace {

// The mail log runs outside the server's lock, so it may call back into the
// server (a test fixture reading the code it was just told about, say).
TEST(Account, TheMailLogMayCallBackIntoTheServer) {
  // The server is built by hand rather than through DevServer so that the mail callback can reach
  // the server object itself.
  fs::path dir = tempDir();
  std::unique_ptr<Server> server;
  std::vector<std::string> seen;
  Options o;
  o.dataDir = dir;
  // The lambda captures server by reference. It is assigned before start, so it is set before any
  // mail can be logged.
  o.mailLog = [&](std::string_view line) { seen.push_back(std::string(line) + " / " + server->mailedCode("cb@example.com")); };
  server = std::make_unique<Server>(o);
  auto ends = server->start();
  ASSERT_TRUE(ends) << ends.error().message();
  auto r = DevServer::client(ends->apiURL)
               ->Post("/api/auth/request-code", json{{"email", "cb@example.com"}}.dump(), "application/json");
  ASSERT_TRUE(r && r->status == 200);
  ASSERT_EQ(seen.size(), 1u);
  const std::string code = server->mailedCode("cb@example.com");
  // The line recorded inside the callback holds the same code the server reports afterwards, which
  // shows that the callback's call into the server returned the current code.
  EXPECT_EQ(seen[0], "mail to cb@example.com: Kestil sign-in code " + code + " / " + code);
  // The server is destroyed first so that it releases its data folder before the folder is
  // removed.
  server.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestil::devserver::test
