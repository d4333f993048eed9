// The setup program run as a new user would run it, in a temporary home.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "base/files.h"
#include "client/files/install_record.h"
#include "clientinstall/runtime.h"
#include "setup_program.h"
#include "file_bytes.h"
#include "temp_home.h"

using namespace kestil;
using namespace kestil::testsupport;
namespace fs = std::filesystem;

namespace {

class SetupProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The marks folder is made before its path is exported, so any program run in the test that
    // writes a mark finds the folder already there.
    marks = home.root() + "/marks";
    fs::create_directories(marks);
    setenv("KESTIL_TEST_MARKS", marks.c_str(), 1);
    // No desktop session: dialogs fall back to the terminal and xdg-open to its generic lookup.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "BROWSER"}) {
      unsetenv(name);
    }
    // The caller's LANG is saved before it is overwritten so TearDown can put it back; an empty
    // optional means LANG was unset and TearDown unsets it again.
    if (const char* v = getenv("LANG")) lang = v;
    // LC_ALL and LC_MESSAGES take precedence over LANG when the C library picks message language,
    // so both are removed and zh_CN.UTF-8 decides it; the expected Chinese outputs in these tests
    // rest on this unless a row passes --language=en.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "zh_CN.UTF-8", 1);
    // The folder setup installs into under the temporary home; tests treat its absence as proof
    // that setup wrote nothing.
    dir = home.root() + "/xdg-data/kestil-desktop";
    setup = home.root() + "/kestil-setup";
    log = home.root() + "/run.log";
  }
  // Only KESTIL_TEST_MARKS and LANG are put back here; the desktop-session variables SetUp removed
  // stay unset afterwards.
  void TearDown() override {
    unsetenv("KESTIL_TEST_MARKS");
    if (lang) setenv("LANG", lang->c_str(), 1);
    else unsetenv("LANG");
  }

  // Every program in a test writes to the same log file, which runProgram reads back into the
  // result's output alongside the exit status.
  RunResult run(const std::string& program, std::vector<std::string> args) { return runProgram(program, args, log); }
  std::string mark(const char* name) { return base::readFile(marks + "/" + name).value_or("<none>"); }

  // Members are built in declaration order, so the temporary home exists before SetUp derives
  // marks, dir, setup and log from its root.
  TempHome home;
  std::optional<std::string> lang;
  std::string marks, dir, setup, log;
};

}  // namespace

