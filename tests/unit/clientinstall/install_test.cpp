/*
 * Checks the installer: CheckInstallDirectory, loading the install record, Install, Uninstall, and
 * the desktop-entry helpers execLine and editMimeapps. Each fixture test works inside a TempHome
 * whose root holds the folders the tests use as the home (home), XDG data (xdg-data) and XDG
 * config (xdg-config). It installs the standard payload into a folder under XDG data, then
 * inspects the trees, links, entries and record left behind. Install takes the folder, the setup
 * program, the payload, a flag that skips integration, and optionally a FileWriter; the tests swap
 * in their own FileWriter to inject failures or kill the process. Uninstall takes the folder and
 * the same skip flag, and on success yields the places it kept.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "base/files.h"
#include "client/core/config.h"
#include "client/files/install_record.h"
#include "clientinstall/install.h"
#include "clientinstall/integrate.h"
#include "setup_payload.h"
#include "file_bytes.h"
#include "temp_home.h"

using namespace kestil;
using namespace kestil::clientinstall;
using kestil::testsupport::tree;
namespace fs = std::filesystem;

namespace {

// An unreadable or absent file reads as "<missing>" rather than as empty text, so a lost file
// never matches an expected empty content.
std::string readText(const std::string& path) { return base::readFile(path).value_or("<missing>"); }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // Keeps the permission bits together with setuid, setgid and sticky, so 0644 compares as 0644u;
  // a failed stat gives 0, which matches no expected mode.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs Install in a child process that ends on the spot, as a kill would end
// it, when it is about to write the file named `stopAt`; the wait status.
int installStoppedAt(const std::string& dir, const std::string& setup, const PayloadFiles& files,
                     const std::string& stopAt) {
  // The child leaves through _exit, so no destructor, rollback or cleanup runs after the stop,
  // just as after a kill. The status is 9 when the writer reached stopAt and 0 when Install
  // finished without writing it.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Has the same shape as the writer Install uses by default: path, bytes and mode in, a Status
    // out. Every other file still goes through atomicFile, so everything written before the stop
    // is really on disk.
    FileWriter stops = [&](const std::string& path, std::string_view bytes, mode_t mode) -> base::Status {
      if (base::baseName(path) == stopAt) ::_exit(9);
      return atomicFile(path, bytes, mode);
    };
    (void)Install(dir, setup, files, false, stops);
    ::_exit(0);
  }
  // The caller decodes the status with WIFEXITED and WEXITSTATUS.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Every file below `root`, relative to it, links included.
class InstallTest : public ::testing::Test {
 protected:
  // Each test gets a fresh TempHome. The install folder sits under XDG data, and the setup program
  // is a plain file whose bytes later appear as the folder's uninstall program.
  void SetUp() override {
    dir = home.root() + "/xdg-data/kestil-desktop";
    setup = home.root() + "/kestil-setup";
    ASSERT_TRUE(base::writeFileAtomic(setup, "setup program bytes"));
    // Whether a desktop launcher is made depends on this folder existing: the test that removes it
    // first finds no launcher to remove.
    ASSERT_TRUE(base::makeDirs(home.root() + "/home/Desktop"));
    files = testsupport::unpacked(testsupport::standardEntries());
  }
  // The helpers below spell out the per-user places integration writes to, all relative to the
  // TempHome root, so expectations compare full paths.
  std::string bin(const char* name) const { return home.root() + "/home/.local/bin/" + name; }
  std::string bins() const { return home.root() + "/home/.local/bin"; }
  std::string desktop() const { return home.root() + "/home/Desktop"; }
  std::string apps() const { return home.root() + "/xdg-data/applications"; }
  std::string mimeapps() const { return home.root() + "/xdg-config/mimeapps.list"; }
  std::string icon() const { return home.root() + "/xdg-data/icons/hicolor/scalable/apps/kestil-desktop.svg"; }
  std::string completion() const { return home.root() + "/xdg-data/bash-completion/completions/kestil-desktop"; }

  testsupport::TempHome home;
  std::string dir, setup;
  PayloadFiles files;
};

}  // namespace

// Accepted: a missing nested path, an empty folder, and a folder whose record names it (even an
// older KestilVo edition with a trailing slash). Refused with the first message: a non-empty
// folder without a record. Refused as invalid: root spellings, a drive path, a relative path, a
// newline in the name, and anything under /usr, even when reached through "..". A "usr" component
// inside the home is fine.
TEST(InstallDirectory, Checks) {
  testsupport::TempHome home;
  std::string foreign = home.root() + "/foreign";
  ASSERT_TRUE(base::writeFileAtomic(foreign + "/notes.txt", "mine"));
  ASSERT_TRUE(base::makeDirs(home.root() + "/empty"));
  std::string own = home.root() + "/own";
  ASSERT_TRUE(client::SaveJSON(own + "/install.json", client::InstallRecord{"KestilVo", "1.0.1", own + "/", true}.toJson()));
  struct Row {
    std::string dir;
    const char* message;  // nullptr: accepted
  } rows[] = {
      {home.root() + "/missing/deeper", nullptr},
      {home.root() + "/empty", nullptr},
      {own, nullptr},
      {foreign, "目标目录不是 Kestil Desktop 安装目录，请选择空目录"},
      {"/", "无效的安装目录"},
      {"//", "无效的安装目录"},
      {"/./", "无效的安装目录"},
      {"C:\\", "无效的安装目录"},
      {"relative/dir", "无效的安装目录"},
      {home.root() + "/bad\nname", "无效的安装目录"},
      // The package manager's tree, where the Debian package lives.
      {"/usr", "无效的安装目录"},
      {"/usr/lib/kestil-desktop", "无效的安装目录"},
      {"/usr/local/kestil-desktop", "无效的安装目录"},
      {"/home/../usr/share/kestil", "无效的安装目录"},
      {home.root() + "/usr/kestil-desktop", nullptr},
  };
  // A row with a nullptr message must pass; any other row must fail with exactly that message.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.dir);
    auto st = CheckInstallDirectory(r.dir);
    if (r.message == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), r.message);
    }
  }
}

// loadRecord accepts the KestilDesktop and KestilVo products, and a Dir naming this folder after
// normalising a trailing slash or "/./". A different product, a differently cased path, another
// folder or an empty Dir gives the mismatch message, but the parsed record is still returned.
TEST(InstallRecord, ValidOnlyForItsOwnFolder) {
  testsupport::TempHome home;
  std::string dir = home.root() + "/inst";
  struct Row {
    std::string product;
    std::string recordDir;
    bool valid;
  } rows[] = {
      {"KestilDesktop", dir, true},
      {"KestilDesktop", dir + "/", true},
      {"KestilDesktop", dir + "/./", true},
      {"KestilVo", dir, true},
      {"Other", dir, false},
      {"KestilDesktop", home.root() + "/INST", false},
      {"KestilDesktop", home.root() + "/elsewhere", false},
      {"KestilDesktop", "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.product + " " + r.recordDir);
    // Each row overwrites install.json in the same folder, so only the row's own product and Dir
    // are judged.
    ASSERT_TRUE(client::SaveJSON(dir + "/install.json", client::InstallRecord{r.product, "1.0.22", r.recordDir, true}.toJson()));
    auto loaded = client::loadRecord(dir);
    EXPECT_EQ(loaded.status.has_value(), r.valid);
    if (!r.valid) {
      EXPECT_EQ(loaded.status.error().message(), "安装记录不匹配");
    }
    EXPECT_EQ(loaded.record.Product, r.product) << "the record read so far comes back either way";
  }
  ASSERT_TRUE(base::writeFileAtomic(dir + "/install.json", "{not json"));
  EXPECT_FALSE(client::loadRecord(dir).status);
  // Each entry of Made must be an object with exactly one of Link or SHA256 of the right type.
  // Having both, having neither, a numeric Link, or Made as an array all make the load fail.
  for (const char* made : {R"({"/a": {"Link": "/b", "SHA256": "00"}})", R"({"/a": {}})", R"({"/a": {"Link": 1}})", "[]"}) {
    SCOPED_TRACE(made);
    ASSERT_TRUE(base::writeFileAtomic(dir + "/install.json", R"({"Product": "KestilDesktop", "Dir": ")" + dir +
                                                                 R"(", "Integration": ["/a"], "Made": )" + made + "}"));
    EXPECT_FALSE(client::loadRecord(dir).status) << "a link or a file, never both or neither";
  }
}

// Running Install twice must leave the same result as running it once. The folder holds exactly
// seven names, the console program is mode 0755, and the record says version 1.0.22, integrated.
TEST_F(InstallTest, TwiceLeavesOneOfEverything) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto st = Install(dir, setup, files, false);
    ASSERT_TRUE(st) << st.error().message();
  }
  EXPECT_EQ(tree(dir), (std::set<std::string>{"kestil-desktop", "kestil-desktop-window", "README.txt",
                                              "THIRD-PARTY-NOTICES.txt", "SHA256SUMS.json", "uninstall", "install.json"}));
  EXPECT_EQ(readText(dir + "/uninstall"), "setup program bytes");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/kestil-desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto record = client::loadRecord(dir);
  ASSERT_TRUE(record.status);
  EXPECT_EQ(record.record.Product, "KestilDesktop");
  EXPECT_EQ(record.record.Version, "1.0.22");
  EXPECT_TRUE(record.record.Integrated);

  // Integration puts command links in ~/.local/bin pointing into the folder. It puts menu entries
  // in their own applications subfolder, but the URL handler directly in applications. It also
  // adds one desktop launcher, a bash completion copied from the payload, and a mimeapps.list
  // naming the handler.
  EXPECT_EQ(tree(home.root() + "/home/.local/bin"), (std::set<std::string>{"kestil-desktop", "kestil-desktop-window"}));
  EXPECT_EQ(fs::read_symlink(bin("kestil-desktop")).string(), dir + "/kestil-desktop");
  EXPECT_EQ(tree(apps()), (std::set<std::string>{"kestil-desktop-url-handler.desktop", "kestil-desktop/kestil-desktop.desktop",
                                                 "kestil-desktop/kestil-desktop-chat.desktop",
                                                 "kestil-desktop/kestil-desktop-uninstall.desktop"}));
  EXPECT_EQ(tree(home.root() + "/home/Desktop"), (std::set<std::string>{"kestil-desktop.desktop"}));
  EXPECT_EQ(tree(home.root() + "/xdg-data/bash-completion"), (std::set<std::string>{"completions/kestil-desktop"}));
  EXPECT_EQ(readText(completion()), files.at("kestil-desktop.bash-completion"));
  std::string handler = readText(apps() + "/kestil-desktop-url-handler.desktop");
  EXPECT_NE(handler.find("Exec=" + dir + "/kestil-desktop open-url %u\n"), std::string::npos) << handler;
  EXPECT_NE(handler.find("MimeType=x-scheme-handler/kestil;\n"), std::string::npos);
  EXPECT_EQ(readText(mimeapps()), "[Default Applications]\nx-scheme-handler/kestil=kestil-desktop-url-handler.desktop\n");
  std::string uninstall = readText(apps() + "/kestil-desktop/kestil-desktop-uninstall.desktop");
  EXPECT_NE(uninstall.find("Name=卸载 Kestil Desktop\nName[en]=Uninstall Kestil Desktop\n"), std::string::npos) << uninstall;
  std::string window = readText(apps() + "/kestil-desktop/kestil-desktop.desktop");
  // The window entry's name is the same in both languages, so it has no Name[en] line. The
  // uninstall entry has both.
  EXPECT_EQ(window.find("Name[en]="), std::string::npos) << "a name that is the same in English is written once";
  EXPECT_NE(window.find("Exec=" + dir + "/kestil-desktop window\n"), std::string::npos)
      << "started by the console, which can still say that WebKitGTK is missing: " << window;
}

// Checks one order in every entry Install writes: Comment, then Comment[en], then
// Icon=kestil-desktop. That icon name matches the SVG installed under hicolor/scalable.
TEST_F(InstallTest, EveryEntryNamesTheIconSetupInstalls) {
  ASSERT_TRUE(Install(dir, setup, files, false));
  EXPECT_EQ(readText(icon()), files.at("kestil-desktop.svg"));
  struct Row {
    std::string entry, comment, english;
  } rows[] = {
      {apps() + "/kestil-desktop/kestil-desktop.desktop", "通过 Kestil 服务器分享文件和文件夹",
       "Share files and folders through a Kestil server"},
      {desktop() + "/kestil-desktop.desktop", "通过 Kestil 服务器分享文件和文件夹",
       "Share files and folders through a Kestil server"},
      {apps() + "/kestil-desktop/kestil-desktop-chat.desktop", "在终端中使用 Kestil Desktop",
       "Use Kestil Desktop in a terminal"},
      {apps() + "/kestil-desktop/kestil-desktop-uninstall.desktop", "从本账户中移除 Kestil Desktop",
       "Remove Kestil Desktop from this account"},
      {apps() + "/kestil-desktop-url-handler.desktop", "在 Kestil Desktop 中打开 kestil: 下载链接",
       "Open kestil: download links in Kestil Desktop"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.entry);
    std::string text = readText(r.entry);
    EXPECT_NE(text.find("\nComment=" + r.comment + "\nComment[en]=" + r.english + "\nIcon=kestil-desktop\n"),
              std::string::npos)
        << text;
  }
}

// A record that lists nothing comes from a setup that never made an icon:
// a file at the icon's place is the user's, whether setup runs or uninstall.
TEST_F(InstallTest, UnderARecordThatListsNothingTheIconPlaceIsTheUsers) {
  // A 1.0.20 record with an empty Made list. Install refuses and names the icon path on its own
  // line; Uninstall then leaves the icon untouched.
  ASSERT_TRUE(client::SaveJSON(dir + "/install.json", client::InstallRecord{"KestilDesktop", "1.0.20", dir, true}.toJson()));
  ASSERT_TRUE(base::writeFileAtomic(icon(), "the user's icon"));
  auto st = Install(dir, setup, files, false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("\n" + icon()), std::string::npos) << st.error().message();
  ASSERT_TRUE(Uninstall(dir, false));
  EXPECT_EQ(readText(icon()), "the user's icon");
}

// Starts from a KestilVo 0.9.0 record with its program, menu folder and command link. It also adds
// a kestil-desktop link that points outside the folder.
TEST_F(InstallTest, UpdateReplacesAnOlderEditionAndItsLeftovers) {
  ASSERT_TRUE(client::SaveJSON(dir + "/install.json", client::InstallRecord{"KestilVo", "0.9.0", dir, true}.toJson()));
  ASSERT_TRUE(base::writeFileAtomic(dir + "/kestil-vo", "old"));
  ASSERT_TRUE(base::writeFileAtomic(apps() + "/kestil-vo/kestil.desktop", "old"));
  ASSERT_TRUE(base::makeDirs(home.root() + "/home/.local/bin"));
  ASSERT_EQ(::symlink((dir + "/kestil-vo").c_str(), bin("kestil-vo").c_str()), 0);
  ASSERT_EQ(::symlink("/old/place/kestil-desktop", bin("kestil-desktop").c_str()), 0);
  // Updating removes the older edition's file, menu folder and link, and points the command link
  // into the folder.
  ASSERT_TRUE(Install(dir, setup, files, false));
  EXPECT_FALSE(fs::exists(dir + "/kestil-vo"));
  EXPECT_FALSE(fs::exists(apps() + "/kestil-vo"));
  EXPECT_FALSE(fs::is_symlink(bin("kestil-vo")));
  EXPECT_EQ(fs::read_symlink(bin("kestil-desktop")).string(), dir + "/kestil-desktop") << "an old link is replaced";
  EXPECT_EQ(client::loadRecord(dir).record.Product, "KestilDesktop");
}

// First installs without integration. Then it updates to 1.0.23 through a writer that fails on
// README.txt.
TEST_F(InstallTest, AFailedReplacementRollsBackAndNamesTheFile) {
  ASSERT_TRUE(Install(dir, setup, files, true));
  auto before = files;
  auto next = testsupport::unpacked(testsupport::standardEntries("1.0.23"));
  next["kestil-desktop"] = "new console";
  next["kestil-desktop-window"] = "new window";
  std::vector<std::string> written;
  FileWriter failOnReadme = [&](const std::string& path, std::string_view bytes, mode_t mode) -> base::Status {
    if (base::baseName(path) == "README.txt") return base::fail("rename " + path + ": text file busy");
    written.push_back(base::baseName(path));
    return atomicFile(path, bytes, mode);
  };
  auto st = Install(dir, setup, next, true, failOnReadme);
  ASSERT_FALSE(st);
  // The message names the file that could not be replaced and ends with the writer's own error
  // text.
  EXPECT_EQ(st.error().message(),
            "无法更新 README.txt，请先关闭 Kestil 窗口和命令行：rename " + dir + "/README.txt: text file busy");
  // The two programs are written before README.txt. Both must be back to their earlier bytes
  // afterwards, which shows the rollback also covers files that were already replaced.
  EXPECT_EQ(written, (std::vector<std::string>{"kestil-desktop", "kestil-desktop-window"}));
  for (const char* name : {"kestil-desktop", "kestil-desktop-window", "README.txt"}) {
    EXPECT_EQ(readText(dir + "/" + name), before.at(name)) << name;
  }
  EXPECT_EQ(tree(dir).count(".kestil-install-"), 0u);
  EXPECT_TRUE(client::loadRecord(dir).status);
}

// A regular file of the user's sits where the command link goes. Integration fails and names it,
// and on a fresh install every file already written into the folder is taken back.
TEST_F(InstallTest, AFailedIntegrationRemovesAFreshInstallation) {
  ASSERT_TRUE(base::writeFileAtomic(bin("kestil-desktop"), "the user's own script"));
  auto st = Install(dir, setup, files, false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("kestil-desktop"), std::string::npos) << st.error().message();
  EXPECT_EQ(tree(dir), std::set<std::string>{}) << "every written file was taken back";
  EXPECT_EQ(readText(bin("kestil-desktop")), "the user's own script");
}

// A folder holding a foreign file is refused before anything is written, so it holds only
// notes.txt afterwards.
TEST_F(InstallTest, ForeignFolderAndMissingFilesAreRefusedBeforeWriting) {
  ASSERT_TRUE(base::writeFileAtomic(dir + "/notes.txt", "mine"));
  auto st = Install(dir, setup, files, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "目标目录不是 Kestil Desktop 安装目录，请选择空目录");
  EXPECT_EQ(tree(dir), std::set<std::string>{"notes.txt"});

  auto partial = files;
  partial.erase("SHA256SUMS.json");
  // A payload missing SHA256SUMS.json is refused with a message naming that file, checked against
  // a separate, unused folder.
  auto missing = Install(home.root() + "/other", setup, partial, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "缺少安装文件：SHA256SUMS.json");
}

TEST_F(InstallTest, UninstallRemovesWhatItInstalledAndNothingElse) {
  // Runs once integrated and once with integration skipped. Either way, Uninstall must remove only
  // setup's own places: the user's notes.txt, editor entry and mimeapps default stay.
  for (bool integrated : {true, false}) {
    SCOPED_TRACE(integrated);
    ASSERT_TRUE(base::writeFileAtomic(mimeapps(), "[Default Applications]\ntext/plain=editor.desktop\n"));
    ASSERT_TRUE(base::writeFileAtomic(apps() + "/editor.desktop", "[Desktop Entry]\n"));
    // The fourth argument skips integration, so integrated=false installs only the folder.
    ASSERT_TRUE(Install(dir, setup, files, !integrated));
    ASSERT_TRUE(base::writeFileAtomic(dir + "/notes.txt", "the user's"));
    auto st = Uninstall(dir, false);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(tree(dir), std::set<std::string>{"notes.txt"}) << "a folder with the user's files stays";
    EXPECT_EQ(tree(apps()), std::set<std::string>{"editor.desktop"});
    EXPECT_EQ(tree(home.root() + "/home/Desktop"), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(home.root() + "/home/.local/bin/kestil-desktop"));
    EXPECT_FALSE(fs::exists(icon()));
    EXPECT_FALSE(fs::exists(completion()));
    EXPECT_EQ(readText(mimeapps()), "[Default Applications]\ntext/plain=editor.desktop\n");
    // Removing the note empties the folder, so the next round's Install accepts it again.
    fs::remove(dir + "/notes.txt");
  }
  // A list that setup itself made, holding only our association, goes too.
  fs::remove(mimeapps());
  // With no mimeapps.list beforehand, setup creates one holding only its own line, and Uninstall
  // removes the whole file.
  ASSERT_TRUE(Install(dir, setup, files, false));
  ASSERT_TRUE(Uninstall(dir, false));
  EXPECT_FALSE(fs::exists(mimeapps()));

  // After a full uninstall no record remains, so a second Uninstall reports NotFound.
  auto again = Uninstall(dir, false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(base::ErrorKind::NotFound)) << "a folder without a record is not touched";
}

// Skipping integration on uninstall removes the folder but leaves every menu entry in place.
TEST_F(InstallTest, UninstallWithNoIntegrateLeavesTheDesktopEntries) {
  ASSERT_TRUE(Install(dir, setup, files, false));
  ASSERT_TRUE(Uninstall(dir, true));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(apps() + "/kestil-desktop/kestil-desktop.desktop"));
}

// A plain path goes out as is. A space makes it double-quoted. In a quoted path, $, " and ` get a
// backslash, which the value escaping of desktop entries doubles, so each ends up behind two. A %
// becomes %%. The arguments follow unquoted.
TEST(DesktopEntries, ExecLineQuotesOnlyWhatNeedsIt) {
  struct Row {
    const char* program;
    const char* args;
    const char* want;
  } rows[] = {
      {"/home/a/.local/share/kestil-desktop/kestil-desktop", "open-url %u",
       "/home/a/.local/share/kestil-desktop/kestil-desktop open-url %u"},
      {"/home/a b/kestil-desktop", "chat", "\"/home/a b/kestil-desktop\" chat"},
      {"/opt/$x\"y`z/k", "", "\"/opt/\\\\$x\\\\\"y\\\\`z/k\""},
      {"/opt/100%/k", "", "/opt/100%%/k"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.program);
    EXPECT_EQ(execLine(r.program, r.args), r.want);
  }
}

// editMimeapps touches only the given key in [Default Applications] and leaves other sections and
// keys in order. Adding puts ours first, then folds every earlier value of the key, even from
// repeated lines, into one line that keeps each value's trailing-semicolon form. Removing drops
// ours and gives back the rest, or drops the line when ours was all of it.
TEST(DesktopEntries, MimeappsEditsOnlyOurDefault) {
  const std::string ours = "x-scheme-handler/kestil=kestil-desktop-url-handler.desktop";
  struct Row {
    const char* name;
    std::string before;
    bool add;
    std::string after;
  } rows[] = {
      {"empty file", "", true, "[Default Applications]\n" + ours + "\n"},
      {"other sections kept", "[Added Associations]\ntext/plain=a.desktop;\n", true,
       "[Added Associations]\ntext/plain=a.desktop;\n\n[Default Applications]\n" + ours + "\n"},
      {"goes before another handler, once",
       "[Default Applications]\nx-scheme-handler/kestil=old.desktop\ntext/html=b.desktop\nx-scheme-handler/kestil=c.desktop;\n\n[X]\nk=v\n",
       true, "[Default Applications]\n" + ours + ";old.desktop;c.desktop;\ntext/html=b.desktop\n\n[X]\nk=v\n"},
      {"keeps the earlier handler's own form", "[Default Applications]\nx-scheme-handler/kestil=old.desktop;\n", true,
       "[Default Applications]\n" + ours + ";old.desktop;\n"},
      {"gives the earlier handler back", "[Default Applications]\n" + ours + ";old.desktop;\n", false,
       "[Default Applications]\nx-scheme-handler/kestil=old.desktop;\n"},
      {"ours after another", "[Default Applications]\nx-scheme-handler/kestil=old.desktop;" "kestil-desktop-url-handler.desktop\n",
       false, "[Default Applications]\nx-scheme-handler/kestil=old.desktop\n"},
      {"already there", "[Default Applications]\n" + ours + "\n", true, "[Default Applications]\n" + ours + "\n"},
      {"removes ours", "[Default Applications]\n" + ours + "\ntext/html=b.desktop\n", false,
       "[Default Applications]\ntext/html=b.desktop\n"},
      {"leaves another handler", "[Default Applications]\nx-scheme-handler/kestil=other.desktop\n", false,
       "[Default Applications]\nx-scheme-handler/kestil=other.desktop\n"},
  };
  // Each row runs on the whole text, with add true to install our handler and false to remove it.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(editMimeapps(r.before, "x-scheme-handler/kestil", "kestil-desktop-url-handler.desktop", r.add), r.after);
  }
}

// The user already holds four places: a link to their tool, a launcher, an icon and a completion.
// Install fails and lists each path on its own line. Nothing is written: no folder content, no
// menu folder, no mimeapps.list.
TEST_F(InstallTest, PlacesHeldByTheUsersOwnFilesStopSetupAndStayAsTheyAre) {
  const std::string tool = home.root() + "/home/mytool";
  ASSERT_TRUE(base::writeFileAtomic(tool, "#!/bin/sh\n"));
  ASSERT_TRUE(base::makeDirs(bins()));
  ASSERT_EQ(::symlink(tool.c_str(), bin("kestil-desktop-window").c_str()), 0);
  ASSERT_TRUE(base::writeFileAtomic(desktop() + "/kestil-desktop.desktop", "the user's launcher"));
  ASSERT_TRUE(base::writeFileAtomic(icon(), "the user's icon"));
  ASSERT_TRUE(base::writeFileAtomic(completion(), "complete -F _mine kestil-desktop\n"));

  auto st = Install(dir, setup, files, false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("\n" + completion()), std::string::npos);
  EXPECT_EQ(readText(completion()), "complete -F _mine kestil-desktop\n");
  EXPECT_NE(st.error().message().find("\n" + bin("kestil-desktop-window")), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("\n" + desktop() + "/kestil-desktop.desktop"), std::string::npos);
  EXPECT_NE(st.error().message().find("\n" + icon()), std::string::npos);
  EXPECT_EQ(readText(icon()), "the user's icon");
  EXPECT_EQ(fs::read_symlink(bin("kestil-desktop-window")).string(), tool);
  EXPECT_EQ(readText(desktop() + "/kestil-desktop.desktop"), "the user's launcher");
  EXPECT_EQ(tree(bins()), std::set<std::string>{"kestil-desktop-window"});
  EXPECT_EQ(tree(dir), std::set<std::string>{}) << "nothing was written";
  EXPECT_FALSE(fs::exists(apps()));
  EXPECT_FALSE(fs::exists(mimeapps()));
}

TEST_F(InstallTest, UninstallRemovesOnlyWhatTheRecordLists) {
  // With no Desktop folder at install time, no launcher is made or recorded. That lets the user's
  // later launcher be checked as untouched.
  fs::remove_all(desktop());
  ASSERT_TRUE(Install(dir, setup, files, false));
  // Afterwards the user makes a desktop folder with a launcher of their own
  // and points the window's command at a tool of theirs.
  const std::string tool = home.root() + "/home/mytool";
  ASSERT_TRUE(base::writeFileAtomic(tool, "#!/bin/sh\n"));
  ASSERT_TRUE(base::writeFileAtomic(desktop() + "/kestil-desktop.desktop", "the user's launcher"));
  fs::remove(bin("kestil-desktop-window"));
  ASSERT_EQ(::symlink(tool.c_str(), bin("kestil-desktop-window").c_str()), 0);

  // The record lists the window link as a link into the folder. Because it now points at the
  // user's tool, Uninstall keeps it, and it also keeps the launcher, which the record never
  // listed.
  auto st = Uninstall(dir, false);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(tree(apps()), std::set<std::string>{});
  EXPECT_EQ(tree(bins()), std::set<std::string>{"kestil-desktop-window"});
  EXPECT_EQ(fs::read_symlink(bin("kestil-desktop-window")).string(), tool);
  EXPECT_EQ(readText(desktop() + "/kestil-desktop.desktop"), "the user's launcher");
}

// mimeapps.list is a link into a dotfiles folder. The edit lands in the target file, the link
// stays a link, and the target keeps mode 0644.
TEST_F(InstallTest, ALinkedMimeappsListIsEditedWhereItLivesAndGivenBack) {
  const std::string kept = home.root() + "/dotfiles/mimeapps.list";
  const std::string before =
      "[Default Applications]\ntext/plain=editor.desktop\nx-scheme-handler/kestil=other.desktop\n\n"
      "[Added Associations]\ntext/plain=editor.desktop;\n";
  ASSERT_TRUE(base::writeFileAtomic(kept, before));
  ASSERT_EQ(::chmod(kept.c_str(), 0644), 0);
  ASSERT_TRUE(base::makeDirs(home.root() + "/xdg-config"));
  ASSERT_EQ(::symlink(kept.c_str(), mimeapps().c_str()), 0);

  ASSERT_TRUE(Install(dir, setup, files, false));
  EXPECT_TRUE(fs::is_symlink(mimeapps()));
  // Our handler goes first, and other.desktop follows without a trailing semicolon because it had
  // none.
  EXPECT_EQ(readText(kept),
            "[Default Applications]\ntext/plain=editor.desktop\n"
            "x-scheme-handler/kestil=kestil-desktop-url-handler.desktop;other.desktop\n\n"
            "[Added Associations]\ntext/plain=editor.desktop;\n");
  EXPECT_EQ(modeOf(kept), 0644u);

  // Uninstall restores the target byte for byte, so other.desktop is the default again.
  ASSERT_TRUE(Uninstall(dir, false));
  EXPECT_TRUE(fs::is_symlink(mimeapps()));
  EXPECT_EQ(readText(kept), before) << "the earlier handler is the default again";
  EXPECT_EQ(modeOf(kept), 0644u);
}

TEST_F(InstallTest, ASetupStoppedHalfWayCanBeFinishedOrRemoved) {
  // A file of the user's in the bin folder, which must survive every row.
  ASSERT_TRUE(base::writeFileAtomic(bin("mytool"), "the user's own"));
  struct Row {
    const char* stopAt;  // the file being written when it stopped
    bool finish;         // repaired by the next setup, else uninstalled
  } rows[] = {
      {"kestil-desktop-window", true},
      {"kestil-desktop-window", false},
      {"kestil-desktop-chat.desktop", true},
      {"kestil-desktop-chat.desktop", false},
  };
  // Stops once while the folder's program files are written and once while menu entries are
  // written. Each is then either finished by another Install or removed by Uninstall.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.stopAt) + (r.finish ? ", finished" : ", removed"));
    int status = installStoppedAt(dir, setup, files, r.stopAt);
    // Exit status 9 proves the child stopped at stopAt instead of running to the end.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
    auto stopped = client::loadRecord(dir);
    ASSERT_TRUE(stopped.status) << "the record is there before the first program file";
    EXPECT_TRUE(stopped.record.Unfinished);
    // The record is written before the programs with Unfinished true. The folder then passes
    // CheckInstallDirectory, so a rerun is accepted as this product's own folder.
    EXPECT_NE(readText(dir + "/install.json").find("\"Unfinished\": true"), std::string::npos);
    EXPECT_TRUE(CheckInstallDirectory(dir));
    if (r.finish) {
      auto st = Install(dir, setup, files, false);
      ASSERT_TRUE(st) << st.error().message();
      auto done = client::loadRecord(dir);
      EXPECT_FALSE(done.record.Unfinished);
      // Once finished, the key is left out of the JSON altogether. The folder has its seven files
      // and applications its four entries.
      EXPECT_EQ(readText(dir + "/install.json").find("Unfinished"), std::string::npos);
      EXPECT_EQ(tree(dir).size(), 7u);
      EXPECT_EQ(tree(apps()).size(), 4u);
    }
    // Whether finished or not, Uninstall clears the folder, menu entries and launcher, leaving
    // only the user's mytool in bin.
    auto st = Uninstall(dir, false);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(tree(apps()), std::set<std::string>{});
    EXPECT_EQ(tree(desktop()), std::set<std::string>{});
    EXPECT_EQ(tree(bins()), std::set<std::string>{"mytool"});
  }
}

// Each row installs, lets the user change one place, then updates (or strips that place from the
// record's Made list) and uninstalls. Uninstall returns the paths it kept, which must be exactly
// the changed place or nothing.
TEST_F(InstallTest, UninstallRemovesAPlaceOnlyWhileItIsStillWhatSetupMade) {
  const std::string tool = home.root() + "/home/mytool";
  const std::string chat = apps() + "/kestil-desktop/kestil-desktop-chat.desktop";
  struct Row {
    const char* name;
    std::string path;
    std::function<void()> change;  // what the user did after setup
    bool kept;
    bool olderRecord = false;  // the record does not say what setup made there
  } rows[] = {
      {"the user's script replaces the command link", bin("kestil-desktop"),
       [&] {
         fs::remove(bin("kestil-desktop"));
         ASSERT_TRUE(base::writeFileAtomic(bin("kestil-desktop"), "#!/bin/sh\necho mine\n"));
       },
       true},
      {"the command link points elsewhere", bin("kestil-desktop-window"),
       [&] {
         fs::remove(bin("kestil-desktop-window"));
         fs::create_symlink(tool, bin("kestil-desktop-window"));
       },
       true},
      {"a menu entry was edited", chat, [&] { ASSERT_TRUE(base::writeFileAtomic(chat, readText(chat) + "X-Mine=1\n")); },
       true},
      {"the completion was edited", completion(),
       [&] { ASSERT_TRUE(base::writeFileAtomic(completion(), readText(completion()) + "complete -o default ls\n")); },
       true},
      {"an untouched completion", completion(), [] {}, false},
      {"an untouched link", bin("kestil-desktop"), [] {}, false},
      {"an untouched entry", chat, [] {}, false},
      {"an older record: the command link into the folder", bin("kestil-desktop"), [] {}, false, true},
      {"an older record: an entry it cannot vouch for", chat, [] {}, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(Install(dir, setup, files, false));
    auto record = client::loadRecord(dir).record;
    // Made records the command link with the program it points to. Files are recorded by hash
    // instead, as the record checks earlier show.
    EXPECT_EQ(record.Made.at(bin("kestil-desktop")).Link, dir + "/kestil-desktop");
    r.change();
    // Captures the link target or file content after the user's change, so a kept place can be
    // shown unchanged by both the update and Uninstall.
    const std::string before = fs::is_symlink(r.path) ? fs::read_symlink(r.path).string() : readText(r.path);
    // Older-record rows erase the place from Made instead of updating. A link still pointing into
    // the folder is removed anyway, but a menu entry with no hash to compare is kept.
    if (r.olderRecord) {
      record.Made.erase(r.path);
      ASSERT_TRUE(client::SaveJSON(dir + "/install.json", record.toJson()));
    } else {
      auto update = Install(dir, setup, files, false);
      // The update succeeds exactly when every recorded place still matches. A changed place makes
      // it fail without overwriting.
      EXPECT_EQ(update.has_value(), !r.kept) << "an update replaces what is still as setup made it, and only that";
    }
    auto kept = Uninstall(dir, false);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, r.kept ? std::vector<std::string>{r.path} : std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir));
    if (r.kept) {
      ASSERT_TRUE(fs::is_symlink(r.path) || fs::exists(r.path));
      EXPECT_EQ(fs::is_symlink(r.path) ? fs::read_symlink(r.path).string() : readText(r.path), before);
    } else {
      EXPECT_FALSE(fs::is_symlink(r.path) || fs::exists(r.path));
    }
    // Collects what remains under ~/.local, applications and bash-completion: one name for a kept
    // place, none otherwise.
    std::set<std::string> left = tree(home.root() + "/home/.local");
    for (const std::string& name : tree(apps())) left.insert(name);
    for (const std::string& name : tree(home.root() + "/xdg-data/bash-completion")) left.insert(name);
    EXPECT_EQ(left.size(), r.kept ? 1u : 0u) << "everything else setup made is gone";
    // Removes the kept place so the next row's Install does not find a foreign file there.
    fs::remove(r.path);
  }
}

// mimeapps.list is a link to a file that does not exist yet, in folders that do not exist yet
// inside the home. Install creates both at the link's target and keeps the link.
TEST_F(InstallTest, ADanglingMimeappsLinkGetsItsFileWhereItPoints) {
  const std::string kept = home.root() + "/home/dotfiles/config/mimeapps.list";
  ASSERT_TRUE(base::makeDirs(home.root() + "/xdg-config"));
  fs::create_symlink(kept, mimeapps());
  auto st = Install(dir, setup, files, false);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(fs::is_symlink(mimeapps()));
  EXPECT_EQ(readText(kept), "[Default Applications]\nx-scheme-handler/kestil=kestil-desktop-url-handler.desktop\n");
  // umask can only be read by setting it, so it is set to 0 and immediately restored. That yields
  // the mask a newly created file of the user's would get.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(modeOf(kept), 0666u & ~mask) << "the mode any new file of the user gets";
  ASSERT_TRUE(Uninstall(dir, false));
  EXPECT_TRUE(fs::is_symlink(mimeapps()));
  // Uninstall strips our line from the target and leaves the link.
  EXPECT_EQ(readText(kept).find("kestil"), std::string::npos);
}

// Each row makes integration fail at a different point. The full list of paths below the root must
// be the same before and after, so setup removes every folder it created.
TEST_F(InstallTest, AFailedSetupLeavesNoFolderItMade) {
  const std::string elsewhere = home.root() + "/elsewhere/deeper/mimeapps.list";
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string named;  // a path the message names
  } rows[] = {
      // Its folders are missing outside the user's home and configuration,
      // and setup makes none there.
      {"mimeapps.list links to a missing file elsewhere",
       [&] {
         ASSERT_TRUE(base::makeDirs(home.root() + "/xdg-config"));
         fs::create_symlink(elsewhere, mimeapps());
       },
       elsewhere},
      // Stops the integration at its last step, after every entry, link and
      // folder it makes.
      {"the configuration folder is a file",
       [&] { ASSERT_TRUE(base::writeFileAtomic(home.root() + "/xdg-config", "not a folder")); },
       home.root() + "/xdg-config"},
  };
  // recursive_directory_iterator does not follow links by default, so a dangling mimeapps link is
  // listed without being entered.
  auto everything = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home.root())) out.insert(e.path().string());
    return out;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.arrange();
    // The snapshot is taken after arrange, so only what Install does is compared.
    const std::set<std::string> before = everything();
    auto st = Install(dir, setup, files, false);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(r.named), std::string::npos) << st.error().message();
    EXPECT_EQ(everything(), before);
    // Clears what the row arranged and any of these folders, so the next row starts from the bare
    // fixture.
    for (const char* made : {"xdg-config", "xdg-data", "home/.local", "home/Downloads"}) fs::remove_all(home.root() + "/" + made);
  }
}
