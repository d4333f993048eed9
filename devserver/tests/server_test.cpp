/*
 * Checks how the dev server keeps and guards its data folder: state kept across an in-process
 * restart, two servers refusing one folder, the standalone executable printing its addresses and
 * exiting cleanly on SIGTERM, every answered change surviving SIGKILL, and a one-time import of a
 * legacy state.json. In-process tests use the DevServer harness; the process tests spawn the built
 * binary through Process, which reads the two address lines printed on stdout and kills the child
 * when destroyed. Each test makes its own temporary folder and removes it only after the servers
 * using it are gone.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "harness.h"

// Passed to posix_spawn so the child runs with the test's environment.
extern char** environ;

namespace kestil::devserver::test {
namespace {

TEST(Server, RestartKeepsSessionsFilesLinksAndKeys) {
  fs::path dir = tempDir();
  std::string key, fileId, etag, uploadId, token;
  {
    // true turns hooks on and dir fixes the data folder, so restart reopens the same one.
    DevServer s(true, dir);
    key = s.apiKey();
    // The seeded file is guarded by the password pw, which the reads below send in
    // X-Download-Password.
    fileId = s.seed("kept bytes", "name=k.txt&password=pw");
    etag = s.api()->Head("/d/" + fileId, {{"X-Download-Password", "pw"}})->get_header_value("ETag");
    // Five bytes under a 10485760-byte preferred part size make a one-part session, and that part
    // is stored before the restart.
    json req{{"filename", "u.bin"}, {"expiresAt", ""}, {"clientEncryption", ""}, {"size", 5},
             {"contentType", "application/octet-stream"}, {"mode", "multipart"}, {"sourceChecksum", ""},
             {"preferredPartSize", 10485760}};
    json prep = body(s.api()->Post("/api/upload/prepare", {{"X-API-Key", key}}, req.dump(), "application/json"));
    uploadId = prep["id"];
    token = prep["uploadToken"];
    auto r = s.api()->Put("/api/upload/part/" + uploadId + "/1", {{"Upload-Token", token}, {"Upload-Checksum", checksum("12345")}},
                          "12345", "application/octet-stream");
    ASSERT_EQ(r->status, 200);
    // setFlags returns an empty string on success and a message on refusal.
    ASSERT_EQ(s.server().setFlags(json{{"partSize", 2048}}), "");
    // Restart reopens the same folder, so everything checked below must have been stored there.
    s.restart();
    auto got = s.api()->Get("/d/" + fileId, {{"X-Download-Password", "pw"}});
    EXPECT_EQ(got->body, "kept bytes");
    // The ETag read before the restart must be the one served after it.
    EXPECT_EQ(got->get_header_value("ETag"), etag);
    // Without the password the file is still refused, so the password was kept too.
    EXPECT_EQ(s.api()->Get("/d/" + fileId)->status, 401);
    json st = body(s.api()->Get("/api/upload/status/" + uploadId, {{"Upload-Token", token}}));
    EXPECT_EQ(st["parts"][0]["completed"], true);
    EXPECT_EQ(s.api()->Get("/api/account/usage", {{"X-API-Key", key}})->status, 200);
    EXPECT_EQ(s.server().flags()["partSize"], 2048);
  }
  // Removed after the block so the server has let go of the folder first.
  fs::remove_all(dir);
}

TEST(Server, TwoServersRunSideBySideButNeverShareAFolder) {
  DevServer a, b;
  // Each server takes its own ports, distinct also between its API and storage listeners.
  EXPECT_NE(a.ends().apiPort, b.ends().apiPort);
  EXPECT_NE(a.ends().apiPort, a.ends().storagePort);
  std::string id = a.seed("only in a");
  EXPECT_EQ(a.api()->Get("/d/" + id)->status, 200);
  // Separate data folders: a file seeded in a is unknown to b.
  EXPECT_EQ(b.api()->Get("/d/" + id)->status, 404);
  Options o;
  o.dataDir = a.dir();
  // A third server on a's folder must fail to start, with "in use" in its error, while a still
  // holds it.
  Server third(o);
  auto r = third.start();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("in use"), std::string::npos);
}

// A kestil-devserver process with hooks on `data`, its two address lines read.
struct Process {
  // 0 means there is no child to signal or wait for.
  pid_t pid = 0;
  // Read end of the pipe that carries the child's stdout.
  FILE* out = nullptr;
  // At most the first two stdout lines, the api and storage addresses.
  std::vector<std::string> lines;

  // If pipe fails the constructor returns with pid 0 and no lines, so tests asserting two lines
  // fail instead of hanging.
  Process(const std::string& data, const std::string& portFile) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout becomes the pipe's write end, and the child closes its copy of the read
    // end.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> args = {KESTIL_DEVSERVER_BIN, "--data", data, "--port-file", portFile, "--test-hooks"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // On spawn failure pid goes back to 0, so the read loop is skipped and the destructor signals
    // nothing.
    if (posix_spawn(&pid, KESTIL_DEVSERVER_BIN, &fa, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write end so fgets sees end-of-file when the child exits, rather than
    // blocking on a writer the parent itself holds.
    close(fds[1]);
    out = fdopen(fds[0], "r");
    // fgets keeps the newline and stops after 255 characters, which the short address lines stay
    // under.
    char line[256];
    while (pid && lines.size() < 2 && fgets(line, sizeof line, out)) lines.emplace_back(line);
  }
  // SIGKILL then waitpid reaps the child; end() zeroes pid first, so an already reaped child is
  // not signalled again.
  ~Process() {
    if (pid) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out) fclose(out);
  }
  std::string apiURL() const { return lines.empty() ? "" : lines[0].substr(4, lines[0].size() - 5); }
  // Sends `sig` and returns the wait status.
  int end(int sig) {
    kill(pid, sig);
    int status = 0;
    // -1 when the wait fails, so a caller's WIFEXITED or WIFSIGNALED check fails.
    if (waitpid(pid, &status, 0) != pid) status = -1;
    pid = 0;
    return status;
  }
};

TEST(Server, ExecutablePrintsItsAddressesAndStopsOnSIGTERM) {
  fs::path dir = tempDir();
  std::string data = (dir / "data").string(), portFile = (dir / "ports.json").string();
  {
    Process p(data, portFile);
    ASSERT_EQ(p.lines.size(), 2u);
    // rfind with position 0 returning 0 means the line starts with the prefix.
    EXPECT_EQ(p.lines[0].rfind("api http://127.0.0.1:", 0), 0u);
    EXPECT_EQ(p.lines[1].rfind("storage http://127.0.0.1:", 0), 0u);
    std::ifstream pf(portFile);
    // Parsing without exceptions yields a discarded value on bad input, which the is_object
    // assertion catches.
    json ports = json::parse(pf, nullptr, false);
    ASSERT_TRUE(ports.is_object());
    // The port file and the printed line must name the same API address.
    EXPECT_EQ("api " + ports["apiURL"].get<std::string>() + "\n", p.lines[0]);
    auto c = DevServer::client(ports["apiURL"]);
    EXPECT_EQ(c->Get("/_test/flags")->status, 200);
    // SIGTERM must end in a normal exit with status 0, not death by the signal.
    int status = p.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // The database file left behind shows the folder held the server's data.
  EXPECT_TRUE(fs::exists(fs::path(data) / "state.db"));
  fs::remove_all(dir);
}

// Every kind of record a request changes is on disk once its answer is out:
// a SIGKILL right after the answers loses none of them, deletions included.
TEST(Server, AnsweredChangesSurviveSIGKILL) {
  fs::path dir = tempDir();
  const std::string data = (dir / "data").string(), portFile = (dir / "ports.json").string();
  const std::string email = "kill@example.com";
  // Declared outside the block so the second process can check what the first one created.
  std::string key, bearer, seeded, uploadId, token, siteId;
  {
    Process p(data, portFile);
    ASSERT_EQ(p.lines.size(), 2u);
    auto c = DevServer::client(p.apiURL());
    auto post = [&](const std::string& path, const json& j, httplib::Headers h = {}) {
      return c->Post(path, h, j.dump(), "application/json");
    };
    // Sign-in: request a code, read it through /_test/code, trade it for a bearer token, make an
    // API key, then log out.
    ASSERT_EQ(post("/api/auth/request-code", {{"email", email}})->status, 200);
    std::string code = body(c->Get("/_test/code?email=" + email))["code"];
    bearer = body(post("/api/auth/verify-code", {{"email", email}, {"code", code}}))["token"];
    key = body(post("/api/account/api-keys", {{"name", "k"}}, {{"Authorization", "Bearer " + bearer}}))["apiKey"]["key"];
    ASSERT_FALSE(key.empty());
    // Logout deletes the session; the 401 for this bearer after the kill shows the deletion
    // reached disk.
    ASSERT_EQ(post("/api/auth/logout", json::object(), {{"Authorization", "Bearer " + bearer}})->status, 200);

    // Seeds a file owned by the signed-in account through the test route.
    auto r = c->Put("/_test/files?name=s.txt&owner=" + email, "seeded bytes", "application/octet-stream");
    ASSERT_EQ(r->status, 201);
    seeded = body(r)["id"];
    ASSERT_EQ(c->Put("/_test/links/" + seeded, json{{"downloadLimit", 3}}.dump(), "application/json")->status, 200);
    // One download against a limit of three; both numbers must survive the kill.
    ASSERT_EQ(c->Get("/d/" + seeded)->status, 200);  // counts one of three

    json prep{{"filename", "u.bin"}, {"size", 5}, {"mode", "multipart"}, {"sourceChecksum", ""}};
    json session = body(post("/api/upload/prepare", prep, {{"X-API-Key", key}}));
    uploadId = session["id"];
    token = session["uploadToken"];
    r = c->Put("/api/upload/part/" + uploadId + "/1", {{"Upload-Token", token}, {"Upload-Checksum", checksum("12345")}},
               "12345", "application/octet-stream");
    ASSERT_EQ(r->status, 200);

    json files = json::array({json{{"path", "a.txt"}, {"size", 12}, {"contentType", "text/plain"}}});
    siteId = body(post("/api/site/prepare", {{"siteName", "Kept"}, {"files", files}, {"expiresAt", ""}}))["siteId"];
    ASSERT_EQ(c->Put("/_test/flags", json{{"partSize", 4096}}.dump(), "application/json")->status, 200);
    // SIGKILL gives the server no chance to write anything at exit, so each change checked below
    // was stored before its answer went out.
    int status = p.end(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  // A fresh process on the same folder and port file.
  Process p(data, portFile);
  ASSERT_EQ(p.lines.size(), 2u);
  auto c = DevServer::client(p.apiURL());
  EXPECT_EQ(c->Get("/api/account/usage", {{"X-API-Key", key}})->status, 200);
  EXPECT_EQ(c->Post("/api/account/api-keys", {{"Authorization", "Bearer " + bearer}}, "{}", "application/json")->status,
            401);
  json f = body(c->Get("/_test/files/" + seeded));
  EXPECT_EQ(f["downloadLimit"], 3);
  EXPECT_EQ(f["downloads"], 1);
  json st = body(c->Get("/api/upload/status/" + uploadId, {{"Upload-Token", token}}));
  EXPECT_EQ(st["parts"][0]["completed"], true);
  EXPECT_EQ(body(c->Get("/api/sites/" + siteId + "/manifest"))["status"], "preparing");
  EXPECT_EQ(body(c->Get("/_test/flags"))["partSize"], 4096);
  // The single message is the one sent for the code request.
  EXPECT_EQ(body(c->Get("/_test/mail?to=" + email))["messages"].size(), 1u);
  p.end(SIGTERM);
  fs::remove_all(dir);
}

// Data folders of earlier versions kept every record in state.json; it is
// read once and set aside, and later changes live on in the database.
TEST(Server, StateJsonOfEarlierVersionsIsImportedOnce) {
  fs::path dir = tempDir();
  // Legacy layout: object bytes in objects/, named by the key state.json refers to.
  fs::create_directories(dir / "objects");
  std::ofstream(dir / "objects" / "obj_old") << "old bytes";
  // A far-off expiry keeps the imported file live.
  json file{{"id", "OldFile00001"}, {"filename", "old.txt"}, {"size", 9}, {"partSize", 9}, {"status", "done"},
            {"object", "obj_old"}, {"expiresAt", "2099-01-01T00:00:00Z"}, {"receiptToken", "r"}};
  json old{{"version", 1},
           {"files", {{"OldFile00001", file}}},
           {"objects", {{"obj_old", {{"size", 9}, {"sha256", std::string(64, 'a')}, {"etag", "\"k1-old\""}}}}},
           {"mail", json::array({json{{"to", "a@example.com"}, {"subject", "hello"}}})},
           {"flags", {{"partSize", 1234}}}};
  std::ofstream(dir / "state.json") << old.dump(2);
  {
    DevServer s(true, dir);
    // Import renames state.json to state.json.imported.
    EXPECT_FALSE(fs::exists(dir / "state.json"));
    EXPECT_TRUE(fs::exists(dir / "state.json.imported"));
    EXPECT_EQ(s.api()->Get("/d/OldFile00001")->body, "old bytes");
    EXPECT_EQ(s.server().flags()["partSize"], 1234);
    ASSERT_EQ(s.server().setFlags(json{{"partSize", 99}}), "");
    // A state.json that shows up again is not read over newer records.
    std::ofstream(dir / "state.json") << old.dump(2);
    // The restart must leave the new state.json unread: partSize stays 99 instead of 1234.
    s.restart();
    EXPECT_EQ(s.server().flags()["partSize"], 99);
    EXPECT_EQ(s.api()->Get("/d/OldFile00001")->status, 200);
    // The old mail is not imported again, so there is still one message.
    EXPECT_EQ(body(s.api()->Get("/_test/mail"))["messages"].size(), 1u);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestil::devserver::test