// A full cycle for a new user: a silent install, the files it places, the installed command,
// opening a kestil link through xdg-open, then an uninstall that removes only what setup added.
TEST_F(SetupProgramTest, NewUserInstallsOpensALinkAndUninstalls) {
  Entries entries = standardEntries();
  // The real console, without debug sections as the release payload carries
  // it: a sanitizer build's copy with them is larger than a payload entry may be.
  const std::string console = home.root() + "/kestil-desktop.stripped";
  // objcopy writes a copy of the built console without debug sections to `console`; the built
  // binary itself is left untouched.
  auto stripped = runProgram("/usr/bin/objcopy", {"--strip-debug", KESTIL_DESKTOP_BIN, console}, log);
  ASSERT_EQ(stripped.status, 0) << stripped.output;
  // Entry 0 is the console entry, so the payload carries the stripped copy; value() throws if the
  // copy cannot be read, which fails the test.
  entries[0].second = base::readFile(console).value();
  writeSetup(setup, entries);
  const std::string apps = home.root() + "/xdg-data/applications";
  // A desktop entry of the user's own placed before install, so the check after uninstall shows
  // that only setup's entries were removed.
  ASSERT_TRUE(base::writeFileAtomic(apps + "/editor.desktop", "[Desktop Entry]\nType=Application\nName=E\nExec=true\n"));

  auto installed = run(setup, {"--silent"});
  ASSERT_EQ(installed.status, 0) << installed.output;
  // A successful loadRecord on the install folder shows setup left its install record there.
  EXPECT_TRUE(client::loadRecord(dir).status);
  const std::string icon = home.root() + "/xdg-data/icons/hicolor/scalable/apps/kestil-desktop.svg";
  // Finds an entry's bytes by name; a name not in the payload gives a placeholder no installed
  // file can equal, so the comparison fails visibly rather than matching a missing file.
  auto payload = [&](const std::string& name) {
    for (const auto& [entry, bytes] : entries) {
      if (entry == name) return bytes;
    }
    return std::string("<not in the payload>");
  };
  EXPECT_EQ(base::readFile(icon).value_or("<none>"), payload("kestil-desktop.svg")) << "the icon the entries name";
  const std::string completion = home.root() + "/xdg-data/bash-completion/completions/kestil-desktop";
  EXPECT_EQ(base::readFile(completion).value_or("<none>"), payload("kestil-desktop.bash-completion"))
      << "where bash-completion looks for the user's own";

  // The command setup places in ~/.local/bin must run the installed console and print the version
  // the standard entries carry.
  auto version = run(home.root() + "/home/.local/bin/kestil-desktop", {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "kestil-desktop 1.0.22\n");

  // The download address inside the link is percent-encoded, so it travels as a single query
  // value.
  const std::string link = "kestil://download?url=https%3A%2F%2Ffiles.example%2Fd%2Fabc";
  // xdg-open asks scheme handlers only inside a graphical session; the
  // handler itself needs no display.
  setenv("DISPLAY", ":99", 1);
  // DISPLAY is removed again right after this call, so every later run in the test is back outside
  // a graphical session.
  auto opened = run("/usr/bin/xdg-open", {link});
  unsetenv("DISPLAY");
  EXPECT_EQ(opened.status, 0) << opened.output;
  // The window starts on its own after xdg-open returns, so the test polls for its mark instead of
  // reading it at once.
  EXPECT_TRUE(waitUntil([&] { return fs::exists(marks + "/kestil-desktop-window"); }));
  EXPECT_EQ(mark("kestil-desktop-window"), link + "\n") << "the console's open-url form hands the link to the window";

  // The uninstaller lives inside the install folder and removes that folder.
  auto removed = run(dir + "/uninstall", {"--uninstall", "--silent"});
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_FALSE(fs::exists(dir));
  // tree lists the names under a folder; the user's editor.desktop must be the only one left, so
  // setup's own entries are gone and the user's entry survives.
  EXPECT_EQ(tree(apps), std::set<std::string>{"editor.desktop"});
  // The bin folder itself remains, but the commands setup placed there are gone.
  EXPECT_EQ(tree(home.root() + "/home/.local/bin"), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(icon));
  EXPECT_FALSE(fs::exists(completion));
  EXPECT_FALSE(fs::exists(home.root() + "/xdg-config/mimeapps.list")) << "the list setup made goes with it";
}

// Each row gives setup an input it must refuse, with the expected exit status and message; after
// every row the install folder must be absent and the foreign folder unchanged.
TEST_F(SetupProgramTest, RefusalsChangeNothing) {
  Entries good = standardEntries();
  Entries changed = good;
  // Entry 2 is the one the refusal names as README.txt; its bytes now differ from the bytes the
  // checksum list was made from.
  changed[2].second = "Kestil Desktop 1.0.22 with one more byte\n";
  // The checksum list comes from a real payload built from the unchanged entries, so it holds
  // README.txt's original hash and only that entry fails verification.
  std::string tampered = clientinstall::buildZip([&] {
    Entries all = changed;
    all.emplace_back("SHA256SUMS.json", clientinstall::unpackPayload(clientinstall::buildPayload(good).value())
                                            .value()
                                            .at("SHA256SUMS.json"));
    return all;
  }()).value();
  Entries extra = good;
  // A genuine payload is unpacked and zipped again with one more entry that its checksum list does
  // not name, which setup must report as an incomplete file list.
  std::string extraZip = clientinstall::buildPayload(extra).value();
  {
    auto files = clientinstall::unpackPayload(extraZip).value();
    Entries all(files.begin(), files.end());
    all.emplace_back("unlisted.bin", "x");
    extraZip = clientinstall::buildZip(all).value();
  }
  std::string foreign = home.root() + "/foreign";
  // A folder holding a user's file, passed as --dir; setup must refuse it and leave notes.txt as
  // the only thing in it.
  ASSERT_TRUE(base::writeFileAtomic(foreign + "/notes.txt", "mine"));
  // status is the expected exit code; an empty output means the message is not compared, as for
  // the unknown option and the declined rows.
  struct Row {
    const char* name;
    std::string zip;  // empty: the stub alone
    std::vector<std::string> args;
    int status;
    std::string output;
  } rows[] = {
      {"one changed byte", tampered, {"--silent"}, 1, "文件校验失败：README.txt\n"},
      {"one changed byte, in English", tampered, {"--silent", "--language=en"}, 1, "File verification failed: README.txt\n"},
      {"an unlisted entry", extraZip, {"--silent"}, 1, "安装文件清单不完整\n"},
      {"no payload", "", {"--silent"}, 1, "安装包缺少程序文件，请运行发布构建脚本\n"},
      {"update and uninstall", clientinstall::buildPayload(good).value(), {"--silent", "--update", "--uninstall"}, 1,
       "更新和卸载不能同时进行\n"},
      {"update and uninstall, in English", clientinstall::buildPayload(good).value(),
       {"--silent", "--update", "--uninstall", "--language=en"}, 1, "Cannot update and uninstall at the same time.\n"},
      {"a foreign folder", clientinstall::buildPayload(good).value(), {"--silent", "--dir", foreign}, 1,
       "目标目录不是 Kestil Desktop 安装目录，请选择空目录\n"},
      {"the root folder", clientinstall::buildPayload(good).value(), {"--silent", "--dir=/"}, 1, "无效的安装目录\n"},
      {"an unknown option", clientinstall::buildPayload(good).value(), {"--silently"}, 2, ""},
      {"declined in a session that cannot ask", clientinstall::buildPayload(good).value(), {"--language=en"}, 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.zip.empty()) {
      // With no payload, setup is the bare stub binary written with mode 0755, so it runs but has
      // nothing to unpack.
      ASSERT_TRUE(clientinstall::atomicFile(setup, base::readFile(KESTIL_SETUP_STUB_BIN).value(), 0755));
    } else {
      writeSetup(setup, r.zip);
    }
    auto got = run(setup, r.args);
    EXPECT_EQ(got.status, r.status) << got.output;
    // Exit status 2 for an unknown option and 0 for a declined run are checked without their text.
    if (!r.output.empty()) {
      EXPECT_EQ(got.output, r.output);
    }
    // No row is expected to succeed, so the install folder must stay absent through the whole
    // table, not just after the first row.
    EXPECT_FALSE(fs::exists(dir)) << "nothing was written";
    EXPECT_EQ(tree(foreign), std::set<std::string>{"notes.txt"});
  }
  // -h exits 0, and because LANG is the Chinese locale the help text contains the Chinese phrase
  // for silent install.
  writeSetup(setup, good);
  auto help = run(setup, {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("静默安装"), std::string::npos);
}

// Setup and the uninstaller must refuse, not end, a program running from the install folder; first
// a --wait-pid naming a process that has already ended must not block the install.
TEST_F(SetupProgramTest, ARunningClientIsNeverEndedSilently) {
  writeSetup(setup, standardEntries());
  // A window that has already ended is not waited for.
  pid_t ended = startProgram("/bin/true", {}, log);
  // waitExit returns a value above -1 once /bin/true has ended and been reaped, so the pid passed
  // to setup belongs to no running child.
  ASSERT_GT(waitExit(ended, std::chrono::seconds(10)), -1);
  auto first = run(setup, {"--silent", "--no-integrate", "--wait-pid", std::to_string(ended)});
  ASSERT_EQ(first.status, 0) << first.output;
  // With --no-integrate the install record says not integrated and no applications folder is
  // created under the data folder.
  EXPECT_FALSE(client::loadRecord(dir).record.Integrated);
  EXPECT_FALSE(fs::exists(home.root() + "/xdg-data/applications")) << "no desktop entries without integration";

  // A long-running program in the installed console's place.
  fs::copy_file("/bin/sleep", dir + "/kestil-desktop", fs::copy_options::overwrite_existing);
  // A copy of sleep stands in for the installed console and runs for 600 seconds, long enough to
  // outlast every check below.
  pid_t client = startProgram(dir + "/kestil-desktop", {"600"}, home.root() + "/client.log");
  // /proc/<pid>/exe names the installed path only once exec has finished, so setup is run only
  // after the process is visibly running that file.
  ASSERT_TRUE(waitUntil([&] { return fs::read_symlink("/proc/" + std::to_string(client) + "/exe") == dir + "/kestil-desktop"; }));

  auto silent = run(setup, {"--silent", "--no-integrate"});
  // A silent run refuses with exit 1 and the message telling the user that a silent install will
  // not end the running client.
  EXPECT_EQ(silent.status, 1);
  EXPECT_EQ(silent.output, "客户端正在运行，静默安装不会结束进程；请先关闭客户端或使用交互安装\n");
  // An interactive --update cannot ask anyone here, since there is no display, so it declines with
  // exit 0 and leaves everything in place.
  auto update = run(setup, {"--update", "--no-integrate"});
  EXPECT_EQ(update.status, 0) << "declined without a message: " << update.output;
  // waitpid with WNOHANG returns 0 while the child has not ended, so the sleeping client was not
  // killed.
  EXPECT_EQ(::waitpid(client, nullptr, WNOHANG), 0) << "the client still runs";
  // The installed console file is still the sleep copy, so the update did not replace it.
  EXPECT_EQ(base::readFile(dir + "/kestil-desktop").value(), base::readFile("/bin/sleep").value()) << "nothing replaced";

  auto uninstall = run(dir + "/uninstall", {"--uninstall", "--silent"});
  EXPECT_EQ(uninstall.status, 1);
  EXPECT_NE(uninstall.output.find("请先关闭 Kestil 再卸载："), std::string::npos) << uninstall.output;
  // The install record still loads, so the refused uninstall removed nothing.
  EXPECT_TRUE(client::loadRecord(dir).status) << "nothing removed while a program runs";
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  // After the client is killed and reaped, the same uninstall succeeds and removes the install
  // folder.
  auto later = run(dir + "/uninstall", {"--uninstall", "--silent"});
  EXPECT_EQ(later.status, 0) << later.output;
  EXPECT_FALSE(fs::exists(dir));
}

// Files of the user's own at paths setup writes to make setup refuse and list them; once they are
// moved away, install and uninstall edit the user's symlinked mimeapps.list in place and restore
// it exactly.
TEST_F(SetupProgramTest, TheUsersOwnFilesAtItsNamesAreLeftAlone) {
  writeSetup(setup, standardEntries());
  const std::string user = home.root() + "/home";
  const std::string tool = user + "/mytool", link = user + "/.local/bin/kestil-desktop-window";
  const std::string launcher = user + "/Desktop/kestil-desktop.desktop";
  // The mimeapps.list setup edits is a symlink into the user's dotfiles folder, so an edit that
  // replaced the link instead of its target would show.
  const std::string list = home.root() + "/xdg-config/mimeapps.list", kept = user + "/dotfiles/mimeapps.list";
  // The user already sends the kestil scheme to other.desktop, and setup must keep that handler
  // after its own.
  const std::string before = "[Default Applications]\nx-scheme-handler/kestil=other.desktop\ntext/plain=editor.desktop\n";
  ASSERT_TRUE(base::writeFileAtomic(tool, "#!/bin/sh\n"));
  ASSERT_TRUE(base::makeDirs(base::dirName(link)));
  fs::create_symlink(tool, link);
  ASSERT_TRUE(base::writeFileAtomic(launcher, "the user's launcher"));
  ASSERT_TRUE(base::writeFileAtomic(kept, before));
  // The mode is set explicitly so the later checks show that edits keep the file at 0644.
  fs::permissions(kept, fs::perms(0644));
  ASSERT_TRUE(base::makeDirs(base::dirName(list)));
  fs::create_symlink(kept, list);

  auto refused = run(setup, {"--silent", "--language=en"});
  EXPECT_EQ(refused.status, 1);
  // The refusal lists the launcher and then the command link, each on its own line; the linked
  // mimeapps.list is not listed.
  EXPECT_EQ(refused.output, "These places hold files that Kestil Desktop did not install, or that were changed after it "
                            "did. They were left as they are; move or rename them and run setup again:\n" +
                                launcher + "\n" + link + "\n");
  EXPECT_EQ(fs::read_symlink(link), tool);
  EXPECT_EQ(base::readFile(launcher).value_or(""), "the user's launcher");
  EXPECT_EQ(base::readFile(kept).value_or(""), before);
  EXPECT_FALSE(fs::exists(dir));

  // Once the user has moved their own files away, setup goes ahead; their
  // linked list is edited where it lives and given back on uninstall.
  fs::remove(link);
  fs::remove(launcher);
  auto installed = run(setup, {"--silent"});
  ASSERT_EQ(installed.status, 0) << installed.output;
  EXPECT_TRUE(fs::is_symlink(list));
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms(0644));
  // Setup's handler is put in front of the user's existing one in the same entry, with ";" between
  // them.
  EXPECT_NE(base::readFile(kept).value_or("").find("x-scheme-handler/kestil=kestil-desktop-url-handler.desktop;other.desktop\n"),
            std::string::npos);
  // A script of the user's in place of a command link outlives uninstall,
  // which says so.
  const std::string command = user + "/.local/bin/kestil-desktop";
  fs::remove(command);
  // A user script put where setup left a command link; uninstall must report this path and leave
  // the script in place.
  ASSERT_TRUE(base::writeFileAtomic(command, "#!/bin/sh\necho mine\n"));
  auto removed = run(dir + "/uninstall", {"--uninstall", "--silent", "--language=en"});
  ASSERT_EQ(removed.status, 0) << removed.output;
  // Uninstall still succeeds with exit 0, and its message lists each path it left alone.
  EXPECT_EQ(removed.output, "Kestil Desktop has been uninstalled. These places hold files that were replaced or changed "
                            "after setup put them there, so they were left as they are:\n" + command +
                                "\nDelete them yourself if you no longer need them.\n");
  EXPECT_EQ(base::readFile(command).value_or(""), "#!/bin/sh\necho mine\n");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::is_symlink(list));
  // After uninstall the linked list holds exactly the user's original text, still reached through
  // the symlink, with its mode unchanged.
  EXPECT_EQ(base::readFile(kept).value_or(""), before);
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms(0644));
}

