/*
 * Tests how setup finds and stops client processes that run from an install folder. FakeClient
 * copies /bin/sleep under a client's name and starts it, so the functions under test see a real
 * process with that executable path. RunningClients lists processes whose executable is a client
 * program directly in the folder. CloseRunningClients asks a callback before ending them and fails
 * as cancelled when refused. stopClient refuses a PID whose executable is not the expected path,
 * and Uninstall refuses while a client runs.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "base/files.h"
#include "client/core/config.h"
#include "client/files/install_record.h"
#include "clientinstall/install.h"
#include "clientinstall/integrate.h"
#include "clientinstall/running_clients.h"
#include "process.h"
#include "temp_home.h"

using namespace kestil;
using namespace kestil::clientinstall;
namespace fs = std::filesystem;

namespace {

// A long sleep under a client's name, started from `folder`.
class FakeClient {
 public:
  // Copying the binary gives the process the client's path as its executable, which is what the
  // lookups match on.
  FakeClient(const std::string& folder, const std::string& name) {
    path_ = folder + "/" + name;
    fs::create_directories(folder);
    fs::copy_file("/bin/sleep", path_, fs::copy_options::overwrite_existing);
    pid_ = testsupport::startProgram(path_, {"600"}, folder + "/" + name + ".log");
  }
  // Kills and reaps a child that was not reaped yet, so no sleep outlives the test and no zombie
  // is left.
  ~FakeClient() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int pid() const { return pid_; }
  const std::string& path() const { return path_; }
  // Whether it still runs; an ended one is reaped.
  bool running() {
    if (reaped_) return false;
    int status = 0;
    // WNOHANG returns at once. When it reports this PID, the child has ended and is now reaped,
    // and reaped_ keeps later calls from waiting on a PID the system may reuse.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }
  // Waits until its executable is in place (the spawn has replaced the child image).
  bool started() const {
    // Right after the fork the child still runs the test binary, so only after exec does its path
    // match path_; waitUntil polls until then.
    return testsupport::waitUntil([&] {
      auto exe = processPath(pid_);
      return exe && *exe == path_;
    });
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace

// The three processes are the client name in the install folder, the same name in another folder,
// and another name in the install folder. Only the first must be found.
TEST(RunningClients, FindsOnlyClientsOfThisFolderAndClosesThemAfterConsent) {
  testsupport::TempHome home;
  const std::string dir = home.root() + "/install";
  FakeClient mine(dir, "kestil-desktop");
  FakeClient elsewhere(home.root() + "/other", "kestil-desktop");
  FakeClient unrelated(dir, "helper");
  ASSERT_TRUE(mine.started() && elsewhere.started() && unrelated.started());

  auto found = RunningClients(dir);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->at(0).PID, mine.pid());
  EXPECT_EQ(found->at(0).Path, mine.path());

  std::vector<RunningClient> asked;
  // The callback receives the clients that would be closed. Returning false must cancel the
  // install and leave the client running.
  auto declined = CloseRunningClients(dir, [&](const std::vector<RunningClient>& c) {
    asked = c;
    return false;
  });
  ASSERT_FALSE(declined);
  EXPECT_TRUE(isInstallCancelled(declined.error()));
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_TRUE(mine.running());
  EXPECT_FALSE(CloseRunningClients(dir, nullptr)) << "without a way to ask, nothing is closed";
  EXPECT_TRUE(mine.running());

  // With consent, the client in the folder ends while the other two keep running. A later call
  // with no callback succeeds because nothing is left to ask about.
  auto closed = CloseRunningClients(dir, [](const std::vector<RunningClient>&) { return true; });
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_TRUE(testsupport::waitUntil([&] { return !mine.running(); }));
  EXPECT_TRUE(elsewhere.running());
  EXPECT_TRUE(unrelated.running());
  EXPECT_TRUE(CloseRunningClients(dir, nullptr)) << "nothing left to ask about";
}

TEST(RunningClients, StopClientChecksTheProcessIsStillThatClient) {
  testsupport::TempHome home;
  const std::string dir = home.root() + "/install";
  FakeClient other(home.root() + "/other", "kestil-desktop-window");
  ASSERT_TRUE(other.started());
  // The recorded client's ID now names another program: it must be left alone.
  auto st = stopClient(dir, other.pid(), dir + "/kestil-desktop-window");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "客户端进程已发生变化，已停止安装，请重试");
  EXPECT_TRUE(other.running());

  FakeClient gone(dir, "kestil-desktop");
  ASSERT_TRUE(gone.started());
  ::kill(gone.pid(), SIGKILL);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !gone.running(); }));
  EXPECT_TRUE(stopClient(dir, gone.pid(), gone.path())) << "a client that already ended counts as closed";
}

// The client names directly in the folder are accepted, and a "./" step is normalised. A file in a
// subfolder, a folder differing only in case, and a name that is not a client are all rejected.
TEST(RunningClients, OwnedPaths) {
  EXPECT_TRUE(ownedClientPath("/opt/k", "/opt/k/kestil-desktop"));
  EXPECT_TRUE(ownedClientPath("/opt/k", "/opt/k/./kestil-vo"));
  EXPECT_TRUE(ownedClientPath("/opt/k", "/opt/k/kestil-window"));
  EXPECT_FALSE(ownedClientPath("/opt/k", "/opt/k/uninstall"));
  EXPECT_FALSE(ownedClientPath("/opt/k", "/opt/k/sub/kestil-desktop"));
  EXPECT_FALSE(ownedClientPath("/opt/k", "/opt/K/kestil-desktop"));
}

TEST(RunningClients, AClientWhoseFileWasReplacedIsStillFound) {
  testsupport::TempHome home;
  const std::string dir = home.root() + "/install";
  FakeClient window(dir, "kestil-desktop-window");
  ASSERT_TRUE(window.started());
  // An install record is written so that Uninstall finds an installation in dir.
  ASSERT_TRUE(client::SaveJSON(dir + "/install.json", client::InstallRecord{"KestilDesktop", "1.0.22", dir, false}.toJson()));
  // An update replaced the program while it ran: it now runs a deleted file.
  ASSERT_TRUE(atomicFile(window.path(), "#!/bin/sh\n", 0755));
  ASSERT_TRUE(testsupport::waitUntil([&] {
    return fs::read_symlink("/proc/" + std::to_string(window.pid()) + "/exe").string() == window.path() + " (deleted)";
  }));

  // Such a process must still be matched to the folder, and reported with the path without the
  // suffix.
  auto found = RunningClients(dir);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->at(0).Path, window.path());

  // Uninstall must refuse while the client runs, and its message lists the running client after
  // the leading sentence.
  auto uninstall = Uninstall(dir, false);
  ASSERT_FALSE(uninstall);
  EXPECT_TRUE(uninstall.error().message().starts_with("请先关闭 Kestil 再卸载：")) << uninstall.error().message();
  EXPECT_TRUE(fs::exists(dir + "/install.json")) << "nothing removed while the window runs";

  // Closing with consent ends the client before the test finishes.
  ASSERT_TRUE(CloseRunningClients(dir, [](const std::vector<RunningClient>&) { return true; }));
  EXPECT_TRUE(testsupport::waitUntil([&] { return !window.running(); }));
}
