#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "base/files.h"
#include "client/install_record.h"
#include "client/language.h"
#include "clientinstall/install.h"
#include "clientinstall/integrate.h"

namespace kestil::clientinstall {

namespace {

constexpr const char* kDescription = "Kestil Vo";
constexpr const char* kWindowEntry = "kestil-desktop.desktop";
constexpr const char* kChatEntry = "kestil-desktop-chat.desktop";
constexpr const char* kUninstallEntry = "kestil-desktop-uninstall.desktop";
constexpr const char* kDefaultSection = "[Default Applications]";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '/' ? std::string(v) : std::string();
}

// `xdg-user-dir DESKTOP` reads ~/.config/user-dirs.dirs; its answer is used
// when the tool is there, else the folder every desktop falls back to.
std::string desktopFolder(const std::string& home) {
  if (FILE* p = ::popen("xdg-user-dir DESKTOP 2>/dev/null", "r")) {
    char buf[4096];
    std::string out;
    while (size_t n = ::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int rc = ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // A desktop folder equal to home means "no desktop folder configured".
    if (rc == 0 && out.starts_with("/") && base::cleanPath(out) != base::cleanPath(home)) return out;
  }
  return base::joinPath(home, "Desktop");
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes a file; a missing one is fine.
base::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(base::systemError("remove", path, errno));
  return {};
}

base::Status makeFolder(const std::string& path, mode_t mode) {
  std::string partial;
  for (size_t pos = 0; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return base::fail(base::systemError("mkdir", partial, errno));
  }
  return {};
}

// Desktop-entry strings escape backslashes and line breaks.
std::string entryString(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string entryText(std::string_view name, const std::string& exec, const std::string& workDir, bool terminal,
                      std::string_view extra = "") {
  std::ostringstream o;
  o << "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" << name;
  // The menu shows the English name to users whose messages are in English.
  if (std::string english = client::Translate(name, "en"); english != name) o << "\nName[en]=" << english;
  o << "\nComment=" << kDescription
    << "\nExec=" << exec << "\nPath=" << entryString(workDir) << "\nTerminal=" << (terminal ? "true" : "false")
    << "\nCategories=Network;FileTransfer;\n" << extra;
  return o.str();
}

// Whether `link` is a symbolic link into the installation folder `dir`.
bool linkInto(const std::string& link, const std::string& dir) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return false;
  return base::cleanPath(base::dirName(std::string(buf, static_cast<size_t>(n)))) == base::cleanPath(dir);
}

// Points `link` at `target`, replacing an older link but never another file.
base::Status placeLink(const std::string& link, const std::string& target) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    return base::fail(base::format("无法创建命令链接：%s 已存在且不是链接", {link}));
  }
  std::string temp = link + ".kestil-new";
  ::unlink(temp.c_str());
  if (::symlink(target.c_str(), temp.c_str()) != 0) return base::fail(base::systemError("symlink", temp, errno));
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return base::fail(base::systemError("rename", link, err));
  }
  return {};
}

}  // namespace

base::Result<UserFolders> userFolders() {
  std::string home = env("HOME");
  if (home.empty()) return base::fail("无法确定主目录：HOME 未设置");
  std::string data = env("XDG_DATA_HOME");
  if (data.empty()) data = base::joinPath(home, ".local/share");
  std::string config = env("XDG_CONFIG_HOME");
  if (config.empty()) config = base::joinPath(home, ".config");
  UserFolders f;
  f.applications = base::joinPath(data, "applications");
  f.menu = base::joinPath(f.applications, "kestil-desktop");
  f.desktop = desktopFolder(home);
  f.bin = base::joinPath(home, ".local/bin");
  f.mimeapps = base::joinPath(config, "mimeapps.list");
  f.downloads = base::joinPath(home, "Downloads");
  return f;
}

