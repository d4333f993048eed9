#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "harness.h"

extern char** environ;

namespace kestil::devserver::test {
namespace {

TEST(Server, RestartKeepsSessionsFilesLinksAndKeys) {
  fs::path dir = tempDir();
  std::string key, fileId, etag, uploadId, token;
  {
    DevServer s(true, dir);
    key = s.apiKey();
    fileId = s.seed("kept bytes", "name=k.txt&password=pw");
    etag = s.api()->Head("/d/" + fileId, {{"X-Download-Password", "pw"}})->get_header_value("ETag");
    json req{{"filename", "u.bin"}, {"expiresAt", ""}, {"clientEncryption", ""}, {"size", 5},
             {"contentType", "application/octet-stream"}, {"mode", "multipart"}, {"sourceChecksum", ""},
             {"preferredPartSize", 10485760}};
    json prep = body(s.api()->Post("/api/upload/prepare", {{"X-API-Key", key}}, req.dump(), "application/json"));
    uploadId = prep["id"];
    token = prep["uploadToken"];
    auto r = s.api()->Put("/api/upload/part/" + uploadId + "/1", {{"Upload-Token", token}, {"Upload-Checksum", checksum("12345")}},
                          "12345", "application/octet-stream");
    ASSERT_EQ(r->status, 200);
    ASSERT_EQ(s.server().setFlags(json{{"partSize", 2048}}), "");
    s.restart();
    auto got = s.api()->Get("/d/" + fileId, {{"X-Download-Password", "pw"}});
    EXPECT_EQ(got->body, "kept bytes");
    EXPECT_EQ(got->get_header_value("ETag"), etag);
    EXPECT_EQ(s.api()->Get("/d/" + fileId)->status, 401);
    json st = body(s.api()->Get("/api/upload/status/" + uploadId, {{"Upload-Token", token}}));
    EXPECT_EQ(st["parts"][0]["completed"], true);
    EXPECT_EQ(s.api()->Get("/api/account/usage", {{"X-API-Key", key}})->status, 200);
    EXPECT_EQ(s.server().flags()["partSize"], 2048);
  }
  fs::remove_all(dir);
}

TEST(Server, TwoServersRunSideBySideButNeverShareAFolder) {
  DevServer a, b;
  EXPECT_NE(a.ends().apiPort, b.ends().apiPort);
  EXPECT_NE(a.ends().apiPort, a.ends().storagePort);
  std::string id = a.seed("only in a");
  EXPECT_EQ(a.api()->Get("/d/" + id)->status, 200);
  EXPECT_EQ(b.api()->Get("/d/" + id)->status, 404);
  Options o;
  o.dataDir = a.dir();
  Server third(o);
  auto r = third.start();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("in use"), std::string::npos);
}

TEST(Server, ExecutablePrintsItsAddressesAndStopsOnSIGTERM) {
  fs::path dir = tempDir();
  std::string data = (dir / "data").string(), portFile = (dir / "ports.json").string();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> args = {KESTIL_DEVSERVER_BIN, "--data", data, "--port-file", portFile, "--test-hooks"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, KESTIL_DEVSERVER_BIN, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[256];
  std::vector<std::string> lines;
  while (lines.size() < 2 && fgets(line, sizeof line, f)) lines.emplace_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("api http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(lines[1].rfind("storage http://127.0.0.1:", 0), 0u);
  std::ifstream pf(portFile);
  json ports = json::parse(pf, nullptr, false);
  ASSERT_TRUE(ports.is_object());
  EXPECT_EQ("api " + ports["apiURL"].get<std::string>() + "\n", lines[0]);
  auto c = DevServer::client(ports["apiURL"]);
  EXPECT_EQ(c->Get("/_test/flags")->status, 200);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fclose(f);
  EXPECT_TRUE(fs::exists(fs::path(data) / "state.json"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestil::devserver::test