// A window process whose file at the installed path was replaced after it started must still count
// as a running client, both for setup and for the uninstaller.
TEST_F(SetupProgramTest, AClientRunningAReplacedFileIsStillSeen) {
  writeSetup(setup, standardEntries());
  auto first = run(setup, {"--silent", "--no-integrate"});
  ASSERT_EQ(first.status, 0) << first.output;
  fs::copy_file("/bin/sleep", dir + "/kestil-desktop-window", fs::copy_options::overwrite_existing);
  pid_t window = startProgram(dir + "/kestil-desktop-window", {"600"}, home.root() + "/window.log");
  const std::string exe = "/proc/" + std::to_string(window) + "/exe";
  ASSERT_TRUE(waitUntil([&] { return fs::read_symlink(exe) == dir + "/kestil-desktop-window"; }));
  // The window's file is replaced under it, as an earlier update left it.
  ASSERT_TRUE(clientinstall::atomicFile(dir + "/kestil-desktop-window", "#!/bin/sh\n", 0755));

  auto silent = run(setup, {"--silent", "--no-integrate"});
  EXPECT_EQ(silent.status, 1);
  EXPECT_EQ(silent.output, "客户端正在运行，静默安装不会结束进程；请先关闭客户端或使用交互安装\n");
  auto uninstall = run(dir + "/uninstall", {"--uninstall", "--silent"});
  EXPECT_EQ(uninstall.status, 1);
  EXPECT_NE(uninstall.output.find("请先关闭 Kestil 再卸载："), std::string::npos) << uninstall.output;
  EXPECT_TRUE(client::loadRecord(dir).status);
  // The window process was not ended by either refused run.
  EXPECT_EQ(::waitpid(window, nullptr, WNOHANG), 0) << "the window still runs";
  ::kill(window, SIGKILL);
  ::waitpid(window, nullptr, 0);
}

// Setup only unpacks, checks and copies: the libraries of the transfers (the
// HTTP client and its TLS) and of the previews are not its to need, so a
// machine can run it to learn what the programs lack before it has them.
TEST(SetupProgramLinking, NeedsNoneOfTheTransferOrPreviewLibraries) {
  // The libraries the setup stub names as needed; libzip must be among them, and none may be one
  // of the transfer or preview libraries.
  auto needed = clientinstall::neededLibraries(base::readFile(KESTIL_SETUP_STUB_BIN).value());
  ASSERT_NE(std::find(needed.begin(), needed.end(), "libzip.so.4"), needed.end()) << "the payload is a ZIP archive";
  for (const std::string& library : needed) {
    // Names are matched by prefix, so any soname version of these libraries counts.
    for (std::string_view foreign : {"libcurl", "libssl", "libturbojpeg", "libpng", "libgif"}) {
      EXPECT_FALSE(library.starts_with(foreign)) << library;
    }
  }
}