std::string execLine(const std::string& program, std::string_view args) {
  // Quoting only where needed keeps the line readable by launchers that split
  // Exec at blanks without honouring quotes.
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  if (program.find_first_of(reserved) == std::string::npos) {
    quoted = program;
  } else {
    quoted = "\"";
    for (char c : program) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string out;
  for (char c : quoted) {
    if (c == '%') out += "%%";
    else out += c;
  }
  out = entryString(out);
  if (!args.empty()) out += " " + std::string(args);
  return out;
}

std::string editMimeapps(const std::string& text, std::string_view type, std::string_view entry, bool add) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  std::string line;
  bool inDefault = false, sawSection = false, placed = false;
  const std::string key = std::string(type) + "=";
  const std::string ours = key + std::string(entry);
  while (std::getline(in, line)) {
    if (line.starts_with("[")) {
      if (inDefault && add && !placed) {
        // Before the blank lines that end the section.
        size_t at = lines.size();
        while (at > 0 && lines[at - 1].empty()) --at;
        lines.insert(lines.begin() + static_cast<long>(at), ours);
        placed = true;
      }
      inDefault = line == kDefaultSection;
      sawSection = sawSection || inDefault;
    } else if (inDefault && line.starts_with(key)) {
      std::string value = line.substr(key.size());
      bool mine = value == entry || value.starts_with(std::string(entry) + ";");
      if (add || mine) continue;
    }
    lines.push_back(line);
  }
  if (add && inDefault && !placed) {
    lines.push_back(ours);
    placed = true;
  }
  if (add && !sawSection) {
    if (!lines.empty() && !lines.back().empty()) lines.push_back("");
    lines.push_back(kDefaultSection);
    lines.push_back(ours);
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

namespace {

// Only section headers and blank lines: no association left for anyone.
bool saysNothing(const std::string& mimeapps) {
  std::istringstream in(mimeapps);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && !line.starts_with("[")) return false;
  }
  return true;
}

}  // namespace

base::Status shortcuts(const std::string& dir, bool remove) {
  auto f = userFolders();
  if (!f) return base::fail(f.error());
  if (remove) {
    for (const char* name : {kWindowEntry, kChatEntry, kUninstallEntry}) {
      if (auto st = removeFile(base::joinPath(f->menu, name)); !st) return st;
    }
    if (auto st = removeFile(base::joinPath(f->desktop, kWindowEntry)); !st) return st;
    ::rmdir(f->menu.c_str());
    return {};
  }
  if (auto st = makeFolder(f->menu, 0750); !st) return st;
  (void)makeFolder(f->downloads, 0700);
  const std::string window = base::joinPath(dir, kWindowProgram);
  const std::string windowEntry = entryText("Kestil Desktop", execLine(window, ""), f->downloads, false);
  if (auto st = atomicFile(base::joinPath(f->menu, kWindowEntry), windowEntry); !st) return st;
  // Only a desktop folder that the user already has gets a launcher.
  if (isDir(f->desktop)) {
    if (auto st = atomicFile(base::joinPath(f->desktop, kWindowEntry), windowEntry, 0755); !st) return st;
  }
  std::string chat = entryText("Kestil Desktop 命令行", execLine(base::joinPath(dir, kConsoleProgram), "chat"),
                               f->downloads, true);
  if (auto st = atomicFile(base::joinPath(f->menu, kChatEntry), chat); !st) return st;
  std::string uninstall = entryText("卸载 Kestil Desktop", execLine(base::joinPath(dir, kUninstaller), "--uninstall"),
                                    f->downloads, false);
  return atomicFile(base::joinPath(f->menu, kUninstallEntry), uninstall);
}

void removeLegacyShortcuts() {
  auto f = userFolders();
  if (!f) return;
  const std::string legacyMenu = base::joinPath(f->applications, "kestil-vo");
  for (const char* name : {"kestil.desktop", "kestil-chat.desktop", "kestil-uninstall.desktop"}) {
    ::unlink(base::joinPath(legacyMenu, name).c_str());
  }
  ::rmdir(legacyMenu.c_str());
  ::unlink(base::joinPath(f->desktop, "kestil-vo.desktop").c_str());
  // The older edition's command links, never a file the user put there.
  for (const char* name : {"kestil-vo", "kestil-window"}) {
    std::string link = base::joinPath(f->bin, name);
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(link.c_str());
  }
}

