#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "base/files.h"
#include "client/files/install_record.h"
#include "client/text/language.h"
#include "clientinstall/install.h"
#include "clientinstall/integrate.h"
#include "clientinstall/made_paths.h"
#include "clientinstall/running_clients.h"

namespace kestil::clientinstall {

namespace {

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

std::string entryText(std::string_view name, std::string_view comment, const std::string& exec,
                      const std::string& workDir, bool terminal, std::string_view extra = "") {
  std::ostringstream o;
  o << "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" << name;
  // The menu shows the English texts to users whose messages are in English.
  if (std::string english = client::Translate(name, "en"); english != name) o << "\nName[en]=" << english;
  o << "\nComment=" << comment;
  if (std::string english = client::Translate(comment, "en"); english != comment) o << "\nComment[en]=" << english;
  o << "\nIcon=" << kIconName << "\nExec=" << exec << "\nPath=" << entryString(workDir) << "\nTerminal=" << (terminal ? "true" : "false")
    << "\nCategories=Network;FileTransfer;\n" << extra;
  return o.str();
}

// The target of the symbolic link `link`; nullopt when it is not one.
std::optional<std::string> linkTarget(const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0 || n == static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  std::string target(buf, static_cast<size_t>(n));
  if (!target.starts_with("/")) target = base::joinPath(base::dirName(link), target);
  return base::cleanPath(target);
}

// Points `link` at `target`, replacing whatever link is there.
base::Status placeLink(const std::string& link, const std::string& target) {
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

// mimeapps.list as found: through a link the user keeps it elsewhere (a
// dotfiles folder), and it is edited there, with the mode it has.
struct ListFile {
  std::string path;  // the file itself, links resolved
  bool exists = false;
  bool linked = false;
  std::string text;
  mode_t mode = 0600;
};

// Whether `path` lies below `folder` (both clean and absolute).
bool below(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() + 1 && path.starts_with(folder) &&
         (folder == "/" || path[folder.size()] == '/');
}

base::Result<ListFile> readList(const std::string& path) {
  ListFile list{path};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return list;
    return base::fail(base::systemError("stat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    list.linked = true;
    if (::realpath(path.c_str(), buf) == nullptr) {
      // A link to a list that is not there yet: the file goes where the link
      // points, looked up one step only (see createList).
      if (errno != ENOENT) return base::fail(base::systemError("resolve", path, errno));
      auto target = linkTarget(path);
      if (!target) return base::fail(base::systemError("resolve", path, EINVAL));
      list.path = *target;
      return list;
    }
    list.path = buf;
    if (::stat(list.path.c_str(), &st) != 0) return base::fail(base::systemError("stat", list.path, errno));
  }
  auto text = base::readFile(list.path);
  if (!text) return base::fail(text.error());
  list.exists = true;
  list.text = std::move(*text);
  list.mode = st.st_mode & 07777;
  return list;
}

base::Status writeList(const ListFile& list, std::string_view text) {
  return base::writeFileAtomicWith(list.path, text, {.mode = list.mode, .flushFolder = true});
}

// Where a missing list's file may be made: a folder that is there, or one
// below the user's configuration or home folder, whose missing parts setup
// makes; the deepest of the two that holds it, or empty.
std::string listRoot(const std::string& list, const UserFolders& f) {
  if (isDir(base::dirName(list))) return base::dirName(list);
  for (const std::string& root : {base::cleanPath(f.config), base::cleanPath(f.home)}) {
    if (below(list, root)) return root;
  }
  return {};
}

// Creates the list file `list.path` holding `text`, with the mode a new file
// of the user gets, and the folders missing on its way from its root; those
// go to `made`. No link is followed below the root, nor at the file's name.
base::Status createList(ListFile& list, const std::string& root, std::string_view text, std::vector<std::string>& made) {
  base::Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return base::fail(base::systemError("open", root, errno));
  std::string at = root;
  const std::string parent = base::dirName(list.path);
  for (size_t pos = root.size(); parent.size() > root.size() && pos != std::string::npos;) {
    size_t next = parent.find('/', pos + 1);
    const std::string name = parent.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    pos = next;
    at = base::joinPath(at, name);
    if (::mkdirat(folder.get(), name.c_str(), 0700) == 0) made.push_back(at);
    else if (errno != EEXIST) return base::fail(base::systemError("mkdir", at, errno));
    base::Fd inner(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner) return base::fail(base::systemError("open", at, errno));
    folder = std::move(inner);
  }
  const std::string name = base::baseName(list.path);
  base::Fd fd(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return base::fail(base::systemError("create", list.path, errno));
  struct stat st {};
  bool written = ::fstat(fd.get(), &st) == 0;
  for (size_t off = 0; written && off < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    off += written ? static_cast<size_t>(n) : 0;
  }
  if (!written || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    int err = errno;
    ::unlinkat(folder.get(), name.c_str(), 0);
    return base::fail(base::systemError("write", list.path, err));
  }
  list.mode = st.st_mode & 07777;
  return {};
}

// Only section headers and blank lines: no association left for anyone.
bool saysNothing(const std::string& mimeapps) {
  std::istringstream in(mimeapps);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && !line.starts_with("[")) return false;
  }
  return true;
}

// Takes our default out of the list at `path`. A list that this installation
// created (`ours`) and that says nothing more goes with it.
base::Status removeDefault(const std::string& path, bool ours) {
  auto list = readList(path);
  if (!list) return base::fail(list.error());
  if (!list->exists) return {};
  std::string after = editMimeapps(list->text, kSchemeType, kSchemeEntry, false);
  if (after == list->text) return {};
  if (ours && !list->linked && saysNothing(after)) {
    // Unless it was written to since it was read: then it stays as it is.
    auto kept = removeIfStillMade(list->path, {.sha256 = madeDigest(list->text)});
    if (!kept) return base::fail(kept.error());
    return {};
  }
  return writeList(*list, after);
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
  f.icons = base::joinPath(data, "icons/hicolor/scalable/apps");
  // Where bash-completion's loader looks for a user's own completions (it
  // reads $BASH_COMPLETION_USER_DIR first, a setting of the user's shell).
  f.completions = base::joinPath(data, "bash-completion/completions");
  f.desktop = desktopFolder(home);
  f.bin = base::joinPath(home, ".local/bin");
  f.mimeapps = base::joinPath(config, "mimeapps.list");
  f.home = home;
  f.config = config;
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

namespace {

// A default's value without `entry`: the other entries in their order, with
// the value's own separators; empty when no other entry is left.
std::string without(std::string_view value, std::string_view entry) {
  std::vector<std::string_view> kept;
  bool any = false;
  for (size_t start = 0; start <= value.size();) {
    size_t end = std::min(value.find(';', start), value.size());
    std::string_view token = value.substr(start, end - start);
    if (token != entry) {
      kept.push_back(token);
      any = any || !token.empty();
    }
    start = end + 1;
  }
  std::string out;
  for (size_t i = 0; any && i < kept.size(); ++i) out += (i > 0 ? ";" : "") + std::string(kept[i]);
  return out;
}

}  // namespace

std::string editMimeapps(const std::string& text, std::string_view type, std::string_view entry, bool add) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  std::string line;
  bool inDefault = false, sawSection = false;
  std::optional<size_t> placed;  // the line that holds our default
  const std::string key = std::string(type) + "=";
  const std::string ours = key + std::string(entry);
  while (std::getline(in, line)) {
    if (line.starts_with("[")) {
      if (inDefault && add && !placed) {
        // Before the blank lines that end the section.
        size_t at = lines.size();
        while (at > 0 && lines[at - 1].empty()) --at;
        lines.insert(lines.begin() + static_cast<long>(at), ours);
        placed = at;
      }
      inDefault = line == kDefaultSection;
      sawSection = sawSection || inDefault;
    } else if (inDefault && line.starts_with(key)) {
      std::string value = line.substr(key.size());
      std::string rest = without(value, entry);
      if (add) {
        // Ours comes first; the handlers chosen before stay behind it, so
        // they are the default again once ours is gone.
        if (placed) {
          if (!rest.empty()) lines[*placed] += ";" + rest;
          continue;
        }
        line = ours + (rest.empty() ? "" : ";" + rest);
        placed = lines.size();
      } else if (rest != value) {
        if (rest.empty()) continue;
        line = key + rest;
      }
    }
    lines.push_back(line);
  }
  if (add && inDefault && !placed) {
    lines.push_back(ours);
    placed = lines.size() - 1;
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

// Every file and link an integration of `dir` writes, in the order written:
// the icon before the entries that name it.
std::vector<Integration::Item> itemsFor(const std::string& dir, const UserFolders& f, std::string_view icon,
                                        std::string_view completion) {
  using Item = Integration::Item;
  std::vector<Item> items;
  items.push_back({Item::File, base::joinPath(f.icons, std::string(kIconName) + ".svg"), std::string(icon), 0644, false});
  // The window starts through the console program's "window" command, which
  // can still name a missing WebKitGTK; the window program itself cannot.
  const std::string windowEntry =
      entryText("Kestil Desktop", "通过 Kestil 服务器分享文件和文件夹",
                execLine(base::joinPath(dir, kConsoleProgram), "window"), f.downloads, false);
  items.push_back({Item::File, base::joinPath(f.menu, kWindowEntry), windowEntry, 0644});
  // Only a desktop folder that the user already has gets a launcher.
  if (isDir(f.desktop)) items.push_back({Item::File, base::joinPath(f.desktop, kWindowEntry), windowEntry, 0755});
  items.push_back({Item::File, base::joinPath(f.menu, kChatEntry),
                   entryText("Kestil Desktop 命令行", "在终端中使用 Kestil Desktop",
                             execLine(base::joinPath(dir, kConsoleProgram), "chat"), f.downloads, true),
                   0644});
  items.push_back({Item::File, base::joinPath(f.menu, kUninstallEntry),
                   entryText("卸载 Kestil Desktop", "从本账户中移除 Kestil Desktop",
                             execLine(base::joinPath(dir, kUninstaller), "--uninstall"), f.downloads, false),
                   0644});
  items.push_back({Item::File, base::joinPath(f.applications, kSchemeEntry),
                   entryText("Kestil Desktop", "在 Kestil Desktop 中打开 kestil: 下载链接",
                             execLine(base::joinPath(dir, kConsoleProgram), "open-url %u"), f.downloads, false,
                             std::string("MimeType=") + kSchemeType + ";\nNoDisplay=true\n"),
                   0644});
  for (const char* name : {kConsoleProgram, kWindowProgram}) {
    items.push_back({Item::Link, base::joinPath(f.bin, name), base::joinPath(dir, name), 0});
  }
  // Found by the loader under the command's name when it is first completed.
  items.push_back({Item::File, base::joinPath(f.completions, kConsoleProgram), std::string(completion), 0644, false});
  return items;
}

// Whether what is at `item.path` (as `st` describes it) may be replaced: the
// record lists it (as it still is, when it says what it wrote there), or it
// already is what the item writes. An older record
// lists nothing; what its version made under these names counts as listed,
// and its command links pointed at a program of their own name.
bool replaceable(const Integration::Item& item, const struct stat& st, const std::set<std::string>& listed,
                 const std::map<std::string, client::MadeEntry>& made, bool olderRecord) {
  if (item.kind == Integration::Item::Link) {
    auto target = linkTarget(item.path);
    if (!S_ISLNK(st.st_mode) || !target) return false;
    return *target == base::cleanPath(item.content) ||
           (olderRecord && base::baseName(*target) == base::baseName(item.path));
  }
  if (!S_ISREG(st.st_mode)) return false;
  auto bytes = base::readFile(item.path);
  if (!bytes) return false;
  if (*bytes == item.content) return true;
  // A listed file the user has changed since is theirs now.
  auto recorded = made.find(item.path);
  if (recorded != made.end()) return madeDigest(*bytes) == recorded->second.SHA256;
  return listed.contains(item.path) || (olderRecord && item.madeByOlderSetups);
}

}  // namespace

base::Result<Integration> Integration::prepare(const std::string& dir, const client::InstallRecord* previous,
                                               std::string_view icon, std::string_view completion) {
  auto f = userFolders();
  if (!f) return base::fail(f.error());
  Integration in;
  in.folders_ = *f;
  in.items_ = itemsFor(dir, *f, icon, completion);
  std::set<std::string> listed;
  if (previous != nullptr && previous->Integration) listed.insert(previous->Integration->begin(), previous->Integration->end());
  const bool olderRecord = previous != nullptr && previous->Integrated && !previous->Integration;
  const std::map<std::string, client::MadeEntry> noneMade;
  std::string foreign;
  for (const Item& item : in.items_) {
    struct stat st {};
    if (::lstat(item.path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return base::fail(base::systemError("stat", item.path, errno));
    }
    if (!replaceable(item, st, listed, previous != nullptr ? previous->Made : noneMade, olderRecord)) {
      foreign += "\n" + item.path;
    }
  }
  if (!foreign.empty()) {
    return base::fail(base::format("以下位置的文件不是 Kestil Desktop 安装的，或安装后被修改过，已保留原样；请移走或改名后重新安装：%s",
                                   {foreign}));
  }
  struct stat st {};
  const bool noList = ::lstat(f->mimeapps.c_str(), &st) != 0 && errno == ENOENT;
  if (!noList && S_ISLNK(st.st_mode)) {
    // A link to a list that is not there yet is followed by making the file,
    // but setup makes no folders for it outside the user's own.
    auto list = readList(f->mimeapps);
    if (list && !list->exists && listRoot(list->path, *f).empty()) {
      return base::fail(base::format("mimeapps.list 链接到的文件 %s 不存在，其所在文件夹也不在主目录中；请先创建该文件或移除这个链接，然后重新安装",
                                     {list->path}));
    }
  }
  in.listMimeapps_ = listed.contains(f->mimeapps) || noList;
  return in;
}

std::vector<std::string> Integration::owned() const {
  std::vector<std::string> out;
  for (const Item& item : items_) out.push_back(item.path);
  if (listMimeapps_) out.push_back(folders_.mimeapps);
  return out;
}

std::map<std::string, client::MadeEntry> Integration::made() const {
  std::map<std::string, client::MadeEntry> out;
  for (const Item& item : items_) {
    out[item.path] = item.kind == Item::Link ? client::MadeEntry{.Link = item.content}
                                             : client::MadeEntry{.SHA256 = madeDigest(item.content)};
  }
  return out;
}

base::Status Integration::apply(const EntryWriter& write) {
  // Every folder it makes is remembered, so that a failure takes it back.
  if (auto st = makeFolders(folders_.menu, 0750, madeFolders_); !st) return st;
  // The entries' working folder; they start without one, too.
  (void)makeFolders(folders_.downloads, 0700, madeFolders_);
  if (auto st = makeFolders(folders_.icons, 0755, madeFolders_); !st) return st;
  if (auto st = makeFolders(folders_.completions, 0755, madeFolders_); !st) return st;
  for (const Item& item : items_) {
    if (item.kind == Item::File) {
      struct stat st {};
      auto before = base::readFile(item.path);
      if (!before && !before.error().is(base::ErrorKind::NotFound)) return base::fail(before.error());
      mode_t mode = before && ::stat(item.path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0644;
      if (auto st2 = write(item.path, item.content, item.mode); !st2) return st2;
      std::optional<std::string> old;
      if (before) old = std::move(*before);
      undo_.push_back([path = item.path, before = std::move(old), mode, digest = madeDigest(item.content)] {
        if (before) (void)atomicFile(path, *before, mode);
        else (void)removeIfStillMade(path, {.sha256 = digest});
      });
    } else {
      if (auto st = makeFolders(folders_.bin, 0700, madeFolders_); !st) return st;
      auto before = linkTarget(item.path);
      if (auto st = placeLink(item.path, item.content); !st) return st;
      undo_.push_back([path = item.path, before, target = item.content] {
        if (before) (void)placeLink(path, *before);
        else (void)removeIfStillMade(path, {.link = true, .target = target});
      });
    }
  }
  // The default handler last: it names an entry that is in place by now.
  auto list = readList(folders_.mimeapps);
  if (!list) return base::fail(list.error());
  std::string after = editMimeapps(list->text, kSchemeType, kSchemeEntry, true);
  if (after == list->text) return {};
  if (list->exists) {
    if (auto st = writeList(*list, after); !st) return st;
    undo_.push_back([was = *list] { (void)writeList(was, was.text); });
    return {};
  }
  if (list->linked) {
    if (auto st = createList(*list, listRoot(list->path, folders_), after, madeFolders_); !st) return st;
  } else {
    if (auto st = makeFolders(base::dirName(list->path), 0700, madeFolders_); !st) return st;
    if (auto st = writeList(*list, after); !st) return st;
  }
  undo_.push_back([path = list->path, digest = madeDigest(after)] { (void)removeIfStillMade(path, {.sha256 = digest}); });
  return {};
}

void Integration::rollBack() {
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
  undo_.clear();
  removeEmptyFolders(madeFolders_);
  madeFolders_.clear();
}

void removeLegacyShortcuts(const std::string& dir, const client::InstallRecord& previous) {
  if (previous.Product != client::kLegacyProductName) return;
  auto f = userFolders();
  if (!f) return;
  const std::string legacyMenu = base::joinPath(f->applications, "kestil-vo");
  for (const char* name : {"kestil.desktop", "kestil-chat.desktop", "kestil-uninstall.desktop"}) {
    ::unlink(base::joinPath(legacyMenu, name).c_str());
  }
  ::rmdir(legacyMenu.c_str());
  ::unlink(base::joinPath(f->desktop, "kestil-vo.desktop").c_str());
  // The older edition's command links into this folder, never a file or a
  // link the user put there.
  for (const char* name : {"kestil-vo", "kestil-window"}) {
    std::string link = base::joinPath(f->bin, name);
    auto target = linkTarget(link);
    if (target && base::dirName(*target) == base::cleanPath(dir)) {
      (void)removeIfStillMade(link, {.link = true, .target = *target});
    }
  }
}

namespace {

// What setup made at `path` as far as `record` tells; nullopt when it cannot
// tell, and what is there has to be kept. An older record says nothing of
// what it wrote: its command links still count while they point at the
// program of their name in the folder.
std::optional<MadeThing> madeAt(const std::string& path, const std::string& dir, const UserFolders& f,
                                const client::InstallRecord& record) {
  if (auto it = record.Made.find(path); it != record.Made.end()) {
    if (!it->second.Link.empty()) return MadeThing{.link = true, .target = it->second.Link};
    return MadeThing{.sha256 = it->second.SHA256};
  }
  const std::string name = base::baseName(path);
  if (base::cleanPath(base::dirName(path)) == base::cleanPath(f.bin) && (name == kConsoleProgram || name == kWindowProgram)) {
    return MadeThing{.link = true, .target = base::joinPath(dir, name)};
  }
  return std::nullopt;
}

// Removes what the record lists (an older record: the names its version
// made) while it still is what setup made there; our default comes out of
// the user's mimeapps.list. Returns the paths it kept.
base::Result<std::vector<std::string>> removeIntegration(const std::string& dir, const client::InstallRecord& record) {
  auto f = userFolders();
  if (!f) return base::fail(f.error());
  std::vector<std::string> paths;
  if (record.Integration) {
    paths = *record.Integration;
  } else {
    for (const Integration::Item& item : itemsFor(dir, *f, "", "")) {
      if (item.madeByOlderSetups) paths.push_back(item.path);
    }
  }
  std::vector<std::string> lists{f->mimeapps}, kept;
  for (const std::string& path : paths) {
    if (base::baseName(path) == "mimeapps.list") {
      if (std::find(lists.begin(), lists.end(), path) == lists.end()) lists.push_back(path);
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    auto made = madeAt(path, dir, *f, record);
    if (!made) {
      kept.push_back(path);
      continue;
    }
    auto left = removeIfStillMade(path, *made);
    if (!left) return base::fail(left.error());
    if (!left->empty()) kept.push_back(*left);
  }
  ::rmdir(f->menu.c_str());
  for (const std::string& list : lists) {
    bool ours = std::find(paths.begin(), paths.end(), list) != paths.end();
    (void)removeDefault(list, ours);
  }
  return kept;
}

}  // namespace

base::Result<std::vector<std::string>> Uninstall(const std::string& dir, bool noIntegrate) {
  if (auto st = validateDir(dir); !st) return base::fail(st.error());
  client::LoadedRecord loaded = client::loadRecord(dir);
  if (!loaded.status) return base::fail(loaded.status.error());
  // A running program's file cannot be opened for writing (ETXTBSY); that is
  // how a client still in use is caught before anything is removed. A client
  // whose file was replaced meanwhile runs from the old file, so the running
  // processes are asked too.
  for (const char* name : kInstalledFiles) {
    std::string path = base::joinPath(dir, name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != ENOENT) {
      return base::failWrap("请先关闭 Kestil 再卸载：%w", base::systemError("open", path, errno));
    }
  }
  auto running = RunningClients(dir);
  if (!running) return base::fail(running.error());
  if (!running->empty()) {
    const RunningClient& c = running->front();
    return base::failWrap("请先关闭 Kestil 再卸载：%w", base::Error(c.Path + " (PID " + std::to_string(c.PID) + ")"));
  }
  std::vector<std::string> kept;
  if (loaded.record.Integrated && !noIntegrate) {
    auto left = removeIntegration(dir, loaded.record);
    if (!left) return base::fail(left.error());
    kept = std::move(*left);
  }
  std::vector<const char*> names(kInstalledFiles.begin(), kInstalledFiles.end());
  names.insert(names.end(), kLegacyPrograms.begin(), kLegacyPrograms.end());
  for (const char* name : names) {
    std::string path = base::joinPath(dir, name);
    if (auto st = removeFile(path); !st) return base::fail(st.error());
    // What a setup stopped half-way left behind.
    base::removeStaleTemps(path);
  }
  std::string record = base::joinPath(dir, client::kRecordFile);
  if (::unlink(record.c_str()) != 0) return base::fail(base::systemError("remove", record, errno));
  base::removeStaleTemps(record);
  // A running program may remove its own file here; the folder goes only
  // when nothing of the user's is left in it.
  ::unlink(base::joinPath(dir, kUninstaller).c_str());
  base::removeStaleTemps(base::joinPath(dir, kUninstaller));
  ::rmdir(dir.c_str());
  return kept;
}

}  // namespace kestil::clientinstall
