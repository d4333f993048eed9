// Two programs of one user save the same config.json: a save keeps what the
// other program saved meanwhile.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "download_support.h"
#include "engine_doors.h"

using namespace kestil;
using namespace kestil::testsupport;

class ConfigMerge : public DownloadTest {};

// A download started before a sign-in in another terminal finishes after it;
// its own save (clearing the remembered command) must not erase the new key.
TEST_F(ConfigMerge, ASignInDuringATransferSurvivesTheTransfersSave) {
  const std::string email = "late@b.example";
  ASSERT_TRUE(testsupport::core(engine).api(base::Context(), "POST", "/api/auth/request-code",
                                            base::OrderedJson{{"email", email}}));
  const std::string code = server->mailedCode(email);
  auto f = seed(patternBytes(1000, 3));
  engine.setDownloadDir(dir());
  const std::string log = home.root() + "/login.log";
  int loginStatus = -2;
  bool ran = false;
  onEvent = [&](const client::Event& e) {
    if (e.Kind != client::EventKind::Progress || e.Done == 0 || ran) return;
    ran = true;
    pid_t pid = startProgram(KESTIL_DESKTOP_BIN, {"--server", api, "login", email, "--code", code}, log);
    loginStatus = waitExit(pid, std::chrono::seconds(20));
  };
  auto st = engine.transfer(base::Context(), "download", f["url"].get<std::string>(), "");
  onEvent = nullptr;
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(ran);
  ASSERT_TRUE(WIFEXITED(loginStatus) && WEXITSTATUS(loginStatus) == 0) << testsupport::slurp(log);

  auto saved = client::LoadConfig();
  ASSERT_TRUE(saved) << saved.error().message();
  const client::Profile& p = saved->Profiles[api];
  EXPECT_EQ(p.Email, email);
  EXPECT_TRUE(p.Secret.starts_with("dpapi:"));
  EXPECT_EQ(p.LastCommand, "");
  EXPECT_EQ(saved->Server, api);
}