base::Status changePath(const std::string& dir, bool add) {
  auto f = userFolders();
  if (!f) return base::fail(f.error());
  for (const char* name : {kConsoleProgram, kWindowProgram}) {
    std::string link = base::joinPath(f->bin, name);
    if (add) {
      if (auto st = makeFolder(f->bin, 0700); !st) return st;
      if (auto st = placeLink(link, base::joinPath(dir, name)); !st) return st;
    } else if (linkInto(link, dir)) {
      if (auto st = removeFile(link); !st) return st;
    }
  }
  return {};
}

base::Status registerScheme(const std::string& dir, bool add) {
  auto f = userFolders();
  if (!f) return base::fail(f.error());
  const std::string entryPath = base::joinPath(f->applications, kSchemeEntry);
  if (add) {
    if (auto st = makeFolder(f->applications, 0700); !st) return st;
    std::string text = entryText("Kestil Desktop", execLine(base::joinPath(dir, kConsoleProgram), "open-url %u"),
                                 f->downloads, false, std::string("MimeType=") + kSchemeType + ";\nNoDisplay=true\n");
    if (auto st = atomicFile(entryPath, text); !st) return st;
  }
  auto current = base::readFile(f->mimeapps);
  if (!current && !current.error().is(base::ErrorKind::NotFound)) return base::fail(current.error());
  std::string before = current ? *current : std::string();
  std::string after = editMimeapps(before, kSchemeType, kSchemeEntry, add);
  if (!add && after != before && saysNothing(after)) {
    // Our entry was all it held: the file goes as it came, with the install.
    if (auto st = removeFile(f->mimeapps); !st) return st;
  } else if (after != before) {
    if (auto st = makeFolder(base::dirName(f->mimeapps), 0700); !st) return st;
    if (auto st = atomicFile(f->mimeapps, after, 0600); !st) return st;
  }
  if (!add) return removeFile(entryPath);
  return {};
}

base::Status integrate(const std::string& dir) {
  removeLegacyShortcuts();
  if (auto st = shortcuts(dir, false); !st) return st;
  if (auto st = registerScheme(dir, true); !st) return st;
  return changePath(dir, true);
}

base::Status Uninstall(const std::string& dir, bool noIntegrate) {
  if (auto st = validateDir(dir); !st) return st;
  client::LoadedRecord loaded = client::loadRecord(dir);
  if (!loaded.status) return loaded.status;
  // A running program's file cannot be opened for writing (ETXTBSY); that is
  // how a client still in use is caught before anything is removed.
  for (const char* name : kInstalledFiles) {
    std::string path = base::joinPath(dir, name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != ENOENT) {
      return base::failWrap("请先关闭 Kestil 再卸载：%w", base::systemError("open", path, errno));
    }
  }
  if (loaded.record.Integrated && !noIntegrate) {
    if (auto st = shortcuts(dir, true); !st) return st;
    if (auto st = changePath(dir, false); !st) return st;
    (void)registerScheme(dir, false);
  }
  std::vector<const char*> names(kInstalledFiles.begin(), kInstalledFiles.end());
  names.insert(names.end(), kLegacyPrograms.begin(), kLegacyPrograms.end());
  for (const char* name : names) {
    if (auto st = removeFile(base::joinPath(dir, name)); !st) return st;
  }
  std::string record = base::joinPath(dir, client::kRecordFile);
  if (::unlink(record.c_str()) != 0) return base::fail(base::systemError("remove", record, errno));
  // A running program may remove its own file here; the folder goes only
  // when nothing of the user's is left in it.
  ::unlink(base::joinPath(dir, kUninstaller).c_str());
  ::rmdir(dir.c_str());
  return {};
}

}  // namespace kestil::clientinstall
