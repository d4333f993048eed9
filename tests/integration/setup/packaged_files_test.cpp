// What the Debian package and setup put beside the programs for the desktop
// and the shell: the AppStream metadata software centres read, and the bash
// completion as bash-completion finds it where setup installs it. Each test
// skips when the tool it asks is not on this machine.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>

#include "base/files.h"
#include "client/text/product.h"
#include "clientinstall/install.h"
#include "process.h"
#include "setup_payload.h"
#include "temp_home.h"

using namespace kestil;
namespace fs = std::filesystem;

namespace {

const std::string kSource = KESTIL_SOURCE_DIR;
const std::string kMetainfo = kSource + "/packaging/example.kestil.Desktop.metainfo.xml";

// Runs `args` through env, as the user's PATH finds them; the exit status
// (-1: did not end) and everything it wrote.
std::pair<int, std::string> run(const std::vector<std::string>& args, const std::string& log) {
  fs::remove(log);
  const int status = testsupport::waitExit(testsupport::startProgram("/usr/bin/env", args, log), std::chrono::seconds(60));
  auto out = base::readFile(log);
  return {status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, out ? *out : std::string()};
}

std::string text(const std::string& path) {
  auto bytes = base::readFile(path);
  return bytes ? *bytes : std::string();
}

}  // namespace

TEST(PackagedFiles, AppStreamMetadataValidatesAndNamesThisRelease) {
  if (!fs::exists("/usr/bin/appstreamcli")) GTEST_SKIP() << "appstreamcli is not installed (package appstream)";
  testsupport::TempHome home;
  auto [status, out] = run({"appstreamcli", "validate", "--no-net", "--no-color", kMetainfo}, home.root() + "/validate.log");
  EXPECT_EQ(status, 0) << out;

  const std::string xml = text(kMetainfo);
  // The menu entry it launches is the package's, and its newest release is
  // the version this tree builds.
  EXPECT_NE(xml.find("<launchable type=\"desktop-id\">kestil-desktop.desktop</launchable>"), std::string::npos);
  EXPECT_TRUE(fs::exists(kSource + "/packaging/kestil-desktop.desktop"));
  std::smatch release;
  ASSERT_TRUE(std::regex_search(xml, release, std::regex("<release version=\"([^\"]+)\"")));
  EXPECT_EQ(release[1].str(), client::kVersion) << "a new version needs its row in <releases>";
  // Screenshots are the window tests' own pictures, under their names.
  const std::string windowTests = text(kSource + "/tests/window/window_e2e_test.cpp");
  const std::regex image("/screenshots/([^<\"]+)\\.png</image>");
  int images = 0;
  for (std::sregex_iterator it(xml.begin(), xml.end(), image), end; it != end; ++it, ++images) {
    EXPECT_NE(windowTests.find("screenshot(\"" + (*it)[1].str() + "\")"), std::string::npos) << (*it)[1].str();
  }
  EXPECT_GE(images, 1);
}

// Setup puts the completion where bash-completion's loader looks for the
// user's own; a new shell then completes the console's commands, options
// and paths from it.
TEST(PackagedFiles, TheCompletionSetupInstallsLoadsInBashAndCompletes) {
  const std::string loader = "/usr/share/bash-completion/bash_completion";
  if (!fs::exists(loader)) GTEST_SKIP() << "bash-completion is not installed";
  testsupport::TempHome home;
  auto files = testsupport::unpacked(testsupport::standardEntries());
  files[clientinstall::kCompletionFile] = text(kSource + "/packaging/kestil-desktop.bash-completion");
  ASSERT_FALSE(files[clientinstall::kCompletionFile].empty());
  const std::string dir = home.root() + "/xdg-data/kestil-desktop";
  ASSERT_TRUE(base::writeFileAtomic(home.root() + "/kestil-setup", "setup program bytes"));
  auto installed = clientinstall::Install(dir, home.root() + "/kestil-setup", files, false);
  ASSERT_TRUE(installed) << installed.error().message();

  const std::string work = home.root() + "/work";
  ASSERT_TRUE(base::writeFileAtomic(work + "/movie.mp4", "x"));
  ASSERT_TRUE(base::makeDirs(work + "/Movies"));
  // Completes each line as bash would after a press of Tab at its end.
  const std::string script = "source " + loader + R"(
cd ")" + work + R"(" || exit 3
_completion_loader kestil-desktop
complete -p kestil-desktop || exit 4
t() {
  COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; COMPREPLY=()
  _kestil_desktop kestil-desktop "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  echo "$* => ${COMPREPLY[*]}"
}
t kestil-desktop re
t kestil-desktop --li
t kestil-desktop --limit-rate 8M ta
t kestil-desktop upload mo
t kestil-desktop publish M
)";
  ASSERT_TRUE(base::writeFileAtomic(home.root() + "/complete.sh", script));
  auto [status, out] = run({"bash", "--norc", "--noprofile", home.root() + "/complete.sh"}, home.root() + "/bash.log");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("complete -o bashdefault -o filenames -F _kestil_desktop kestil-desktop\n"), std::string::npos) << out;
  for (const char* line : {"kestil-desktop re => resume\n", "kestil-desktop --li => --limit-rate\n",
                           "kestil-desktop --limit-rate 8M ta => tasks\n", "kestil-desktop upload mo => movie.mp4\n",
                           "kestil-desktop publish M => Movies\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
  }
}
